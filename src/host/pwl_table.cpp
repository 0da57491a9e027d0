/*
 * Designs a PWL table for a request, evaluates it in integer arithmetic and measures how far it
 * strays from the real function. design_pwl drives the work: design_segments gets the segments
 * from the library, a range is chosen, and measure compares PwlEvaluator with request_value over
 * that range. A request takes one of two paths throughout: fitted >= 0 selects a fitted function,
 * otherwise activation.type selects the kind. Real inputs are multiplied by in_scale to reach the
 * table's integers, and its outputs are divided by out_scale to return to real units.
 */
#include "pwl_table.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvex {
namespace host {
namespace {

// The longest design: the line search gives up at 2000 lines, which makes at
// most 2002 segments.
constexpr std::size_t kDesignCapacity = 2048;
// Ranges with more integer inputs than this are sampled, segment starts included.
constexpr std::uint64_t kExhaustiveLimit = 1000001;

constexpr double kMin32 = -2147483648.0;
constexpr double kMax32 = 2147483647.0;

// Saturates before the cast, because converting an out-of-range double to an integer is undefined.
// The negated comparison also catches NaN, which becomes the minimum.
std::int32_t quantise_input(double x, double in_scale) {
  const double scaled = std::nearbyint(x * in_scale);
  if (!(scaled > kMin32)) return std::numeric_limits<std::int32_t>::min();
  if (scaled >= kMax32) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(scaled);
}

// Chooses the input range for a closed-form kind when the caller gives none. Cases that return set
// both ends themselves; the others leave through the symmetric range at the end.
void default_range(const PwlRequest& request, double& low, double& high) {
  const double in = request.in_scale, out = request.out_scale;
  const pwl::DnnActivation& activation = request.activation;
  // Closed-form kinds: a little past the input at which an identity saturates
  // the 16-bit output, so that the plot shows the saturation.
  double reach = std::min(1.25 * 32767.0 / out, kMax32 / in);
  switch (activation.type) {
    case pwl::kActSigmoid:
    case pwl::kActSoftSign: low = -10; high = 10; return;
    case pwl::kActTanh: low = -5; high = 5; return;
    case pwl::kActExp:
      // The design's own range: from -ln(out) up to where e^x reaches 32767 / out.
      low = static_cast<double>(-std::log(request.out_scale));
      // Since low is -ln(out), this is ln(32767 / out): with out_scale 1 the range runs from 0 to
      // about 10.4.
      high = std::log(32767.0) + low;
      return;
    case pwl::kActLog:
    case pwl::kActNegLog:
    case pwl::kActNegHalfLog: {
      // This is integer input 4, the smallest positive segment base, as bases are multiples of 4.
      // Starting above zero also keeps the logarithm finite.
      low = static_cast<double>(4.0f / request.in_scale);
      const float top = 2147483648.0f / request.in_scale;
      high = top < 2981.0f ? top : 2981.0;
      return;
    }
    case pwl::kActPow: {
      const double exponent = activation.args.pow.exponent;
      // A negative base has a real power only for a whole exponent. With the default scale and
      // offset, exponent 2 may start at -16 while 0.5 has to start at 0.
      low = std::fmod(exponent, 1.0) == 0 ? std::max(kMin32 / in, -16.0) : 0.0;
      high = std::min(kMax32 / in, 16.0);
      return;
    }
    // The function is flat beyond 50 on either side, so 60 shows both clipped parts where the
    // input scale allows it.
    case pwl::kActKaldiLstmClipping: reach = std::min(60.0, kMax32 / in); break;
    default: break;
  }
  // For example, out_scale 2048 and in_scale 1024 give a reach of about 20, the smaller of 1.25 *
  // 32767 / 2048 and the 32-bit input limit.
  low = -reach;
  high = reach;
}

// Finds the largest absolute error over the integer inputs between low and high. An empty range,
// or one where the function is nowhere finite, leaves samples at 0 and max_error at 0.
PwlErrorReport measure(const PwlEvaluator& table, const PwlRequest& request, double low, double high) {
  const double in = request.in_scale, out = request.out_scale;
  const std::int64_t first = quantise_input(low, in), last = quantise_input(high, in);
  const double out_low = -32768.0 / out, out_high = 32767.0 / out;
  PwlErrorReport report;
  if (last < first) return report;
  auto check = [&](std::int64_t x) {
    const double real_input = static_cast<double>(x) / in;
    const double reference = request_value(request, real_input);
    // Skips points without a finite reference, such as the logarithm at 0; they do not count as
    // samples.
    if (!std::isfinite(reference)) return;
    // The reference is clamped to what 16 bits can express, so saturation the output format forces
    // is not reported as table error. With out_scale 1024, a real value of 40 is compared as about
    // 32.
    const double expected = std::min(std::max(reference, out_low), out_high);
    const double error = std::fabs(table(static_cast<std::int32_t>(x)) / out - expected);
    ++report.samples;
    // The first sample is recorded even when its error is 0, so at_input is then an input that was
    // really tested.
    if (error > report.max_error || report.samples == 1) {
      report.max_error = error;
      report.at_input = real_input;
    }
  };
  // The ends are held in 64 bits because the full 32-bit range has 2^32 inputs, too many for a
  // 32-bit count.
  const std::uint64_t count = static_cast<std::uint64_t>(last - first) + 1;
  report.exhaustive = count <= kExhaustiveLimit;
  if (report.exhaustive) {
    for (std::int64_t x = first; x <= last; ++x) check(x);
    return report;
  }
  for (std::uint64_t i = 0; i < kExhaustiveLimit; ++i) {
    // Spreads the samples from first to last, both included. There are more inputs than samples
    // here, so the step exceeds 1 and none of these samples repeats.
    check(first + static_cast<std::int64_t>(static_cast<double>(count - 1) * i / (kExhaustiveLimit - 1)));
  }
  // The error peaks at segment joints: test both sides of every start.
  for (const pwl::_pwl_segment_t& segment : table.sorted()) {
    // Clearing the low two bits rounds down for negative values too: -5 becomes -8. A joint that
    // the even spread already hit is counted again in samples.
    const std::int64_t base = segment.x_base & ~3;
    for (std::int64_t x : {base - 1, base}) {
      if (x >= first && x <= last) check(x);
    }
  }
  return report;
}

}  // namespace

// The list is a function-local static, so the references and pointers the lookups return stay
// valid after they return. Fitted entries all share kActNone and are told apart by their fitted
// number.
const std::vector<PwlKindInfo>& pwl_kinds() {
  static const std::vector<PwlKindInfo> kinds{
      {"sigmoid", pwl::kActSigmoid, nullptr},
      {"tanh", pwl::kActTanh, nullptr},
      {"relu", pwl::kActRelu, "NEGATIVE_SLOPE (default 0)"},
      {"leaky_relu", pwl::kActLeakyRelu, "NEGATIVE_SLOPE (default 0.01)"},
      {"identity", pwl::kActIdentity, nullptr},
      {"kaldi_lstm_clipping", pwl::kActKaldiLstmClipping, nullptr},
      {"exp", pwl::kActExp, nullptr},
      {"log", pwl::kActLog, nullptr},
      {"sign", pwl::kActSign, nullptr},
      {"abs", pwl::kActAbs, nullptr},
      {"neg_log", pwl::kActNegLog, nullptr},
      {"neg_half_log", pwl::kActNegHalfLog, nullptr},
      {"softsign", pwl::kActSoftSign, nullptr},
      {"pow", pwl::kActPow, "EXPONENT[,SCALE[,OFFSET]] (scale 1, offset 0 by default)"},
      // The graph builder's fitted tables (pwl::design_fitted).
      {"sigmoid_fitted", pwl::kActNone, nullptr, static_cast<int>(pwl::FittedFunction::Sigmoid)},
      {"tanh_fitted", pwl::kActNone, nullptr, static_cast<int>(pwl::FittedFunction::Tanh)},
      {"silu", pwl::kActNone, nullptr, static_cast<int>(pwl::FittedFunction::Silu)},
      {"gelu", pwl::kActNone, nullptr, static_cast<int>(pwl::FittedFunction::Gelu)},
      {"elu", pwl::kActNone, "ALPHA (default 1)", static_cast<int>(pwl::FittedFunction::Elu)},
      {"softplus", pwl::kActNone, nullptr, static_cast<int>(pwl::FittedFunction::Softplus)},
      {"mish", pwl::kActNone, nullptr, static_cast<int>(pwl::FittedFunction::Mish)},
      {"hard_swish", pwl::kActNone, nullptr, static_cast<int>(pwl::FittedFunction::HardSwish)},
  };
  return kinds;
}

const PwlKindInfo* find_pwl_kind(const std::string& name) {
  // Folds both names to one form, so "LeakyReLU" and "leaky_relu" both become "leakyrelu". The
  // unsigned char cast is needed because tolower is undefined for negative values other than EOF.
  auto key = [](const std::string& text) {
    std::string folded;
    for (char c : text) {
      if (c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded;
  };
  for (const PwlKindInfo& info : pwl_kinds()) {
    if (key(name) == key(info.name)) return &info;
  }
  return nullptr;
}

const PwlKindInfo& pwl_kind_info(pwl::ActivationKind kind) {
  for (const PwlKindInfo& info : pwl_kinds()) {
    // Fitted entries are passed over, so kActNone throws instead of matching the first of them.
    if (info.kind == kind && info.fitted < 0) return info;
  }
  throw std::invalid_argument("activation kind " + std::to_string(kind) + " designs no table");
}

const PwlKindInfo& request_kind(const PwlRequest& request) {
  if (request.fitted < 0) return pwl_kind_info(static_cast<pwl::ActivationKind>(request.activation.type));
  for (const PwlKindInfo& info : pwl_kinds()) {
    if (info.fitted == request.fitted) return info;
  }
  throw std::invalid_argument("fitted function " + std::to_string(request.fitted) + " is not known");
}

double request_value(const PwlRequest& request, double x) {
  if (request.fitted < 0) return activation_value(request.activation, x);
  return pwl::fitted_value(static_cast<pwl::FittedFunction>(request.fitted), request.alpha, x);
}

// Evaluates the closed form in double precision. An unlisted type gives NaN, which measure skips.
double activation_value(const pwl::DnnActivation& activation, double x) {
  switch (activation.type) {
    // Equals 1 / (1 + e^-x), written with tanh so that no large exponential is formed for very
    // negative x.
    case pwl::kActSigmoid: return 0.5 * (std::tanh(x / 2) + 1);
    case pwl::kActTanh: return std::tanh(x);
    case pwl::kActRelu:
    case pwl::kActLeakyRelu: return x >= 0 ? x : activation.args.lrelu.negative_slope * x;
    case pwl::kActIdentity: return x;
    case pwl::kActKaldiLstmClipping: return std::min(std::max(x, -50.0), 50.0);
    case pwl::kActExp: return std::exp(x);
    case pwl::kActLog: return std::log(x);
    case pwl::kActSign: return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    case pwl::kActAbs: return std::fabs(x);
    case pwl::kActNegLog: return -std::log(x);
    case pwl::kActNegHalfLog: return -0.5 * std::log(x);
    case pwl::kActSoftSign: return x / (std::fabs(x) + 1);
    case pwl::kActPow:
      return std::pow(activation.args.pow.scale * x + activation.args.pow.offset,
                      static_cast<double>(activation.args.pow.exponent));
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

// Sorting is by the whole x_base, shift bits included, which also puts the masked bases in order.
// Stability keeps segments with equal x_base in their designed order, and the evaluator then uses
// the last of them.
PwlEvaluator::PwlEvaluator(std::vector<pwl::_pwl_segment_t> segments) : m_sorted(std::move(segments)) {
  std::stable_sort(m_sorted.begin(), m_sorted.end(),
                   [](const pwl::_pwl_segment_t& a, const pwl::_pwl_segment_t& b) { return a.x_base < b.x_base; });
}

std::int16_t PwlEvaluator::operator()(std::int32_t x) const {
  if (m_sorted.empty()) return 0;
  // Bases ascend with x_base, so the last base at most x is found by bisection.
  auto after = std::upper_bound(m_sorted.begin(), m_sorted.end(), static_cast<std::int64_t>(x),
                                [](std::int64_t value, const pwl::_pwl_segment_t& segment) {
                                  return value < (segment.x_base & ~3);
                                });
  // An input below the first base is extrapolated backwards along the first segment.
  const pwl::_pwl_segment_t& segment = after == m_sorted.begin() ? m_sorted.front() : *(after - 1);
  const std::int64_t base = segment.x_base & ~3;
  // The low two bits of x_base pick a shift of 8, 16, 24 or 32. For x_base 401 the base is 400 and
  // the shift 16; with y_base 100 and slope 16384, input 480 gives 100 + (80 * 16384 >> 16) = 120.
  const int shift = 8 * (segment.x_base & 3) + 8;
  // The subtraction is done in 64 bits because two 32-bit values can differ by more than 32 bits
  // hold.
  const std::int64_t y = segment.y_base + (((static_cast<std::int64_t>(x) - base) * segment.slope) >> shift);
  return static_cast<std::int16_t>(std::min<std::int64_t>(std::max<std::int64_t>(y, -32768), 32767));
}

double table_output(const PwlEvaluator& table, const PwlRequest& request, double x) {
  return table(quantise_input(x, request.in_scale)) / static_cast<double>(request.out_scale);
}

std::vector<pwl::_pwl_segment_t> design_segments(const PwlRequest& request) {
  if (request.fitted >= 0) {
    return pwl::design_fitted(static_cast<pwl::FittedFunction>(request.fitted), request.alpha, request.in_scale,
                              request.out_scale)
        .segments;
  }
  // Zero-filled slots let the loop below recognise the unused tail. Only trailing zeros are
  // removed, so an all-zero segment between others stays; if nothing else remains the result is
  // empty and the evaluator returns 0.
  std::vector<pwl::_pwl_segment_t> segments(kDesignCapacity, pwl::_pwl_segment_t{0, 0, 0});
  pwl::PwlDesignOpt16(request.activation, segments, request.in_scale, request.out_scale);
  while (!segments.empty()) {
    const pwl::_pwl_segment_t& last = segments.back();
    if (last.x_base != 0 || last.y_base != 0 || last.slope != 0) break;
    segments.pop_back();
  }
  return segments;
}

PwlDesign design_pwl(const PwlRequest& request, double range_low, double range_high) {
  PwlDesign design;
  design.request = request;
  design.segments = design_segments(request);
  // Equal or reversed bounds, such as 0 and 0, ask for the default range.
  if (range_low < range_high) {
    design.range_low = range_low;
    design.range_high = range_high;
  } else if (request.fitted >= 0) {
    // The fitted range and a frame of the asymptotes beyond it.
    const pwl::FittedDesign fitted = pwl::design_fitted(static_cast<pwl::FittedFunction>(request.fitted),
                                                        request.alpha, request.in_scale, request.out_scale);
    design.range_low = fitted.low - 1.0;
    design.range_high = fitted.high + 1.0;
  } else {
    default_range(request, design.range_low, design.range_high);
  }
  // Measuring comes last because it needs both the segments and the chosen range.
  design.error = measure(PwlEvaluator(design.segments), request, design.range_low, design.range_high);
  return design;
}

}  // namespace host
}  // namespace quorvex
