// The software device's arithmetic, run through models and requests: small
// hand-computed cases per operation, both saturation bounds, PWL segment
// boundaries, strides, copy shapes and chained operations.
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Inputs, weights, tables and outputs of a case share this one block.
constexpr uint32_t kPoolBytes = 1 << 16;
// Output cells are filled with this before a run. A cell that the operation leaves alone keeps it,
// which exposes missing writes and, for the copy, writes outside the requested shape.
constexpr int16_t kPoison16 = 0x5a5a;
constexpr int32_t kPoison32 = 0x5a5a5a5a;

// Records of one operation, kept at stable addresses for the model.
struct OperationRecords {
  // operands[i] points to tensors[i] of the same object, so a copied or moved record would still
  // refer to the old one. Five slots are enough for a convolution: input, output, filters, biases
  // and activation.
  Gna2Tensor tensors[5]{};
  const Gna2Tensor* operands[5]{};
  Gna2Shape shape{};
  int32_t bias_mode = 0;
  void* parameters[2]{};
  Gna2Operation operation{};
};

// Every case runs once on each kernel variant this CPU has, forced.
class Gna2SimArithmetic : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    gna2sim::reset();
    // The names come from usable_kernel_variants(), so a refusal here is a failure and not a
    // reason to skip.
    ASSERT_TRUE(gna2sim::force_kernel_variant(GetParam()));
    ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
    uint32_t granted = 0;
    void* memory = nullptr;
    ASSERT_EQ(Gna2MemoryAlloc(kPoolBytes, &granted, &memory), Gna2StatusSuccess);
    m_pool = static_cast<uint8_t*>(memory);
  }
  void TearDown() override { gna2sim::reset(); }

  // Copies `values` into the pool and returns their address there.
  template <class T>
  T* place(const std::vector<T>& values) {
    // Rounds up to the next multiple of 64: 0 stays 0, 10 becomes 64 and 64 stays 64. The caller
    // has to keep the total within kPoolBytes; the largest case, the 4096-tap filters, ends at
    // byte 41040.
    m_used = (m_used + 63) / 64 * 64;
    T* at = reinterpret_cast<T*>(m_pool + m_used);
    std::memcpy(at, values.data(), values.size() * sizeof(T));
    m_used += values.size() * sizeof(T);
    return at;
  }
  template <class T>
  T* output(size_t count, T poison) {
    // Takes its space in the same way as an input, so outputs are laid out behind what was placed
    // before them.
    return place(std::vector<T>(count, poison));
  }

  OperationRecords& add(Gna2OperationType type, std::initializer_list<Gna2Tensor> tensors) {
    // A deque, because emplace_back leaves references to earlier elements valid. A vector could
    // move them, and the operand pointers of operations added before would dangle.
    OperationRecords& records = m_records.emplace_back();
    uint32_t index = 0;
    for (const Gna2Tensor& tensor : tensors) {
      // The initializer list is gone after this call, so each tensor is copied first and the
      // operand points to the copy.
      records.tensors[index] = tensor;
      records.operands[index] = &records.tensors[index];
      ++index;
    }
    records.operation.Type = type;
    records.operation.Operands = records.operands;
    records.operation.NumberOfOperands = index;
    // The number of parameters stays 0 here; a caller that fills in parameters sets it. At most
    // five tensors may be passed.
    records.operation.Parameters = records.parameters;
    return records;
  }

  void convolution(const int16_t* input, uint32_t length, void* out, const int16_t* filters,
                   uint32_t count, uint32_t filter_length, const int32_t* biases, uint32_t stride,
                   Gna2PwlSegment* pwl = nullptr, uint32_t segments = 0) {
    // Length 6, filter 2, stride 2: (6 - 2) / 2 + 1 = 3 positions. The values are unsigned, so the
    // filter must not be longer than the input.
    const uint32_t positions = (length - filter_length) / stride + 1;
    // The output has one row per position with the filters side by side. With a PWL table it is 16
    // bits wide; without one it holds the 32-bit sums, and a disabled tensor keeps the fifth place
    // filled.
    OperationRecords& records = add(
        Gna2OperationTypeConvolution,
        {Gna2TensorInit2D(1, length, Gna2DataTypeInt16, const_cast<int16_t*>(input)),
         Gna2TensorInit3D(1, positions, count, pwl ? Gna2DataTypeInt16 : Gna2DataTypeInt32, out),
         Gna2TensorInit2D(count, filter_length, Gna2DataTypeInt16, const_cast<int16_t*>(filters)),
         Gna2TensorInit1D(count, Gna2DataTypeInt32, const_cast<int32_t*>(biases)),
         pwl ? Gna2TensorInitActivation(segments, pwl) : Gna2TensorInitDisabled()});
    records.shape = Gna2ShapeInit1D(stride);
    // The order matters: the stride first, then the bias mode. Both point into the record itself,
    // which outlives the model.
    records.parameters[0] = &records.shape;
    records.parameters[1] = &records.bias_mode;
    records.operation.NumberOfParameters = 2;
  }

  void affine(const int16_t* input, uint32_t rows, uint32_t columns, void* out,
              const int16_t* weights, const int32_t* biases, Gna2PwlSegment* pwl = nullptr,
              uint32_t segments = 0) {
    // Each row has one weight and one bias, shared by its columns: out[row][column] =
    // input[row][column] * weight[row] + bias[row], followed by the PWL if there is one.
    add(Gna2OperationTypeElementWiseAffine,
        {Gna2TensorInit2D(rows, columns, Gna2DataTypeInt16, const_cast<int16_t*>(input)),
         Gna2TensorInit2D(rows, columns, pwl ? Gna2DataTypeInt16 : Gna2DataTypeInt32, out),
         Gna2TensorInit1D(rows, Gna2DataTypeInt16, const_cast<int16_t*>(weights)),
         Gna2TensorInit1D(rows, Gna2DataTypeInt32, const_cast<int32_t*>(biases)),
         pwl ? Gna2TensorInitActivation(segments, pwl) : Gna2TensorInitDisabled()});
  }

  // Creates the model of every operation added so far and runs one request.
  void run() {
    std::vector<Gna2Operation> operations;
    // Copies the operations only; their operand and parameter pointers still lead into m_records.
    // The vector is gone when run() returns, so later requests rely on the created model alone.
    for (const OperationRecords& records : m_records) operations.push_back(records.operation);
    const Gna2Model model{static_cast<uint32_t>(operations.size()), operations.data()};
    uint32_t model_id = 0;
    ASSERT_EQ(Gna2ModelCreate(0, &model, &model_id), Gna2StatusSuccess);
    ASSERT_EQ(Gna2RequestConfigCreate(model_id, &m_config), Gna2StatusSuccess);
    run_again();
  }
  // One more request of the model run() created.
  void run_again() {
    // Needs the configuration stored by run(). Weights and inputs may be changed in the pool
    // between two requests.
    uint32_t request = 0;
    ASSERT_EQ(Gna2RequestEnqueue(m_config, &request), Gna2StatusSuccess);
    ASSERT_EQ(Gna2RequestWait(request, 500000), Gna2StatusSuccess);
  }

  uint8_t* m_pool = nullptr;
  size_t m_used = 0;
  uint32_t m_config = 0;
  std::deque<OperationRecords> m_records;
};

