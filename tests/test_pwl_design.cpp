// The exported 16-bit PWL design: gna_slope, the closed-form tables, the
// caller's list, the slope scale bits of x_base and the failure path.
#include <quorvex/pwl.h>

#include "pwl/pwl_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace qp = quorvex::pwl;
using Segment = qp::_pwl_segment_t;
using Table = std::vector<Segment>;

// Base of a leading flat segment, so that it covers inputs from the lowest 32-bit value up. Its
// two low bits are zero, which reads as scale index 0.
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

qp::DnnActivation activation_of(std::uint8_t kind, float p0 = 0, float p1 = 0, float p2 = 0) {
  qp::DnnActivation a{};
  a.type = kind;
  a.args.pow.exponent = p0;
  a.args.pow.scale = p1;
  a.args.pow.offset = p2;
  return a;
}

qp::DnnActivation relu_of(float negative_slope) {
  qp::DnnActivation a{};
  a.type = qp::kActRelu;
  a.args.lrelu.negative_slope = negative_slope;
  return a;
}

// The list is filled with ones beforehand, so an entry the design leaves untouched can't pass for
// a cleared one.
Table design(const qp::DnnActivation& activation, float in, float out, std::size_t length = 3) {
  Table table(length, Segment{1, 1, 1});
  qp::PwlDesignOpt16(activation, table, in, out);
  return table;
}

// The size assertion returns from this helper before the loop can index past a shorter table. It
// does not stop the calling test.
void expect_table(const Table& actual, const Table& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(actual[k].x_base, expected[k].x_base) << "segment " << k;
    EXPECT_EQ(actual[k].y_base, expected[k].y_base) << "segment " << k;
    EXPECT_EQ(actual[k].slope, expected[k].slope) << "segment " << k;
  }
}

bool is_zero(const Segment& s) { return s.x_base == 0 && s.y_base == 0 && s.slope == 0; }

// The slope is first converted to integer units as slope * out / in, so 0.5 with scales 4 and 2
// becomes 0.25. Times 65536 that is 16384, which fits 16 bits; the next scale would give 4194304,
// so index 1 is expected.
TEST(PwlGnaSlope, PicksTheLargestScaleThatFits) {
  struct Case {
    double slope, in, out;
    double scaled;
    std::uint64_t scale;
    std::uint32_t index;
  };
  const Case cases[] = {
      {1, 1, 1, 1, 256, 0},
      {0.001, 1, 1, 0.001, 16777216, 2},
      {0.000001, 1, 1, 0.000001, 4294967296ull, 3},
      {0.5, 4, 2, 0.25, 65536, 1},
      // The bounds are inclusive at -32768 and 32767.
      {-32768.0 / 4294967296.0, 1, 1, -32768.0 / 4294967296.0, 4294967296ull, 3},
      {32768.0 / 4294967296.0, 1, 1, 32768.0 / 4294967296.0, 16777216, 2},
      {0, 3, 7, 0, 4294967296ull, 3},
  };
  for (const Case& c : cases) {
    const qp::pwl_gna_slope_scale_t s = qp::gna_slope(c.slope, c.in, c.out);
    EXPECT_EQ(s.slope, c.scaled) << c.slope;
    EXPECT_EQ(s.scale, c.scale) << c.slope;
    EXPECT_EQ(s.scale_index, c.index) << c.slope;
  }
}

