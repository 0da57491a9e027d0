// The PWL activation for 16 accumulators at once, the same values as
// pwl_ref. Include only from *_avx512.cpp files (see avx512_common.h).
//
// Segment search, for a table whose bases never decrease: the segment of x is
// the last k with base(k) <= x, or 0 when there is none. A branch-free binary
// search finds it: k = 0, then for steps 2^(n-1) .. 1, k += step where
// base(k + step) <= x. Tables of up to 32 segments are held in registers and
// probed with permutes (the bases padded with INT32_MAX, which no x passes
// but INT32_MAX itself, for which every real base passes too, so that k is
// clamped to count - 1); longer tables are probed with gathers. Unsorted
// tables go through the reference one value at a time.
//
// Evaluation in doubles, exactly, as in pwl_avx2.h: x - base lies in
// (-2^32, 2^32) and the slope in [-2^15, 2^15), so their product is an
// integer below 2^48 in magnitude, which a double holds exactly; scaling by
// 2^-shift is exact too, and rounding it towards minus infinity equals the
// arithmetic right shift of the definition. Adding yBase and clamping to
// the 16-bit range are exact as well.
#pragma once

#include "avx512_common.h"
#include "pwl.h"

#include <immintrin.h>

namespace gna2sim {
namespace {

class Pwl16 {
 public:
  static constexpr std::uint32_t kRegisterSegments = 32;

  explicit Pwl16(const PwlTable& table)
      : m_table(table), m_sorted(table.segments == nullptr || pwl_is_sorted(table)) {
    m_steps = 0;
    while ((std::uint64_t{1} << m_steps) < table.count) ++m_steps;
    if (table.segments == nullptr || !m_sorted || table.count > kRegisterSegments) return;
    alignas(64) std::int32_t bases[kRegisterSegments], x_base[kRegisterSegments] = {}, y_and_slope[kRegisterSegments] = {};
    for (std::uint32_t s = 0; s < kRegisterSegments; ++s) {
      if (s < table.count) {
        __builtin_memcpy(&x_base[s], &table.segments[s].xBase, 4);
        __builtin_memcpy(&y_and_slope[s], &table.segments[s].yBase, 4);  // yBase, then Slope
        bases[s] = static_cast<std::int32_t>(static_cast<std::uint32_t>(x_base[s]) & ~3u);
      } else {
        bases[s] = INT32_MAX;
      }
    }
    for (int v = 0; v < 2; ++v) {
      m_bases[v] = _mm512_load_si512(bases + 16 * v);
      m_x_base[v] = _mm512_load_si512(x_base + 16 * v);
      m_y_and_slope[v] = _mm512_load_si512(y_and_slope + 16 * v);
    }
    m_registers = true;
  }

  // Activations of the 16 accumulators in `x`.
  __m256i apply(__m512i x) const {
    if (!m_sorted) {
      alignas(64) std::int32_t values[16];
      alignas(32) std::int16_t results[16];
      _mm512_store_si512(values, x);
      for (int i = 0; i < 16; ++i) results[i] = pwl_ref(values[i], m_table);
      return _mm256_load_si256(reinterpret_cast<const __m256i*>(results));
    }
    __m512i x_base, y_and_slope;
    if (m_registers) {
      __m512i k = _mm512_setzero_si512();
      for (std::uint32_t level = m_steps; level-- > 0;) {
        const __m512i step = _mm512_set1_epi32(static_cast<int>(1u << level));
        const __m512i probe = _mm512_add_epi32(k, step);
        const __m512i base = _mm512_permutex2var_epi32(m_bases[0], probe, m_bases[1]);
        k = _mm512_mask_add_epi32(k, _mm512_cmple_epi32_mask(base, x), k, step);
      }
      k = _mm512_min_epi32(k, _mm512_set1_epi32(static_cast<int>(m_table.count - 1)));
      x_base = _mm512_permutex2var_epi32(m_x_base[0], k, m_x_base[1]);
      y_and_slope = _mm512_permutex2var_epi32(m_y_and_slope[0], k, m_y_and_slope[1]);
    } else {
      const int* words = reinterpret_cast<const int*>(m_table.segments);
      const __m512i count = _mm512_set1_epi32(static_cast<int>(m_table.count));
      const __m512i clear_low = _mm512_set1_epi32(~3);
      __m512i k = _mm512_setzero_si512();
      for (std::uint32_t level = m_steps; level-- > 0;) {
        const __m512i step = _mm512_set1_epi32(static_cast<int>(1u << level));
        const __m512i probe = _mm512_add_epi32(k, step);
        const __mmask16 inside = _mm512_cmplt_epi32_mask(probe, count);
        const __m512i raw = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), inside, probe, words, 8);
        const __m512i base = _mm512_and_si512(raw, clear_low);
        k = _mm512_mask_add_epi32(k, inside & _mm512_cmple_epi32_mask(base, x), k, step);
      }
      x_base = _mm512_i32gather_epi32(k, words, 8);
      y_and_slope = _mm512_i32gather_epi32(k, words + 1, 8);
    }
    const __m256i low = evaluate(_mm512_castsi512_si256(x), _mm512_castsi512_si256(x_base),
                                 _mm512_castsi512_si256(y_and_slope));
    const __m256i high = evaluate(_mm512_extracti64x4_epi64(x, 1), _mm512_extracti64x4_epi64(x_base, 1),
                                  _mm512_extracti64x4_epi64(y_and_slope, 1));
    // Both already within the 16-bit range.
    return _mm512_cvtepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1));
  }

 private:
  // Eight lanes: sat16(yBase + floor((x - base) * slope / 2^shift)).
  static __m256i evaluate(__m256i x, __m256i x_base, __m256i y_and_slope) {
    const __m256i base = _mm256_and_si256(x_base, _mm256_set1_epi32(~3));
    // -(8 * (xBase & 3) + 8), the power of two to scale by.
    const __m256i shift = _mm256_sub_epi32(_mm256_set1_epi32(-8),
                                           _mm256_slli_epi32(_mm256_and_si256(x_base, _mm256_set1_epi32(3)), 3));
    const __m512d offset = _mm512_sub_pd(_mm512_cvtepi32_pd(x), _mm512_cvtepi32_pd(base));
    const __m512d slope = _mm512_cvtepi32_pd(_mm256_srai_epi32(y_and_slope, 16));
    const __m512d y_base = _mm512_cvtepi32_pd(_mm256_srai_epi32(_mm256_slli_epi32(y_and_slope, 16), 16));
    const __m512d scaled = _mm512_scalef_pd(_mm512_mul_pd(offset, slope), _mm512_cvtepi32_pd(shift));
    const __m512d floored = _mm512_roundscale_pd(scaled, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d y = _mm512_min_pd(_mm512_max_pd(_mm512_add_pd(y_base, floored), _mm512_set1_pd(-32768.0)),
                                    _mm512_set1_pd(32767.0));
    return _mm512_cvttpd_epi32(y);
  }

  const PwlTable& m_table;
  bool m_sorted;
  bool m_registers = false;  // the table lies in the registers below
  std::uint32_t m_steps;     // binary search steps: 2^m_steps >= count
  __m512i m_bases[2];
  __m512i m_x_base[2];
  __m512i m_y_and_slope[2];
};

}  // namespace
}  // namespace gna2sim
