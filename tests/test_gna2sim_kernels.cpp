// Every kernel variant usable on this CPU against the reference kernels, bit
// for bit, on seeded random cases: sizes around the vector widths of each
// variant, data ranges that take the fast 32-bit path and ranges that need
// 64 bits, sorted and unsorted PWL tables, and filters rewritten between
// calls of one operation. Variants this CPU lacks are named at the start.
#include <gna2sim/gna2sim_control.h>

#include "../platform/gna2sim/src/convolution_prepare_avx512.h"
#include "../platform/gna2sim/src/kernels.h"
#include "../platform/gna2sim/src/pwl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <vector>

namespace {

using gna2sim::KernelVariant;

constexpr int16_t kPoison16 = 0x5a5a;
constexpr int32_t kPoison32 = 0x5a5a5a5a;

enum class Range { Small, Medium, Full, Extremes, MixedFilters };

struct Random {
  std::mt19937 engine{20240611};

  int16_t value(Range range) {
    switch (range) {
      case Range::Small: return static_cast<int16_t>(uniform(-100, 100));
      case Range::Medium: return static_cast<int16_t>(uniform(-3000, 3000));
      case Range::Extremes: {
        static constexpr int16_t kEdges[] = {-32768, -32767, 32767, 0, -1, 1};
        return kEdges[uniform(0, 5)];
      }
      default: return static_cast<int16_t>(uniform(-32768, 32767));
    }
  }
  std::vector<int16_t> values(size_t count, Range range) {
    std::vector<int16_t> out(count);
    for (int16_t& v : out) v = value(range);
    return out;
  }
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine); }

  // A table of `count` segments, sorted by base unless asked otherwise; now
  // and then its bases span the whole 32-bit range.
  std::vector<Gna2PwlSegment> pwl(uint32_t count, bool sorted) {
    std::vector<Gna2PwlSegment> table(count);
    const bool wide = uniform(0, 3) == 0;
    const int64_t step = wide ? (int64_t{1} << 32) / count : 400000;
    int64_t base = wide ? INT32_MIN : uniform(-2000000, 0);
    for (Gna2PwlSegment& segment : table) {
      const int32_t at = static_cast<int32_t>(std::min<int64_t>(base, INT32_MAX));
      segment.xBase = sorted ? (at & ~3) | uniform(0, 3) : uniform(INT32_MIN, INT32_MAX);
      segment.yBase = static_cast<int16_t>(uniform(-32768, 32767));
      segment.Slope = static_cast<int16_t>(uniform(-32768, 32767));
      base += std::uniform_int_distribution<int64_t>(0, step)(engine);
    }
    return table;
  }
};

struct ConvolutionShape {
  uint32_t filters, filter_length, stride, positions;
};

// Shapes below, at and above the 16- and 32-tap vectors, the 8- and
// 16-filter groups and the position blocks (4; 6 and 12), chunk edges of
// the exact path (256 taps), and keyword-spotting sizes.
constexpr ConvolutionShape kConvolutionShapes[] = {
    {4, 1, 1, 1},    {4, 2, 1, 3},     {8, 15, 1, 4},    {8, 16, 2, 5},    {12, 17, 3, 8},
    {4, 31, 16, 9},  {8, 32, 32, 7},   {4, 33, 1, 4},    {16, 64, 32, 13}, {8, 255, 64, 2},
    {4, 256, 32, 6}, {8, 257, 32, 5},  {4, 520, 64, 3},  {32, 96, 32, 16}, {36, 160, 64, 9},
    {20, 513, 16, 2}, {24, 64, 32, 11}, {12, 7, 2, 13},
    // Few positions, where the filters are read as they lie: one position,
    // tap counts around the 16-tap vector, a group of 4 filters at the end.
    {32, 128, 32, 1}, {4, 16, 1, 1},    {12, 17, 5, 1},   {8, 47, 3, 2},   {20, 96, 32, 8},
    {36, 300, 16, 4},
    // ... and where they take the exact path in chunks of 256 taps: a
    // stream's 64-channel kernel-9 step (8 frames of 64 in one convolution),
    // chunks that do not end on a vector.
    {64, 512, 64, 1}, {20, 600, 40, 2}, {4, 257, 1, 1},
    // 16-filter groups and 32-tap vectors: filter counts around 16, 32 and
    // 64, tap counts around 32 and 64, runs of 1, 2, 3, 4 and 5 groups,
    // position counts around the blocks of 6 and 12.
    {16, 32, 32, 12}, {20, 31, 16, 13}, {28, 33, 8, 6},  {32, 63, 32, 7},  {48, 64, 16, 25},
    {64, 65, 32, 11}, {68, 96, 32, 19}, {80, 30, 2, 24}, {52, 129, 64, 5}, {16, 1, 1, 40},
    {64, 3, 1, 37},   {4, 32, 1, 1},    {16, 48, 16, 8}, {28, 95, 32, 3},  {68, 64, 32, 2},
};

