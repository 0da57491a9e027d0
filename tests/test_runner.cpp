// The runner: creation, recording before applying, per-tensor operations and
// their errors.
#include <quorvex/runner.h>

#include "runner/runner_impl.h"
#include "support/core_fixtures.h"

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quorvex;

namespace {

// Local short names for the two devices used throughout the tests.
constexpr DeviceType kGna2 = DeviceType::GNA2;
constexpr DeviceType kDnnl = DeviceType::DNNL;

using test::descriptor;
using test::expect_error;

// A "DNNL" runner with a tensor on both devices ("both", accelerator c-t
// order, CPU t-c order) and one on the CPU only ("cpu").
struct DeclaredRunner : ::testing::Test {
  // Created as a member, so each test starts with a runner of its own and nothing declared in one
  // test reaches another.
  std::unique_ptr<Runner> runner = Runner::create("r", "DNNL");
  // Refers to the same object as runner and must stay declared after it, since members are
  // initialised in declaration order. It would dangle if a test replaced the runner.
  RunnerImpl& impl = static_cast<RunnerImpl&>(*runner);

  void SetUp() override {
    // The pools have to exist before the tensors, whose offsets are checked against the pool
    // sizes. On the accelerator side "both" takes bytes 64 to 127; on the CPU side it takes 0 to
    // 23 and "cpu" takes 32 to 47.
    runner->alloc_memory(128, 128);
    // Both descriptors describe the same 2 channels by 3 time steps, with the dimensions in
    // opposite order.
    runner->add_tensor("both", descriptor(kGna2, "ct", {2, 3}, DataType::Int16, 64, 4.0f),
                       descriptor(kDnnl, "tc", {3, 2}, DataType::Float32, 0, 4.0f));
    runner->add_tensor("cpu", DeviceTensor{}, descriptor(kDnnl, "c", {4}, DataType::Float32, 32));
  }
};

}  // namespace

TEST(RunnerCreate, UnknownWareGivesNoRunner) {
  // Declared outside the lambda so that the test can see that the throwing call assigned nothing.
  std::unique_ptr<Runner> runner;
  expect_error<std::invalid_argument>([&] { runner = Runner::create("r", "XYZ"); }, "unknown gna2_ware: XYZ");
  EXPECT_EQ(runner, nullptr);
}

TEST(RunnerCreate, FreshRunnerHasNothing) {
  auto runner = Runner::create("r", "DNNL");
  EXPECT_EQ(runner->info(), "info\ngraph:\nruntime:\n");
  EXPECT_TRUE(runner->get_tensor_names().empty());
  EXPECT_TRUE(runner->get_operator_names().empty());
  auto& impl = static_cast<RunnerImpl&>(*runner);
  EXPECT_EQ(impl.m_name, "r");
  EXPECT_EQ(impl.graph().m_gna2_ware, "DNNL");
  EXPECT_EQ(impl.runtime().m_gna2_ware, "DNNL");
  // With no operators both forms of execute return without an error, even though no memory was
  // allocated.
  runner->execute(kDnnl);
  runner->execute(2, kDnnl);
}

TEST_F(DeclaredRunner, InfoDoesNotChangeWithDeclarations) {
  EXPECT_EQ(runner->info(), "info\ngraph:\nruntime:\n");
}

TEST_F(DeclaredRunner, RecordsInTheGraphEvenWhenTheRuntimeRejects) {
  // The graph stores the new sizes first, then the runtime refuses them because its pools of 128
  // bytes exist. After the exception the graph holds 64 and 256 while the runtime still has 128.
  EXPECT_THROW(runner->alloc_memory(64, 256), std::runtime_error);
  EXPECT_EQ(impl.graph().m_gna2_bytes, 64u);
  EXPECT_EQ(impl.graph().m_dnnl_bytes, 256u);
  EXPECT_EQ(impl.runtime().m_dnnl_runtime->mem_size, 128u);

  EXPECT_THROW(runner->add_tensor("cpu", DeviceTensor{}, descriptor(kDnnl, "c", {4}, DataType::Float32, 0)),
               std::invalid_argument);
  // Two tensors from SetUp plus the rejected one. The graph keeps a list and accepts the repeated
  // name; the runtime is keyed by name and keeps the first declaration, with offset 32.
  ASSERT_EQ(impl.graph().m_tensors.size(), 3u);
  EXPECT_EQ(impl.graph().m_tensors[2]->m_name, "cpu");
  EXPECT_EQ(impl.graph().m_tensors[2]->m_dnnl_tensor.offset, 0);
  EXPECT_EQ(impl.runtime().m_tensors.at("cpu")->m_dnnl_tensor.offset, 32);
}

