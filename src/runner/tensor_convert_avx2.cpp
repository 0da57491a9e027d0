// The AVX2 conversion kernels: eight floats per instruction, 8 x 8 tiles
// transposed in registers. cvtps2dq rounds like lrintf (to nearest, ties to
// even under the default MXCSR) for every lane inside the 32-bit range and
// answers 0x80000000 for the rest; a group of lanes that shows that value is
// redone by the scalar path, which is then exact also for -2^31 itself.
// Built with -mavx2; only called where the CPU has it.
#include "runner/tensor_convert.h"

#if defined(__AVX2__)

#include <immintrin.h>

namespace quorvex {
namespace runtime {
namespace convert {

namespace {

constexpr std::int32_t kLanes = 8;

template <class T>
const std::uint8_t* at(const std::uint8_t* base, std::ptrdiff_t index) {
  return base + index * static_cast<std::ptrdiff_t>(sizeof(T));
}
template <class T>
std::uint8_t* at(std::uint8_t* base, std::ptrdiff_t index) {
  return base + index * static_cast<std::ptrdiff_t>(sizeof(T));
}

// Eight floats times the scale, rounded. Lanes that cvtps2dq cannot round
// like lrintf show as 0x80000000: `inexact` collects them.
inline __m256i round8(const std::uint8_t* src, __m256 scale, __m256i& inexact) {
  const __m256 product = _mm256_mul_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(src)), scale);
  const __m256i rounded = _mm256_cvtps_epi32(product);
  inexact = _mm256_or_si256(inexact, _mm256_cmpeq_epi32(rounded, _mm256_set1_epi32(INT32_MIN)));
  return rounded;
}

inline bool all_exact(__m256i inexact) { return _mm256_testz_si256(inexact, inexact) != 0; }

// The low 16 bits of two groups of eight, in order: a0..a7 b0..b7.
inline __m256i low16_pair(__m256i a, __m256i b) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i packed = _mm256_packus_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

// The two ways of dequantising, chosen once per call.
struct MultiplyByInverse {
  __m256 inverse;
  __m256 operator()(__m256 v) const { return _mm256_mul_ps(v, inverse); }
};
struct DivideByScale {
  __m256 scale;
  __m256 operator()(__m256 v) const { return _mm256_div_ps(v, scale); }
};

// Runs `body(divide)` with the divide that `divisor` allows.
template <class Body>
void with_divide(const Divisor& divisor, Body&& body) {
  if (divisor.exact_inverse) {
    body(MultiplyByInverse{_mm256_set1_ps(divisor.inverse)});
  } else {
    body(DivideByScale{_mm256_set1_ps(divisor.scale)});
  }
}

template <class Int>
inline __m256 load8_as_float(const std::uint8_t* src) {
  if constexpr (sizeof(Int) == 2) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(raw));
  } else {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  }
}

inline void transpose8(__m256 r[kLanes]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

template <class Int>
void quantise_scalar(const std::uint8_t* src, std::uint8_t* dst, std::int32_t count, float scale) {
  for (std::int32_t i = 0; i < count; ++i) quantise_one<Int>(at<float>(src, i), at<Int>(dst, i), scale);
}

// Eight floats times the scale, rounded; `lowest` keeps the lane-wise
// minimum. cvtps2dq answers 0x80000000, the least 32-bit value, for every
// lane it cannot round like lrintf, so a minimum above it clears a block.
inline __m256i round8_min(const std::uint8_t* src, __m256 scale, __m256i& lowest) {
  const __m256i rounded = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(src)), scale));
  lowest = _mm256_min_epi32(lowest, rounded);
  return rounded;
}

inline bool above_int32_min(__m256i lowest) {
  const __m256i at_min = _mm256_cmpeq_epi32(lowest, _mm256_set1_epi32(INT32_MIN));
  return _mm256_testz_si256(at_min, at_min) != 0;
}

