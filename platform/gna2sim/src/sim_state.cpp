// Device state, call counts, injected faults and the test controls.
#include <gna2sim/gna2sim_control.h>

#include "sim_state.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace gna2sim {
namespace {

constexpr const char* kFunctionNames[] = {
    "Gna2DeviceGetCount",
    "Gna2DeviceGetVersion",
    "Gna2DeviceOpen",
    "Gna2DeviceClose",
    "Gna2DeviceSetNumberOfThreads",
    "Gna2InstrumentationConfigCreate",
    "Gna2InstrumentationConfigAssignToRequestConfig",
    "Gna2MemoryAlloc",
    "Gna2MemoryFree",
    "Gna2ModelCreate",
    "Gna2ModelRelease",
    "Gna2ModelGetLastError",
    "Gna2StatusGetMessage",
    "Gna2RequestConfigCreate",
    "Gna2RequestConfigRelease",
    "Gna2RequestConfigEnableHardwareConsistency",
    "Gna2RequestConfigSetAccelerationMode",
    "Gna2RequestEnqueue",
    "Gna2RequestWait",
    "Gna2TensorInit1D",
    "Gna2TensorInit2D",
    "Gna2TensorInit3D",
    "Gna2TensorInitActivation",
    "Gna2TensorInitDisabled",
    "Gna2ShapeInit1D",
    "Gna2ShapeInit2D",
};
constexpr int kFunctionCount = static_cast<int>(ApiFunction::Count);
static_assert(sizeof kFunctionNames / sizeof kFunctionNames[0] == kFunctionCount,
              "one name per API function");
constexpr int kFirstInitialiser = static_cast<int>(ApiFunction::TensorInit1D);

constexpr const char* kUnknownFunction = "gna2sim: unknown API function: ";
constexpr const char* kNoStatus = "gna2sim: this function returns no status: ";

struct Fault {
  Gna2Status status = Gna2StatusSuccess;
  int remaining = 0;  // negative: until cleared
  int skip = 0;       // calls that still pass before the first failure
};

// Call counts, one set per shard: threads that call at the same time count
// on cache lines of their own (a shared line would pass between their CPUs
// on every call); a count is the sum over the shards.
constexpr int kCountShards = 16;
struct alignas(64) CountShard {
  std::atomic<std::uint64_t> counts[kFunctionCount];
};
CountShard g_call_counts[kCountShards];

// The shard of the CPU the caller runs on: threads that call at once run on
// different CPUs. The kernel keeps the number in the thread's own area, so
// asking costs a load, less than a thread-local of this library (a call
// into the loader on every count).
CountShard& own_shard() {
  const int cpu = sched_getcpu();
  return g_call_counts[cpu < 0 ? 0 : static_cast<unsigned>(cpu) % kCountShards];
}
// Checked without the lock on every call: faults are rare.
std::atomic<bool> g_faults_armed{false};
std::mutex g_fault_mutex;
Fault g_faults[kFunctionCount];

int function_index(const std::string& name) {
  for (int index = 0; index < kFunctionCount; ++index) {
    if (name == kFunctionNames[index]) return index;
  }
  throw std::invalid_argument(kUnknownFunction + name);
}

void rearm_locked() {
  bool armed = false;
  for (const Fault& fault : g_faults) armed = armed || fault.remaining != 0;
  g_faults_armed.store(armed);
}

}  // namespace

// Never destroyed: a host's static destructors may still hand resources back
// after this library's statics would have gone.
DeviceState& state() {
  static DeviceState* device = new DeviceState;
  return *device;
}

