// Piecewise-linear activation of the software device.
#pragma once

#include "kernels.h"

#include <cstdint>

namespace gna2sim {

// The definition: base(k) = xBase & ~3, shift(k) = 8 * (xBase & 3) + 8; take
// the last segment k with base(k) <= x (segment 0 when there is none) and
// return sat16(yBase + (((int64)(x - base(k)) * Slope) >> shift(k))).
// A plain scan from the end: correct for any table, sorted or not.
std::int16_t pwl_ref(std::int32_t x, const PwlTable& table);

// The same value, found by binary search; valid only for tables whose bases
// never decrease (pwl_is_sorted).
std::int16_t pwl_sorted(std::int32_t x, const PwlTable& table);
bool pwl_is_sorted(const PwlTable& table);

// 32-bit saturation of a 64-bit sum; 16-bit saturation likewise.
constexpr std::int32_t saturate32(std::int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v));
}
constexpr std::int16_t saturate16(std::int64_t v) {
  return v > INT16_MAX ? INT16_MAX : (v < INT16_MIN ? INT16_MIN : static_cast<std::int16_t>(v));
}

}  // namespace gna2sim
