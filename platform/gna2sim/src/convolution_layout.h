// Scratch layout of the vectorised convolution, shared by the kernel (built
// for AVX2) and the plan builder (built for the base ISA). Internal linkage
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
constexpr std::size_t convolution_scratch(std::size_t input_length, std::size_t filters,
                                          std::size_t filter_length) {
  return packed_filter_bytes(filters, filter_length) + fast_flag_bytes(filters) + input_length * 2 * 2;
}

}  // namespace
}  // namespace gna2sim
