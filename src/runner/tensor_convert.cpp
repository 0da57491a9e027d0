// The scalar conversion kernels and the choice of the variant in use.
#include "runner/tensor_convert.h"

#include <atomic>

namespace quorvex {
namespace runtime {
namespace convert {

namespace {

// Each repetition in the batch converts `count` contiguous floats one at a time; a zero or
// negative count writes nothing.
template <class Int>
void quantise_run(const Run& run, float scale) {
  const std::int32_t count = run.count;
  for_each_in_batch<float, Int>(run.batch, run.src, run.dst, [&](const std::uint8_t* src, std::uint8_t* dst) {
    for (std::int32_t i = 0; i < count; ++i) {
      quantise_one<Int>(src + static_cast<std::ptrdiff_t>(i) * sizeof(float),
                        dst + static_cast<std::ptrdiff_t>(i) * sizeof(Int), scale);
    }
  });
}

template <class Int>
void dequantise_run(const Run& run, const Divisor& divisor_fields) {
  const std::int32_t count = run.count;
  // Writes through the byte pointer `dst` may alias the caller's struct, so reading from this
  // local copy spares reloading the fields for each element.
  const Divisor divisor = divisor_fields;
  for_each_in_batch<Int, float>(run.batch, run.src, run.dst, [&](const std::uint8_t* src, std::uint8_t* dst) {
    for (std::int32_t i = 0; i < count; ++i) {
      dequantise_one<Int>(src + static_cast<std::ptrdiff_t>(i) * sizeof(Int),
                          dst + static_cast<std::ptrdiff_t>(i) * sizeof(float), divisor);
    }
  });
}

// Column by column, so that the destination is written in order.
template <class In, class Out, class Element>
void transpose_each(const Transpose& fields, Element&& element) {
  const Transpose t = fields;
  for_each_in_batch<In, Out>(t.batch, t.src, t.dst, [&](const std::uint8_t* src, std::uint8_t* dst) {
    for (std::int32_t col = 0; col < t.cols; ++col) {
      for (std::int32_t row = 0; row < t.rows; ++row) {
        // Widening before the multiplication keeps large offsets out of 32-bit overflow. With
        // src_row_stride 5 and dst_col_stride 4, element (2, 3) is read at index 13 and written at
        // index 14.
        const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(row) * t.src_row_stride + col;
        const std::ptrdiff_t to = static_cast<std::ptrdiff_t>(col) * t.dst_col_stride + row;
        element(src + from * static_cast<std::ptrdiff_t>(sizeof(In)), dst + to * static_cast<std::ptrdiff_t>(sizeof(Out)));
      }
    }
  });
}

template <class Int>
void quantise_transpose(const Transpose& t, float scale) {
  transpose_each<float, Int>(t, [scale](const std::uint8_t* from, std::uint8_t* to) { quantise_one<Int>(from, to, scale); });
}

template <class Int>
void dequantise_transpose(const Transpose& t, const Divisor& divisor_fields) {
  const Divisor divisor = divisor_fields;
  transpose_each<Int, float>(t, [&divisor](const std::uint8_t* from, std::uint8_t* to) {
    dequantise_one<Int>(from, to, divisor);
  });
}

bool always() { return true; }

// Entries are matched to the fields of Kernels by position. The 16-bit and 32-bit functions of a
// pair share one signature, so swapping them would still compile but convert the wrong width.
const Kernels kScalarKernels{
    "scalar",
    always,
    quantise_run<std::int16_t>,
    quantise_run<std::int32_t>,
    dequantise_run<std::int16_t>,
    dequantise_run<std::int32_t>,
    quantise_transpose<std::int16_t>,
    quantise_transpose<std::int32_t>,
    dequantise_transpose<std::int16_t>,
    dequantise_transpose<std::int32_t>,
};

// Fastest first, scalar last.
const Kernels* const kVariants[] = {&kAvx2Kernels, &kScalarKernels};

// Null means no override, which leaves the choice to fastest_available().
std::atomic<const Kernels*> g_forced{nullptr};

const Kernels& fastest_available() {
  for (const Kernels* kernels : kVariants) {
    if (kernels->available()) return *kernels;
  }
  return kScalarKernels;
}

}  // namespace

bool avx2_available() {
#if defined(__x86_64__)
  // The CPU is queried on the first call only; later calls reuse the answer.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
#else
  return false;
#endif
}

const Kernels& scalar_kernels() { return kScalarKernels; }

const Kernels& active_kernels() {
  // The override is read on every call, ahead of the cached choice, so forcing a variant works
  // even after that choice has been made.
  if (const Kernels* forced = g_forced.load(std::memory_order_relaxed)) return *forced;
  static const Kernels& fastest = fastest_available();
  return fastest;
}

std::size_t variant_count() {
  std::size_t count = 0;
  for (const Kernels* kernels : kVariants) count += kernels->available() ? 1 : 0;
  return count;
}

const Kernels& variant(std::size_t index) {
  for (const Kernels* kernels : kVariants) {
    // The index counts available variants only, because the short circuit skips the decrement for
    // the others. Without AVX2, index 0 passes over the first entry and returns the scalar table.
    if (kernels->available() && index-- == 0) return *kernels;
  }
  // Reached when index is variant_count() or more.
  return kScalarKernels;
}

// Only the pointer is kept, so the table must outlive its use. Availability is not checked here:
// the caller must pass a variant this CPU can run.
void force_kernels(const Kernels* kernels) { g_forced.store(kernels, std::memory_order_relaxed); }

}  // namespace convert
}  // namespace runtime
}  // namespace quorvex