// Blocks of 64 elements, checked once: a block with an inexact lane is
// redone by the scalar path; the tail goes eight at a time, then one by one.
template <class Int>
void quantise_block(const std::uint8_t* const src, std::uint8_t* const dst, const std::int32_t count, float scale,
                    const __m256 factor) {
  constexpr std::int32_t kBlock = 8 * kLanes;
  std::int32_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    __m256i lowest = _mm256_set1_epi32(INT32_MAX);
    __m256i r[8];
    for (int k = 0; k < 8; ++k) r[k] = round8_min(at<float>(src, i + k * kLanes), factor, lowest);
    if (!above_int32_min(lowest)) {
      quantise_scalar<Int>(at<float>(src, i), at<Int>(dst, i), kBlock, scale);
      continue;
    }
    auto* out = reinterpret_cast<__m256i*>(at<Int>(dst, i));
    if constexpr (sizeof(Int) == 2) {
      for (int k = 0; k < 4; ++k) _mm256_storeu_si256(out + k, low16_pair(r[2 * k], r[2 * k + 1]));
    } else {
      for (int k = 0; k < 8; ++k) _mm256_storeu_si256(out + k, r[k]);
    }
  }
  for (; i + kLanes <= count; i += kLanes) {
    __m256i inexact = _mm256_setzero_si256();
    const __m256i r = round8(at<float>(src, i), factor, inexact);
    if (!all_exact(inexact)) {
      quantise_scalar<Int>(at<float>(src, i), at<Int>(dst, i), kLanes, scale);
    } else if constexpr (sizeof(Int) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at<Int>(dst, i)), _mm256_castsi256_si128(low16_pair(r, r)));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at<Int>(dst, i)), r);
    }
  }
  quantise_scalar<Int>(at<float>(src, i), at<Int>(dst, i), count - i, scale);
}

template <class Int>
void quantise_run(const Run& run, float scale) {
  const __m256 factor = _mm256_set1_ps(scale);
  const std::int32_t count = run.count;
  for_each_in_batch<float, Int>(run.batch, run.src, run.dst, [&](const std::uint8_t* src, std::uint8_t* dst) {
    quantise_block<Int>(src, dst, count, scale, factor);
  });
}

template <class Int, class Divide>
void dequantise_block(const std::uint8_t* const src, std::uint8_t* const dst, const std::int32_t count,
                      const Divisor& divisor, const Divide divide) {
  std::int32_t i = 0;
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
    const __m256 a = divide(load8_as_float<Int>(at<Int>(src, i)));
    const __m256 b = divide(load8_as_float<Int>(at<Int>(src, i + kLanes)));
    _mm256_storeu_ps(reinterpret_cast<float*>(at<float>(dst, i)), a);
    _mm256_storeu_ps(reinterpret_cast<float*>(at<float>(dst, i + kLanes)), b);
  }
  for (; i + kLanes <= count; i += kLanes) {
    _mm256_storeu_ps(reinterpret_cast<float*>(at<float>(dst, i)), divide(load8_as_float<Int>(at<Int>(src, i))));
  }
  for (; i < count; ++i) dequantise_one<Int>(at<Int>(src, i), at<float>(dst, i), divisor);
}

template <class Int>
void dequantise_run(const Run& run, const Divisor& divisor) {
  const std::int32_t count = run.count;
  with_divide(divisor, [&](auto divide) {
    for_each_in_batch<Int, float>(run.batch, run.src, run.dst, [&](const std::uint8_t* src, std::uint8_t* dst) {
      dequantise_block<Int>(src, dst, count, divisor, divide);
    });
  });
}

// Element (row, col) of one transposition of a batch, each side in its own
// element type.
template <class In, class Out>
struct Cell {
  const std::uint8_t* src;
  std::uint8_t* dst;
  std::int32_t src_row_stride;
  std::int32_t dst_col_stride;
  const std::uint8_t* from(std::int32_t row, std::int32_t col) const {
    return at<In>(src, static_cast<std::ptrdiff_t>(row) * src_row_stride + col);
  }
  std::uint8_t* to(std::int32_t row, std::int32_t col) const {
    return at<Out>(dst, static_cast<std::ptrdiff_t>(col) * dst_col_stride + row);
  }
};

