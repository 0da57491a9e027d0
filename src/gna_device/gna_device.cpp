// The device helper and the readable report of a model that the accelerator
// library rejects.
//
// The helper lives on the worker thread, and every operation of it takes
// callMutex around its library calls, so that they form one sequence. The
// one exception is runRequest, a step's request, which runs on the host
// thread of the runner that makes it and beside other runners' requests:
// it enqueues and waits without the lock (the device library guards its
// own state) and takes callMutex only to put a request that did not finish
// on the pending list, or to copy the counters.
#include "gna_device/gna_device.h"

#include "common/error_site.h"
#include "gna_device/gna_device_internal.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

namespace quorvex {

namespace {

// The error site given to QV_PWL_ERROR in this file is this name with one of the fixed numbers
// below, not __FILE__ and __LINE__, so moving code around here leaves the site arguments as they
// are.
constexpr const char* kSiteFile = "gna_device/gna_device";
constexpr int kAllocSiteLine = 71;
constexpr int kDriverStatusSiteLine = 287;
constexpr int kLastErrorSiteLine = 293;
constexpr int kModelErrorSiteLine = 300;

// Request waits of the helper use the library's longest supported time-out.
constexpr std::uint32_t kWaitTimeout = 500000;

// Wait statuses that leave a request pending.
constexpr Gna2Status kWaitTimedOut = Gna2StatusWarningDeviceTimedOut;
// Both statuses mean the device may still be working on the request. waitLocked reports them as 2
// and, for the time-out, 1; runRequest puts the request on the pending list for either.
constexpr Gna2Status kWaitStillRunning = Gna2StatusWarningDeviceBusy;

constexpr std::size_t kStatusTextSize = 1024;

// The cast folds two tests into one: a negative status becomes a huge unsigned number (-3 turns
// into 4294967293) and fails, so just 0 to 3 pass. Warnings in that range therefore count as
// success, and code that must tell them apart has to compare the status itself.
bool succeeded(Gna2Status status) { return static_cast<std::uint32_t>(status) <= 3u; }

// Model-error texts: what the library found wrong, per reason, item, operation
// type and (operation type, operand index).
const std::map<std::int32_t, std::string> kErrorReasonTexts = {
    {0, "No error detected"},
    {-1, "Item value was expected to be true"},
    {-2, "Item value was expected to be false"},
    {-3, "Item value was expected to be not null"},
    {-4, "Item value was expected to be null"},
    {-5, "Item value was below supported range"},
    {-6, "Item value was above supported range"},
    {-7, "Item value was not equal supported one"},
    {-8, "Item value was below zero"},
    {-9, "Item value was not equal zero"},
    {-10, "Item value was not equal one"},
    {-11, "Item value was not in supported set of values"},
    {-12, "Item value was not multiple of supported value"},
    {-13, "Item value was invalid, no detailed information available"},
    {-14, "Item value was not aligned to supported value"},
    {-15, "Some operation argument was not provided"},
    {-16, "Given operation argument was invalid or unexpected"},
    {-17, "Runtime error occurred during model creation"},
    {static_cast<std::int32_t>(0x80000000u), "Unable to determine the root cause of the issue"},
};
constexpr const char* kUnknownErrorReason = "Unknown Error Reason";

// The keys have a gap at 2; an item of that type is reported with the fallback text, like any
// other number missing here.
const std::map<std::int32_t, std::string> kItemTypeTexts = {
    {-1, "Model context is not applicable or unnecessary"},
    {0, "Gna2Model::NumberOfOperations"},
    {1, "Gna2Model::Operations array"},
    {3, "Gna2Model::Operations[x]->Gna2Operation::Type"},
    {4, "Gna2Model::Operations[x]->Gna2Operation::Operands array"},
    {5, "Gna2Model::Operations[x]->Gna2Operation::NumberOfOperands"},
    {6, "Gna2Model::Operations[x]->Gna2Operation::Parameters array"},
    {7, "Gna2Model::Operations[x]->Gna2Operation::NumberOfParameters"},
    {8, "Gna2Model::Operations[x]->Gna2Operation::Operands[y]->Gna2Tensor::Mode"},
    {9, "Gna2Model::Operations[x]->Gna2Operation::Operands[y]->Gna2Tensor::Layout"},
    {10, "Gna2Model::Operations[x]->Gna2Operation::Operands[y]->Gna2Tensor::Type"},
    {11, "Gna2Model::Operations[x]->Gna2Operation::Operands[y]->Gna2Tensor::Data"},
    {12,
     "Gna2Model::Operations[x]->Gna2Operation::Parameters[z]->Parameter, can be of type "
     "Gna2Shape, enumeration or integer"},
    {13, "Gna2Model::Operations[x]->{Gna2Tensor}, Parameter}->Gna2Shape::NumberOfDimensions"},
    {14, "Gna2Model::Operations[x]->{Gna2Tensor}, Parameter}->Gna2Shape::Dimensions"},
    {15, "Internal model item, that is a derivative of other model parameters"},
};
constexpr const char* kUnknownErrorType = "Unknown Error Type";

const std::map<std::int32_t, std::string> kOperationTypeTexts = {
    {0, "None"},
    {1, "Convolution"},
    {2, "Copy"},
    {3, "FullyConnectedAffine"},
    {4, "ElementWiseAffine"},
    {5, "GMM"},
    {6, "Recurrent"},
    {7, "Transpose"},
    {8, "Threshold"},
};
constexpr const char* kUnknownOperationType = "Unknown Operation Type";

// The key is (operation type, operand index), so the same index can name different operands: {1,
// 2} is "Filters" while {5, 2} is "Means". An index of -1 has no entry and gets the fallback.
const std::map<std::pair<std::int32_t, std::int32_t>, std::string> kOperandTexts = {
    {{1, 0}, "Input"},  {{1, 1}, "Output"}, {{1, 2}, "Filters"}, {{1, 3}, "Biases"},
    {{1, 4}, "Activation"},
    {{2, 0}, "Input"},  {{2, 1}, "Output"},
    {{3, 0}, "Input"},  {{3, 1}, "Output"}, {{3, 2}, "Weights"}, {{3, 3}, "Biases"},
    {{3, 4}, "Activation"}, {{3, 5}, "WeightScaleFactors"},
    {{4, 0}, "Input"},  {{4, 1}, "Output"}, {{4, 2}, "Weights"}, {{4, 3}, "Biases"},
    {{4, 4}, "Activation"},
    {{5, 0}, "Input"},  {{5, 1}, "Output"}, {{5, 2}, "Means"},   {{5, 3}, "InverseCovariances"},
    {{5, 4}, "Constants"},
    {{6, 0}, "Input"},  {{6, 1}, "Output"}, {{6, 2}, "Weights"}, {{6, 3}, "Biases"},
    {{6, 4}, "Activation"},
    {{7, 0}, "Input"},  {{7, 1}, "Output"},
    {{8, 0}, "Input"},  {{8, 1}, "Output"},
};
constexpr const char* kUnknownOperandType = "Unknown Operand Type";

// Returns a reference into the table or to `fallback` itself, so the fallback must outlive the use
// of the result. Key is deduced from both the table and the key argument, and the call compiles
// only when the two types match exactly.
template <class Key>
const std::string& text_of(const std::map<Key, std::string>& table, const Key& key,
                           const std::string& fallback) {
  const auto found = table.find(key);
  return found == table.end() ? fallback : found->second;
}

std::string hex_of(std::int64_t value) {
  // Sixteen hex digits of a 64-bit value plus the terminator.
  char digits[17];
  // The value is printed as its unsigned bit pattern, without a prefix: 255 gives "ff", and -1
  // gives sixteen f's rather than a minus sign.
  std::snprintf(digits, sizeof digits, "%llx",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(value)));
  return digits;
}

}  // namespace

