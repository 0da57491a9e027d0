// Designed tables evaluated the way the accelerator evaluates them, against
// the real functions: every designable kind at a few scale pairs.
#include <quorvex/pwl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace qp = quorvex::pwl;
using Segment = qp::_pwl_segment_t;

// The accelerator's PWL stage: the last segment whose base is not above x
// (the first when none), its line in fixed point, saturated to 16 bits.
std::int16_t evaluate(const std::vector<Segment>& table, std::int64_t x) {
  // Starting at 0 makes an input below every base use the first segment's line. The table must
  // hold at least one segment; the test asserts that before calling this.
  std::size_t k = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The two low bits of x_base hold the slope's scale index, so they are masked off before
    // comparing. The scan runs on to the end, so of several segments with the same base the last
    // one wins.
    if (static_cast<std::int64_t>(table[i].x_base & ~3) <= x) k = i;
  }
  const std::int64_t base = table[k].x_base & ~3;
  // Index 0 to 3 becomes a shift of 8, 16, 24 or 32, which divides by the scale 256, 65536,
  // 16777216 or 4294967296.
  const int shift = 8 * (table[k].x_base & 3) + 8;
  // The sum stays in 64 bits because x minus a base near the 32-bit minimum, times a slope,
  // overflows 32 bits. For the segment {-32768 | 1, -3276, 6554} and x = -16384, 16384 * 6554 >>
  // 16 is 1638, which gives y = -1638; the real value is -1638.4.
  const std::int64_t y = table[k].y_base + (((x - base) * table[k].slope) >> shift);
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(y, -32768, 32767));
}

// Pairs a reference function with the size of its derivative, both in real units rather than
// scaled integers. The slope is used only to widen the error bound, so a constant that is too
// large is acceptable where the true slope varies. The lambdas below capture nothing, which lets
// them convert to these plain pointers.
struct Function {
  double (*value)(double x, const qp::DnnActivation& a);
  double (*slope)(double x, const qp::DnnActivation& a);  // |f'| bound near x
};

const Function kSigmoid{[](double x, const qp::DnnActivation&) { return 1 / (1 + std::exp(-x)); },
                        [](double x, const qp::DnnActivation&) {
                          const double s = 1 / (1 + std::exp(-x));
                          return s * (1 - s);
                        }};
const Function kTanh{[](double x, const qp::DnnActivation&) { return std::tanh(x); },
                     [](double x, const qp::DnnActivation&) { return 1 / (std::cosh(x) * std::cosh(x)); }};
const Function kSoftSign{[](double x, const qp::DnnActivation&) { return x / (1 + std::fabs(x)); },
                         [](double x, const qp::DnnActivation&) { return 1 / ((1 + std::fabs(x)) * (1 + std::fabs(x))); }};
const Function kExp{[](double x, const qp::DnnActivation&) { return std::exp(x); },
                    [](double x, const qp::DnnActivation&) { return std::exp(x); }};
const Function kLog{[](double x, const qp::DnnActivation&) { return std::log(x); },
                    [](double x, const qp::DnnActivation&) { return 1 / x; }};
// The slope is given as a magnitude, so the falling logarithm has the same positive 1 / x as the
// rising one.
const Function kNegLog{[](double x, const qp::DnnActivation&) { return -std::log(x); },
                       [](double x, const qp::DnnActivation&) { return 1 / x; }};
const Function kNegHalfLog{[](double x, const qp::DnnActivation&) { return -0.5 * std::log(x); },
                           [](double x, const qp::DnnActivation&) { return 0.5 / x; }};
const Function kPow{[](double x, const qp::DnnActivation& a) {
                      return std::pow(a.args.pow.scale * x + a.args.pow.offset, a.args.pow.exponent);
                    },
                    [](double x, const qp::DnnActivation& a) {
                      const double e = a.args.pow.exponent;
                      const double s = a.args.pow.scale;
                      // Exponent 0 is handled apart because at x = 0 with no offset the formula
                      // would be 0 times infinity, and a NaN bound fails the comparison. Exponent
                      // 1 reduces to the absolute scale.
                      return e == 0 ? 0 : std::fabs(e * s * std::pow(s * x + a.args.pow.offset, e - 1));
                    }};