// Copies the cells into a vector, so one EXPECT_EQ compares them all and prints both sides.
template <class T>
std::vector<T> read(const T* at, size_t count) {
  return std::vector<T>(at, at + count);
}

TEST_P(Gna2SimArithmetic, ConvolutionWithStrideAndBias) {
  const int16_t* input = place<int16_t>({1, 2, 3, 4, 5, 6});
  const int16_t* filters = place<int16_t>({1, 1, 1, -1, 2, 0, 0, 3});
  const int32_t* biases = place<int32_t>({0, 10, -5, 100});
  int32_t* out = output<int32_t>(12, kPoison32);
  convolution(input, 6, out, filters, 4, 2, biases, 2);
  run();
  // At the first position the inputs are 1 and 2: 1 + 2 = 3, 1 - 2 + 10 = 9, 2 * 1 - 5 = -3 and 3
  // * 2 + 100 = 106. The next position starts at 3 because of the stride.
  EXPECT_EQ(read(out, 12), (std::vector<int32_t>{3, 9, -3, 106, 7, 9, 1, 112, 11, 9, 5, 118}));
}

TEST_P(Gna2SimArithmetic, ConvolutionSaturatesOnceAfterTheBias) {
  // Two products of -32768 * -32768 make 2^31, which a 32-bit pair sum
  // cannot hold; the bias -1 brings it back to INT32_MAX exactly.
  const int16_t* input = place<int16_t>({-32768, -32768, -32768, -32768});
  const int16_t* filters =
      place<int16_t>({-32768, -32768, -32768, -32768, 32767, 32767, 0, 0});
  const int32_t* biases = place<int32_t>({-1, 0, INT32_MIN, 1});
  int32_t* out = output<int32_t>(12, kPoison32);
  convolution(input, 4, out, filters, 4, 2, biases, 1);
  run();
  // Clamping before the bias would give INT32_MAX - 1 for the first filter. The second exceeds the
  // maximum by one and saturates, the third goes below the minimum, and the zero filter shows its
  // bias alone.
  const std::vector<int32_t> per_position = {INT32_MAX, INT32_MAX, INT32_MIN, 1};
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(read(out + 4 * p, 4), per_position) << "position " << p;
  }
}

