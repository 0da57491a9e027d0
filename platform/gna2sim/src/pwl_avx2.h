// The PWL activation for 8 accumulators at once, the same values as pwl_ref.
// Include only from *_avx2.cpp files (see avx2_common.h).
//
// Segment search: for a table whose bases never decrease, the segment of x is
// (number of bases <= x) - 1, or 0 when that is -1. Up to kScanSegments the
// bases are counted against all lanes at once; longer tables are searched
// with gathers; unsorted tables go through the reference one value at a time.
// Tables of up to kRegisterSegments segments are read with permutes from
// registers, longer ones with gathers.
//
// Evaluation in doubles, exactly: x - base lies in (-2^32, 2^32) and the slope
// in [-2^15, 2^15), so their product is an integer below 2^48 in magnitude,
// which a double holds exactly; multiplying by 2^-shift is exact too, and
// floor() of it equals the arithmetic right shift of the definition. Adding
// yBase and clamping to the 16-bit range are exact as well.
#pragma once

#include "avx2_common.h"
#include "pwl.h"

#include <immintrin.h>

namespace gna2sim {
namespace {

constexpr std::uint32_t kScanSegments = 64;
constexpr std::uint32_t kRegisterSegments = 32;

class Pwl8 {
 public:
  explicit Pwl8(const PwlTable& table) : m_table(table), m_sorted(pwl_is_sorted(table)) {
    m_scan = m_sorted && table.count <= kScanSegments;
    for (std::uint32_t s = 0; m_scan && s < table.count; ++s) {
      m_bases[s] = static_cast<std::int32_t>(static_cast<std::uint32_t>(table.segments[s].xBase) & ~3u);
    }
    if (m_sorted && table.count <= kRegisterSegments) {
      m_vectors = (table.count + 7) / 8;
      alignas(32) std::int32_t words[2][kRegisterSegments] = {};
      for (std::uint32_t s = 0; s < table.count; ++s) {
        __builtin_memcpy(&words[0][s], &table.segments[s].xBase, 4);
        __builtin_memcpy(&words[1][s], &table.segments[s].yBase, 4);  // yBase, then Slope
      }
      for (std::uint32_t v = 0; v < m_vectors; ++v) {
        m_x_base[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&words[0][8 * v]));
        m_y_and_slope[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(&words[1][8 * v]));
      }
    }
  }

  // Activations of the 8 accumulators in `x`.
  __m128i apply(__m256i x) const {
    if (!m_sorted) {
      alignas(32) std::int32_t values[8];
      alignas(16) std::int16_t results[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(values), x);
      for (int i = 0; i < 8; ++i) results[i] = pwl_ref(values[i], m_table);
      return _mm_load_si128(reinterpret_cast<const __m128i*>(results));
    }
    const __m256i index = m_scan ? scan(x) : search(x);
    __m256i x_base, y_and_slope;
    if (m_vectors > 0) {
      x_base = lookup(m_x_base, index);
      y_and_slope = lookup(m_y_and_slope, index);
    } else {
      const int* words = reinterpret_cast<const int*>(m_table.segments);
      x_base = _mm256_i32gather_epi32(words, index, 8);
      y_and_slope = _mm256_i32gather_epi32(words + 1, index, 8);
    }
    const __m128i low = evaluate(_mm256_castsi256_si128(x), _mm256_castsi256_si128(x_base),
                                 _mm256_castsi256_si128(y_and_slope));
    const __m128i high = evaluate(_mm256_extracti128_si256(x, 1), _mm256_extracti128_si256(x_base, 1),
                                  _mm256_extracti128_si256(y_and_slope, 1));
    return _mm_packs_epi32(low, high);  // both already within the 16-bit range
  }

 private:
  // table[index] for indexes below 8 * m_vectors: vpermd reads the low three
  // bits, and each later vector takes over the lanes whose index reaches it.
  __m256i lookup(const __m256i* table, __m256i index) const {
    __m256i result = _mm256_permutevar8x32_epi32(table[0], index);
    for (std::uint32_t v = 1; v < m_vectors; ++v) {
      const __m256i reaches = _mm256_cmpgt_epi32(index, _mm256_set1_epi32(static_cast<int>(8 * v - 1)));
      result = _mm256_blendv_epi8(result, _mm256_permutevar8x32_epi32(table[v], index), reaches);
    }
    return result;
  }

