// The readers of nets over maps (see parser.h): the graph input, and each
// node into a layer over (C, H, W) values, an alias of its input, or
// another name for it. The rules (passes/) then take the Pads into the
// windows after them and BatchNormalization and activations into the
// convolutions before them; map_lower.cpp places the rest.
#include "map_ir.h"
#include "parser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

namespace {

// A missing attribute and an empty list both come back empty; map_window takes either to mean that
// the layer's defaults stand.
std::vector<std::int64_t> ints_of(const ::onnx::NodeProto& node, const std::string& name) {
  const ::onnx::AttributeProto* a = find_attribute(node, name);
  if (a == nullptr) return {};
  return {a->ints().begin(), a->ints().end()};
}

// The fallback is used just when the attribute is absent, so callers pass the operator's ONNX
// default.
float float_of(const ::onnx::NodeProto& node, const std::string& name, float fallback) {
  const ::onnx::AttributeProto* a = find_attribute(node, name);
  return a == nullptr ? fallback : a->f();
}

}  // namespace

// Reads the single run-time input into the first map value, settling which dimension is C, which
// is H and how wide the map is. It needs m_initializers filled, and the node readers need
// m_net.input and map_width from it.
void Parser::read_map_input(const ::onnx::GraphProto& graph) {
  for (const auto& in : graph.input()) {
    // A model may list its initializers among the graph inputs; those are constants and do not
    // count as the one input.
    if (m_initializers.count(in.name())) continue;
    if (m_net.input >= 0) throw ImportError("one graph input is needed; '" + in.name() + "' is another");
    const auto& dims = in.type().tensor_type().shape().dim();
    std::vector<std::int64_t> shape;
    // A symbolic dimension becomes -1. The tests below refuse that for C and H but let it through
    // for W, the time axis.
    for (const auto& d : dims) shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
    Value v;
    v.name = in.name();
    if (shape.size() == 4 && shape[0] == 1 && shape[1] > 0 && shape[2] > 0) {
      v.channels = static_cast<int>(shape[1]);
      v.rows = static_cast<int>(shape[2]);
      m_net.map_width = static_cast<int>(shape[3]);
    } else if (shape.size() == 3 && shape[0] == 1 && shape[1] > 0) {
      // (1, H, W) that an Unsqueeze at axis 1 makes (1, 1, H, W), or (1, C, L).
      m_net.map_input_3d = true;
      v.channels = static_cast<int>(shape[1]);
      v.rows = 1;
      m_net.map_width = static_cast<int>(shape[2]);
      // The same three dimensions can mean two things, and the nodes decide: when an Unsqueeze
      // reads the input, dimension 1 is H. (1, 40, 100) is then 1 channel of 40 rows, otherwise 40
      // channels of 1 row.
      for (const auto& n : graph.node()) {
        if (n.op_type() == "Unsqueeze" && n.input_size() > 0 && n.input(0) == in.name()) {
          v.rows = v.channels;
          v.channels = 1;
        }
      }
    } else {
      throw ImportError("graph input '" + in.name() + "': a shape (1, C, H, W), (1, H, W) or (1, C, L) is needed, got " +
                        dims_text(shape));
    }
    // A requested length may fill in an open time axis or repeat a fixed one, but not change it.
    if (m_net.map_width > 0 && m_length > 0 && m_length != m_net.map_width) {
      throw ImportError("length " + std::to_string(m_length) + ": the model's time axis is static (" +
                        std::to_string(m_net.map_width) + ")");
    }
    // An open width takes the requested length, or 0 when there is none; 0 therefore means unknown
    // from here on.
    if (m_net.map_width <= 0) m_net.map_width = m_length > 0 ? m_length : 0;
    // An unknown width counts as 1 in the product, so C x H is bounded even when W is open.
    if (v.rows > maps::kMaxFrames ||
        static_cast<std::int64_t>(v.channels) * v.rows * std::max(m_net.map_width, 1) > maps::kMaxValueElements) {
      throw ImportError("graph input '" + in.name() + "': " + dims_text(shape) + " is larger than a map this importer takes (" +
                        std::to_string(maps::kMaxFrames) + " rows of H, " + std::to_string(maps::kMaxValueElements) +
                        " values)");
    }
    v.length = m_net.map_width;
    m_net.input = add_value(v);
    m_env[v.name].value = m_net.input;
  }
  if (m_net.input < 0) throw ImportError("the graph has no input");
}

