// The table of kernel variants, fastest first, reference last, and the choice
// of the variant that requests use.
#include "kernels.h"

#include <atomic>

namespace gna2sim {
namespace {

bool always() { return true; }

const KernelVariant kVariants[] = {
    {"ref", always, convolution_ref, affine_ref, copy_ref, transpose_ref},
};
constexpr std::size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];

std::atomic<bool> g_force_reference{false};

}  // namespace

std::size_t convolution_scratch_bytes(std::uint32_t, std::uint32_t) { return 0; }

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
