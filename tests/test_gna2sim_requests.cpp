// The software device's requests beyond one enqueue and wait: the kernel time
// it counts per request configuration, the instrumentation points a request
// fills, and the table of finished requests (test_gna2sim_threads.cpp has
// the waits on other threads).
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kPoolBytes = 1 << 16;
// A convolution big enough that its kernel takes measurable time: 16 filters
// of 256 taps over 1024 inputs (769 positions).
constexpr uint32_t kInputs = 1024, kFilters = 16, kTaps = 256;
constexpr uint32_t kPositions = kInputs - kTaps + 1;
// Finished requests the device keeps for their waits (sim_state.h).
constexpr int kRequestSlots = 64;

class Gna2SimRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    gna2sim::reset();
    ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
    uint32_t granted = 0;
    void* memory = nullptr;
    ASSERT_EQ(Gna2MemoryAlloc(kPoolBytes, &granted, &memory), Gna2StatusSuccess);
    pool = static_cast<uint8_t*>(memory);
    input = reinterpret_cast<int16_t*>(pool);
    filters = input + kInputs;
    biases = reinterpret_cast<int32_t*>(filters + kFilters * kTaps);
    output = biases + kFilters;
    for (uint32_t i = 0; i < kInputs; ++i) input[i] = static_cast<int16_t>(i % 7 - 3);
    for (uint32_t i = 0; i < kFilters * kTaps; ++i) filters[i] = static_cast<int16_t>(i % 5 - 2);
  }
  void TearDown() override { gna2sim::reset(); }

  // The convolution as a model with a request configuration.
  uint32_t convolution_config() {
    tensors[0] = Gna2TensorInit2D(1, kInputs, Gna2DataTypeInt16, input);
    tensors[1] = Gna2TensorInit3D(1, kPositions, kFilters, Gna2DataTypeInt32, output);
    tensors[2] = Gna2TensorInit2D(kFilters, kTaps, Gna2DataTypeInt16, filters);
    tensors[3] = Gna2TensorInit1D(kFilters, Gna2DataTypeInt32, biases);
    tensors[4] = Gna2TensorInitDisabled();
    for (int i = 0; i < 5; ++i) operands[i] = &tensors[i];
    stride = Gna2ShapeInit1D(1);
    parameters[0] = &stride;
    parameters[1] = &bias_mode;
    operation = Gna2Operation{Gna2OperationTypeConvolution, operands, 5, parameters, 2};
    const Gna2Model model{1, &operation};
    uint32_t model_id = 0, config = 0;
    EXPECT_EQ(Gna2ModelCreate(0, &model, &model_id), Gna2StatusSuccess);
    EXPECT_EQ(Gna2RequestConfigCreate(model_id, &config), Gna2StatusSuccess);
    return config;
  }

  static bool run(uint32_t config) {
    uint32_t request = 0;
    return Gna2RequestEnqueue(config, &request) == Gna2StatusSuccess &&
           Gna2RequestWait(request, 500000) == Gna2StatusSuccess;
  }

  // The expected accumulator of position 0, filter k.
  int32_t expected_first(uint32_t k) const {
    int64_t sum = biases[k];
    for (uint32_t j = 0; j < kTaps; ++j) sum += int64_t{input[j]} * filters[k * kTaps + j];
    return static_cast<int32_t>(sum);
  }

  uint8_t* pool = nullptr;
  int16_t *input = nullptr, *filters = nullptr;
  int32_t *biases = nullptr, *output = nullptr;
  Gna2Tensor tensors[5]{};
  const Gna2Tensor* operands[5]{};
  Gna2Shape stride{};
  int32_t bias_mode = 0;
  void* parameters[2]{};
  Gna2Operation operation{};
};

