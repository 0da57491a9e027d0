// The device helper: wraps the accelerator library for one device. Created,
// used and destroyed on the worker thread only; every operation still takes
// the process-wide callMutex around its library calls.
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvex {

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
  std::uint32_t createRequestConfig(std::uint32_t model_id);
  std::uint32_t propagate(std::uint32_t request_config_id, Gna2AccelerationMode mode);
  // 0 finished, 1 timed out, 2 still running.
  int runAndWait(std::uint32_t request_config_id, Gna2AccelerationMode mode);
  int wait(std::uint32_t request_id, std::int64_t timeout);
  void setOMPThreads(std::uint8_t threads);
  void updateGnaPerfCounters();

  // Turns a failing model-creation status into a readable pwl::RuntimeException.
  static void checkGna2Status(Gna2Status status, const Gna2Model& gnaModel);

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
};

}  // namespace quorvex