namespace gna_device {

std::string model_error_details(const Gna2ModelError& error, const Gna2Model& gnaModel) {
  // text_of takes its fallback as a std::string reference, so the literals are turned into strings
  // once, on the first call, and kept for the later ones.
  static const std::string unknown_type = kUnknownErrorType;
  static const std::string unknown_reason = kUnknownErrorReason;
  static const std::string unknown_operation = kUnknownOperationType;
  static const std::string unknown_operand = kUnknownOperandType;

  const Gna2ModelItem& item = error.Source;
  std::string details = "\n GNA Library Error:\n";
  details += "   Type (" + std::to_string(item.Type) + "): " +
             text_of(kItemTypeTexts, item.Type, unknown_type) + "\n";
  // An index of -1 means the error is not tied to an operation; the report then has just the type,
  // reason and value lines.
  if (item.OperationIndex != -1) {
    // The library names operations within the model; an index outside it
    // still gets its lines, with the fallback names, and nothing is read.
    const bool inside = gnaModel.Operations != nullptr && item.OperationIndex >= 0 &&
                        static_cast<std::uint32_t>(item.OperationIndex) <
                            gnaModel.NumberOfOperations;
    std::string operation_name = unknown_operation;
    std::string operand_name = unknown_operand;
    if (inside) {
      // Operands are named through the type of their operation. For an operation of type 3 and
      // operand index 2 the lines read "FullyConnectedAffine" and "Weights".
      const Gna2OperationType type = gnaModel.Operations[item.OperationIndex].Type;
      operation_name = text_of(kOperationTypeTexts, type, unknown_operation);
      operand_name = text_of(kOperandTexts, std::make_pair(type, item.OperandIndex), unknown_operand);
    }
    details += "   OperationIndex (" + std::to_string(item.OperationIndex) + "): " +
               operation_name + "\n";
    details += "   OperandIndex(" + std::to_string(item.OperandIndex) + "): " + operand_name + "\n";
    details += "   ParamIndex (" + std::to_string(item.ParameterIndex) + ")\n";
    details += "   DimIndex (" + std::to_string(item.ShapeDimensionIndex) + ")\n";
  }
  details += "   Reason (" + std::to_string(error.Reason) + "): " +
             text_of(kErrorReasonTexts, error.Reason, unknown_reason) + "\n";
  details += "   Value (0x" + hex_of(error.Value) + ")";
  return details;
}

// The count has to fit in 8 bits and must not be zero. 16 stays 16, 300 wraps to 44, and 256 wraps
// to 0 and is raised to 1. So is 0 itself, which std::thread::hardware_concurrency returns when it
// cannot tell.
std::uint8_t library_thread_count(unsigned hardware_threads) {
  const auto count = static_cast<std::uint8_t>(hardware_threads % 256u);
  return count == 0 ? std::uint8_t{1} : count;
}

}  // namespace gna_device

