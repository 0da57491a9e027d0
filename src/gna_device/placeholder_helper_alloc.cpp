// Placeholder until the device helper lands: a weak GNADeviceHelper::alloc so
// that the runtime's accelerator path links. The real (strong) definition
// replaces it without a clash; delete this file then.
#include "gna_device/gna_device.h"

#include <stdexcept>

namespace quorvex {

__attribute__((weak)) std::uint8_t* GNADeviceHelper::alloc(std::uint32_t, std::uint32_t*) {
  throw std::logic_error("GNADeviceHelper::alloc: not built yet");
}

}  // namespace quorvex
