// Preparation passes of the AVX-512 convolution: the input bound, the
// filter norms, the split input of the exact path, the check that the
// filters are those packed last time, and the packing itself (see
// convolution_avx512.cpp for how they are used).
//
// Compiled for AVX-512, and called only from the AVX-512 convolution.
#include "convolution_prepare_avx512.h"

#include "avx512_common.h"
#include "convolution_layout.h"

#include <immintrin.h>

namespace gna2sim {
namespace convolution_prepare_avx512 {
namespace {

constexpr std::size_t kVectorWords = 32;
constexpr std::size_t kLanes = kWideLanes;

// 16 x 16 32-bit words: rows[i] word c to out[c] word i.
void transpose16x16(const __m512i (&rows)[kLanes], __m512i (&out)[kLanes]) {
  __m512i t[kLanes], u[kLanes];
  for (std::size_t i = 0; i < kLanes; i += 2) {
    t[i] = _mm512_unpacklo_epi32(rows[i], rows[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(rows[i], rows[i + 1]);
  }
  // u[4q + e], 128-bit lane j: word 4j + e of rows 4q .. 4q + 3.
  for (std::size_t q = 0; q < 4; ++q) {
    const __m512i* s = t + 4 * q;
    u[4 * q + 0] = _mm512_unpacklo_epi64(s[0], s[2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(s[0], s[2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(s[1], s[3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(s[1], s[3]);
  }
  // A 4 x 4 transpose of 128-bit lanes for each e.
  for (std::size_t e = 0; e < 4; ++e) {
    const __m512i a = _mm512_shuffle_i32x4(u[e], u[4 + e], 0x44), b = _mm512_shuffle_i32x4(u[e], u[4 + e], 0xee);
    const __m512i c = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0x44);
    const __m512i d = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0xee);
    out[e] = _mm512_shuffle_i32x4(a, c, 0x88);
    out[4 + e] = _mm512_shuffle_i32x4(a, c, 0xdd);
    out[8 + e] = _mm512_shuffle_i32x4(b, d, 0x88);
    out[12 + e] = _mm512_shuffle_i32x4(b, d, 0xdd);
  }
}

}  // namespace

std::uint32_t max_abs(const std::int16_t* values, std::size_t count) {
  // Four maxima side by side: one chain of vpmaxuw would take a cycle per vector.
  __m512i best4[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  std::size_t i = 0;
  for (; i + 4 * kVectorWords <= count; i += 4 * kVectorWords) {
    for (int k = 0; k < 4; ++k) best4[k] = _mm512_max_epu16(best4[k], _mm512_abs_epi16(load512(values + i + k * kVectorWords)));
  }
  __m512i best = _mm512_max_epu16(_mm512_max_epu16(best4[0], best4[1]), _mm512_max_epu16(best4[2], best4[3]));
  for (; i + kVectorWords <= count; i += kVectorWords) best = _mm512_max_epu16(best, _mm512_abs_epi16(load512(values + i)));
  if (i < count) {
    const __m512i tail = _mm512_maskz_loadu_epi16(first_lanes32(count - i), values + i);
    best = _mm512_max_epu16(best, _mm512_abs_epi16(tail));
  }
  return largest_word(best);
}

// |w| - 32768 lies in [-32768, 0]; vpdpwssd with ones sums pairs of those
// into 32-bit lanes, which are flushed to 64 bits before they could
// overflow; the 32768 per word is added back at the end. The zeros past the
// end of a masked load add -32768 like every word, and the 32768 added back
// counts whole vectors, so they cancel.
std::uint64_t l1_norm(const std::int16_t* weights, std::size_t count) {
  constexpr std::size_t kFlushSteps = 1 << 14;  // 2^14 * 2 * 32768 = 2^30 per lane
  const __m512i offset = _mm512_set1_epi16(static_cast<std::int16_t>(-32768));
  const __m512i ones = _mm512_set1_epi16(1);
  std::int64_t shifted = 0;
  std::size_t i = 0;
  while (i < count) {
    __m512i lanes = _mm512_setzero_si512();
    for (std::size_t step = 0; step < kFlushSteps && i < count; ++step, i += kVectorWords) {
      const __m512i w = _mm512_maskz_loadu_epi16(first_lanes32(count - i), weights + i);
      lanes = _mm512_dpwssd_epi32(lanes, _mm512_add_epi16(_mm512_abs_epi16(w), offset), ones);
    }
    shifted += _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(lanes)),
                                                        _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(lanes, 1))));
  }
  // i is now count rounded up to whole vectors, every word of which was
  // counted with its 32768.
  return static_cast<std::uint64_t>(shifted + static_cast<std::int64_t>(i) * 32768);
}

// As l1_norm, one 32-bit vector per filter. Every term is <= 0, and a
// filter's 16 lanes together reach at most 32768 * (length rounded up to
// 32) <= 2^31 in magnitude, which -2^31 still holds: nothing wraps. The transpose puts word c of filter i's vector into lane i of
// vector c, and the sum of those vectors is every filter's total at once.
std::uint64_t largest_l1_norm(const std::int16_t* rows, std::size_t present, std::size_t row_length,
                              std::size_t length) {
  const __m512i offset = _mm512_set1_epi16(static_cast<std::int16_t>(-32768));
  const __m512i ones = _mm512_set1_epi16(1);
  __m512i sums[kLanes], columns[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) {
    sums[i] = _mm512_setzero_si512();
    if (i >= present) continue;
    const std::int16_t* row = rows + i * row_length;
    for (std::size_t tap = 0; tap < length; tap += kVectorWords) {
      const __m512i w = _mm512_maskz_loadu_epi16(first_lanes32(length - tap), row + tap);
      sums[i] = _mm512_dpwssd_epi32(sums[i], _mm512_add_epi16(_mm512_abs_epi16(w), offset), ones);
    }
  }
  transpose16x16(sums, columns);
  __m512i totals = columns[0];
  for (std::size_t c = 1; c < kLanes; ++c) totals = _mm512_add_epi32(totals, columns[c]);
  // Every word read, the zeros past the end included, gave -32768.
  const std::size_t read = (length + kVectorWords - 1) / kVectorWords * kVectorWords;
  const __m512i back = _mm512_set1_epi64(static_cast<std::int64_t>(read) * 32768);
  const __m512i low = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(totals)), back);
  const __m512i high = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(totals, 1)), back);
  const __mmask16 lanes = first_lanes16(present);
  const std::int64_t largest_low = _mm512_mask_reduce_max_epi64(static_cast<__mmask8>(lanes & 0xff), low);
  const std::int64_t largest_high = _mm512_mask_reduce_max_epi64(static_cast<__mmask8>(lanes >> 8), high);
  return static_cast<std::uint64_t>(largest_low > largest_high ? largest_low : largest_high);
}

void column_halves(const std::int16_t* filters, std::size_t count, std::size_t length, std::int16_t* halves) {
  for (std::size_t tap = 0; tap < length; tap += kVectorWords) {
    const __mmask32 mask = first_lanes32(length - tap);
    __m512i largest = _mm512_setzero_si512();
    for (std::size_t k = 0; k < count; ++k) {
      largest = _mm512_max_epu16(largest, _mm512_abs_epi16(_mm512_maskz_loadu_epi16(mask, filters + k * length + tap)));
    }
    // vpavgw rounds up: (m + 1) >> 1, at most 16384 (|-32768| reads as 32768).
    store512(halves + tap, _mm512_avg_epu16(largest, _mm512_setzero_si512()));
  }
}

void split_input(const std::int16_t* input, std::size_t count, std::int16_t* hi, std::int16_t* lo) {
  const __m512i low_byte = _mm512_set1_epi16(0xff);
  for (std::size_t i = 0; i < count; i += kVectorWords) {
    const __mmask32 mask = first_lanes32(count - i);
    const __m512i v = _mm512_maskz_loadu_epi16(mask, input + i);
    _mm512_mask_storeu_epi16(hi + i, mask, _mm512_srai_epi16(v, 8));
    _mm512_mask_storeu_epi16(lo + i, mask, _mm512_and_si512(v, low_byte));
  }
}

bool same_words(const std::int16_t* a, const std::int16_t* b, std::size_t count) {
  constexpr std::size_t kStep = 4 * kVectorWords;
  __m512i differ = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + kStep <= count; i += kStep) {
    // differ |= a ^ b in one instruction: 0xf6 is A | (B ^ C).
    differ = _mm512_ternarylogic_epi64(differ, load512(a + i), load512(b + i), 0xf6);
    differ = _mm512_ternarylogic_epi64(differ, load512(a + i + 32), load512(b + i + 32), 0xf6);
    differ = _mm512_ternarylogic_epi64(differ, load512(a + i + 64), load512(b + i + 64), 0xf6);
    differ = _mm512_ternarylogic_epi64(differ, load512(a + i + 96), load512(b + i + 96), 0xf6);
  }
  for (; i < count; i += kVectorWords) {
    const __mmask32 mask = first_lanes32(count - i);
    differ = _mm512_ternarylogic_epi64(differ, _mm512_maskz_loadu_epi16(mask, a + i),
                                       _mm512_maskz_loadu_epi16(mask, b + i), 0xf6);
  }
  return _mm512_test_epi64_mask(differ, differ) == 0;
}