TEST_P(Gna2SimArithmetic, ConvolutionLongFilterNeedsMoreThan32Bits) {
  // 4096 taps of -32768 * -32768 sum to 2^42; with a bias of INT32_MIN the
  // exact result still saturates high, a filter of alternating signs nearly
  // cancels, and one of 32767 saturates low.
  constexpr uint32_t kTaps = 4096;
  const int16_t* input = place(std::vector<int16_t>(kTaps, -32768));
  // Filters 0 and 3 keep this value. They differ only in the bias, INT32_MIN against INT32_MAX,
  // and both end at the upper bound.
  std::vector<int16_t> weights(4 * kTaps, -32768);
  // Even taps give 2^30 and odd ones -2^30 + 32768, so large intermediate values have to cancel
  // without being clamped on the way.
  for (uint32_t j = 0; j < kTaps; ++j) weights[kTaps + j] = (j % 2) ? 32767 : -32768;
  for (uint32_t j = 0; j < kTaps; ++j) weights[2 * kTaps + j] = 32767;
  const int16_t* filters = place(weights);
  const int32_t* biases = place<int32_t>({INT32_MIN, 5, -7, INT32_MAX});
  int32_t* out = output<int32_t>(4, kPoison32);
  convolution(input, kTaps, out, filters, 4, kTaps, biases, 1);
  run();
  // Pairs -32768*-32768 + -32768*32767 = 32768 each: 2048 pairs = 2^26.
  EXPECT_EQ(read(out, 4), (std::vector<int32_t>{INT32_MAX, 5 + (1 << 26), INT32_MIN, INT32_MAX}));
}

