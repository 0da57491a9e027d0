// Device memory: page-aligned, zero-filled blocks within the device capacity.
#include "sim_state.h"

#include <cstdlib>
#include <cstring>

namespace {
using gna2sim::ApiFunction;
using gna2sim::Block;
using gna2sim::DeviceState;

constexpr std::size_t kPageBytes = 4096;

}  // namespace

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
  void* base = nullptr;
  if (posix_memalign(&base, kPageBytes, size) != 0) return Gna2StatusResourceAllocationError;
  std::memset(base, 0, size);
  auto block = std::make_shared<Block>();
  block->base = static_cast<uint8_t*>(base);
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
  std::free(found->second->base);
  device.memory_in_use -= found->second->size;
  device.blocks.erase(found);
  return Gna2StatusSuccess;
}

}  // extern "C"
