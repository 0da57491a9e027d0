// The 16-bit segment builder: turns the lines of the search (or a closed form)
// into accelerator segments for given input and output scale factors.
#include "pwl/pwl_internal.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

using quorvex::pwl::ActivationKind;

namespace {

constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int16_t kMin16 = std::numeric_limits<std::int16_t>::min();
constexpr std::int16_t kMax16 = std::numeric_limits<std::int16_t>::max();
constexpr std::uint32_t kLargestScaleIndex = 3;
constexpr std::uint32_t kScaleIndexBits = 3;
// The two low bits of x_base hold the slope scale index, so a segment can only
// start on a multiple of 4.
constexpr std::uint32_t kBaseMask = ~kScaleIndexBits;
// Log tables start at the smallest input the accelerator is asked to take.
constexpr std::int32_t kLogFirstInput = 4;

// Double-to-integer truncation as the hardware conversion does it: values
// outside the target range, and NaN, give the smallest integer.
std::int32_t trunc32(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) {
    return static_cast<std::int32_t>(v);
  }
  return kMin32;
}

std::int64_t trunc64(double v) {
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    return static_cast<std::int64_t>(v);
  }
  return std::numeric_limits<std::int64_t>::min();
}

// Rounds half away from zero, then truncates.
std::int32_t nearest32(double v) { return trunc32(v < 0 ? v - 0.5 : v + 0.5); }

// Taking the low 16 or 32 bits of a wider two's-complement value.
std::int16_t low16(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::int32_t add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

_pwl_segment_t flat_segment(std::int32_t x, std::int32_t y) {
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(x) & kBaseMask), low16(y), 0};
}

_pwl_segment_t sloped_segment(std::int32_t x, std::int32_t y, double slope, double in, double out) {
  const pwl_gna_slope_scale_t s = gna_slope(slope, in, out);
  const std::uint32_t base = (static_cast<std::uint32_t>(x) & kBaseMask) | s.scale_index;
  return {static_cast<std::int32_t>(base), low16(y), low16(nearest32(static_cast<double>(s.scale) * s.slope))};
}

// Segments of lines 1 to n - 2, each from its own start.
void append_inner_lines(const std::vector<pwl_t>& pwl, double in, double out, std::vector<_pwl_segment_t>& segments) {
  for (std::size_t k = 1; k + 1 < pwl.size(); ++k) {
    segments.push_back(
        sloped_segment(trunc32(in * pwl[k].x_start), nearest32(out * pwl[k].y_start), pwl[k].slope, in, out));
  }
}

// Sigmoid, tanh and softsign: flat below the first line, flat at 1 after the last.
void build_saturating(std::uint8_t kind, const std::vector<pwl_t>& pwl, double in, double out,
                      std::vector<_pwl_segment_t>& segments) {
  const std::size_t n = pwl.size();
  const pwl_t& first = pwl[0];
  const pwl_t& last = pwl[n - 2];
  const bool sigmoid = kind == ActivationKind::kActSigmoid;
  const std::int32_t y0 = sigmoid ? 0 : trunc32(-out);
  const std::int32_t x1 = sigmoid ? trunc32(-first.intercept / first.slope * in)
                                  : trunc32((-1 - first.intercept) * in / first.slope);
  segments.push_back(flat_segment(kMin32, y0));
  segments.push_back(sloped_segment(x1, y0, first.slope, in, out));
  append_inner_lines(pwl, in, out, segments);
  // The end point can pass 32 bits for large input scales; it wraps as the
  // 64-bit value's low half.
  const std::int32_t x_end = low32(trunc64((1 - last.intercept) * in / last.slope));
  segments.push_back(flat_segment(x_end, nearest32(out)));
}

// Exp and pow: flat at 0 below the first line, flat at the output's top after the last.
void build_rising(const std::vector<pwl_t>& pwl, double in, double out, std::vector<_pwl_segment_t>& segments) {
  const std::size_t n = pwl.size();
  const pwl_t& first = pwl[0];
  const pwl_t& last = pwl[n - 2];
  segments.push_back(flat_segment(kMin32, 0));
  segments.push_back(sloped_segment(trunc32(-first.intercept / first.slope * in), 0, first.slope, in, out));
  append_inner_lines(pwl, in, out, segments);
  segments.push_back(flat_segment(trunc32((kMax16 / out - last.intercept) * in / last.slope), kMax16));
}

void build_log(std::uint8_t kind, const std::vector<pwl_t>& pwl, double in, double out,
               std::vector<_pwl_segment_t>& segments) {
  const std::int32_t y = kind == ActivationKind::kActLog ? kMin16 : kMax16;
  segments.push_back(flat_segment(kMin32, y));
  segments.push_back(sloped_segment(kLogFirstInput, y, pwl[0].slope, in, out));
  append_inner_lines(pwl, in, out, segments);
}

