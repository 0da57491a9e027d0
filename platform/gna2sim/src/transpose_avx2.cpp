// Vectorised transpose: 16-bit matrices in bands of 8 rows (8 x 8 tiles
// transposed in registers), then a band of 4 and one of 2 rows (their
// columns interleaved: 4 or 2 values per output row), then a last single
// row; columns past the last multiple of 8 of each band one by one. 32-bit
// elements go through a plain loop over typed values.
//
// Compiled with -mavx2: no inline functions or templates shared with other
// files.
#include "kernels.h"

#include <immintrin.h>

#include <cstring>

namespace gna2sim {
namespace {

constexpr std::size_t kTile = 8;

__m128i load128(const std::int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void store128(std::int16_t* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); }
void store64(std::int16_t* at, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v); }
void store32(std::int16_t* at, __m128i v) {
  const std::int32_t word = _mm_cvtsi128_si32(v);
  std::memcpy(at, &word, sizeof word);
}

// Tile at (row, column) of the input to (column, row) of the output.
void tile8(const std::int16_t* in, std::size_t columns, std::int16_t* out, std::size_t rows) {
  __m128i r[kTile];
  for (std::size_t i = 0; i < kTile; ++i) r[i] = load128(in + i * columns);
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
  for (std::size_t i = 0; i < kTile; ++i) store128(out + i * rows, c[i]);
}

// 4 rows by 8 columns: output row c + j gets the 4 values of column c + j.
// With 4 rows in all the 8 output rows are contiguous.
void band4(const std::int16_t* in, std::size_t columns, std::int16_t* out, std::size_t rows) {
  const __m128i r0 = load128(in), r1 = load128(in + columns);
  const __m128i r2 = load128(in + 2 * columns), r3 = load128(in + 3 * columns);
  const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i b0 = _mm_unpacklo_epi16(r2, r3), b1 = _mm_unpackhi_epi16(r2, r3);
  const __m128i pairs[4] = {_mm_unpacklo_epi32(a0, b0), _mm_unpackhi_epi32(a0, b0),
                            _mm_unpacklo_epi32(a1, b1), _mm_unpackhi_epi32(a1, b1)};
  if (rows == 4) {
    for (std::size_t i = 0; i < 4; ++i) store128(out + 8 * i, pairs[i]);
    return;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    store64(out + 2 * i * rows, pairs[i]);
    store64(out + (2 * i + 1) * rows, _mm_unpackhi_epi64(pairs[i], pairs[i]));
  }
}

// 2 rows by 8 columns, likewise.
void band2(const std::int16_t* in, std::size_t columns, std::int16_t* out, std::size_t rows) {
  const __m128i r0 = load128(in), r1 = load128(in + columns);
  const __m128i low = _mm_unpacklo_epi16(r0, r1), high = _mm_unpackhi_epi16(r0, r1);
  if (rows == 2) {
    store128(out, low);
    store128(out + 8, high);
    return;
  }
  const __m128i halves[2] = {low, high};
  for (std::size_t h = 0; h < 2; ++h) {
    __m128i v = halves[h];
    for (std::size_t i = 0; i < 4; ++i) {
      store32(out + (4 * h + i) * rows, v);
      v = _mm_srli_si128(v, 4);
    }
  }
}

void transpose16(const std::int16_t* in, std::int16_t* out, std::size_t rows, std::size_t columns) {
  const std::size_t vector_columns = columns / kTile * kTile;
  std::size_t row = 0;
  auto band = [&](std::size_t height, void (*kernel)(const std::int16_t*, std::size_t, std::int16_t*, std::size_t)) {
    for (std::size_t column = 0; column < vector_columns; column += kTile) {
      kernel(in + row * columns + column, columns, out + column * rows + row, rows);
    }
    for (std::size_t r = row; r < row + height; ++r) {
      for (std::size_t column = vector_columns; column < columns; ++column) out[column * rows + r] = in[r * columns + column];
    }
    row += height;
  };
  while (row + kTile <= rows) band(kTile, tile8);
  if (row + 4 <= rows) band(4, band4);
  if (row + 2 <= rows) band(2, band2);
  for (; row < rows; ++row) {
    for (std::size_t column = 0; column < columns; ++column) out[column * rows + row] = in[row * columns + column];
  }
}

void transpose32(const std::int32_t* in, std::int32_t* out, std::size_t rows, std::size_t columns) {
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::size_t column = 0; column < columns; ++column) out[column * rows + row] = in[row * columns + column];
  }
}

}  // namespace

void transpose_avx2(const TransposeArgs& args) {
  if (args.element_bytes == 2) {
    transpose16(reinterpret_cast<const std::int16_t*>(args.input), reinterpret_cast<std::int16_t*>(args.output),
                args.rows, args.columns);
  } else if (args.element_bytes == 4) {
    transpose32(reinterpret_cast<const std::int32_t*>(args.input), reinterpret_cast<std::int32_t*>(args.output),
                args.rows, args.columns);
  } else {
    transpose_ref(args);
  }
}

}  // namespace gna2sim