TEST(PwlDesign, ClosedFormTables) {
  struct Case {
    const char* name;
    qp::DnnActivation activation;
    float in, out;
    Table expected;
  };
  // The expected numbers follow from the scales. Identity from 1024 to 2048 has slope 2, stored as
  // 2 * 256 = 512, and reaches -32768 at input -16384. Clipping at -50 starts at -50 * 1024 =
  // -51200 with level -50 * 256 = -12800, and its slope 0.25 is stored as 16384 with index 1. An
  // offset of 0.5 at output scale 1024 raises the low level by 512, from -32768 to -32256.
  const Case cases[] = {
      {"sign", activation_of(qp::kActSign), 1024, 100, {{kMin32, -100, 0}, {-4, 0, 0}, {4, 100, 0}}},
      // A zero slope takes scale index 3, and the low level times 0 is 0.
      {"relu", relu_of(0), 1024, 1024, {{-32768 | 3, 0, 0}, {0, 0, 256}}},
      {"leaky relu", relu_of(0.1f), 1024, 1024, {{-32768 | 1, -3276, 6554}, {0, 0, 256}}},
      {"leaky relu, rounded low level", relu_of(0.25f), 3, 100, {{-984, -8191, 2133}, {0, 0, 8533}}},
      {"identity", activation_of(qp::kActIdentity), 1024, 2048,
       {{kMin32, -32768, 0}, {-16384, -32768, 512}, {16384, 32767, 0}}},
      {"identity, odd scales", activation_of(qp::kActIdentity), 3, 7,
       {{kMin32, -32767, 0}, {-14044, -32767, 597}, {14040, 32767, 0}}},
      {"clipping inside the output range", activation_of(qp::kActKaldiLstmClipping), 1024, 256,
       {{kMin32, -12800, 0}, {-51200 | 1, -12800, 16384}, {51200, 12800, 0}}},
      {"clipping beyond the output range", activation_of(qp::kActKaldiLstmClipping), 1024, 1024,
       {{kMin32, -32768, 0}, {-32768, -32768, 256}, {32764, 32767, 0}}},
      {"abs", activation_of(qp::kActAbs), 1024, 1024, {{kMin32, 32767, 0}, {-32768, 32767, -256}, {0, 0, 256}}},
      {"abs below the output top", activation_of(qp::kActAbs), 1048576, 1, {{kMin32 | 3, 2048, -4096}, {3, 0, 4096}}},
      {"pow 0", activation_of(qp::kActPow, 0, 1, 0), 1024, 100, {{kMin32, 100, 0}, {kMin32 | 3, 100, 0}}},
      {"pow 1", activation_of(qp::kActPow, 1, 1, 0), 1024, 1024,
       {{kMin32, -32768, 0}, {-32768, -32768, 256}, {32764, 32767, 0}}},
      {"pow 1 with offset", activation_of(qp::kActPow, 1, 1, 0.5f), 1024, 1024,
       {{kMin32, -32256, 0}, {-32768, -32256, 256}, {32252, 32767, 0}}},
      // A positive scale below 1 still gives a rising line.
      {"pow 1 with scale 0.5", activation_of(qp::kActPow, 1, 0.5f, 0), 1024, 1024,
       {{kMin32, -32768, 0}, {-65536, -32768, 128}, {65532, 32767, 0}}},
      {"pow 1 with scale -1", activation_of(qp::kActPow, 1, -1, 0), 1024, 1024,
       {{kMin32, 32767, 0}, {-32768, 32767, -256}, {32764, -32768, 0}}},
  };
  for (const Case& c : cases) {
    // Mismatches are reported from lines inside expect_table, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.name);
    expect_table(design(c.activation, c.in, c.out, c.expected.size()), c.expected);
  }
}

TEST(PwlDesign, KindsWithoutDesignClearTheList) {
  // Each value is spelled as uint8_t because a braced list in a range-for needs a single element
  // type.
  for (std::uint8_t kind : {std::uint8_t{qp::kActNone}, std::uint8_t{7}, std::uint8_t{qp::kActFakeQuantize},
                            std::uint8_t{200}}) {
    // Five entries, all preset to ones, must come back as zeros with the length unchanged.
    const Table table = design(activation_of(kind), 1024, 1024, 5);
    ASSERT_EQ(table.size(), 5u);
    for (const Segment& s : table) EXPECT_TRUE(is_zero(s)) << "kind " << int(kind);
  }
}

