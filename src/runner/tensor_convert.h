// Conversion kernels of the live tensor: the accelerator's 16/32-bit integers
// to the CPU's floats (dividing by the scale factor) and back (multiplying by
// it, rounding with lrintf and keeping the low bits). Every variant stores
// exactly the bits of the plain element-by-element loop, whatever the input:
// the vector paths take lanes they cannot round exactly like lrintf (outside
// the 32-bit range, NaN, infinities) through the scalar path.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quorvex {
namespace runtime {
namespace convert {

// lrintf as glibc computes it on x86-64 (cvtss2si into a 64-bit register:
// the current rounding mode, 0x8000000000000000 for NaN, infinities and
// values beyond 2^63), without the library call.
inline long round_like_lrintf(float value) {
#if defined(__x86_64__)
  return static_cast<long>(_mm_cvtss_si64(_mm_set_ss(value)));
#else
  return lrintf(value);
#endif
}

// The divisor of a dequantisation. Dividing by a power of two equals
// multiplying by its reciprocal bit for bit (both round the same real value),
// as long as the reciprocal is a normal float; any other scale divides.
struct Divisor {
  float scale = 1.0f;
  float inverse = 1.0f;
  bool exact_inverse = false;

  static Divisor of(float scale) {
    Divisor divisor;
    divisor.scale = scale;
    std::uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    const std::uint32_t mantissa = bits & 0x7FFFFFu;
    // 2^(e-127) has the normal reciprocal 2^(127-e) for 1 <= e <= 253.
    if (mantissa == 0 && exponent >= 1 && exponent <= 253) {
      divisor.inverse = 1.0f / scale;
      divisor.exact_inverse = true;
    }
    return divisor;
  }
};

// One element each way, unaligned: the plain loop's arithmetic.
template <class Int>
inline void quantise_one(const std::uint8_t* src, std::uint8_t* dst, float scale) {
  float value;
  std::memcpy(&value, src, sizeof value);
  const long rounded = round_like_lrintf(value * scale);
  const Int quantised = static_cast<Int>(static_cast<std::make_unsigned_t<Int>>(rounded));
  std::memcpy(dst, &quantised, sizeof quantised);
}

template <class Int>
inline void dequantise_one(const std::uint8_t* src, std::uint8_t* dst, const Divisor& divisor) {
  Int quantised;
  std::memcpy(&quantised, src, sizeof quantised);
  const float as_float = static_cast<float>(quantised);
  const float value = divisor.exact_inverse ? as_float * divisor.inverse : as_float / divisor.scale;
  std::memcpy(dst, &value, sizeof value);
}

// The same conversion repeated `count` times, each time `src_stride` and
// `dst_stride` elements further on its side.
struct Batch {
  std::int32_t count = 1;
  std::int32_t src_stride = 0;
  std::int32_t dst_stride = 0;
};

// A run of `count` elements, contiguous on both sides.
struct Run {
  const std::uint8_t* src;
  std::uint8_t* dst;
  std::int32_t count;
  Batch batch;
};

// A transposition: element (row, col) of `rows` x `cols` is read at
// src[row * src_row_stride + col] and written at dst[col * dst_col_stride + row]
// (strides in elements of each side).
struct Transpose {
  const std::uint8_t* src;
  std::uint8_t* dst;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t src_row_stride;
  std::int32_t dst_col_stride;
  Batch batch;
};

// Calls `one(src, dst)` for every repetition of a batch.
template <class In, class Out, class One>
inline void for_each_in_batch(const Batch& batch, const std::uint8_t* src, std::uint8_t* dst, One&& one) {
  for (std::int32_t i = 0; i < batch.count; ++i) {
    one(src + static_cast<std::ptrdiff_t>(i) * batch.src_stride * static_cast<std::ptrdiff_t>(sizeof(In)),
        dst + static_cast<std::ptrdiff_t>(i) * batch.dst_stride * static_cast<std::ptrdiff_t>(sizeof(Out)));
  }
}

struct Kernels {
  const char* name;
  bool (*available)();
  void (*quantise16_run)(const Run&, float scale);
  void (*quantise32_run)(const Run&, float scale);
  void (*dequantise16_run)(const Run&, const Divisor&);
  void (*dequantise32_run)(const Run&, const Divisor&);
  void (*quantise16_transpose)(const Transpose&, float scale);
  void (*quantise32_transpose)(const Transpose&, float scale);
  void (*dequantise16_transpose)(const Transpose&, const Divisor&);
  void (*dequantise32_transpose)(const Transpose&, const Divisor&);
};

// The variant conversions use now: the fastest this CPU runs, or the scalar
// one when forced.
const Kernels& active_kernels();
const Kernels& scalar_kernels();
// Every variant, fastest first, scalar last; tests and benchmarks force each.
std::size_t variant_count();
const Kernels& variant(std::size_t index);
// Makes active_kernels() the given variant (null: back to the CPU's choice).
// Process-wide; for tests and benchmarks.
void force_kernels(const Kernels* kernels);

// The AVX2 variant's entries (call only where the CPU has AVX2).
extern const Kernels kAvx2Kernels;
bool avx2_available();

}  // namespace convert
}  // namespace runtime
}  // namespace quorvex