TEST_P(Gna2SimArithmetic, ConvolutionUsesTheWeightsOfEachRequest) {
  // The host rewrites filters, biases and input in device memory between
  // requests of one model: one position of 8 filters of 48 taps, and 3
  // positions of the same filters (stride 8), each request with the current
  // values, also when they move from the 32-bit range to the 64-bit one.
  constexpr uint32_t kTaps = 48, kFilters = 8, kStride = 8, kLength = kTaps + 2 * kStride;
  int16_t* input = const_cast<int16_t*>(place(std::vector<int16_t>(kLength, 1)));
  int16_t* filters = const_cast<int16_t*>(place(std::vector<int16_t>(kFilters * kTaps, 1)));
  int32_t* biases = const_cast<int32_t*>(place(std::vector<int32_t>(kFilters, 0)));
  int32_t* one = output<int32_t>(kFilters, kPoison32);
  int32_t* three = output<int32_t>(3 * kFilters, kPoison32);
  convolution(input, kTaps, one, filters, kFilters, kTaps, biases, 1);
  convolution(input, kLength, three, filters, kFilters, kTaps, biases, kStride);
  // All filters and inputs are uniform, so each cell of both outputs has the same value, at one
  // position as well as at three.
  auto expect_all = [&](int32_t value, const char* what) {
    EXPECT_EQ(read(one, kFilters), std::vector<int32_t>(kFilters, value)) << what;
    EXPECT_EQ(read(three, 3 * kFilters), std::vector<int32_t>(3 * kFilters, value)) << what;
  };
  run();
  expect_all(48, "first request");
  // Written straight into the pool, with no new model: the second request has to read these
  // values, so anything a kernel prepared from the old weights would be out of date.
  for (uint32_t j = 0; j < kFilters * kTaps; ++j) filters[j] = 2;
  for (uint32_t k = 0; k < kFilters; ++k) biases[k] = -100;
  run_again();
  // 2 * 48 - 100 = -4; the input is still all ones.
  expect_all(2 * 48 - 100, "new filters and biases");
  // 48 products of 2^30 need 36 bits: saturated after the bias.
  for (uint32_t j = 0; j < kFilters * kTaps; ++j) filters[j] = -32768;
  for (uint32_t j = 0; j < kLength; ++j) input[j] = -32768;
  run_again();
  expect_all(INT32_MAX, "full-range filters and input");
  // Back inside 32 bits: -48 * 32768 * 4 + 1.
  for (uint32_t j = 0; j < kFilters * kTaps; ++j) filters[j] = 4;
  for (uint32_t k = 0; k < kFilters; ++k) biases[k] = 1;
  run_again();
  // The input is still -32768 from the step before. The sum is -6291455, small again, so a choice
  // of wider arithmetic made for the last request must not stick to a wrong result.
  expect_all(-48 * 32768 * 4 + 1, "small filters again");
}

// A three-segment table: below and on the first segment y = x + 50; from 0,
// y = 10 + floor(x / 4) (shift 16); from 1000, y = 500 - ceil((x - 1000) / 512)
// (shift 24, negative slope).
std::vector<Gna2PwlSegment> three_segments() {
  // The two low bits of the first field choose the shift, 8, 16 or 24, and the remaining bits are
  // the start of the segment. Starts are therefore multiples of 4: 1000 | 2 begins at 1000 with
  // shift 24.
  return {{-100, -50, 256}, {0 | 1, 10, 16384}, {1000 | 2, 500, -32768}};
}

TEST_P(Gna2SimArithmetic, PwlAtSegmentBoundariesAndBelowTheFirst) {
  struct Case {
    int32_t x;
    int16_t y;
  };
  // At 999 the middle segment gives 10 + floor(249.75) = 259. At 1512 the last one gives 500 - 1
  // and at 1513 already 500 - 2, as the shift rounds towards minus infinity. Both extremes end at
  // -32768: the first slope rises from far below, the last one falls.
  const Case cases[] = {{-101, -51}, {-100, -50}, {-1, 49},     {0, 10},       {3, 10},
                        {4, 11},     {999, 259},  {1000, 500},  {1001, 499},   {1512, 499},
                        {1513, 498}, {INT32_MAX, -32768},       {INT32_MIN, -32768}};
  constexpr uint32_t kCount = sizeof cases / sizeof cases[0];
  std::vector<int16_t> ones(kCount, 1);
  std::vector<int32_t> xs;
  for (const Case& c : cases) xs.push_back(c.x);
  Gna2PwlSegment* pwl = place(three_segments());
  const int16_t* input = place(ones);
  // With a weight of zero the affine result is just the bias, so any 32-bit x can be fed to the
  // table, also those beyond the reach of a 16-bit input.
  const int16_t* weights = place(std::vector<int16_t>(kCount, 0));
  const int32_t* biases = place(xs);
  int16_t* out = output<int16_t>(kCount, kPoison16);
  affine(input, kCount, 1, out, weights, biases, pwl, 3);
  run();
  for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(out[i], cases[i].y) << "x = " << cases[i].x;
}

TEST_P(Gna2SimArithmetic, PwlSaturatesHighAndHandlesNegativeBaseBits) {
  // xBase -3: base -4, shift 16. A steep slope saturates at +32767.
  Gna2PwlSegment* pwl = place<Gna2PwlSegment>({{-3, 0, 32767}});
  const int16_t* input = place<int16_t>({1, 1, 1, 1});
  const int16_t* weights = place<int16_t>({0, 0, 0, 0});
  // The distances from the base -4 are 0, 65536, 2^31 + 3 and -131072. The second gives exactly
  // 32767 without clamping, the third no longer fits in a signed 32-bit difference, and the last
  // gives -65534, clamped to -32768.
  const int32_t* biases = place<int32_t>({-4, 65536 - 4, INT32_MAX, -65536 * 2 - 4});
  int16_t* out = output<int16_t>(4, kPoison16);
  affine(input, 4, 1, out, weights, biases, pwl, 1);
  run();
  EXPECT_EQ(read(out, 4), (std::vector<int16_t>{0, 32767, 32767, -32768}));
}

