// What the fast paths must keep: conversions bit-identical to the plain
// lrintf loop for every input, layout and kernel variant; graph outputs
// unchanged by the kernel choice; and no heap allocation while executing.
#include "runner/cpu_threads.h"
#include "runner/ops/add.h"
#include "runner/ops/batched_conv1d.h"
#include "runner/ops/conv1d.h"
#include "runner/runtime.h"
#include "runner/tensor.h"
#include "runner/tensor_convert.h"

#include "support/allocation_counter.h"
#include "support/core_fixtures.h"
#include "support/op_harness.h"
#include "support/stream_graph.h"

#include <gtest/gtest.h>

#include <quorvex/runner.h>

#include "gna_device/gna2_runtime.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace test {
namespace {

namespace convert = runtime::convert;
using Shape = std::vector<std::int32_t>;

// ---------------------------------------------------------------------------
// Conversions against the plain loop

struct LayoutCase {
  const char* what;
  std::string gna2_tag;
  Shape gna2_shape;
  std::string cpu_tag;
};

const LayoutCase kLayouts[] = {
    {"one element", "c", {1}, "c"},
    {"below one vector", "c", {7}, "c"},
    {"one vector", "c", {8}, "c"},
    {"above two vectors", "c", {17}, "c"},
    {"long run with a tail", "c", {4101}, "c"},
    {"same order, four dimensions", "ntfc", {2, 3, 5, 37}, "ntfc"},
    {"frame, frequencies x channels transposed", "ntfc", {1, 1, 10, 32}, "ncft"},
    {"window, whole tiles", "ntfc", {1, 8, 16, 32}, "ncft"},
    {"permutation with partial tiles", "ntfc", {2, 3, 17, 13}, "nfct"},
    {"two dimensions", "tc", {3, 5}, "ct"},
    {"two dimensions, partial tiles", "tc", {19, 21}, "ct"},
    {"tall tiles, square tiles below", "tc", {24, 27}, "ct"},
    {"wide tiles, a square tile beside", "tc", {12, 40}, "ct"},
    {"weights", "otfi", {32, 4, 1, 32}, "oift"},
    {"inner dimension of size one", "ntfc", {1, 4, 1, 8}, "ntcf"},
    {"reversed", "abcd", {3, 4, 9, 10}, "dcba"},
    {"rotated", "abcd", {2, 9, 11, 12}, "bdac"},
};

// Element index in `to_tag` order of the element at `index` of a row-major
// tensor of `shape` in `from_tag` order.
std::size_t moved_index(std::size_t index, const Shape& shape, const std::string& from_tag,
                        const std::string& to_tag) {
  std::vector<std::size_t> coordinate(shape.size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    coordinate[d] = index % static_cast<std::size_t>(shape[d]);
    index /= static_cast<std::size_t>(shape[d]);
  }
  std::size_t moved = 0;
  for (char letter : to_tag) {
    const std::size_t d = from_tag.find(letter);
    moved = moved * static_cast<std::size_t>(shape[d]) + coordinate[d];
  }
  return moved;
}

std::size_t element_count(const Shape& shape) {
  std::size_t count = 1;
  for (std::int32_t size : shape) count *= static_cast<std::size_t>(size);
  return count;
}

// Values that stress the rounding: ties, the 16- and 32-bit limits and their
// neighbours, the 64-bit limit, infinities, NaN, denormals.
std::vector<float> special_values() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float denorm = std::numeric_limits<float>::denorm_min();
  std::vector<float> values{0.0f, -0.0f, 0.5f, 1.5f, 2.5f, -2.5f, -3.5f, 1e-3f, 32767.0f, 32767.5f,
                            32768.0f, 32768.5f, -32768.0f, -32768.5f, -32769.0f, 65535.5f, 65536.0f,
                            2147483520.0f, 2147483648.0f, -2147483648.0f, -2147483904.0f, 4294967296.0f,
                            3.0e9f, -3.0e9f, 9.2233720e18f, -9.2233720e18f, 1.8446744e19f,
                            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), inf,
                            -inf, nan, -nan, denorm, -denorm, 1e-40f, -1e-40f};
  for (float base : {32767.0f, -32768.0f, 2147483648.0f, -2147483648.0f}) {
    values.push_back(std::nextafter(base, inf));
    values.push_back(std::nextafter(base, -inf));
  }
  return values;
}

