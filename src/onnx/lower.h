// Lowering the importer's layers onto the graph builder, with the scales the
// calibration (or the interval bounds) call for.
#pragma once

#include "ir.h"

#include <quorvex/builder.h>

namespace quorvex {
namespace onnx {
namespace detail {

// Extremes each value and each convolution accumulator reaches: over the
// calibration data, or as interval bounds from the input range.
struct Ranges {
  std::vector<float> value_min, value_max;  // per value
  std::vector<float> acc_min, acc_max;      // per layer (convolutions)
  // Per layer, for kernels split over the accelerator's window (calibration
  // only; empty otherwise): each part's and each running sum's largest magnitude.
  std::vector<std::vector<float>> part_max, running_max;
};

// A convolution operator of the built graph, for the accelerator share.
struct ConvRecord {
  std::string op;       // the builder's operator name
  std::string node;     // ONNX node and op type it computes
  std::string op_type;
  std::int64_t macs = 0;  // multiply-adds per execution
  // Of them, those with a weight that is not 0 (the rest are the zeros a
  // grouped or dilated kernel holds as a dense one).
  std::int64_t nonzero_macs = 0;
  int in_channels = 0;
  int out_channels = 0;
};

struct Lowered {
  builder::GraphBuilder graph{"onnx"};
  IoTensor input;
  std::vector<IoTensor> outputs;
  std::vector<int> output_values;  // Net value index of each output
  std::vector<TensorReport> tensors;
  int delay = 0;
  int warm_up = 0;
  std::vector<ConvRecord> convolutions;
  // Some kernel is a chain of the accelerator's element-wise Adds, which the
  // CPU ware does not run (its lowering is Windows::Whole).
  bool elementwise = false;
};

// How a stream convolution of a kernel longer than the accelerator's window
// is lowered: split into window parts summed by Adds (Split, what the
// accelerator takes), or as one history and one window convolution of the
// whole kernel with the layer's activation in it (Whole: what the CPU ware
// runs fastest; no parts, no sums, no activation step).
enum class Windows { Split, Whole };

// `streams` (stream mode): the parallel streams of one step, one position each.
Lowered lower(const Net& net, Mode mode, const Ranges& ranges, Windows windows = Windows::Split, int streams = 1);

// What of the layer's activation the graph builder has no kind for (Erf
// outside GELU, a HardSwish of other parameters), null when it has one; the
// importer refuses such a layer before lowering, naming the node.
const char* missing_builder_kind(const Layer& layer);

// Interval bounds of every value for |input| <= range.
Ranges interval_ranges(const Net& net, float range);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
