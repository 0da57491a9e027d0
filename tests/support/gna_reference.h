// The accelerator's integer arithmetic, written out plainly for checking,
// and the PWL tables the operator tests use.
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstdint>
#include <vector>

namespace quorvex {
namespace test {

std::int32_t sat32(std::int64_t value);
std::int16_t sat16(std::int64_t value);

// The device's PWL evaluation of one accumulator.
std::int16_t pwl_eval(const std::vector<Gna2PwlSegment>& segments, std::int32_t x);

// y = floor(x * slope / 2^(8 * shift_code + 8)), saturated to 16 bits; with
// relu, negative accumulators give 0. Three segments.
std::vector<Gna2PwlSegment> linear_pwl(int shift_code, std::int16_t slope, bool relu);
// The unit line (slope 256, shift 8): the identity table.
inline std::vector<Gna2PwlSegment> identity_pwl() { return linear_pwl(0, 256, false); }

// Convolution of a 1 x length input with `filters` rows of filter_length
// weights, stride in elements: 32-bit accumulators, position-major.
std::vector<std::int32_t> convolve(const std::vector<std::int16_t>& input,
                                   const std::vector<std::int16_t>& weights,
                                   const std::vector<std::int32_t>& biases, int filters,
                                   int filter_length, int stride);

std::vector<std::int16_t> apply_pwl(const std::vector<Gna2PwlSegment>& segments,
                                    const std::vector<std::int32_t>& accumulators);

}  // namespace test
}  // namespace quorvex