// `count` floats: mostly ordinary values, with the special ones sprinkled in
// when `specials` (so that some vector groups are exact and some are not).
std::vector<float> float_inputs(std::size_t count, bool specials, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> ordinary(-40000.0f, 40000.0f);
  const std::vector<float> special = special_values();
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = ordinary(random);
    if (i % 4 == 0) values[i] = std::nearbyint(values[i]) + 0.5f;  // ties
    if (specials && random() % 16 == 0) values[i] = special[random() % special.size()];
  }
  return values;
}

template <class Int>
std::vector<Int> int_inputs(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<Int> any(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
  std::vector<Int> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = any(random);
  if (count > 2) {
    values[0] = std::numeric_limits<Int>::min();
    values[1] = std::numeric_limits<Int>::max();
  }
  return values;
}

// Scale factors: powers of two (the multiply-by-inverse path), others, a
// denormal and the extremes of the exponent.
const float kScales[] = {1.0f, 2048.0f, 0.25f, 3.0f, 0.1f, std::ldexp(1.0f, -126), std::ldexp(1.0f, 127),
                         std::ldexp(1.0f, -130), 1e30f};

constexpr std::uint8_t kPoison = 0xA5;
// Odd byte offsets: the pools promise no alignment.
constexpr std::size_t kGna2Offset = 1;
constexpr std::size_t kDnnlOffset = 3;
constexpr std::size_t kSlack = 64;

// The plain loop of the live tensor, written out from its definition.
template <class Int>
std::vector<std::uint8_t> reference_quantised(const std::vector<float>& cpu_values, float scale,
                                              const LayoutCase& layout) {
  const std::size_t count = element_count(layout.gna2_shape);
  const Shape cpu_shape = reorder_shape(layout.gna2_shape, layout.gna2_tag, layout.cpu_tag);
  std::vector<std::uint8_t> out(count * sizeof(Int));
  for (std::size_t i = 0; i < count; ++i) {
    const long rounded = lrintf(cpu_values[i] * scale);
    const Int stored = static_cast<Int>(static_cast<std::make_unsigned_t<Int>>(rounded));
    const std::size_t to = moved_index(i, cpu_shape, layout.cpu_tag, layout.gna2_tag);
    std::memcpy(out.data() + to * sizeof(Int), &stored, sizeof(Int));
  }
  return out;
}

template <class Int>
std::vector<std::uint8_t> reference_dequantised(const std::vector<Int>& gna2_values, float scale,
                                                const LayoutCase& layout) {
  const std::size_t count = element_count(layout.gna2_shape);
  std::vector<std::uint8_t> out(count * sizeof(float));
  for (std::size_t i = 0; i < count; ++i) {
    const float value = static_cast<float>(gna2_values[i]) / scale;
    const std::size_t to = moved_index(i, layout.gna2_shape, layout.gna2_tag, layout.cpu_tag);
    std::memcpy(out.data() + to * sizeof(float), &value, sizeof(float));
  }
  return out;
}

// A tensor over two poisoned buffers at odd offsets.
struct Buffers {
  std::vector<std::uint8_t> gna2, dnnl;
  std::unique_ptr<runtime::Tensor> tensor;

  Buffers(const LayoutCase& layout, DataType type, float scale) {
    const Shape cpu_shape = reorder_shape(layout.gna2_shape, layout.gna2_tag, layout.cpu_tag);
    const DeviceTensor g = descriptor(DeviceType::GNA2, layout.gna2_tag, layout.gna2_shape, type, 0, scale);
    const DeviceTensor d = descriptor(DeviceType::DNNL, layout.cpu_tag, cpu_shape, DataType::Float32, 0, scale);
    gna2.assign(kGna2Offset + static_cast<std::size_t>(g.tensor_bytes) + kSlack, kPoison);
    dnnl.assign(kDnnlOffset + static_cast<std::size_t>(d.tensor_bytes) + kSlack, kPoison);
    tensor = std::make_unique<runtime::Tensor>("x", g, gna2.data() + kGna2Offset, d, dnnl.data() + kDnnlOffset);
  }
};

// Everything past the converted bytes must still hold the poison.
void expect_converted(const std::vector<std::uint8_t>& buffer, std::size_t offset,
                      const std::vector<std::uint8_t>& expected) {
  for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(buffer[i], kPoison) << "byte " << i << " before";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(buffer[offset + i], expected[i]) << "byte " << i << " of " << expected.size();
  }
  for (std::size_t i = offset + expected.size(); i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], kPoison) << "byte " << i - offset << " past the end";
  }
}