TEST_P(Gna2SimArithmetic, AffinePerRowWeightsAndBothBounds) {
  const int16_t* input = place<int16_t>({1, 2, 3, 4, -5, 6, -32768, 32767, -32768, 32767});
  const int16_t* weights = place<int16_t>({2, -3, 32767, -32768, -32768});
  const int32_t* biases = place<int32_t>({1, 0, -1, INT32_MAX, INT32_MIN});
  int32_t* out = output<int32_t>(10, kPoison32);
  affine(input, 5, 2, out, weights, biases);
  run();
  // The third row gives -5 * 32767 - 1 = -163836. In the last two rows one column saturates and
  // the other stays in range with the same weight and bias, so clamping is done per value.
  EXPECT_EQ(read(out, 10), (std::vector<int32_t>{3, 5, -9, -12, -163836, 196601, INT32_MAX,
                                                  INT32_MAX - 1073709056, INT32_MIN + (1 << 30),
                                                  INT32_MIN}));
}

TEST_P(Gna2SimArithmetic, CopyHonoursEachRowLength) {
  const int16_t* input = place<int16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  int16_t* out = output<int16_t>(12, kPoison16);
  OperationRecords& records = add(Gna2OperationTypeCopy,
                                  {Gna2TensorInit2D(2, 5, Gna2DataTypeInt16, const_cast<int16_t*>(input)),
                                   Gna2TensorInit2D(3, 4, Gna2DataTypeInt16, out)});
  // Two rows of three values, narrower than both tensors. Reading advances by the input row of 5
  // and writing by the output row of 4.
  records.shape = Gna2ShapeInit2D(2, 3);
  records.parameters[0] = &records.shape;
  records.operation.NumberOfParameters = 1;
  run();
  const int16_t P = kPoison16;
  // The fourth column and the third row of the output lie outside the shape and keep the poison.
  EXPECT_EQ(read(out, 12), (std::vector<int16_t>{1, 2, 3, P, 6, 7, 8, P, P, P, P, P}));
}

TEST_P(Gna2SimArithmetic, TransposeSwapsRowsAndColumns) {
  const int16_t* input = place<int16_t>({1, 2, 3, 4, 5, 6});
  int16_t* out = output<int16_t>(6, kPoison16);
  // The output declares the swapped shape, 3 by 2. The sides differ, so a plain copy or a wrong
  // row length would give another order.
  add(Gna2OperationTypeTranspose, {Gna2TensorInit2D(2, 3, Gna2DataTypeInt16, const_cast<int16_t*>(input)),
                                   Gna2TensorInit2D(3, 2, Gna2DataTypeInt16, out)});
  run();
  EXPECT_EQ(read(out, 6), (std::vector<int16_t>{1, 4, 2, 5, 3, 6}));
}

