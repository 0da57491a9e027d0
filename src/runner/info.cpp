// Version and device queries of namespace quorvex::info.
#include <quorvex/runner.h>

#include <gna2sim/gna2_api.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvex {
namespace info {

std::string get_version() { return "1.5.1455"; }

unsigned gna2_device_get_count() {
  std::uint32_t count = 0;
  const Gna2Status status = Gna2DeviceGetCount(&count);
  // Failure is thrown, so a returned 0 means the call succeeded and reported no devices.
  if (status != 0) {
    throw std::runtime_error("Gna2DeviceGetCount: " + std::to_string(status));
  }
  return count;
}

// The index is not checked here; a refusal by the GNA library arrives as a non-zero status, whose
// number goes into the exception text.
unsigned gna2_device_get_version(unsigned index) {
  Gna2DeviceVersion version = 0;
  const Gna2Status status = Gna2DeviceGetVersion(index, &version);
  if (status != 0) {
    throw std::runtime_error("Gna2DeviceGetVersion: " + std::to_string(status));
  }
  return version;
}

int dnnl_engine_get_count() {
  // Counts engines of the CPU kind only, so a GPU that oneDNN could use does not add to it.
  return static_cast<int>(dnnl::engine::get_count(dnnl::engine::kind::cpu));
}

}  // namespace info
}  // namespace quorvex