TEST(PwlDesign, CallersListKeepsItsLength) {
  const qp::DnnActivation sigmoid = activation_of(qp::kActSigmoid);
  Table full = design(sigmoid, 1024, 16384, 64);
  // Counting back over the zero padding yields the number of segments the design really produced.
  std::size_t count = full.size();
  while (count > 0 && is_zero(full[count - 1])) --count;
  // With more than four segments, the length of 3 used next is certain to cut the design short.
  ASSERT_GT(count, 4u);

  // A short list receives the first segments of the same design, not a coarser one fitted to its
  // length.
  const Table shorter = design(sigmoid, 1024, 16384, 3);
  expect_table(shorter, Table(full.begin(), full.begin() + 3));

  // Five spare entries show that everything after the last segment is zeroed.
  const Table longer = design(sigmoid, 1024, 16384, count + 5);
  expect_table(Table(longer.begin(), longer.begin() + count), Table(full.begin(), full.begin() + count));
  for (std::size_t k = count; k < longer.size(); ++k) EXPECT_TRUE(is_zero(longer[k])) << k;

  EXPECT_TRUE(design(sigmoid, 1024, 16384, 0).empty());
}

// Sloped segments carry their slope's scale index in the two low bits of
// x_base; the flat first and last segments carry none.
TEST(PwlDesign, SigmoidSegmentsFollowTheSearchLines) {
  const float in = 2048;
  const float out = 8192;
  DnnActivation sigmoid{};
  sigmoid.type = qp::kActSigmoid;
  double err_pct = 0;
  // The search is run directly so that its lines can be compared with the exported table. Its
  // range and limits have to match those the design uses for sigmoid, or the two would describe
  // different lines.
  const std::vector<pwl_t> lines = pwl_search(sigmoid, -10, 10, 0.1f, 1.0, 500, err_pct);
  const std::size_t n = lines.size();
  // One entry more than the expected n + 1 segments, so that a surplus closing segment would show
  // up in the last one.
  const Table table = design(activation_of(qp::kActSigmoid), in, out, n + 2);
  // n lines records give n + 1 segments: one closing record only.
  EXPECT_FALSE(is_zero(table[n]));
  EXPECT_TRUE(is_zero(table[n + 1]));

  EXPECT_EQ(table[0].x_base, kMin32);
  EXPECT_EQ(table[n].x_base & 3, 0);
  EXPECT_EQ(table[n].slope, 0);
  // Sigmoid levels off at 1.0, which is 8192 at this output scale.
  EXPECT_EQ(table[n].y_base, 8192);
  // Segment 0 is the flat lead-in, so segment k comes from line k - 1. The last line record
  // supplies no sloped segment, which leaves n - 1 of them between the two flat ones.
  for (std::size_t k = 1; k < n; ++k) {
    const pwl_gna_slope_scale_t s = gna_slope(lines[k - 1].slope, in, out);
    EXPECT_EQ(static_cast<std::uint32_t>(table[k].x_base & 3), s.scale_index) << "segment " << k;
    EXPECT_EQ(table[k].slope, static_cast<std::int16_t>(std::lround(s.slope * static_cast<double>(s.scale))))
        << "segment " << k;
    if (k >= 2) {
      // The cast drops the fraction towards zero, then the mask rounds down to a multiple of 4. A
      // start of -1001.7 becomes -1001 and then -1004, so doing the two steps in another way can
      // give a different base.
      const std::int32_t start = static_cast<std::int32_t>(in * lines[k - 1].x_start);
      EXPECT_EQ(table[k].x_base & ~3, start & ~3) << "segment " << k;
      EXPECT_EQ(table[k].y_base, std::lround(out * lines[k - 1].y_start)) << "segment " << k;
    }
  }
}

TEST(PwlDesign, SearchFailureLeavesTheListUnchanged) {
  // Three different nonzero values make a cleared, swapped or partly written entry visible.
  Table table(6, Segment{5, 6, 7});
  try {
    // The NaN output scale is what keeps the search from converging. The exception must come
    // before the first write to the table.
    qp::PwlDesignOpt16(activation_of(qp::kActExp), table, 1024, std::numeric_limits<float>::quiet_NaN());
    // This records a failure without throwing, so the list is still checked below.
    ADD_FAILURE() << "expected a convergence failure";
  } catch (const qp::RuntimeException& e) {
    const std::string text = e.what();
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(text.rfind("[RAVIverer] in function double pivot_search(", 0), 0u) << text;
  }
  for (const Segment& s : table) {
    EXPECT_EQ(s.x_base, 5);
    EXPECT_EQ(s.y_base, 6);
    EXPECT_EQ(s.slope, 7);
  }
}

}  // namespace
