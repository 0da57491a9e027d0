/*
 * Folds a normalization over maps into the convolution before it: each output channel's weights
 * are multiplied by the node's factor, and its term goes into the bias. Both the condition and the
 * rewrite look the producer up the same way, so the rewrite may dereference it unchecked.
 */
#include "graph_edit.h"
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

std::string condition(Net& net, const Layer& node) {
  if (!bare_conv_producer(net, node.inputs[0])) return "a BatchNormalization that follows no Conv";
  return {};
}

// y = factor (w x + b) + term, per output channel.
void apply(Net& net, Layer& node) {
  Layer& conv = *bare_conv_producer(net, node.inputs[0]);
  const auto channels = static_cast<std::size_t>(conv.out_channels);
  // Checked before any write, since the loop below indexes both vectors by channel.
  if (node.factor.size() != channels || node.term.size() != channels) {
    refuse_layer(node, "parameters of " + std::to_string(node.factor.size()) + " values for " + std::to_string(channels) +
                           " channels");
  }
  const std::size_t per_channel = conv.exact_weights.size() / channels;
  // A convolution without a bias has an empty vector here; zeros give the term a place to go.
  if (conv.exact_bias.empty()) conv.exact_bias.assign(channels, 0.0);
  for (std::size_t o = 0; o < channels; ++o) {
    for (std::size_t j = 0; j < per_channel; ++j) conv.exact_weights[o * per_channel + j] *= node.factor[o];
    // The old bias is scaled before the term is added: bias 5, factor 2 and term 3 give 13.
    conv.exact_bias[o] = conv.exact_bias[o] * node.factor[o] + node.term[o];
  }
  absorb_into_producer(net, node);
}

}  // namespace

const Rule kFoldMapBatchNorm = {"fold_map_batch_norm", 1, kind_bit(LayerKind::BatchNorm), condition, apply, NetForm::Maps};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
