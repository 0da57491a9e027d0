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

  // Tables of up to 32 segments are read with four masked loads and sorted
  // apart with permutes: no stores, so that nothing waits on a store
  // forwarded to a wider load, and no loop over the segments.
  explicit Pwl16(const PwlTable& table) : m_table(table), m_sorted(true) {
    const std::uint32_t count = table.count;
    m_steps = count <= 1 ? 0 : 32u - static_cast<std::uint32_t>(__builtin_clz(count - 1));
    if (table.segments == nullptr) return;
    if (count > kRegisterSegments) {
      m_sorted = pwl_is_sorted(table);
      return;
    }
    if (count <= kDoubleSegments && table.prepared != nullptr && reuse(*static_cast<const Prepared*>(table.prepared))) {
      return;
    }
    // Segment s is the 64-bit word s: xBase, then yBase and Slope.
    const auto* words = reinterpret_cast<const long long*>(table.segments);
    // Only the vectors that hold segments are read and sorted apart; the
    // second half of the table stays empty (every base INT32_MAX) below 17.
    const std::uint32_t loads = (count + 7) / 8, halves = count > 16 ? 2 : 1;
    __m512i v[4];
    for (std::uint32_t q = 0; q < 4; ++q) {
      const std::uint32_t begin = 8 * q;
      const __mmask8 lanes = begin >= count ? 0 : static_cast<__mmask8>(count - begin >= 8 ? 0xff : (1u << (count - begin)) - 1u);
      v[q] = q < loads ? _mm512_maskz_loadu_epi64(lanes, words + begin) : _mm512_setzero_si512();
    }
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    const __m512i clear_low = _mm512_set1_epi32(~3), none = _mm512_set1_epi32(INT32_MAX);
    m_x_base[1] = m_y_and_slope[1] = _mm512_setzero_si512();
    m_bases[1] = none;
    for (std::uint32_t h = 0; h < halves; ++h) {
      m_x_base[h] = _mm512_permutex2var_epi32(v[2 * h], even, v[2 * h + 1]);
      m_y_and_slope[h] = _mm512_permutex2var_epi32(v[2 * h], odd, v[2 * h + 1]);
      const std::uint32_t begin = 16 * h;
      const __mmask16 present = first_lanes16(count > begin ? count - begin : 0);
      m_bases[h] = _mm512_mask_and_epi32(none, present, m_x_base[h], clear_low);
    }
    // Sorted: base(s) >= base(s - 1) for 0 < s < count. Lane s of previous
    // holds base(s - 1) (lane 0 of the first vector compares with itself).
    const __m512i previous0 = _mm512_alignr_epi32(m_bases[0], m_bases[0], 15);
    const __m512i previous1 = _mm512_alignr_epi32(m_bases[1], m_bases[0], 15);
    const __mmask16 checked0 = static_cast<__mmask16>(first_lanes16(count) & 0xfffeu);
    const __mmask16 checked1 = first_lanes16(count > 16 ? count - 16 : 0);
    const __mmask16 descending = static_cast<__mmask16>(_mm512_mask_cmplt_epi32_mask(checked0, m_bases[0], previous0) |
                                                        _mm512_mask_cmplt_epi32_mask(checked1, m_bases[1], previous1));
    m_sorted = descending == 0;
    m_registers = true;
    if (!m_sorted && count <= kDoubleSegments && table.prepared != nullptr) keep(*static_cast<Prepared*>(table.prepared));
    if (!m_sorted || count > kDoubleSegments) return;
    // Per segment, in doubles: scale = Slope * 2^-shift and constant =
    // yBase - base * scale, so that the value is floor(x * scale + constant)
    // (see above: one fused multiply-add, exact).
    for (std::uint32_t h = 0; h < (count > 8 ? 2u : 1u); ++h) {
      const __m256i x_base = h == 0 ? _mm512_castsi512_si256(m_x_base[0]) : _mm512_extracti64x4_epi64(m_x_base[0], 1);
      const __m256i y_and_slope =
          h == 0 ? _mm512_castsi512_si256(m_y_and_slope[0]) : _mm512_extracti64x4_epi64(m_y_and_slope[0], 1);
      const __m512d base = _mm512_cvtepi32_pd(_mm256_and_si256(x_base, _mm256_set1_epi32(~3)));
      const __m512d shift = _mm512_cvtepi32_pd(
          _mm256_sub_epi32(_mm256_set1_epi32(-8), _mm256_slli_epi32(_mm256_and_si256(x_base, _mm256_set1_epi32(3)), 3)));
      const __m512d slope = _mm512_cvtepi32_pd(_mm256_srai_epi32(y_and_slope, 16));
      const __m512d y_base = _mm512_cvtepi32_pd(_mm256_srai_epi32(_mm256_slli_epi32(y_and_slope, 16), 16));
      m_scale[h] = _mm512_scalef_pd(slope, shift);
      m_constant[h] = _mm512_fnmadd_pd(base, m_scale[h], y_base);
    }
    if (count <= 8) {  // no index reaches the second vector
      m_scale[1] = m_scale[0];
      m_constant[1] = m_constant[0];
    }
    for (std::uint32_t segment = 1; segment <= kLinearSegments; ++segment) {
      m_linear[segment - 1] = _mm512_permutexvar_epi32(_mm512_set1_epi32(static_cast<int>(segment)), m_bases[0]);
    }
    m_doubles = true;
    if (table.prepared != nullptr) keep(*static_cast<Prepared*>(table.prepared));
  }

  // Activations of the 16 accumulators in `x`.
  // Lanes from `lanes` on (lanes <= 16) may be left unspecified: a group of
  // at most 8 values is evaluated in one half.
  __m256i apply(__m512i x, std::size_t lanes = 16) const {
    if (!m_sorted) {
      alignas(64) std::int32_t values[16];
      alignas(32) std::int16_t results[16];
      _mm512_store_si512(values, x);
      for (int i = 0; i < 16; ++i) results[i] = pwl_ref(values[i], m_table);
      return _mm256_load_si256(reinterpret_cast<const __m256i*>(results));
    }
    if (m_doubles) return apply_doubles(x, lanes);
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
  static constexpr std::uint32_t kDoubleSegments = 16;  // tables in doubles, 8 per vector
  static constexpr std::uint32_t kLinearSegments = 4;   // searched by one comparison per base

  // A table of up to 16 segments as last prepared for one operation, and the
  // segments it was prepared from: a call whose table is the same word for
  // word (two loads and compares) takes it as it is; any other table is
  // prepared afresh and kept instead. Zero-filled memory holds no table.
  struct Prepared {
    std::uint32_t count;  // 0: nothing kept
    std::uint32_t sorted;
    std::uint32_t unused[14];
    __m512i segments[2];
    __m512i bases;
    __m512d scale[2];
    __m512d constant[2];
    __m512i linear[kLinearSegments];
  };
  static_assert(sizeof(Prepared) <= kPwlPreparedBytes, "the prepared table does not fit its scratch");

  static __m512i raw_segments(const PwlTable& table, std::uint32_t vector) {
    const std::uint32_t begin = 8 * vector, count = table.count;
    const __mmask8 lanes = begin >= count ? 0 : static_cast<__mmask8>(count - begin >= 8 ? 0xff : (1u << (count - begin)) - 1u);
    return _mm512_maskz_loadu_epi64(lanes, reinterpret_cast<const long long*>(table.segments) + begin);
  }

  bool reuse(const Prepared& kept) {
    if (kept.count != m_table.count) return false;
    const __mmask8 differ = static_cast<__mmask8>(_mm512_cmpneq_epi64_mask(raw_segments(m_table, 0), kept.segments[0]) |
                                                  _mm512_cmpneq_epi64_mask(raw_segments(m_table, 1), kept.segments[1]));
    if (differ != 0) return false;
    m_sorted = kept.sorted != 0;
    if (!m_sorted) return true;
    m_bases[0] = kept.bases;
    m_bases[1] = _mm512_set1_epi32(INT32_MAX);
    for (int h = 0; h < 2; ++h) {
      m_scale[h] = kept.scale[h];
      m_constant[h] = kept.constant[h];
    }
    for (std::uint32_t s = 0; s < kLinearSegments; ++s) m_linear[s] = kept.linear[s];
    m_registers = m_doubles = true;
    return true;
  }

  void keep(Prepared& kept) const {
    kept.count = m_table.count;
    kept.sorted = m_sorted ? 1 : 0;
    kept.segments[0] = raw_segments(m_table, 0);
    kept.segments[1] = raw_segments(m_table, 1);
    if (!m_sorted) return;
    kept.bases = m_bases[0];
    for (int h = 0; h < 2; ++h) {
      kept.scale[h] = m_scale[h];
      kept.constant[h] = m_constant[h];
    }
    for (std::uint32_t s = 0; s < kLinearSegments; ++s) kept.linear[s] = m_linear[s];
  }

  // Sorted tables of up to 16 segments. The segment of x is the number of
  // bases after the first that are <= x: a comparison per base for short
  // tables, the binary search otherwise. The value is floor(x * scale +
  // constant) in doubles: the exact sum, (yBase * 2^shift + (x - base) *
  // Slope) / 2^shift, has a numerator below 2^49 in magnitude, so that the
  // fused multiply-add forms it without rounding, and so are scale and
  // constant themselves (constant's numerator, yBase * 2^shift - base *
  // Slope, is below 2^48). Flooring it equals the arithmetic shift.
  __m256i apply_doubles(__m512i x, std::size_t lanes) const {
    const __m512i one = _mm512_set1_epi32(1);
    __m512i k = _mm512_setzero_si512();
    const std::uint32_t count = m_table.count;
    if (count <= kLinearSegments + 1) {
      for (std::uint32_t segment = 1; segment < count; ++segment) {
        k = _mm512_mask_add_epi32(k, _mm512_cmple_epi32_mask(m_linear[segment - 1], x), k, one);
      }
    } else {
      for (std::uint32_t level = m_steps; level-- > 0;) {
        const __m512i step = _mm512_set1_epi32(static_cast<int>(1u << level));
        const __m512i probe = _mm512_add_epi32(k, step);
        const __m512i base = _mm512_permutex2var_epi32(m_bases[0], probe, m_bases[1]);
        k = _mm512_mask_add_epi32(k, _mm512_cmple_epi32_mask(base, x), k, step);
      }
      k = _mm512_min_epi32(k, _mm512_set1_epi32(static_cast<int>(count - 1)));
    }
    auto half = [&](__m256i values, __m256i segments) {
      const __m512i index = _mm512_cvtepu32_epi64(segments);
      const __m512d scale = _mm512_permutex2var_pd(m_scale[0], index, m_scale[1]);
      const __m512d constant = _mm512_permutex2var_pd(m_constant[0], index, m_constant[1]);
      // Clamped to the 16-bit range first (its bounds are integers, so the
      // floor commutes with the clamp), then converted rounding down.
      const __m512d y = _mm512_fmadd_pd(_mm512_cvtepi32_pd(values), scale, constant);
      return _mm512_cvt_roundpd_epi32(_mm512_min_pd(_mm512_max_pd(y, _mm512_set1_pd(-32768.0)), _mm512_set1_pd(32767.0)),
                                      _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    };
    const __m256i low = half(_mm512_castsi512_si256(x), _mm512_castsi512_si256(k));
    if (lanes <= 8) return _mm512_cvtepi32_epi16(_mm512_castsi256_si512(low));
    const __m256i high = half(_mm512_extracti64x4_epi64(x, 1), _mm512_extracti64x4_epi64(k, 1));
    return _mm512_cvtepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1));
  }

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
  bool m_doubles = false;    // and in m_scale, m_constant and m_linear
  std::uint32_t m_steps;     // binary search steps: 2^m_steps >= count
  __m512i m_bases[2];
  __m512i m_x_base[2];
  __m512i m_y_and_slope[2];
  __m512d m_scale[2];
  __m512d m_constant[2];
  __m512i m_linear[kLinearSegments];  // base(s) in every lane, s = 1 .. kLinearSegments
};

}  // namespace
}  // namespace gna2sim