TEST_F(DeclaredRunner, NamesAndDescriptors) {
  auto names = runner->get_tensor_names();
  // Sorted so that the test does not depend on the order in which the runner reports names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"both", "cpu"}));

  const DeviceTensor& accel = runner->get_tensor_device_tensor("both", kGna2);
  EXPECT_EQ(accel.offset, 64);
  // Equal addresses show that the call returns a reference to the stored descriptor, not a fresh
  // copy.
  EXPECT_EQ(&accel, &runner->get_tensor_device_tensor("both", kGna2));
  // Six 16-bit elements are 12 raw bytes, which the accelerator side pads to 64. Six floats are 24
  // bytes, and the CPU side adds no padding.
  EXPECT_EQ(runner->get_tensor_raw_bytes("both", kGna2), 12);
  EXPECT_EQ(runner->get_tensor_tensor_bytes("both", kGna2), 64);
  EXPECT_EQ(runner->get_tensor_raw_bytes("both", kDnnl), 24);
  EXPECT_EQ(runner->get_tensor_tensor_bytes("both", kDnnl), 24);
  // The CPU-only tensor's accelerator descriptor is the reset default.
  EXPECT_EQ(runner->get_tensor_device_tensor("cpu", kGna2).offset, -1);
}

TEST_F(DeclaredRunner, DataPointers) {
  // A missing side gives a null pointer, not an exception, so callers have to test the result.
  EXPECT_EQ(runner->get_tensor_data_ptr("cpu", kGna2), nullptr);
  EXPECT_EQ(runner->get_tensor_data_ptr("cpu", kDnnl), impl.runtime().m_dnnl_runtime->mem_base + 32);
  EXPECT_EQ(runner->get_tensor_data_ptr("both", kGna2), impl.runtime().m_gna2_runtime->mem_base + 64);
  // Neither value picks a single buffer: NONE names no device and 3 stands for both at once. Each
  // accessor refuses them with the same text.
  for (DeviceType bad : {DeviceType::NONE, static_cast<DeviceType>(3)}) {
    SCOPED_TRACE(int(bad));
    const std::string text = "tensor [cpu]: not supported device type";
    expect_error<std::invalid_argument>([&] { runner->get_tensor_data_ptr("cpu", bad); }, text);
    expect_error<std::invalid_argument>([&] { runner->get_tensor_raw_bytes("cpu", bad); }, text);
    expect_error<std::invalid_argument>([&] { runner->get_tensor_tensor_bytes("cpu", bad); }, text);
    expect_error<std::invalid_argument>([&] { runner->get_tensor_device_tensor("cpu", bad); }, text);
  }
}