// A slope bound of 1 also covers the negative side as long as negative_slope is between -1 and 1.
const Function kRelu{[](double x, const qp::DnnActivation& a) { return x < 0 ? a.args.lrelu.negative_slope * x : x; },
                     [](double, const qp::DnnActivation&) { return 1.0; }};
const Function kIdentity{[](double x, const qp::DnnActivation&) { return x; },
                         [](double, const qp::DnnActivation&) { return 1.0; }};
const Function kClipping{[](double x, const qp::DnnActivation&) { return std::clamp(x, -50.0, 50.0); },
                         [](double, const qp::DnnActivation&) { return 1.0; }};
const Function kAbs{[](double x, const qp::DnnActivation&) { return std::fabs(x); },
                    [](double, const qp::DnnActivation&) { return 1.0; }};
// Zero counts as positive here while the table outputs 0 around it, so the sign case needs a dead
// zone.
const Function kSign{[](double x, const qp::DnnActivation&) { return x < 0 ? -1.0 : 1.0; },
                     [](double, const qp::DnnActivation&) { return 0.0; }};

// One table design and the range over which it is checked. The scales in and out turn real values
// into integers by multiplication, so real 2.0 at scale 1024 is 2048; lo and hi are real, but
// dead_zone is counted in integer input units.
struct AccuracyCase {
  const char* name;
  std::uint8_t kind;
  float param[3];  // negative slope, or exponent, scale, offset
  float in, out;
  double allowed_pct;  // the design's allowed error, 0 for the closed forms
  Function f;
  double lo, hi;         // real input range compared
  std::int64_t dead_zone;  // |x| below this is not compared (the sign's zero band)
};

// The exp range runs from where the scaled output is 1 to where it reaches 32767. For out = 1024
// that is about -6.93 to 3.47.
double exp_lo(float out) { return -std::log(out); }
double exp_hi(float out) { return -std::log(out) + std::log(32767.0); }
// The first limit keeps the scaled input within 2^31; for the input scales used below the 2981 cap
// is the smaller one. The log cases start at 4 / in, which is integer input 4, so the logarithm is
// never taken at zero.
double log_hi(float in) { return std::min(2147483648.0 / in, 2981.0); }

