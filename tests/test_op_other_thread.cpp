// A runner built on one thread and driven from another: the host's common
// shape (load on the main thread, stream on an audio thread). Every oneDNN
// primitive carries its own scratchpad, so each operator gives the same bytes
// on any thread, on the CPU ware and on an accelerator ware whose operators
// run on the CPU.
#include "runner/ops/add.h"
#include "runner/ops/batched_conv1d.h"
#include "runner/ops/conv1d.h"

#include "../examples/kws_graph.h"
#include "support/op_harness.h"

#include <quorvex/runner.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace test {
namespace {

using Shape = std::vector<std::int32_t>;
using Bits = std::vector<std::uint32_t>;

constexpr float kScale = 256.0f;

// Every case names its output "dst"; the runner is asked to run on the CPU,
// on the accelerator ware too.
struct Case {
  std::string what;
  std::function<void(Harness&)> declare;
};

void declare_input(Harness& h, const std::string& name, const Shape& shape, const char* layout,
                   int seed) {
  h.declare(name, none(), cpu(shape, layout), kScale);
  std::int64_t count = 1;
  for (std::int32_t size : shape) count *= size;
  h.write(name, grid_values(static_cast<std::size_t>(count), kScale, seed));
}

// Conv1D over f positions of c channels (the CPU's nctf layout).
Case conv(int frequencies, int channels, int filters, int kernel, int stride,
          std::uint8_t activation) {
  const std::string what = "Conv1D " + std::to_string(frequencies) + "x" +
                           std::to_string(channels) + "x" + std::to_string(kernel) + "x" +
                           std::to_string(filters) + " stride " + std::to_string(stride);
  return {what, [=](Harness& h) {
            const int positions = (frequencies - kernel) / stride + 1;
            declare_input(h, "src", {1, channels, 1, frequencies}, "nctf", 1);
            declare_input(h, "w", {filters, channels, 1, kernel}, "oitf", 2);
            declare_input(h, "b", {filters}, "c", 3);
            h.declare("dst", none(), cpu({1, filters, 1, positions}, "nctf"), kScale);
            Activation act;
            act.type = activation;
            h.rt().add_operator_Conv1D("conv", 0, "src", "dst", "w", "b", "pwl", stride, {0, 0},
                                       act);
          }};
}

// BatchedConv1D over a window of t frames (the CPU's ncft layout).
Case batched(int time, int frequencies, int channels, int filters, std::uint8_t activation) {
  const std::string what = "BatchedConv1D t" + std::to_string(time) + " f" +
                           std::to_string(frequencies) + " c" + std::to_string(channels) +
                           " k" + std::to_string(filters);
  return {what, [=](Harness& h) {
            declare_input(h, "src", {1, channels, frequencies, time}, "ncft", 11);
            declare_input(h, "w", {filters, channels, 1, time}, "oift", 12);
            declare_input(h, "b", {filters}, "c", 13);
            h.declare("dst", none(), cpu({1, filters, frequencies, 1}, "ncft"), kScale);
            Activation act;
            act.type = activation;
            h.rt().add_operator_BatchedConv1D("bconv", 0, "src", "dst", "w", "b", "pwl", "st",
                                              "wt", 1, {0, 0}, act);
          }};
}

Case add(const Shape& shape) {
  std::string what = "Add";
  for (std::int32_t size : shape) what += " " + std::to_string(size);
  return {what, [=](Harness& h) {
            declare_input(h, "src0", shape, "ntfc", 21);
            declare_input(h, "src1", shape, "ntfc", 22);
            h.declare("dst", none(), cpu(shape, "ntfc"), kScale);
            h.rt().add_operator_Add("add", 0, "src0", "src1", "dst", "w0", "b0", "w1", "b1",
                                    "pwl");
          }};
}

// Pad1D is declared on both devices or not at all.
Case pad(char axis, std::vector<int> paddings, const Shape& src, const Shape& dst) {
  const std::string what = std::string("Pad1D axis ") + axis;
  return {what, [=](Harness& h) {
            h.declare("src", gna2(src, "ntfc"), cpu(src, "ntfc"), kScale);
            std::int64_t count = 1;
            for (std::int32_t size : src) count *= size;
            h.write("src", grid_values(static_cast<std::size_t>(count), kScale, 31));
            h.declare("dst", gna2(dst, "ntfc"), cpu(dst, "ntfc"), kScale);
            h.rt().add_operator_Pad1D("pad", 0, "src", "dst", axis, paddings);
          }};
}

// The operators' shape tables, seen from the CPU, and the convolution of
// issue 14: large enough for oneDNN's gemm-based kernel, whose scratchpad
// the library-managed mode tied to the creating thread.
const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      conv(64, 64, 64, 3, 1, Activation::RELU),
      conv(4, 32, 8, 1, 1, Activation::RELU),
      conv(8, 32, 4, 3, 1, Activation::IDENTITY),
      conv(9, 64, 8, 3, 2, Activation::RELU),
      conv(4, 32, 8, 2, 1, Activation::NONE),
      conv(5, 32, 12, 5, 1, Activation::IDENTITY),
      batched(4, 10, 32, 8, Activation::RELU),
      batched(8, 3, 32, 4, Activation::IDENTITY),
      batched(1, 5, 64, 8, Activation::RELU),
      batched(2, 4, 32, 12, Activation::NONE),
      add({1, 1, 8, 16}),
      add({1, 2, 3, 8}),
      pad('f', {2, 1}, {1, 1, 4, 8}, {1, 1, 7, 8}),
      pad('c', {4, 0}, {1, 1, 1, 16}, {1, 1, 1, 20}),
      pad('t', {3, 0}, {1, 1, 10, 16}, {1, 4, 10, 16}),
  };
  return table;
}

