/*
 * Makes an activation over maps part of the Conv or Gemm that computes its input; where the
 * condition declines, the node is left as it is.
 */
#include "graph_edit.h"
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// Shared by the condition and the rewrite, so that both find the same layer and the dereference
// below holds.
constexpr unsigned kProducers = kind_bit(LayerKind::Conv) | kind_bit(LayerKind::Gemm);

std::string condition(Net& net, const Layer& node) {
  if (!bare_producer(net, node.inputs[0], kProducers)) {
    return "not after a Conv or Gemm with no activation whose output it alone takes (a step of its own)";
  }
  return {};
}

void apply(Net& net, Layer& node) { fuse_activation_into(net, node, *bare_producer(net, node.inputs[0], kProducers)); }

}  // namespace

const Rule kFuseMapActivation = {"fuse_map_activation", 1, kind_bit(LayerKind::Act), condition, apply, NetForm::Maps};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
