// ONNX readers of means over L (ReduceMean, GlobalAveragePool) and of Pad.
#include "parser.h"

namespace quorvex {
namespace onnx {
namespace detail {

// ReduceMean over L and GlobalAveragePool: (1, C, L) -> (1, C, 1), or
// (1, C) without keepdims; folded into the Gemm or 1 x 1 Conv after it.
void Parser::mean(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  need_untransposed(node, src);
  const Value& in = value(src);
  // Averaging over L needs every sample at once, so stream mode is refused before any attribute is
  // read.
  if (m_mode == Mode::Stream) refuse_node(node, "a mean over the whole sequence; only in frame mode (stream mode has no whole sequence)");
  if (in.flat) refuse_node(node, "a mean after a Flatten");
  bool keep = true;
  if (node.op_type() == "ReduceMean") {
    std::vector<std::int64_t> axes = ints_attribute(node, "axes");
    // A constant second input overrides the attribute. A non-integer one becomes an empty list,
    // which the size check below refuses, just as it refuses a ReduceMean that names no axes.
    if (const Array* a = constant_input(node, inputs, 1, "axes", false)) axes = a->integer ? a->ints : std::vector<std::int64_t>{};
    if (axes.size() != 1 || (axes[0] != 2 && axes[0] != -1)) {
      refuse_node(node, "axes " + dims_text(axes) + "; only the mean over L (axis 2) is supported");
    }
    // keepdims counts as 1 when absent. GlobalAveragePool skips this block, so it keeps its length
    // axis.
    keep = int_attribute(node, "keepdims", 1) != 0;
  }
  Layer layer;
  layer.kind = LayerKind::Mean;
  layer.node = node_name(node);
  layer.op_type = node.op_type();
  layer.inputs = {src};
  // Copied out first, so that nothing below depends on `in` staying valid while the net grows.
  const int channels = in.channels;
  const int id = add_layer(std::move(layer));
  // The layer must exist before its value, which takes the layer's id; the layer's output index is
  // therefore filled in afterwards.
  const int out = new_value(node, channels, 1, !keep, id);
  if (keep) m_net.values[static_cast<std::size_t>(out)].onnx_shape = {1, channels, 1};
  m_net.layers[static_cast<std::size_t>(id)].output = out;
  bind(node, out);
}

// Reads a zero padding of the length axis into a Pad layer. Pads must be a constant input;
// anything but 0 to 1024 zeros on either side of L is refused.
void Parser::pad(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  need_untransposed(node, src);
  const Value& in = value(src);
  if (in.flat) refuse_node(node, "pad after a Flatten");
  const std::string mode = string_attribute(node, "mode", "constant");
  if (mode != "constant") refuse_node(node, "mode '" + mode + "'; only constant padding is supported");
  const Array* pads = constant_input(node, inputs, 1, "pads", true);
  if (!pads->integer || pads->count() != 6) refuse_node(node, "pads of shape " + dims_text(pads->dims) + "; six integers for a (1, C, L) input are needed");
  // The fill value is optional and means 0 when absent; an empty tensor passes the loop too.
  if (const Array* value_in = constant_input(node, inputs, 2, "constant_value", false)) {
    for (std::size_t i = 0; i < value_in->count(); ++i) {
      if (value_in->real(i) != 0.0) refuse_node(node, "constant value " + std::to_string(value_in->real(i)) + "; only 0 is supported");
    }
  }
  const auto& p = pads->ints;
  // ONNX lists all begins, then all ends: for (1, C, L), p[2] is the left pad of L and p[5] the
  // right one.
  if (p[0] != 0 || p[1] != 0 || p[3] != 0 || p[4] != 0) refuse_node(node, "pads " + dims_text(p) + " outside L; only the length axis is padded");
  // Negative pads would crop. The upper limit also keeps the casts to int below lossless.
  if (p[2] < 0 || p[5] < 0 || p[2] > 1024 || p[5] > 1024) refuse_node(node, "pads along L of (" + std::to_string(p[2]) + ", " + std::to_string(p[5]) + "); 0 to 1024 are supported");
  Layer layer;
  layer.kind = LayerKind::Pad;
  layer.node = node.name().empty() ? node.output(0) : node.name();
  layer.op_type = node.op_type();
  layer.inputs = {src};
  layer.pad_left = static_cast<int>(p[2]);
  layer.pad_right = static_cast<int>(p[5]);
  const int channels = in.channels;
  // Computed before `layer` is moved away. A length of 100 with pads (0, 0, 2, 0, 0, 3) gives 105.
  const int length = in.length + layer.pad_left + layer.pad_right;
  const int id = add_layer(std::move(layer));
  const int out = new_value(node, channels, length, false, id);
  m_net.layers[static_cast<std::size_t>(id)].output = out;
  bind(node, out);
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
