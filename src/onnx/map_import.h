// Models over 2-D feature maps ((1, C, H, W) inputs, or a (1, H, W) input
// that the model unsqueezes), 1-D models with pooling and strided streams:
// read over maps (read_maps.cpp) and rewritten by the rules like any net,
// then taken into the maps' lowering form (map_ir.h), evaluated in float64
// for the calibration and the SQNR, and lowered on the builder's maps of
// frames (frame mode: H frames of W positions) or streams (stream mode: one
// (C, H) frame per step, W being time).
#pragma once

#include "ir.h"

#include <quorvex/builder.h>
#include <quorvex/onnx.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

// A model convolution lowered whole on the CPU where the input arrives
// (builder::Conv2d::on_cpu): its node, and the builder's name for it, which
// its operators' names start with.
struct CpuLayer {
  std::string node;
  std::string op_type;
  std::string name;
};

struct MapImport {
  builder::GraphBuilder graph{"onnx"};
  std::vector<CpuLayer> cpu_layers;
  IoTensor input;
  std::vector<IoTensor> outputs;
  ImportReport report;
};

// Calibrates, lowers and measures a net read over maps (Net::maps) once the
// rules have run; throws ImportError naming the nodes it cannot take.
MapImport import_map(const Net& net, const ImportOptions& options);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
