#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {

void merge_pads(Net& net) {
  for (Layer& conv : net.layers) {
    if (conv.dead || conv.kind != LayerKind::Conv || conv.op_type != "Conv") continue;
    Layer* pad = net.producer(conv.inputs[0]);
    if (!pad || pad->kind != LayerKind::Pad || net.uses(conv.inputs[0]) != 1) continue;
    conv.pad_left += pad->pad_left;
    conv.pad_right += pad->pad_right;
    conv.inputs[0] = pad->inputs[0];
    pad->dead = true;
  }
}

void pad_channels(Net&) {}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