std::vector<const KernelVariant*> variants() {
  std::vector<const KernelVariant*> out;
  for (size_t i = 0; i < gna2sim::usable_variant_count(); ++i) out.push_back(&gna2sim::usable_variant(i));
  return out;
}

// Says once per run which variants the comparisons cover and which this
// CPU cannot run.
class VariantReport : public ::testing::Environment {
 public:
  void SetUp() override {
    std::cout << "kernel variants compared with the reference:";
    for (const KernelVariant* variant : variants()) std::cout << ' ' << variant->name;
    std::cout << '\n';
    for (size_t i = 0; i < gna2sim::variant_count(); ++i) {
      const KernelVariant& variant = gna2sim::variant(i);
      if (!variant.available()) std::cout << "kernel variant skipped (not on this CPU): " << variant.name << '\n';
    }
  }
};
const auto* const kVariantReport = ::testing::AddGlobalTestEnvironment(new VariantReport);

gna2sim::ConvolutionArgs convolution_args(const std::vector<int16_t>& input, const std::vector<int16_t>& filters,
                                          const std::vector<int32_t>& biases, uint32_t filter_length,
                                          uint32_t stride, std::vector<uint64_t>& scratch) {
  gna2sim::ConvolutionArgs args;
  args.input = input.data();
  args.filters = filters.data();
  args.biases = biases.data();
  args.input_length = static_cast<uint32_t>(input.size());
  args.filter_count = static_cast<uint32_t>(biases.size());
  args.filter_length = filter_length;
  args.stride = stride;
  args.positions = (args.input_length - filter_length) / stride + 1;
  scratch.assign(gna2sim::convolution_scratch_bytes(args.input_length, args.filter_count, filter_length) / 8 + 1, 0);
  args.scratch = scratch.data();
  return args;
}

template <class T>
void expect_same(const std::vector<T>& actual, const std::vector<T>& expected, const char* variant,
                 const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << variant << ", " << what << ": at " << i << " / " << actual.size();
  }
}

// Runs the reference and then every variant's `kernel` on `args`, each into
// poisoned outputs of `outputs` elements, and compares them bit for bit.
template <class Args>
void expect_variants_match(Args args, size_t outputs, void (*KernelVariant::*kernel)(const Args&),
                           void (*reference)(const Args&), const std::string& what) {
  std::vector<int16_t> expected16(outputs, kPoison16), actual16(outputs);
  std::vector<int32_t> expected32(outputs, kPoison32), actual32(outputs);
  args.output16 = expected16.data();
  args.output32 = expected32.data();
  reference(args);
  for (const KernelVariant* variant : variants()) {
    std::fill(actual16.begin(), actual16.end(), kPoison16);
    std::fill(actual32.begin(), actual32.end(), kPoison32);
    args.output16 = actual16.data();
    args.output32 = actual32.data();
    (variant->*kernel)(args);
    expect_same(actual16, expected16, variant->name, what);
    expect_same(actual32, expected32, variant->name, what);
  }
}

TEST(Gna2SimKernels, ReferenceIsTheLastVariant) {
  const auto all = variants();
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all.back()->name, "ref");
  gna2sim::force_reference_kernels(true);
  EXPECT_STREQ(gna2sim::active_kernel_variant(), "ref");
  gna2sim::force_reference_kernels(false);
  EXPECT_STREQ(gna2sim::active_kernel_variant(), all.front()->name);
}

TEST(Gna2SimKernels, AnyUsableVariantCanBeForced) {
  const std::vector<std::string> names = gna2sim::usable_kernel_variants();
  ASSERT_EQ(names.size(), variants().size());
  for (const std::string& name : names) {
    ASSERT_TRUE(gna2sim::force_kernel_variant(name)) << name;
    EXPECT_EQ(gna2sim::active_kernel_variant(), name);
  }
  // Unknown names, and variants this CPU lacks, change nothing.
  EXPECT_FALSE(gna2sim::force_kernel_variant("avx1024"));
  for (size_t i = 0; i < gna2sim::variant_count(); ++i) {
    if (!gna2sim::variant(i).available()) {
      EXPECT_FALSE(gna2sim::force_kernel_variant(gna2sim::variant(i).name));
    }
  }
  EXPECT_EQ(gna2sim::active_kernel_variant(), names.back());
  EXPECT_TRUE(gna2sim::force_kernel_variant(""));
  EXPECT_EQ(gna2sim::active_kernel_variant(), names.front());
  gna2sim::force_reference_kernels(true);
  gna2sim::reset();
  EXPECT_EQ(gna2sim::active_kernel_variant(), names.front());
}

