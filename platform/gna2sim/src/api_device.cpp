// Device queries, open and close, thread count and instrumentation.
#include "sim_state.h"

#include <algorithm>
#include <vector>

namespace {
using gna2sim::ApiFunction;
using gna2sim::DeviceState;
using gna2sim::enter;
using gna2sim::state;

// Kernels take at most this many threads (a device limit).
constexpr uint32_t kMaximumThreads = 127;
// Points per instrumentation configuration.
constexpr uint32_t kMaximumPoints = 8;

// Valid indices run from 0 to device_count - 1: with a count of 2, index 1 passes and 2 fails, and
// a count of 0 refuses every index. Callers hold the device lock, since the count is read from
// shared state.
bool device_exists(const DeviceState& device, uint32_t index) {
  return index < device.device_count;
}

// Gna2RequestEnqueue stores the MAC count for one of these points and the elapsed nanoseconds for
// whatever else is in the list, so a further point accepted here needs its own case there.
bool known_point(Gna2InstrumentationPoint point) {
  return point == Gna2InstrumentationPointMacCount || point == Gna2InstrumentationPointExecutionNs;
}

}  // namespace

extern "C" {

Gna2Status Gna2DeviceGetCount(uint32_t* numberOfDevices) {
  // A status from enter ends the call before any argument is checked or the lock is taken, so
  // outputs stay untouched.
  if (auto fault = enter(ApiFunction::DeviceGetCount)) return *fault;
  if (numberOfDevices == nullptr) return Gna2StatusNullArgumentNotAllowed;
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  *numberOfDevices = device.device_count;
  return Gna2StatusSuccess;
}

Gna2Status Gna2DeviceGetVersion(uint32_t deviceIndex, Gna2DeviceVersion* deviceVersion) {
  if (auto fault = enter(ApiFunction::DeviceGetVersion)) return *fault;
  if (deviceVersion == nullptr) return Gna2StatusNullArgumentNotAllowed;
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  if (!device_exists(device, deviceIndex)) return Gna2StatusDeviceNotAvailable;
  *deviceVersion = device.device_version;
  return Gna2StatusSuccess;
}

Gna2Status Gna2DeviceOpen(uint32_t deviceIndex) {
  if (auto fault = enter(ApiFunction::DeviceOpen)) return *fault;
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  // Version 0 cannot be opened, although Gna2DeviceGetVersion still reports it with success.
  if (!device_exists(device, deviceIndex) || device.device_version == 0) {
    return Gna2StatusDeviceNotAvailable;
  }
  // A flag, not a count: opening twice succeeds, and one close undoes both.
  device.open = true;
  return Gna2StatusSuccess;
}

Gna2Status Gna2DeviceClose(uint32_t deviceIndex) {
  if (auto fault = enter(ApiFunction::DeviceClose)) return *fault;
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  if (!device_exists(device, deviceIndex)) return Gna2StatusDeviceNotAvailable;
  if (!device.open) return Gna2StatusDeviceClosed;
  // Gna2RequestEnqueue reads this flag again whenever it retakes the lock while looking for a
  // slot, so a request waiting there sees the close.
  device.open = false;
  // Closing hands back everything made on the device, as a driver does for a
  // handle that goes away: blocks, models, configurations and requests that a
  // failed release or a lost wait left behind.
  gna2sim::drop_resources(device);
  return Gna2StatusSuccess;
}

Gna2Status Gna2DeviceSetNumberOfThreads(uint32_t deviceIndex, uint32_t numberOfThreads) {
  if (auto fault = enter(ApiFunction::DeviceSetNumberOfThreads)) return *fault;
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  if (!device_exists(device, deviceIndex)) return Gna2StatusDeviceNotAvailable;
  if (!device.open) return Gna2StatusDeviceClosed;
  // Accepts 1 to 127; 0 or 128 is refused and the earlier setting stays.
  if (numberOfThreads == 0 || numberOfThreads > kMaximumThreads) {
    return Gna2StatusDeviceNumberOfThreadsInvalid;
  }
  device.threads = numberOfThreads;
  return Gna2StatusSuccess;
}

Gna2Status Gna2InstrumentationConfigCreate(uint32_t numberOfInstrumentationPoints,
                                           Gna2InstrumentationPoint* selectedInstrumentationPoints,
                                           uint64_t* results, uint32_t* instrumentationConfigId) {
  if (auto fault = enter(ApiFunction::InstrumentationConfigCreate)) return *fault;
  if (selectedInstrumentationPoints == nullptr || results == nullptr ||
      instrumentationConfigId == nullptr) {
    return Gna2StatusNullArgumentNotAllowed;
  }
  // The count is checked before the array is read, which bounds the loop below to 8 entries.
  if (numberOfInstrumentationPoints == 0 || numberOfInstrumentationPoints > kMaximumPoints) {
    return Gna2StatusMemorySizeInvalid;
  }
  // Built locally before the lock is taken: an unknown point halfway through discards it, with no
  // id used up.
  gna2sim::InstrumentationConfig config;
  for (uint32_t index = 0; index < numberOfInstrumentationPoints; ++index) {
    if (!known_point(selectedInstrumentationPoints[index])) return Gna2StatusIdentifierInvalid;
    // Order and duplicates are kept because results pair up by index: {ExecutionNs, MacCount} puts
    // nanoseconds in results[0] and the MAC count in results[1].
    config.points.push_back(selectedInstrumentationPoints[index]);
  }
  // Only the pointer is kept. The caller's array needs one uint64_t per point and must outlive the
  // requests that use this configuration, as each of them overwrites it.
  config.results = results;
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  const uint32_t id = device.next_instrumentation_id++;
  device.instrumentation_configs.emplace(id, std::move(config));
  *instrumentationConfigId = id;
  return Gna2StatusSuccess;
}

Gna2Status Gna2InstrumentationConfigAssignToRequestConfig(uint32_t instrumentationConfigId,
                                                          uint32_t requestConfigId) {
  if (auto fault = enter(ApiFunction::InstrumentationConfigAssignToRequestConfig)) return *fault;
  DeviceState& device = state();
  std::lock_guard<std::mutex> lock(device.mutex);
  auto config = device.request_configs.find(requestConfigId);
  auto instrumentation = device.instrumentation_configs.find(instrumentationConfigId);
  // Both ids are resolved before anything is written, so a failed call leaves the earlier
  // assignment in place.
  if (config == device.request_configs.end() || instrumentation == device.instrumentation_configs.end()) {
    return Gna2StatusIdentifierInvalid;
  }
  const std::vector<Gna2InstrumentationPoint>& points = instrumentation->second.points;
  config->second.instrumentation_id = instrumentationConfigId;
  // Points at the map's own entry, which must therefore stay in place for as long as a request
  // configuration refers to it.
  config->second.instrumentation = &instrumentation->second;
  // Decides whether a request reads the clock: {MacCount} alone gives false, and elapsed then
  // stays 0 unless kernel timing is on.
  config->second.instrumentation_times =
      std::find(points.begin(), points.end(), Gna2InstrumentationPointExecutionNs) != points.end();
  return Gna2StatusSuccess;
}

}  // extern "C"
