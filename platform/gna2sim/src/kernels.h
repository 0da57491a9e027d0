// Kernel interface of the software device: one argument record per operation
// and the table of kernel variants. Every variant computes exactly the same
// integers as the reference kernels (the *_ref.cpp files define them).
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstddef>
#include <cstdint>

namespace gna2sim {

// A PWL table as it lies in device memory; segments == nullptr means the
// operation has no activation and writes its 32-bit accumulators.
// `prepared`, where set, is kPwlPreparedBytes of 64-byte aligned memory,
// zero-filled before the first call and kept for this operation alone: the
// AVX-512 kernels keep the table there as they last prepared it, with the
// segments it was prepared from (see pwl_avx512.h).
struct PwlTable {
  const Gna2PwlSegment* segments = nullptr;
  std::uint32_t count = 0;
  void* prepared = nullptr;
};
constexpr std::size_t kPwlPreparedBytes = 1024;

// out[p * K + k] = act(sat32(sum_j in[p * S + j] * w[k][j] + b[k])), p < P, k < K.
struct ConvolutionArgs {
  const std::int16_t* input = nullptr;    // L values, of which (P - 1) * S + F are read
  const std::int16_t* filters = nullptr;  // K rows of F values
  const std::int32_t* biases = nullptr;   // K values
  PwlTable pwl;
  std::int16_t* output16 = nullptr;       // P x K, written when pwl is set
  std::int32_t* output32 = nullptr;       // P x K, written without pwl
  std::uint32_t input_length = 0;         // L
  std::uint32_t filter_count = 0;         // K (a multiple of 4)
  std::uint32_t filter_length = 0;        // F <= L
  std::uint32_t stride = 0;               // S >= 1
  std::uint32_t positions = 0;            // P = (L - F) / S + 1
  // convolution_scratch_bytes() bytes, 64-byte aligned, zero-filled before
  // the first call and kept for this operation alone: the AVX-512 kernel
  // keeps its packed filters there between calls, or for one or two
  // positions which way its last calls went (see convolution_avx512.cpp).
  void* scratch = nullptr;
};

// out[i * B + b] = act(sat32(w[i] * in[i * B + b] + bias[i])), i < N, b < B.
struct AffineArgs {
  const std::int16_t* input = nullptr;
  const std::int16_t* weights = nullptr;
  const std::int32_t* biases = nullptr;
  PwlTable pwl;
  std::int16_t* output16 = nullptr;
  std::int32_t* output32 = nullptr;
  std::uint32_t rows = 0;     // N
  std::uint32_t columns = 0;  // B
};

// out[r * out_row + c] = in[r * in_row + c], r < R, c < C; elements of
// element_bytes (1, 2 or 4) bytes. Rows are moved in order with memmove,
// from the last to the first where `backwards` is set (merged delay lines,
// see model_build.cpp).
struct CopyArgs {
  const std::uint8_t* input = nullptr;
  std::uint8_t* output = nullptr;
  std::uint32_t rows = 0, columns = 0;
  std::uint32_t input_row_length = 0, output_row_length = 0;
  std::uint32_t element_bytes = 0;
  bool backwards = false;
};

// out[c * R + r] = in[r * C + c]; input and output never overlap.
struct TransposeArgs {
  const std::uint8_t* input = nullptr;
  std::uint8_t* output = nullptr;
  std::uint32_t rows = 0, columns = 0;  // R, C of the input
  std::uint32_t element_bytes = 0;
};

// The kernels of one variant. `convolution` takes any shape; the plan of an
// operation picks `convolution_frame` for the streaming shapes (at most
// kFramePositions positions of at least kFrameTaps taps), where a variant
// may have a kernel of its own (or the general one again).
struct KernelVariant {
  const char* name;
  bool (*available)();
  void (*convolution)(const ConvolutionArgs&);
  void (*convolution_frame)(const ConvolutionArgs&);
  void (*affine)(const AffineArgs&);
  void (*copy)(const CopyArgs&);
  void (*transpose)(const TransposeArgs&);
};

constexpr std::uint32_t kFramePositions = 2;
constexpr std::uint32_t kFrameTaps = 32;
constexpr bool is_frame_convolution(std::uint32_t positions, std::uint32_t filter_length) {
  return positions <= kFramePositions && filter_length >= kFrameTaps;
}

// Scratch the convolution kernels of every variant may use for one operation.
std::size_t convolution_scratch_bytes(std::uint32_t input_length, std::uint32_t filter_count,
                                      std::uint32_t filter_length);

// The variant requests run with now: the forced one, or else the first
// available entry of the table.
const KernelVariant& active_variant();
// The variant of that name if this CPU can run it, else null.
const KernelVariant* find_usable_variant(const char* name);
// Null: back to the CPU's choice.
void set_forced_variant(const KernelVariant* variant);
const KernelVariant& reference_variant();
// Every variant of the table, usable here or not (tests report those this
// CPU lacks).
std::size_t variant_count();
const KernelVariant& variant(std::size_t index);
// All variants usable on this CPU, fastest first, reference last (tests and
// benchmarks iterate them).
std::size_t usable_variant_count();
const KernelVariant& usable_variant(std::size_t index);

// Reference kernels.
void convolution_ref(const ConvolutionArgs& args);
void affine_ref(const AffineArgs& args);
void copy_ref(const CopyArgs& args);
void transpose_ref(const TransposeArgs& args);

// AVX2 kernels: only call after checking the CPU (see kernel_table.cpp).
void convolution_avx2(const ConvolutionArgs& args);
void affine_avx2(const AffineArgs& args);
void transpose_avx2(const TransposeArgs& args);

// AVX-512 kernels (F, BW, VL and VNNI): only call after checking the CPU.
void convolution_avx512(const ConvolutionArgs& args);
void convolution_frame_avx512(const ConvolutionArgs& args);
void affine_avx512(const AffineArgs& args);
void copy_avx512(const CopyArgs& args);
void transpose_avx512(const TransposeArgs& args);

}  // namespace gna2sim
