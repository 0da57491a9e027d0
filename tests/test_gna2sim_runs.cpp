// Runs of one-position convolutions that share filters (the per-position
// records of a window convolution) run as one convolution of several
// positions on the software device: the results stay bit for bit those of
// the operations one by one, and a run whose outputs feed its own later
// inputs keeps their order.
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kPoolBytes = 1 << 16;
constexpr uint32_t kFilters = 16, kTaps = 64;

struct ConvolutionRun {
  const char* what;
  uint32_t count;         // operations
  uint32_t stride;        // input elements between them
  uint32_t input_offset;  // bytes into the pool of the first input
  uint32_t output_offset; // bytes into the pool of the first output (kFilters int32 each)
};

class Gna2SimRuns : public ::testing::TestWithParam<ConvolutionRun> {
 protected:
  void SetUp() override {
    gna2sim::reset();
    ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
    uint32_t granted = 0;
    void* memory = nullptr;
    ASSERT_EQ(Gna2MemoryAlloc(kPoolBytes, &granted, &memory), Gna2StatusSuccess);
    pool = static_cast<uint8_t*>(memory);
  }
  void TearDown() override { gna2sim::reset(); }
  uint8_t* pool = nullptr;
};

TEST_P(Gna2SimRuns, EqualTheOperationsOneByOne) {
  const ConvolutionRun& run = GetParam();
  auto* filters = reinterpret_cast<int16_t*>(pool + 32768);
  auto* biases = reinterpret_cast<int32_t*>(pool + 32768 + kFilters * kTaps * 2);
  std::mt19937 random(7);
  // Full-range values: the kernels' exact paths as well as the fast ones.
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (uint32_t i = 0; i < 16384; ++i) reinterpret_cast<int16_t*>(pool)[i] = static_cast<int16_t>(value(random));
  for (uint32_t i = 0; i < kFilters * kTaps; ++i) filters[i] = static_cast<int16_t>(value(random));
  for (uint32_t k = 0; k < kFilters; ++k) biases[k] = value(random) * 1000;

  // What the operations give one after the other, on a copy of the pool.
  std::vector<uint8_t> expected(pool, pool + 32768);
  for (uint32_t op = 0; op < run.count; ++op) {
    std::vector<int16_t> in(kTaps);
    std::memcpy(in.data(), expected.data() + run.input_offset + 2 * op * run.stride, 2 * kTaps);
    for (uint32_t k = 0; k < kFilters; ++k) {
      int64_t sum = biases[k];
      for (uint32_t j = 0; j < kTaps; ++j) sum += int64_t{in[j]} * filters[k * kTaps + j];
      const auto out = static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                                 std::numeric_limits<int32_t>::max()));
      std::memcpy(expected.data() + run.output_offset + 4 * (op * kFilters + k), &out, 4);
    }
  }

  std::vector<Gna2Tensor> tensors(5 * run.count);
  std::vector<const Gna2Tensor*> operands(5 * run.count);
  std::vector<Gna2Operation> operations(run.count);
  Gna2Shape stride = Gna2ShapeInit1D(1);
  int32_t bias_mode = 0;
  void* parameters[2] = {&stride, &bias_mode};
  for (uint32_t op = 0; op < run.count; ++op) {
    Gna2Tensor* t = &tensors[5 * op];
    t[0] = Gna2TensorInit2D(1, kTaps, Gna2DataTypeInt16, pool + run.input_offset + 2 * op * run.stride);
    t[1] = Gna2TensorInit3D(1, 1, kFilters, Gna2DataTypeInt32, pool + run.output_offset + 4 * op * kFilters);
    t[2] = Gna2TensorInit2D(kFilters, kTaps, Gna2DataTypeInt16, filters);
    t[3] = Gna2TensorInit1D(kFilters, Gna2DataTypeInt32, biases);
    t[4] = Gna2TensorInitDisabled();
    for (int i = 0; i < 5; ++i) operands[5 * op + i] = &t[i];
    operations[op] = Gna2Operation{Gna2OperationTypeConvolution, &operands[5 * op], 5, parameters, 2};
  }
  const Gna2Model model{run.count, operations.data()};
  uint32_t model_id = 0, config = 0, request = 0;
  ASSERT_EQ(Gna2ModelCreate(0, &model, &model_id), Gna2StatusSuccess);
  ASSERT_EQ(Gna2RequestConfigCreate(model_id, &config), Gna2StatusSuccess);
  ASSERT_EQ(Gna2RequestEnqueue(config, &request), Gna2StatusSuccess);
  ASSERT_EQ(Gna2RequestWait(request, 500000), Gna2StatusSuccess);
  EXPECT_EQ(std::memcmp(pool, expected.data(), 32768), 0) << run.what;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Gna2SimRuns,
    ::testing::Values(
        // 12 windows 64 elements apart, outputs after them: one 12-position call.
        ConvolutionRun{"disjoint windows", 12, kTaps, 0, 8192},
        // Overlapping windows (stride below the taps).
        ConvolutionRun{"overlapping windows", 9, 24, 0, 8192},
        // Windows of 128 bytes, 256 apart; outputs of 64 bytes from byte
        // 512: ops 0 and 1 write the window op 2 reads, which, merged, it
        // would read before they wrote it.
        ConvolutionRun{"outputs feeding a later input", 3, 2 * kTaps, 0, 512}));

}  // namespace