// One lock for all helpers of the process, and not recursive. Methods ending in Locked expect the
// caller to hold it; hasPending, drainPending, wait, settle and the other operations that lock it
// themselves would deadlock if called with it held.
std::mutex GNADeviceHelper::callMutex;

// The text reads "<call>: status <number> (<library text>)". A request id is passed only when a
// wait left the request unfinished, so that a catcher can wait for it again, for instance through
// settle; the other throws here leave it out.
GnaCallError::GnaCallError(const char* call_name, Gna2Status call_status,
                           const std::string& status_text, std::uint32_t pending_request)
    : std::runtime_error(std::string(call_name) + ": status " +
                         std::to_string(static_cast<int>(call_status)) + " (" + status_text + ")"),
      call(call_name),
      status(call_status),
      request_id(pending_request) {}

GNADeviceHelper::GNADeviceHelper(Gna2DeviceVersion consistency_target, std::uint8_t lib_threads,
                                 bool use_threads, bool measure_perf)
    : consistencyTarget(consistency_target), measurePerf(measure_perf) {
  open(lib_threads);
  {
    // The scope ends before setOMPThreads below, which takes the same lock.
    std::lock_guard<std::mutex> lock(callMutex);
    Gna2InstrumentationConfigCreate(2, reinterpret_cast<Gna2InstrumentationPoint*>(perfPoints),
                                    perfRaw, &perfConfigId);
  }
  if (use_threads) {
    setOMPThreads(gna_device::library_thread_count(std::thread::hardware_concurrency()));
  }
}

// close() clears deviceOpen, so a helper that was closed explicitly is not closed a second time
// here.
GNADeviceHelper::~GNADeviceHelper() {
  if (deviceOpen) {
    close();
  }
}

void GNADeviceHelper::open(std::uint8_t /*threads*/) {
  std::lock_guard<std::mutex> lock(callMutex);
  Gna2DeviceGetVersion(deviceIndex, &detectedVersion);
  Gna2DeviceOpen(deviceIndex);
  deviceOpen = true;
}

void GNADeviceHelper::close() {
  // Every enqueued request is waited for before the device goes away; a wait
  // that fails must not keep the device open.
  drainPending();
  {
    // Locked only after the drain, because drainPending takes callMutex anew for each wait.
    std::lock_guard<std::mutex> lock(callMutex);
    Gna2DeviceClose(deviceIndex);
  }
  deviceOpen = false;
}

