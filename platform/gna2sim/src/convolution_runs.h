// Runs of one-position convolutions that together are one convolution of
// several positions, planned as one kernel call.
#pragma once

#include "sim_state.h"

namespace gna2sim {

// Replaces every run of two or more consecutive one-position convolutions
// of `plan` that share filters, biases and activation table, whose inputs
// lie a constant stride apart and whose outputs follow one another (the
// per-position records of a window convolution over a time history, e.g.
// one per parallel stream) by one convolution of that many positions with
// that stride: the same products and sums, output for output, so the
// results are bit for bit those of the run. A run is only merged when no
// output of it overlaps any input of it (the run's order then cannot
// matter). Runs before the operations get their scratch, so that only the
// merged convolution has any.
void merge_convolution_runs(Model& plan);

}  // namespace gna2sim