// Collects the outputs in the graph's order, after all nodes have been read. A constant is refused
// because its entry refers to no value that a layer could produce.
void Parser::read_map_outputs(const ::onnx::GraphProto& graph) {
  if (graph.output_size() == 0) throw ImportError("graph: no output");
  for (const auto& o : graph.output()) {
    const auto found = m_env.find(o.name());
    if (found == m_env.end() || found->second.constant) {
      throw ImportError("graph output '" + o.name() + "' is not computed at run time");
    }
    m_net.outputs.push_back(found->second.value);
  }
}

// Gives every output of a node the shape of its first run-time input, without a layer behind it,
// so that later nodes find an entry under those names.
void Parser::stand_in_outputs(const ::onnx::NodeProto& node) {
  int shape_of = -1;
  for (const auto& i : node.input()) {
    const auto found = m_env.find(i);
    if (shape_of < 0 && found != m_env.end() && !found->second.constant) shape_of = found->second.value;
  }
  // With no run-time input there is no shape to copy, and the outputs stay as they were.
  if (shape_of < 0) return;
  for (const auto& o : node.output()) {
    Value copy = value(shape_of);
    copy.name = o;
    copy.producer = -1;
    copy.alias = -1;
    // The entry is reset first because a leftover constant would make map_value treat the output
    // as constant.
    m_env[o] = Entry{};
    m_env[o].value = add_value(std::move(copy));
  }
}

// Sends a node to its map reader. Softmax is turned away before the lookup so that its own hint is
// given.
void Parser::visit_map(const ::onnx::NodeProto& node, const Inputs& inputs) {
  if (node.input_size() < 1) refuse_node(node, "no input");
  const std::string& op = node.op_type();
  if (op == "Softmax" || op == "LogSoftmax") refuse_node(node, kSoftmaxHint);
  if (const Reader reader = reader_of(op, true)) return (this->*reader)(node, inputs);
  // Called for its checks alone: a constant first input or a flattened tensor gets its more exact
  // message before the general refusal.
  map_source(node);
  refuse_node(node, "operator not supported in a model over maps");
}

// Returns the id of a run-time input. The index must be below input_size: visit_map ensures that
// for input 0, and map_add checks before it asks for input 1.
int Parser::map_value(const ::onnx::NodeProto& node, int index) const {
  const auto found = m_env.find(node.input(index));
  if (found == m_env.end() || found->second.constant) {
    refuse_node(node, "input '" + node.input(index) + "' is not a run-time tensor of the map");
  }
  return found->second.value;
}

// The first input of a node, with one more rule: a flattened tensor passes only to the operators
// named here. Relu is the one activation among them, so LeakyRelu and Clip are refused after a
// Flatten.
int Parser::map_source(const ::onnx::NodeProto& node) const {
  const int x = map_value(node, 0);
  const std::string& op = node.op_type();
  if (value(x).flat && op != "Gemm" && op != "Relu" && op != "Flatten" && op != "Reshape" && op != "Squeeze" && op != "Pad") {
    refuse_node(node, "a flattened tensor is read by Gemm (or an activation) only");
  }
  return x;
}

// Null covers three cases: an input past the end, one left out, and one computed at run time. A
// caller that must tell them apart looks at the node itself, as map_conv does for its bias.
const Array* Parser::map_constant(const Inputs& inputs, int index) {
  if (index >= static_cast<int>(inputs.entries.size())) return nullptr;
  const Entry* e = inputs.entries[static_cast<std::size_t>(index)];
  return e && e->constant ? &*e->constant : nullptr;
}

// The reference points into the entry behind `inputs`, so it is good for as long as that entry is.
const Array& Parser::map_needed(const ::onnx::NodeProto& node, const Inputs& inputs, int index, const char* what) const {
  const Array* a = map_constant(inputs, index);
  if (a == nullptr) refuse_node(node, std::string(what) + " must be a constant");
  return *a;
}

