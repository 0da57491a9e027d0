// The accelerator library's profiling counts, as the library sees them: the
// software accelerator's own controls (the stand-in of the vendor library
// ships them; the vendor library has no such count).
#include <quorvex/profiling.h>

#include <gna2sim/gna2sim_control.h>

namespace quorvex {
namespace profiling {

std::string accelerator_kernel_variant() { return gna2sim::active_kernel_variant(); }

void set_accelerator_kernel_timing(bool enabled) { gna2sim::set_kernel_timing(enabled); }

bool accelerator_kernel_timing() { return gna2sim::kernel_timing(); }

KernelTime accelerator_kernel_time() {
  const gna2sim::KernelTime counted = gna2sim::kernel_time_total();
  KernelTime time;
  time.nanoseconds = counted.nanoseconds;
  time.requests = counted.requests;
  time.multiply_accumulates = counted.macs;
  return time;
}

void reset_accelerator_kernel_time() { gna2sim::reset_kernel_time(); }

}  // namespace profiling
}  // namespace quorvex