// 16 x 16 tiles of pair words (16 filters by 32 taps) transposed in
// registers; taps past F and filters past K load as zeros.
std::uint64_t pack_group(const ConvolutionArgs& args, std::size_t first, std::int32_t* packed) {
  const std::size_t length = args.filter_length, count = args.filter_count;
  const std::size_t present = count - first < kLanes ? count - first : kLanes;
  const std::size_t rows_out = pair_rows(length);
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < present; ++i) {
    const std::uint64_t norm = l1_norm(args.filters + (first + i) * length, length);
    largest = norm > largest ? norm : largest;
  }
  for (std::size_t tap = 0; tap < length; tap += kVectorWords) {
    const __mmask32 mask = first_lanes32(length - tap);
    __m512i rows[kLanes], out[kLanes];
    for (std::size_t i = 0; i < kLanes; ++i) {
      rows[i] = i < present ? _mm512_maskz_loadu_epi16(mask, args.filters + (first + i) * length + tap)
                            : _mm512_setzero_si512();
    }
    transpose16x16(rows, out);
    const std::size_t row = tap / 2;
    for (std::size_t c = 0; c < kLanes && row + c < rows_out; ++c) store512(packed + (row + c) * kLanes, out[c]);
  }
  return largest;
}

}  // namespace convolution_prepare_avx512
}  // namespace gna2sim