Layer Parser::map_layer(const ::onnx::NodeProto& node, LayerKind kind) {
  Layer layer;
  layer.kind = kind;
  layer.node = node_name(node);
  layer.op_type = node.op_type();
  return layer;
}

// Adds a layer and its output value and ties them together. Callers pass `out` as a copy of the
// input's value with the changed fields set, so name, producer and alias are overwritten here.
void Parser::map_push(const ::onnx::NodeProto& node, Layer layer, Value out) {
  // In a stream W is time: a node over all of it has no output until the end.
  if (m_mode == Mode::Stream && (layer.kind == LayerKind::Mean || layer.kind == LayerKind::MeanTime ||
                                 layer.kind == LayerKind::MaxTime || layer.kind == LayerKind::Gemm)) {
    // MeanRows is not in the list above: it averages over H, which lies within one frame.
    refuse_node(node, "over the whole time axis: not causal (import in frame mode)");
  }
  out.name = node.output(0);
  // The layer goes in first because the value stores its index; the value's id is then written
  // back to layers.back(), so no other layer may be added in between.
  out.producer = add_layer(std::move(layer));
  // The copied value may itself be an alias. Left in place, that link would make map_root walk
  // past this layer to the tensor before it.
  out.alias = -1;
  const int id = add_value(std::move(out));
  m_net.layers.back().output = id;
  m_env[node.output(0)].value = id;
}

// The counterpart of map_push for nodes that compute nothing: the new value has its own flags but
// points to src for its data.
void Parser::map_alias(const ::onnx::NodeProto& node, int src, Value out) {
  out.name = node.output(0);
  out.producer = -1;
  out.alias = src;
  m_env[node.output(0)].value = add_value(std::move(out));
}

// Follows aliases back to the value that a layer or the graph input provides. It ends because
// map_alias links a new value to one that already exists.
int Parser::map_root(int v) const {
  while (value(v).alias >= 0) v = value(v).alias;
  return v;
}

// Fills the window fields shared by Conv and the pools. Attributes that are missing leave the
// layer's defaults, and the ranges are checked at the end, once for both ranks.
void Parser::map_window(const ::onnx::NodeProto& n, Layer& m, const std::vector<std::int64_t>& kernel) const {
  const ::onnx::AttributeProto* pad_mode = find_attribute(n, "auto_pad");
  // The SAME modes would need pads worked out from the input size, which may be unknown along W.
  if (pad_mode != nullptr && pad_mode->s() != "NOTSET" && pad_mode->s() != "VALID") {
    refuse_node(n, "auto_pad " + pad_mode->s() + " (give explicit pads)");
  }
  if (int_attribute(n, "ceil_mode", 0) != 0) refuse_node(n, "ceil_mode 1");
  const std::vector<std::int64_t> strides = ints_of(n, "strides"), pads = ints_of(n, "pads"), dilations = ints_of(n, "dilations");
  // With two axes the order is H then W. ONNX lists all the begin pads before the end pads, so (1,
  // 2, 3, 4) means top 1, left 2, bottom 3, right 4.
  if (kernel.size() == 2) {
    m.kernel_rows = static_cast<int>(kernel[0]);
    m.kernel = static_cast<int>(kernel[1]);
    if (strides.size() == 2) m.stride_rows = static_cast<int>(strides[0]), m.stride = static_cast<int>(strides[1]);
    if (dilations.size() == 2) m.dilation_rows = static_cast<int>(dilations[0]), m.dilation = static_cast<int>(dilations[1]);
    if (pads.size() == 4) {
      m.pad_top = static_cast<int>(pads[0]);
      m.pad_left = static_cast<int>(pads[1]);
      m.pad_bottom = static_cast<int>(pads[2]);
      m.pad_right = static_cast<int>(pads[3]);
    }
  } else if (kernel.size() == 1) {
    // A single axis is W, the time axis; the row fields keep their defaults.
    m.kernel = static_cast<int>(kernel[0]);
    if (strides.size() == 1) m.stride = static_cast<int>(strides[0]);
    if (dilations.size() == 1) m.dilation = static_cast<int>(dilations[0]);
    if (pads.size() == 2) m.pad_left = static_cast<int>(pads[0]), m.pad_right = static_cast<int>(pads[1]);
  } else {
    refuse_node(n, "a window over 1 or 2 axes is needed");
  }
  // Strides of at least 1 matter to the callers, which divide by stride_rows to find the output's
  // rows.
  for (int v : {m.kernel_rows, m.kernel, m.stride_rows, m.stride, m.dilation_rows, m.dilation}) {
    if (v < 1 || v > 4096) refuse_node(n, "kernel, stride and dilation must be 1 to 4096");
  }
  for (int v : {m.pad_top, m.pad_left, m.pad_bottom, m.pad_right}) {
    if (v < 0 || v > 4096) refuse_node(n, "pads must be 0 to 4096");
  }
}

