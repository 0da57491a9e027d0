// Placeholder until the software device lands: weak definitions of the two
// device queries, so that the library links. The real (strong) definitions
// replace them without a clash; delete this file then.
#include <gna2sim/gna2_api.h>

extern "C" {

__attribute__((weak)) Gna2Status Gna2DeviceGetCount(uint32_t*) { return -1; }
__attribute__((weak)) Gna2Status Gna2DeviceGetVersion(uint32_t, Gna2DeviceVersion*) { return -1; }

}