TEST(Gna2SimKernels, ConvolutionVariantsMatchTheReference) {
  Random random;
  const Range ranges[] = {Range::Small, Range::Medium, Range::Full, Range::Extremes, Range::MixedFilters};
  for (const ConvolutionShape& shape : kConvolutionShapes) {
    for (Range range : ranges) {
      for (int activation = 0; activation < 3; ++activation) {  // none, sorted, unsorted table
        const uint32_t length = (shape.positions - 1) * shape.stride + shape.filter_length + random.uniform(0, 3);
        const uint32_t positions = (length - shape.filter_length) / shape.stride + 1;
        const Range input_range = range == Range::MixedFilters ? Range::Full : range;
        const std::vector<int16_t> input = random.values(length, input_range);
        std::vector<int16_t> filters =
            random.values(size_t{shape.filters} * shape.filter_length, range == Range::MixedFilters ? Range::Small : range);
        if (range == Range::MixedFilters) {  // one filter needs the exact path, its neighbours not
          // The third from last: filter 1 of 4, in a later group of 8 from 12 on.
          const size_t odd_one = shape.filters - 3;
          for (uint32_t j = 0; j < shape.filter_length; ++j) filters[j + odd_one * shape.filter_length] = random.value(Range::Full);
        }
        std::vector<int32_t> biases(shape.filters);
        for (int32_t& b : biases) b = random.uniform(INT32_MIN, INT32_MAX) >> random.uniform(0, 24);
        const std::vector<Gna2PwlSegment> table = random.pwl(random.uniform(1, 100), activation == 1);

        std::vector<uint64_t> scratch;
        gna2sim::ConvolutionArgs args = convolution_args(input, filters, biases, shape.filter_length, shape.stride, scratch);
        if (activation != 0) args.pwl = {table.data(), static_cast<uint32_t>(table.size())};

        const std::string what = "K " + std::to_string(shape.filters) + " F " + std::to_string(shape.filter_length) +
                                 " S " + std::to_string(shape.stride) + " P " + std::to_string(positions) +
                                 " range " + std::to_string(static_cast<int>(range)) + " activation " +
                                 std::to_string(activation);
        expect_variants_match(args, size_t{positions} * shape.filters, &KernelVariant::convolution,
                              gna2sim::convolution_ref, what);
      }
    }
  }
}