bool GNADeviceHelper::hasPending() const {
  std::lock_guard<std::mutex> lock(callMutex);
  return !pendingRequests.empty();
}

// Waits once for each request that is pending at the start. One that times out again stays on the
// list, so the list may still hold entries on return.
void GNADeviceHelper::drainPending() {
  std::vector<std::uint32_t> pending;
  {
    std::lock_guard<std::mutex> lock(callMutex);
    // A copy is walked because wait() takes callMutex itself and removes finished ids from
    // pendingRequests, which would invalidate an iterator over the list.
    pending = pendingRequests;
  }
  for (const std::uint32_t request_id : pending) {
    try {
      wait(request_id, kWaitTimeout);
    } catch (...) {
    }
  }
}

// Failure is recognised by the null block, not by the returned status. `size_granted` must point
// to a valid variable: it is read back for the error text and for lastAllocationSize.
std::uint8_t* GNADeviceHelper::alloc(std::uint32_t size_requested, std::uint32_t* size_granted) {
  std::lock_guard<std::mutex> lock(callMutex);
  void* memory = nullptr;
  Gna2MemoryAlloc(size_requested, size_granted, &memory);
  if (memory == nullptr) {
    throw QV_PWL_ERROR(kSiteFile, kAllocSiteLine)
        << "GNAAlloc failed to allocate memory. Requested: " << size_requested
        << " Granted: " << *size_granted;
  }
  // Only the latest block is remembered; the next successful allocation replaces both fields.
  lastAllocation = memory;
  lastAllocationSize = *size_granted;
  return static_cast<std::uint8_t*>(memory);
}

void GNADeviceHelper::free(void* ptr) {
  // A request that timed out may still write into the block.
  if (hasPending()) drainPending();
  // Taken after the drain, which needs the lock for itself.
  std::lock_guard<std::mutex> lock(callMutex);
  Gna2MemoryFree(ptr);
}

std::uint32_t GNADeviceHelper::createModel(Gna2Model& gnaModel) const {
  std::lock_guard<std::mutex> lock(callMutex);
  std::uint32_t model_id = 0;
  const Gna2Status status = Gna2ModelCreate(deviceIndex, &gnaModel, &model_id);
  // Checked under the same lock as the creation: the check asks the library for its last model
  // error, and another creation through a helper must not come in between.
  checkGna2Status(status, gnaModel);
  return model_id;
}

void GNADeviceHelper::releaseModel(std::uint32_t model_id) {
  // A request that did not finish may still be using the model, so it is waited for before the
  // release.
  if (hasPending()) drainPending();
  std::lock_guard<std::mutex> lock(callMutex);
  Gna2ModelRelease(model_id);
}

std::uint32_t GNADeviceHelper::createRequestConfig(std::uint32_t model_id,
                                                   Gna2AccelerationMode mode) {
  std::lock_guard<std::mutex> lock(callMutex);
  std::uint32_t config_id = 0;
  const Gna2Status created = Gna2RequestConfigCreate(model_id, &config_id);
  if (!succeeded(created)) {
    throw GnaCallError("Gna2RequestConfigCreate", created, statusText(created));
  }
  // A target of zero leaves the new configuration without the hardware consistency setting.
  if (consistencyTarget != 0) {
    Gna2RequestConfigEnableHardwareConsistency(config_id, consistencyTarget);
  }
  // The device times a request only when instrumentation is attached; nobody
  // reads the counters unless the helper measures.
  if (measurePerf) Gna2InstrumentationConfigAssignToRequestConfig(perfConfigId, config_id);
  const Gna2Status mode_set = Gna2RequestConfigSetAccelerationMode(config_id, mode);
  if (!succeeded(mode_set)) {
    // The id never reaches the caller on this path, so the configuration has to be released here
    // or nobody could release it.
    Gna2RequestConfigRelease(config_id);
    throw GnaCallError("Gna2RequestConfigSetAccelerationMode", mode_set, statusText(mode_set));
  }
  return config_id;
}