TEST_F(Gna2SimRequests, KernelTimeIsCountedPerConfigurationOnlyWhileOn) {
  const uint32_t first = convolution_config(), second = convolution_config();
  EXPECT_FALSE(gna2sim::kernel_timing());
  ASSERT_TRUE(run(first));
  EXPECT_EQ(gna2sim::kernel_time(first).requests, 0u);
  EXPECT_EQ(gna2sim::kernel_time_total().nanoseconds, 0u);

  gna2sim::set_kernel_timing(true);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(first));
  ASSERT_TRUE(run(second));
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const gna2sim::KernelTime of_first = gna2sim::kernel_time(first), of_second = gna2sim::kernel_time(second);
  EXPECT_EQ(of_first.requests, 3u);
  EXPECT_EQ(of_second.requests, 1u);
  EXPECT_GT(of_first.nanoseconds, 0u);
  const gna2sim::KernelTime total = gna2sim::kernel_time_total();
  EXPECT_EQ(total.requests, 4u);
  EXPECT_EQ(total.nanoseconds, of_first.nanoseconds + of_second.nanoseconds);
  EXPECT_LE(total.nanoseconds, static_cast<uint64_t>(wall.count()));
  EXPECT_EQ(gna2sim::kernel_time(9999).requests, 0u);

  // The total keeps what released configurations ran; a reset of the counts
  // leaves timing on; the device's reset turns it off.
  ASSERT_EQ(Gna2RequestConfigRelease(second), Gna2StatusSuccess);
  EXPECT_EQ(gna2sim::kernel_time(second).requests, 0u);
  EXPECT_EQ(gna2sim::kernel_time_total().requests, 4u);
  gna2sim::reset_kernel_time();
  EXPECT_EQ(gna2sim::kernel_time_total().requests, 0u);
  EXPECT_EQ(gna2sim::kernel_time(first).nanoseconds, 0u);
  EXPECT_TRUE(gna2sim::kernel_timing());
  ASSERT_TRUE(run(first));
  EXPECT_EQ(gna2sim::kernel_time(first).requests, 1u);
  EXPECT_EQ(output[0], expected_first(0));
  gna2sim::set_kernel_timing(false);
  ASSERT_TRUE(run(first));
  EXPECT_EQ(gna2sim::kernel_time_total().requests, 1u);
  gna2sim::set_kernel_timing(true);
  gna2sim::reset();
  EXPECT_FALSE(gna2sim::kernel_timing());
  EXPECT_EQ(gna2sim::kernel_time_total().requests, 0u);
}

// Each point gets its own value, whichever points a configuration asks for
// and in whatever order; kernel timing does not change what they hold.
TEST_F(Gna2SimRequests, InstrumentationFillsExactlyTheAskedPoints) {
  constexpr uint64_t kUntouched = 0xfeedu;
  constexpr uint64_t kMacs = uint64_t{kPositions} * kFilters * kTaps;
  struct Case {
    std::vector<Gna2InstrumentationPoint> points;
    bool kernel_timing;
  };
  const Case cases[] = {
      {{Gna2InstrumentationPointMacCount}, false},
      {{Gna2InstrumentationPointMacCount}, true},
      {{Gna2InstrumentationPointExecutionNs}, false},
      {{Gna2InstrumentationPointExecutionNs, Gna2InstrumentationPointMacCount}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points.size() << " points, timing " << c.kernel_timing);
    gna2sim::set_kernel_timing(c.kernel_timing);
    std::vector<Gna2InstrumentationPoint> points = c.points;
    uint64_t results[3] = {kUntouched, kUntouched, kUntouched};
    uint32_t instrumentation = 0;
    ASSERT_EQ(Gna2InstrumentationConfigCreate(static_cast<uint32_t>(points.size()), points.data(), results,
                                              &instrumentation),
              Gna2StatusSuccess);
    const uint32_t config = convolution_config();
    ASSERT_EQ(Gna2InstrumentationConfigAssignToRequestConfig(instrumentation, config), Gna2StatusSuccess);
    ASSERT_TRUE(run(config));
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (points[i] == Gna2InstrumentationPointMacCount) {
        EXPECT_EQ(results[i], kMacs);
      } else {
        EXPECT_NE(results[i], kUntouched);
        EXPECT_GT(results[i], 0u);
      }
    }
    EXPECT_EQ(results[points.size()], kUntouched);
    if (c.kernel_timing) {
      EXPECT_EQ(gna2sim::kernel_time(config).requests, 1u);
    }
  }
}

// Requests nobody waits for make room for newer ones, oldest first; a
// collected request cannot be collected again.
TEST_F(Gna2SimRequests, UncollectedRequestsGiveWayOldestFirst) {
  const uint32_t config = convolution_config();
  std::vector<uint32_t> ids(kRequestSlots + 2);
  for (uint32_t& id : ids) ASSERT_EQ(Gna2RequestEnqueue(config, &id), Gna2StatusSuccess);
  EXPECT_EQ(Gna2RequestWait(ids[0], 500000), Gna2StatusIdentifierInvalid);
  EXPECT_EQ(Gna2RequestWait(ids[1], 500000), Gna2StatusIdentifierInvalid);
  EXPECT_EQ(Gna2RequestWait(ids[2], 500000), Gna2StatusSuccess);
  EXPECT_EQ(Gna2RequestWait(ids[2], 500000), Gna2StatusIdentifierInvalid);
  // The slot freed by that wait is taken next; the others stay collectable.
  uint32_t newest = 0;
  ASSERT_EQ(Gna2RequestEnqueue(config, &newest), Gna2StatusSuccess);
  for (std::size_t i = 3; i < ids.size(); ++i) EXPECT_EQ(Gna2RequestWait(ids[i], 500000), Gna2StatusSuccess) << i;
  EXPECT_EQ(Gna2RequestWait(newest, 500000), Gna2StatusSuccess);
  EXPECT_EQ(Gna2RequestWait(0, 500000), Gna2StatusIdentifierInvalid);
}

}  // namespace
