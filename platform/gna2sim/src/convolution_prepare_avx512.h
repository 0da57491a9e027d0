// Preparation passes of the AVX-512 convolution. Defined in a file built for
// AVX-512: call only from AVX-512 code.
#pragma once

#include "kernels.h"

#include <cstddef>
#include <cstdint>

namespace gna2sim {
namespace convolution_prepare_avx512 {

// Largest |value| of `count` values (32768 for -32768).
std::uint32_t max_abs(const std::int16_t* values, std::size_t count);

// sum |w| over `count` weights.
std::uint64_t l1_norm(const std::int16_t* weights, std::size_t count);

// max over k < present of sum_j |rows[k * row_length + j]|, j < length
// (present <= 16, length < 2^16): the l1 bound of a group of filters read
// as they lie, in one pass over them.
std::uint64_t largest_l1_norm(const std::int16_t* rows, std::size_t present, std::size_t row_length,
                              std::size_t length);

// halves[j] = ceil(max_k |filters[k * length + j]| / 2) over the `count`
// filters, j < length, and zeros up to the end of the last 32-word vector.
void column_halves(const std::int16_t* filters, std::size_t count, std::size_t length, std::int16_t* halves);

// hi[i] = input[i] >> 8 and lo[i] = input[i] & 255, so input = 256 * hi + lo.
void split_input(const std::int16_t* input, std::size_t count, std::int16_t* hi, std::int16_t* lo);

// True when the `count` words at a and b are equal.
bool same_words(const std::int16_t* a, const std::int16_t* b, std::size_t count);

// Packs the group of 16 filters from `first` on (zero past K) into `packed`:
// pair_rows(F) rows of 16 words, word i of row j holding taps 2j and 2j + 1
// of filter first + i (the last row of an odd F holds (w, 0)). Returns the
// largest l1 norm of the group's filters.
std::uint64_t pack_group(const ConvolutionArgs& args, std::size_t first, std::int32_t* packed);

}  // namespace convolution_prepare_avx512
}  // namespace gna2sim