// Covers rows [row0, row_end) x columns [col0, col_end) with tiles of
// height x width through `tile` (which may decline a tile, handing it to
// `rest`), and hands the uncovered bottom and right strips to `rest`.
template <class Tile, class Rest>
void cover(std::int32_t row0, std::int32_t row_end, std::int32_t col0, std::int32_t col_end, std::int32_t height,
           std::int32_t width, Tile&& tile, Rest&& rest) {
  const std::int32_t rows_covered = row0 + (row_end - row0) / height * height;
  const std::int32_t cols_covered = col0 + (col_end - col0) / width * width;
  for (std::int32_t row = row0; row < rows_covered; row += height) {
    for (std::int32_t col = col0; col < cols_covered; col += width) {
      if (!tile(row, col)) rest(row, row + height, col, col + width);
    }
  }
  if (cols_covered < col_end) rest(row0, rows_covered, cols_covered, col_end);
  if (rows_covered < row_end) rest(rows_covered, row_end, col0, col_end);
}

// Every transposition of the batch: tiles of `large` (height x width) where
// they fit, 8 x 8 tiles of `square` at the edges, single elements at the
// last edges. The tiles read the transposition in hand through `cell`.
template <class In, class Out, class Large, class Square, class Element>
void transpose_tiled(const Transpose& t, Cell<In, Out>& cell, std::int32_t height, std::int32_t width, Large&& large,
                     Square&& square, Element&& element) {
  auto scalar = [&](std::int32_t r0, std::int32_t r1, std::int32_t c0, std::int32_t c1) {
    for (std::int32_t col = c0; col < c1; ++col) {
      for (std::int32_t row = r0; row < r1; ++row) element(cell.from(row, col), cell.to(row, col));
    }
  };
  auto squares = [&](std::int32_t r0, std::int32_t r1, std::int32_t c0, std::int32_t c1) {
    cover(r0, r1, c0, c1, kLanes, kLanes, square, scalar);
  };
  for_each_in_batch<In, Out>(t.batch, t.src, t.dst, [&](const std::uint8_t* src, std::uint8_t* dst) {
    cell.src = src;
    cell.dst = dst;
    cover(0, t.rows, 0, t.cols, height, width, large, squares);
  });
}

template <class Int>
void quantise_transpose(const Transpose& t, float scale) {
  Cell<float, Int> cell{t.src, t.dst, t.src_row_stride, t.dst_col_stride};
  const __m256 factor = _mm256_set1_ps(scale);
  auto element = [scale](const std::uint8_t* from, std::uint8_t* to) { quantise_one<Int>(from, to, scale); };
  // 8 x 8: rounded as 32-bit lanes, transposed, then narrowed.
  auto square = [&](std::int32_t row, std::int32_t col) {
    __m256 lanes[kLanes];
    __m256i lowest = _mm256_set1_epi32(INT32_MAX);
    for (std::int32_t r = 0; r < kLanes; ++r) {
      lanes[r] = _mm256_castsi256_ps(round8_min(cell.from(row + r, col), factor, lowest));
    }
    if (!above_int32_min(lowest)) return false;
    transpose8(lanes);
    for (std::int32_t c = 0; c < kLanes; c += 2) {
      const __m256i a = _mm256_castps_si256(lanes[c]);
      const __m256i b = _mm256_castps_si256(lanes[c + 1]);
      if constexpr (sizeof(Int) == 2) {
        const __m256i pair = low16_pair(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cell.to(row, col + c)), _mm256_castsi256_si128(pair));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cell.to(row, col + c + 1)), _mm256_extracti128_si256(pair, 1));
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cell.to(row, col + c)), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cell.to(row, col + c + 1)), b);
      }
    }
    return true;
  };
  if constexpr (sizeof(Int) == 4) {
    transpose_tiled(t, cell, kLanes, kLanes, square, square, element);
  } else {
    // Two 8 x 8 blocks narrowed to 16 bits first, one per 128-bit half, then
    // transposed without crossing halves (fewer shuffles than narrowing
    // after a 32-bit transposition): a tall pair (rows r and r + 8) gives
    // whole 16-value destination rows, a wide pair (columns c and c + 8)
    // two half rows.
    const bool tall = t.rows >= 2 * kLanes || t.cols < 2 * kLanes;
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    // Row r of the pair, narrowed: the first block's row in the low half,
    // the second block's in the high half.
    auto narrowed = [&](std::int32_t row, std::int32_t col, std::int32_t r, __m256i& lowest) {
      const std::uint8_t* second = tall ? cell.from(row + r + kLanes, col) : cell.from(row + r, col + kLanes);
      const __m256i a = _mm256_and_si256(round8_min(cell.from(row + r, col), factor, lowest), low);
      const __m256i b = _mm256_and_si256(round8_min(second, factor, lowest), low);
      return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    };
    // The transposition is staged so that few rows are live at once: eight
    // values per register would otherwise spill.
    auto pair = [&](std::int32_t row, std::int32_t col) {
      __m256i lowest = _mm256_set1_epi32(INT32_MAX);
      __m256i u[kLanes];
      for (std::int32_t quad = 0; quad < 2; ++quad) {
        const std::int32_t r = 4 * quad;
        const __m256i h0 = narrowed(row, col, r, lowest);
        const __m256i h1 = narrowed(row, col, r + 1, lowest);
        const __m256i t0 = _mm256_unpacklo_epi16(h0, h1);
        const __m256i t1 = _mm256_unpackhi_epi16(h0, h1);
        const __m256i h2 = narrowed(row, col, r + 2, lowest);
        const __m256i h3 = narrowed(row, col, r + 3, lowest);
        const __m256i t2 = _mm256_unpacklo_epi16(h2, h3);
        const __m256i t3 = _mm256_unpackhi_epi16(h2, h3);
        u[r] = _mm256_unpacklo_epi32(t0, t2);
        u[r + 1] = _mm256_unpackhi_epi32(t0, t2);
        u[r + 2] = _mm256_unpacklo_epi32(t1, t3);
        u[r + 3] = _mm256_unpackhi_epi32(t1, t3);
      }
      if (!above_int32_min(lowest)) return false;
      for (std::int32_t k = 0; k < 4; ++k) {
        // Columns 2k and 2k + 1 of both blocks.
        const __m256i even = _mm256_unpacklo_epi64(u[k], u[k + 4]);
        const __m256i odd = _mm256_unpackhi_epi64(u[k], u[k + 4]);
        const std::int32_t c = 2 * k;
        if (tall) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(cell.to(row, col + c)), even);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(cell.to(row, col + c + 1)), odd);
        } else {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(cell.to(row, col + c)), _mm256_castsi256_si128(even));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(cell.to(row, col + c + kLanes)), _mm256_extracti128_si256(even, 1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(cell.to(row, col + c + 1)), _mm256_castsi256_si128(odd));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(cell.to(row, col + c + 1 + kLanes)),
                           _mm256_extracti128_si256(odd, 1));
        }
      }
      return true;
    };
    transpose_tiled(t, cell, tall ? 2 * kLanes : kLanes, tall ? kLanes : 2 * kLanes, pair, square, element);
  }
}