template <class Int>
void check_layout(const LayoutCase& layout, DataType type) {
  const std::size_t count = element_count(layout.gna2_shape);
  for (float scale : kScales) {
    SCOPED_TRACE(::testing::Message() << "scale " << scale);
    for (bool specials : {false, true}) {
      const std::vector<float> floats = float_inputs(count, specials, 7 + static_cast<std::uint32_t>(count));
      const std::vector<float> scaled_back = [&] {
        std::vector<float> v(floats);
        for (float& x : v) x /= scale;  // so that scale * x lands on the interesting values
        return v;
      }();
      for (const auto* inputs : {&floats, &scaled_back}) {
        Buffers b(layout, type, scale);
        std::memcpy(b.dnnl.data() + kDnnlOffset, inputs->data(), count * sizeof(float));
        b.tensor->m_current_device = DeviceType::DNNL;
        b.tensor->on_device(DeviceType::GNA2);
        expect_converted(b.gna2, kGna2Offset, reference_quantised<Int>(*inputs, scale, layout));
      }
    }
    const std::vector<Int> ints = int_inputs<Int>(count, 11 + static_cast<std::uint32_t>(count));
    Buffers b(layout, type, scale);
    std::memcpy(b.gna2.data() + kGna2Offset, ints.data(), count * sizeof(Int));
    b.tensor->m_current_device = DeviceType::GNA2;
    b.tensor->on_device(DeviceType::DNNL);
    expect_converted(b.dnnl, kDnnlOffset, reference_dequantised<Int>(ints, scale, layout));
  }
}

class KernelVariants : public ::testing::Test {
 protected:
  void TearDown() override { convert::force_kernels(nullptr); }
};

TEST_F(KernelVariants, ConversionsMatchThePlainLoopBitForBit) {
  ASSERT_GE(convert::variant_count(), 1u);
  for (std::size_t v = 0; v < convert::variant_count(); ++v) {
    const convert::Kernels& kernels = convert::variant(v);
    SCOPED_TRACE(kernels.name);
    convert::force_kernels(&kernels);
    for (const LayoutCase& layout : kLayouts) {
      SCOPED_TRACE(layout.what);
      {
        SCOPED_TRACE("Int16");
        check_layout<std::int16_t>(layout, DataType::Int16);
      }
      {
        SCOPED_TRACE("Int32");
        check_layout<std::int32_t>(layout, DataType::Int32);
      }
      if (HasFatalFailure()) return;
    }
  }
}

// lrintf itself, as the scalar kernels compute it without the call.
TEST(ConversionRounding, MatchesLrintfForEverySpecialValue) {
  for (float value : special_values()) {
    for (float scaled : {value, value * 2048.0f, -value}) {
      EXPECT_EQ(convert::round_like_lrintf(scaled), lrintf(scaled)) << scaled;
    }
  }
}

// ---------------------------------------------------------------------------
// Graph outputs do not depend on the kernels

std::vector<std::vector<float>> run_steps(const char* ware, DeviceType device, int steps) {
  Harness h(ware);
  StreamGraph::build(h);
  std::vector<std::vector<float>> outputs;
  for (int step = 0; step < steps; ++step) {
    h.write("x", StreamGraph::frame(step));
    h.rt().execute(step, device);
    outputs.push_back(h.read("y"));
  }
  return outputs;
}

