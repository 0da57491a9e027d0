// Profiling of the accelerator ware's library: the kernels its requests run
// with, and the time they spend inside them. The software accelerator (the
// GNA_SW ware on a machine without the device) keeps these counts; a
// library that keeps none reports no variant and counts nothing.
#pragma once

#include <quorvex/export.h>

#include <cstdint>
#include <string>

namespace quorvex {
namespace profiling {

// The kernel variant the accelerator library runs requests with now
// ("avx512", "avx2" or "ref" for the software accelerator), or "" when the
// library does not say.
QUORVEX_API std::string accelerator_kernel_variant();

// Time inside the accelerator's kernels, counted while kernel timing is on:
// every request then reads the clock before and after its kernels.
struct KernelTime {
  std::uint64_t nanoseconds = 0;           // inside the kernels of the requests counted
  std::uint64_t requests = 0;              // requests run while timing was on
  std::uint64_t multiply_accumulates = 0;  // the arithmetic of those requests
};

// Off by default. Any thread may call these; the counts are process-wide.
QUORVEX_API void set_accelerator_kernel_timing(bool enabled);
QUORVEX_API bool accelerator_kernel_timing();
// Every request counted since the last reset (zeros where nothing counts).
QUORVEX_API KernelTime accelerator_kernel_time();
// Zeroes the counts; timing stays on or off as it is.
QUORVEX_API void reset_accelerator_kernel_time();

}  // namespace profiling
}  // namespace quorvex
