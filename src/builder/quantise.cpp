// Quantisation of constants, the automatic weight scale, the rescaling of an
// Add's inputs and the PWL tables of the builder.
#include "builder/builder_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace quorvex {
namespace builder {
namespace {

constexpr const char* kNotFinite = "value is not finite";
constexpr const char* kNoFit16 = "does not fit 16 bits";
constexpr const char* kNoFit32 = "does not fit 32 bits";
constexpr const char* kSlopeTooSteep =
    "output scale too large for the accumulator scale (the table's slope must stay below 128)";
constexpr const char* kInputRangeTooWide =
    "accumulator scale too large for the table's input range (it must fit 32 bits)";
constexpr const char* kEmptyTable = "the activation design produced no table";
constexpr const char* kClipBounds = "Clip needs clip_min below clip_max";
constexpr const char* kHardAlpha = "HardSigmoid needs a finite hard_alpha above 0 and a finite hard_beta";
constexpr const char* kEluAlpha = "Elu needs a finite elu_alpha";
constexpr const char* kAddScales =
    "the inputs' and output's scales admit no 16-bit rescaling weights (each input's weight is "
    "accumulator scale / input scale, the accumulator at most 65535 and at least 1/64 times the "
    "output scale)";

constexpr double kInt16Max = quantisation::kInt16Max;
// The most negative 16-bit input bounds every accumulator term.
constexpr double kInt16MagnitudeMax = quantisation::kInt16Magnitude;
constexpr double kInt32Max = quantisation::kInt32Max;
// Slopes are stored as 16-bit integers times at least 2^8.
constexpr double kMaxTableSlope = 32767.0 / 256.0;
// The ranges over which PwlDesignOpt16 designs these two tables.
constexpr double kSigmoidInputBound = quantisation::kSigmoidTableSpan;
constexpr double kTanhInputBound = quantisation::kTanhTableSpan;
constexpr double kSoftsignInputBound = quantisation::kSoftsignTableSpan;
// Enough for the finest table the line search can return.
constexpr std::size_t kTableCapacity = 2048;
// The fitted tables: the accelerator's stand-in scans up to 64 segments.
constexpr std::size_t kFittedSegments = 64;
// The automatic weight scale is halved at most this often when rounding
// takes the quantised weights past the exact bound.
constexpr int kShrinkSteps = 64;
// Beyond this power of two a float scale is 0 or infinite anyway.
constexpr double kExponentLimit = 400.0;

bool all_zero(const pwl::_pwl_segment_t& s) { return s.x_base == 0 && s.y_base == 0 && s.slope == 0; }

}  // namespace

std::vector<std::int32_t> quantise(const std::string& tensor, const std::vector<float>& values,
                                   float scale, DataType type) {
  const double limit_hi = type == DataType::Int16 ? kInt16Max : kInt32Max;
  const double limit_lo = -limit_hi - 1.0;
  std::vector<std::int32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      std::ostringstream text;
      text << kNotFinite << " at index " << i;
      refuse(tensor_prefix(tensor), text.str());
    }
    // The live tensor's own conversion: product in single precision, lrintf.
    const float product = values[i] * scale;
    const bool fits = std::isfinite(product) && product > -3.0e9f && product < 3.0e9f;
    const long q = fits ? std::lrintf(product) : 0;
    if (!fits || static_cast<double>(q) > limit_hi || static_cast<double>(q) < limit_lo) {
      std::ostringstream text;
      text << "value " << values[i] << " at index " << i << " times scale " << scale << " "
           << (type == DataType::Int16 ? kNoFit16 : kNoFit32);
      refuse(tensor_prefix(tensor), text.str());
    }
    out[i] = static_cast<std::int32_t>(q);
  }
  return out;
}