// The mode stays with the configuration. runRequest takes no mode and runs with whatever was set
// last, here, in createRequestConfig or in propagate.
void GNADeviceHelper::setAccelerationMode(std::uint32_t request_config_id,
                                          Gna2AccelerationMode mode) {
  std::lock_guard<std::mutex> lock(callMutex);
  const Gna2Status status = Gna2RequestConfigSetAccelerationMode(request_config_id, mode);
  if (!succeeded(status)) {
    throw GnaCallError("Gna2RequestConfigSetAccelerationMode", status, statusText(status));
  }
}

// The caller holds callMutex. The id goes on the pending list as soon as the library accepts the
// request, and waitLocked takes it off; a refused request leaves the list unchanged.
std::uint32_t GNADeviceHelper::enqueueLocked(std::uint32_t request_config_id) {
  std::uint32_t request_id = 0;
  const Gna2Status status = Gna2RequestEnqueue(request_config_id, &request_id);
  if (!succeeded(status)) {
    throw GnaCallError("Gna2RequestEnqueue", status, statusText(status));
  }
  pendingRequests.push_back(request_id);
  return request_id;
}

// The caller holds callMutex. Two failures are told apart: a request that is not finished stays
// pending and is thrown with its id, while one that ended with a bad status is over and is thrown
// without it.
void GNADeviceHelper::waitFinishedLocked(std::uint32_t request_id) {
  Gna2Status status = Gna2StatusSuccess;
  const int result = waitLocked(request_id, kWaitTimeout, status);
  if (result != 0) {
    throw GnaCallError("Gna2RequestWait", status, statusText(status), request_id);
  }
  if (!succeeded(status)) {
    throw GnaCallError("Gna2RequestWait", status, statusText(status));
  }
}

// Mode and enqueue share one lock, so no other call through a helper can change the mode in
// between. The returned request stays on the pending list until a wait finishes it.
std::uint32_t GNADeviceHelper::propagate(std::uint32_t request_config_id,
                                         Gna2AccelerationMode mode) {
  std::lock_guard<std::mutex> lock(callMutex);
  const Gna2Status mode_set = Gna2RequestConfigSetAccelerationMode(request_config_id, mode);
  if (!succeeded(mode_set)) {
    throw GnaCallError("Gna2RequestConfigSetAccelerationMode", mode_set, statusText(mode_set));
  }
  return enqueueLocked(request_config_id);
}

// propagate locks for itself, so the lock is taken again for the wait and then held until the wait
// ends, keeping other locked operations out. The result is always 0; failures arrive as
// GnaCallError.
int GNADeviceHelper::runAndWait(std::uint32_t request_config_id, Gna2AccelerationMode mode) {
  const std::uint32_t request_id = propagate(request_config_id, mode);
  std::lock_guard<std::mutex> lock(callMutex);
  waitFinishedLocked(request_id);
  return 0;
}

void GNADeviceHelper::runRequest(std::uint32_t request_config_id) {
  std::uint32_t request_id = 0;
  const Gna2Status enqueued = Gna2RequestEnqueue(request_config_id, &request_id);
  if (!succeeded(enqueued)) {
    throw GnaCallError("Gna2RequestEnqueue", enqueued, statusText(enqueued));
  }
  const Gna2Status status = Gna2RequestWait(request_id, kWaitTimeout);
  // Tested ahead of succeeded(), so that an unfinished request is never taken for a finished one,
  // whatever number its status has.
  if (status == kWaitTimedOut || status == kWaitStillRunning) {
    // It may still write into the pool: pending until a wait finishes it.
    {
      std::lock_guard<std::mutex> lock(callMutex);
      pendingRequests.push_back(request_id);
    }
    throw GnaCallError("Gna2RequestWait", status, statusText(status), request_id);
  }
  // The counters are copied before the status is judged, so a request that ended in failure
  // updates them too.
  if (measurePerf) {
    std::lock_guard<std::mutex> lock(callMutex);
    updateGnaPerfCounters();
  }
  if (!succeeded(status)) {
    throw GnaCallError("Gna2RequestWait", status, statusText(status));
  }
}

// Returns 0 when the request is over, 1 when the wait timed out and 2 when it is still running. 0
// does not mean success: the final status is dropped, so a caller that needs it must use another
// method.
int GNADeviceHelper::wait(std::uint32_t request_id, std::int64_t timeout) {
  std::lock_guard<std::mutex> lock(callMutex);
  Gna2Status status = Gna2StatusSuccess;
  return waitLocked(request_id, timeout, status);
}

