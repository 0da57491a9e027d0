// Device memory: page-aligned, zero-filled blocks within the device capacity.
#include "sim_state.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
using gna2sim::ApiFunction;
using gna2sim::Block;
using gna2sim::DeviceState;

constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Blocks from this size on are mapped on their own, 2 MiB-aligned, with the
// advice to back them with huge pages (where the kernel gives them on
// request): fresh mappings are zero already, so the block is not written
// before its owner writes it, and its first write and its release take 512
// times fewer page faults and unmaps than 4 KiB pages would. Smaller blocks
// come from the heap, page-aligned and zero-filled.
constexpr std::size_t kMappedBlockBytes = 2 * kHugePageBytes;

std::size_t mapped_bytes(std::size_t size) { return (size + kPageBytes - 1) & ~(kPageBytes - 1); }

}  // namespace

namespace gna2sim {

std::uint8_t* allocate_block_memory(std::uint32_t size) {
#if defined(__linux__)
  if (size >= kMappedBlockBytes) {
    const std::size_t bytes = mapped_bytes(size);
    const std::size_t reserved = bytes + kHugePageBytes;
    void* mapping = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
    if (aligned > start) munmap(mapping, aligned - start);
    const std::uintptr_t tail = aligned + bytes;
    if (start + reserved > tail) munmap(reinterpret_cast<void*>(tail), start + reserved - tail);
#if defined(MADV_HUGEPAGE)
    madvise(reinterpret_cast<void*>(aligned), bytes & ~(kHugePageBytes - 1), MADV_HUGEPAGE);
#endif
    return reinterpret_cast<std::uint8_t*>(aligned);
  }
#endif
  void* base = nullptr;
  if (posix_memalign(&base, kPageBytes, size) != 0) return nullptr;
  std::memset(base, 0, size);
  return static_cast<std::uint8_t*>(base);
}

void release_block_memory(std::uint8_t* base, std::uint32_t size) {
#if defined(__linux__)
  if (size >= kMappedBlockBytes) {
    munmap(base, mapped_bytes(size));
    return;
  }
#endif
  std::free(base);
}

}  // namespace gna2sim

extern "C" {

Gna2Status Gna2MemoryAlloc(uint32_t sizeRequested, uint32_t* sizeGranted, void** memoryAddress) {
  if (auto fault = gna2sim::enter(ApiFunction::MemoryAlloc)) return *fault;
  if (sizeGranted == nullptr || memoryAddress == nullptr) return Gna2StatusNullArgumentNotAllowed;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  if (!device.open) return Gna2StatusDeviceClosed;
  if (sizeRequested == 0) return Gna2StatusMemorySizeInvalid;
  const uint32_t size =
      sizeRequested > device.alloc_shortfall ? sizeRequested - device.alloc_shortfall : 0;
  if (device.alloc_null_block || size == 0) {
    *sizeGranted = 0;
    *memoryAddress = nullptr;
    return Gna2StatusSuccess;
  }
  if (device.memory_in_use + size > device.memory_capacity) return Gna2StatusMemoryTotalSizeExceeded;
  std::uint8_t* const base = gna2sim::allocate_block_memory(size);
  if (base == nullptr) return Gna2StatusResourceAllocationError;
  auto block = std::make_shared<Block>();
  block->base = base;
  block->size = size;
  device.blocks.emplace(reinterpret_cast<std::uintptr_t>(base), std::move(block));
  device.memory_in_use += size;
  *sizeGranted = size;
  *memoryAddress = base;
  return Gna2StatusSuccess;
}

// Models that read a freed block stay valid records, but their requests are
// refused (Gna2StatusMemoryBufferInvalid) instead of touching the memory.
Gna2Status Gna2MemoryFree(void* memory) {
  if (auto fault = gna2sim::enter(ApiFunction::MemoryFree)) return *fault;
  if (memory == nullptr) return Gna2StatusNullArgumentNotAllowed;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  auto found = device.blocks.find(reinterpret_cast<std::uintptr_t>(memory));
  if (found == device.blocks.end()) return Gna2StatusMemoryUnknown;
  found->second->alive = false;
  gna2sim::wait_for_readers(device, *found->second);
  gna2sim::release_block_memory(found->second->base, found->second->size);
  device.memory_in_use -= found->second->size;
  device.blocks.erase(found);
  return Gna2StatusSuccess;
}

}  // extern "C"
