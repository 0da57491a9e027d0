// Small helpers of the AVX2 kernels. Include only from *_avx2.cpp files:
// they are compiled for AVX2, and internal linkage keeps every copy inside
// them, so no AVX2 code can reach files built for the base ISA.
#pragma once

#include <immintrin.h>

namespace gna2sim {
namespace {

inline __m256i load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
inline void store(void* at, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(at), v); }

// sat32(a + b) lane by lane, which for 32-bit a and b is the saturation of
// their exact sum: on overflow the result takes the sign of a.
inline __m256i saturating_add(__m256i a, __m256i b) {
  const __m256i sum = _mm256_add_epi32(a, b);
  const __m256i overflow = _mm256_andnot_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(a, sum));
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(0x7fffffff));
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(sum), _mm256_castsi256_ps(limit),
                                              _mm256_castsi256_ps(overflow)));
}

}  // namespace
}  // namespace gna2sim
