// Shared by the tensor and operator fuzz targets: a runner's two pools are
// filled with a canary byte, the regions of the tensors the runner accepted
// are marked, and after the run every unmarked byte must still hold the
// canary. AddressSanitizer sees writes past a pool; this sees writes inside a
// pool that land outside every tensor (one tensor's data spilling into
// another's).
#pragma once

#include "runner/runner_impl.h"

#include <quorvex/runner.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzing {

constexpr std::uint8_t kCanary = 0xA5;

class PoolGuard {
 public:
  // Takes the pools as the runner allocated them and fills them.
  explicit PoolGuard(quorvex::Runner& runner) {
    auto& runtime = static_cast<quorvex::RunnerImpl&>(runner).runtime();
    m_pools[0] = Pool{runtime.m_gna2_runtime->mem_base, runtime.m_gna2_runtime->mem_size, {}};
    m_pools[1] = Pool{runtime.m_dnnl_runtime->mem_base, runtime.m_dnnl_runtime->mem_size, {}};
    for (Pool& pool : m_pools) {
      pool.covered.assign(pool.size, false);
      for (std::uint32_t i = 0; pool.base != nullptr && i < pool.size; ++i) pool.base[i] = kCanary;
    }
  }

  // Marks the region of each copy of an accepted tensor.
  void cover(quorvex::Runner& runner, const std::string& name) {
    const quorvex::DeviceType devices[2] = {quorvex::DeviceType::GNA2, quorvex::DeviceType::DNNL};
    for (int side = 0; side < 2; ++side) {
      const quorvex::DeviceTensor& tensor = runner.get_tensor_device_tensor(name, devices[side]);
      if (runner.get_tensor_data_ptr(name, devices[side]) == nullptr) continue;
      Pool& pool = m_pools[side];
      const std::int64_t end = static_cast<std::int64_t>(tensor.offset) + tensor.tensor_bytes;
      for (std::int64_t i = tensor.offset; i >= 0 && i < end && i < pool.size; ++i) {
        pool.covered[static_cast<std::size_t>(i)] = true;
      }
    }
  }

  // Ends the process (a crash for the fuzzer) when a byte outside every
  // accepted tensor changed.
  void check(const char* after) const {
    const char* const pool_names[2] = {"GNA2", "DNNL"};
    for (int side = 0; side < 2; ++side) {
      const Pool& pool = m_pools[side];
      for (std::uint32_t i = 0; pool.base != nullptr && i < pool.size; ++i) {
        if (!pool.covered[i] && pool.base[i] != kCanary) {
          std::fprintf(stderr, "%s: byte %u of the %s pool (%u bytes) lies outside every tensor "
                       "and was written\n", after, i, pool_names[side], pool.size);
          std::abort();
        }
      }
    }
  }

 private:
  struct Pool {
    std::uint8_t* base = nullptr;
    std::uint32_t size = 0;
    std::vector<bool> covered;
  };
  Pool m_pools[2];
};

}  // namespace fuzzing