// Binds the output name to the input's own value id, adding neither a value nor a layer. An
// Unsqueeze of the input can be treated so because read_map_input has already stored H as rows
// with one channel.
void Parser::map_rename(const ::onnx::NodeProto& n, const Inputs&) {
  const int v = map_value(n, 0);
  if (n.op_type() == "Unsqueeze" && !(v == m_net.input && m_net.map_input_3d && value(v).channels == 1)) {
    refuse_node(n, "only the (1, H, W) input is unsqueezed (to (1, 1, H, W))");
  }
  m_env[n.output(0)].value = v;
}

// Reads a convolution with constant weights. Only the rows of the output are worked out here; its
// length stays as copied from the input.
void Parser::map_conv(const ::onnx::NodeProto& n, const Inputs& inputs) {
  const int x = map_source(n);
  const Value xv = value(x);
  Value out = xv;
  Layer m = map_layer(n, LayerKind::Conv);
  const Array& w = map_needed(n, inputs, 1, "the weights");
  if (w.dims.size() != 4 && w.dims.size() != 3) refuse_node(n, "weights of rank 3 or 4 are needed");
  // Weights are (out, in per group, kernel...), so what follows the first two dimensions is the
  // kernel, of one or two axes.
  std::vector<std::int64_t> kernel(w.dims.begin() + 2, w.dims.end());
  if (kernel.size() == 2 && xv.rows == 1 && m_net.map_input_3d && xv.channels != 1) refuse_node(n, "a 2-D kernel on a 1-D input");
  map_window(n, m, kernel);
  m.group = static_cast<int>(int_attribute(n, "group", 1));
  m.out_channels = static_cast<int>(w.dims[0]);
  m.in_channels = xv.channels;
  // The second dimension counts the channels of one group: with 8 inputs in 2 groups it must be 4,
  // and for a depthwise layer of 8 groups it is 1. The test on group comes first as it guards the
  // divisions.
  if (m.group < 1 || xv.channels % m.group != 0 || m.out_channels % m.group != 0 || w.dims[1] * m.group != xv.channels) {
    refuse_node(n, "weights " + dims_text(w.dims) + " do not fit " + std::to_string(xv.channels) + " input channels in " +
                       std::to_string(m.group) + " groups");
  }
  if (w.count() > static_cast<std::size_t>(maps::kMaxElements)) refuse_node(n, "too many weights");
  for (std::size_t i = 0; i < w.count(); ++i) m.exact_weights.push_back(w.real(i));
  // A null here may also be a bias computed at run time; the branch below separates that from an
  // omitted one, which would otherwise be dropped silently.
  if (const Array* b = map_constant(inputs, 2)) {
    if (b->count() != static_cast<std::size_t>(m.out_channels)) refuse_node(n, "a bias per output channel is needed");
    for (std::size_t i = 0; i < b->count(); ++i) m.exact_bias.push_back(b->real(i));
  } else if (n.input_size() > 2 && !n.input(2).empty()) {
    refuse_node(n, "the bias must be a constant");
  }
  m.inputs = {x};
  out.channels = m.out_channels;
  // A dilated kernel spans (kernel - 1) * dilation + 1 rows. With 40 rows, pads of 1 and 1, kernel
  // 3, dilation 1 and stride 2, this is (42 - 3) / 2 + 1 = 20.
  out.rows = (xv.rows + m.pad_top + m.pad_bottom - ((m.kernel_rows - 1) * m.dilation_rows + 1)) / m.stride_rows + 1;
  if (out.rows < 1) refuse_node(n, "the kernel is larger than the padded input along H");
  map_push(n, std::move(m), out);
}

