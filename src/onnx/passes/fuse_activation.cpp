#include "graph_edit.h"
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

std::string condition(Net& net, const Layer& node) {
  if (!bare_conv_producer(net, node.inputs[0])) return "not after a Conv with no activation whose output it alone takes";
  return {};
}

void apply(Net& net, Layer& node) {
  Layer& conv = *bare_conv_producer(net, node.inputs[0]);
  conv.act = node.act;
  conv.negative_slope = node.negative_slope;
  conv.clip_min = node.clip_min;
  conv.clip_max = node.clip_max;
  conv.act_alpha = node.act_alpha;
  conv.act_beta = node.act_beta;
  absorb_into_producer(net, node);
}

}  // namespace

const Rule kFuseActivation = {"fuse_activation", 1, kind_bit(LayerKind::Act), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