// A single row or column lies the same way transposed (planned as one
// copy): every element moves, of either width, and nothing past the end.
TEST_P(Gna2SimArithmetic, TransposeOfOneRowOrColumn) {
  struct Case {
    uint32_t rows, columns;
    std::vector<int16_t> values16;
    std::vector<int32_t> values32;
    int16_t* out16;
    int32_t* out32;
  };
  std::vector<Case> cases;
  for (const auto& [rows, columns] : {std::pair<uint32_t, uint32_t>{1, 5}, {5, 1}, {1, 1}, {1, 33}}) {
    Case& c = cases.emplace_back(Case{rows, columns, {}, {}, nullptr, nullptr});
    for (uint32_t i = 0; i < rows * columns; ++i) {
      c.values16.push_back(static_cast<int16_t>(100 + i));
      c.values32.push_back(static_cast<int32_t>(70000 + i));
    }
    const int16_t* input16 = place<int16_t>(c.values16);
    const int32_t* input32 = place<int32_t>(c.values32);
    c.out16 = output<int16_t>(rows * columns + 2, kPoison16);
    c.out32 = output<int32_t>(rows * columns + 2, kPoison32);
    add(Gna2OperationTypeTranspose, {Gna2TensorInit2D(rows, columns, Gna2DataTypeInt16, const_cast<int16_t*>(input16)),
                                     Gna2TensorInit2D(columns, rows, Gna2DataTypeInt16, c.out16)});
    add(Gna2OperationTypeTranspose, {Gna2TensorInit2D(rows, columns, Gna2DataTypeInt32, const_cast<int32_t*>(input32)),
                                     Gna2TensorInit2D(columns, rows, Gna2DataTypeInt32, c.out32)});
  }
  run();
  for (const Case& c : cases) {
    std::vector<int16_t> expected16 = c.values16;
    std::vector<int32_t> expected32 = c.values32;
    expected16.insert(expected16.end(), 2, kPoison16);
    expected32.insert(expected32.end(), 2, kPoison32);
    EXPECT_EQ(read(c.out16, expected16.size()), expected16) << c.rows << " x " << c.columns;
    EXPECT_EQ(read(c.out32, expected32.size()), expected32) << c.rows << " x " << c.columns;
  }
}

TEST_P(Gna2SimArithmetic, ChainedOperationsRunInOrder) {
  // An addition the way the library lowers it: the first affine writes a
  // 32-bit intermediate that the second reads as its bias, then an identity
  // PWL; a copy then moves the sum and a transpose reads the copy.
  const int16_t* a = place<int16_t>({10, 20, 30, -40});
  const int16_t* b = place<int16_t>({1, 2, 3, 4});
  const int16_t* ones = place<int16_t>({1, 1, 1, 1});
  const int32_t* zeros = place<int32_t>({0, 0, 0, 0});
  int32_t* intermediate = output<int32_t>(4, kPoison32);
  int16_t* sum = output<int16_t>(4, kPoison16);
  int16_t* copied = output<int16_t>(4, kPoison16);
  int16_t* transposed = output<int16_t>(4, kPoison16);
  // The first segment is flat at -32768, the second has slope 256 with shift 8, which is 1. The
  // third starts at 32764, because the low bits have to be clear for shift 8, and carries on up to
  // saturation.
  Gna2PwlSegment* identity = place<Gna2PwlSegment>({{INT32_MIN, INT16_MIN, 0}, {-32768, -32768, 256}, {32767 & ~3, 32764, 256}});
  affine(a, 4, 1, intermediate, ones, zeros);
  // The intermediate still holds poison when the model is created. The sums come out right only if
  // the first affine has finished before this one reads its biases.
  affine(b, 4, 1, sum, ones, intermediate, identity, 3);
  OperationRecords& copy = add(Gna2OperationTypeCopy, {Gna2TensorInit2D(1, 4, Gna2DataTypeInt16, sum),
                                                       Gna2TensorInit2D(1, 4, Gna2DataTypeInt16, copied)});
  copy.shape = Gna2ShapeInit2D(1, 4);
  copy.parameters[0] = &copy.shape;
  copy.operation.NumberOfParameters = 1;
  add(Gna2OperationTypeTranspose, {Gna2TensorInit2D(2, 2, Gna2DataTypeInt16, copied),
                                   Gna2TensorInit2D(2, 2, Gna2DataTypeInt16, transposed)});
  run();
  EXPECT_EQ(read(sum, 4), (std::vector<int16_t>{11, 22, 33, -36}));
  // The sum as a 2 by 2 square is 11, 22 over 33, -36. Transposing it exchanges 22 and 33, which
  // also confirms that the copy in between took place.
  EXPECT_EQ(read(transposed, 4), (std::vector<int16_t>{11, 33, 22, -36}));
}