// The streaming shapes, through both convolution entries of every variant
// (the general one and the frame kernel a plan picks for them): one and two
// positions of C = 32 to 128 values per frame and kernels of 1 to 4 frames,
// tap counts below, at and above the 32-tap vector and its multiples, 4 to
// 128 filters (one, several and part-filled groups of 16), every data range,
// without a table, through short tables (one comparison per base), longer
// sorted ones and unsorted ones.
TEST(Gna2SimKernels, FrameConvolutionsMatchTheReference) {
  constexpr uint32_t kTaps[] = {31, 32, 33, 40, 63, 64, 65, 96, 120, 127, 128, 129, 192, 256, 257, 288, 384, 512, 513};
  constexpr uint32_t kFilters[] = {4, 8, 12, 16, 20, 24, 32, 48, 64, 128};
  const Range ranges[] = {Range::Small, Range::Medium, Range::Full, Range::Extremes, Range::MixedFilters};
  Random random;
  int rotation = 0;
  for (uint32_t taps : kTaps) {
    for (uint32_t filters : kFilters) {
      for (uint32_t positions : {1u, 2u}) {
        const Range range = ranges[rotation % 5];
        const int activation = rotation / 5 % 4;  // none, short sorted, long sorted, unsorted
        ++rotation;
        const uint32_t stride = std::min<uint32_t>(taps, 32 + static_cast<uint32_t>(random.uniform(0, 96)));
        const uint32_t length = (positions - 1) * stride + taps;
        const std::vector<int16_t> input = random.values(length, range == Range::MixedFilters ? Range::Full : range);
        std::vector<int16_t> weights =
            random.values(size_t{filters} * taps, range == Range::MixedFilters ? Range::Small : range);
        if (range == Range::MixedFilters) {
          for (uint32_t j = 0; j < taps; ++j) weights[j + (filters - 3) * size_t{taps}] = random.value(Range::Full);
        }
        std::vector<int32_t> biases(filters);
        for (int32_t& b : biases) b = random.uniform(INT32_MIN, INT32_MAX) >> random.uniform(0, 24);
        const uint32_t segments = activation == 1 ? random.uniform(1, 5) : random.uniform(6, 40);
        const std::vector<Gna2PwlSegment> table = random.pwl(segments, activation != 3);
        std::vector<uint64_t> scratch;
        gna2sim::ConvolutionArgs args = convolution_args(input, weights, biases, taps, stride, scratch);
        ASSERT_EQ(args.positions, positions);
        if (activation != 0) args.pwl = {table.data(), segments};
        const std::string what = "K " + std::to_string(filters) + " F " + std::to_string(taps) + " P " +
                                 std::to_string(positions) + " range " + std::to_string(static_cast<int>(range)) +
                                 " activation " + std::to_string(activation);
        const size_t outputs = size_t{positions} * filters;
        expect_variants_match(args, outputs, &KernelVariant::convolution, gna2sim::convolution_ref, what);
        expect_variants_match(args, outputs, &KernelVariant::convolution_frame, gna2sim::convolution_ref,
                              what + ", frame kernel");
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Inputs built to overflow: full-scale frames and filters whose sums land
// at and around +-2^31 and +-2^32 (where a 32-bit sum wraps to a small or
// opposite value), one target for every filter of a case so that the
// bound of a group sits just below or above the limit, with biases that
// put the total exactly on either side of the saturation limits; and
// frames and filters at full scale throughout, whose low halves alone
// overflow 32 bits; and frames whose first half holds 255 (all low bits)
// and second half -256 (all high bits), where the low halves' products
// alone leave 32 bits over a run of more than 257 taps while the total
// stays small. Filters short enough for one pass, and longer ones that
// take the exact split in chunks.
TEST(Gna2SimKernels, FrameConvolutionsAreExactWhereTheSumsWrap) {
  constexpr int64_t kTargets[] = {(int64_t{1} << 31) - 1, int64_t{1} << 31, int64_t{1} << 32, (int64_t{1} << 32) - 1,
                                  -(int64_t{1} << 31), -(int64_t{1} << 31) - 1, -(int64_t{1} << 32),
                                  3 * (int64_t{1} << 31) + 7, 0, 5 * (int64_t{1} << 31)};
  constexpr int64_t kLimits[] = {INT32_MAX, int64_t{INT32_MAX} + 1, INT32_MIN, int64_t{INT32_MIN} - 1};
  Random random;
  int rotation = 0;
  for (uint32_t taps : {32u, 64u, 96u, 128u, 200u, 256u, 257u, 288u, 512u, 600u}) {
    for (uint32_t filters : {4u, 16u, 20u}) {
      for (uint32_t positions : {1u, 2u}) {
        for (int scenario = 0; scenario < 12; ++scenario) {
          const uint32_t stride = 32, length = (positions - 1) * stride + taps;
          const bool saturated = scenario == 10;  // every value at full scale
          const bool halves = scenario == 11;     // low halves, then high halves
          std::vector<int16_t> input(length);
          for (int16_t& x : input) x = saturated || random.uniform(0, 1) ? int16_t{32767} : int16_t{-32768};
          if (halves) {
            for (uint32_t j = 0; j < length; ++j) input[j] = j < length / 2 ? int16_t{255} : int16_t{-256};
          }
          std::vector<int16_t> weights(size_t{filters} * taps);
          std::vector<int32_t> biases(filters);
          const int64_t reach = int64_t{taps} * 32767 * 32767 / 10 * 9;
          for (uint32_t k = 0; k < filters; ++k, ++rotation) {
            if (halves) {
              for (uint32_t j = 0; j < taps; ++j) weights[k * size_t{taps} + j] = k % 2 ? int16_t{32767} : int16_t{-32768};
              biases[k] = static_cast<int32_t>(kLimits[rotation % 4] >> (k % 3 + 1));
              continue;
            }
            if (saturated) {
              for (uint32_t j = 0; j < taps; ++j) weights[k * size_t{taps} + j] = k % 2 ? int16_t{-32768} : int16_t{32767};
              biases[k] = static_cast<int32_t>(kLimits[rotation % 4] >> 1);
              continue;
            }
            // Greedy taps towards the target sum of the first position.
            const int64_t target = std::clamp(kTargets[scenario] + (k % 3) - 1, -reach, reach);
            int64_t remaining = target, sum = 0;
            for (uint32_t j = 0; j < taps; ++j) {
              const int64_t x = input[j];
              const int64_t w = std::clamp<int64_t>(remaining / (x * (taps - j)), -32768, 32767);
              weights[k * size_t{taps} + j] = static_cast<int16_t>(w);
              remaining -= x * w;
              sum += x * w;
            }
            const int64_t limit = kLimits[rotation % 4];
            biases[k] = static_cast<int32_t>(std::clamp<int64_t>(limit - sum, INT32_MIN, INT32_MAX));
          }
          std::vector<uint64_t> scratch;
          gna2sim::ConvolutionArgs args = convolution_args(input, weights, biases, taps, stride, scratch);
          const std::string what = "K " + std::to_string(filters) + " F " + std::to_string(taps) + " P " +
                                   std::to_string(positions) + " case " + std::to_string(scenario);
          const size_t outputs = size_t{positions} * filters;
          expect_variants_match(args, outputs, &KernelVariant::convolution_frame, gna2sim::convolution_ref, what);
          const std::vector<Gna2PwlSegment> table = random.pwl(3, true);
          args.pwl = {table.data(), 3};
          expect_variants_match(args, outputs, &KernelVariant::convolution_frame, gna2sim::convolution_ref,
                                what + ", through a table");
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Many positions, some of them built to overflow: quiet positions (small
// inputs, whose own bound clears them) next to loud ones at full scale, in
// runs of one, two and three, first and last positions among them. The
// filters aim the first loud position's sums at and around +-2^31 and
// +-2^32, or are all at full scale, or medium; the biases put totals on
// either side of the saturation limits. Every position must equal the
// reference, whichever path its bound sends it down.
TEST(Gna2SimKernels, ManyPositionConvolutionsAreExactWhereSomePositionsWrap) {
  constexpr int64_t kTargets[] = {(int64_t{1} << 31) - 1, int64_t{1} << 31, (int64_t{1} << 32) - 1,
                                  -(int64_t{1} << 31) - 1, -(int64_t{1} << 32), 5 * (int64_t{1} << 31)};
  constexpr int64_t kLimits[] = {INT32_MAX, int64_t{INT32_MAX} + 1, INT32_MIN, int64_t{INT32_MIN} - 1};
  enum class Filters { Aimed, Saturated, Medium };
  // A stream step's shape (64 frames of 96 taps), overlapping windows,
  // odd tap counts, chunks of the exact path (257 taps), 1 to 5 groups.
  constexpr ConvolutionShape kShapes[] = {{32, 96, 96, 64}, {20, 33, 8, 13}, {16, 64, 32, 25},
                                          {36, 257, 64, 9}, {4, 600, 40, 5}, {80, 31, 31, 7}};
  Random random;
  int rotation = 0;
  for (const ConvolutionShape& shape : kShapes) {
    for (Filters kind : {Filters::Aimed, Filters::Saturated, Filters::Medium}) {
      for (int scenario = 0; scenario < (kind == Filters::Aimed ? 6 : 1); ++scenario) {
        const uint32_t taps = shape.filter_length, stride = shape.stride;
        const uint32_t length = (shape.positions - 1) * stride + taps;
        // Loud where position % 6 is 0, 2 or 3 (and the last position).
        auto loud = [&](uint32_t p) { return p % 6 == 0 || p % 6 == 2 || p % 6 == 3 || p + 1 == shape.positions; };
        std::vector<int16_t> input(length);
        for (uint32_t i = 0; i < length; ++i) {
          const uint32_t p = std::min(i / stride, shape.positions - 1);
          input[i] = loud(p) ? (random.uniform(0, 1) ? int16_t{32767} : int16_t{-32768})
                             : static_cast<int16_t>(random.uniform(1, 3) * (random.uniform(0, 1) ? 1 : -1));
        }
        std::vector<int16_t> weights(size_t{shape.filters} * taps);
        std::vector<int32_t> biases(shape.filters);
        const int64_t reach = int64_t{taps} * 32767 * 32767 / 10 * 9;
        for (uint32_t k = 0; k < shape.filters; ++k, ++rotation) {
          int16_t* w = weights.data() + size_t{k} * taps;
          int64_t sum = 0;
          if (kind == Filters::Saturated) {
            for (uint32_t j = 0; j < taps; ++j) w[j] = k % 2 ? int16_t{-32768} : int16_t{32767};
            sum = int64_t{w[0]} * 32767 * taps / 2;
          } else if (kind == Filters::Medium) {
            for (uint32_t j = 0; j < taps; ++j) w[j] = random.value(Range::Medium);
          } else {
            // Greedy taps towards the target sum of position 0 (loud).
            int64_t remaining = std::clamp(kTargets[scenario] + (k % 3) - 1, -reach, reach);
            for (uint32_t j = 0; j < taps; ++j) {
              const int64_t x = input[j];
              const int64_t value = std::clamp<int64_t>(remaining / (x * (taps - j)), -32768, 32767);
              w[j] = static_cast<int16_t>(value);
              remaining -= x * value;
              sum += x * value;
            }
          }
          biases[k] = static_cast<int32_t>(std::clamp<int64_t>(kLimits[rotation % 4] - sum, INT32_MIN, INT32_MAX));
        }
        std::vector<uint64_t> scratch;
        gna2sim::ConvolutionArgs args = convolution_args(input, weights, biases, taps, stride, scratch);
        ASSERT_EQ(args.positions, shape.positions);
        const std::string what = "K " + std::to_string(shape.filters) + " F " + std::to_string(taps) + " S " +
                                 std::to_string(stride) + " P " + std::to_string(shape.positions) + " filters " +
                                 std::to_string(static_cast<int>(kind)) + " case " + std::to_string(scenario);
        const size_t outputs = size_t{shape.positions} * shape.filters;
        expect_variants_match(args, outputs, &KernelVariant::convolution, gna2sim::convolution_ref, what);
        const std::vector<Gna2PwlSegment> table = random.pwl(3, true);
        args.pwl = {table.data(), 3};
        expect_variants_match(args, outputs, &KernelVariant::convolution, gna2sim::convolution_ref,
                              what + ", through a table");
        if (HasFatalFailure()) return;
      }
    }
  }
}

// One operation called again and again with the same scratch, as requests
// of one model run it, its filters or input rewritten in between: in one
// word, in every word, into the range of the exact path and back to the
// first filters. Every variant runs every step, so each also finds the
// scratch as the others left it.
TEST(Gna2SimKernels, ConvolutionFollowsFiltersRewrittenBetweenCalls) {
  struct RewriteShape {
    uint32_t filters, filter_length, stride, frames;
  };
  // One or two positions (the streaming kernels, whose bound must follow
  // each call's filters), a few and many (the packed filters).
  constexpr RewriteShape kShapes[] = {{32, 128, 32, 2}, {64, 512, 64, 1}, {32, 128, 32, 4},
                                      {32, 96, 32, 10}, {68, 64, 32, 30}, {20, 33, 3, 200}};
  Random random;
  for (const RewriteShape& shape : kShapes) {
    const uint32_t length = (shape.frames - 1) * shape.stride + shape.filter_length;
    std::vector<int16_t> input = random.values(length, Range::Medium);
    const std::vector<int16_t> first = random.values(size_t{shape.filters} * shape.filter_length, Range::Medium);
    std::vector<int32_t> biases(shape.filters);
    for (int32_t& b : biases) b = random.uniform(-1000000, 1000000);
    std::vector<int16_t> filters = first;
    std::vector<uint64_t> scratch;
    const gna2sim::ConvolutionArgs args = convolution_args(input, filters, biases, shape.filter_length, shape.stride, scratch);
    const size_t outputs = size_t{args.positions} * shape.filters;
    const std::string what = "K " + std::to_string(shape.filters) + " F " + std::to_string(shape.filter_length);
    // In place: the arguments point into these vectors.
    auto rewrite = [&](std::vector<int16_t>& values, const std::vector<int16_t>& with) {
      std::copy(with.begin(), with.end(), values.begin());
    };
    auto check = [&](const std::string& step) {
      expect_variants_match(args, outputs, &KernelVariant::convolution, gna2sim::convolution_ref, what + ", " + step);
    };
    check("first filters");
    check("the same again");
    filters.back() = static_cast<int16_t>(filters.back() + 1);
    check("last word changed");
    rewrite(filters, random.values(filters.size(), Range::Medium));
    check("every word changed");
    rewrite(filters, random.values(filters.size(), Range::Full));
    rewrite(input, random.values(input.size(), Range::Full));
    check("full range (exact path)");
    rewrite(filters, first);
    check("first filters, full-range input");
    rewrite(input, random.values(input.size(), Range::Small));
    check("first filters again");
    // Many calls on, wherever the kernels' choice of path (kept with the
    // operation) has moved meanwhile, inputs in and out of the exact range.
    for (int call = 0; call < 40 && !HasFatalFailure(); ++call) {
      rewrite(input, random.values(input.size(), call % 10 == 9 ? Range::Full : Range::Medium));
      check("call " + std::to_string(call));
    }
    if (HasFatalFailure()) return;
  }
}

// The AVX-512 convolution's bound for few positions: the largest l1 norm of
// a group of filters, all at once, against a plain sum per filter (around
// the 32-tap vector, rows longer than the taps, -32768 everywhere).
TEST(Gna2SimKernels, GroupL1NormIsTheLargestOfTheFilters) {
  if (!gna2sim::force_kernel_variant("avx512")) GTEST_SKIP() << "no AVX-512 with VNNI on this CPU";
  gna2sim::force_kernel_variant("");
  struct Case {
    size_t present, row_length, length;
    Range range;
    std::optional<int16_t> every_word;  // instead of random values
  };
  // Last, the longest rows it takes, of -32768 (|w| = 32768) and of 0 (the
  // most negative sums of |w| - 32768).
  const Case cases[] = {{1, 1, 1, Range::Full, {}},          {16, 31, 31, Range::Extremes, {}},
                        {16, 32, 32, Range::Full, {}},        {15, 40, 33, Range::Extremes, {}},
                        {4, 64, 64, Range::Medium, {}},       {16, 700, 577, Range::Full, {}},
                        {7, 512, 512, Range::Small, {}},      {16, 4096, 4096, Range::Full, int16_t{-32768}},
                        {2, 65535, 65535, Range::Full, int16_t{-32768}}, {3, 65535, 65535, Range::Full, int16_t{0}}};
  Random random;
  for (const Case& c : cases) {
    std::vector<int16_t> rows = random.values(c.present * c.row_length, c.range);
    if (c.every_word) std::fill(rows.begin(), rows.end(), *c.every_word);
    uint64_t expected = 0;
    for (size_t k = 0; k < c.present; ++k) {
      uint64_t sum = 0;
      for (size_t j = 0; j < c.length; ++j) sum += static_cast<uint64_t>(std::abs(int{rows[k * c.row_length + j]}));
      expected = std::max(expected, sum);
    }
    EXPECT_EQ(gna2sim::convolution_prepare_avx512::largest_l1_norm(rows.data(), c.present, c.row_length, c.length),
              expected)
        << c.present << " filters of " << c.length << " taps";
  }
}

// The AVX-512 convolution's whole-call bound: the largest |x| of the input,
// found wherever it lies (in the blocks of 4 vectors, the vectors after
// them and the masked tail), -32768 counting as 32768.
TEST(Gna2SimKernels, LargestInputMagnitudeIsFoundAnywhere) {
  if (!gna2sim::force_kernel_variant("avx512")) GTEST_SKIP() << "no AVX-512 with VNNI on this CPU";
  gna2sim::force_kernel_variant("");
  Random random;
  for (size_t count : {size_t{1}, size_t{31}, size_t{32}, size_t{127}, size_t{128}, size_t{129}, size_t{200}, size_t{1000}}) {
    for (size_t at : {size_t{0}, count / 2, count - 1}) {
      for (int16_t peak : {int16_t{-32768}, int16_t{32767}, int16_t{-4000}, int16_t{101}}) {
        std::vector<int16_t> values = random.values(count, Range::Small);
        values[at] = peak;
        // Every other value is within +-100.
        EXPECT_EQ(gna2sim::convolution_prepare_avx512::max_abs(values.data(), count),
                  static_cast<uint32_t>(std::abs(int{peak})))
            << count << " values, peak " << peak << " at " << at;
      }
    }
  }
}

TEST(Gna2SimKernels, AffineVariantsMatchTheReference) {
  Random random;
  // Around the 8- and 16-lane vectors.
  const uint32_t row_counts[] = {1, 7, 8, 9, 15, 16, 17, 33, 200};
  const uint32_t column_counts[] = {1, 3, 8, 15, 16, 17, 40};
  for (uint32_t rows : row_counts) {
    for (uint32_t columns : column_counts) {
      for (Range range : {Range::Medium, Range::Full, Range::Extremes}) {
        for (int activation = 0; activation < 3; ++activation) {
          const std::vector<int16_t> input = random.values(size_t{rows} * columns, range);
          const std::vector<int16_t> weights = random.values(rows, range);
          std::vector<int32_t> biases(rows);
          for (int32_t& b : biases) b = random.uniform(INT32_MIN, INT32_MAX) >> random.uniform(0, 2);
          const std::vector<Gna2PwlSegment> table = random.pwl(random.uniform(1, 150), activation == 1);
          gna2sim::AffineArgs args;
          args.input = input.data();
          args.weights = weights.data();
          args.biases = biases.data();
          args.rows = rows;
          args.columns = columns;
          if (activation != 0) args.pwl = {table.data(), static_cast<uint32_t>(table.size())};
          const std::string what = std::to_string(rows) + " x " + std::to_string(columns) + " activation " +
                                   std::to_string(activation);
          expect_variants_match(args, size_t{rows} * columns, &KernelVariant::affine, gna2sim::affine_ref, what);
        }
      }
    }
  }
}

// The PWL of every variant at the edges of each segment and at both ends of
// the 32-bit range, for table sizes around the register-held tables (16
// and 32 segments) and the searches in memory: an affine transform with
// zero weights hands the biases to the PWL as they are.
TEST(Gna2SimKernels, PwlMatchesTheReferenceAtSegmentEdges) {
  Random random;
  for (uint32_t count : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 65u, 130u}) {
    for (bool sorted : {true, false}) {
      const std::vector<Gna2PwlSegment> table = random.pwl(count, sorted);
      std::vector<int32_t> points = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
      for (const Gna2PwlSegment& segment : table) {
        for (int64_t delta : {-5, -4, -1, 0, 1, 3, 4}) {
          points.push_back(static_cast<int32_t>(std::clamp<int64_t>(int64_t{segment.xBase & ~3} + delta, INT32_MIN, INT32_MAX)));
        }
      }
      const std::vector<int16_t> zeros(points.size(), 0);
      gna2sim::AffineArgs args;
      args.input = zeros.data();
      args.weights = zeros.data();
      args.biases = points.data();
      args.rows = static_cast<uint32_t>(points.size());
      args.columns = 1;
      args.pwl = {table.data(), count};
      expect_variants_match(args, points.size(), &KernelVariant::affine, gna2sim::affine_ref,
                            std::to_string(count) + (sorted ? " sorted" : " unsorted") + " segments");
    }
  }
}

// One operation's table rewritten in place between calls, as a host may
// between requests, while the kernels keep it as last prepared: the same
// table again, one word changed (a base, a slope, a yBase), fewer and more
// segments, unsorted and sorted again. An affine transform and a frame
// convolution, each with its own memory for the prepared table.
TEST(Gna2SimKernels, PwlFollowsTablesRewrittenBetweenCalls) {
  Random random;
  std::vector<Gna2PwlSegment> table = random.pwl(16, true);
  uint32_t count = 3;
  struct alignas(64) Prepared {
    uint8_t bytes[gna2sim::kPwlPreparedBytes];
  };
  std::vector<Prepared> prepared(2, Prepared{});
  std::vector<int32_t> points;
  for (int i = 0; i < 64; ++i) points.push_back(random.uniform(INT32_MIN, INT32_MAX) >> random.uniform(0, 20));
  const std::vector<int16_t> zeros(points.size(), 0);
  gna2sim::AffineArgs affine;
  affine.input = zeros.data();
  affine.weights = zeros.data();
  affine.biases = points.data();
  affine.rows = static_cast<uint32_t>(points.size());
  affine.columns = 1;
  const std::vector<int16_t> input = random.values(64, Range::Medium);
  const std::vector<int16_t> filters = random.values(20 * 64, Range::Medium);
  std::vector<int32_t> biases(20);
  for (int32_t& b : biases) b = random.uniform(-4000000, 4000000);
  std::vector<uint64_t> scratch;
  gna2sim::ConvolutionArgs convolution = convolution_args(input, filters, biases, 64, 64, scratch);
  auto check = [&](const std::string& step) {
    affine.pwl = {table.data(), count, prepared[0].bytes};
    convolution.pwl = {table.data(), count, prepared[1].bytes};
    expect_variants_match(affine, points.size(), &KernelVariant::affine, gna2sim::affine_ref, step + ", affine");
    expect_variants_match(convolution, biases.size(), &KernelVariant::convolution_frame, gna2sim::convolution_ref,
                          step + ", convolution");
  };
  check("3 segments");
  check("the same again");
  table[1].xBase += 4;
  check("a base moved");
  table[2].Slope = static_cast<int16_t>(table[2].Slope ^ 0x40);
  check("a slope changed");
  table[0].yBase = static_cast<int16_t>(table[0].yBase + 1);
  check("a yBase changed");
  count = 2;
  check("fewer segments");
  count = 16;
  check("more segments");
  std::swap(table[4], table[11]);
  check("unsorted");
  check("unsorted again");
  std::swap(table[4], table[11]);
  check("sorted again");
}

TEST(Gna2SimKernels, TransposeVariantsMatchTheReference) {
  Random random;
  // Around the 8- and 32-value vectors and the bands of 4 and 2 rows, and
  // the streaming window's 4 x 320 both ways.
  const uint32_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 16, 17, 31, 32, 33, 65};
  std::vector<std::pair<uint32_t, uint32_t>> shapes = {{4, 320}, {320, 4}, {2, 320}, {320, 2}, {6, 40}, {8, 96}, {40, 72}};
  for (uint32_t rows : sizes) {
    for (uint32_t columns : sizes) shapes.emplace_back(rows, columns);
  }
  for (const auto& [rows, columns] : shapes) {
    {
      for (uint32_t element_bytes : {2u, 4u}) {
        std::vector<uint8_t> input(size_t{rows} * columns * element_bytes);
        for (uint8_t& byte : input) byte = static_cast<uint8_t>(random.uniform(0, 255));
        std::vector<uint8_t> expected(input.size(), 0x5a), actual(input.size(), 0x5a);
        gna2sim::TransposeArgs args{input.data(), expected.data(), rows, columns, element_bytes};
        gna2sim::transpose_ref(args);
        for (const KernelVariant* variant : variants()) {
          std::fill(actual.begin(), actual.end(), 0x5a);
          args.output = actual.data();
          variant->transpose(args);
          expect_same(actual, expected, variant->name,
                      std::to_string(rows) + " x " + std::to_string(columns) + " of " + std::to_string(element_bytes));
        }
      }
    }
  }
}

TEST(Gna2SimKernels, SortedPwlSearchEqualsTheScan) {
  Random random;
  for (int table_index = 0; table_index < 50; ++table_index) {
    const std::vector<Gna2PwlSegment> segments = random.pwl(random.uniform(1, 40), true);
    const gna2sim::PwlTable table{segments.data(), static_cast<uint32_t>(segments.size())};
    ASSERT_TRUE(gna2sim::pwl_is_sorted(table));
    for (const Gna2PwlSegment& segment : segments) {
      for (int32_t delta : {-5, -4, -1, 0, 1, 3, 4}) {
        const int64_t near = int64_t{segment.xBase & ~3} + delta;
        const int32_t x = static_cast<int32_t>(std::clamp<int64_t>(near, INT32_MIN, INT32_MAX));
        ASSERT_EQ(gna2sim::pwl_sorted(x, table), gna2sim::pwl_ref(x, table)) << "x " << x;
      }
    }
    for (int32_t x : {INT32_MIN, INT32_MAX, 0}) ASSERT_EQ(gna2sim::pwl_sorted(x, table), gna2sim::pwl_ref(x, table));
  }
}

}  // namespace
