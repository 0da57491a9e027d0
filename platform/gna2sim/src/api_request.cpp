// Request configurations, and requests. A request runs to its end inside
// Gna2RequestEnqueue: it looks up its model and claims its result slot
// under the device lock, then runs the kernels under the model's own lock
// only, so that requests of different models run at once, and nothing a
// request reads can be freed meanwhile (see sim_state.h); Gna2RequestWait
// then only collects it, without the lock (see RequestSlot). Neither call
// allocates.
#include "model_build.h"
#include "sim_state.h"

#include <chrono>
#include <thread>

namespace {
using gna2sim::ApiFunction;
using gna2sim::DeviceState;
using gna2sim::RequestConfig;

bool known_mode(Gna2AccelerationMode mode) {
  return mode == Gna2AccelerationModeAuto || mode == Gna2AccelerationModeSoftware ||
         mode == Gna2AccelerationModeHardware;
}

void run(const gna2sim::Model& model) { gna2sim::run_plan(model, gna2sim::active_variant()); }

// The device lock for a request, which holds it for a few lookups only: a
// request that finds it taken watches for it a little before it sleeps,
// since a sleep and its wake-up cost more than the holder keeps it.
void lock_briefly(std::unique_lock<std::mutex>& lock) {
  constexpr int kTries = 128;
  for (int i = 0; i < kTries; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

// The slot this thread took last: it looks there first, so that a thread
// that runs request after request keeps to one slot (and its cache line).
thread_local std::size_t t_last_slot = 0;
static_assert(gna2sim::kRequestSlots == std::size_t{1} << gna2sim::kRequestSlotBits, "a slot's index fits its bits");

// A slot for a new request (device lock held): a free one, else the one of
// the oldest result nobody collected; null while every slot holds a request
// that is still running. Lost waits must not stop the device for every
// later request. A slot that a wait frees meanwhile may still be taken as
// the oldest: its request was collected, so nothing is lost.
gna2sim::RequestSlot* claim_slot(DeviceState& device) {
  gna2sim::RequestSlot* oldest = nullptr;
  for (std::size_t i = 0; i < gna2sim::kRequestSlots; ++i) {
    const std::size_t index = (t_last_slot + i) % gna2sim::kRequestSlots;
    gna2sim::RequestSlot& candidate = device.requests[index];
    const std::uint32_t held = candidate.id.load(std::memory_order_relaxed);
    if (held == 0) {
      t_last_slot = index;
      return &candidate;
    }
    if (held == gna2sim::kReservedSlot) continue;
    if (oldest == nullptr || candidate.order < oldest->order) oldest = &candidate;
  }
  if (oldest != nullptr) t_last_slot = static_cast<std::size_t>(oldest - device.requests.data());
  return oldest;
}

}  // namespace

extern "C" {

Gna2Status Gna2RequestConfigCreate(uint32_t modelId, uint32_t* requestConfigId) {
  if (auto fault = gna2sim::enter(ApiFunction::RequestConfigCreate)) return *fault;
  if (requestConfigId == nullptr) return Gna2StatusNullArgumentNotAllowed;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  const auto model = device.models.find(modelId);
  if (model == device.models.end()) return Gna2StatusIdentifierInvalid;
  const uint32_t id = device.next_request_config_id++;
  RequestConfig config;
  config.model_id = modelId;
  config.model = model->second.get();
  device.request_configs.emplace(id, config);
  *requestConfigId = id;
  return Gna2StatusSuccess;
}

Gna2Status Gna2RequestConfigRelease(uint32_t requestConfigId) {
  if (auto fault = gna2sim::enter(ApiFunction::RequestConfigRelease)) return *fault;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  return device.request_configs.erase(requestConfigId) == 1 ? Gna2StatusSuccess
                                                            : Gna2StatusIdentifierInvalid;
}

// The software device computes the same integers for every version it
// stands in for, so consistency only records the target.
Gna2Status Gna2RequestConfigEnableHardwareConsistency(uint32_t requestConfigId,
                                                      Gna2DeviceVersion deviceVersion) {
  if (auto fault = gna2sim::enter(ApiFunction::RequestConfigEnableHardwareConsistency)) return *fault;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  auto config = device.request_configs.find(requestConfigId);
  if (config == device.request_configs.end()) return Gna2StatusIdentifierInvalid;
  if (deviceVersion == 0) return Gna2StatusDeviceVersionInvalid;
  config->second.consistency = deviceVersion;
  return Gna2StatusSuccess;
}

Gna2Status Gna2RequestConfigSetAccelerationMode(uint32_t requestConfigId,
                                                Gna2AccelerationMode accelerationMode) {
  if (auto fault = gna2sim::enter(ApiFunction::RequestConfigSetAccelerationMode)) return *fault;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  auto config = device.request_configs.find(requestConfigId);
  if (config == device.request_configs.end() || !known_mode(accelerationMode)) {
    return Gna2StatusIdentifierInvalid;
  }
  config->second.mode = accelerationMode;
  return Gna2StatusSuccess;
}

Gna2Status Gna2RequestEnqueue(uint32_t requestConfigId, uint32_t* requestId) {
  if (auto fault = gna2sim::enter(ApiFunction::RequestEnqueue)) return *fault;
  if (requestId == nullptr) return Gna2StatusNullArgumentNotAllowed;
  DeviceState& device = gna2sim::state();
  std::unique_lock<std::mutex> lock(device.mutex, std::defer_lock);
  lock_briefly(lock);
  gna2sim::RequestSlot* slot = nullptr;
  for (;;) {
    if (!device.open) return Gna2StatusDeviceClosed;
    slot = claim_slot(device);
    if (slot != nullptr) break;
    // Every slot holds a request that is still running: one ends soon.
    lock.unlock();
    std::this_thread::yield();
    lock_briefly(lock);
  }
  auto config = device.request_configs.find(requestConfigId);
  if (config == device.request_configs.end()) return Gna2StatusIdentifierInvalid;
  if (config->second.model == nullptr) return Gna2StatusIdentifierInvalid;
  gna2sim::Model& model = *config->second.model;
  for (const auto& block : model.blocks) {
    if (!block->alive) return Gna2StatusMemoryBufferInvalid;
  }
  slot->id.store(gna2sim::kReservedSlot, std::memory_order_relaxed);
  slot->order = ++device.requests_enqueued;
  // The serial number above the slot's index; it starts again at 1 before
  // an id could reach kReservedSlot.
  constexpr std::uint32_t kSerials = std::uint32_t{1} << (32 - gna2sim::kRequestSlotBits);
  if (device.next_request_id == 0 || device.next_request_id >= kSerials - 1) device.next_request_id = 1;
  const std::uint32_t id = (device.next_request_id++ << gna2sim::kRequestSlotBits) |
                           static_cast<std::uint32_t>(slot - device.requests.data());

  // The clock only for a request whose time someone reads: on some machines
  // each reading costs as much as a small convolution (about 20 ns here,
  // against 30 ns for the rest of a request).
  const bool kernel_timing = gna2sim::g_kernel_timing.load(std::memory_order_relaxed);
  const bool instrumented = config->second.instrumentation != nullptr;
  const bool timed = kernel_timing || config->second.instrumentation_times;
  // The kernels run without the device lock: requests of other models run
  // meanwhile. The model's own lock keeps it, and the memory it reads, in
  // place until they are done (see sim_state.h).
  std::unique_lock<std::mutex> running(model.run_mutex);
  lock.unlock();
  const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  run(model);
  const std::uint64_t elapsed =
      timed ? static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count())
            : 0;
  const std::uint64_t mac_count = model.mac_count;
  slot->id.store(id, std::memory_order_release);
  running.unlock();

  if (instrumented || kernel_timing) {
    // The configuration may have gone meanwhile; only a live one counts.
    lock_briefly(lock);
    config = device.request_configs.find(requestConfigId);
    if (config != device.request_configs.end()) {
      RequestConfig& request_config = config->second;
      if (const gna2sim::InstrumentationConfig* points = request_config.instrumentation) {
        for (std::size_t index = 0; index < points->points.size(); ++index) {
          points->results[index] = points->points[index] == Gna2InstrumentationPointMacCount ? mac_count : elapsed;
        }
      }
      if (kernel_timing) {
        request_config.kernel_nanoseconds += elapsed;
        request_config.timed_requests += 1;
        request_config.timed_macs += mac_count;
      }
    }
    if (kernel_timing) {
      device.kernel_nanoseconds += elapsed;
      device.timed_requests += 1;
      device.timed_macs += mac_count;
    }
  }
  *requestId = id;
  return Gna2StatusSuccess;
}

// Requests have finished when Wait is called, so the time-out (milliseconds)
// never runs out here; the test controls can still make Wait answer 1 or -80.
Gna2Status Gna2RequestWait(uint32_t requestId, uint32_t timeoutMilliseconds) {
  if (auto fault = gna2sim::enter(ApiFunction::RequestWait)) return *fault;
  (void)timeoutMilliseconds;
  if (requestId == 0 || requestId == gna2sim::kReservedSlot) return Gna2StatusIdentifierInvalid;
  DeviceState& device = gna2sim::state();
  gna2sim::RequestSlot& slot = device.requests[gna2sim::request_slot_of(requestId)];
  std::uint32_t expected = requestId;
  // Acquire: the request's outputs, written before its id was stored, are
  // the waiter's to read once it returns.
  if (slot.id.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
    return Gna2StatusSuccess;
  }
  return Gna2StatusIdentifierInvalid;
}

}  // extern "C"