namespace {

// fork() copies the device state as the parent's threads left it. Both locks
// are held across the fork, and the requests in flight have finished, so
// the copy is never taken in the middle of a call; the child then gets the device as any new process does: closed and
// holding nothing. A host library that calls the device under locks of its
// own registers its fork handlers after these (this library is loaded
// first), so its handlers run first before a fork and its calls finish
// while this library's locks are still free.
void lock_before_fork() {
  DeviceState& device = state();
  device.mutex.lock();
  // No request starts without the device lock; those running end here.
  for (auto& entry : device.models) {
    std::lock_guard<std::mutex> running(entry.second->run_mutex);
  }
  g_fault_mutex.lock();
}

void unlock_in_parent() {
  g_fault_mutex.unlock();
  state().mutex.unlock();
}

void start_afresh_in_child() {
  g_fault_mutex.unlock();
  DeviceState& device = state();
  // The parent's blocks stay mapped here: inherited objects may still point
  // into them, so they are forgotten, not freed.
  for (auto& entry : device.blocks) {
    entry.second->alive = false;
    device.inherited_blocks.push_back(entry.second);
  }
  device.blocks.clear();
  device.memory_in_use = 0;
  device.models.clear();
  device.request_configs.clear();
  device.instrumentation_configs.clear();
  clear_requests(device);
  device.open = false;
  device.has_last_error = false;
  device.mutex.unlock();
}

struct ForkHandlers {
  ForkHandlers() {
    static_cast<void>(pthread_atfork(lock_before_fork, unlock_in_parent, start_afresh_in_child));
  }
};
const ForkHandlers g_fork_handlers;

}  // namespace

void count_call(ApiFunction function) {
  own_shard().counts[static_cast<int>(function)].fetch_add(1, std::memory_order_relaxed);
}

std::optional<Gna2Status> enter(ApiFunction function) {
  count_call(function);
  if (!g_faults_armed.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  Fault& fault = g_faults[static_cast<int>(function)];
  if (fault.remaining == 0) return std::nullopt;
  if (fault.skip > 0) {
    --fault.skip;
    return std::nullopt;
  }
  if (fault.remaining > 0 && --fault.remaining == 0) rearm_locked();
  return fault.status;
}

std::atomic<bool> g_kernel_timing{false};

void clear_requests(DeviceState& device) {
  for (RequestSlot& slot : device.requests) {
    slot.id.store(0, std::memory_order_relaxed);
    slot.order = 0;
  }
}

std::uint64_t default_memory_capacity() {
  constexpr std::uint64_t kLeast = 256ull << 20;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0) return kLeast;
  const std::uint64_t half = static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page_bytes);
  return std::max(kLeast, half);
}

void wait_for_readers(DeviceState& device, const Block& block) {
  // No request starts without the device lock: once a reader's run_mutex
  // has been free, none of its requests is left running.
  for (auto& entry : device.models) {
    for (const auto& read : entry.second->blocks) {
      if (read.get() == &block) {
        std::lock_guard<std::mutex> running(entry.second->run_mutex);
        break;
      }
    }
  }
}

void drop_resources(DeviceState& device) {
  for (auto& entry : device.models) {
    std::lock_guard<std::mutex> running(entry.second->run_mutex);
  }
  for (auto& entry : device.blocks) {
    entry.second->alive = false;
    release_block_memory(entry.second->base, entry.second->size);
  }
  device.blocks.clear();
  device.memory_in_use = 0;
  device.models.clear();
  device.request_configs.clear();
  device.instrumentation_configs.clear();
  clear_requests(device);
}

void reset() {
  clear_faults();
  for (CountShard& shard : g_call_counts) {
    for (auto& count : shard.counts) count.store(0);
  }
  set_forced_variant(nullptr);
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  drop_resources(device);
  device.device_count = 1;
  device.device_version = Gna2DeviceVersionDefault;
  device.memory_capacity = default_memory_capacity();
  device.alloc_shortfall = 0;
  device.alloc_null_block = false;
  device.last_error_fails = false;
  device.status_message_fails = false;
  device.open = false;
  device.threads = 1;
  device.has_last_error = false;
  device.last_error = Gna2ModelError{};
  device.kernel_nanoseconds = 0;
  device.timed_requests = 0;
  device.timed_macs = 0;
  g_kernel_timing.store(false);
}

// Stores one device setting under the device lock.
template <class Field, class Value>
void set_under_lock(Field DeviceState::*field, Value value) {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  device.*field = value;
}