// Reduces the four parameters to one factor and one term per channel, the linear form that can be
// merged into a convolution.
void Parser::map_batch_norm(const ::onnx::NodeProto& n, const Inputs& inputs) {
  const int x = map_source(n);
  const Value xv = value(x);
  Layer m = map_layer(n, LayerKind::BatchNorm);
  const Array &scale = map_needed(n, inputs, 1, "scale"), &bias = map_needed(n, inputs, 2, "B"),
              &mean = map_needed(n, inputs, 3, "mean"), &var = map_needed(n, inputs, 4, "var");
  const double eps = float_of(n, "epsilon", 1e-5f);
  if (scale.count() != static_cast<std::size_t>(xv.channels) || bias.count() != scale.count() || mean.count() != scale.count() ||
      var.count() != scale.count()) {
    refuse_node(n, "one parameter per channel is needed");
  }
  for (int c = 0; c < xv.channels; ++c) {
    // (x - mean) / sqrt(var + eps) * scale + B is x * a + (B - mean * a). Leaving eps aside, scale
    // 2, var 4, mean 3 and B 1 give a = 1 and a term of -2, so x = 5 gives 3 either way.
    const double a = scale.real(static_cast<std::size_t>(c)) / std::sqrt(var.real(static_cast<std::size_t>(c)) + eps);
    m.factor.push_back(a);
    m.term.push_back(bias.real(static_cast<std::size_t>(c)) - mean.real(static_cast<std::size_t>(c)) * a);
  }
  m.inputs = {x};
  map_push(n, std::move(m), xv);
}

// Handles two unrelated cases: zeros appended to a flattened vector, kept as a count on the value,
// and zeros around a map, kept as a Pad layer.
void Parser::map_pad(const ::onnx::NodeProto& n, const Inputs& inputs) {
  const int x = map_source(n);
  Value out = value(x);
  if (out.flat) {
    // Zeros after a flattened vector (PyTorch's F.pad to a Linear's width):
    // the Gemm that reads it drops the weights they would meet.
    const Array& pads = map_needed(n, inputs, 1, "the pads");
    // A flat tensor has rank 2, so there are four pads, begins before ends; just the last, after
    // the values, may be non-zero.
    if (pads.count() != 4 || pads.real(0) != 0.0 || pads.real(1) != 0.0 || pads.real(2) != 0.0 || pads.real(3) < 0.0 ||
        pads.real(3) > static_cast<double>(maps::kMaxElements)) {
      refuse_node(n, "only zeros after a flattened tensor are read");
    }
    if (const Array* fill = map_constant(inputs, 2)) {
      if (fill->count() > 0 && fill->real(0) != 0.0) refuse_node(n, "only zero padding is read");
    }
    // Added rather than set, so that several Pads in a row accumulate; map_gemm later takes the
    // total off its input width.
    out.tail += static_cast<int>(pads.real(3));
    map_alias(n, x, out);
    return;
  }
  // Zeros along H and W, taken into the Conv or AveragePool that reads it.
  Layer m = map_layer(n, LayerKind::Pad);
  const ::onnx::AttributeProto* mode = find_attribute(n, "mode");
  if (mode != nullptr && mode->s() != "constant") refuse_node(n, "only zero padding is read");
  if (const Array* fill = map_constant(inputs, 2)) {
    if (fill->count() > 0 && fill->real(0) != 0.0) refuse_node(n, "only zero padding is read");
  }
  const Array& pads = map_needed(n, inputs, 1, "the pads");
  // The list holds a begin and an end for each axis, so half its length is the rank.
  const std::size_t rank = pads.count() / 2;
  if (rank != 3 && rank != 4) refuse_node(n, "pads of a rank-3 or rank-4 tensor are needed");
  // Entries i and rank + i are the begin and end of one axis; 0 and 1 are the batch and the
  // channels.
  for (std::size_t i = 0; i < 2; ++i) {
    if (pads.real(i) != 0.0 || pads.real(rank + i) != 0.0) refuse_node(n, "padding along the batch or the channels");
  }
  for (std::size_t i = 0; i < pads.count(); ++i) {
    if (pads.real(i) < 0.0 || pads.real(i) > 4096.0) refuse_node(n, "pads must be 0 to 4096");
  }
  // For rank 4 the H pads are entries 2 and 6 and the W pads 3 and 7. For rank 3 there is no H,
  // and the W pads are 2 and 5.
  if (rank == 4) {
    m.pad_top = static_cast<int>(pads.real(2));
    m.pad_bottom = static_cast<int>(pads.real(6));
  }
  m.pad_left = static_cast<int>(pads.real(rank - 1));
  m.pad_right = static_cast<int>(pads.real(2 * rank - 1));
  m.inputs = {x};
  out.rows += m.pad_top + m.pad_bottom;
  map_push(n, std::move(m), out);
}

