// Reading an ONNX model into the importer's IR, one layer per node that
// computes at run time: the graph input and outputs are checked and constant
// subgraphs folded; the passes (passes/) fold the rest into the convolutions.
// Every refusal names the node, its op type and the fault.
#include "fold.h"
#include "ir.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <optional>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

constexpr int kMinOpset = 11;
constexpr int kMaxOpset = 17;
constexpr int kFloatType = 1;
// Largest activation tensor (channels x length) and channel count the
// importer lays out; the accelerator's pools are far smaller anyway.
constexpr std::int64_t kMaxChannels = 1 << 14;
// L of a dynamic time axis in stream mode, where lengths only bound the
// kernels and pads the parser checks.
constexpr std::int64_t kStreamLength = 1024;
// If branches inside If branches, at most.
constexpr int kMaxBranchDepth = 8;

constexpr const char* kNotParsed = "not an ONNX model: the bytes do not parse as a ModelProto";
constexpr const char* kNoGraph = "not an ONNX model: it holds no graph";
constexpr const char* kNullBytes = "not an ONNX model: a null pointer to bytes of nonzero size";
constexpr const char* kUnsupported = "operator not supported";
constexpr const char* kSoftmaxHint = "export the logits; apply softmax on the host";
constexpr const char* kNoExpression = "no graph of Add, Conv1D, BatchedConv1D and Pad1D computes it";
constexpr const char* kAttentionProduct =
    "a product of two run-time tensors (attention's scores or weighting); no graph of Add, Conv1D, BatchedConv1D and "
    "Pad1D computes it";
constexpr const char* kFoldedOnly = "folded only on constants; here it takes a run-time tensor";
// Names of the inner values of one node read as two layers: HardSigmoid's
// alpha x + beta, and GELU(x), which x * (1 + erf(x / sqrt 2)) is twice.
constexpr const char* kAffineSuffix = "/affine";
constexpr const char* kHalfSuffix = "/gelu";
constexpr const char* kFrameOnly = "only at the end of a frame-mode graph (stream mode has no whole frame)";

struct Entry {
  std::optional<Array> constant;
  int value = -1;
  // A constant computed from the shape of a tensor whose time axis is
  // dynamic in stream mode: it holds a stand-in length, not the stream's.
  bool stand_in_length = false;
};

class Parser {
 public:
  Parser(const ::onnx::ModelProto& model, Mode mode, int length) : m_model(model), m_mode(mode), m_length(length) {}

