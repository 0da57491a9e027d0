// Tables fitted against the accelerator's own arithmetic: each segment is
// the minimax line of the function over its span, the spans as long as the
// error bound allows, quantised as the device evaluates them
// (y = sat16(y_base + ((x - base) * slope) >> shift)) and checked at dense
// points; the bound tightens until the quantised table meets it.
#include <quorvex/pwl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quorvex {
namespace pwl {
namespace {

constexpr double kInt16Max = 32767.0;
constexpr double kInt16Min = -32768.0;
constexpr double kInt32Max = 2147483647.0;
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
// Error bound of the fit: this fraction of the function's amplitude within
// the output's 16-bit range, and never below one output step.
constexpr double kAmplitudeFraction = 1.0 / 2048.0;
// The lines are fitted to this share of the bound; rounding the slope, the
// start and the output takes the rest.
constexpr double kFitShare = 0.7;
constexpr int kSpanSamples = 48;       // per candidate span, for its minimax line
constexpr int kBisections = 40;        // per segment end
constexpr int kCheckSamples = 16384;   // over the fitted range, for the final check
constexpr int kTightenings = 12;
// Past these inputs every function here is within any bound of its asymptote.
constexpr double kRangeLimit = 64.0;
constexpr double kRangeStep = 1.0 / 16.0;
// A segment spans at least this many integer input units (bases are multiples of 4).
constexpr double kMinSpanUnits = 8.0;

const char* const kBadScales = "design_fitted: in_scale and out_scale must be finite and above 0";
const char* const kBadSegments = "design_fitted: max_segments must be at least 8";

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double softplus(double x) { return x > 30.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

struct Shape {
  double left;          // value as x -> -inf
  double right_slope;   // asymptote right_slope * x + right_offset as x -> +inf
  double right_offset;
  bool bounded;         // |f| <= 1 everywhere
};

Shape shape_of(FittedFunction function, float alpha) {
  switch (function) {
    case FittedFunction::Sigmoid: return {0.0, 0.0, 1.0, true};
    case FittedFunction::Tanh: return {-1.0, 0.0, 1.0, true};
    case FittedFunction::Elu: return {-static_cast<double>(alpha), 1.0, 0.0, false};
    default: return {0.0, 1.0, 0.0, false};
  }
}

struct Line {
  double slope;
  double intercept;  // value at x = 0
};

// The minimax line of f over [a, b] among lines parallel to the chord, and
// its largest error (exact for convex or concave spans).
Line span_line(FittedFunction function, float alpha, double a, double b, double& error) {
  const double fa = fitted_value(function, alpha, a), fb = fitted_value(function, alpha, b);
  const double slope = (fb - fa) / (b - a);
  double high = 0.0, low = 0.0;
  for (int i = 1; i < kSpanSamples; ++i) {
    const double x = a + (b - a) * i / kSpanSamples;
    const double d = fitted_value(function, alpha, x) - (fa + slope * (x - a));
    high = std::max(high, d);
    low = std::min(low, d);
  }
  error = (high - low) / 2.0;
  return {slope, fa - slope * a + (high + low) / 2.0};
}

std::int16_t sat16(double v) { return static_cast<std::int16_t>(std::min(std::max(v, kInt16Min), kInt16Max)); }

// A segment from integer input `base` on, evaluating the line (real units).
_pwl_segment_t segment_of(std::int32_t base, const Line& line, double in, double out) {
  const pwl_gna_slope_scale_t s = gna_slope(line.slope, in, out);
  const double value = line.slope * (static_cast<double>(base) / in) + line.intercept;
  // The device's shift rounds the slope term down, by half a step on average.
  const std::int16_t y = sat16(std::nearbyint(value * out + 0.5));
  const double scaled = std::nearbyint(static_cast<double>(s.scale) * s.slope);
  const std::int16_t slope = sat16(scaled);
  const std::uint32_t x = (static_cast<std::uint32_t>(base) & ~3u) | (slope == 0 ? 0u : s.scale_index);
  return {static_cast<std::int32_t>(x), y, slope};
}

// The first x (stepping outward from 0 in direction `dir`) from which f stays
// within `bound` of its asymptote.
double asymptote_start(FittedFunction function, float alpha, const Shape& shape, int dir, double bound) {
  auto off = [&](double x) {
    const double asymptote = dir < 0 ? shape.left : shape.right_slope * x + shape.right_offset;
    return std::fabs(fitted_value(function, alpha, x) - asymptote);
  };
  double x = 0.0;
  for (; std::fabs(x) < kRangeLimit; x += dir * kRangeStep) {
    bool settled = true;
    for (double further = 0.0; further <= kRangeLimit && settled; further = further * 2.0 + kRangeStep)
      settled = off(x + dir * further) <= bound;
    if (settled) break;
  }
  return x;
}

struct Trial {
  std::vector<_pwl_segment_t> segments;
  double max_error = 0.0;
};

Trial fit(FittedFunction function, float alpha, const Shape& shape, double low, double high, double fit_bound,
          double in, double out, std::size_t max_segments) {
  Trial t;
  t.segments.push_back({kMin32, sat16(std::nearbyint(shape.left * out)), 0});
  const double min_span = kMinSpanUnits / in;
  double a = low;
  while (a < high && t.segments.size() + 1 < max_segments) {
    double error = 0.0;
    double b = high;
    span_line(function, alpha, a, b, error);
    if (error > fit_bound) {
      double good = std::min(a + min_span, high), bad = high;
      for (int i = 0; i < kBisections && bad - good > min_span / 4.0; ++i) {
        const double middle = (good + bad) / 2.0;
        span_line(function, alpha, a, middle, error);
        (error <= fit_bound ? good : bad) = middle;
      }
      b = good;
    }
    const Line line = span_line(function, alpha, a, b, error);
    const auto base = static_cast<std::int32_t>(std::floor(a * in));
    t.segments.push_back(segment_of(base, line, in, out));
    a = b;
  }
  if (a < high) {
    t.max_error = std::numeric_limits<double>::infinity();  // ran out of segments
    return t;
  }
  const auto tail = static_cast<std::int32_t>(std::floor(high * in));
  t.segments.push_back(segment_of(tail, {shape.right_slope, shape.right_offset}, in, out));
  // Bases that rounding made equal: the later segment wins on the device.
  std::vector<_pwl_segment_t> kept;
  for (const _pwl_segment_t& s : t.segments) {
    if (!kept.empty() && (kept.back().x_base & ~3) == (s.x_base & ~3)) kept.pop_back();
    kept.push_back(s);
  }
  t.segments = std::move(kept);
  t.max_error = table_error(t.segments, function, alpha, in, out, low - 1.0, high + 1.0, kCheckSamples);
  return t;
}

}  // namespace

double fitted_value(FittedFunction function, float alpha, double x) {
  switch (function) {
    case FittedFunction::Sigmoid: return logistic(x);
    case FittedFunction::Tanh: return std::tanh(x);
    case FittedFunction::Silu: return x * logistic(x);
    case FittedFunction::Gelu: return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    case FittedFunction::Elu: return x > 0.0 ? x : static_cast<double>(alpha) * std::expm1(x);
    case FittedFunction::Softplus: return softplus(x);
    case FittedFunction::Mish: return x * std::tanh(softplus(x));
    case FittedFunction::HardSwish: return x * std::min(std::max(x / 6.0 + 0.5, 0.0), 1.0);
  }
  return 0.0;
}

std::int16_t evaluate_segments(const std::vector<_pwl_segment_t>& segments, std::int32_t x) {
  std::size_t chosen = 0;
  for (std::size_t k = segments.size(); k-- > 0;) {
    if ((segments[k].x_base & ~3) <= x) {
      chosen = k;
      break;
    }
  }
  const _pwl_segment_t& s = segments[chosen];
  const std::int64_t offset = static_cast<std::int64_t>(x) - (s.x_base & ~3);
  const unsigned shift = 8u * (static_cast<std::uint32_t>(s.x_base) & 3u) + 8u;
  const std::int64_t value = s.y_base + ((offset * s.slope) >> shift);
  return static_cast<std::int16_t>(std::min<std::int64_t>(std::max<std::int64_t>(value, -32768), 32767));
}

double table_error(const std::vector<_pwl_segment_t>& segments, FittedFunction function, float alpha, double in_scale,
                   double out_scale, double low, double high, int samples) {
  double worst = 0.0;
  auto check = [&](double real) {
    const double units = std::nearbyint(real * in_scale);
    if (!(units > -kInt32Max - 1.0 && units < kInt32Max)) return;
    const auto x = static_cast<std::int32_t>(units);
    const double want = fitted_value(function, alpha, x / in_scale);
    // The output saturates at 16 bits: the table cannot do better there.
    const double reachable = std::min(std::max(want * out_scale, kInt16Min), kInt16Max) / out_scale;
    worst = std::max(worst, std::fabs(evaluate_segments(segments, x) / out_scale - reachable));
  };
  for (int i = 0; i <= samples; ++i) check(low + (high - low) * i / samples);
  for (const _pwl_segment_t& s : segments) {
    if (s.x_base == kMin32) continue;
    for (int d = -2; d <= 2; ++d) check(((s.x_base & ~3) + d) / in_scale);
  }
  return worst;
}

FittedDesign design_fitted(FittedFunction function, float alpha, float in_scale, float out_scale,
                           std::size_t max_segments) {
  if (!std::isfinite(in_scale) || !std::isfinite(out_scale) || !(in_scale > 0.0f) || !(out_scale > 0.0f))
    throw std::invalid_argument(kBadScales);
  if (max_segments < 8) throw std::invalid_argument(kBadSegments);
  const double in = in_scale, out = out_scale;
  const Shape shape = shape_of(function, alpha);
  const double reach = kInt16Max / out;  // the largest output 16 bits hold
  const double amplitude = shape.bounded ? std::min(1.0, reach) : reach;
  double bound = std::max(amplitude * kAmplitudeFraction, 1.0 / out);
  FittedDesign best;
  best.max_error = std::numeric_limits<double>::infinity();
  for (int attempt = 0; attempt < 2 * kTightenings; ++attempt) {
    const double input_limit = (kInt32Max - 64.0) / in;
    const double low = std::max(asymptote_start(function, alpha, shape, -1, bound / 4.0), -input_limit);
    double high = std::min(asymptote_start(function, alpha, shape, +1, bound / 4.0), input_limit);
    // Past the output's range the tail saturates anyway.
    if (shape.right_slope > 0.0) high = std::min(high, std::max(reach + 1.0, 1.0));
    double fit_bound = bound * kFitShare;
    for (int tightening = 0; tightening < kTightenings; ++tightening, fit_bound *= 0.7) {
      Trial t = fit(function, alpha, shape, low, high, fit_bound, in, out, max_segments);
      if (t.max_error <= bound) {
        best = {std::move(t.segments), t.max_error, bound, low, high};
        return best;
      }
      if (!std::isfinite(t.max_error)) break;  // more segments than allowed: loosen
      if (t.max_error < best.max_error) best = {std::move(t.segments), t.max_error, bound, low, high};
    }
    bound *= 1.5;
  }
  return best;
}

}  // namespace pwl
}  // namespace quorvex