  // Number of bases <= x, minus one, at least 0.
  __m256i scan(__m256i x) const {
    __m256i above = _mm256_setzero_si256();  // minus the number of bases > x
    for (std::uint32_t s = 0; s < m_table.count; ++s) {
      above = _mm256_add_epi32(above, _mm256_cmpgt_epi32(_mm256_set1_epi32(m_bases[s]), x));
    }
    const __m256i at_or_below = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(m_table.count)), above);
    return _mm256_max_epi32(_mm256_sub_epi32(at_or_below, _mm256_set1_epi32(1)), _mm256_setzero_si256());
  }

  // The same by binary search: the first segment whose base is above x.
  __m256i search(__m256i x) const {
    const int* words = reinterpret_cast<const int*>(m_table.segments);
    const __m256i clear_low = _mm256_set1_epi32(~3);
    __m256i low = _mm256_setzero_si256();
    __m256i size = _mm256_set1_epi32(static_cast<int>(m_table.count));  // candidates left, per lane
    for (std::uint32_t left = m_table.count; left > 0; left /= 2) {
      // Lanes with size > 0 probe middle = low + size / 2.
      const __m256i half = _mm256_srli_epi32(size, 1);
      const __m256i middle = _mm256_add_epi32(low, half);
      const __m256i active = _mm256_cmpgt_epi32(size, _mm256_setzero_si256());
      const __m256i probe = _mm256_and_si256(middle, active);
      const __m256i base = _mm256_and_si256(_mm256_i32gather_epi32(words, probe, 8), clear_low);
      const __m256i go_right = _mm256_andnot_si256(_mm256_cmpgt_epi32(base, x), active);
      // Right: low = middle + 1, size -= half + 1; left: size = half.
      low = _mm256_blendv_epi8(low, _mm256_add_epi32(middle, _mm256_set1_epi32(1)), go_right);
      size = _mm256_blendv_epi8(_mm256_and_si256(half, active),
                                _mm256_sub_epi32(size, _mm256_add_epi32(half, _mm256_set1_epi32(1))), go_right);
    }
    return _mm256_max_epi32(_mm256_sub_epi32(low, _mm256_set1_epi32(1)), _mm256_setzero_si256());
  }

  // Four lanes: sat16(yBase + floor((x - base) * slope / 2^shift)).
  static __m128i evaluate(__m128i x, __m128i x_base, __m128i y_and_slope) {
    const __m128i base = _mm_and_si128(x_base, _mm_set1_epi32(~3));
    const __m128i selector = _mm_and_si128(x_base, _mm_set1_epi32(3));
    // 2^-(8 * selector + 8) built from its exponent bits: 1023 - 8 - 8 * selector.
    const __m256i exponent = _mm256_sub_epi64(_mm256_set1_epi64x(1015), _mm256_slli_epi64(_mm256_cvtepi32_epi64(selector), 3));
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(exponent, 52));
    const __m256d offset = _mm256_sub_pd(_mm256_cvtepi32_pd(x), _mm256_cvtepi32_pd(base));
    const __m256d slope = _mm256_cvtepi32_pd(_mm_srai_epi32(y_and_slope, 16));
    const __m256d y_base = _mm256_cvtepi32_pd(_mm_srai_epi32(_mm_slli_epi32(y_and_slope, 16), 16));
    const __m256d shifted = _mm256_floor_pd(_mm256_mul_pd(_mm256_mul_pd(offset, slope), scale));
    const __m256d y = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(y_base, shifted), _mm256_set1_pd(-32768.0)),
                                    _mm256_set1_pd(32767.0));
    return _mm256_cvttpd_epi32(y);
  }

  const PwlTable& m_table;
  bool m_sorted;
  bool m_scan = false;
  std::uint32_t m_vectors = 0;  // register-held vectors of segments, 0: gather
  __m256i m_x_base[kRegisterSegments / 8];
  __m256i m_y_and_slope[kRegisterSegments / 8];
  alignas(32) std::int32_t m_bases[kScanSegments];
};

}  // namespace
}  // namespace gna2sim