TEST_F(KernelVariants, StreamGraphOutputsAreTheSameWithEveryVariant) {
  constexpr int kSteps = 6;
  for (const char* ware : kWares) {
    SCOPED_TRACE(ware);
    for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
      convert::force_kernels(&convert::scalar_kernels());
      const auto expected = run_steps(ware, device, kSteps);
      for (std::size_t v = 0; v < convert::variant_count(); ++v) {
        convert::force_kernels(&convert::variant(v));
        const auto outputs = run_steps(ware, device, kSteps);
        ASSERT_EQ(outputs.size(), expected.size());
        for (std::size_t step = 0; step < outputs.size(); ++step) {
          ASSERT_EQ(std::memcmp(outputs[step].data(), expected[step].data(), outputs[step].size() * sizeof(float)),
                    0)
              << convert::variant(v).name << ", step " << step;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Executing allocates nothing


// oneDNN 2.6 builds an argument map and an execution context inside every
// dnnl_primitive_execute, whoever calls it: what the operators' primitives
// take when called directly is oneDNN's, not the library's.
long onednn_allocations(runtime::Runtime& rt) {
  runtime::DnnlRuntime& dnnl = *rt.m_dnnl_runtime;
  const auto run = [&](const dnnl::primitive& primitive, const std::vector<dnnl_exec_arg_t>& args) {
    const runtime::CpuThreadScope threads(1);  // as the operators run them
    dnnl_primitive_execute(primitive.get(), dnnl.stream.get(), static_cast<int>(args.size()), args.data());
    dnnl.stream.wait();
  };
  return allocations_of([&] {
    for (auto& op : rt.m_operators) {
      if (op->m_execute_device != DeviceType::DNNL) continue;
      if (auto* conv = dynamic_cast<runtime::op::Conv1D*>(op.get())) run(*conv->m_conv, conv->m_exec_args);
      if (auto* batched = dynamic_cast<runtime::op::BatchedConv1D*>(op.get()))
        run(*batched->m_conv, batched->m_exec_args);
      if (auto* add = dynamic_cast<runtime::op::Add*>(op.get())) run(*add->m_sum, add->m_exec_args);
    }
  });
}

TEST(ExecutePath, AllocatesNothingAfterTheFirstExecution) {
  for (const char* ware : kWares) {
    SCOPED_TRACE(ware);
    Harness h(ware);
    StreamGraph::build(h);
    for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
      if (device == DeviceType::GNA2 && !h.uses_gna()) continue;
      SCOPED_TRACE(device == DeviceType::GNA2 ? "on GNA2" : "on DNNL");
      h.write("x", StreamGraph::frame(0));
      h.rt().execute(device);  // prepares: placement, models, requests
      // Zero on the accelerator; on the CPU, exactly oneDNN's own share.
      const long onednn = onednn_allocations(h.rt());
      if (device == DeviceType::GNA2) {
        EXPECT_EQ(onednn, 0);
      }
      for (int step = 1; step < 4; ++step) {
        h.write("x", StreamGraph::frame(step));
        runtime::Tensor& y = h.tensor("y");
        EXPECT_EQ(allocations_of([&] {
                    h.rt().execute(device);
                    h.rt().execute(step, device);
                    y.on_device(DeviceType::DNNL);
                  }),
                  2 * onednn)
            << "step " << step;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Model files: pools read straight from a stream that holds them whole are
// the pools read through the bounded lists

// A stream buffer over bytes that cannot seek (a pipe, as a loader sees it).
class UnseekableBuffer : public std::streambuf {
 public:
  explicit UnseekableBuffer(std::string bytes) : m_bytes(std::move(bytes)) {
    setg(m_bytes.data(), m_bytes.data(), m_bytes.data() + m_bytes.size());
  }

 private:
  std::string m_bytes;
};

struct PoolContents {
  std::vector<std::uint8_t> gna2, dnnl;
  DeviceType current;
};

PoolContents contents_of(Runner& runner) {
  const std::int32_t gna2_bytes = runner.get_tensor_tensor_bytes("w", DeviceType::GNA2);
  const std::int32_t dnnl_bytes = runner.get_tensor_tensor_bytes("w", DeviceType::DNNL);
  const std::uint8_t* gna2 = runner.get_tensor_data_ptr("w", DeviceType::GNA2);
  const std::uint8_t* dnnl = runner.get_tensor_data_ptr("w", DeviceType::DNNL);
  return {{gna2, gna2 + gna2_bytes}, {dnnl, dnnl + dnnl_bytes}, runner.get_tensor_current_device("w")};
}

TEST(ModelFileLoad, StraightIntoThePoolsAndThroughTheListsGiveTheSameModel) {
  for (const char* ware : kWares) {
    SCOPED_TRACE(ware);
    // Pools of several huge pages, so that the large-pool paths run too.
    constexpr std::int32_t kElements = 3 << 20;
    auto original = Runner::create("m", ware);
    original->alloc_memory(2 * kElements + 4096, 4 * kElements + 4096);
    original->add_tensor("w", descriptor(DeviceType::GNA2, "c", {kElements}, DataType::Int16, 64, 256.0f),
                         descriptor(DeviceType::DNNL, "c", {kElements}, DataType::Float32, 128, 256.0f));
    const std::vector<float> values = float_inputs(kElements, false, 3);
    std::memcpy(original->get_tensor_data_ptr("w", DeviceType::DNNL), values.data(), values.size() * sizeof(float));
    original->set_tensor_current_device("w", DeviceType::DNNL);
    original->tensor_on_device("w", DeviceType::GNA2);
    original->set_tensor_current_device("w", DeviceType::DNNL);
    std::ostringstream saved;
    original->save(saved);

    auto from_string = Runner::create("a", ware);
    std::istringstream seekable(saved.str());
    from_string->load(seekable);
    auto from_pipe = Runner::create("b", ware);
    UnseekableBuffer buffer(saved.str());
    std::istream unseekable(&buffer);
    from_pipe->load(unseekable);

    const PoolContents expected = contents_of(*original);
    for (Runner* loaded : {from_string.get(), from_pipe.get()}) {
      const PoolContents got = contents_of(*loaded);
      EXPECT_TRUE(got.gna2 == expected.gna2);
      EXPECT_TRUE(got.dnnl == expected.dnnl);
      EXPECT_EQ(got.current, expected.current);
    }
  }
}

// ---------------------------------------------------------------------------
// The worker's hand-off: a bounded spin, then sleep

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1.0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(WorkerHandOff, AnIdleWorkerSleepsInsteadOfSpinning) {
  runtime::Gna2Runtime gna2("GNA_SW");
  if (!gna2.use_gna) GTEST_SKIP() << "no accelerator device";
  runtime::Gna2Runtime::post([] {});
  const double before = thread_cpu_seconds(runtime::Gna2Runtime::gna2_worker_thread);
  ASSERT_GE(before, 0.0);
  constexpr double kIdleSeconds = 0.2;
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  const double spent = thread_cpu_seconds(runtime::Gna2Runtime::gna2_worker_thread) - before;
  // A spin of tens of microseconds after the task, then nothing: a worker
  // that kept spinning would have spent most of the time on the CPU.
  EXPECT_LT(spent, 0.1 * kIdleSeconds);
}

// Both threads on one CPU: each side yields or sleeps rather than spinning
// the other off the CPU, so the tasks go on running (a spin that did not give
// way would cost scheduler ticks per task, or never end with a strict
// real-time policy).
TEST(WorkerHandOff, ThreadsSharingOneCpuKeepHandingOver) {
  cpu_set_t old_mask;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof old_mask, &old_mask), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  {
    runtime::Gna2Runtime gna2("GNA_SW");  // its worker inherits the mask
    if (gna2.use_gna) {
      int ran = 0;
      for (int i = 0; i < 200; ++i) runtime::Gna2Runtime::post([&ran] { ++ran; });
      EXPECT_EQ(ran, 200);
      // A throwing task still reaches its poster.
      EXPECT_THROW(runtime::Gna2Runtime::post([] { throw std::runtime_error("task"); }), std::runtime_error);
    }
  }
  pthread_setaffinity_np(pthread_self(), sizeof old_mask, &old_mask);
}

}  // namespace
}  // namespace test
}  // namespace quorvex