// Reads Relu, LeakyRelu and Clip as one kind of layer. Relu is the starting point, and the other
// two adjust it.
void Parser::map_activation(const ::onnx::NodeProto& n, const Inputs& inputs) {
  const int x = map_source(n);
  const std::string& op = n.op_type();
  Layer m = map_layer(n, LayerKind::Act);
  m.act = Act::Relu;
  if (op == "LeakyRelu") {
    m.negative_slope = float_of(n, "alpha", 0.01f);
  } else if (op == "Clip") {
    const Array* lo = map_constant(inputs, 1);
    const Array* hi = map_constant(inputs, 2);
    // Clip's bounds are inputs in newer opsets and attributes in older ones; a bound given in
    // neither way is infinite.
    const double cmin = lo ? lo->real(0) : float_of(n, "min", -std::numeric_limits<float>::infinity());
    const double cmax = hi ? hi->real(0) : float_of(n, "max", std::numeric_limits<float>::infinity());
    m.clip_min = static_cast<float>(cmin);
    m.clip_max = static_cast<float>(cmax);
    // A Clip from 0 with no upper bound is exactly a Relu and stays one; a Clip from 0 to 6 does
    // not.
    if (!(cmin == 0.0 && std::isinf(cmax))) m.act = Act::Clip;
  }
  m.inputs = {x};
  // The output keeps the input's tail of padding zeros. That holds because only Relu gets a flat
  // tensor past map_source, and Relu leaves 0 at 0.
  map_push(n, std::move(m), value(x));
}

void Parser::map_pool(const ::onnx::NodeProto& n, const Inputs&) {
  const int x = map_source(n);
  const std::string& op = n.op_type();
  Value out = value(x);
  Layer m = map_layer(n, op == "MaxPool" ? LayerKind::MaxPool : LayerKind::AvgPool);
  map_window(n, m, ints_of(n, "kernel_shape"));
  const bool padded = m.pad_top || m.pad_bottom || m.pad_left || m.pad_right;
  if (m.dilation_rows != 1 || m.dilation != 1) refuse_node(n, "dilated pooling");
  if (op == "MaxPool" && padded) refuse_node(n, "a padded MaxPool");
  if (op == "MaxPool" && n.output_size() > 1 && !n.output(1).empty()) refuse_node(n, "indices are not computed");
  // With count_include_pad 0, windows at the edge divide by fewer values than the others, so one
  // divisor would not fit them all. Without pads the attribute makes no difference.
  if (op == "AveragePool" && padded && int_attribute(n, "count_include_pad", 0) == 0) {
    refuse_node(n, "padding that the average does not count (count_include_pad 0)");
  }
  m.out_channels = m.in_channels = out.channels;
  m.inputs = {x};
  // Dilation is known to be 1 here, so the window spans kernel_rows: 40 rows with kernel 2 and
  // stride 2 give 38 / 2 + 1 = 20.
  out.rows = (out.rows + m.pad_top + m.pad_bottom - m.kernel_rows) / m.stride_rows + 1;
  if (out.rows < 1) refuse_node(n, "the window is larger than the input along H");
  map_push(n, std::move(m), out);
}

