// ONNX readers of element-wise arithmetic: Identity, Add, Mul, Div and Sub.
#include "parser.h"

namespace quorvex {
namespace onnx {
namespace detail {

void Parser::identity(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  if (src == m_net.input) {
    // The graph input is the host's tensor; an output needs one of its own.
    bind(node, unary_layer(node, src, LayerKind::Act));
    return;
  }
  bind(node, alias_of(node, src, false));
}

void Parser::add(const ::onnx::NodeProto& node, const Inputs& inputs) {
  if (inputs.entries.size() != 2 || !inputs.entries[0] || !inputs.entries[1]) refuse_node(node, "two inputs are needed");
  const bool first_const = inputs.entries[0]->constant.has_value();
  const bool second_const = inputs.entries[1]->constant.has_value();
  if (!first_const && !second_const) {
    const int a = inputs.entries[0]->value, b = inputs.entries[1]->value;
    const Value& va = value(a);
    const Value& vb = value(b);
    if (va.onnx_shape != vb.onnx_shape || va.channels != vb.channels || va.length != vb.length) {
      refuse_node(node, "inputs of shapes " + dims_text(va.onnx_shape) + " and " + dims_text(vb.onnx_shape) + "; only equal shapes are added");
    }
    Layer layer;
    layer.kind = LayerKind::Add;
    layer.node = node.name().empty() ? node.output(0) : node.name();
    layer.op_type = node.op_type();
    layer.inputs = {a, b};
    const int channels = va.channels, length = va.length;
    const bool flat = va.flat, transposed = va.transposed;
    const std::vector<std::int64_t> shape = va.onnx_shape;
    if (va.transposed != vb.transposed) refuse_node(node, "inputs in different orders (one after a Transpose)");
    const int id = add_layer(std::move(layer));
    const int out = new_value(node, channels, length, flat, id);
    m_net.values[static_cast<std::size_t>(out)].onnx_shape = shape;
    m_net.values[static_cast<std::size_t>(out)].transposed = transposed;
    m_net.layers[static_cast<std::size_t>(id)].output = out;
    bind(node, out);
    return;
  }
  // A constant added to a Conv's or Gemm's output is its bias.
  const std::size_t dyn = first_const ? 1 : 0;
  Layer layer;
  layer.constant = *inputs.entries[1 - dyn]->constant;
  layer.factor = {1.0};
  for (std::size_t i = 0; i < layer.constant.count(); ++i) layer.term.push_back(layer.constant.real(i));
  bind(node, unary_layer(node, inputs.entries[dyn]->value, LayerKind::Bias, std::move(layer)));
}

// x * c, c * x, x / c (a Scale layer) and x - c (a Bias layer of -c),
// folded by the passes into a convolution next to them.
// PyTorch exports softsign as x / (|x| + 1), an Abs, an Add of 1 and a
// Div: when the Abs and the Add feed only this Div, the three are one
// Softsign activation.
bool Parser::softsign(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int x = inputs.entries[0]->value, denominator = inputs.entries[1]->value;
  Layer* plus = m_net.producer(denominator);
  if (!plus || plus->kind != LayerKind::Bias || plus->factor != std::vector<double>{1.0} ||
      plus->term != std::vector<double>{1.0} || m_consumers[value(denominator).name] != 1)
    return false;
  const int magnitude = plus->inputs[0];
  Layer* abs = m_net.producer(magnitude);
  if (!abs || abs->kind != LayerKind::Act || abs->act != Act::Abs || abs->inputs[0] != x ||
      m_consumers[value(magnitude).name] != 1)
    return false;
  plus->dead = true;
  abs->dead = true;
  Layer layer;
  layer.act = Act::Softsign;
  bind(node, unary_layer(node, x, LayerKind::Act, std::move(layer)));
  return true;
}

void Parser::scale(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const std::string& op = node.op_type();
  if (inputs.entries.size() != 2 || !inputs.entries[0] || !inputs.entries[1]) refuse_node(node, "two inputs are needed");
  const bool first_const = inputs.entries[0]->constant.has_value();
  const bool second_const = inputs.entries[1]->constant.has_value();
  if (!first_const && !second_const) {
    if (op == "Div" && softsign(node, inputs)) return;
    if (op == "Mul" && one_function(node, inputs)) return;
    refuse_node(node, "an element-wise " + std::string(op == "Mul" ? "product" : op == "Div" ? "quotient" : "difference") +
                          " of two run-time tensors; " + kNoExpression);
  }
  if (first_const && op != "Mul") refuse_node(node, "a constant " + std::string(op == "Div" ? "divided by" : "less") + " a run-time tensor; only x " + (op == "Div" ? "/" : "-") + " constant is folded");
  const std::size_t dyn = first_const ? 1 : 0;
  Layer layer;
  layer.constant = *inputs.entries[1 - dyn]->constant;
  for (std::size_t i = 0; i < layer.constant.count(); ++i) {
    const double c = layer.constant.real(i);
    if (op == "Div" && c == 0.0) refuse_node(node, "division by a constant 0");
  }
  if (layer.constant.integer) {
    for (std::int64_t v : layer.constant.ints) layer.constant.reals.push_back(static_cast<double>(v));
    layer.constant.ints.clear();
    layer.constant.integer = false;
  }
  for (double& c : layer.constant.reals) c = op == "Div" ? 1.0 / c : op == "Sub" ? -c : c;
  if (op == "Sub") {
    layer.factor = {1.0};
    layer.term = layer.constant.reals;
  } else {
    layer.factor = layer.constant.reals;
    layer.term = {0.0};
  }
  bind(node, unary_layer(node, inputs.entries[dyn]->value, op == "Sub" ? LayerKind::Bias : LayerKind::Scale, std::move(layer)));
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