void build_relu(const DnnActivation& activation, double in, double out, std::vector<_pwl_segment_t>& segments) {
  const float negative_slope = activation.args.lrelu.negative_slope;
  std::int32_t x0 = kMin32;
  if (in * -32768.0 / out > -2147483648.0) {
    x0 = nearest32(in * -32768.0 / out);
  }
  std::int32_t y0 = kMin16;
  if (x0 * out / in > -32768.0) {
    y0 = nearest32(x0 * out / in);
  }
  const float y_base = static_cast<float>(low16(y0)) * negative_slope;
  segments.push_back(sloped_segment(x0, trunc32(y_base), negative_slope, in, out));
  segments.push_back(sloped_segment(0, 0, 1.0, in, out));
}

// Flat at y_lo, a line from x_lo, and flat at y_hi from x_hi unless the line
// runs to the end of the input range.
void build_clamped_line(std::int32_t x_lo, std::int32_t x_hi, std::int32_t y_lo, std::int32_t y_hi, double slope,
                        double in, double out, std::vector<_pwl_segment_t>& segments) {
  segments.push_back(flat_segment(kMin32, y_lo));
  segments.push_back(sloped_segment(x_lo, y_lo, slope, in, out));
  if (x_hi < kMax32) {
    segments.push_back(flat_segment(x_hi, y_hi));
  }
}

struct ClampBounds {
  std::int32_t x_lo = kMin32;
  std::int32_t x_hi = kMax32;
  std::int32_t y_lo = kMin16;
  std::int32_t y_hi = kMax16;
};

// Where y = x leaves the 16-bit output range, within the 32-bit input range.
ClampBounds identity_bounds(double in, double out) {
  ClampBounds b;
  if (in * -32768.0 / out > -2147483648.0) b.x_lo = nearest32(in * -32768.0 / out);
  if (in * 32767.0 / out < 2147483647.0) b.x_hi = nearest32(in * 32767.0 / out);
  if (b.x_lo * out / in > -32768.0) b.y_lo = nearest32(b.x_lo * out / in);
  if (b.x_hi * out / in < 32767.0) b.y_hi = nearest32(b.x_hi * out / in);
  return b;
}

ClampBounds clipping_bounds(double l_bound, double u_bound, double in, double out) {
  ClampBounds b;
  if (l_bound * in > -2147483648.0) {
    if (l_bound * out > -32768.0) {
      b.x_lo = nearest32(l_bound * in);
      b.y_lo = nearest32(l_bound * out);
    } else {
      b.x_lo = nearest32(in * -32768.0 / out);
    }
  }
  if (u_bound * in < 2147483647.0) {
    if (u_bound * out < 32767.0) {
      b.x_hi = nearest32(u_bound * in);
      b.y_hi = nearest32(u_bound * out);
    } else {
      b.x_hi = nearest32(in * 32767.0 / out);
    }
  }
  return b;
}

void build_sign(double out, std::vector<_pwl_segment_t>& segments) {
  segments.push_back(flat_segment(kMin32, trunc32(-out)));
  segments.push_back(flat_segment(-4, 0));
  segments.push_back(flat_segment(4, trunc32(out)));
}

void build_abs(double in, double out, std::vector<_pwl_segment_t>& segments) {
  std::int32_t y_max = kMax16;
  if (out * 2147483647.0 / in < 32767.0) {
    y_max = nearest32(out * 2147483647.0 / in);
  }
  std::int32_t x_max = kMax32;
  if (low16(y_max) * in / out < 2147483647.0) {
    x_max = nearest32(low16(y_max) * in / out);
  }
  const std::int32_t x_neg = sub32(0, x_max);
  if (y_max == kMax16) {
    segments.push_back(flat_segment(kMin32, kMax16));
  }
  segments.push_back(sloped_segment(x_neg, y_max, -1.0, in, out));
  segments.push_back(sloped_segment(0, 0, 1.0, in, out));
}

// (scale * x + offset) ^ 1: the line clamped to the 16-bit output range.
void build_pow_line(const DnnActivation& activation, double in, double out, std::vector<_pwl_segment_t>& segments) {
  const double scale = activation.args.pow.scale;
  const double offset = activation.args.pow.offset;
  ClampBounds b = identity_bounds(in, out);
  // A rising line starts at the low output level, a falling one at the high
  // level. The sign of the scale decides: a positive scale below 1 still rises.
  const bool rising = scale > 0;
  const std::int16_t first = low16(rising ? b.y_lo : b.y_hi);
  const std::int16_t second = low16(rising ? b.y_hi : b.y_lo);
  b.x_lo = nearest32(b.x_lo / in / std::fabs(scale) * in);
  b.x_hi = nearest32(b.x_hi / in / std::fabs(scale) * in);
  const std::int32_t ya = nearest32((first / out + offset) * out);
  const std::int32_t yb = nearest32((second / out + offset) * out);

  std::int32_t y_low = ya;
  if (ya < kMin16) {
    y_low = kMin16;
    b.x_lo = add32(b.x_lo, trunc32(std::fabs(ya + 32768.0) / out * in));
  } else if (ya > kMax16) {
    y_low = kMax16;
    b.x_hi = add32(b.x_hi, trunc32((ya - 32767.0) / out * in));
  }
  std::int32_t y_high = yb;
  if (yb > kMax16) {
    y_high = kMax16;
    b.x_hi = sub32(b.x_hi, trunc32((yb - 32767.0) / out * in));
  } else if (yb < kMin16) {
    y_high = kMin16;
    b.x_lo = sub32(b.x_lo, trunc32(std::fabs(yb - 32767.0) / out * in));
  }
  const double slope = ((y_high - y_low) / out) / (sub32(b.x_hi, b.x_lo) / in);
  build_clamped_line(b.x_lo, b.x_hi, y_low, y_high, slope, in, out, segments);
}

