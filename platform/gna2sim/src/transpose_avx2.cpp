// AVX2 transpose of 16-bit matrices in 8 x 8 tiles; 32-bit elements and the
// edges that do not fill a tile go through the reference.
//
// Compiled with -mavx2: no inline functions or templates shared with other
// files.
#include "kernels.h"

#include <immintrin.h>

#include <cstring>

namespace gna2sim {
namespace {

constexpr std::size_t kTile = 8;

// Tile at (row, column) of the input to (column, row) of the output.
void tile(const std::int16_t* in, std::size_t columns, std::int16_t* out, std::size_t rows) {
  __m128i r[kTile];
  for (std::size_t i = 0; i < kTile; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * columns));
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  const __m128i c[kTile] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                            _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                            _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                            _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
  for (std::size_t i = 0; i < kTile; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * rows), c[i]);
}

}  // namespace

void transpose_avx2(const TransposeArgs& args) {
  if (args.element_bytes != 2 || args.rows < kTile || args.columns < kTile) {
    transpose_ref(args);
    return;
  }
  const auto* in = reinterpret_cast<const std::int16_t*>(args.input);
  auto* out = reinterpret_cast<std::int16_t*>(args.output);
  const std::size_t rows = args.rows, columns = args.columns;
  const std::size_t tiled_rows = rows / kTile * kTile, tiled_columns = columns / kTile * kTile;
  for (std::size_t row = 0; row < tiled_rows; row += kTile) {
    for (std::size_t column = 0; column < tiled_columns; column += kTile) {
      tile(in + row * columns + column, columns, out + column * rows + row, rows);
    }
  }
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t first = row < tiled_rows ? tiled_columns : 0;
    for (std::size_t column = first; column < columns; ++column) out[column * rows + row] = in[row * columns + column];
  }
}

}  // namespace gna2sim