void set_device_count(std::uint32_t count) { set_under_lock(&DeviceState::device_count, count); }

void set_device_version(Gna2DeviceVersion version) { set_under_lock(&DeviceState::device_version, version); }

void set_memory_capacity(std::uint64_t bytes) { set_under_lock(&DeviceState::memory_capacity, bytes); }

void fail_call(const std::string& function, Gna2Status status, int times) {
  fail_call_after(function, 0, status, times);
}

void fail_call_after(const std::string& function, int skip, Gna2Status status, int times) {
  const int index = function_index(function);
  if (index >= kFirstInitialiser) throw std::invalid_argument(kNoStatus + function);
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  g_faults[index] = Fault{status, times, skip < 0 ? 0 : skip};
  rearm_locked();
}

void clear_faults() {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  for (Fault& fault : g_faults) fault = Fault{};
  g_faults_armed.store(false);
}

void set_alloc_shortfall(std::uint32_t shortfall) { set_under_lock(&DeviceState::alloc_shortfall, shortfall); }

void set_alloc_null_block(bool null_block) { set_under_lock(&DeviceState::alloc_null_block, null_block); }

void set_last_error_fails(bool fails) { set_under_lock(&DeviceState::last_error_fails, fails); }

void set_status_message_fails(bool fails) { set_under_lock(&DeviceState::status_message_fails, fails); }

std::uint64_t call_count(const std::string& function) {
  const int index = function_index(function);
  std::uint64_t total = 0;
  for (const CountShard& shard : g_call_counts) total += shard.counts[index].load();
  return total;
}

std::uint64_t memory_capacity() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return device.memory_capacity;
}

std::uint64_t memory_in_use() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return device.memory_in_use;
}

std::uint32_t live_blocks() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return static_cast<std::uint32_t>(device.blocks.size());
}

std::uint32_t live_models() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return static_cast<std::uint32_t>(device.models.size());
}

std::uint32_t live_request_configs() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return static_cast<std::uint32_t>(device.request_configs.size());
}

std::vector<std::uint32_t> request_config_ids() {
  DeviceState& device = state();
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    ids.reserve(device.request_configs.size());
    for (const auto& entry : device.request_configs) ids.push_back(entry.first);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool device_open() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return device.open;
}

void force_reference_kernels(bool force) { set_forced_variant(force ? &reference_variant() : nullptr); }

bool force_kernel_variant(const std::string& name) {
  if (name.empty()) {
    set_forced_variant(nullptr);
    return true;
  }
  const KernelVariant* variant = find_usable_variant(name.c_str());
  if (variant == nullptr) return false;
  set_forced_variant(variant);
  return true;
}

std::vector<std::string> usable_kernel_variants() {
  std::vector<std::string> names;
  for (std::size_t index = 0; index < usable_variant_count(); ++index) names.emplace_back(usable_variant(index).name);
  return names;
}

const char* active_kernel_variant() { return active_variant().name; }

void set_kernel_timing(bool enabled) { g_kernel_timing.store(enabled, std::memory_order_relaxed); }

bool kernel_timing() { return g_kernel_timing.load(std::memory_order_relaxed); }

KernelTime kernel_time(std::uint32_t request_config_id) {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  const auto config = device.request_configs.find(request_config_id);
  if (config == device.request_configs.end()) return KernelTime{};
  return KernelTime{config->second.kernel_nanoseconds, config->second.timed_requests, config->second.timed_macs};
}

KernelTime kernel_time_total() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return KernelTime{device.kernel_nanoseconds, device.timed_requests, device.timed_macs};
}

void reset_kernel_time() {
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  device.kernel_nanoseconds = 0;
  device.timed_requests = 0;
  device.timed_macs = 0;
  for (auto& entry : device.request_configs) {
    entry.second.kernel_nanoseconds = 0;
    entry.second.timed_requests = 0;
    entry.second.timed_macs = 0;
  }
}

}  // namespace gna2sim