template <class Int>
void dequantise_transpose(const Transpose& t, const Divisor& divisor) {
  Cell<Int, float> cell{t.src, t.dst, t.src_row_stride, t.dst_col_stride};
  auto element = [&divisor](const std::uint8_t* from, std::uint8_t* to) { dequantise_one<Int>(from, to, divisor); };
  with_divide(divisor, [&](auto divide) {
    auto square = [&](std::int32_t row, std::int32_t col) {
      __m256 lanes[kLanes];
      for (std::int32_t r = 0; r < kLanes; ++r) lanes[r] = divide(load8_as_float<Int>(cell.from(row + r, col)));
      transpose8(lanes);
      for (std::int32_t c = 0; c < kLanes; ++c) {
        _mm256_storeu_ps(reinterpret_cast<float*>(cell.to(row, col + c)), lanes[c]);
      }
      return true;
    };
    transpose_tiled(t, cell, kLanes, kLanes, square, square, element);
  });
}

bool avx2_kernels_available() { return avx2_available(); }

}  // namespace

const Kernels kAvx2Kernels{
    "avx2",
    avx2_kernels_available,
    quantise_run<std::int16_t>,
    quantise_run<std::int32_t>,
    dequantise_run<std::int16_t>,
    dequantise_run<std::int32_t>,
    quantise_transpose<std::int16_t>,
    quantise_transpose<std::int32_t>,
    dequantise_transpose<std::int16_t>,
    dequantise_transpose<std::int32_t>,
};

}  // namespace convert
}  // namespace runtime
}  // namespace quorvex

#else  // no AVX2 in this build: the variant is never available

namespace quorvex {
namespace runtime {
namespace convert {

namespace {
bool never() { return false; }
}  // namespace

const Kernels kAvx2Kernels{"avx2", never, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr};

}  // namespace convert
}  // namespace runtime
}  // namespace quorvex

#endif
