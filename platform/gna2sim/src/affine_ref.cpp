// Reference element-wise (diagonal) affine transform.
#include "kernels.h"
#include "pwl.h"

namespace gna2sim {

// One product of two 16-bit values plus a 32-bit bias needs at most 32 bits
// of magnitude, so the 64-bit sum is exact before the saturation.
void affine_ref(const AffineArgs& args) {
  for (std::uint64_t row = 0; row < args.rows; ++row) {
    for (std::uint64_t column = 0; column < args.columns; ++column) {
      const std::uint64_t element = row * args.columns + column;
      const std::int64_t sum =
          static_cast<std::int64_t>(args.weights[row]) * args.input[element] + args.biases[row];
      const std::int32_t accumulator = saturate32(sum);
      if (args.pwl.segments != nullptr) {
        args.output16[element] = pwl_ref(accumulator, args.pwl);
      } else {
        args.output32[element] = accumulator;
      }
    }
  }
}

}  // namespace gna2sim
