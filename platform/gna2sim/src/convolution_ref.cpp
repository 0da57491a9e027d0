// Reference convolution: the definition, spelled out.
#include "kernels.h"
#include "pwl.h"

namespace gna2sim {

// Accumulator width: each product in[.] * w[.] lies in [-2^30 + 2^15, 2^30],
// and a filter has F < 2^32 taps, so |sum| < 2^62; adding a 32-bit bias keeps
// it below 2^63. The 64-bit accumulator therefore never overflows, and the
// single saturation to 32 bits happens after the bias, as the device defines.
void convolution_ref(const ConvolutionArgs& args) {
  const std::uint64_t filter_count = args.filter_count;
  for (std::uint64_t position = 0; position < args.positions; ++position) {
    const std::int16_t* window = args.input + position * args.stride;
    for (std::uint64_t filter = 0; filter < filter_count; ++filter) {
      const std::int16_t* weights = args.filters + filter * args.filter_length;
      std::int64_t sum = 0;
      for (std::uint64_t tap = 0; tap < args.filter_length; ++tap) {
        sum += static_cast<std::int64_t>(window[tap]) * weights[tap];
      }
      const std::int32_t accumulator = saturate32(sum + args.biases[filter]);
      const std::uint64_t out = position * filter_count + filter;
      if (args.pwl.segments != nullptr) {
        args.output16[out] = pwl_ref(accumulator, args.pwl);
      } else {
        args.output32[out] = accumulator;
      }
    }
  }
}

}  // namespace gna2sim