// An empty param list means three zeros. Names must remain distinct after case_name replaces their
// punctuation, since they become the test names.
const AccuracyCase kCases[] = {
    {"sigmoid", qp::kActSigmoid, {}, 1024, 16384, 1.0, kSigmoid, -10, 10, 0},
    {"sigmoid, coarse input", qp::kActSigmoid, {}, 256, 32767, 1.0, kSigmoid, -10, 10, 0},
    {"sigmoid, fine input", qp::kActSigmoid, {}, 16384, 8192, 1.0, kSigmoid, -10, 10, 0},
    {"tanh", qp::kActTanh, {}, 1024, 16384, 1.0, kTanh, -5, 5, 0},
    {"tanh, equal scales", qp::kActTanh, {}, 8192, 8192, 1.0, kTanh, -5, 5, 0},
    {"tanh, coarse input", qp::kActTanh, {}, 256, 32767, 1.0, kTanh, -5, 5, 0},
    {"softsign", qp::kActSoftSign, {}, 1024, 16384, 1.0, kSoftSign, -10, 10, 0},
    {"softsign, equal scales", qp::kActSoftSign, {}, 4096, 4096, 1.0, kSoftSign, -10, 10, 0},
    // Exp is split at 0.045 when its range straddles it, searched whole otherwise.
    {"exp, split", qp::kActExp, {}, 1024, 1024, 0.5, kExp, exp_lo(1024), exp_hi(1024), 0},
    {"exp, split, small output", qp::kActExp, {}, 4096, 256, 0.5, kExp, exp_lo(256), exp_hi(256), 0},
    {"exp, above the break", qp::kActExp, {}, 1024, 0.5f, 0.5, kExp, exp_lo(0.5f), exp_hi(0.5f), 0},
    {"exp, below the break", qp::kActExp, {}, 256, 32768, 0.5, kExp, exp_lo(32768), exp_hi(32768), 0},
    {"log", qp::kActLog, {}, 1024, 256, 0.066, kLog, 4.0 / 1024, log_hi(1024), 0},
    {"log, equal scales", qp::kActLog, {}, 1024, 1024, 0.066, kLog, 4.0 / 1024, log_hi(1024), 0},
    {"log, fine input", qp::kActLog, {}, 65536, 1024, 0.066, kLog, 4.0 / 65536, log_hi(65536), 0},
    {"neg log", qp::kActNegLog, {}, 1024, 256, 0.066, kNegLog, 4.0 / 1024, log_hi(1024), 0},
    {"neg log, fine input", qp::kActNegLog, {}, 16384, 512, 0.066, kNegLog, 4.0 / 16384, log_hi(16384), 0},
    {"neg half log", qp::kActNegHalfLog, {}, 1024, 1024, 0.066, kNegHalfLog, 4.0 / 1024, log_hi(1024), 0},
    {"neg half log, fine input", qp::kActNegHalfLog, {}, 65536, 512, 0.066, kNegHalfLog, 4.0 / 65536,
     log_hi(65536), 0},
    {"pow 0.5", qp::kActPow, {0.5f, 1, 0}, 1024, 2048, 0.015, kPow, 0, 16, 0},
    {"pow 0.5, scaled", qp::kActPow, {0.5f, 2, 0}, 4096, 1024, 0.015, kPow, 0, 16, 0},
    // Pow is designed for inputs in [-16, 16].
    {"pow 0", qp::kActPow, {0, 1, 0}, 1024, 100, 0, kPow, -16, 16, 0},
    {"pow 1", qp::kActPow, {1, 1, 0}, 1024, 1024, 0, kPow, -16, 16, 0},
    {"pow 1, offset", qp::kActPow, {1, 1, 0.5f}, 1024, 1024, 0, kPow, -16, 16, 0},
    {"pow 1, scale below 1", qp::kActPow, {1, 0.5f, 0}, 1024, 1024, 0, kPow, -16, 16, 0},
    {"pow 1, falling", qp::kActPow, {1, -2, 0}, 2048, 1024, 0, kPow, -16, 16, 0},
    {"relu", qp::kActRelu, {0}, 1024, 1024, 0, kRelu, -64, 64, 0},
    {"leaky relu", qp::kActLeakyRelu, {0.1f}, 1024, 4096, 0, kRelu, -64, 64, 0},
    {"identity", qp::kActIdentity, {}, 1024, 2048, 0, kIdentity, -32, 32, 0},
    {"identity, fine output", qp::kActIdentity, {}, 4096, 256, 0, kIdentity, -256, 256, 0},
    {"clipping", qp::kActKaldiLstmClipping, {}, 1024, 256, 0, kClipping, -256, 256, 0},
    {"clipping, saturating", qp::kActKaldiLstmClipping, {}, 1024, 1024, 0, kClipping, -64, 64, 0},
    {"abs", qp::kActAbs, {}, 1024, 1024, 0, kAbs, -64, 64, 0},
    {"abs, small output", qp::kActAbs, {}, 1024, 64, 0, kAbs, -1024, 1024, 0},
    {"sign", qp::kActSign, {}, 1024, 100, 0, kSign, -8, 8, 5},
};

// Inputs compared: an even grid over the range, plus the neighbourhood of
// every segment start, where rounding faults show first.
std::vector<std::int64_t> inputs_of(const AccuracyCase& c, const std::vector<Segment>& table) {
  // Rounding inwards keeps each integer input inside the real range, so a function is not
  // evaluated outside its domain.
  const std::int64_t first = static_cast<std::int64_t>(std::ceil(c.lo * c.in));
  const std::int64_t last = static_cast<std::int64_t>(std::floor(c.hi * c.in));
  // Narrow ranges are tested at each integer, wide ones with a stride. Inputs from -1048576 to
  // 1048576 give 2097152 / 100000, a step of 20.
  const std::int64_t step = std::max<std::int64_t>(1, (last - first) / 100000);
  std::vector<std::int64_t> xs;
  for (std::int64_t x = first; x <= last; x += step) xs.push_back(x);
  for (const Segment& s : table) {
    for (std::int64_t d = -4; d <= 4; ++d) {
      // Widening to 64 bits first keeps a base at the 32-bit minimum from overflowing when 4 is
      // subtracted. The range check then drops such points. Points may repeat and are not sorted,
      // which the callers' loops do not mind.
      const std::int64_t x = static_cast<std::int64_t>(s.x_base & ~3) + d;
      if (x >= first && x <= last) xs.push_back(x);
    }
  }
  return xs;
}

