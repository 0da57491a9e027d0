// AVX-512 element-wise affine transform: the same integers as affine_ref.
//
// Each output is one vpdpwssds: its 32-bit lane holds (in, anything) and the
// weight's lane (w, 0), so the instruction forms bias + in * w + 0 exactly
// and saturates that sum once to 32 bits, which is sat32(w * in + bias) of
// the definition. (Unlike a dot product, the definition saturates here after
// a single product, so the saturating form is the definition itself.)
//
// Compiled for AVX-512: shares inline code only with the other AVX-512 files.
#include "avx512_common.h"
#include "kernels.h"
#include "pwl.h"
#include "pwl_avx512.h"

#include <immintrin.h>

namespace gna2sim {
namespace {

constexpr std::size_t kLanes = 16;

class Writer {
 public:
  explicit Writer(const AffineArgs& args) : m_args(args), m_pwl(args.pwl) {}

  // Accumulators of lanes [0, count) to the elements from `at` on.
  void put(std::size_t at, __m512i accumulators, std::size_t count) const {
    const __mmask16 mask = first_lanes16(count);
    if (m_args.pwl.segments == nullptr) {
      _mm512_mask_storeu_epi32(m_args.output32 + at, mask, accumulators);
    } else {
      _mm256_mask_storeu_epi16(m_args.output16 + at, mask, m_pwl.apply(accumulators, count));
    }
  }

 private:
  const AffineArgs& m_args;
  Pwl16 m_pwl;
};

// 16 values in the low words of 32-bit lanes (the high words are ignored).
__m512i values_of(const std::int16_t* at, std::size_t count) {
  return _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(first_lanes16(count), at));
}

// 16 weights as (w, 0) pairs.
__m512i weights_of(const std::int16_t* at, std::size_t count) {
  return _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(first_lanes16(count), at));
}

}  // namespace

void affine_avx512(const AffineArgs& args) {
  const Writer writer(args);
  const std::size_t rows = args.rows, columns = args.columns;
  if (columns == 1) {
    // One value per row: vectorise across rows.
    for (std::size_t row = 0; row < rows; row += kLanes) {
      const std::size_t count = rows - row < kLanes ? rows - row : kLanes;
      const __m512i biases = _mm512_maskz_loadu_epi32(first_lanes16(count), args.biases + row);
      writer.put(row, _mm512_dpwssds_epi32(biases, values_of(args.input + row, count), weights_of(args.weights + row, count)),
                 count);
    }
    return;
  }
  for (std::size_t row = 0; row < rows; ++row) {
    const __m512i weight = _mm512_set1_epi32(static_cast<std::uint16_t>(args.weights[row]));
    const __m512i bias = _mm512_set1_epi32(args.biases[row]);
    const std::size_t first = row * columns;
    for (std::size_t column = 0; column < columns; column += kLanes) {
      const std::size_t count = columns - column < kLanes ? columns - column : kLanes;
      writer.put(first + column, _mm512_dpwssds_epi32(bias, values_of(args.input + first + column, count), weight),
                 count);
    }
  }
}

}  // namespace gna2sim
