// Reading an ONNX model into the importer's IR, one layer per node that
// computes at run time: the graph input and outputs are checked and constant
// subgraphs folded; the passes (passes/) fold the rest into the convolutions.
// Every refusal names the node, its op type and the fault.
#include "parser.h"

#include <limits>
#include <set>

namespace quorvex {
namespace onnx {
namespace detail {

namespace {

constexpr int kMinOpset = 11;
constexpr int kMaxOpset = 17;
constexpr int kFloatType = 1;
// L of a dynamic time axis in stream mode, where lengths only bound the
// kernels and pads the parser checks.
constexpr std::int64_t kStreamLength = 1024;
constexpr const char* kNotParsed = "not an ONNX model: the bytes do not parse as a ModelProto";
constexpr const char* kNoGraph = "not an ONNX model: it holds no graph";
constexpr const char* kNullBytes = "not an ONNX model: a null pointer to bytes of nonzero size";
constexpr const char* kUnsupported = "operator not supported";
constexpr const char* kFoldedOnly = "folded only on constants; here it takes a run-time tensor";

// Bytes a tensor's data takes in the file (every field that can hold it).
std::uint64_t tensor_bytes(const ::onnx::TensorProto& t) {
  return t.raw_data().size() + 4ull * static_cast<std::uint64_t>(t.float_data_size()) +
         4ull * static_cast<std::uint64_t>(t.int32_data_size()) + 8ull * static_cast<std::uint64_t>(t.int64_data_size()) +
         8ull * static_cast<std::uint64_t>(t.double_data_size()) + 8ull * static_cast<std::uint64_t>(t.uint64_data_size());
}

// The graph's node count and constant bytes (initializers and Constant
// nodes' tensors) against the limits, before any node is read.
// Nodes and constant bytes of a graph and the branches of its nodes (a
// branch's depth is bounded by the protobuf parser's own recursion limit).
void count_graph(const ::onnx::GraphProto& graph, std::uint64_t& nodes, std::uint64_t& bytes) {
  nodes += static_cast<std::uint64_t>(graph.node_size());
  for (const auto& init : graph.initializer()) bytes += tensor_bytes(init);
  for (const auto& node : graph.node()) {
    for (const auto& a : node.attribute()) {
      if (a.has_t()) bytes += tensor_bytes(a.t());
      for (const auto& t : a.tensors()) bytes += tensor_bytes(t);
      if (a.has_g()) count_graph(a.g(), nodes, bytes);
      for (const auto& g : a.graphs()) count_graph(g, nodes, bytes);
    }
  }
}

void check_graph_size(const ::onnx::GraphProto& graph) {
  std::uint64_t nodes = 0, bytes = 0;
  count_graph(graph, nodes, bytes);
  if (nodes > static_cast<std::uint64_t>(kMaxNodes)) {
    throw ImportError("graph: " + std::to_string(nodes) + " nodes; at most " + std::to_string(kMaxNodes) +
                      " are supported");
  }
  if (bytes > static_cast<std::uint64_t>(kMaxConstantBytes)) {
    throw ImportError("graph: " + std::to_string(bytes) + " bytes of constants (initializers and Constant nodes); at most " +
                      std::to_string(kMaxConstantBytes) + " are supported");
  }
}

}  // namespace

Net Parser::run() {
  m_opset = opset();
  const ::onnx::GraphProto& graph = m_model.graph();
  for (const auto& init : graph.initializer()) m_initializers[init.name()] = &init;
  count_consumers(graph);
  m_net.maps = m_maps;
  if (m_maps) {
    read_map_input(graph);
  } else {
    read_input(graph);
  }
  // Every node is read, so that a refusal lists all the nodes that are not
  // supported. After a refused node the walk goes on by what each node
  // reads (run-time tensors or constants) alone, naming every node that no
  // graph of the operators computes, whatever the shapes. Over maps the
  // refused node's outputs take its input's shape instead, and the nodes
  // after it are read as they are.
  for (const auto& node : graph.node()) {
    bool after_fault = false;
    for (const auto& in : node.input()) after_fault = after_fault || m_refused.count(in) || m_unknown.count(in);
    if (after_fault) {
      walk_on_kinds(node);
      continue;
    }
    try {
      visit(node);
      continue;
    } catch (const ImportError& e) {
      m_net.faults.push_back(e.what());
      // A layer the node had begun (its output refused) is not part of the net.
      for (Layer& layer : m_net.layers) layer.dead = layer.dead || layer.output < 0;
    }
    if (m_maps) {
      stand_in_outputs(node);
      continue;
    }
    for (const auto& out : node.output()) m_refused.insert(out);
  }
  if (!m_maps) {
    read_outputs(graph);
  } else if (m_net.faults.empty()) {
    read_map_outputs(graph);
  }
  return std::move(m_net);
}

void Parser::refuse_node(const ::onnx::NodeProto& node, const std::string& what) const {
  std::string name = node.name();
  if (name.empty()) name = node.output_size() > 0 ? node.output(0) : std::string("?");
  throw ImportError("node '" + name + "' (" + node.op_type() + "): " + what);
}

// Whether `name` is a run-time tensor: the graph input, a value computed
// from it, or the output of a refused node that reads one.
bool Parser::is_run_time(const std::string& name) const {
  if (m_refused.count(name)) return true;
  const auto it = m_env.find(name);
  return it != m_env.end() && !it->second.constant;
}

// Why no graph of the four operators computes `node` when `run_time` says
// which of its inputs are run-time tensors; empty when that depends on
// more than the kinds of its inputs (shapes, constants' values).
std::string Parser::inexpressible(const ::onnx::NodeProto& node, const std::vector<bool>& run_time) const {
  const std::string& op = node.op_type();
  const auto reads = [&](int i) { return i < static_cast<int>(run_time.size()) && run_time[static_cast<std::size_t>(i)]; };
  if (op == "Div" && reads(1)) return quotient_refusal(reads(0));
  if (op == "Mul" && reads(0) && reads(1) && !is_gate_of(node.input(1), node.input(0)) && !is_gate_of(node.input(0), node.input(1))) {
    return std::string("an element-wise product of two run-time tensors; ") + kNoExpression;
  }
  if ((op == "MatMul" || op == "Gemm") && reads(0) && reads(1)) return kAttentionProduct;
  if (op == "Pow" && reads(0)) return std::string("a power of a run-time tensor; ") + kNoExpression;
  if (!is_supported_operator(op)) return unsupported_operator(node);
  if (!reader_of(op) && is_foldable(op)) return kFoldedOnly;
  return {};
}

std::string Parser::quotient_refusal(bool run_time_numerator) {
  if (run_time_numerator) return std::string("an element-wise quotient of two run-time tensors; ") + kNoExpression;
  return "a constant divided by a run-time tensor; only x / constant is folded";
}

// A node after a refused one: named when what it reads makes it
// inexpressible; its outputs are run-time tensors when it reads one
// (constants, of unknown value, when it reads a shape or only constants).
void Parser::walk_on_kinds(const ::onnx::NodeProto& node) {
  std::vector<bool> run_time;
  bool any = false;
  for (const auto& in : node.input()) {
    run_time.push_back(!in.empty() && is_run_time(in));
    any = any || run_time.back();
  }
  const std::string& op = node.op_type();
  const bool constant = !any || op == "Shape" || op == "Size";
  for (const auto& out : node.output()) (constant ? m_unknown : m_refused).insert(out);
  if (constant || node.output_size() == 0 || (!node.domain().empty() && node.domain() != "ai.onnx")) return;
  const std::string why = inexpressible(node, run_time);
  if (why.empty()) return;
  try {
    refuse_node(node, why);
  } catch (const ImportError& e) {
    m_net.faults.push_back(e.what());
  }
}

int Parser::opset() const {
  int version = -1;
  for (const auto& entry : m_model.opset_import()) {
    if (entry.domain().empty() || entry.domain() == "ai.onnx") version = static_cast<int>(entry.version());
  }
  if (version < kMinOpset || version > kMaxOpset) {
    throw ImportError("model: opset " + std::to_string(version) + " of the default domain; opsets " +
                      std::to_string(kMinOpset) + " to " + std::to_string(kMaxOpset) + " are supported");
  }
  return version;
}

// Readers of every name, in the graph and in the branches of its If
// nodes (which read the outer graph's names too).
void Parser::count_node_consumers(const ::onnx::GraphProto& graph) {
  for (const auto& node : graph.node()) {
    for (const auto& in : node.input()) ++m_consumers[in];
    for (const auto& out : node.output()) m_node_of.emplace(out, &node);
    for (const auto& a : node.attribute()) {
      if (a.has_g()) {
        count_node_consumers(a.g());
        for (const auto& out : a.g().output()) ++m_consumers[out.name()];
      }
    }
  }
}

void Parser::count_consumers(const ::onnx::GraphProto& graph) {
  count_node_consumers(graph);
  for (const auto& out : graph.output()) ++m_consumers[out.name()];
}

void Parser::read_input(const ::onnx::GraphProto& graph) {
  const ::onnx::ValueInfoProto* input = nullptr;
  for (const auto& in : graph.input()) {
    if (m_initializers.count(in.name())) continue;  // older exporters list weights as inputs
    if (input) throw ImportError("graph input '" + in.name() + "': the graph takes one input, this is a second");
    input = &in;
  }
  if (!input) throw ImportError("graph: no input");
  const std::string& name = input->name();
  const std::string prefix = "graph input '" + name + "': ";
  if (name.empty()) throw ImportError("graph input: no name");
  if (!input->type().has_tensor_type()) throw ImportError(prefix + "not a tensor");
  const auto& type = input->type().tensor_type();
  if (type.elem_type() != kFloatType) {
    throw ImportError(prefix + "element type " + std::to_string(type.elem_type()) + "; only float32 is supported");
  }
  if (!type.has_shape()) throw ImportError(prefix + "no shape; a static shape (1, C, L) is needed");
  std::vector<std::int64_t> dims;
  const int rank = type.shape().dim_size();
  for (int i = 0; i < rank; ++i) {
    const auto& dim = type.shape().dim(i);
    if (dim.has_dim_value()) {
      dims.push_back(dim.dim_value());
      continue;
    }
    // A dynamic batch is 1; a dynamic time axis is any length in stream
    // mode (the steps are frames) and the given one in frame mode.
    const std::string what = "dynamic dimension '" + dim.dim_param() + "'";
    if (rank == 3 && i == 0) {
      dims.push_back(1);
    } else if (rank == 3 && i == 2 && m_length > 0) {
      dims.push_back(m_length);
    } else if (rank == 3 && i == 2 && m_mode == Mode::Stream) {
      dims.push_back(kStreamLength);
      m_stand_in_length = true;
    } else if (rank == 3 && i == 2) {
      throw ImportError(prefix + what + "; frame mode needs its length (--length L, or ImportOptions::length)");
    } else {
      throw ImportError(prefix + what + "; a static shape (1, C, L) is needed");
    }
  }
  if (dims.size() != 3) throw ImportError(prefix + "shape " + dims_text(dims) + "; a shape (1, C, L) is needed");
  if (m_length > 0 && dims[2] != m_length) {
    throw ImportError(prefix + "length " + std::to_string(m_length) + " given for a model whose L is " + std::to_string(dims[2]));
  }
  if (dims[0] != 1) throw ImportError(prefix + "batch " + std::to_string(dims[0]) + "; only batch 1 is supported");
  if (dims[1] < 1 || dims[2] < 1 || dims[1] > kMaxChannels) {
    throw ImportError(prefix + "shape " + dims_text(dims) + " outside the sizes supported");
  }
  // Multiplied with an overflow check: a dimension near 2^63 must not wrap
  // into a small tensor.
  if (element_count(dims, kMaxValueElements) < 0) {
    throw ImportError(prefix + "shape " + dims_text(dims) + " holds more than " + std::to_string(kMaxValueElements) +
                      " elements (" + std::to_string(kMaxValueElements * 4) + " bytes of float32), the most one tensor may hold");
  }
  Value value;
  value.name = name;
  value.channels = static_cast<int>(dims[1]);
  value.length = static_cast<int>(dims[2]);
  value.onnx_shape = dims;
  m_net.input = add_value(std::move(value));
  m_env[name].value = m_net.input;
}

void Parser::read_outputs(const ::onnx::GraphProto& graph) {
  if (graph.output_size() == 0) throw ImportError("graph: no output");
  for (const auto& out : graph.output()) {
    if (m_refused.count(out.name())) continue;
    const auto it = m_env.find(out.name());
    if (it == m_env.end()) throw ImportError("graph output '" + out.name() + "': produced by no node");
    if (it->second.constant) throw ImportError("graph output '" + out.name() + "': a constant, not computed from the input");
    if (it->second.value == m_net.input) throw ImportError("graph output '" + out.name() + "': the graph input itself");
    const Value& v = value(it->second.value);
    if (v.transposed && m_mode == Mode::Frame && v.channels > 1 && v.length > 1) {
      throw ImportError("graph output '" + out.name() + "': of shape " + dims_text(v.onnx_shape) +
                        " in (1, L, C) order (after a Transpose); frame-mode outputs are (1, C, L): transpose it back");
    }
    m_net.outputs.push_back(it->second.value);
  }
}

Parser::Inputs Parser::resolve(const ::onnx::NodeProto& node) {
  Inputs inputs;
  for (const auto& name : node.input()) {
    if (name.empty()) {
      inputs.entries.push_back(nullptr);
      continue;
    }
    auto it = m_env.find(name);
    if (it == m_env.end()) {
      const auto init = m_initializers.find(name);
      if (init == m_initializers.end()) {
        refuse_node(node, "input '" + name + "' comes from no earlier node, initializer or graph input");
      }
      Entry entry;
      try {
        entry.constant = tensor_to_array(*init->second);
      } catch (const NodeFault& fault) {
        refuse_node(node, std::string("initializer '") + name + "': " + fault.what());
      }
      it = m_env.emplace(name, std::move(entry)).first;
    }
    if (!it->second.constant) inputs.all_constant = false;
    inputs.entries.push_back(&it->second);
  }
  return inputs;
}

void Parser::visit(const ::onnx::NodeProto& node) {
  if (!node.domain().empty() && node.domain() != "ai.onnx") refuse_node(node, "operator of domain '" + node.domain() + "' not supported");
  for (const auto& out : node.output()) {
    if (!out.empty() && m_env.count(out)) refuse_node(node, "output '" + out + "' is produced twice");
  }
  if (node.output_size() < 1 || node.output(0).empty()) refuse_node(node, "no output");
  Inputs inputs = resolve(node);
  const std::string& op = node.op_type();
  if (inputs.all_constant && is_foldable(op)) {
    std::vector<const Array*> arrays;
    for (const Entry* e : inputs.entries) arrays.push_back(e ? &*e->constant : nullptr);
    Entry entry;
    try {
      entry.constant = fold_node(node, arrays, m_opset);
    } catch (const NodeFault& fault) {
      refuse_node(node, fault.what());
    }
    for (const Entry* e : inputs.entries) entry.stand_in_length = entry.stand_in_length || (e && e->stand_in_length);
    m_env[node.output(0)] = std::move(entry);
    return;
  }
  if (m_maps) return visit_map(node, inputs);
  if (const Reader reader = reader_of(op)) return (this->*reader)(node, inputs);
  if (is_foldable(op)) refuse_node(node, kFoldedOnly);
  refuse_node(node, unsupported_operator(node));
}

// One reader per op type, into a net over lines and into one over maps (null
// where it does not take the op type). A new op type: a row here and a
// member (in the read_*.cpp of its family) that checks the node and adds its
// layer (or an alias, or a constant); the rules under passes/ then rewrite
// what the lowering cannot place.
const std::vector<Parser::ReaderEntry>& Parser::readers() {
  static const std::vector<ReaderEntry> kReaders = {
      {"Conv", &Parser::conv, &Parser::map_conv},
      {"BatchNormalization", &Parser::batch_norm, &Parser::map_batch_norm},
      {"Relu", &Parser::activation, &Parser::map_activation},
      {"LeakyRelu", &Parser::activation, &Parser::map_activation},
      {"Sigmoid", &Parser::activation, nullptr},
      {"Tanh", &Parser::activation, nullptr},
      {"Clip", &Parser::activation, &Parser::map_activation},
      {"Abs", &Parser::activation, nullptr},
      {"Sign", &Parser::activation, nullptr},
      {"Softsign", &Parser::activation, nullptr},
      {"Exp", &Parser::activation, nullptr},
      {"Log", &Parser::activation, nullptr},
      {"Elu", &Parser::activation, nullptr},
      {"Softplus", &Parser::activation, nullptr},
      {"HardSwish", &Parser::activation, nullptr},
      {"Erf", &Parser::activation, nullptr},
      {"HardSigmoid", &Parser::hard_sigmoid, nullptr},
      {"PRelu", &Parser::prelu, nullptr},
      {"If", &Parser::if_node, nullptr},
      {"Slice", &Parser::slice, nullptr},
      {"Split", &Parser::split, nullptr},
      {"Concat", &Parser::concat, nullptr},
      {"ReduceMean", &Parser::mean, &Parser::map_mean},
      {"GlobalAveragePool", &Parser::mean, &Parser::map_mean},
      {"MaxPool", nullptr, &Parser::map_pool},
      {"AveragePool", nullptr, &Parser::map_pool},
      {"ReduceMax", nullptr, &Parser::map_max},
      {"Mul", &Parser::scale, nullptr},
      {"Div", &Parser::scale, nullptr},
      {"Sub", &Parser::scale, nullptr},
      {"Identity", &Parser::identity, &Parser::map_rename},
      {"Dropout", nullptr, &Parser::map_rename},
      {"Add", &Parser::add, &Parser::map_add},
      {"Pad", &Parser::pad, &Parser::map_pad},
      {"Flatten", &Parser::relabel, &Parser::map_flatten},
      {"Reshape", &Parser::relabel, &Parser::map_flatten},
      {"Squeeze", &Parser::relabel, &Parser::map_flatten},
      {"Unsqueeze", &Parser::relabel, &Parser::map_rename},
      {"Transpose", &Parser::transpose, nullptr},
      {"Gemm", &Parser::gemm, &Parser::map_gemm},
      {"MatMul", &Parser::gemm, nullptr},
      {"Shape", &Parser::shape_of, nullptr},
  };
  return kReaders;
}

Parser::Reader Parser::reader_of(const std::string& op, bool maps) {
  for (const ReaderEntry& entry : readers()) {
    if (op == entry.op_type) return maps ? entry.map_reader : entry.reader;
  }
  return nullptr;
}

bool Parser::is_supported_operator(const std::string& op) { return reader_of(op) != nullptr || is_foldable(op); }

// The refusal of an operator the importer does not read at all, with a hint
// where the usual way around it is known.
std::string Parser::unsupported_operator(const ::onnx::NodeProto& node) const {
  const std::string& op = node.op_type();
  if ((op == "Softmax" || op == "LogSoftmax") && is_graph_output(node.output(0))) return std::string(kUnsupported) + "; " + kSoftmaxHint;
  if (op == "LSTM" || op == "GRU" || op == "RNN") return std::string("a recurrent layer; ") + kNoExpression;
  return kUnsupported;
}

bool Parser::is_graph_output(const std::string& name) const {
  for (const auto& out : m_model.graph().output()) {
    if (out.name() == name) return true;
  }
  return false;
}

namespace {

// Whether the graph is read over maps: a 4-D input, a 3-D one that the
// model unsqueezes to 4-D, a pooling node (MaxPool, AveragePool, ReduceMax),
// a strided Conv in a stream (the stream stays at the frame rate there), or
// with `dilated_maps` a dilated Conv in a stream.
bool over_maps(const ::onnx::GraphProto& g, Mode mode, bool dilated_maps) {
  std::set<std::string> inits;
  for (const auto& i : g.initializer()) inits.insert(i.name());
  for (const auto& in : g.input()) {
    if (inits.count(in.name())) continue;
    if (in.type().tensor_type().shape().dim_size() == 4) return true;
    for (const auto& n : g.node()) {
      if (n.op_type() == "Unsqueeze" && n.input_size() > 0 && n.input(0) == in.name()) return true;
    }
  }
  for (const auto& n : g.node()) {
    if (n.op_type() == "MaxPool" || n.op_type() == "AveragePool" || n.op_type() == "ReduceMax") return true;
    if (mode != Mode::Stream || n.op_type() != "Conv") continue;
    for (const auto& a : n.attribute()) {
      const bool strides = a.name() == "strides", dilations = dilated_maps && a.name() == "dilations";
      for (std::int64_t v : a.ints()) {
        if ((strides && v != 1) || (dilations && v > 1)) return true;
      }
    }
  }
  return false;
}

}  // namespace

Net parse_model(const void* data, std::size_t size, Mode mode, int length, bool dilated_maps) {
  if (data == nullptr && size != 0) throw ImportError(kNullBytes);
  ::onnx::ModelProto model;
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !model.ParseFromArray(data, static_cast<int>(size))) {
    throw ImportError(kNotParsed);
  }
  if (!model.has_graph()) throw ImportError(kNoGraph);
  check_graph_size(model.graph());
  if (length < 0 || length > kMaxValueElements) throw ImportError("length " + std::to_string(length) + " outside 1 to " + std::to_string(kMaxValueElements));
  return Parser(model, mode, length, over_maps(model.graph(), mode, dilated_maps)).run();
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
