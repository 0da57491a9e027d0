// Per-request preparation of the AVX2 convolution. Defined in a file built
// for AVX2: call only from AVX2 code.
#pragma once

#include "kernels.h"

#include <cstddef>
#include <cstdint>

namespace gna2sim {
namespace convolution_prepare {

// Largest |value| of `count` values (32768 for -32768).
std::uint32_t max_abs(const std::int16_t* values, std::size_t count);

// sum |w| over `count` weights.
std::uint64_t l1_norm(const std::int16_t* weights, std::size_t count);

// hi[i] = input[i] >> 8 and lo[i] = input[i] & 255, so input = 256 * hi + lo.
void split_input(const std::int16_t* input, std::size_t count, std::int16_t* hi, std::int16_t* lo);

// Packs the group of 8 filters from `first` on (zero past K) into `packed`:
// pair_rows(F) rows of 8 words, word i of row j holding taps 2j and 2j + 1
// of filter first + i (the last row of an odd F holds (w, 0)). Returns the
// largest |w| of the group.
std::uint32_t pack_group(const ConvolutionArgs& args, std::size_t first, std::int32_t* packed);

}  // namespace convolution_prepare
}  // namespace gna2sim
