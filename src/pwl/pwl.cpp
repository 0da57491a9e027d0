// The exported PWL design: search ranges and error bounds per activation kind,
// the line search, the segment builder, and the copies between the public
// records and the designer's own.
#include "pwl/pwl_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using quorvex::pwl::ActivationKind;

namespace {

// The search stops refining a line set once its extreme errors differ by less
// than this fraction; the single-precision constant is the designed value.
constexpr float kThreshold = 0.1f;
constexpr int kSamples = 500;

constexpr double kSigmoidBound = 10.0;
constexpr double kTanhBound = 5.0;
constexpr double kSoftSignBound = 10.0;
constexpr double kSaturatingAllowedPct = 1.0;
constexpr double kExpAllowedPct = 0.5;
constexpr double kLogAllowedPct = 0.066;
constexpr double kPowAllowedPct = 0.015;
constexpr double kExpBreak = 0.045;
// Inputs past this point give logarithms beyond any 16-bit output.
constexpr float kLogUpperLimit = 2981.0f;
constexpr double kPowBound = 16.0;
constexpr double kClosedFormBound = 1.0;
constexpr double kClippingBound = 50.0;

struct Design {
  std::vector<pwl_t> lines;
  double l_bound;
  double u_bound;
};

std::vector<pwl_t> search(const DnnActivation& activation, double l_bound, double u_bound, double allowed_pct) {
  double err_pct = 0;
  return pwl_search(activation, l_bound, u_bound, kThreshold, allowed_pct, kSamples, err_pct);
}

// The search approximates -f when it runs with the negative flag over the
// whole range; the builder expects lines of f.
bool search_returns_negated(const DnnActivation& activation, double l_bound, double u_bound) {
  switch (activation.type) {
    case ActivationKind::kActNegLog:
    case ActivationKind::kActNegHalfLog: return true;
    case ActivationKind::kActExp: return !(l_bound < kExpBreak && kExpBreak < u_bound);
    default: return false;
  }
}

// Returns false for the kinds that design nothing.
bool design_lines(const DnnActivation& activation, float scale_in, float scale_out, Design& design) {
  const double in = scale_in;
  switch (activation.type) {
    case ActivationKind::kActSigmoid:
      design = {search(activation, -kSigmoidBound, kSigmoidBound, kSaturatingAllowedPct), -kSigmoidBound,
                kSigmoidBound};
      return true;
    case ActivationKind::kActTanh:
      design = {search(activation, -kTanhBound, kTanhBound, kSaturatingAllowedPct), -kTanhBound, kTanhBound};
      return true;
    case ActivationKind::kActSoftSign:
      design = {search(activation, -kSoftSignBound, kSoftSignBound, kSaturatingAllowedPct), -kSoftSignBound,
                kSoftSignBound};
      return true;
    case ActivationKind::kActExp: {
      // The output reaches 32767 at u; below l it rounds to 0.
      const double l_bound = -std::log(scale_out);
      const double u_bound = std::log(32767.0) + l_bound;
      design = {search(activation, l_bound, u_bound, kExpAllowedPct), l_bound, u_bound};
      return true;
    }
    case ActivationKind::kActLog:
    case ActivationKind::kActNegLog:
    case ActivationKind::kActNegHalfLog: {
      const float l_bound = 4.0f / scale_in;
      float u_bound = 2147483648.0f / scale_in;
      if (!(u_bound < kLogUpperLimit)) {
        u_bound = kLogUpperLimit;
      }
      design = {search(activation, l_bound, u_bound, kLogAllowedPct), l_bound, u_bound};
      return true;
    }
    case ActivationKind::kActPow: {
      const float exponent = activation.args.pow.exponent;
      const bool integral = std::fmod(static_cast<double>(exponent), 1.0) == 0;
      const double l_bound = std::max(integral ? -2147483648.0 / in : 0.0, -kPowBound);
      const double u_bound = std::min(2147483647.0 / in, kPowBound);
      design = {{}, l_bound, u_bound};
      if (exponent != 0.0f && exponent != 1.0f) {
        design.lines = search(activation, l_bound, u_bound, kPowAllowedPct);
      }
      return true;
    }
    case ActivationKind::kActRelu:
    case ActivationKind::kActLeakyRelu:
    case ActivationKind::kActIdentity:
    case ActivationKind::kActSign:
    case ActivationKind::kActAbs: design = {{}, -kClosedFormBound, kClosedFormBound}; return true;
    case ActivationKind::kActKaldiLstmClipping: design = {{}, -kClippingBound, kClippingBound}; return true;
    default: return false;
  }
}

::DnnActivation to_internal(const quorvex::pwl::DnnActivation& a) {
  ::DnnActivation internal{};
  internal.type = a.type;
  static_assert(sizeof internal.args == sizeof a.args, "parameter blocks must stay identical");
  std::memcpy(&internal.args, &a.args, sizeof internal.args);
  internal.reserved[0] = a.reserved[0];
  internal.reserved[1] = a.reserved[1];
  return internal;
}

}  // namespace

void PwlDesignOpt16(const DnnActivation& activation, std::vector<_pwl_segment_t>& segments, float scale_in,
                    float scale_out) {
  std::vector<_pwl_segment_t> designed(segments.size(), _pwl_segment_t{0, 0, 0});
  Design design{};
  if (design_lines(activation, scale_in, scale_out, design)) {
    if (search_returns_negated(activation, design.l_bound, design.u_bound)) {
      design.lines = negate_pwl(design.lines);
    }
    build_gna_segments(activation, design.lines, design.l_bound, design.u_bound, scale_in, scale_out, designed);
  }
  // The caller sized the list for the design; it keeps that length.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i] = i < designed.size() ? designed[i] : _pwl_segment_t{0, 0, 0};
  }
}

namespace quorvex {
namespace pwl {

void PwlDesignOpt16(DnnActivation activation, std::vector<_pwl_segment_t>& segments, float in_scale,
                    float out_scale) {
  const ::DnnActivation internal = to_internal(activation);
  std::vector<::_pwl_segment_t> designed(segments.size(), ::_pwl_segment_t{0, 0, 0});
  ::PwlDesignOpt16(internal, designed, in_scale, out_scale);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i] = {designed[i].x_base, designed[i].y_base, designed[i].slope};
  }
}

pwl_gna_slope_scale_t gna_slope(double slope, double in_scale, double out_scale) {
  const ::pwl_gna_slope_scale_t s = ::gna_slope(slope, in_scale, out_scale);
  return {s.slope, s.scale, s.scale_index};
}

}  // namespace pwl
}  // namespace quorvex
