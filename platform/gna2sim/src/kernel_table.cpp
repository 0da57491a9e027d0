// The table of kernel variants, fastest first, reference last, and the choice
// of the variant that requests use.
#include "convolution_layout.h"
#include "kernels.h"

#include <atomic>

namespace gna2sim {
namespace {

bool always() { return true; }
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

// Fastest first, reference last. Copies are row memmoves in every variant
// (the C library's own vector code).
const KernelVariant kVariants[] = {
    {"avx2", cpu_has_avx2, convolution_avx2, affine_avx2, copy_ref, transpose_avx2},
    {"ref", always, convolution_ref, affine_ref, copy_ref, transpose_ref},
};
constexpr std::size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];

std::atomic<bool> g_force_reference{false};

}  // namespace

std::size_t convolution_scratch_bytes(std::uint32_t input_length, std::uint32_t filter_count,
                                      std::uint32_t filter_length) {
  return convolution_scratch(input_length, filter_count, filter_length);
}

const KernelVariant& reference_variant() { return kVariants[kVariantCount - 1]; }

const KernelVariant& active_variant() {
  if (g_force_reference.load(std::memory_order_relaxed)) return reference_variant();
  for (const KernelVariant& variant : kVariants) {
    if (variant.available()) return variant;
  }
  return reference_variant();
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

void set_force_reference(bool force) { g_force_reference.store(force); }

}  // namespace gna2sim
