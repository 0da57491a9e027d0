// Piecewise-linear activation: the reference definition and a search for
// sorted tables that returns the same values.
#include "pwl.h"

namespace gna2sim {
namespace {

// xBase & ~3 keeps the sign: a negative base rounds down to a multiple of 4.
std::int32_t segment_base(const Gna2PwlSegment& segment) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(segment.xBase) & ~3u);
}

std::int16_t evaluate(std::int32_t x, const Gna2PwlSegment& segment) {
  const std::int64_t offset = static_cast<std::int64_t>(x) - segment_base(segment);
  const unsigned shift = 8u * (static_cast<std::uint32_t>(segment.xBase) & 3u) + 8u;
  // |offset| < 2^33 and |Slope| <= 2^15, so the product fits in 49 bits; the
  // shift is arithmetic (it rounds towards minus infinity).
  const std::int64_t scaled = (offset * segment.Slope) >> shift;
  return saturate16(segment.yBase + scaled);
}

}  // namespace

std::int16_t pwl_ref(std::int32_t x, const PwlTable& table) {
  std::uint32_t chosen = 0;
  for (std::uint32_t segment = table.count; segment-- > 0;) {
    if (segment_base(table.segments[segment]) <= x) {
      chosen = segment;
      break;
    }
  }
  return evaluate(x, table.segments[chosen]);
}

bool pwl_is_sorted(const PwlTable& table) {
  for (std::uint32_t segment = 1; segment < table.count; ++segment) {
    if (segment_base(table.segments[segment]) < segment_base(table.segments[segment - 1])) {
      return false;
    }
  }
  return true;
}

std::int16_t pwl_sorted(std::int32_t x, const PwlTable& table) {
  // First segment whose base is above x; the one before it is the last with
  // base <= x (bases never decrease).
  std::uint32_t low = 0, high = table.count;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (segment_base(table.segments[middle]) <= x) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return evaluate(x, table.segments[low == 0 ? 0 : low - 1]);
}

}  // namespace gna2sim
