#include "graph_edit.h"
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// act(0) == 0: zero rows of a convolution stay zero through it.
bool keeps_zero(const Layer& node) {
  switch (node.act) {
    case Act::Relu:
    case Act::Tanh:
    case Act::Abs:
    case Act::Sign:
    case Act::Softsign:
    case Act::Silu:
    case Act::HardSwish:
    case Act::Mish:
    case Act::Gelu:
    case Act::Elu:
      return true;
    case Act::Clip:
      return node.clip_min <= 0.0f && node.clip_max >= 0.0f;
    default:
      return false;
  }
}

// Whether output channel o of `conv` is zero whatever its input.
bool zero_row(const Layer& conv, std::size_t o) {
  if (conv.bias[o] != 0.0f) return false;
  const std::size_t per_out = conv.weights.size() / conv.bias.size();
  for (std::size_t i = 0; i < per_out; ++i) {
    if (conv.weights[o * per_out + i] != 0.0f) return false;
  }
  return true;
}

// The Add before `node` and its two convolutions, when the activation
// distributes over the sum: each channel comes from one of them alone (a
// Concat's placements), so act(a + b) = act(a) + act(b).
struct Sum {
  Layer* add = nullptr;
  Layer* a = nullptr;
  Layer* b = nullptr;
};

Sum disjoint_sum(Net& net, const Layer& node) {
  Sum s;
  const int v = node.inputs[0];
  Layer* add = net.producer(v);
  if (!add || add->kind != LayerKind::Add || net.uses(v) != 1 || net.values[static_cast<std::size_t>(v)].alias >= 0) return s;
  if (add->inputs[0] == add->inputs[1]) return s;
  Layer* a = bare_conv_producer(net, add->inputs[0]);
  Layer* b = bare_conv_producer(net, add->inputs[1]);
  if (!a || !b || a->bias.size() != b->bias.size()) return s;
  for (std::size_t o = 0; o < a->bias.size(); ++o) {
    if (!zero_row(*a, o) && !zero_row(*b, o)) return s;
  }
  return {add, a, b};
}

std::string condition(Net& net, const Layer& node) {
  if (!keeps_zero(node)) return "an activation that does not keep 0 at 0";
  if (!disjoint_sum(net, node).add) {
    return "not after an Add, read by it alone, of two convolutions whose channels do not overlap";
  }
  return {};
}

void apply(Net& net, Layer& node) {
  const Sum s = disjoint_sum(net, node);
  for (Layer* conv : {s.a, s.b}) {
    conv->act = node.act;
    conv->negative_slope = node.negative_slope;
    conv->clip_min = node.clip_min;
    conv->clip_max = node.clip_max;
    conv->act_alpha = node.act_alpha;
    conv->act_beta = node.act_beta;
  }
  absorb_into_producer(net, node);
}

}  // namespace

const Rule kDistributeActivation = {"distribute_activation", 1, kind_bit(LayerKind::Act), condition, apply, NetForm::Lines};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
