// Piecewise-linear activation design for the accelerator: a host turns an
// activation function into the 16-bit segment table that the accelerator
// evaluates, for a layer's input and output scale factors, and writes the
// table into the data of a PWL tensor (8 bytes per segment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <quorvex/export.h>
#include <quorvex/types.h>

namespace quorvex {
namespace pwl {

// Activation kind codes, stored in DnnActivation::type. Codes 0, 7 and 16 and
// above design no table.
enum ActivationKind : std::uint8_t {
  kActNone = 0,
  kActSigmoid = 1,
  kActTanh = 2,
  kActRelu = 3,
  kActLeakyRelu = 4,
  kActIdentity = 5,
  kActKaldiLstmClipping = 6,
  kActExp = 8,
  kActLog = 9,
  kActSign = 10,
  kActAbs = 11,
  kActNegLog = 12,
  kActNegHalfLog = 13,
  kActSoftSign = 14,
  kActPow = 15,
  kActFakeQuantize = 16,
};

// The activation handed to the design, passed by value: its 24-byte layout is
// part of the exported interface. Value-initialise it (DnnActivation a{}) and
// fill the kind's parameters.
struct DnnActivation {
  std::uint8_t type;  // an ActivationKind code
  union {
    struct {
      float negative_slope;  // kActRelu, kActLeakyRelu: slope for inputs below 0
    } lrelu;
    struct {
      float exponent;  // kActPow: (scale * x + offset) ^ exponent
      float scale;
      float offset;
    } pow;
  } args;
  std::uint32_t reserved[2];  // not used by the design
};

static_assert(sizeof(DnnActivation) == 24, "DnnActivation is passed by value across the library boundary");
static_assert(offsetof(DnnActivation, type) == 0, "DnnActivation layout");
static_assert(offsetof(DnnActivation, args) == 4, "DnnActivation layout");
static_assert(offsetof(DnnActivation, reserved) == 16, "DnnActivation layout");

// One accelerator segment. The two low bits of x_base carry the slope scale
// index (slope scale 2^(8 * index + 8)); the upper 30 bits the segment's first
// input value in the input's integer units.
struct _pwl_segment_t {
  std::int32_t x_base;
  std::int16_t y_base;  // output at the segment's start, in the output's integer units
  std::int16_t slope;   // integer slope multiplied by the slope scale
};

static_assert(sizeof(_pwl_segment_t) == 8, "PWL tensors hold 8-byte segments");
static_assert(offsetof(_pwl_segment_t, x_base) == 0, "_pwl_segment_t layout");
static_assert(offsetof(_pwl_segment_t, y_base) == 4, "_pwl_segment_t layout");
static_assert(offsetof(_pwl_segment_t, slope) == 6, "_pwl_segment_t layout");

// A slope in the accelerator's scaled form (see gna_slope).
struct pwl_gna_slope_scale_t {
  double slope;              // slope * out_scale / in_scale
  std::uint64_t scale;       // 2^(8 * scale_index + 8)
  std::uint32_t scale_index; // 0 to 3, the two low bits of x_base
};

// Designs the 16-bit segment table of `activation` for a layer whose input is
// quantised with `in_scale` and whose 16-bit output with `out_scale`. The
// caller's list keeps its length: it receives the first segments of the
// design, and zero segments after the design's end. Throws
// quorvex::pwl::RuntimeException when the line search does not converge; the
// list is then unchanged. Scales are not validated.
QUORVEX_API void PwlDesignOpt16(DnnActivation activation, std::vector<_pwl_segment_t>& segments,
                                float in_scale, float out_scale);

// Converts `slope` (output per input, real units) to integer units and picks
// the largest slope scale under which it fits in 16 bits.
QUORVEX_API pwl_gna_slope_scale_t gna_slope(double slope, double in_scale, double out_scale);

// Functions whose tables the library fits against the accelerator's own
// arithmetic (design_fitted), for the graph builder's activations.
enum class FittedFunction : std::uint8_t {
  Sigmoid,    // 1 / (1 + e^-x)
  Tanh,       // tanh x
  Silu,       // x / (1 + e^-x)
  Gelu,       // x / 2 * (1 + erf(x / sqrt 2))
  Elu,        // x for x > 0, alpha * (e^x - 1) otherwise
  Softplus,   // ln(1 + e^x)
  Mish,       // x * tanh(ln(1 + e^x))
  HardSwish,  // x * max(0, min(1, x / 6 + 1 / 2))
};

// A fitted table and what it achieves.
struct FittedDesign {
  std::vector<_pwl_segment_t> segments;  // by ascending x_base, the first at the lowest 32-bit value
  double max_error = 0.0;  // largest |table - f| at the dense check points, in real output units
  double bound = 0.0;      // the error bound the fit met (or came closest to)
  double low = 0.0;        // real input range of the fitted lines; outside, the
  double high = 0.0;       // asymptotes (flat on the left, f's own on the right)
};

// The table of `function` (alpha: Elu's) for 32-bit accumulators quantised
// with `in_scale` and 16-bit outputs with `out_scale`: each segment the
// minimax line over its span, quantised as the accelerator evaluates it,
// within max(2^-11 of the function's amplitude inside the 16-bit output, one
// output step) where max_segments allow (the bound is loosened otherwise).
// Throws std::invalid_argument for a scale that is not finite and above 0, or
// max_segments below 8.
QUORVEX_API FittedDesign design_fitted(FittedFunction function, float alpha, float in_scale, float out_scale,
                                       std::size_t max_segments = 64);

// The function design_fitted approximates, in double precision.
QUORVEX_API double fitted_value(FittedFunction function, float alpha, double x);

// The accelerator's output for accumulator `x` under `segments` (the last
// segment whose base is at most x; the first when none).
QUORVEX_API std::int16_t evaluate_segments(const std::vector<_pwl_segment_t>& segments, std::int32_t x);

// Largest |table / out_scale - f| over `samples` + 1 evenly spaced inputs of
// [low, high] (real units) and around every segment start, the function
// clamped to what 16 bits hold.
QUORVEX_API double table_error(const std::vector<_pwl_segment_t>& segments, FittedFunction function, float alpha,
                               double in_scale, double out_scale, double low, double high, int samples);

}  // namespace pwl
}  // namespace quorvex
