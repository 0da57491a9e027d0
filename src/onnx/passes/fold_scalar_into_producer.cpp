/*
 * Folds a scalar or per-channel constant into the weights and bias of the convolution before it.
 * The condition admits only a producer whose output nothing else reads, because its values change
 * in place. The rewrite then checks that the results are finite before the node is absorbed.
 */
#include "graph_edit.h"
#include "passes.h"
#include "scalars.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

std::string condition(Net& net, const Layer& node) {
  if (!per_channel_node(net, node)) return "a constant that is neither a scalar nor one per channel";
  if (!bare_conv_producer(net, node.inputs[0])) return "not after a Conv or Gemm whose output it alone takes";
  return {};
}

// (w x + b) * a + t: weights w a, bias b a + t.
void apply(Net& net, Layer& node) {
  Layer& conv = *bare_conv_producer(net, node.inputs[0]);
  // The bias has one value per output channel, so this is the weights per output: 2 outputs, 3
  // inputs and 5 taps give 30 / 2 = 15.
  const std::size_t per_out = conv.weights.size() / conv.bias.size();
  const bool unit = unit_factor(node);
  for (std::size_t o = 0; o < conv.bias.size(); ++o) {
    // With a factor of 1 the weights need no pass; only the bias moves.
    if (unit) {
      conv.bias[o] += static_cast<float>(at(node.term, o));
      continue;
    }
    const double k = at(node.factor, o);
    for (std::size_t i = 0; i < per_out; ++i) {
      float& w = conv.weights[o * per_out + i];
      w = static_cast<float>(w * k);
    }
    // The factor scales the old bias but not the term: bias 3, a = 4 and t = 1 give 13.
    conv.bias[o] = static_cast<float>(conv.bias[o] * k + at(node.term, o));
  }
  check_finite(node, conv);
  absorb_into_producer(net, node);
}

}  // namespace

const Rule kFoldScalarIntoProducer = {"fold_scalar_into_producer", 1,
                                      kind_bit(LayerKind::Bias) | kind_bit(LayerKind::Scale), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
