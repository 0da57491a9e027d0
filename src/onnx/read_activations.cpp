// ONNX readers of activations, and of the products x * g(x) that are one
// activation of x.
#include "parser.h"

#include <cmath>

namespace quorvex {
namespace onnx {
namespace detail {

namespace {

// Names of the inner values of one node read as two layers: HardSigmoid's
// alpha x + beta, and GELU(x), which x * (1 + erf(x / sqrt 2)) is twice.
constexpr const char* kAffineSuffix = "/affine";
constexpr const char* kHalfSuffix = "/gelu";

}  // namespace

void Parser::activation(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const std::string& op = node.op_type();
  Layer layer;
  if (op == "Relu") {
    layer.act = Act::Relu;
  } else if (op == "LeakyRelu") {
    layer.act = Act::Relu;
    layer.negative_slope = float_attribute(node, "alpha", 0.01f);
    if (!std::isfinite(layer.negative_slope)) refuse_node(node, "alpha that is not finite");
  } else if (op == "Sigmoid") {
    layer.act = Act::Sigmoid;
  } else if (op == "Tanh") {
    layer.act = Act::Tanh;
  } else if (op == "Clip") {
    // Clip(0, +inf) is a Relu, which the CPU runs as well; other bounds
    // (ReLU6, symmetric) are the accelerator's clip table.
    // Opsets from 11 on give the bounds as inputs.
    double lo = -INFINITY, hi = INFINITY;
    if (const Array* a = constant_input(node, inputs, 1, "min", false)) lo = a->count() == 1 ? a->real(0) : NAN;
    if (const Array* a = constant_input(node, inputs, 2, "max", false)) hi = a->count() == 1 ? a->real(0) : NAN;
    const std::string bounds = "Clip to [" + number_text(lo) + ", " + number_text(hi) + "]: ";
    if (std::isnan(lo) || std::isnan(hi)) refuse_node(node, bounds + "its min and max must be single numbers");
    if (!(lo < hi)) refuse_node(node, bounds + "its min must be below its max");
    if (lo == 0.0 && hi == INFINITY) {
      layer.act = Act::Relu;
    } else {
      // The bounds meet float activations: they are kept as floats.
      layer.act = Act::Clip;
      layer.clip_min = static_cast<float>(lo);
      layer.clip_max = static_cast<float>(hi);
      if (!(layer.clip_min < layer.clip_max)) refuse_node(node, bounds + "its min must be below its max as floats");
    }
  } else if (op == "Abs") {
    layer.act = Act::Abs;
  } else if (op == "Sign") {
    layer.act = Act::Sign;
  } else if (op == "Softsign") {
    layer.act = Act::Softsign;
  } else if (op == "Exp") {
    layer.act = Act::Exp;
  } else if (op == "Log") {
    layer.act = Act::Log;
  } else if (op == "Elu") {
    layer.act = Act::Elu;
    layer.act_alpha = float_attribute(node, "alpha", 1.0f);
    if (!std::isfinite(layer.act_alpha)) refuse_node(node, "alpha that is not finite");
  } else if (op == "Softplus") {
    layer.act = Act::Softplus;
  } else if (op == "HardSwish") {
    layer.act = Act::HardSwish;
    layer.act_alpha = 1.0f / 6.0f;
    layer.act_beta = 0.5f;
  } else {
    layer.act = Act::Erf;
  }
  bind(node, unary_layer(node, src, LayerKind::Act, std::move(layer)));
}

// HardSigmoid: clip(alpha x + beta, 0, 1), a constant factor and term
// (which the rules fold into a convolution next to them) and a Clip.
void Parser::hard_sigmoid(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const float alpha = float_attribute(node, "alpha", 0.2f), beta = float_attribute(node, "beta", 0.5f);
  if (!std::isfinite(alpha) || !std::isfinite(beta)) refuse_node(node, "alpha or beta that is not finite");
  Layer affine;
  affine.constant.reals = {alpha};
  affine.factor = {alpha};
  affine.term = {beta};
  const int scaled = unary_layer(node, src, LayerKind::Scale, std::move(affine));
  m_net.values[static_cast<std::size_t>(scaled)].name = node.output(0) + kAffineSuffix;
  Layer clip;
  clip.act = Act::Clip;
  clip.clip_min = 0.0f;
  clip.clip_max = 1.0f;
  clip.act_alpha = alpha;  // for x * HardSigmoid(x)
  clip.act_beta = beta;
  bind(node, unary_layer(node, scaled, LayerKind::Act, std::move(clip)));
}

// PRelu with one slope for every channel is a LeakyRelu; one slope per
// channel is a PRelu layer of its own.
void Parser::prelu(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const Array* slope = constant_input(node, inputs, 1, "slope", true);
  if (slope->count() == 0) refuse_node(node, "slope of no values");
  bool shared = true;
  for (std::size_t i = 1; i < slope->count(); ++i) shared = shared && slope->real(i) == slope->real(0);
  if (!shared) {
    const Value& in = value(src);
    std::vector<std::int64_t> trimmed = slope->dims;
    while (!trimmed.empty() && trimmed.back() == 1 && !in.transposed && !in.flat) trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == 1) trimmed.erase(trimmed.begin());
    if (slope->count() != static_cast<std::size_t>(in.channels) || trimmed.size() != 1) {
      refuse_node(node, "slopes of shape " + dims_text(slope->dims) + " for a tensor of shape " + dims_text(in.onnx_shape) +
                            "; one slope, or one per channel, is supported");
    }
    Layer layer;
    for (std::size_t i = 0; i < slope->count(); ++i) {
      layer.factor.push_back(slope->real(i));
      if (!std::isfinite(layer.factor.back())) refuse_node(node, "slope that is not finite");
    }
    bind(node, unary_layer(node, src, LayerKind::PRelu, std::move(layer)));
    return;
  }
  Layer layer;
  layer.act = Act::Relu;
  layer.negative_slope = static_cast<float>(slope->real(0));
  if (!std::isfinite(layer.negative_slope)) refuse_node(node, "slope that is not finite");
  bind(node, unary_layer(node, src, LayerKind::Act, std::move(layer)));
}

// x * g(x) where g is a gate of x alone: one function of one tensor
// (SiLU, HardSwish and x * HardSigmoid(x), Mish, the Erf form of GELU).
// The gate's layers (which only this Mul reads) die; the Mul is one
// activation layer over x.
bool Parser::one_function(const ::onnx::NodeProto& node, const Inputs& inputs) {
  for (int first = 0; first < 2; ++first) {
    const int x = inputs.entries[static_cast<std::size_t>(first)]->value;
    const int gate = inputs.entries[static_cast<std::size_t>(1 - first)]->value;
    if (x == gate || m_consumers[value(gate).name] != 1) continue;
    Layer* g = m_net.producer(gate);
    if (!g) continue;
    Layer layer;
    std::vector<Layer*> dying{g};
    bool doubled = false;  // x * (1 + erf(x / sqrt 2)) is twice GELU
    if (g->kind == LayerKind::Act && g->act == Act::Sigmoid && g->inputs[0] == x) {
      layer.act = Act::Silu;
    } else if (g->kind == LayerKind::Act && g->act == Act::Clip && g->clip_min == 0.0f && g->clip_max == 1.0f &&
               value(g->inputs[0]).name == value(gate).name + kAffineSuffix) {
      Layer* affine = m_net.producer(g->inputs[0]);
      if (!affine || affine->inputs[0] != x) continue;
      layer.act = Act::HardSwish;
      layer.act_alpha = g->act_alpha;
      layer.act_beta = g->act_beta;
      dying.push_back(affine);
    } else if (g->kind == LayerKind::Act && g->act == Act::Tanh) {
      Layer* softplus = m_net.producer(g->inputs[0]);
      if (!softplus || softplus->kind != LayerKind::Act || softplus->act != Act::Softplus || softplus->inputs[0] != x ||
          m_consumers[value(g->inputs[0]).name] != 1)
        continue;
      layer.act = Act::Mish;
      dying.push_back(softplus);
    } else if (g->kind == LayerKind::Bias && g->factor == std::vector<double>{1.0} && g->term == std::vector<double>{1.0}) {
      Layer* erf = m_net.producer(g->inputs[0]);
      if (!erf || erf->kind != LayerKind::Act || erf->act != Act::Erf || m_consumers[value(g->inputs[0]).name] != 1) continue;
      Layer* scaled = m_net.producer(erf->inputs[0]);
      if (!scaled || scaled->kind != LayerKind::Scale || scaled->inputs[0] != x || scaled->factor.size() != 1 ||
          std::fabs(scaled->factor[0] * std::sqrt(2.0) - 1.0) > 1e-6 || scaled->term != std::vector<double>{0.0} ||
          m_consumers[value(erf->inputs[0]).name] != 1)
        continue;
      layer.act = Act::Gelu;
      doubled = true;
      dying.push_back(erf);
      dying.push_back(scaled);
    } else {
      continue;
    }
    for (Layer* d : dying) d->dead = true;
    const int out = unary_layer(node, x, LayerKind::Act, std::move(layer));
    if (!doubled) {
      bind(node, out);
      return true;
    }
    m_net.values[static_cast<std::size_t>(out)].name = node.output(0) + kHalfSuffix;
    Layer twice;
    twice.constant.reals = {2.0};
    twice.factor = {2.0};
    twice.term = {0.0};
    bind(node, unary_layer(node, out, LayerKind::Scale, std::move(twice)));
    return true;
  }
  return false;
}

// The same patterns on ONNX nodes alone, for the walk after a refusal:
// whether `gate` is computed from `x` alone by such a gate.
bool Parser::is_gate_of(const std::string& gate, const std::string& x) const {
  const auto node_of = [this](const std::string& name) -> const ::onnx::NodeProto* {
    const auto it = m_node_of.find(name);
    return it == m_node_of.end() ? nullptr : it->second;
  };
  const ::onnx::NodeProto* g = node_of(gate);
  if (!g || g->input_size() < 1) return false;
  const std::string& op = g->op_type();
  if ((op == "Sigmoid" || op == "HardSigmoid") && g->input(0) == x) return true;
  const ::onnx::NodeProto* inner = node_of(g->input(0));
  if (op == "Tanh") return inner && inner->op_type() == "Softplus" && inner->input_size() > 0 && inner->input(0) == x;
  if (op == "Add") {
    for (const auto& in : g->input()) {
      const ::onnx::NodeProto* erf = node_of(in);
      if (!erf || erf->op_type() != "Erf" || erf->input_size() < 1) continue;
      const ::onnx::NodeProto* div = node_of(erf->input(0));
      if (div && (div->op_type() == "Div" || div->op_type() == "Mul") && div->input_size() > 0 && div->input(0) == x) return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
