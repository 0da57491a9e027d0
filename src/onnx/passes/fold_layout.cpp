// The layout rules: a selection or placement of channels (Slice, Split,
// Concat) folded into the convolution before or after it, so that it costs
// no step of its own.
#include "graph_edit.h"
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// S[o][i] of a layout step: its 1 x 1 weights.
float s_at(const Layer& s, int o, int i) { return s.weights[static_cast<std::size_t>(o) * static_cast<std::size_t>(s.in_channels) + static_cast<std::size_t>(i)]; }

bool plain_layout(const Layer& node) {
  if (!node.layout || node.act != Act::None || node.kernel != 1 || node.stride != 1 || node.pad_left != 0 || node.pad_right != 0) return false;
  for (float b : node.bias) {
    if (b != 0.0f) return false;
  }
  return true;
}

// The Conv that alone reads the layout step's output, directly.
Layer* consumer(Net& net, const Layer& node) {
  Layer* next = net.sole_consumer(node.output);
  if (!next || next->kind != LayerKind::Conv || next->inputs[0] != node.output) return nullptr;
  return next;
}

std::string into_consumer_condition(Net& net, const Layer& node) {
  if (!plain_layout(node)) return "not a layout step without bias";
  if (!consumer(net, node)) return "not read by one convolution alone";
  return {};
}

// conv(S x): weights W'[o][i][t] = sum over c of W[o][c][t] S[c][i]. Exact
// with the consumer's zero padding too, as S has no bias.
void into_consumer_apply(Net& net, Layer& node) {
  Layer& conv = *consumer(net, node);
  const auto taps = static_cast<std::size_t>(conv.kernel);
  const auto in_c = static_cast<std::size_t>(node.in_channels);
  std::vector<float> weights(static_cast<std::size_t>(conv.out_channels) * in_c * taps, 0.0f);
  for (int o = 0; o < conv.out_channels; ++o) {
    for (int c = 0; c < conv.in_channels; ++c) {
      for (std::size_t t = 0; t < taps; ++t) {
        const float w = conv.weights[(static_cast<std::size_t>(o) * static_cast<std::size_t>(conv.in_channels) + static_cast<std::size_t>(c)) * taps + t];
        if (w == 0.0f) continue;
        for (int i = 0; i < node.in_channels; ++i) {
          const float sel = s_at(node, c, i);
          if (sel != 0.0f) weights[(static_cast<std::size_t>(o) * in_c + static_cast<std::size_t>(i)) * taps + t] += w * sel;
        }
      }
    }
  }
  check_work(conv, static_cast<std::int64_t>(weights.size()), 1);
  conv.weights = std::move(weights);
  conv.in_channels = node.in_channels;
  check_finite(node, conv);
  absorb_into_consumer(net, node, conv);
}

std::string into_producer_condition(Net& net, const Layer& node) {
  if (!node.layout || node.act != Act::None) return "not a layout step";
  if (!bare_conv_producer(net, node.inputs[0])) return "not after a Conv with no activation whose output it alone takes";
  return {};
}

// S (W x + b) + b_S: weights S W, bias S b + b_S.
void into_producer_apply(Net& net, Layer& node) {
  Layer& conv = *bare_conv_producer(net, node.inputs[0]);
  const std::size_t per_out = conv.weights.size() / static_cast<std::size_t>(conv.out_channels);
  std::vector<float> weights(static_cast<std::size_t>(node.out_channels) * per_out, 0.0f);
  std::vector<float> bias(static_cast<std::size_t>(node.out_channels), 0.0f);
  for (int o = 0; o < node.out_channels; ++o) {
    double b = node.bias[static_cast<std::size_t>(o)];
    for (int c = 0; c < conv.out_channels; ++c) {
      const float sel = s_at(node, o, c);
      if (sel == 0.0f) continue;
      for (std::size_t i = 0; i < per_out; ++i) {
        weights[static_cast<std::size_t>(o) * per_out + i] += sel * conv.weights[static_cast<std::size_t>(c) * per_out + i];
      }
      b += static_cast<double>(sel) * conv.bias[static_cast<std::size_t>(c)];
    }
    bias[static_cast<std::size_t>(o)] = static_cast<float>(b);
  }
  conv.weights = std::move(weights);
  conv.bias = std::move(bias);
  conv.out_channels = node.out_channels;
  check_finite(node, conv);
  absorb_into_producer(net, node);
}

}  // namespace

const Rule kFoldLayoutIntoProducer = {"fold_layout_into_producer", 1, kind_bit(LayerKind::Conv), into_producer_condition,
                                      into_producer_apply, NetForm::Lines};
const Rule kFoldLayoutIntoConsumer = {"fold_layout_into_consumer", 1, kind_bit(LayerKind::Conv), into_consumer_condition,
                                      into_consumer_apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