// Found by GoogleTest through the argument's namespace, so it has to stay in the same namespace as
// AccuracyCase. Without it a failing case is printed as raw bytes.
void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << c.name; }

class PwlAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

TEST_P(PwlAccuracy, TableStaysWithinTheDesignError) {
  const AccuracyCase& c = GetParam();
  qp::DnnActivation activation{};
  activation.type = c.kind;
  // For the relu kinds param[0] is the negative slope. It is written through pow.exponent and read
  // back as lrelu.negative_slope, so the two must occupy the same storage for the value to arrive.
  activation.args.pow.exponent = c.param[0];
  activation.args.pow.scale = c.param[1];
  activation.args.pow.offset = c.param[2];

  std::vector<Segment> table(128);
  qp::PwlDesignOpt16(activation, table, c.in, c.out);
  // Padding has to go before evaluation. A zero entry has base 0, so evaluate would choose it for
  // inputs from 0 up to any later base and return 0. This relies on no design ending in a real
  // segment of three zeros.
  while (!table.empty() && table.back().x_base == 0 && table.back().y_base == 0 && table.back().slope == 0) {
    table.pop_back();
  }
  ASSERT_FALSE(table.empty());
  // Equal bases are allowed, as in the two-segment table for exponent 0. A decreasing base would
  // break evaluate's choice of the last match.
  for (std::size_t k = 1; k < table.size(); ++k) {
    ASSERT_LE(table[k - 1].x_base & ~3, table[k].x_base & ~3) << "segments out of order at " << k;
  }

  const std::vector<std::int64_t> xs = inputs_of(c, table);
  // The swing is measured over the inputs actually compared, in real units and before output
  // saturation.
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (std::int64_t x : xs) {
    const double v = c.f.value(x / static_cast<double>(c.in), activation);
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // The search keeps its error within allowed_pct of the swing; placing
  // segment starts on multiples of 4 input units shifts a line by up to
  // 5 units of its slope; the fixed-point output adds a few units of rounding.
  const double design_error = 2 * c.allowed_pct / 100 * (high - low);
  for (std::int64_t x : xs) {
    // For the sign, inputs from -4 to 3 yield 0, so the limit is 5 rather than 4 in order to skip
    // -4 as well.
    if (std::abs(x) < c.dead_zone) continue;
    const double real_x = x / static_cast<double>(c.in);
    // The reference saturates like evaluate but is not rounded; the constant part of the bound
    // absorbs the difference.
    const double expected = std::clamp(c.f.value(real_x, activation) * c.out, -32768.0, 32767.0);
    // Real-valued errors are multiplied by out to give output units. Sigmoid at 1024 and 16384
    // allows at x = 0 about 328 for the design, 6 * 0.25 / 1024 * 16384 = 24 for the shifted
    // starts and 3 for rounding. Identity at 1024 and 2048 has no design error and allows 12 + 3 =
    // 15.
    const double bound = (design_error + 6 * c.f.slope(real_x, activation) / c.in) * c.out + 3;
    const double error = std::fabs(evaluate(table, x) - expected);
    ASSERT_LE(error, bound) << "at input " << x << " (" << real_x << "): table " << evaluate(table, x)
                            << ", real " << expected;
  }
}

std::string case_name(const ::testing::TestParamInfo<AccuracyCase>& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    // GoogleTest accepts only letters, digits and underscores here, so "exp, split" becomes
    // "exp__split". The cast matters because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PwlAccuracy, ::testing::ValuesIn(kCases), case_name);

}  // namespace