  Net run() {
    m_opset = opset();
    const ::onnx::GraphProto& graph = m_model.graph();
    for (const auto& init : graph.initializer()) m_initializers[init.name()] = &init;
    count_consumers(graph);
    read_input(graph);
    // Every node is read, so that a refusal lists all the nodes that are not
    // supported. After a refused node the walk goes on by what each node
    // reads (run-time tensors or constants) alone, naming every node that no
    // graph of the operators computes, whatever the shapes.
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
      for (const auto& out : node.output()) m_refused.insert(out);
    }
    read_outputs(graph);
    return std::move(m_net);
  }

 private:
  [[noreturn]] void refuse_node(const ::onnx::NodeProto& node, const std::string& what) const {
    std::string name = node.name();
    if (name.empty()) name = node.output_size() > 0 ? node.output(0) : std::string("?");
    throw ImportError("node '" + name + "' (" + node.op_type() + "): " + what);
  }

  // Whether `name` is a run-time tensor: the graph input, a value computed
  // from it, or the output of a refused node that reads one.
  bool is_run_time(const std::string& name) const {
    if (m_refused.count(name)) return true;
    const auto it = m_env.find(name);
    return it != m_env.end() && !it->second.constant;
  }

  // Why no graph of the four operators computes `node` when `run_time` says
  // which of its inputs are run-time tensors; empty when that depends on
  // more than the kinds of its inputs (shapes, constants' values).
  std::string inexpressible(const ::onnx::NodeProto& node, const std::vector<bool>& run_time) const {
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

  static std::string quotient_refusal(bool run_time_numerator) {
    if (run_time_numerator) return std::string("an element-wise quotient of two run-time tensors; ") + kNoExpression;
    return "a constant divided by a run-time tensor; only x / constant is folded";
  }

  // A node after a refused one: named when what it reads makes it
  // inexpressible; its outputs are run-time tensors when it reads one
  // (constants, of unknown value, when it reads a shape or only constants).
  void walk_on_kinds(const ::onnx::NodeProto& node) {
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

  int opset() const {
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
  void count_node_consumers(const ::onnx::GraphProto& graph) {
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

  void count_consumers(const ::onnx::GraphProto& graph) {
    count_node_consumers(graph);
    for (const auto& out : graph.output()) ++m_consumers[out.name()];
  }

  void read_input(const ::onnx::GraphProto& graph) {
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

  void read_outputs(const ::onnx::GraphProto& graph) {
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

  int add_value(Value value) {
    m_net.values.push_back(std::move(value));
    return static_cast<int>(m_net.values.size()) - 1;
  }

  int add_layer(Layer layer) {
    m_net.layers.push_back(std::move(layer));
    return static_cast<int>(m_net.layers.size()) - 1;
  }

  // Resolved inputs of a node: constants or run-time values; empty names are
  // absent optional inputs.
  struct Inputs {
    std::vector<const Entry*> entries;
    bool all_constant = true;
  };

  Inputs resolve(const ::onnx::NodeProto& node) {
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

  void visit(const ::onnx::NodeProto& node) {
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
    if (const Reader reader = reader_of(op)) return (this->*reader)(node, inputs);
    if (is_foldable(op)) refuse_node(node, kFoldedOnly);
    refuse_node(node, unsupported_operator(node));
  }

  // What reads one node of an op type that computes at run time into the IR
  // (the reader table below); constant-only nodes are folded before it.
  using Reader = void (Parser::*)(const ::onnx::NodeProto&, const Inputs&);
  struct ReaderEntry {
    const char* op_type;
    Reader reader;
  };

  // One reader per op type. A new op type: a row here and a member below
  // that checks the node and adds its layer (or an alias, or a constant);
  // the rules under passes/ then rewrite what the lowering cannot place.
  static const std::vector<ReaderEntry>& readers() {
    static const std::vector<ReaderEntry> kReaders = {
        {"Conv", &Parser::conv},
        {"BatchNormalization", &Parser::batch_norm},
        {"Relu", &Parser::activation},
        {"LeakyRelu", &Parser::activation},
        {"Sigmoid", &Parser::activation},
        {"Tanh", &Parser::activation},
        {"Clip", &Parser::activation},
        {"Abs", &Parser::activation},
        {"Sign", &Parser::activation},
        {"Softsign", &Parser::activation},
        {"Exp", &Parser::activation},
        {"Log", &Parser::activation},
        {"Elu", &Parser::activation},
        {"Softplus", &Parser::activation},
        {"HardSwish", &Parser::activation},
        {"Erf", &Parser::activation},
        {"HardSigmoid", &Parser::hard_sigmoid},
        {"PRelu", &Parser::prelu},
        {"If", &Parser::if_node},
        {"Slice", &Parser::slice},
        {"Split", &Parser::split},
        {"Concat", &Parser::concat},
        {"ReduceMean", &Parser::mean},
        {"GlobalAveragePool", &Parser::mean},
        {"Mul", &Parser::scale},
        {"Div", &Parser::scale},
        {"Sub", &Parser::scale},
        {"Identity", &Parser::identity},
        {"Add", &Parser::add},
        {"Pad", &Parser::pad},
        {"Flatten", &Parser::relabel},
        {"Reshape", &Parser::relabel},
        {"Squeeze", &Parser::relabel},
        {"Unsqueeze", &Parser::relabel},
        {"Transpose", &Parser::transpose},
        {"Gemm", &Parser::gemm},
        {"MatMul", &Parser::gemm},
        {"Shape", &Parser::shape_of},
    };
    return kReaders;
  }

  static Reader reader_of(const std::string& op) {
    for (const ReaderEntry& entry : readers()) {
      if (op == entry.op_type) return entry.reader;
    }
    return nullptr;
  }

  static bool is_supported_operator(const std::string& op) { return reader_of(op) != nullptr || is_foldable(op); }

  // The refusal of an operator the importer does not read at all, with a hint
  // where the usual way around it is known.
  std::string unsupported_operator(const ::onnx::NodeProto& node) const {
    const std::string& op = node.op_type();
    if ((op == "Softmax" || op == "LogSoftmax") && is_graph_output(node.output(0))) return std::string(kUnsupported) + "; " + kSoftmaxHint;
    if (op == "LSTM" || op == "GRU" || op == "RNN") return std::string("a recurrent layer; ") + kNoExpression;
    return kUnsupported;
  }

  // The run-time value of input `index`, refused when it is a constant or absent.
  int dynamic_input(const ::onnx::NodeProto& node, const Inputs& inputs, std::size_t index) {
    if (index >= inputs.entries.size() || !inputs.entries[index]) refuse_node(node, "input " + std::to_string(index) + " missing");
    const Entry* e = inputs.entries[index];
    if (e->constant) refuse_node(node, "input '" + node.input(static_cast<int>(index)) + "' is a constant; a run-time tensor is needed");
    return e->value;
  }

  const Array* constant_input(const ::onnx::NodeProto& node, const Inputs& inputs, std::size_t index, const char* what,
                              bool required) {
    if (index >= inputs.entries.size() || !inputs.entries[index]) {
      if (required) refuse_node(node, std::string(what) + " missing");
      return nullptr;
    }
    const Entry* e = inputs.entries[index];
    if (!e->constant) refuse_node(node, std::string(what) + " '" + node.input(static_cast<int>(index)) + "' is not a constant");
    return &*e->constant;
  }

  const Value& value(int id) const { return m_net.values[static_cast<std::size_t>(id)]; }

  void bind(const ::onnx::NodeProto& node, int value_id) {
    for (int i = 1; i < node.output_size(); ++i) {
      if (!node.output(i).empty() && m_consumers.count(node.output(i))) refuse_node(node, "output '" + node.output(i) + "' is used; only the first output is supported");
    }
    m_env[node.output(0)].value = value_id;
  }

  // A new value computed by a layer, named after the node's first output.
  int new_value(const ::onnx::NodeProto& node, int channels, int length, bool flat, int layer) {
    if (channels < 1 || channels > kMaxChannels || std::int64_t{channels} * length > kMaxValueElements) {
      refuse_node(node, "output of " + std::to_string(channels) + " x " + std::to_string(length) + " values is outside the sizes supported");
    }
    Value v;
    v.name = node.output(0);
    v.channels = channels;
    v.length = length;
    v.flat = flat;
    v.onnx_shape = flat ? std::vector<std::int64_t>{1, std::int64_t{channels} * length}
                        : std::vector<std::int64_t>{1, channels, length};
    v.producer = layer;
    return add_value(std::move(v));
  }

  void conv(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    const Array* w = constant_input(node, inputs, 1, "weights", true);
    const Array* b = constant_input(node, inputs, 2, "bias", false);
    need_untransposed(node, src);
    const Value& in = value(src);
    if (in.flat) refuse_node(node, "convolution after a Flatten");
    if (w->dims.size() != 3) refuse_node(node, "weights of shape " + dims_text(w->dims) + "; only 1-D convolutions (weights (C', C, K)) are supported");
    const std::int64_t group = int_attribute(node, "group", 1);
    const std::int64_t out_c = w->dims[0], group_in = w->dims[1], taps = w->dims[2];
    if (group < 1 || group > in.channels || in.channels % group != 0 || out_c % group != 0) {
      refuse_node(node, "group " + std::to_string(group) + " does not divide the " + std::to_string(in.channels) +
                            " input and " + std::to_string(out_c) + " output channels");
    }
    if (group_in * group != in.channels) {
      refuse_node(node, (group == 1 ? std::string() : "group " + std::to_string(group) + ": ") + "weights for " +
                            std::to_string(group_in * group) + " input channels, the input has " + std::to_string(in.channels));
    }
    const std::int64_t in_c = in.channels;
    if (out_c < 1 || out_c > kMaxChannels || taps < 1 || taps > in.length + 1024) refuse_node(node, "weights of shape " + dims_text(w->dims) + " outside the sizes supported");
    const std::vector<std::int64_t> dilations = ints_attribute(node, "dilations");
    if (dilations.size() > 1) refuse_node(node, "dilations " + dims_text(dilations) + "; only 1-D convolutions are supported");
    const std::int64_t dilation = dilations.empty() ? 1 : dilations[0];
    if (dilation < 1 || (taps > 1 && dilation > (in.length + 1024) / (taps - 1))) {
      refuse_node(node, "dilation " + std::to_string(dilation) + " outside 1 to the input length over the kernel");
    }
    // A dilated kernel is the dense kernel with zeros between its taps.
    const std::int64_t k = (taps - 1) * dilation + 1;
    const std::vector<std::int64_t> kernel_shape = ints_attribute(node, "kernel_shape");
    if (!kernel_shape.empty() && (kernel_shape.size() != 1 || kernel_shape[0] != taps)) {
      refuse_node(node, "kernel_shape " + dims_text(kernel_shape) + " does not match the weights " + dims_text(w->dims));
    }
    if (b && (b->dims.size() != 1 || b->dims[0] != out_c)) {
      refuse_node(node, "bias of shape " + dims_text(b->dims) + "; (" + std::to_string(out_c) + ",) is needed");
    }
    std::vector<std::int64_t> strides = ints_attribute(node, "strides");
    if (strides.size() > 1) refuse_node(node, "strides " + dims_text(strides) + "; only 1-D convolutions are supported");
    const std::int64_t stride = strides.empty() ? 1 : strides[0];
    if (stride < 1 || stride > in.length) refuse_node(node, "stride " + std::to_string(stride) + " outside 1 to the input length");
    if (m_mode == Mode::Stream && stride != 1) refuse_node(node, "stride " + std::to_string(stride) + " along time; stream mode takes stride 1 only");
    std::int64_t pad_left = 0, pad_right = 0;
    const std::string auto_pad = string_attribute(node, "auto_pad", "NOTSET");
    if (auto_pad == "NOTSET") {
      const std::vector<std::int64_t> pads = ints_attribute(node, "pads");
      if (!pads.empty() && pads.size() != 2) refuse_node(node, "pads " + dims_text(pads) + "; two entries (before, after) are needed");
      if (!pads.empty()) pad_left = pads[0], pad_right = pads[1];
    } else if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
      const std::int64_t out_len = (in.length + stride - 1) / stride;
      const std::int64_t total = std::max<std::int64_t>((out_len - 1) * stride + k - in.length, 0);
      pad_left = auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
      pad_right = total - pad_left;
    } else if (auto_pad != "VALID") {
      refuse_node(node, "auto_pad '" + auto_pad + "' not supported");
    }
    if (pad_left < 0 || pad_right < 0 || pad_left > 1024 || pad_right > 1024) refuse_node(node, "pads (" + std::to_string(pad_left) + ", " + std::to_string(pad_right) + ") outside 0 to 1024");

    const int length = value(src).length;
    const int out_len = conv_output_length(length, static_cast<int>(k), static_cast<int>(stride),
                                           static_cast<int>(pad_left), static_cast<int>(pad_right));
    if (out_len < 1) refuse_node(node, "kernel of " + std::to_string(k) + " longer than the padded input of " + std::to_string(length + pad_left + pad_right));

    check_work(node_layer(node), out_c * in_c * k, out_len);
    Layer layer;
    layer.kind = LayerKind::Conv;
    layer.node = node.name().empty() ? node.output(0) : node.name();
    layer.op_type = node.op_type();
    layer.inputs = {src};
    layer.out_channels = static_cast<int>(out_c);
    layer.in_channels = static_cast<int>(in_c);
    layer.kernel = static_cast<int>(k);
    layer.stride = static_cast<int>(stride);
    layer.pad_left = static_cast<int>(pad_left);
    layer.pad_right = static_cast<int>(pad_right);
    // Groups become one convolution with block-diagonal weights (zero
    // between groups), which is exact on both devices; the accelerator has
    // no channel slices to run the groups apart.
    layer.weights.assign(static_cast<std::size_t>(out_c * in_c * k), 0.0f);
    const std::int64_t group_out = out_c / group;
    for (std::int64_t o = 0; o < out_c; ++o) {
      const std::int64_t first_in = (o / group_out) * group_in;
      for (std::int64_t c = 0; c < group_in; ++c) {
        for (std::int64_t t = 0; t < taps; ++t) {
          layer.weights[static_cast<std::size_t>((o * in_c + first_in + c) * k + t * dilation)] =
              static_cast<float>(w->real(static_cast<std::size_t>((o * group_in + c) * taps + t)));
        }
      }
    }
    layer.group = static_cast<int>(group);
    layer.dilation = static_cast<int>(dilation);
    layer.bias.assign(static_cast<std::size_t>(out_c), 0.0f);
    if (b) {
      for (std::size_t i = 0; i < b->count(); ++i) layer.bias[i] = static_cast<float>(b->real(i));
    }
    check_finite(layer, layer);
    const int id = add_layer(std::move(layer));
    m_net.layers[static_cast<std::size_t>(id)].output = new_value(node, static_cast<int>(out_c), out_len, false, id);
    bind(node, m_net.layers[static_cast<std::size_t>(id)].output);
  }

  // Layer `kind` for `node` over `src`, whose output has src's shape.
  int unary_layer(const ::onnx::NodeProto& node, int src, LayerKind kind, Layer layer = {}) {
    layer.kind = kind;
    layer.node = node_name(node);
    layer.op_type = node.op_type();
    layer.inputs = {src};
    const Value& in = value(src);
    const bool flat = in.flat, transposed = in.transposed;
    const std::vector<std::int64_t> shape = in.onnx_shape;
    const int channels = in.channels, length = in.length;
    const int id = add_layer(std::move(layer));
    const int out = new_value(node, channels, length, flat, id);
    m_net.values[static_cast<std::size_t>(out)].onnx_shape = shape;
    m_net.values[static_cast<std::size_t>(out)].transposed = transposed;
    m_net.layers[static_cast<std::size_t>(id)].output = out;
    return out;
  }

  static Layer node_layer(const ::onnx::NodeProto& node) {
    Layer layer;
    layer.node = node_name(node);
    layer.op_type = node.op_type();
    return layer;
  }

  static std::string node_name(const ::onnx::NodeProto& node) { return node.name().empty() ? node.output(0) : node.name(); }

  static std::vector<double> reals(const Array& a) {
    std::vector<double> out(a.count());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.real(i);
    return out;
  }

  void batch_norm(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    const Array* scale = constant_input(node, inputs, 1, "scale", true);
    const Array* shift = constant_input(node, inputs, 2, "B", true);
    const Array* mean = constant_input(node, inputs, 3, "mean", true);
    const Array* var = constant_input(node, inputs, 4, "var", true);
    if (int_attribute(node, "training_mode", 0) != 0) refuse_node(node, "training_mode 1; only inference is supported");
    need_untransposed(node, src);
    Layer layer;
    layer.norm = {reals(*scale), reals(*shift), reals(*mean), reals(*var), float_attribute(node, "epsilon", 1e-5f)};
    bind(node, unary_layer(node, src, LayerKind::BatchNorm, std::move(layer)));
  }

  void activation(const ::onnx::NodeProto& node, const Inputs& inputs) {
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

  // If with a condition known at import (PyTorch's Shape / Equal / If
  // around a dynamic axis, whose shapes are known once L is): the branch it
  // takes is read as part of the graph.
  void if_node(const ::onnx::NodeProto& node, const Inputs& inputs) {
    if (inputs.entries.empty() || !inputs.entries[0]) refuse_node(node, "no condition");
    if (!inputs.entries[0]->constant) {
      refuse_node(node, "a condition computed at run time; only one known once the shapes are (a constant) is supported");
    }
    if (inputs.entries[0]->stand_in_length) {
      refuse_node(node, "a condition on the shapes of a stream whose time axis is dynamic; stream mode has no length to "
                        "decide it by");
    }
    const Array& cond = *inputs.entries[0]->constant;
    if (cond.count() != 1) refuse_node(node, "a condition of shape " + dims_text(cond.dims) + "; one value is needed");
    const char* taken = cond.real(0) != 0.0 ? "then_branch" : "else_branch";
    const ::onnx::AttributeProto* branch = find_attribute(node, taken);
    if (!branch || !branch->has_g()) refuse_node(node, std::string("no ") + taken);
    const ::onnx::GraphProto& graph = branch->g();
    if (graph.output_size() != node.output_size()) {
      refuse_node(node, std::string(taken) + " of " + std::to_string(graph.output_size()) + " outputs for " +
                            std::to_string(node.output_size()));
    }
    if (++m_branch_depth > kMaxBranchDepth) refuse_node(node, "branches nested deeper than " + std::to_string(kMaxBranchDepth));
    for (const auto& init : graph.initializer()) m_initializers[init.name()] = &init;
    for (const auto& inner : graph.node()) visit(inner);
    --m_branch_depth;
    for (int i = 0; i < node.output_size(); ++i) {
      const std::string& out = node.output(i);
      const auto it = m_env.find(graph.output(i).name());
      if (it == m_env.end()) refuse_node(node, "output '" + graph.output(i).name() + "' of " + taken + " is computed by no node");
      if (out.empty()) continue;
      if (m_env.count(out)) refuse_node(node, "output '" + out + "' is produced twice");
      Entry entry;
      if (it->second.constant) {
        entry.constant = it->second.constant;
        entry.stand_in_length = it->second.stand_in_length;
      } else {
        Value v = value(it->second.value);
        v.name = out;
        v.alias = it->second.value;
        v.producer = -1;
        entry.value = add_value(std::move(v));
      }
      m_env[out] = std::move(entry);
    }
  }

  // The axis of `v`'s channels in its ONNX shape, normalised from `axis`;
  // refused for another axis.
  void need_channel_axis(const ::onnx::NodeProto& node, const Value& v, std::int64_t axis) {
    const auto rank = static_cast<std::int64_t>(v.onnx_shape.size());
    const std::int64_t at = axis < 0 ? axis + rank : axis;
    const std::int64_t channels = v.flat ? (v.length == 1 ? 1 : -1) : v.transposed ? 2 : 1;
    if (at != channels) {
      refuse_node(node, "axis " + std::to_string(axis) + " of a tensor of shape " + dims_text(v.onnx_shape) +
                            "; only the channel axis is supported");
    }
  }

  // A 1 x 1 convolution that copies channels [first, first + count) of
  // `src` to channels [offset, offset + count) of `channels` outputs, named
  // `name`: the layout rules fold it into a convolution next to it.
  int layout_layer(const ::onnx::NodeProto& node, int src, int first, int count, int channels, int offset,
                   const std::string& name) {
    const Value& in = value(src);
    check_work(node_layer(node), std::int64_t{channels} * in.channels, in.length);
    Layer layer;
    layer.kind = LayerKind::Conv;
    layer.layout = true;
    layer.node = node_name(node);
    layer.op_type = node.op_type();
    layer.inputs = {src};
    layer.out_channels = channels;
    layer.in_channels = in.channels;
    layer.kernel = 1;
    layer.weights.assign(static_cast<std::size_t>(channels) * static_cast<std::size_t>(in.channels), 0.0f);
    for (int k = 0; k < count; ++k) {
      layer.weights[static_cast<std::size_t>(offset + k) * static_cast<std::size_t>(in.channels) + static_cast<std::size_t>(first + k)] = 1.0f;
    }
    layer.bias.assign(static_cast<std::size_t>(channels), 0.0f);
    const bool flat = in.flat, transposed = in.transposed;
    std::vector<std::int64_t> shape = in.onnx_shape;
    const int length = in.length;
    const int id = add_layer(std::move(layer));
    const int out = new_value(node, channels, length, flat, id);
    Value& v = m_net.values[static_cast<std::size_t>(out)];
    v.name = name;
    shape[shape.size() == 3 && !transposed ? 1 : shape.size() - 1] = channels;
    v.onnx_shape = shape;
    v.transposed = transposed;
    m_net.layers[static_cast<std::size_t>(id)].output = out;
    return out;
  }

  // Slice of a run-time tensor along its channels (step 1, every other axis
  // whole): a selection of channels.
  void slice(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    const Value& in = value(src);
    const Array* starts = constant_input(node, inputs, 1, "starts", true);
    const Array* ends = constant_input(node, inputs, 2, "ends", true);
    const Array* axes = constant_input(node, inputs, 3, "axes", false);
    const Array* steps = constant_input(node, inputs, 4, "steps", false);
    if (!starts->integer || !ends->integer || starts->count() != ends->count() || (axes && (!axes->integer || axes->count() != starts->count())) ||
        (steps && (!steps->integer || steps->count() != starts->count()))) {
      refuse_node(node, "starts, ends, axes and steps that are not integer lists of one length");
    }
    int first = 0, last = in.channels;
    const auto rank = static_cast<std::int64_t>(in.onnx_shape.size());
    for (std::size_t k = 0; k < starts->count(); ++k) {
      const std::int64_t axis = axes ? axes->ints[k] : static_cast<std::int64_t>(k);
      const std::int64_t at = axis < 0 ? axis + rank : axis;
      if (at < 0 || at >= rank) refuse_node(node, "axis " + std::to_string(axis) + " outside the tensor's rank");
      const std::int64_t size = in.onnx_shape[static_cast<std::size_t>(at)];
      auto clamp = [size](std::int64_t v) { return std::clamp<std::int64_t>(v < 0 ? v + size : v, 0, size); };
      const std::int64_t b = clamp(starts->ints[k]), e = clamp(ends->ints[k]);
      const std::int64_t step = steps ? steps->ints[k] : 1;
      if (b == 0 && e == size && step == 1) continue;  // the whole axis
      need_channel_axis(node, in, axis);
      if (step != 1) refuse_node(node, "step " + std::to_string(step) + " along the channels; only step 1 is supported");
      if (e <= b) refuse_node(node, "an empty slice of the channels");
      first = static_cast<int>(b);
      last = static_cast<int>(e);
    }
    bind(node, layout_layer(node, src, first, last - first, last - first, 0, node.output(0)));
  }

  // Split along the channels: one selection per output.
  void split(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    const Value& in = value(src);
    need_channel_axis(node, in, int_attribute(node, "axis", 0));
    std::vector<std::int64_t> sizes = ints_attribute(node, "split");
    if (const Array* a = constant_input(node, inputs, 1, "split", false)) sizes = a->integer ? a->ints : std::vector<std::int64_t>{};
    const int parts = node.output_size();
    if (sizes.empty()) {
      if (parts < 1 || in.channels % parts != 0) refuse_node(node, std::to_string(in.channels) + " channels in " + std::to_string(parts) + " equal parts");
      sizes.assign(static_cast<std::size_t>(parts), in.channels / parts);
    }
    std::int64_t sum = 0;
    for (std::int64_t n : sizes) sum += n < 1 || n > in.channels ? in.channels + 1 : n;
    if (static_cast<int>(sizes.size()) != parts || sum != in.channels) {
      refuse_node(node, "split " + dims_text(sizes) + " of " + std::to_string(in.channels) + " channels into " + std::to_string(parts) + " outputs");
    }
    int first = 0;
    for (int k = 0; k < parts; ++k) {
      const int count = static_cast<int>(sizes[static_cast<std::size_t>(k)]);
      if (!node.output(k).empty()) {
        if (m_env.count(node.output(k))) refuse_node(node, "output '" + node.output(k) + "' is produced twice");
        m_env[node.output(k)].value = layout_layer(node, src, first, count, count, 0, node.output(k));
      }
      first += count;
    }
  }

  // Concat along the channels of run-time tensors: each placed among the
  // output's channels, the placements summed (exact: each output channel
  // has one source).
  void concat(const ::onnx::NodeProto& node, const Inputs& inputs) {
    if (inputs.entries.empty()) refuse_node(node, "no inputs");
    std::vector<int> parts;
    for (std::size_t k = 0; k < inputs.entries.size(); ++k) parts.push_back(dynamic_input(node, inputs, k));
    const Value& first = value(parts[0]);
    need_channel_axis(node, first, int_attribute(node, "axis", 0));
    int total = 0;
    for (int p : parts) {
      const Value& v = value(p);
      if (v.length != first.length || v.flat != first.flat || v.transposed != first.transposed) {
        refuse_node(node, "parts of shapes " + dims_text(first.onnx_shape) + " and " + dims_text(v.onnx_shape) + "; parts of one length are needed");
      }
      total += v.channels;
    }
    if (parts.size() == 1) {
      bind(node, alias_of(node, parts[0], first.flat));
      return;
    }
    const std::string& name = node.output(0);
    int offset = 0, sum = -1;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const int channels = value(parts[k]).channels;
      const int placed = layout_layer(node, parts[k], 0, channels, total, offset, name + "/part" + std::to_string(k));
      offset += channels;
      if (sum < 0) {
        sum = placed;
        continue;
      }
      Layer add;
      add.kind = LayerKind::Add;
      add.node = node_name(node);
      add.op_type = node.op_type();
      add.inputs = {sum, placed};
      const Value& shape_of_sum = value(placed);
      const bool flat = shape_of_sum.flat, transposed = shape_of_sum.transposed;
      const std::vector<std::int64_t> shape = shape_of_sum.onnx_shape;
      const int length = shape_of_sum.length;
      const int id = add_layer(std::move(add));
      sum = new_value(node, total, length, flat, id);
      Value& v = m_net.values[static_cast<std::size_t>(sum)];
      v.name = k + 1 == parts.size() ? name : name + "/sum" + std::to_string(k);
      v.onnx_shape = shape;
      v.transposed = transposed;
      m_net.layers[static_cast<std::size_t>(id)].output = sum;
    }
    bind(node, sum);
  }

  // HardSigmoid: clip(alpha x + beta, 0, 1), a constant factor and term
  // (which the rules fold into a convolution next to them) and a Clip.
  void hard_sigmoid(const ::onnx::NodeProto& node, const Inputs& inputs) {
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
  void prelu(const ::onnx::NodeProto& node, const Inputs& inputs) {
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
  bool one_function(const ::onnx::NodeProto& node, const Inputs& inputs) {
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
  bool is_gate_of(const std::string& gate, const std::string& x) const {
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

  static std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
  }

  int alias_of(const ::onnx::NodeProto& node, int src, bool flat) {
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

  void identity(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    if (src == m_net.input) {
      // The graph input is the host's tensor; an output needs one of its own.
      bind(node, unary_layer(node, src, LayerKind::Act));
      return;
    }
    bind(node, alias_of(node, src, false));
  }

  void add(const ::onnx::NodeProto& node, const Inputs& inputs) {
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
  bool softsign(const ::onnx::NodeProto& node, const Inputs& inputs) {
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

  void scale(const ::onnx::NodeProto& node, const Inputs& inputs) {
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

  // ReduceMean over L and GlobalAveragePool: (1, C, L) -> (1, C, 1), or
  // (1, C) without keepdims; folded into the Gemm or 1 x 1 Conv after it.
  void mean(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    need_untransposed(node, src);
    const Value& in = value(src);
    if (m_mode == Mode::Stream) refuse_node(node, "a mean over the whole sequence; only in frame mode (stream mode has no whole sequence)");
    if (in.flat) refuse_node(node, "a mean after a Flatten");
    bool keep = true;
    if (node.op_type() == "ReduceMean") {
      std::vector<std::int64_t> axes = ints_attribute(node, "axes");
      if (const Array* a = constant_input(node, inputs, 1, "axes", false)) axes = a->integer ? a->ints : std::vector<std::int64_t>{};
      if (axes.size() != 1 || (axes[0] != 2 && axes[0] != -1)) {
        refuse_node(node, "axes " + dims_text(axes) + "; only the mean over L (axis 2) is supported");
      }
      keep = int_attribute(node, "keepdims", 1) != 0;
    }
    Layer layer;
    layer.kind = LayerKind::Mean;
    layer.node = node_name(node);
    layer.op_type = node.op_type();
    layer.inputs = {src};
    const int channels = in.channels;
    const int id = add_layer(std::move(layer));
    const int out = new_value(node, channels, 1, !keep, id);
    if (keep) m_net.values[static_cast<std::size_t>(out)].onnx_shape = {1, channels, 1};
    m_net.layers[static_cast<std::size_t>(id)].output = out;
    bind(node, out);
  }

  bool is_graph_output(const std::string& name) const {
    for (const auto& out : m_model.graph().output()) {
      if (out.name() == name) return true;
    }
    return false;
  }

  void pad(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    need_untransposed(node, src);
    const Value& in = value(src);
    if (in.flat) refuse_node(node, "pad after a Flatten");
    const std::string mode = string_attribute(node, "mode", "constant");
    if (mode != "constant") refuse_node(node, "mode '" + mode + "'; only constant padding is supported");
    const Array* pads = constant_input(node, inputs, 1, "pads", true);
    if (!pads->integer || pads->count() != 6) refuse_node(node, "pads of shape " + dims_text(pads->dims) + "; six integers for a (1, C, L) input are needed");
    if (const Array* value_in = constant_input(node, inputs, 2, "constant_value", false)) {
      for (std::size_t i = 0; i < value_in->count(); ++i) {
        if (value_in->real(i) != 0.0) refuse_node(node, "constant value " + std::to_string(value_in->real(i)) + "; only 0 is supported");
      }
    }
    const auto& p = pads->ints;
    if (p[0] != 0 || p[1] != 0 || p[3] != 0 || p[4] != 0) refuse_node(node, "pads " + dims_text(p) + " outside L; only the length axis is padded");
    if (p[2] < 0 || p[5] < 0 || p[2] > 1024 || p[5] > 1024) refuse_node(node, "pads along L of (" + std::to_string(p[2]) + ", " + std::to_string(p[5]) + "); 0 to 1024 are supported");
    Layer layer;
    layer.kind = LayerKind::Pad;
    layer.node = node.name().empty() ? node.output(0) : node.name();
    layer.op_type = node.op_type();
    layer.inputs = {src};
    layer.pad_left = static_cast<int>(p[2]);
    layer.pad_right = static_cast<int>(p[5]);
    const int channels = in.channels;
    const int length = in.length + layer.pad_left + layer.pad_right;
    const int id = add_layer(std::move(layer));
    const int out = new_value(node, channels, length, false, id);
    m_net.layers[static_cast<std::size_t>(id)].output = out;
    bind(node, out);
  }

  // Flatten, Reshape, Squeeze and Unsqueeze of a run-time tensor: taken
  // where they only relabel it (the same values in the same order): the
  // same shape, a flattening to (1, C x L) before a Gemm (frame mode), a
  // flat (1, N) back to (1, N, 1), and a (1, C, L) with C or L of 1 as
  // (1, L, C).
  void relabel(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    const Value& in = value(src);
    const std::string& op = node.op_type();
    const std::int64_t total = std::int64_t{in.channels} * in.length;
    const std::vector<std::int64_t>& now = in.onnx_shape;
    const auto rank = static_cast<std::int64_t>(now.size());
    std::vector<std::int64_t> target;
    if (op == "Flatten") {
      const std::int64_t axis = int_attribute(node, "axis", 1);
      if (axis != 1 && axis != 1 - rank) refuse_node(node, "axis " + std::to_string(axis) + "; only axis 1 (batch kept) is supported");
      target = {1, total};
    } else if (op == "Reshape") {
      const Array* shape = constant_input(node, inputs, 1, "shape", true);
      const std::vector<std::int64_t> asked = shape->integer ? shape->ints : std::vector<std::int64_t>{};
      target = asked;
      const bool allow_zero = int_attribute(node, "allowzero", 0) != 0;
      int inferred = -1;
      std::int64_t known = 1;
      for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == 0 && !allow_zero && i < now.size()) target[i] = now[i];
        if (target[i] == -1 && inferred < 0) {
          inferred = static_cast<int>(i);
        } else if (target[i] < 1 || target[i] > total || known > total / target[i]) {
          known = -1;
          break;
        } else {
          known *= target[i];
        }
      }
      if (known > 0 && inferred >= 0 && total % known == 0) target[static_cast<std::size_t>(inferred)] = total / known;
      if (known <= 0 || (inferred >= 0 && total % known != 0) || element_count(target, total) != total) {
        refuse_node(node, "shape " + dims_text(asked) + " for a tensor of shape " + dims_text(now) + " of " +
                              std::to_string(total) + " values");
      }
    } else {
      std::vector<std::int64_t> axes = ints_attribute(node, "axes");
      if (m_opset >= 13) {
        const Array* a = constant_input(node, inputs, 1, "axes", op == "Unsqueeze");
        axes = a && a->integer ? a->ints : std::vector<std::int64_t>{};
      }
      const std::int64_t out_rank = op == "Squeeze" ? rank : rank + static_cast<std::int64_t>(axes.size());
      std::vector<bool> marked(static_cast<std::size_t>(out_rank), false);
      for (std::int64_t axis : axes) {
        const std::int64_t at = axis < 0 ? axis + out_rank : axis;
        if (at < 0 || at >= out_rank || marked[static_cast<std::size_t>(at)]) {
          refuse_node(node, "axes " + dims_text(axes) + " for a tensor of shape " + dims_text(now));
        }
        marked[static_cast<std::size_t>(at)] = true;
      }
      if (op == "Squeeze") {
        for (std::size_t i = 0; i < now.size(); ++i) {
          if (axes.empty() ? now[i] == 1 : marked[i]) {
            if (now[i] != 1) refuse_node(node, "squeeze of axis " + std::to_string(i) + " of size " + std::to_string(now[i]));
            continue;
          }
          target.push_back(now[i]);
        }
      } else {
        std::size_t next = 0;
        for (std::size_t i = 0; i < marked.size(); ++i) target.push_back(marked[i] ? 1 : now[next++]);
      }
    }
    const std::vector<std::int64_t> unflat = in.transposed ? std::vector<std::int64_t>{1, in.length, in.channels}
                                                           : std::vector<std::int64_t>{1, in.channels, in.length};
    Value v = value(src);
    v.name = node.output(0);
    v.alias = src;
    v.producer = -1;
    if (target == now) {
      // The same shape: a new name for the same tensor.
    } else if (!in.transposed && target == std::vector<std::int64_t>{1, total}) {
      if (m_mode == Mode::Stream && in.length > 1) refuse_node(node, kFrameOnly);
      v.flat = true;
    } else if (in.flat && target == unflat) {
      v.flat = false;
    } else if (!in.flat && (in.channels == 1 || in.length == 1) && target.size() == 3 && target[0] == 1 &&
               target[1] == unflat[2] && target[2] == unflat[1]) {
      v.transposed = !in.transposed;
    } else {
      refuse_node(node, "shape " + dims_text(target) + " from " + dims_text(now) +
                            "; only a reshape that relabels the values in their order (the same shape, a flattening "
                            "to (1, " + std::to_string(total) + ") in frame mode) is supported");
    }
    v.onnx_shape = target;
    bind(node, add_value(std::move(v)));
  }

  // Transpose (1, C, L) <-> (1, L, C): the same tensor, read per frame by
  // a MatMul (a 1 x 1 convolution), constants of the last axis, activations
  // and Adds, until a Transpose back.
  void transpose(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    const Value& in = value(src);
    const std::vector<std::int64_t> perm = ints_attribute(node, "perm");
    if (in.flat || in.onnx_shape.size() != 3 || perm != std::vector<std::int64_t>{0, 2, 1}) {
      refuse_node(node, "perm " + dims_text(perm) + " of a tensor of shape " + dims_text(in.onnx_shape) +
                            "; only (1, C, L) <-> (1, L, C) (perm (0, 2, 1)) is supported");
    }
    Value v = value(src);
    v.name = node.output(0);
    v.alias = src;
    v.producer = -1;
    v.transposed = !in.transposed;
    v.onnx_shape = {1, in.onnx_shape[2], in.onnx_shape[1]};
    bind(node, add_value(std::move(v)));
  }

  // The refusal of a node that takes a (1, C, L) tensor when it gets one in
  // (1, L, C) order.
  void need_untransposed(const ::onnx::NodeProto& node, int src) {
    if (value(src).transposed) {
      refuse_node(node, "a tensor of shape " + dims_text(value(src).onnx_shape) +
                            " in (1, L, C) order (after a Transpose); only a per-frame MatMul, constants of its last "
                            "axis, activations and Add take it before a Transpose back");
    }
  }

  // MatMul of a (1, L, C) tensor by a constant (C, N): each frame's linear
  // map, a 1 x 1 convolution whose output is (1, L, N).
  void per_frame_linear(const ::onnx::NodeProto& node, const Inputs& inputs, int src) {
    const Value& in = value(src);
    const Array* b = constant_input(node, inputs, 1, "B", true);
    if (b->dims.size() != 2 || b->dims[0] != in.channels) {
      refuse_node(node, "B of shape " + dims_text(b->dims) + " for frames of " + std::to_string(in.channels) + " values");
    }
    const std::int64_t n = b->dims[1];
    if (n < 1 || n > kMaxChannels) refuse_node(node, "B of shape " + dims_text(b->dims) + " outside the sizes supported");
    check_work(node_layer(node), n * in.channels, in.length);
    Layer layer;
    layer.kind = LayerKind::Conv;
    layer.node = node_name(node);
    layer.op_type = node.op_type();
    layer.inputs = {src};
    layer.out_channels = static_cast<int>(n);
    layer.in_channels = in.channels;
    layer.kernel = 1;
    layer.weights.resize(static_cast<std::size_t>(n * in.channels));
    for (std::int64_t o = 0; o < n; ++o) {
      for (std::int64_t c = 0; c < in.channels; ++c) {
        layer.weights[static_cast<std::size_t>(o * in.channels + c)] = static_cast<float>(b->real(static_cast<std::size_t>(c * n + o)));
      }
    }
    layer.bias.assign(static_cast<std::size_t>(n), 0.0f);
    check_finite(layer, layer);
    const int length = in.length;
    const int id = add_layer(std::move(layer));
    const int out = new_value(node, static_cast<int>(n), length, false, id);
    Value& v = m_net.values[static_cast<std::size_t>(out)];
    v.transposed = true;
    v.onnx_shape = {1, length, n};
    m_net.layers[static_cast<std::size_t>(id)].output = out;
    bind(node, out);
  }

  void gemm(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const auto run_time = [&](std::size_t i) { return i < inputs.entries.size() && inputs.entries[i] && !inputs.entries[i]->constant; };
    if (run_time(0) && run_time(1)) refuse_node(node, kAttentionProduct);
    if (node.op_type() == "MatMul" && run_time(0) && value(inputs.entries[0]->value).transposed) {
      return per_frame_linear(node, inputs, inputs.entries[0]->value);
    }
    if (m_mode == Mode::Stream) refuse_node(node, kFrameOnly);
    const int src = dynamic_input(node, inputs, 0);
    const Value& in = value(src);
    if (!in.flat) refuse_node(node, "input of shape " + dims_text(in.onnx_shape) + "; a Flatten to (1, K) is needed before it");
    const Array* b = constant_input(node, inputs, 1, "B", true);
    const bool is_gemm = node.op_type() == "Gemm";
    const Array* c = is_gemm ? constant_input(node, inputs, 2, "C", false) : nullptr;
    if (is_gemm && int_attribute(node, "transA", 0) != 0) refuse_node(node, "transA 1; only transA 0 is supported");
    const bool trans_b = is_gemm && int_attribute(node, "transB", 0) != 0;
    const double alpha = is_gemm ? float_attribute(node, "alpha", 1.0f) : 1.0;
    const double beta = is_gemm ? float_attribute(node, "beta", 1.0f) : 1.0;
    const std::int64_t k = std::int64_t{in.channels} * in.length;
    if (b->dims.size() != 2) refuse_node(node, "B of shape " + dims_text(b->dims) + "; a matrix is needed");
    const std::int64_t n = trans_b ? b->dims[0] : b->dims[1];
    if ((trans_b ? b->dims[1] : b->dims[0]) != k) {
      refuse_node(node, "B of shape " + dims_text(b->dims) + " for an input of " + std::to_string(k) + " values");
    }
    if (n < 1 || n > kMaxChannels) refuse_node(node, "B of shape " + dims_text(b->dims) + " outside the sizes supported");
    if (c && c->count() != 1 && c->count() != static_cast<std::size_t>(n)) {
      refuse_node(node, "C of shape " + dims_text(c->dims) + " for " + std::to_string(n) + " outputs");
    }
    check_work(node_layer(node), n * k, 1);
    Layer layer;
    layer.kind = LayerKind::Conv;
    layer.node = node.name().empty() ? node.output(0) : node.name();
    layer.op_type = node.op_type();
    layer.inputs = {src};
    layer.out_channels = static_cast<int>(n);
    layer.in_channels = in.channels;
    layer.kernel = in.length;
    layer.weights.resize(static_cast<std::size_t>(n * k));
    for (std::int64_t o = 0; o < n; ++o) {
      for (std::int64_t i = 0; i < k; ++i) {
        const std::size_t at = static_cast<std::size_t>(trans_b ? o * k + i : i * n + o);
        layer.weights[static_cast<std::size_t>(o * k + i)] = static_cast<float>(alpha * b->real(at));
      }
    }
    layer.bias.assign(static_cast<std::size_t>(n), 0.0f);
    if (c) {
      for (std::int64_t o = 0; o < n; ++o) layer.bias[static_cast<std::size_t>(o)] = static_cast<float>(beta * c->real(c->count() == 1 ? 0 : static_cast<std::size_t>(o)));
    }
    check_finite(layer, layer);
    const int id = add_layer(std::move(layer));
    const int out = new_value(node, static_cast<int>(n), 1, true, id);
    m_net.layers[static_cast<std::size_t>(id)].output = out;
    bind(node, out);
  }

  void shape_of(const ::onnx::NodeProto& node, const Inputs& inputs) {
    const int src = dynamic_input(node, inputs, 0);
    Array data;
    data.dims = value(src).onnx_shape;  // only the dims are read
    ++m_net.values[static_cast<std::size_t>(src)].shape_reads;
    Entry entry;
    try {
      entry.constant = fold_node(node, {&data}, m_opset);
    } catch (const NodeFault& fault) {
      refuse_node(node, fault.what());
    }
    entry.stand_in_length = m_stand_in_length;
    m_env[node.output(0)] = std::move(entry);
  }

  const ::onnx::ModelProto& m_model;
  Mode m_mode;
  int m_length;
  int m_opset = 0;
  Net m_net;
  std::map<std::string, const ::onnx::TensorProto*> m_initializers;
  std::map<std::string, int> m_consumers;
  std::map<std::string, const ::onnx::NodeProto*> m_node_of;  // the node writing each name
  std::set<std::string> m_refused;  // outputs of refused nodes (and of nodes after one)
  std::set<std::string> m_unknown;  // constants computed after a refused node
  int m_branch_depth = 0;           // If branches being read
  bool m_stand_in_length = false;   // stream mode: the input's time axis is dynamic (kStreamLength stands in)
  std::map<std::string, Entry> m_env;
};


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

Net parse_model(const void* data, std::size_t size, Mode mode, int length) {
  if (data == nullptr && size != 0) throw ImportError(kNullBytes);
  ::onnx::ModelProto model;
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !model.ParseFromArray(data, static_cast<int>(size))) {
    throw ImportError(kNotParsed);
  }
  if (!model.has_graph()) throw ImportError(kNoGraph);
  check_graph_size(model.graph());
  if (length < 0 || length > kMaxValueElements) throw ImportError("length " + std::to_string(length) + " outside 1 to " + std::to_string(kMaxValueElements));
  return Parser(model, mode, length).run();
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
