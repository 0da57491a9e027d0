// The values and layers the ONNX readers build, and the checks they share.
#include "parser.h"

#include <cstdio>

namespace quorvex {
namespace onnx {
namespace detail {

// The id is the index of the pushed element, and values are only appended here, so earlier ids
// keep their meaning. The push may reallocate m_net.values, which invalidates any reference
// obtained from value(); hold ids across this call, or copy the fields first.
int Parser::add_value(Value value) {
  m_net.values.push_back(std::move(value));
  return static_cast<int>(m_net.values.size()) - 1;
}

int Parser::add_layer(Layer layer) {
  m_net.layers.push_back(std::move(layer));
  return static_cast<int>(m_net.layers.size()) - 1;
}

// The run-time value of input `index`, refused when it is a constant or absent.
int Parser::dynamic_input(const ::onnx::NodeProto& node, const Inputs& inputs, std::size_t index) {
  // The bounds test has to come first: trailing optional inputs may be left off the node, while an
  // omitted one in the middle is a null entry.
  if (index >= inputs.entries.size() || !inputs.entries[index]) refuse_node(node, "input " + std::to_string(index) + " missing");
  const Entry* e = inputs.entries[index];
  if (e->constant) refuse_node(node, "input '" + node.input(static_cast<int>(index)) + "' is a constant; a run-time tensor is needed");
  return e->value;
}

// Absence gives null only when `required` is false, but a run-time tensor in this position is
// refused either way, so null always means "not given". The pointer refers into the Entry and
// lasts only as long as the constant held there.
const Array* Parser::constant_input(const ::onnx::NodeProto& node, const Inputs& inputs, std::size_t index, const char* what,
                                    bool required) {
  if (index >= inputs.entries.size() || !inputs.entries[index]) {
    if (required) refuse_node(node, std::string(what) + " missing");
    return nullptr;
  }
  const Entry* e = inputs.entries[index];
  if (!e->constant) refuse_node(node, std::string(what) + " '" + node.input(static_cast<int>(index)) + "' is not a constant");
  return &*e->constant;
}

const Value& Parser::value(int id) const { return m_net.values[static_cast<std::size_t>(id)]; }

// Extra outputs may be declared as long as no name in m_consumers reads them. They are checked
// before m_env is written, and only the `value` field of the entry is set.
void Parser::bind(const ::onnx::NodeProto& node, int value_id) {
  for (int i = 1; i < node.output_size(); ++i) {
    if (!node.output(i).empty() && m_consumers.count(node.output(i))) refuse_node(node, "output '" + node.output(i) + "' is used; only the first output is supported");
  }
  m_env[node.output(0)].value = value_id;
}

// A new value computed by a layer, named after the node's first output.
int Parser::new_value(const ::onnx::NodeProto& node, int channels, int length, bool flat, int layer) {
  // The product is taken in 64 bits because an int could overflow before the comparison: 16384
  // channels of length 200000 make 3276800000 elements.
  if (channels < 1 || channels > kMaxChannels || std::int64_t{channels} * length > kMaxValueElements) {
    refuse_node(node, "output of " + std::to_string(channels) + " x " + std::to_string(length) + " values is outside the sizes supported");
  }
  Value v;
  v.name = node.output(0);
  v.channels = channels;
  v.length = length;
  v.flat = flat;
  // With 4 channels of length 3, a flat value has ONNX shape {1, 12} and any other {1, 4, 3};
  // channels and length stay 4 and 3 in both.
  v.onnx_shape = flat ? std::vector<std::int64_t>{1, std::int64_t{channels} * length}
                      : std::vector<std::int64_t>{1, channels, length};
  v.producer = layer;
  return add_value(std::move(v));
}

// Layer `kind` for `node` over `src`, whose output has src's shape.
int Parser::unary_layer(const ::onnx::NodeProto& node, int src, LayerKind kind, Layer layer) {
  layer.kind = kind;
  layer.node = node_name(node);
  layer.op_type = node.op_type();
  layer.inputs = {src};
  const Value& in = value(src);
  // These fields are copied because `in` refers into m_net.values, and new_value below appends to
  // that vector and may move its elements.
  const bool flat = in.flat, transposed = in.transposed;
  const std::vector<std::int64_t> shape = in.onnx_shape;
  const int channels = in.channels, length = in.length;
  // Layer and value refer to each other: the layer is added first so that its id can be the
  // value's producer, and its output is filled in once the value has an id.
  const int id = add_layer(std::move(layer));
  const int out = new_value(node, channels, length, flat, id);
  // new_value assumes (1, C, L) or flattened order, so the source's own shape and transposed flag
  // are put back; without this a (1, L, C) tensor would lose its order after an activation.
  m_net.values[static_cast<std::size_t>(out)].onnx_shape = shape;
  m_net.values[static_cast<std::size_t>(out)].transposed = transposed;
  m_net.layers[static_cast<std::size_t>(id)].output = out;
  return out;
}

Layer Parser::node_layer(const ::onnx::NodeProto& node) {
  Layer layer;
  layer.node = node_name(node);
  layer.op_type = node.op_type();
  return layer;
}

std::string Parser::node_name(const ::onnx::NodeProto& node) { return node.name().empty() ? node.output(0) : node.name(); }

std::vector<double> Parser::reals(const Array& a) {
  std::vector<double> out(a.count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.real(i);
  return out;
}

// %g keeps six significant digits, so 0.1234567 becomes 0.123457; the text does not round-trip to
// the same double.
std::string Parser::number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// No layer is added: the copy has producer -1 and points at `src`, which may itself be an alias.
// Flattening changes only the flag and the ONNX shape, while channels and length keep the layout
// of the source.
int Parser::alias_of(const ::onnx::NodeProto& node, int src, bool flat) {
  Value v = value(src);
  v.name = node.output(0);
  v.alias = src;
  v.producer = -1;
  if (flat) {
    v.flat = true;
    v.onnx_shape = {1, std::int64_t{v.channels} * v.length};
  }
  return add_value(std::move(v));
}

// The refusal of a node that takes a (1, C, L) tensor when it gets one in
// (1, L, C) order.
void Parser::need_untransposed(const ::onnx::NodeProto& node, int src) {
  if (value(src).transposed) {
    refuse_node(node, "a tensor of shape " + dims_text(value(src).onnx_shape) +
                          " in (1, L, C) order (after a Transpose); only a per-frame MatMul, constants of its last "
                          "axis, activations and Add take it before a Transpose back");
  }
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