namespace {

float bias_of(const std::vector<float>& bias, int out_channel) {
  return bias.empty() ? 0.0f : bias[static_cast<std::size_t>(out_channel)];
}

// The quantised weights stay within 16 bits and no output's accumulator,
// its bias included, can leave 32 bits for any 16-bit input.
bool constants_fit(const std::vector<float>& weights, const std::vector<float>& bias, std::size_t row,
                   int out_channels, float in_scale, float scale) {
  const float acc_scale = in_scale * scale;
  for (int o = 0; o < out_channels; ++o) {
    const float bias_product = bias_of(bias, o) * acc_scale;
    if (!(std::fabs(bias_product) < 3.0e9f)) return false;
    double sum = static_cast<double>(std::labs(std::lrintf(bias_product)));
    for (std::size_t j = 0; j < row; ++j) {
      const float product = weights[o * row + j] * scale;
      if (!(std::fabs(product) < 3.0e9f)) return false;
      const long q = std::lrintf(product);
      if (std::labs(q) > static_cast<long>(kInt16Max)) return false;
      sum += static_cast<double>(std::labs(q)) * kInt16MagnitudeMax;
    }
    if (sum > kInt32Max) return false;
  }
  return true;
}

}  // namespace

const char* act_name(Act act) {
  switch (act) {
    case Act::Identity: return "Identity";
    case Act::Relu: return "Relu";
    case Act::Sigmoid: return "Sigmoid";
    case Act::Tanh: return "Tanh";
    case Act::LeakyRelu: return "LeakyRelu";
    case Act::Clip: return "Clip";
    case Act::Abs: return "Abs";
    case Act::Sign: return "Sign";
    case Act::Softsign: return "Softsign";
    case Act::Exp: return "Exp";
    case Act::Log: return "Log";
    case Act::PRelu: return "PRelu";
    case Act::HardSigmoid: return "HardSigmoid";
    case Act::HardSwish: return "HardSwish";
    case Act::Silu: return "Silu";
    case Act::Gelu: return "Gelu";
    case Act::Elu: return "Elu";
    case Act::Softplus: return "Softplus";
    case Act::Mish: return "Mish";
  }
  return "unknown";
}

double table_input_bound(const ActSpec& act, float out_scale) {
  switch (act.act) {
    case Act::Sigmoid: return kSigmoidInputBound;
    case Act::Tanh: return kTanhInputBound;
    case Act::Softsign: return kSoftsignInputBound;
    case Act::Clip: {
      // Past the output's range the table clamps anyway.
      const double reach = 32768.0 / static_cast<double>(out_scale);
      return std::max(std::min(std::fabs(static_cast<double>(act.clip_min)), reach),
                      std::min(std::fabs(static_cast<double>(act.clip_max)), reach));
    }
    case Act::Exp: {
      // The design spans [-ln(out), ln(32767) - ln(out)], where the output
      // leaves 16 bits.
      const double lower = std::log(static_cast<double>(out_scale));
      return std::max(std::fabs(lower), std::fabs(std::log(kInt16Max) - lower));
    }
    default: return 0.0;
  }
}

float automatic_weight_scale(const std::vector<float>& weights, const std::vector<float>& bias, int out_channels,
                             float in_scale, float out_scale, const ActSpec& act) {
  const std::size_t row = out_channels > 0 ? weights.size() / static_cast<std::size_t>(out_channels) : 0;
  // Per output, the accumulator's worst case per unit of weight scale.
  double max_abs = 0.0, worst = 0.0;
  for (int o = 0; o < out_channels; ++o) {
    double sum = std::fabs(static_cast<double>(bias_of(bias, o))) * static_cast<double>(in_scale);
    for (std::size_t j = 0; j < row; ++j) {
      const double w = std::fabs(static_cast<double>(weights[o * row + j]));
      max_abs = std::max(max_abs, w);
      sum += w * kInt16MagnitudeMax;
    }
    worst = std::max(worst, sum);
  }
  // Any scale will do for a constant that is not finite: quantising refuses
  // it by name and index.
  if (!std::isfinite(worst)) return 1.0f;
  double bound = max_abs == 0.0 ? kInt16Max : kInt16Max / max_abs;
  if (worst > 0.0) bound = std::min(bound, kInt32Max / worst);
  // A searched table spans a fixed input range, which must fit 32 bits at
  // the accumulator's scale.
  const double input_bound = table_input_bound(act, out_scale);
  if (input_bound > 0.0) bound = std::min(bound, kInt32Max / (input_bound * 2.0 * static_cast<double>(in_scale)));
  // The accumulator scale (input x weight) is made a power-of-two multiple
  // of the output scale: the table's slope is then a power of two, which the
  // accelerator holds exactly. An inexact slope would be off by up to 0.4 %,
  // and the identity table, which starts at the bottom of the input range,
  // would carry that error into every output.
  const double ratio = static_cast<double>(out_scale) / static_cast<double>(in_scale);
  // No bound at all (a weight or bias so large that its worst case is
  // infinite) leaves no exponent: the clamped one makes the scale 0 or
  // infinite, which the declaration then refuses by name.
  const double exponent = std::floor(std::log2(bound / ratio));
  int shift = std::isfinite(exponent) ? static_cast<int>(std::clamp(exponent, -kExponentLimit, kExponentLimit))
                                      : (exponent > 0.0 ? static_cast<int>(kExponentLimit)
                                                        : -static_cast<int>(kExponentLimit));
  for (int attempt = 0; attempt < kShrinkSteps; ++attempt, --shift) {
    const float scale = static_cast<float>(std::ldexp(ratio, shift));
    if (constants_fit(weights, bias, row, out_channels, in_scale, scale)) return scale;
  }
  return static_cast<float>(std::ldexp(ratio, shift));
}

