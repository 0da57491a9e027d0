// AVX-512 transpose of 16-bit matrices.
//
// The streaming shapes first: a single row or column is a copy; an input of
// up to 7 rows becomes an output whose rows are that many values long, so
// that the output of 32 columns is one contiguous run of values, built with
// word permutes from the input rows; an input of 2 or 4 columns likewise gives output rows that
// are 32 values of 64 or 128 contiguous input values. Other shapes go in
// bands of 8 rows, 32 columns at a time (four 8 x 8 tiles transposed in
// the 128-bit lanes of zmm registers), then 8 columns at a time, then bands
// of 4 and 2 rows (their columns interleaved), then a last single row; the
// columns left over one by one. 32-bit elements go through a plain loop
// over typed values, as in the AVX2 variant.
//
// Compiled for AVX-512: no inline functions or templates shared with other
// files but avx512_common.h.
#include "avx512_common.h"
#include "kernels.h"

#include <immintrin.h>

#include <cstring>
#include <initializer_list>

namespace gna2sim {
namespace {

constexpr std::size_t kTile = 8;
constexpr std::size_t kWords = 32;  // 16-bit values per zmm

__m128i load128(const std::int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void store128(std::int16_t* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); }
void store64(std::int16_t* at, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v); }
void store32(std::int16_t* at, __m128i v) {
  const std::int32_t word = _mm_cvtsi128_si32(v);
  std::memcpy(at, &word, sizeof word);
}

// R <= kFewRows input rows: output row c is the R values of column c, so
// columns [c, c + 32) fill R vectors of output in a row. Word i of output
// vector o is m = 32 o + i: row m % R, column m / R of the band. Each row
// pair (2q, 2q + 1) is read as a table of 64 words by one permute, and the
// pairs' results are blended where the word's row is in the pair. The
// indexes and masks depend on R and o alone: built once, on first use.
constexpr std::size_t kFewRows = 7;

struct FewRowTables {
  // index[R][o], and blend[R][o][q]: the words of output vector o that come
  // from row pair q.
  alignas(64) std::int16_t index[kFewRows + 1][kFewRows][kWords];
  __mmask32 blend[kFewRows + 1][kFewRows][(kFewRows + 1) / 2];
};

FewRowTables make_few_row_tables() {
  FewRowTables tables{};
  for (std::size_t rows = 1; rows <= kFewRows; ++rows) {
    for (std::size_t o = 0; o < rows; ++o) {
      for (std::size_t i = 0; i < kWords; ++i) {
        const std::size_t m = kWords * o + i, row = m % rows, column = m / rows;
        tables.index[rows][o][i] = static_cast<std::int16_t>((row % 2) * kWords + column);
        tables.blend[rows][o][row / 2] |= static_cast<__mmask32>(1u << i);
      }
    }
  }
  return tables;
}

void few_rows(const std::int16_t* in, std::int16_t* out, std::size_t rows, std::size_t columns) {
  static const FewRowTables tables = make_few_row_tables();
  const std::size_t pairs = (rows + 1) / 2;
  for (std::size_t column = 0; column < columns; column += kWords) {
    const std::size_t count = columns - column < kWords ? columns - column : kWords;
    const __mmask32 mask = first_lanes32(count);
    __m512i r[kFewRows + 1];
    for (std::size_t row = 0; row < rows; ++row) r[row] = _mm512_maskz_loadu_epi16(mask, in + row * columns + column);
    if (rows % 2 != 0) r[rows] = _mm512_setzero_si512();
    const std::size_t valid = count * rows;
    for (std::size_t o = 0; o < rows && kWords * o < valid; ++o) {
      const __m512i index = _mm512_load_si512(tables.index[rows][o]);
      __m512i v = _mm512_permutex2var_epi16(r[0], index, r[1]);
      for (std::size_t q = 1; q < pairs; ++q) {
        v = _mm512_mask_blend_epi16(tables.blend[rows][o][q], v, _mm512_permutex2var_epi16(r[2 * q], index, r[2 * q + 1]));
      }
      _mm512_mask_storeu_epi16(out + column * rows + kWords * o, first_lanes32(valid - kWords * o), v);
    }
  }
}

// C = 2 or 4 input columns: rows [r, r + 32) are 32 C contiguous values,
// and output row c takes every C-th of them from c on: from the first 64
// with one permute, from the next 64 (C = 4) with another.
struct FewColumnTables {
  alignas(64) std::int16_t index[5][4][kWords];  // [C][c], C = 2 or 4
};

FewColumnTables make_few_column_tables() {
  FewColumnTables tables{};
  for (std::size_t columns : {2, 4}) {
    for (std::size_t c = 0; c < columns; ++c) {
      for (std::size_t j = 0; j < kWords; ++j) tables.index[columns][c][j] = static_cast<std::int16_t>((j * columns + c) % 64);
    }
  }
  return tables;
}

void few_columns(const std::int16_t* in, std::int16_t* out, std::size_t rows, std::size_t columns) {
  static const FewColumnTables tables = make_few_column_tables();
  __m512i index[4];
  for (std::size_t c = 0; c < columns; ++c) index[c] = _mm512_load_si512(tables.index[columns][c]);
  const __mmask32 upper_half = 0xffff0000;
  for (std::size_t row = 0; row < rows; row += kWords) {
    const std::size_t count = rows - row < kWords ? rows - row : kWords;
    const std::size_t values = count * columns;
    __m512i v[4];
    for (std::size_t k = 0; k < columns; ++k) {
      const std::size_t done = k * kWords;
      v[k] = done < values ? _mm512_maskz_loadu_epi16(first_lanes32(values - done), in + row * columns + done)
                           : _mm512_setzero_si512();
    }
    for (std::size_t c = 0; c < columns; ++c) {
      __m512i result = _mm512_permutex2var_epi16(v[0], index[c], v[1]);
      if (columns == 4) result = _mm512_mask_blend_epi16(upper_half, result, _mm512_permutex2var_epi16(v[2], index[c], v[3]));
      _mm512_mask_storeu_epi16(out + c * rows + row, first_lanes32(count), result);
    }
  }
}

// The 8 x 8 transpose of the AVX2 variant on each 128-bit lane: 8 rows by
// 32 columns; lane t of result k is output row 8 t + k.
void band8_wide(const std::int16_t* in, std::size_t columns, std::int16_t* out, std::size_t rows) {
  __m512i r[kTile];
  for (std::size_t i = 0; i < kTile; ++i) r[i] = load512(in + i * columns);
  const __m512i a0 = _mm512_unpacklo_epi16(r[0], r[1]), a1 = _mm512_unpackhi_epi16(r[0], r[1]);
  const __m512i a2 = _mm512_unpacklo_epi16(r[2], r[3]), a3 = _mm512_unpackhi_epi16(r[2], r[3]);
  const __m512i a4 = _mm512_unpacklo_epi16(r[4], r[5]), a5 = _mm512_unpackhi_epi16(r[4], r[5]);
  const __m512i a6 = _mm512_unpacklo_epi16(r[6], r[7]), a7 = _mm512_unpackhi_epi16(r[6], r[7]);
  const __m512i b0 = _mm512_unpacklo_epi32(a0, a2), b1 = _mm512_unpackhi_epi32(a0, a2);
  const __m512i b2 = _mm512_unpacklo_epi32(a1, a3), b3 = _mm512_unpackhi_epi32(a1, a3);
  const __m512i b4 = _mm512_unpacklo_epi32(a4, a6), b5 = _mm512_unpackhi_epi32(a4, a6);
  const __m512i b6 = _mm512_unpacklo_epi32(a5, a7), b7 = _mm512_unpackhi_epi32(a5, a7);
  const __m512i c[kTile] = {_mm512_unpacklo_epi64(b0, b4), _mm512_unpackhi_epi64(b0, b4),
                            _mm512_unpacklo_epi64(b1, b5), _mm512_unpackhi_epi64(b1, b5),
                            _mm512_unpacklo_epi64(b2, b6), _mm512_unpackhi_epi64(b2, b6),
                            _mm512_unpacklo_epi64(b3, b7), _mm512_unpackhi_epi64(b3, b7)};
  for (std::size_t k = 0; k < kTile; ++k) {
    store128(out + k * rows, _mm512_castsi512_si128(c[k]));
    store128(out + (8 + k) * rows, _mm512_extracti32x4_epi32(c[k], 1));
    store128(out + (16 + k) * rows, _mm512_extracti32x4_epi32(c[k], 2));
    store128(out + (24 + k) * rows, _mm512_extracti32x4_epi32(c[k], 3));
  }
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
void band4(const std::int16_t* in, std::size_t columns, std::int16_t* out, std::size_t rows) {
  const __m128i r0 = load128(in), r1 = load128(in + columns);
  const __m128i r2 = load128(in + 2 * columns), r3 = load128(in + 3 * columns);
  const __m128i a0 = _mm_unpacklo_epi16(r0, r1), a1 = _mm_unpackhi_epi16(r0, r1);
  const __m128i b0 = _mm_unpacklo_epi16(r2, r3), b1 = _mm_unpackhi_epi16(r2, r3);
  const __m128i pairs[4] = {_mm_unpacklo_epi32(a0, b0), _mm_unpackhi_epi32(a0, b0),
                            _mm_unpacklo_epi32(a1, b1), _mm_unpackhi_epi32(a1, b1)};
  for (std::size_t i = 0; i < 4; ++i) {
    store64(out + 2 * i * rows, pairs[i]);
    store64(out + (2 * i + 1) * rows, _mm_unpackhi_epi64(pairs[i], pairs[i]));
  }
}

// 2 rows by 8 columns, likewise.
void band2(const std::int16_t* in, std::size_t columns, std::int16_t* out, std::size_t rows) {
  const __m128i r0 = load128(in), r1 = load128(in + columns);
  const __m128i halves[2] = {_mm_unpacklo_epi16(r0, r1), _mm_unpackhi_epi16(r0, r1)};
  for (std::size_t h = 0; h < 2; ++h) {
    __m128i v = halves[h];
    for (std::size_t i = 0; i < 4; ++i) {
      store32(out + (4 * h + i) * rows, v);
      v = _mm_srli_si128(v, 4);
    }
  }
}

void transpose16(const std::int16_t* in, std::int16_t* out, std::size_t rows, std::size_t columns) {
  if (rows == 1 || columns == 1) {
    // The same values in the same order.
    std::memcpy(out, in, rows * columns * sizeof(std::int16_t));
    return;
  }
  if (rows <= kFewRows) return few_rows(in, out, rows, columns);
  if (columns == 2 || columns == 4) return few_columns(in, out, rows, columns);
  const std::size_t wide_columns = columns / kWords * kWords, vector_columns = columns / kTile * kTile;
  std::size_t row = 0;
  auto band = [&](std::size_t height, void (*kernel)(const std::int16_t*, std::size_t, std::int16_t*, std::size_t)) {
    for (std::size_t column = kernel == tile8 ? wide_columns : 0; column < vector_columns; column += kTile) {
      kernel(in + row * columns + column, columns, out + column * rows + row, rows);
    }
    for (std::size_t r = row; r < row + height; ++r) {
      for (std::size_t column = vector_columns; column < columns; ++column) out[column * rows + r] = in[r * columns + column];
    }
    row += height;
  };
  for (; row + kTile <= rows; ) {
    for (std::size_t column = 0; column < wide_columns; column += kWords) {
      band8_wide(in + row * columns + column, columns, out + column * rows + row, rows);
    }
    band(kTile, tile8);
  }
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

void transpose_avx512(const TransposeArgs& args) {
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
