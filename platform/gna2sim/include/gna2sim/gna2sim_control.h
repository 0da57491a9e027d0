// Test controls of the gna2sim software device. Not part of the accelerator
// API: tests, fuzzers and benchmarks use it to shape the device and to inject
// faults. All functions are thread-safe.
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gna2sim {

// Back to the defaults: 1 device, version 0x30, the default capacity, no faults,
// call counts 0, kernels chosen by CPU, kernel timing off and its counts 0. Live blocks, models and requests are
// dropped (their ids and pointers become unknown).
void reset();

// Number of devices Gna2DeviceGetCount reports (default 1).
void set_device_count(std::uint32_t count);
// Version Gna2DeviceGetVersion reports (default 0x30; 0 = no usable device).
void set_device_version(Gna2DeviceVersion version);
// Total bytes Gna2MemoryAlloc may grant at once. By default half the host's
// physical memory (at least 256 MiB): the software device's memory is the
// host's.
void set_memory_capacity(std::uint64_t bytes);
std::uint64_t memory_capacity();

// The next `times` calls of the named API function (e.g. "Gna2ModelCreate")
// return `status` without doing anything else (out-parameters untouched).
// A negative `times` makes every call fail until cleared.
void fail_call(const std::string& function, Gna2Status status, int times = 1);
// The same, after letting the next `skip` calls of the function pass: aims
// at one call site of a function that is called from several places.
void fail_call_after(const std::string& function, int skip, Gna2Status status, int times = 1);
void clear_faults();

// Gna2MemoryAlloc grants `shortfall` bytes less than asked (a short grant;
// the block really has the granted size), or, with null_block, returns
// success with a null pointer and a granted size of 0.
void set_alloc_shortfall(std::uint32_t shortfall);
void set_alloc_null_block(bool null_block);

// Gna2ModelGetLastError / Gna2StatusGetMessage return an error status.
void set_last_error_fails(bool fails);
void set_status_message_fails(bool fails);

// Number of calls of the named API function since the last reset.
std::uint64_t call_count(const std::string& function);

// Live resources, for leak checks.
std::uint64_t memory_in_use();     // bytes in live Gna2MemoryAlloc blocks
std::uint32_t live_blocks();
std::uint32_t live_models();
std::uint32_t live_request_configs();
// Ids of the live request configurations, in increasing order (benchmarks
// find those a runner made by the ids that appeared).
std::vector<std::uint32_t> request_config_ids();
bool device_open();

// Kernel selection, like an ISA cap. Variants are named "avx512" (AVX-512
// with VNNI), "avx2" and "ref" (the plain reference kernels); every variant
// computes the same integers.
// Forces the named variant for every later request; "" returns to the
// CPU's choice. False, with nothing changed, for a name that is unknown or
// that this CPU cannot run.
bool force_kernel_variant(const std::string& name);
// Forces the reference kernels (true) or returns to the CPU's choice (false).
void force_reference_kernels(bool force);
// The variants this CPU can run, fastest first, "ref" last.
std::vector<std::string> usable_kernel_variants();
// Name of the kernel variant requests run with now.
const char* active_kernel_variant();

// The device's own time per request: what a request costs beyond its
// kernels (lookups, lock, clock) is its overhead, and the host's hand-off
// around it is the library's. Off by default; while on, every request reads
// the clock once before and once after its kernels (a configuration whose
// instrumentation asks for the execution time reads it so anyway, and the
// same two readings serve both).
struct KernelTime {
  std::uint64_t nanoseconds = 0;  // inside the kernels of the requests counted
  std::uint64_t requests = 0;     // requests run while timing was on
  std::uint64_t macs = 0;         // multiply-accumulates of those requests
};
void set_kernel_timing(bool enabled);
bool kernel_timing();
// Of one request configuration (zeros for an unknown one), counted since it
// was made or since reset_kernel_time.
KernelTime kernel_time(std::uint32_t request_config_id);
// Of every request since the last reset_kernel_time (or reset), those of
// configurations released since included.
KernelTime kernel_time_total();
// Zeroes every count; timing stays on or off as it is.
void reset_kernel_time();

}  // namespace gna2sim
