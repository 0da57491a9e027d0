// Fitted tables (pwl::design_fitted) evaluated with the accelerator's
// integer arithmetic, written out here, against the exact functions at dense
// points: the error bound per function and scale pair, and the segment
// counts that keep the device's table search short.
#include <quorvex/pwl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorvex {
namespace pwl {
namespace {

using F = FittedFunction;

// The accelerator's PWL: the last segment whose base (x_base with its two
// low bits cleared) is at most x, y = sat16(y_base + ((x - base) * slope) >>
// (8 * (x_base & 3) + 8)), the shift arithmetic.
std::int16_t device_pwl(const std::vector<_pwl_segment_t>& table, std::int32_t x) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(table[i].x_base) & ~3u) <= x) k = i;
  const std::int64_t base = static_cast<std::int32_t>(static_cast<std::uint32_t>(table[k].x_base) & ~3u);
  const int shift = 8 * (table[k].x_base & 3) + 8;
  const std::int64_t y = table[k].y_base + (((x - base) * table[k].slope) >> shift);
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(y, -32768, 32767));
}

double exact(F f, double alpha, double x) {
  const double sigmoid = 1.0 / (1.0 + std::exp(-x));
  const double softplus = std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0);
  switch (f) {
    case F::Sigmoid: return sigmoid;
    case F::Tanh: return std::tanh(x);
    case F::Silu: return x * sigmoid;
    case F::Gelu: return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
    case F::Elu: return x > 0 ? x : alpha * (std::exp(x) - 1.0);
    case F::Softplus: return softplus;
    case F::Mish: return x * std::tanh(softplus);
    case F::HardSwish: return x * std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0;
  }
  return 0.0;
}

struct FitCase {
  const char* what;
  F function;
  float alpha;
  float in_scale, out_scale;
  double span;               // checked over [-span, span] (real input)
  std::size_t max_segments;  // the design's count stays at or below
  double max_error;          // real output units
};

// Bounds: 2^-11 of the amplitude within 16 bits (1 for Sigmoid and Tanh,
// 32767 / out_scale for the others), or one output step when larger.
const FitCase kCases[] = {
    {"sigmoid", F::Sigmoid, 0, 1 << 20, 32767, 16, 40, 4.9e-4},
    {"sigmoid, coarse input", F::Sigmoid, 0, 1 << 16, 16384, 16, 40, 4.9e-4},
    {"tanh", F::Tanh, 0, 1 << 20, 32767, 8, 64, 4.9e-4},
    {"tanh, fine input", F::Tanh, 0, 1 << 24, 16384, 8, 64, 4.9e-4},
    {"silu", F::Silu, 0, 1 << 20, 4096, 8, 32, 3.9e-3},
    {"silu, saturating output", F::Silu, 0, 1 << 20, 16384, 12, 40, 1.0e-3},
    {"gelu", F::Gelu, 0, 1 << 20, 4096, 8, 24, 3.9e-3},
    {"elu", F::Elu, 1.0f, 1 << 20, 4096, 8, 16, 3.9e-3},
    {"elu, alpha 0.5", F::Elu, 0.5f, 1 << 20, 4096, 8, 16, 3.9e-3},
    {"softplus", F::Softplus, 0, 1 << 20, 4096, 8, 24, 3.9e-3},
    {"mish", F::Mish, 0, 1 << 20, 4096, 8, 24, 3.9e-3},
    {"hardswish", F::HardSwish, 0, 1 << 20, 4096, 7, 24, 3.9e-3},
};

TEST(FittedTables, MeetTheirBoundUnderTheDevicesArithmetic) {
  for (const FitCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const FittedDesign d = design_fitted(c.function, c.alpha, c.in_scale, c.out_scale);
    EXPECT_LE(d.segments.size(), c.max_segments);
    EXPECT_LE(d.max_error, c.max_error);
    const double in = c.in_scale, out = c.out_scale;
    const double reach = 32767.0 / out;
    double worst = 0.0, worst_at = 0.0;
    constexpr int kPoints = 200000;
    for (int i = 0; i <= kPoints; ++i) {
      const auto x = static_cast<std::int32_t>(std::floor((-c.span + 2.0 * c.span * i / kPoints) * in));
      const double want = std::clamp(exact(c.function, c.alpha, x / in), -32768.0 / out, reach);
      const double error = std::fabs(device_pwl(d.segments, x) / out - want);
      if (error > worst) worst = error, worst_at = x / in;
    }
    EXPECT_LE(worst, c.max_error) << "at x = " << worst_at << " with " << d.segments.size() << " segments";
    // Bases ascend, so the device's binary search finds the same segment as its scan.
    for (std::size_t k = 1; k < d.segments.size(); ++k)
      EXPECT_LT(d.segments[k - 1].x_base & ~3, d.segments[k].x_base & ~3) << k;
  }
}

TEST(FittedTables, FewSegmentsLoosenTheBoundInsteadOfFailing) {
  const FittedDesign d = design_fitted(F::Tanh, 0, 1 << 20, 32767, 8);
  EXPECT_LE(d.segments.size(), 8u);
  EXPECT_GT(d.bound, 4.9e-4);
  EXPECT_LE(d.max_error, d.bound * 1.0001);
  EXPECT_LT(d.max_error, 0.1);
}

TEST(FittedTables, RefuseScalesTheyCannotUse) {
  EXPECT_THROW(design_fitted(F::Tanh, 0, 0.0f, 1.0f), std::invalid_argument);
  EXPECT_THROW(design_fitted(F::Tanh, 0, 1.0f, INFINITY), std::invalid_argument);
  EXPECT_THROW(design_fitted(F::Tanh, 0, 1.0f, 1.0f, 7), std::invalid_argument);
}

}  // namespace
}  // namespace pwl
}  // namespace quorvex
