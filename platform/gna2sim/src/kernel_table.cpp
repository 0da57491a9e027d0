// The table of kernel variants, fastest first, reference last, and the choice
// of the variant that requests use.
#include "convolution_layout.h"
#include "kernels.h"

#include <atomic>

namespace gna2sim {
namespace {

// __builtin_cpu_init makes the checks safe from static initialisers too
// (tests list the variants there).
bool always() { return true; }
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
// vpdpwssd on zmm registers, with the byte/word and 256-bit forms of the
// AVX-512 instructions (__builtin_cpu_supports also checks that the OS
// saves the zmm state).
bool cpu_has_avx512_vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

// Fastest first, reference last. Copies are row memmoves (the C library's
// own vector code), short rows in registers on AVX-512.
const KernelVariant kVariants[] = {
    {"avx512", cpu_has_avx512_vnni, convolution_avx512, convolution_frame_avx512, affine_avx512, copy_avx512,
     transpose_avx512},
    {"avx2", cpu_has_avx2, convolution_avx2, convolution_avx2, affine_avx2, copy_ref, transpose_avx2},
    {"ref", always, convolution_ref, convolution_ref, affine_ref, copy_ref, transpose_ref},
};
constexpr std::size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];

// The forced variant, or null for the CPU's choice.
std::atomic<const KernelVariant*> g_forced{nullptr};

}  // namespace

std::size_t convolution_scratch_bytes(std::uint32_t input_length, std::uint32_t filter_count,
                                      std::uint32_t filter_length) {
  return convolution_scratch(input_length, filter_count, filter_length);
}

std::size_t variant_count() { return kVariantCount; }

const KernelVariant& variant(std::size_t index) { return kVariants[index < kVariantCount ? index : kVariantCount - 1]; }

const KernelVariant& reference_variant() { return kVariants[kVariantCount - 1]; }

const KernelVariant& active_variant() {
  if (const KernelVariant* forced = g_forced.load(std::memory_order_relaxed)) return *forced;
  // The CPU does not change: its choice is made once.
  static const KernelVariant& chosen = usable_variant(0);
  return chosen;
}

std::size_t usable_variant_count() {
  std::size_t count = 0;
  for (const KernelVariant& variant : kVariants) count += variant.available() ? 1 : 0;
  return count;
}

const KernelVariant& usable_variant(std::size_t index) {
  for (const KernelVariant& variant : kVariants) {
    if (variant.available() && index-- == 0) return variant;
  }
  return reference_variant();
}

const KernelVariant* find_usable_variant(const char* name) {
  for (const KernelVariant& variant : kVariants) {
    if (variant.available() && __builtin_strcmp(variant.name, name) == 0) return &variant;
  }
  return nullptr;
}

void set_forced_variant(const KernelVariant* variant) { g_forced.store(variant); }

}  // namespace gna2sim
