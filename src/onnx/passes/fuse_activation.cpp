/*
 * Makes an activation part of the convolution that computes its input, leaving the node dead.
 */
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

// Relies on the condition having held on the same net: the lookup would otherwise give null, which
// is dereferenced here.
void apply(Net& net, Layer& node) { fuse_activation_into(net, node, *bare_conv_producer(net, node.inputs[0])); }

}  // namespace

const Rule kFuseActivation = {"fuse_activation", 1, kind_bit(LayerKind::Act), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