// One execution: the destination poisoned first, so that an execution that
// writes nothing shows; its bytes after.
Bits execute_once(Harness& h) {
  const std::size_t count = h.tensor("dst").m_dnnl_tensor.tensor_bytes / sizeof(float);
  h.write("dst", std::vector<float>(count, std::numeric_limits<float>::quiet_NaN()));
  h.rt().execute(DeviceType::DNNL);
  const std::vector<float> values = h.read("dst");
  Bits bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

Bits execute_on_new_thread(Harness& h) {
  Bits bits;
  std::thread other([&] { bits = execute_once(h); });
  other.join();
  return bits;
}

TEST(OperatorOnAnotherThread, GivesTheBytesOfTheBuildingThread) {
  for (const char* ware : kWares) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(ware) + ": " + c.what);
      // Run on the building thread first, then on two others.
      Harness h(ware);
      c.declare(h);
      const Bits here = execute_once(h);
      EXPECT_EQ(execute_on_new_thread(h), here);
      EXPECT_EQ(execute_on_new_thread(h), here);
      // Prepared and first run on another thread, then back here.
      Harness first_elsewhere(ware);
      c.declare(first_elsewhere);
      EXPECT_EQ(execute_on_new_thread(first_elsewhere), here);
      EXPECT_EQ(execute_once(first_elsewhere), here);
    }
  }
}

// The primitives' scratchpad attributes, read back from their descriptors.
struct Scratchpad {
  dnnl::scratchpad_mode mode;
  std::size_t bytes;
  bool bound;  // given to every execution
};

Scratchpad scratchpad_of(const runtime::op::Operator& op) {
  auto read = [](const dnnl::primitive_desc_base& pd, const std::vector<dnnl_exec_arg_t>& args) {
    bool bound = false;
    for (const dnnl_exec_arg_t& arg : args) bound = bound || arg.arg == DNNL_ARG_SCRATCHPAD;
    return Scratchpad{pd.get_primitive_attr().get_scratchpad_mode(),
                      pd.scratchpad_desc().get_size(), bound};
  };
  if (auto* conv = dynamic_cast<const runtime::op::Conv1D*>(&op))
    return read(conv->m_conv_pd, conv->m_exec_args);
  if (auto* batched = dynamic_cast<const runtime::op::BatchedConv1D*>(&op))
    return read(batched->m_conv_pd, batched->m_exec_args);
  auto& sum = dynamic_cast<const runtime::op::Add&>(op);
  return read(sum.m_sum_pd, sum.m_exec_args);
}

TEST(OperatorOnAnotherThread, EveryPrimitiveBringsItsOwnScratchpad) {
  for (const Case& c : cases()) {
    if (c.what.rfind("Pad1D", 0) == 0) continue;  // plain copies, no primitive
    SCOPED_TRACE(c.what);
    Harness h("DNNL");
    c.declare(h);
    const Scratchpad scratchpad = scratchpad_of(*h.rt().m_operators[0]);
    EXPECT_EQ(scratchpad.mode, dnnl::scratchpad_mode::user);
    EXPECT_EQ(scratchpad.bound, scratchpad.bytes > 0);
  }
  // The case that crashed must keep exercising a scratchpad, or the test
  // above no longer covers the fault.
  Harness h("DNNL");
  cases().front().declare(h);
  EXPECT_GT(scratchpad_of(*h.rt().m_operators[0]).bytes, 0u);
}

using Outputs = std::vector<std::vector<float>>;

Outputs stream(Runner& runner, int first_step, int steps,
               DeviceType device = DeviceType::DNNL) {
  Outputs outputs(static_cast<std::size_t>(steps));
  std::vector<float> x;
  for (int step = 0; step < steps; ++step) {
    kws::step(runner, first_step + step, device, x,
              outputs[static_cast<std::size_t>(step)]);
  }
  return outputs;
}

// Four runners of the demo graph, built and started on this thread, then
// each streamed on the CPU on its own thread at the same time. The
// accelerator ware starts on the accelerator, so that its first step on the
// other thread prepares the operators again, for the CPU.
TEST(OperatorOnAnotherThread, FourRunnersBuiltHereStreamTogetherElsewhere) {
  constexpr int kRunners = 4;
  constexpr int kWarmSteps = 2;
  constexpr int kSteps = 40;
  for (const char* ware : kWares) {
    SCOPED_TRACE(ware);
    const DeviceType warm_device =
        std::string(ware) == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
    auto alone = kws::build(ware);
    stream(*alone, 0, kWarmSteps, warm_device);
    const Outputs expected = stream(*alone, kWarmSteps, kSteps);

    std::vector<std::unique_ptr<Runner>> runners;
    for (int i = 0; i < kRunners; ++i) {
      runners.push_back(kws::build(ware));
      stream(*runners.back(), 0, kWarmSteps, warm_device);
    }
    std::vector<Outputs> got(kRunners);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kRunners; ++i) {
      hosts.emplace_back([&, i] { got[i] = stream(*runners[i], kWarmSteps, kSteps); });
    }
    for (std::thread& host : hosts) host.join();
    for (int i = 0; i < kRunners; ++i) EXPECT_EQ(got[i], expected) << "runner " << i;
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