// Makes sure that an earlier, unfinished request is over. How it ended does not matter here, so a
// failed status is not reported; if it is still unfinished, the error carries the id again and the
// call can be repeated.
void GNADeviceHelper::settle(std::uint32_t request_id) {
  std::lock_guard<std::mutex> lock(callMutex);
  Gna2Status status = Gna2StatusSuccess;
  if (waitLocked(request_id, kWaitTimeout, status) != 0) {
    throw GnaCallError("Gna2RequestWait", status, statusText(status), request_id);
  }
}

// The caller holds callMutex and gets the raw library status in `status`. The time-out is narrowed
// to 32 bits for the library, so it must fit: 4294967296 would become 0.
int GNADeviceHelper::waitLocked(std::uint32_t request_id, std::int64_t timeout,
                                Gna2Status& status) {
  status = Gna2RequestWait(request_id, static_cast<std::uint32_t>(timeout));
  if (status == kWaitTimedOut) {
    return 1;
  }
  if (status == kWaitStillRunning) {
    return 2;
  }
  // Finished, or failed for good: either way the request is over.
  if (pendingRequests.size() == 1 && pendingRequests.front() == request_id) {
    pendingRequests.clear();
  } else {
    // An id that is not on the list is no error; nothing is removed then.
    pendingRequests.erase(std::remove(pendingRequests.begin(), pendingRequests.end(), request_id),
                          pendingRequests.end());
  }
  updateGnaPerfCounters();
  return 0;
}

void GNADeviceHelper::setOMPThreads(std::uint8_t threads) {
  std::lock_guard<std::mutex> lock(callMutex);
  Gna2DeviceSetNumberOfThreads(deviceIndex, threads);
}

// Copies the values out of perfRaw, which the library was given to write to, so that perfLast
// keeps the last copied pair. Callers hold callMutex.
void GNADeviceHelper::updateGnaPerfCounters() {
  if (measurePerf) {
    perfLast[0] = perfRaw[0];
    perfLast[1] = perfRaw[1];
  }
}

// Takes no lock, because it is called both with callMutex held (createRequestConfig) and without
// it (runRequest). When the library has no text for the status, the result names both status
// numbers instead.
std::string GNADeviceHelper::statusText(Gna2Status status) {
  char text[kStatusTextSize] = {};
  const Gna2Status text_status =
      Gna2StatusGetMessage(status, text, static_cast<std::uint32_t>(kStatusTextSize));
  if (!succeeded(text_status)) {
    std::snprintf(text, kStatusTextSize, "Gna2StatusGetMessage(%d) returned (%d)",
                  static_cast<int>(status), static_cast<int>(text_status));
  }
  // A library that fills the whole buffer must not make the text run past it.
  text[kStatusTextSize - 1] = '\0';
  return text;
}

// Returns on success and throws otherwise, with one of three reports: driver trouble, the bare
// status, or the status with the model error details. createModel calls it with callMutex held, so
// it must not lock.
void GNADeviceHelper::checkGna2Status(Gna2Status status, const Gna2Model& gnaModel) {
  if (succeeded(status)) {
    return;
  }
  const std::string status_text = statusText(status);

  // These statuses concern the driver rather than the model, so the model error is not asked for
  // and the text points to the driver.
  if (status == Gna2StatusDriverQoSTimeoutExceeded || status == Gna2StatusDriverCommunicationError) {
    throw QV_PWL_ERROR(kSiteFile, kDriverStatusSiteLine)
        << "Unsuccessful Gna2Status: (" << static_cast<int>(status) << ") " << status_text
        << ", consider updating the GNA driver";
  }
  Gna2ModelError error{};
  const Gna2Status error_status = Gna2ModelGetLastError(&error);
  // Without this exit the zero-filled `error` would be reported as reason 0, "No error detected",
  // next to a failed status.
  if (!succeeded(error_status)) {
    throw QV_PWL_ERROR(kSiteFile, kLastErrorSiteLine)
        << "\nUnsuccessful Gna2Status: (" << static_cast<int>(status) << ") " << status_text;
  }
  throw QV_PWL_ERROR(kSiteFile, kModelErrorSiteLine)
      << "\nUnsuccessful Gna2Status: (" << static_cast<int>(status) << ") " << status_text
      << gna_device::model_error_details(error, gnaModel);
}

}  // namespace quorvex