namespace {

std::int32_t nearest(double v) { return static_cast<std::int32_t>(v >= 0.0 ? v + 0.5 : v - 0.5); }

// Clip(min, max) as the design's clipping rule draws it for its fixed
// range, with the caller's bounds: flat at min, the identity between, flat
// at max; a bound past the 16-bit output range leaves the identity's own
// clamp there.
std::vector<pwl::_pwl_segment_t> clip_table(const std::string& op, const ActSpec& act, double in, double out) {
  const double lo = static_cast<double>(act.clip_min), hi = static_cast<double>(act.clip_max);
  if (!(lo < hi)) refuse(operator_prefix(op), kClipBounds);
  // Where a bound lies past the output's range, the table clamps where the
  // output leaves 16 bits (table_input_bound has checked that this input fits
  // 32 bits).
  const double lo_real = lo * out > -32768.0 ? lo : -32768.0 / out;
  const double hi_real = hi * out < kInt16Max ? hi : kInt16Max / out;
  const std::int32_t x_lo = nearest(lo_real * in), x_hi = nearest(hi_real * in);
  const std::int32_t y_lo = nearest(lo_real * out), y_hi = nearest(hi_real * out);
  const pwl::pwl_gna_slope_scale_t slope = pwl::gna_slope(1.0, in, out);
  const auto mask = static_cast<std::int32_t>(~3u);
  std::vector<pwl::_pwl_segment_t> segments(3);
  segments[0] = {std::numeric_limits<std::int32_t>::min(), static_cast<std::int16_t>(y_lo), 0};
  segments[1] = {static_cast<std::int32_t>((x_lo & mask) | static_cast<std::int32_t>(slope.scale_index)),
                 static_cast<std::int16_t>(y_lo),
                 static_cast<std::int16_t>(nearest(static_cast<double>(slope.scale) * slope.slope))};
  segments[2] = {x_hi & mask, static_cast<std::int16_t>(y_hi), 0};
  return segments;
}

// HardSigmoid(alpha, beta) exactly: 0 below -beta / alpha, the line of
// slope alpha up to (1 - beta) / alpha, 1 after (clamped to 16 bits).
std::vector<pwl::_pwl_segment_t> hard_sigmoid_table(const std::string& op, const ActSpec& act, double in,
                                                    double out) {
  const double alpha = static_cast<double>(act.hard_alpha), beta = static_cast<double>(act.hard_beta);
  if (!(alpha > 0.0) || !std::isfinite(alpha) || !std::isfinite(beta)) refuse(operator_prefix(op), kHardAlpha);
  const double top = std::min(out, kInt16Max);
  auto units = [in](double x) {
    return static_cast<std::int32_t>(std::clamp(std::floor(x * in), -kInt32Max - 1.0, kInt32Max));
  };
  const pwl::pwl_gna_slope_scale_t slope = pwl::gna_slope(alpha, in, out);
  const auto mask = static_cast<std::int32_t>(~3u);
  const std::int32_t x_lo = units(-beta / alpha), x_hi = units((top / out - beta) / alpha);
  // Where x_lo is not a multiple of 4 the line starts at the multiple below, at its own value.
  const std::int32_t base = x_lo & mask;
  const double y_base = (alpha * (static_cast<double>(base) / in) + beta) * out;
  std::vector<pwl::_pwl_segment_t> segments(3);
  segments[0] = {std::numeric_limits<std::int32_t>::min(), 0, 0};
  segments[1] = {static_cast<std::int32_t>(base | static_cast<std::int32_t>(slope.scale_index)),
                 static_cast<std::int16_t>(std::clamp(nearest(y_base), -32768, 32767)),
                 static_cast<std::int16_t>(nearest(static_cast<double>(slope.scale) * slope.slope))};
  segments[2] = {x_hi & mask, static_cast<std::int16_t>(nearest(top)), 0};
  return segments;
}

// The fitted table of a smooth kind (see pwl::design_fitted).
std::vector<pwl::_pwl_segment_t> fitted_table(const ActSpec& act, float in_scale, float out_scale) {
  pwl::FittedFunction function = pwl::FittedFunction::Silu;
  switch (act.act) {
    case Act::Sigmoid: function = pwl::FittedFunction::Sigmoid; break;
    case Act::Tanh: function = pwl::FittedFunction::Tanh; break;
    case Act::HardSwish: function = pwl::FittedFunction::HardSwish; break;
    case Act::Gelu: function = pwl::FittedFunction::Gelu; break;
    case Act::Elu: function = pwl::FittedFunction::Elu; break;
    case Act::Softplus: function = pwl::FittedFunction::Softplus; break;
    case Act::Mish: function = pwl::FittedFunction::Mish; break;
    default: break;
  }
  return pwl::design_fitted(function, act.elu_alpha, in_scale, out_scale, kFittedSegments).segments;
}

}  // namespace