// Delay lines as Pad1D lowers them (each slot shifted on by one copy, the
// newest frame copied in last), shifting up and down, over contiguous slots
// and over slots with gaps between them, and rows that overlap the next
// slot; next to runs that only look alike: a slot skipped, a different
// length, a slot that does not adjoin, a copy of two rows. Every copy must
// act as if run alone, in order: the expected pool is the same copies
// applied one by one.
TEST_P(Gna2SimArithmetic, DelayLineCopiesShiftAsIfRunOneByOne) {
  constexpr uint32_t kSlot = 5;  // values per slot
  std::vector<int16_t> values(320);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int16_t>(1000 + i);
  int16_t* base = place(values);
  struct Move {
    uint32_t from, to, rows, columns;  // offsets in values; rows of `columns`
  };
  auto slot = [](uint32_t line, uint32_t index) { return line * 40 + index * kSlot; };
  const std::vector<Move> moves = {
      // Up a line of 4 slots: slot 0 <- 1 <- 2 <- 3 <- a new frame.
      {slot(0, 1), slot(0, 0), 1, kSlot}, {slot(0, 2), slot(0, 1), 1, kSlot}, {slot(0, 3), slot(0, 2), 1, kSlot},
      {slot(4, 0), slot(0, 3), 1, kSlot},
      // Down a line: slot 3 <- 2 <- 1 <- 0 <- a new frame.
      {slot(1, 2), slot(1, 3), 1, kSlot}, {slot(1, 1), slot(1, 2), 1, kSlot}, {slot(1, 0), slot(1, 1), 1, kSlot},
      {slot(4, 1), slot(1, 0), 1, kSlot},
      // Alike but not a shift: a slot skipped, a shorter copy, a move by more
      // than its length, then two rows of one contiguous run.
      {slot(2, 1), slot(2, 0), 1, kSlot}, {slot(2, 3), slot(2, 1), 1, kSlot}, {slot(2, 4), slot(2, 3), 1, kSlot - 1},
      {slot(3, 2), slot(3, 0), 1, kSlot}, {slot(3, 3), slot(3, 2), 1, kSlot},
      {slot(3, 5), slot(3, 4), 2, kSlot},  {slot(3, 7), slot(3, 5), 1, kSlot},
      // Gaps between the slots: 3 of every 5 values moved, up and down.
      {slot(5, 1), slot(5, 0), 1, 3}, {slot(5, 2), slot(5, 1), 1, 3}, {slot(5, 3), slot(5, 2), 1, 3},
      {slot(4, 2), slot(5, 3), 1, 3},
      {slot(6, 2), slot(6, 3), 1, 3}, {slot(6, 1), slot(6, 2), 1, 3}, {slot(6, 0), slot(6, 1), 1, 3},
      // Rows longer than the shift: each overlaps the next slot.
      {slot(7, 0) + 2, slot(7, 0), 1, 4}, {slot(7, 0) + 4, slot(7, 0) + 2, 1, 4},
      {slot(7, 0) + 6, slot(7, 0) + 4, 1, 4},
      {slot(7, 4), slot(7, 6) + 2, 1, 4}, {slot(7, 4) + 3, slot(7, 4) + 6, 1, 4}, {slot(7, 4), slot(7, 4) + 3, 1, 4},
  };
  for (const Move& move : moves) {
    OperationRecords& records =
        add(Gna2OperationTypeCopy, {Gna2TensorInit2D(move.rows, move.columns, Gna2DataTypeInt16, base + move.from),
                                    Gna2TensorInit2D(move.rows, move.columns, Gna2DataTypeInt16, base + move.to)});
    records.shape = Gna2ShapeInit2D(move.rows, move.columns);
    records.parameters[0] = &records.shape;
    records.operation.NumberOfParameters = 1;
  }
  std::vector<int16_t> expected = values;
  auto apply = [&] {
    for (const Move& move : moves) {
      std::memmove(expected.data() + move.to, expected.data() + move.from, size_t{move.rows} * move.columns * 2);
    }
  };
  run();
  apply();
  EXPECT_EQ(read(base, values.size()), expected);
  run_again();
  apply();
  EXPECT_EQ(read(base, values.size()), expected);
}

// One instance per variant that can run on this machine, so the number of tests differs between
// CPUs. The variant name becomes the suffix of the test name and shows which kernel failed.
INSTANTIATE_TEST_SUITE_P(Kernels, Gna2SimArithmetic, ::testing::ValuesIn(gna2sim::usable_kernel_variants()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
