// AVX2 element-wise affine transform: the same integers as affine_ref. A
// product of two 16-bit values needs at most 31 bits (its magnitude is at
// most 2^30), so it is exact in a 32-bit lane, and one saturating 32-bit
// addition of the bias equals the definition's sat32 of the 64-bit sum.
//
// Compiled with -mavx2: shares inline code only with the other AVX2 files.
#include "avx2_common.h"
#include "kernels.h"
#include "pwl.h"
#include "pwl_avx2.h"

#include <immintrin.h>

namespace gna2sim {
namespace {

constexpr std::size_t kLanes = 8;

__m256i widen(const std::int16_t* at) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

class Writer {
 public:
  explicit Writer(const AffineArgs& args) : m_args(args), m_pwl(args.pwl) {}

  void put(std::size_t at, std::int32_t accumulator) const {
    if (m_args.pwl.segments == nullptr) {
      m_args.output32[at] = accumulator;
    } else {
      m_args.output16[at] = pwl_ref(accumulator, m_args.pwl);
    }
  }

  void put8(std::size_t at, __m256i accumulators) const {
    if (m_args.pwl.segments == nullptr) {
      store(m_args.output32 + at, accumulators);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m_args.output16 + at), m_pwl.apply(accumulators));
    }
  }

 private:
  const AffineArgs& m_args;
  Pwl8 m_pwl;
};

std::int32_t scalar(const AffineArgs& args, std::size_t row, std::size_t element) {
  return saturate32(std::int64_t{args.weights[row]} * args.input[element] + args.biases[row]);
}

}  // namespace

void affine_avx2(const AffineArgs& args) {
  const Writer writer(args);
  const std::size_t rows = args.rows, columns = args.columns;
  if (columns == 1) {
    // One value per row: vectorise across rows.
    std::size_t row = 0;
    for (; row + kLanes <= rows; row += kLanes) {
      const __m256i products = _mm256_mullo_epi32(widen(args.weights + row), widen(args.input + row));
      const __m256i biases = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(args.biases + row));
      writer.put8(row, saturating_add(products, biases));
    }
    for (; row < rows; ++row) writer.put(row, scalar(args, row, row));
    return;
  }
  for (std::size_t row = 0; row < rows; ++row) {
    const __m256i weight = _mm256_set1_epi32(args.weights[row]);
    const __m256i bias = _mm256_set1_epi32(args.biases[row]);
    const std::size_t first = row * columns;
    std::size_t column = 0;
    for (; column + kLanes <= columns; column += kLanes) {
      const __m256i products = _mm256_mullo_epi32(weight, widen(args.input + first + column));
      writer.put8(first + column, saturating_add(products, bias));
    }
    for (; column < columns; ++column) writer.put(first + column, scalar(args, row, first + column));
  }
}

}  // namespace gna2sim
