// The float model the importer checks itself against: plain loops over the
// layers, in double accumulation, for calibration ranges and the SQNR report.
#pragma once

#include "ir.h"

#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

struct Evaluation {
  // Per value (index of Net::values): channels x length floats; alias values
  // hold copies of their source.
  std::vector<std::vector<float>> values;
  std::vector<int> lengths;
  // Per layer: the extremes of a convolution's accumulator (before the
  // activation), 0 for other layers.
  std::vector<float> acc_min, acc_max;
  // Per layer, for kernels split into parts of kWindowTaps taps (stream mode
  // over the accelerator's window): the largest magnitude of each part's
  // sum (the newest part with the bias) and of the running sum after it.
  std::vector<std::vector<float>> part_max, running_max;
};


// Runs the net on `input` (channels x length, C order). `length` may differ
// from the ONNX input length for length-agnostic graphs (stream mode runs
// the whole calibration sequence at once).
Evaluation evaluate(const Net& net, const std::vector<float>& input, int length);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
