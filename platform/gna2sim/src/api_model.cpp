// Model creation and release, and the last model error.
#include "model_build.h"

namespace {
using gna2sim::ApiFunction;
using gna2sim::DeviceState;

Gna2ModelError null_model_error() {
  Gna2ModelError error{};
  error.Source = Gna2ModelItem{Gna2ItemTypeNone, -1, -1, -1, -1};
  error.Reason = Gna2ErrorTypeNullNotAllowed;
  return error;
}

}  // namespace

extern "C" {

Gna2Status Gna2ModelCreate(uint32_t deviceIndex, Gna2Model const* model, uint32_t* modelId) {
  if (auto fault = gna2sim::enter(ApiFunction::ModelCreate)) return *fault;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  device.has_last_error = false;
  if (deviceIndex >= device.device_count) return Gna2StatusDeviceNotAvailable;
  if (!device.open) return Gna2StatusDeviceClosed;
  if (modelId == nullptr) return Gna2StatusNullArgumentNotAllowed;
  if (model == nullptr) {
    device.last_error = null_model_error();
    device.has_last_error = true;
    return Gna2StatusNullArgumentNotAllowed;
  }
  auto plan = std::make_unique<gna2sim::Model>();
  Gna2ModelError error{};
  if (!gna2sim::build_model(device, *model, *plan, error)) {
    device.last_error = error;
    device.has_last_error = true;
    return Gna2StatusModelConfigurationInvalid;
  }
  const uint32_t id = device.next_model_id++;
  device.models.emplace(id, std::move(plan));
  *modelId = id;
  return Gna2StatusSuccess;
}

// Request configurations bound to a released model stay, but cannot be
// enqueued any more.
Gna2Status Gna2ModelRelease(uint32_t modelId) {
  if (auto fault = gna2sim::enter(ApiFunction::ModelRelease)) return *fault;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  const auto found = device.models.find(modelId);
  if (found == device.models.end()) return Gna2StatusIdentifierInvalid;
  // Its request in flight, if any, ends first.
  { std::lock_guard<std::mutex> running(found->second->run_mutex); }
  for (auto& config : device.request_configs) {
    if (config.second.model == found->second.get()) config.second.model = nullptr;
  }
  device.models.erase(found);
  return Gna2StatusSuccess;
}

// Without a model error since the last Gna2ModelCreate (it succeeded, or
// failed before looking at the model) there is nothing to report.
Gna2Status Gna2ModelGetLastError(Gna2ModelError* error) {
  if (auto fault = gna2sim::enter(ApiFunction::ModelGetLastError)) return *fault;
  if (error == nullptr) return Gna2StatusNullArgumentNotAllowed;
  DeviceState& device = gna2sim::state();
  std::lock_guard<std::mutex> lock(device.mutex);
  if (device.last_error_fails || !device.has_last_error) return Gna2StatusUnknownError;
  *error = device.last_error;
  return Gna2StatusSuccess;
}

}  // extern "C"