std::vector<pwl::_pwl_segment_t> design_table(const std::string& op, const ActSpec& act, float in_scale,
                                              float out_scale) {
  pwl::DnnActivation activation{};
  double max_slope = 1.0;  // steepest slope of the function, real units (0: not checked)
  switch (act.act) {
    case Act::Identity: activation.type = pwl::kActIdentity; break;
    case Act::Relu:
    case Act::LeakyRelu:
      activation.type = act.act == Act::Relu ? pwl::kActRelu : pwl::kActLeakyRelu;
      activation.args.lrelu.negative_slope = act.negative_slope;
      max_slope = std::max(1.0, std::fabs(static_cast<double>(act.negative_slope)));
      break;
    case Act::Sigmoid:
      activation.type = pwl::kActSigmoid;
      max_slope = 0.25;
      break;
    case Act::Tanh: activation.type = pwl::kActTanh; break;
    case Act::Softsign: activation.type = pwl::kActSoftSign; break;
    case Act::Clip: break;  // drawn below
    case Act::Abs: activation.type = pwl::kActAbs; break;
    case Act::Sign:
      activation.type = pwl::kActSign;
      max_slope = 0.0;
      break;
    case Act::Exp:
      // Steepest where the output reaches the top of 16 bits.
      activation.type = pwl::kActExp;
      max_slope = kInt16Max / static_cast<double>(out_scale);
      break;
    case Act::Log:
      // The table starts at the smallest positive accumulator value the
      // design takes (4 units), where the logarithm is steepest; the lines
      // there are the search's secants, so the tangent's bound would refuse
      // tables that are fine: the search's own error bound governs instead.
      activation.type = pwl::kActLog;
      max_slope = 0.0;
      break;
    case Act::PRelu:
      activation.type = pwl::kActLeakyRelu;
      activation.args.lrelu.negative_slope = act.negative_slope;
      max_slope = std::max(1.0, std::fabs(static_cast<double>(act.negative_slope)));
      break;
    case Act::HardSigmoid: max_slope = std::fabs(static_cast<double>(act.hard_alpha)); break;
    // The steepest slopes: HardSwish 1.5 at x = 3, Silu, Gelu and Mish about 1.1.
    case Act::HardSwish: max_slope = 1.5; break;
    case Act::Silu:
    case Act::Gelu:
    case Act::Mish: max_slope = 1.2; break;
    case Act::Elu:
      if (!std::isfinite(act.elu_alpha)) refuse(operator_prefix(op), kEluAlpha);
      max_slope = std::max(1.0, std::fabs(static_cast<double>(act.elu_alpha)));
      break;
    case Act::Softplus: break;
  }
  const std::string prefix = operator_prefix(op);
  if (max_slope * static_cast<double>(out_scale) / static_cast<double>(in_scale) >= kMaxTableSlope)
    refuse(prefix, kSlopeTooSteep);
  if (table_input_bound(act, out_scale) * static_cast<double>(in_scale) >= kInt32Max)
    refuse(prefix, kInputRangeTooWide);
  if (act.act == Act::Clip) return clip_table(op, act, static_cast<double>(in_scale), static_cast<double>(out_scale));
  if (act.act == Act::HardSigmoid)
    return hard_sigmoid_table(op, act, static_cast<double>(in_scale), static_cast<double>(out_scale));
  switch (act.act) {
    // Sigmoid and Tanh as well: the searched tables of PwlDesignOpt16 are
    // within 1 % of the swing only, about 40 dB; the fitted ones 2^-11.
    case Act::Sigmoid:
    case Act::Tanh:
    case Act::HardSwish:
    case Act::Silu:
    case Act::Gelu:
    case Act::Elu:
    case Act::Softplus:
    case Act::Mish: return fitted_table(act, in_scale, out_scale);
    default: break;
  }

  std::vector<pwl::_pwl_segment_t> segments(kTableCapacity);
  pwl::PwlDesignOpt16(activation, segments, in_scale, out_scale);
  // The design leaves the positions past its last segment all zero.
  while (!segments.empty() && all_zero(segments.back())) segments.pop_back();
  if (segments.empty()) refuse(prefix, kEmptyTable);
  return segments;
}

