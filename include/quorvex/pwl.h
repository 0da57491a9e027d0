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

}  // namespace pwl
}  // namespace quorvex