TEST_F(DeclaredRunner, CurrentDeviceAndConversionRoundTrip) {
  // A tensor declared on both sides starts with both marked as current.
  EXPECT_EQ(runner->get_tensor_current_device("both"), static_cast<DeviceType>(3));
  runner->set_tensor_current_device("both", DeviceType::NONE);
  EXPECT_EQ(runner->get_tensor_current_device("both"), DeviceType::NONE);

  const float values[6] = {0.25f, -1.0f, 2.0f, 0.5f, -0.75f, 8.0f};  // (t, c)
  std::memcpy(runner->get_tensor_data_ptr("both", kDnnl), values, sizeof values);
  // Writing through the raw pointer tells the runner nothing, so the CPU has to be marked as the
  // current side. Otherwise both copies would not be known to differ.
  runner->set_tensor_current_device("both", kDnnl);
  runner->tensor_on_device("both", kGna2);
  // A conversion adds the target and keeps the source, so both sides are current again.
  EXPECT_EQ(runner->get_tensor_current_device("both"), static_cast<DeviceType>(3));
  std::int16_t quantised[6];
  std::memcpy(quantised, runner->get_tensor_data_ptr("both", kGna2), sizeof quantised);
  // (c, t) order, times 4.
  EXPECT_EQ(std::vector<std::int16_t>(quantised, quantised + 6), (std::vector<std::int16_t>{1, 8, -3, -4, 2, 32}));

  // Clearing the CPU copy makes sure the values compared below come from the conversion back and
  // are not left over.
  std::memset(runner->get_tensor_data_ptr("both", kDnnl), 0, sizeof values);
  runner->set_tensor_current_device("both", kGna2);
  runner->tensor_on_device("both", kDnnl);
  float back[6];
  std::memcpy(back, runner->get_tensor_data_ptr("both", kDnnl), sizeof back);
  // Exact equality holds because every value times 4 is a whole number within 16 bits, so
  // quantising loses nothing.
  EXPECT_EQ(std::vector<float>(back, back + 6), std::vector<float>(values, values + 6));

  // Converting to a side without a buffer throws, whereas asking for its data pointer gives null.
  // The place at the end is part of the compared text.
  expect_error<RuntimeException>([&] { runner->tensor_on_device("cpu", kGna2); },
                                 "tensor [cpu]: no buffer on GNA2\nrunner/tensor:170");
}

TEST_F(DeclaredRunner, UnknownNameIsRejectedByEveryTensorOperation) {
  const std::vector<std::function<void()>> operations = {
      [&] { runner->get_tensor_current_device("x"); },
      [&] { runner->set_tensor_current_device("x", kDnnl); },
      [&] { runner->tensor_on_device("x", kDnnl); },
      [&] { runner->get_tensor_device_tensor("x", kDnnl); },
      [&] { runner->get_tensor_data_ptr("x", kDnnl); },
      [&] { runner->get_tensor_raw_bytes("x", kDnnl); },
      [&] { runner->get_tensor_tensor_bytes("x", kDnnl); },
      // The name check comes before the device check.
      [&] { runner->get_tensor_data_ptr("x", DeviceType::NONE); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    // Every operation gives the same text, including the same place, so the name lookup reports
    // alike for all of them.
    expect_error<RuntimeException>(operations[i], "tensor [x]: not exists\nrunner/runtime:320");
  }
}

TEST(RunnerInfo, VersionAndCpuEngines) {
  EXPECT_EQ(info::get_version(), "1.5.1455");
  // The CPU itself counts as an engine, so a lower bound is tested and not a fixed number.
  EXPECT_GE(info::dnnl_engine_get_count(), 1);
}

TEST(RunnerInfo, DeviceQueriesReportTheSoftwareDeviceAndItsFailures) {
  // The simulated device keeps its settings outside the test, so they are reset here and again at
  // the end to keep other tests unaffected.
  gna2sim::reset();
  gna2sim::set_device_count(2);
  gna2sim::set_device_version(0x30);
  EXPECT_EQ(info::gna2_device_get_count(), 2u);
  // Index 1 is the second device, valid because the count was set to 2 above.
  EXPECT_EQ(info::gna2_device_get_version(1), 0x30u);
  // Makes the named call return the given status, which then appears after the function name in
  // the exception text.
  gna2sim::fail_call("Gna2DeviceGetCount", -5);
  expect_error<std::runtime_error>([] { info::gna2_device_get_count(); }, "Gna2DeviceGetCount: -5");
  // Only 0 counts as success for the queries, also the statuses 1 to 3.
  gna2sim::fail_call("Gna2DeviceGetVersion", 1);
  expect_error<std::runtime_error>([] { info::gna2_device_get_version(0); }, "Gna2DeviceGetVersion: 1");
  gna2sim::reset();
}
