// Per-request preparation of the AVX2 convolution: the input bound, the
// filter norms, the split input of the exact path and the packed filters
// (see convolution_avx2.cpp for how they are used).
//
// Compiled with -mavx2, and called only from the AVX2 convolution.
#include "convolution_prepare_avx2.h"

#include "avx2_common.h"
#include "convolution_layout.h"

#include <immintrin.h>

namespace gna2sim {
namespace convolution_prepare {
namespace {

constexpr std::size_t kVectorTaps = 16;
constexpr std::size_t kLanes = kConvolutionLanes;

std::int32_t pair_word(std::int16_t first, std::int16_t second) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(first)) |
                                   static_cast<std::uint32_t>(static_cast<std::uint16_t>(second)) << 16);
}

}  // namespace

// Largest |value| of `count` values (32768 for -32768).
std::uint32_t max_abs(const std::int16_t* values, std::size_t count) {
  __m256i best = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + kVectorTaps <= count; i += kVectorTaps) best = _mm256_max_epu16(best, _mm256_abs_epi16(load(values + i)));
  alignas(32) std::uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best);
  std::uint32_t result = 0;
  for (std::uint16_t lane : lanes) result = lane > result ? lane : result;
  for (; i < count; ++i) {
    const std::int32_t v = values[i];
    const std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
    result = magnitude > result ? magnitude : result;
  }
  return result;
}

// sum |w| of one filter. |w| - 32768 lies in [-32768, 0]; vpmaddwd sums
// pairs of those into 32-bit lanes, which are flushed to 64 bits before they
// could overflow; the 32768 per tap is added back at the end.
std::uint64_t l1_norm(const std::int16_t* weights, std::size_t count) {
  constexpr std::size_t kFlushSteps = 1 << 14;  // 2^14 * 2 * 32768 = 2^30 per lane
  const __m256i offset = _mm256_set1_epi16(static_cast<std::int16_t>(-32768));
  const __m256i ones = _mm256_set1_epi16(1);
  std::int64_t shifted = 0;
  std::size_t i = 0;
  while (i + kVectorTaps <= count) {
    __m256i lanes = _mm256_setzero_si256();
    for (std::size_t step = 0; step < kFlushSteps && i + kVectorTaps <= count; ++step, i += kVectorTaps) {
      const __m256i magnitude = _mm256_add_epi16(_mm256_abs_epi16(load(weights + i)), offset);
      lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(magnitude, ones));
    }
    alignas(32) std::int32_t parts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), lanes);
    for (std::int32_t part : parts) shifted += part;
  }
  std::uint64_t result = static_cast<std::uint64_t>(shifted + static_cast<std::int64_t>(i) * 32768);
  for (; i < count; ++i) {
    const std::int32_t v = weights[i];
    result += static_cast<std::uint32_t>(v < 0 ? -v : v);
  }
  return result;
}

void split_input(const std::int16_t* input, std::size_t count, std::int16_t* hi, std::int16_t* lo) {
  const __m256i low_byte = _mm256_set1_epi16(0xff);
  std::size_t i = 0;
  for (; i + kVectorTaps <= count; i += kVectorTaps) {
    const __m256i v = load(input + i);
    store(hi + i, _mm256_srai_epi16(v, 8));
    store(lo + i, _mm256_and_si256(v, low_byte));
  }
  for (; i < count; ++i) {
    hi[i] = static_cast<std::int16_t>(input[i] >> 8);
    lo[i] = static_cast<std::int16_t>(input[i] & 0xff);
  }
}

// Packs the group of 8 filters from `first` on (zero past K) into `packed`:
// 8 x 8 tiles of pair words transposed in registers, the rest one by one.
// Returns the largest |w| of the group (32768 for -32768).
std::uint32_t pack_group(const ConvolutionArgs& args, std::size_t first, std::int32_t* packed) {
  const std::size_t length = args.filter_length, count = args.filter_count;
  const std::size_t full_pairs = length / 2, tiled_pairs = full_pairs / kLanes * kLanes;
  const std::size_t present = count - first < kLanes ? count - first : kLanes;
  const std::int16_t* rows[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) rows[i] = args.filters + (first + (i < present ? i : 0)) * length;
  __m256i largest = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  auto row = [&](std::size_t i, std::size_t pair) {
    const __m256i r = i < present ? load(rows[i] + 2 * pair) : zero;
    largest = _mm256_max_epu16(largest, _mm256_abs_epi16(r));
    return r;
  };
  // Rows 0-3 and 4-7 of a tile are interleaved separately, so that few
  // vectors are live at once.
  auto half_tile = [&](std::size_t first_row, std::size_t pair, __m256i (&u)[4]) {
    const __m256i r0 = row(first_row, pair), r1 = row(first_row + 1, pair);
    const __m256i r2 = row(first_row + 2, pair), r3 = row(first_row + 3, pair);
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1), t1 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi32(r2, r3), t3 = _mm256_unpackhi_epi32(r2, r3);
    u[0] = _mm256_unpacklo_epi64(t0, t2);
    u[1] = _mm256_unpackhi_epi64(t0, t2);
    u[2] = _mm256_unpacklo_epi64(t1, t3);
    u[3] = _mm256_unpackhi_epi64(t1, t3);
  };
  for (std::size_t pair = 0; pair < tiled_pairs; pair += kLanes) {
    __m256i top[4], bottom[4];
    half_tile(0, pair, top);
    half_tile(4, pair, bottom);
    std::int32_t* out = packed + pair * kLanes;
    for (std::size_t i = 0; i < 4; ++i) {
      store(out + i * kLanes, _mm256_permute2x128_si256(top[i], bottom[i], 0x20));
      store(out + (i + 4) * kLanes, _mm256_permute2x128_si256(top[i], bottom[i], 0x31));
    }
  }
  alignas(32) std::uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), largest);
  std::uint32_t result = 0;
  for (std::uint16_t lane : lanes) result = lane > result ? lane : result;
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::int16_t* w = rows[i];
    const bool real = i < present;
    for (std::size_t pair = tiled_pairs; pair < full_pairs; ++pair) {
      packed[pair * kLanes + i] = real ? pair_word(w[2 * pair], w[2 * pair + 1]) : 0;
    }
    if (length % 2 != 0) packed[full_pairs * kLanes + i] = real ? pair_word(w[length - 1], 0) : 0;
    for (std::size_t tap = 2 * tiled_pairs; real && tap < length; ++tap) {
      const std::int32_t v = w[tap];
      const std::uint32_t magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
      result = magnitude > result ? magnitude : result;
    }
  }
  return result;
}

}  // namespace convolution_prepare
}  // namespace gna2sim
