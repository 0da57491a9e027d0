// Small helpers of the AVX-512 kernels. Include only from *_avx512.cpp
// files: they are compiled for AVX-512 (F, BW, VL, VNNI), and internal
// linkage keeps every copy inside them, so no AVX-512 code can reach files
// built for another ISA.
#pragma once

// GCC 12's AVX-512 headers start some intrinsics from an "undefined" value
// (a self-initialised variable), which -Wuninitialized and
// -Wmaybe-uninitialized report at the header's own lines once inlined:
// silenced for those lines only. Every
// AVX-512 file includes this header before anything else that could bring
// the intrinsics in.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)  // clang has no such warning and reports the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <cstdint>

namespace gna2sim {
namespace {

inline __m512i load512(const void* at) { return _mm512_loadu_si512(at); }
inline void store512(void* at, __m512i v) { _mm512_storeu_si512(at, v); }

// Lanes [0, count) of 16 set, count <= 16.
inline __mmask16 first_lanes16(std::size_t count) {
  return static_cast<__mmask16>(count >= 16 ? 0xffffu : (1u << count) - 1u);
}
// Lanes [0, count) of 32 set, count <= 32.
inline __mmask32 first_lanes32(std::size_t count) {
  return static_cast<__mmask32>(count >= 32 ? 0xffffffffu : (1u << count) - 1u);
}

// sat32(a + b) lane by lane, which for 32-bit a and b is the saturation of
// their exact sum: on overflow (a and b of one sign, the sum of the other)
// the result is the limit of a's sign.
inline __m512i saturating_add16(__m512i a, __m512i b) {
  const __m512i sum = _mm512_add_epi32(a, b);
  // Sign bit of (a ^ sum) & ~(a ^ b): 0x42 is (A ^ C) & ~(A ^ B) over (a, b, sum).
  const __m512i overflow = _mm512_ternarylogic_epi32(a, b, sum, 0x42);
  const __mmask16 wrapped = _mm512_cmplt_epi32_mask(overflow, _mm512_setzero_si512());
  const __m512i limit = _mm512_xor_si512(_mm512_srai_epi32(a, 31), _mm512_set1_epi32(0x7fffffff));
  return _mm512_mask_blend_epi32(wrapped, sum, limit);
}

// Largest of the 32 unsigned 16-bit lanes.
inline std::uint32_t largest_word(__m512i lanes) {
  const __m256i half = _mm256_max_epu16(_mm512_castsi512_si256(lanes), _mm512_extracti64x4_epi64(lanes, 1));
  __m128i quarter = _mm_max_epu16(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  // minpos finds the smallest word: the largest of the complements.
  quarter = _mm_xor_si128(quarter, _mm_set1_epi16(-1));
  return 0xffffu - static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(quarter)) & 0xffff);
}

}  // namespace
}  // namespace gna2sim
