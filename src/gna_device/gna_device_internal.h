// Pieces of the device helper that are pure functions of their inputs, kept
// apart so that they can be checked without a device that produces every case.
#pragma once

#include <gna2sim/gna2_api.h>

#include <cstdint>
#include <string>

namespace quorvex {
namespace gna_device {

// The detail lines of a model-error report, from "\n GNA Library Error:\n" to
// the Value line. Never reads outside gnaModel's operation array.
std::string model_error_details(const Gna2ModelError& error, const Gna2Model& gnaModel);

// The library thread count for a machine with `hardware_threads` threads: the
// count modulo 256 (the library takes 8 bits), and 1 when that is 0.
std::uint8_t library_thread_count(unsigned hardware_threads);

}  // namespace gna_device
}  // namespace quorvex