AddRescale add_rescale(const std::string& op, float scale0, float scale1, float out_scale) {
  // The accumulator scale is out_scale x 2^shift, so that the identity
  // table's slope is a power of two (see automatic_weight_scale), and each
  // input's integer weight is accumulator scale / input scale. Exact weights
  // with the smallest shift are taken when there are any (equal scales give
  // unit weights); otherwise the largest weights that 16 bits and the table
  // allow, so that rounding them costs less than one output step.
  constexpr int kLowestShift = -6;   // slope out / acc below 128
  constexpr int kHighestShift = 15;  // acc / out at most 65535 (the table's upper clamp)
  auto weight = [](double acc, float scale) { return acc / static_cast<double>(scale); };
  auto fits = [&](double w) { return std::nearbyint(w) >= 1.0 && std::nearbyint(w) <= kInt16Max; };
  int chosen = kLowestShift - 1;
  for (int shift = kLowestShift; shift <= kHighestShift && chosen < kLowestShift; ++shift) {
    const double acc = std::ldexp(static_cast<double>(out_scale), shift);
    const double w0 = weight(acc, scale0), w1 = weight(acc, scale1);
    if (fits(w0) && fits(w1) && w0 == std::nearbyint(w0) && w1 == std::nearbyint(w1)) chosen = shift;
  }
  for (int shift = kHighestShift; shift >= kLowestShift && chosen < kLowestShift; --shift) {
    const double acc = std::ldexp(static_cast<double>(out_scale), shift);
    if (fits(weight(acc, scale0)) && fits(weight(acc, scale1))) chosen = shift;
  }
  if (chosen < kLowestShift) refuse(operator_prefix(op), kAddScales);
  const double acc = std::ldexp(static_cast<double>(out_scale), chosen);
  AddRescale r;
  r.w0 = static_cast<std::int32_t>(std::nearbyint(weight(acc, scale0)));
  r.w1 = static_cast<std::int32_t>(std::nearbyint(weight(acc, scale1)));
  r.acc_scale = static_cast<float>(acc);
  return r;
}

}  // namespace builder
}  // namespace quorvex
