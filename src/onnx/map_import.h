// Models over 2-D feature maps ((1, C, H, W) inputs, or a (1, H, W) input
// that the model unsqueezes), and 1-D models with pooling: read into their
// own small IR of maps, evaluated in float64 for the calibration and the
// SQNR, and lowered on the builder's maps of frames (frame mode: H frames
// of W positions) or streams (stream mode: one (C, H) frame per step, W
// being time).
#pragma once

#include <quorvex/builder.h>
#include <quorvex/onnx.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

// Whether the model goes this way: a 4-D graph input, a 3-D one that the
// model unsqueezes to 4-D, or a pooling node (MaxPool, AveragePool,
// ReduceMax) that the 1-D importer does not take, or in stream mode a
// strided Conv.
bool is_map_model(const void* data, std::size_t size, Mode mode);

// Whether a 1-D model has a dilated Conv, which the maps' lowering holds in
// a stream without the zeros between its taps (each tap a convolution of a
// delay chain's link).
bool has_dilated_kernels(const void* data, std::size_t size);

struct MapImport {
  builder::GraphBuilder graph{"onnx"};
  IoTensor input;
  std::vector<IoTensor> outputs;
  ImportReport report;
};

// Parses, calibrates, lowers and measures; throws ImportError naming the
// nodes it cannot take.
MapImport import_map(const void* data, std::size_t size, const ImportOptions& options);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