// An operator other than ReduceMean goes straight to the full mean at the end; ReduceMean first
// has its axes sorted into over H, over W, or over both.
void Parser::map_mean(const ::onnx::NodeProto& n, const Inputs&) {
  const int x = map_source(n);
  Value out = value(x);
  if (n.op_type() == "ReduceMean") {
    std::set<std::int64_t> spatial;
    // A value here is described by channels, rows and length, so the rank that the axes refer to
    // is worked out from the kind of input and the rows.
    const int rank = m_net.map_input_3d && out.rows == 1 ? 3 : 4;
    // Negative axes are resolved first and a set drops order and repeats, so (2, 3), (3, 2) and
    // (-2, -1) compare equal at rank 4.
    for (std::int64_t a : ints_of(n, "axes")) spatial.insert(a < 0 ? a + rank : a);
    const std::set<std::int64_t> all = rank == 3 ? std::set<std::int64_t>{2} : std::set<std::int64_t>{2, 3};
    const bool keep = int_attribute(n, "keepdims", 1) != 0;
    if (rank == 4 && keep && (spatial == std::set<std::int64_t>{2} || spatial == std::set<std::int64_t>{3})) {
      // A mean over H (frequency) or W (time) alone.
      Layer m = map_layer(n, *spatial.begin() == 2 ? LayerKind::MeanRows : LayerKind::MeanTime);
      m.inputs = {x};
      // A mean over H leaves one row; a mean over W keeps the rows.
      if (m.kind == LayerKind::MeanRows) out.rows = 1;
      map_push(n, std::move(m), out);
      return;
    }
    if (spatial != all) refuse_node(n, "a mean over every axis after the channels, over H or over W is needed");
    // Without keepdims the result is (1, C), the flattened form that map_gemm asks for.
    if (!keep) out.flat = true;
  }
  Layer m = map_layer(n, LayerKind::Mean);
  m.inputs = {x};
  out.rows = 1;
  map_push(n, std::move(m), out);
}

// Accepts just the last axis, written as -1 or as rank - 1. The rows are kept, so each channel and
// row has its own maximum.
void Parser::map_max(const ::onnx::NodeProto& n, const Inputs&) {
  const int x = map_source(n);
  Value out = value(x);
  const std::vector<std::int64_t> axes = ints_of(n, "axes");
  const int rank = m_net.map_input_3d && out.rows == 1 ? 3 : 4;
  if (axes.size() != 1 || (axes[0] < 0 ? axes[0] + rank : axes[0]) != rank - 1) {
    refuse_node(n, "a maximum over the last axis (time) is needed");
  }
  Layer m = map_layer(n, LayerKind::MaxTime);
  m.inputs = {x};
  if (int_attribute(n, "keepdims", 1) == 0) out.flat = true;
  map_push(n, std::move(m), out);
}

// Adds two run-time maps. A constant operand is refused here, unlike in add(), which reads one as
// a bias.
void Parser::map_add(const ::onnx::NodeProto& n, const Inputs&) {
  const int x = map_source(n);
  const Value xv = value(x);
  // The lookup needs a second input to exist, so the count is tested first; end() then stands for
  // both a missing input and an unknown name.
  const auto second = n.input_size() == 2 ? m_env.find(n.input(1)) : m_env.end();
  if (second == m_env.end() || second->second.constant) refuse_node(n, "a sum of two run-time tensors is needed");
  const int y = map_value(n, 1);
  const Value& yv = value(y);
  // One row of H broadcast over the other's rows: frame mode only (there
  // rows are frames; in a stream they are positions of one frame).
  const bool broadcast = yv.channels == xv.channels && yv.flat == xv.flat && !xv.flat && (yv.rows == 1 || xv.rows == 1) &&
                         m_mode == Mode::Frame;
  // Equal rows pass in either mode; unequal rows pass just when the broadcast above applies.
  if (yv.channels != xv.channels || (yv.rows != xv.rows && !broadcast) || yv.flat != xv.flat) {
    refuse_node(n, m_mode == Mode::Stream && yv.channels == xv.channels && (yv.rows == 1 || xv.rows == 1)
                       ? "a broadcast over H in stream mode (frame mode broadcasts it)"
                       : "the two tensors' shapes differ");
  }
  Layer m = map_layer(n, LayerKind::Add);
  // The operand with more rows goes first, so a broadcast row is the second input. With 1 and 20
  // rows the inputs are swapped and the output has 20; with equal rows the order stays.
  m.inputs = xv.rows >= yv.rows ? std::vector<int>{x, y} : std::vector<int>{y, x};
  Value out = xv;
  out.rows = std::max(xv.rows, yv.rows);
  map_push(n, std::move(m), out);
}

