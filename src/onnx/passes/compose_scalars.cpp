#include "passes.h"
#include "scalars.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// The Bias or Scale node that alone reads node's output, directly (a chain
// of constants stays on one shape), with a constant that composes.
Layer* next_constant(Net& net, const Layer& node) {
  Layer* next = net.sole_consumer(node.output);
  if (!next || next->inputs[0] != node.output || (next->kind != LayerKind::Bias && next->kind != LayerKind::Scale)) return nullptr;
  if (!per_channel(next->constant, net.values[static_cast<std::size_t>(node.output)])) return nullptr;
  return next;
}

std::string condition(Net& net, const Layer& node) {
  if (!per_channel_node(net, node)) return "a constant that is neither a scalar nor one per channel";
  if (!next_constant(net, node)) return "not followed by another constant it alone feeds";
  return {};
}

// x * a + b, then (.) * a' + b': x * (a a') + (b a' + b').
void apply(Net& net, Layer& node) {
  Layer& next = *next_constant(net, node);
  const int channels = net.values[static_cast<std::size_t>(node.inputs[0])].channels;
  const std::size_t n = node.factor.size() > 1 || node.term.size() > 1 || next.factor.size() > 1 || next.term.size() > 1
                            ? static_cast<std::size_t>(channels)
                            : 1;
  std::vector<double> factor(n), term(n);
  for (std::size_t i = 0; i < n; ++i) {
    factor[i] = at(node.factor, i) * at(next.factor, i);
    term[i] = at(node.term, i) * at(next.factor, i) + at(next.term, i);
  }
  next.factor = std::move(factor);
  next.term = std::move(term);
  next.inputs[0] = node.inputs[0];
  node.dead = true;
}

}  // namespace

const Rule kComposeScalars = {"compose_scalars", 1, kind_bit(LayerKind::Bias) | kind_bit(LayerKind::Scale), condition,
                              apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
