/*
 * Computes convolutions and piecewise linear activations in plain integer code, giving tests
 * values to compare with. convolve produces 32-bit accumulators, and apply_pwl turns each into a
 * 16-bit output through pwl_eval. linear_pwl builds the three-segment tables that pwl_eval can
 * read. The functions share no state; both saturation helpers clamp 64-bit intermediates instead
 * of letting them wrap.
 */
#include "support/gna_reference.h"

#include <algorithm>
#include <limits>

namespace quorvex {
namespace test {

std::int32_t sat32(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int16_t sat16(std::int64_t value) {
  if (value > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
  if (value < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(value);
}

// Needs at least one segment, in ascending order of base: the last one whose base is not above x
// wins. An x below all bases uses segment 0.
std::int16_t pwl_eval(const std::vector<Gna2PwlSegment>& segments, std::int32_t x) {
  std::size_t chosen = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const std::int64_t base = segments[k].xBase & ~3;
    if (base <= x) chosen = k;
  }
  const Gna2PwlSegment& segment = segments[chosen];
  const std::int64_t base = segment.xBase & ~3;
  // The low two bits of xBase hold the shift code and are masked out of the base: codes 0 to 3
  // mean shifts of 8, 16, 24 and 32.
  const int shift = 8 * (segment.xBase & 3) + 8;
  // Arithmetic shift of a 64-bit product: rounds towards minus infinity.
  const std::int64_t product = (static_cast<std::int64_t>(x) - base) * segment.Slope;
  return sat16(segment.yBase + (product >> shift));
}

// The slope must be positive, since it divides the span and the low end is taken as -span.
std::vector<Gna2PwlSegment> linear_pwl(int shift_code, std::int16_t slope, bool relu) {
  const int shift = 8 * shift_code + 8;
  const std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
  const std::int64_t last_base = std::numeric_limits<std::int32_t>::max() & ~3;
  // The accumulator at which the line leaves the 16-bit range, or the end of
  // the accumulators' range when it never does. Both are multiples of 2^shift
  // divided by the slope, so the segment bases keep y = floor(x * slope / 2^shift).
  const std::int64_t span = (std::int64_t{32768} << shift) / slope;
  // If the span reaches past the range, low equals int32_min and the first two segments share a
  // base; pwl_eval then picks the later one, the line.
  const std::int64_t low = relu ? 0 : std::max(-span, int32_min);
  const std::int64_t high = std::min(span, last_base);
  const auto y_at = [&](std::int64_t x) { return sat16((x * slope) >> shift); };
  const auto x_base = [&](std::int64_t base) {
    return static_cast<std::int32_t>((base & ~std::int64_t{3}) | shift_code);
  };
  std::vector<Gna2PwlSegment> segments(3);
  segments[0] = {x_base(int32_min), relu ? std::int16_t{0} : y_at(int32_min), 0};
  segments[1] = {x_base(low), y_at(low), slope};
  // Flat from here on. In the identity table y_at(32768) saturates to 32767.
  segments[2] = {x_base(high), y_at(high), 0};
  return segments;
}

std::vector<std::int32_t> convolve(const std::vector<std::int16_t>& input,
                                   const std::vector<std::int16_t>& weights,
                                   const std::vector<std::int32_t>& biases, int filters,
                                   int filter_length, int stride) {
  const int length = static_cast<int>(input.size());
  // Only whole windows count: length 8, filter length 3 and stride 2 give 5 / 2 + 1 = 3 positions.
  // The input must hold at least filter_length values.
  const int positions = (length - filter_length) / stride + 1;
  std::vector<std::int32_t> out(static_cast<std::size_t>(positions * filters));
  for (int position = 0; position < positions; ++position) {
    for (int filter = 0; filter < filters; ++filter) {
      // At most 2^16 products of two 16-bit values fit 64 bits many times over.
      std::int64_t acc = biases[static_cast<std::size_t>(filter)];
      for (int tap = 0; tap < filter_length; ++tap) {
        acc += static_cast<std::int64_t>(input[static_cast<std::size_t>(position * stride + tap)]) *
               weights[static_cast<std::size_t>(filter * filter_length + tap)];
      }
      // Saturation happens once, after the full sum, so a partial sum may leave the 32-bit range
      // and come back.
      out[static_cast<std::size_t>(position * filters + filter)] = sat32(acc);
    }
  }
  return out;
}

std::vector<std::int16_t> apply_pwl(const std::vector<Gna2PwlSegment>& segments,
                                    const std::vector<std::int32_t>& accumulators) {
  std::vector<std::int16_t> out;
  out.reserve(accumulators.size());
  for (std::int32_t acc : accumulators) out.push_back(pwl_eval(segments, acc));
  return out;
}

}  // namespace test
}  // namespace quorvex