// The output is an alias that differs by its flat flag and keeps channels and rows, so the shape
// of the map is still known afterwards.
void Parser::map_flatten(const ::onnx::NodeProto& n, const Inputs& inputs) {
  // (1, C, H, W) -> (1, C x H x W): the values stay in their order.
  const int x = map_source(n);
  if (n.op_type() == "Flatten" && int_attribute(n, "axis", 1) != 1) refuse_node(n, "only axis 1 is flattened");
  if (n.op_type() == "Reshape") {
    const Array& shape = map_needed(n, inputs, 1, "the shape");
    if (shape.count() != 2 || shape.real(0) != 1) refuse_node(n, "only a reshape to (1, N) is read");
  }
  Value out = value(x);
  out.flat = true;
  map_alias(n, x, out);
}

// Reads a fully connected layer whose input must have been flattened. The weights are brought to
// one order, and columns that would meet padding zeros are removed.
void Parser::map_gemm(const ::onnx::NodeProto& n, const Inputs& inputs) {
  const int x = map_source(n);
  const Value xv = value(x);
  Layer m = map_layer(n, LayerKind::Gemm);
  const Array& b = map_needed(n, inputs, 1, "B");
  const bool trans = int_attribute(n, "transB", 0) != 0;
  if (int_attribute(n, "transA", 0) != 0 || float_of(n, "alpha", 1.0f) != 1.0f || float_of(n, "beta", 1.0f) != 1.0f) {
    refuse_node(n, "only transB, unit alpha and beta are read");
  }
  if (!xv.flat) refuse_node(n, "a Gemm reads a flattened tensor");
  if (b.dims.size() != 2) refuse_node(n, "B of rank 2 is needed");
  // With transB, B is (outputs, inputs); without it, (inputs, outputs). `rows` is the number of
  // outputs in both cases.
  const std::int64_t rows = trans ? b.dims[0] : b.dims[1], cols = trans ? b.dims[1] : b.dims[0];
  m.out_channels = static_cast<int>(rows);
  m.in_channels = static_cast<int>(cols);
  for (std::int64_t o = 0; o < rows; ++o) {
    for (std::int64_t i = 0; i < cols; ++i) {
      // Stores the weights one output after another. For an untransposed B of 3 inputs and 2
      // outputs, output 1 and input 2 are read from 2 * 2 + 1 = 5.
      m.exact_weights.push_back(b.real(static_cast<std::size_t>(trans ? o * cols + i : i * rows + o)));
    }
  }
  // At least one column must remain once the tail is removed.
  if (xv.tail >= m.in_channels) refuse_node(n, "B meets the padding zeros alone");
  if (xv.tail > 0) {
    // The last `tail` columns multiply zeros: drop them.
    std::vector<double> kept;
    // With 10 columns and a tail of 2, the first 8 of each output are kept. The loop still steps
    // by the old width of 10, so in_channels may change only after it.
    const int used = m.in_channels - xv.tail;
    for (int o = 0; o < m.out_channels; ++o) {
      for (int i = 0; i < used; ++i) kept.push_back(m.exact_weights[static_cast<std::size_t>(o) * m.in_channels + i]);
    }
    m.exact_weights = std::move(kept);
    m.in_channels = used;
  }
  if (const Array* c = map_constant(inputs, 2)) {
    if (c->count() != static_cast<std::size_t>(rows)) refuse_node(n, "a bias per output is needed");
    for (std::size_t i = 0; i < c->count(); ++i) m.exact_bias.push_back(c->real(i));
  }
  // The layer reads the value behind the Flatten and Pad aliases. This is why the tail's columns
  // had to go: that value does not contain the added zeros.
  m.inputs = {map_root(x)};
  Value out = xv;
  // The padding is used up by this layer; a tail left on the output would make a following Gemm
  // drop real columns.
  out.tail = 0;
  out.channels = m.out_channels;
  out.rows = 1;
  out.flat = true;
  map_push(n, std::move(m), out);
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
