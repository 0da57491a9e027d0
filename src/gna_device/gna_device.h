// The device helper: wraps the accelerator library for one device. Created,
// used and destroyed on the worker thread; every operation but a step's
// request takes the process-wide callMutex around its library calls.
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {

// A call on a request's path that the library refused, or a request that did
// not finish: what() is "<call>: status <status> (<status text>)". The
// operator that owns the request turns it into its own error; request_id is
// the request that stays pending (timed out or still running), 0 when none.
class GnaCallError : public std::runtime_error {
 public:
  GnaCallError(const char* call, Gna2Status status, const std::string& status_text,
               std::uint32_t request_id = 0);
  const char* call;
  Gna2Status status;
  std::uint32_t request_id;
};

class GNADeviceHelper {
 public:
  GNADeviceHelper(Gna2DeviceVersion consistency_target, std::uint8_t lib_threads,
                  bool use_threads, bool measure_perf);
  ~GNADeviceHelper();

  GNADeviceHelper(const GNADeviceHelper&) = delete;
  GNADeviceHelper& operator=(const GNADeviceHelper&) = delete;

  void open(std::uint8_t threads);
  void close();
  std::uint8_t* alloc(std::uint32_t size_requested, std::uint32_t* size_granted);
  void free(void* ptr);
  std::uint32_t createModel(Gna2Model& gnaModel) const;
  void releaseModel(std::uint32_t model_id);
  // Creates a request configuration for the model with its acceleration mode
  // set; a refused creation or mode throws GnaCallError and leaves no
  // configuration behind. Instrumentation is attached only when measuring.
  std::uint32_t createRequestConfig(std::uint32_t model_id,
                                    Gna2AccelerationMode mode = Gna2AccelerationModeAuto);
  // Throws GnaCallError when the library refuses the mode.
  void setAccelerationMode(std::uint32_t request_config_id, Gna2AccelerationMode mode);
  // Sets the mode and enqueues; GnaCallError when either is refused.
  std::uint32_t propagate(std::uint32_t request_config_id, Gna2AccelerationMode mode);
  // propagate, then wait: 0, or GnaCallError when the request was not
  // enqueued, did not finish (it stays pending) or finished with an error.
  int runAndWait(std::uint32_t request_config_id, Gna2AccelerationMode mode);
  // The hot path of a step: enqueues a request of a configuration whose mode
  // is set and waits for it, checking each status once. Runs on the host
  // thread of the configuration's runner, beside other runners' requests:
  // the library calls are made without callMutex, which guards only the
  // pending list and the counters here. Throws GnaCallError as runAndWait
  // does.
  void runRequest(std::uint32_t request_config_id);
  // Whether a request is on the pending list (under callMutex).
  bool hasPending() const;
  // 0 finished, 1 timed out, 2 still running.
  int wait(std::uint32_t request_id, std::int64_t timeout);
  // Waits for a request left pending; GnaCallError when it still has not
  // finished (it stays pending). A request that finished, with whatever
  // status, is off the list.
  void settle(std::uint32_t request_id);
  // Waits for every pending request, ignoring what the waits say: before a
  // block, model or device that they may still use goes away.
  void drainPending();
  void setOMPThreads(std::uint8_t threads);
  void updateGnaPerfCounters();

  // Turns a failing model-creation status into a readable pwl::RuntimeException.
  static void checkGna2Status(Gna2Status status, const Gna2Model& gnaModel);
  // The library's text for a status, or the stand-in text when it has none.
  static std::string statusText(Gna2Status status);

  static std::mutex callMutex;

  std::uint32_t deviceIndex = 0;
  Gna2DeviceVersion consistencyTarget = 0;
  Gna2DeviceVersion detectedVersion = 0;
  std::uint32_t perfPoints[2] = {Gna2InstrumentationPointMacCount,
                                 Gna2InstrumentationPointExecutionNs};
  std::uint64_t perfRaw[2] = {0, 0};
  std::uint64_t perfLast[2] = {0, 0};
  std::uint32_t perfConfigId = 0;
  std::vector<std::uint32_t> pendingRequests;
  bool measurePerf = false;
  bool deviceOpen = false;
  void* lastAllocation = nullptr;
  std::uint32_t lastAllocationSize = 0;

 private:
  // Both with callMutex held.
  int waitLocked(std::uint32_t request_id, std::int64_t timeout, Gna2Status& status);
  std::uint32_t enqueueLocked(std::uint32_t request_config_id);
  void waitFinishedLocked(std::uint32_t request_id);
};

}  // namespace quorvex
