// Scratch layout of the vectorised convolutions, shared by the kernels (built
// for AVX2 and AVX-512) and the plan builder (built for the base ISA). Internal linkage
// on purpose: each file gets its own copy compiled for its own ISA.
#pragma once

#include <cstddef>

namespace gna2sim {
namespace {

constexpr std::size_t kConvolutionLanes = 8;  // filters per vector

constexpr std::size_t padded_filters(std::size_t filters) {
  return (filters + kConvolutionLanes - 1) / kConvolutionLanes * kConvolutionLanes;
}
constexpr std::size_t pair_rows(std::size_t filter_length) { return (filter_length + 1) / 2; }

// Packed filters: pair_rows(F) rows of padded_filters(K) 32-bit words.
constexpr std::size_t packed_filter_bytes(std::size_t filters, std::size_t filter_length) {
  return pair_rows(filter_length) * padded_filters(filters) * 4;
}
// One flag per group of 8 filters, rounded to 32 bytes.
constexpr std::size_t fast_flag_bytes(std::size_t filters) {
  return (padded_filters(filters) / kConvolutionLanes + 31) / 32 * 32;
}
// Packed filters, flags, then the input split in two 16-bit halves.
constexpr std::size_t avx2_scratch(std::size_t input_length, std::size_t filters, std::size_t filter_length) {
  return packed_filter_bytes(filters, filter_length) + fast_flag_bytes(filters) + input_length * 2 * 2;
}

// The AVX-512 kernel's part, after the AVX2 kernel's (each variant keeps to
// its own, so a forced switch between them never reads the other's data).
// It holds what stays valid from one call to the next (a header, a copy of
// the filters as last packed, the packed filters in groups of 16, the norm
// of each group), then the split input of the exact path, the column
// maxima of the few-positions bound (F words, rounded up to 32-word
// vectors), the column maxima of all the packed filters (as many words,
// kept with the packing) and one flag byte per input word for the positions
// of the many-positions bound that may wrap.
constexpr std::size_t kWideLanes = 16;  // filters per zmm vector
constexpr std::size_t round64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }
constexpr std::size_t wide_padded_filters(std::size_t filters) {
  return (filters + kWideLanes - 1) / kWideLanes * kWideLanes;
}
constexpr std::size_t wide_groups(std::size_t filters) { return wide_padded_filters(filters) / kWideLanes; }
constexpr std::size_t kWideHeaderBytes = 64;
constexpr std::size_t wide_filter_copy_bytes(std::size_t filters, std::size_t filter_length) {
  return round64(filters * filter_length * 2);
}
constexpr std::size_t wide_packed_bytes(std::size_t filters, std::size_t filter_length) {
  return pair_rows(filter_length) * wide_padded_filters(filters) * 4;
}
constexpr std::size_t wide_norm_bytes(std::size_t filters) { return round64(wide_groups(filters) * 8); }
constexpr std::size_t avx512_scratch(std::size_t input_length, std::size_t filters, std::size_t filter_length) {
  return kWideHeaderBytes + wide_filter_copy_bytes(filters, filter_length) + wide_packed_bytes(filters, filter_length) +
         wide_norm_bytes(filters) + round64(input_length * 2) * 2 + round64(filter_length * 2) * 2 +
         round64(input_length);
}

constexpr std::size_t avx512_scratch_offset(std::size_t input_length, std::size_t filters,
                                            std::size_t filter_length) {
  return round64(avx2_scratch(input_length, filters, filter_length));
}

constexpr std::size_t convolution_scratch(std::size_t input_length, std::size_t filters,
                                          std::size_t filter_length) {
  return avx512_scratch_offset(input_length, filters, filter_length) +
         avx512_scratch(input_length, filters, filter_length);
}

}  // namespace
}  // namespace gna2sim
