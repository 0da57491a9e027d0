// AVX-512 copy: rows of up to 256 bytes (a stream's frames and delay lines)
// are loaded whole into registers before anything is stored, which is what
// memmove does for overlapping rows; longer rows go to memmove.
//
// Compiled for AVX-512: shares inline code only with the other AVX-512 files.
#include "avx512_common.h"
#include "kernels.h"

#include <immintrin.h>

#include <cstring>

namespace gna2sim {
namespace {

constexpr std::size_t kVectorBytes = 64;
constexpr std::size_t kRegisterBytes = 4 * kVectorBytes;

__mmask64 first_bytes(std::size_t count) {
  return count >= kVectorBytes ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

void copy_row(std::uint8_t* out, const std::uint8_t* in, std::size_t bytes) {
  if (bytes > kRegisterBytes) {
    std::memmove(out, in, bytes);
    return;
  }
  __m512i v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = i * kVectorBytes;
    v[i] = _mm512_maskz_loadu_epi8(at < bytes ? first_bytes(bytes - at) : 0, in + at);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = i * kVectorBytes;
    if (at < bytes) _mm512_mask_storeu_epi8(out + at, first_bytes(bytes - at), v[i]);
  }
}

}  // namespace

void copy_avx512(const CopyArgs& args) {
  const std::size_t row_bytes = static_cast<std::size_t>(args.columns) * args.element_bytes;
  const std::size_t in_step = static_cast<std::size_t>(args.input_row_length) * args.element_bytes;
  const std::size_t out_step = static_cast<std::size_t>(args.output_row_length) * args.element_bytes;
  for (std::size_t step = 0; step < args.rows; ++step) {
    const std::size_t row = args.backwards ? args.rows - 1 - step : step;
    copy_row(args.output + row * out_step, args.input + row * in_step, row_bytes);
  }
}

}  // namespace gna2sim
