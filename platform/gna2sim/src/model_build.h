// Model creation: validation of the records and the execution plan.
#pragma once

#include "sim_state.h"

namespace gna2sim {

// Checks every record of `model` the way the device would and, when all is
// well, fills `plan` and returns true. On the first fault found it fills
// `error` and returns false; `plan` is then unspecified. Reads only the
// records and the device's block table, never operand data.
bool build_model(const DeviceState& device, const Gna2Model& model, Model& plan,
                 Gna2ModelError& error);

// Runs every planned operation of `plan`, in order, with `kernels`.
void run_plan(const Model& plan, const KernelVariant& kernels);

}  // namespace gna2sim
