/*
 * Folds a Pad into the convolution after it, working from the convolution back to its input.
 */
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

std::string condition(Net& net, const Layer& conv) {
  // Layers of other op types, such as Gemm, can have the Conv kind too, so the kind alone does not
  // decide.
  if (conv.op_type != "Conv") return "not a Conv node";
  const Layer* pad = net.producer(conv.inputs[0]);
  if (!pad || pad->kind != LayerKind::Pad) return "its input comes from no Pad";
  // Other readers would still need the padded value.
  if (net.uses(conv.inputs[0]) != 1) return "its Pad has other readers";
  return {};
}

void apply(Net& net, Layer& conv) {
  Layer& pad = *net.producer(conv.inputs[0]);
  conv.pad_left += pad.pad_left;
  conv.pad_right += pad.pad_right;
  conv.inputs[0] = pad.inputs[0];
  pad.dead = true;
}

}  // namespace

const Rule kMergePads = {"merge_pads", 0, kind_bit(LayerKind::Conv), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