void build_pow(const DnnActivation& activation, const std::vector<pwl_t>& pwl, double in, double out,
               std::vector<_pwl_segment_t>& segments) {
  const float exponent = activation.args.pow.exponent;
  if (exponent == 0.0f) {
    const std::int32_t y = nearest32(out);
    segments.push_back(flat_segment(kMin32, y));
    segments.push_back(sloped_segment(kMin32, y, 0.0, in, out));
  } else if (exponent == 1.0f) {
    build_pow_line(activation, in, out, segments);
  } else if (pwl.size() >= 2) {
    build_rising(pwl, in, out, segments);
  }
}

bool has_search(std::uint8_t kind) {
  switch (kind) {
    case ActivationKind::kActSigmoid:
    case ActivationKind::kActTanh:
    case ActivationKind::kActSoftSign:
    case ActivationKind::kActExp:
    case ActivationKind::kActLog:
    case ActivationKind::kActNegLog:
    case ActivationKind::kActNegHalfLog: return true;
    default: return false;
  }
}

}  // namespace

pwl_gna_slope_scale_t gna_slope(double slope, double in_scale, double out_scale) {
  pwl_gna_slope_scale_t s{};
  s.slope = slope * out_scale / in_scale;
  // The largest scale under which the slope still fits in 16 bits keeps the
  // most of its fraction.
  for (std::uint32_t index = kLargestScaleIndex; index >= 1; --index) {
    const std::uint64_t scale = std::uint64_t{1} << (8 * index + 8);
    const double scaled = s.slope * static_cast<double>(scale);
    if (scaled >= -32768.0 && scaled <= 32767.0) {
      s.scale = scale;
      s.scale_index = index;
      return s;
    }
  }
  s.scale = std::uint64_t{1} << 8;
  s.scale_index = 0;
  return s;
}

void build_gna_segments(const DnnActivation& activation, const std::vector<pwl_t>& pwl, double l_bound,
                        double u_bound, double in_scale, double out_scale, std::vector<_pwl_segment_t>& segments) {
  const std::uint8_t kind = activation.type;
  // A search that found no lines (an empty range from meaningless scales)
  // leaves nothing to build.
  if (has_search(kind) && pwl.size() < 2) {
    return;
  }
  std::vector<_pwl_segment_t> built;
  switch (kind) {
    case ActivationKind::kActSigmoid:
    case ActivationKind::kActTanh:
    case ActivationKind::kActSoftSign: build_saturating(kind, pwl, in_scale, out_scale, built); break;
    case ActivationKind::kActExp: build_rising(pwl, in_scale, out_scale, built); break;
    case ActivationKind::kActPow: build_pow(activation, pwl, in_scale, out_scale, built); break;
    case ActivationKind::kActLog:
    case ActivationKind::kActNegLog:
    case ActivationKind::kActNegHalfLog: build_log(kind, pwl, in_scale, out_scale, built); break;
    case ActivationKind::kActRelu:
    case ActivationKind::kActLeakyRelu: build_relu(activation, in_scale, out_scale, built); break;
    case ActivationKind::kActIdentity: {
      const ClampBounds b = identity_bounds(in_scale, out_scale);
      build_clamped_line(b.x_lo, b.x_hi, b.y_lo, b.y_hi, 1.0, in_scale, out_scale, built);
      break;
    }
    case ActivationKind::kActKaldiLstmClipping: {
      const ClampBounds b = clipping_bounds(l_bound, u_bound, in_scale, out_scale);
      build_clamped_line(b.x_lo, b.x_hi, b.y_lo, b.y_hi, 1.0, in_scale, out_scale, built);
      break;
    }
    case ActivationKind::kActSign: build_sign(out_scale, built); break;
    case ActivationKind::kActAbs: build_abs(in_scale, out_scale, built); break;
    default: std::cerr << "Unexpected function activation!" << std::endl; return;
  }
  if (!built.empty()) {
    segments = std::move(built);
  }
}
