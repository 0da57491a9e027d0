// The ONNX parser's class, private to the importer: parse.cpp walks the
// graph and holds the reader table, parse_values.cpp the values and layers
// the readers build, and the read_*.cpp files the readers by family.
#pragma once

#include "fold.h"
#include "ir.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

// Largest activation tensor (channels x length) and channel count the
// importer lays out; the accelerator's pools are far smaller anyway.
constexpr std::int64_t kMaxChannels = 1 << 14;
constexpr const char* kNoExpression = "no graph of Add, Conv1D, BatchedConv1D and Pad1D computes it";
constexpr const char* kAttentionProduct =
    "a product of two run-time tensors (attention's scores or weighting); no graph of Add, Conv1D, BatchedConv1D and "
    "Pad1D computes it";
constexpr const char* kSoftmaxHint = "export the logits; apply softmax on the host";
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
  // `maps`: read the graph over maps, for the maps' lowering.
  Parser(const ::onnx::ModelProto& model, Mode mode, int length, bool maps)
      : m_model(model), m_mode(mode), m_length(length), m_maps(maps) {}

  // Reads the whole graph into a Net: every node, then the outputs.
  Net run();

 private:
  // Resolved inputs of a node: constants or run-time values; empty names are
  // absent optional inputs.
  struct Inputs {
    std::vector<const Entry*> entries;
    bool all_constant = true;
  };
  // What reads one node of an op type that computes at run time into the IR
  // (the reader table in parse.cpp); constant-only nodes are folded before it.
  using Reader = void (Parser::*)(const ::onnx::NodeProto&, const Inputs&);
  // An op type's readers: into a net over lines (C, L), and into one over
  // maps (C, H, W); null where that net does not take it.
  struct ReaderEntry {
    const char* op_type;
    Reader reader;
    Reader map_reader;
  };

  // Graph walk, inputs and outputs, refusals and the reader table.

  // Throws the refusal of `node`: its name, op type and `what`.
  [[noreturn]] void refuse_node(const ::onnx::NodeProto& node, const std::string& what) const;
  // Whether `name` is a run-time tensor.
  bool is_run_time(const std::string& name) const;
  // Why no graph of the four operators computes `node`, or empty.
  std::string inexpressible(const ::onnx::NodeProto& node, const std::vector<bool>& run_time) const;
  // The refusal of a Div by a run-time tensor.
  static std::string quotient_refusal(bool run_time_numerator);
  // Reads a node after a refused one by the kinds of its inputs alone.
  void walk_on_kinds(const ::onnx::NodeProto& node);
  // The model's default-domain opset, refused outside the supported range.
  int opset() const;
  // Counts the readers of every name in `graph` and its branches.
  void count_node_consumers(const ::onnx::GraphProto& graph);
  // Counts the readers of every name, graph outputs included.
  void count_consumers(const ::onnx::GraphProto& graph);
  // Checks the graph's one input and adds its value.
  void read_input(const ::onnx::GraphProto& graph);
  // Checks the graph outputs and lists them in the Net.
  void read_outputs(const ::onnx::GraphProto& graph);
  // The constants and run-time values a node reads.
  Inputs resolve(const ::onnx::NodeProto& node);
  // Reads one node: folded when constant, else through its reader.
  void visit(const ::onnx::NodeProto& node);
  // The reader table: one row per op type read at run time.
  static const std::vector<ReaderEntry>& readers();
  // The reader of `op` into a net over lines, or over maps; or null.
  static Reader reader_of(const std::string& op, bool maps = false);
  // Reads one node that computes at run time into a net over maps.
  void visit_map(const ::onnx::NodeProto& node, const Inputs& inputs);
  // A refused node of a net over maps: its outputs take the shape of its
  // first run-time input, so that the nodes after it are read (and named).
  void stand_in_outputs(const ::onnx::NodeProto& node);
  // The graph outputs of a net over maps.
  void read_map_outputs(const ::onnx::GraphProto& graph);
  // Whether `op` is read or folded at all.
  static bool is_supported_operator(const std::string& op);
  // The refusal of an op type the importer does not read.
  std::string unsupported_operator(const ::onnx::NodeProto& node) const;
  // Whether `name` is one of the graph's outputs.
  bool is_graph_output(const std::string& name) const;

  // Values and layers the readers build (parse_values.cpp).

  // Appends a value to the Net; its id.
  int add_value(Value value);
  // Appends a layer to the Net; its id.
  int add_layer(Layer layer);
  // The run-time value of input `index`.
  int dynamic_input(const ::onnx::NodeProto& node, const Inputs& inputs, std::size_t index);
  // The constant of input `index` (null when optional and absent).
  const Array* constant_input(const ::onnx::NodeProto& node, const Inputs& inputs, std::size_t index, const char* what,
                              bool required);
  // The Net's value `id`.
  const Value& value(int id) const;
  // Names the node's first output `value_id`; refuses a used second output.
  void bind(const ::onnx::NodeProto& node, int value_id);
  // A new value computed by `layer`, named after the node's first output.
  int new_value(const ::onnx::NodeProto& node, int channels, int length, bool flat, int layer);
  // A layer of `kind` over `src` whose output has src's shape.
  int unary_layer(const ::onnx::NodeProto& node, int src, LayerKind kind, Layer layer = {});
  // A layer carrying only the node's name and op type.
  static Layer node_layer(const ::onnx::NodeProto& node);
  // The node's name, or its first output when it has none.
  static std::string node_name(const ::onnx::NodeProto& node);
  // The values of `a` as doubles.
  static std::vector<double> reals(const Array& a);
  // `v` as %g text.
  static std::string number_text(double v);
  // A new name for `src` (flattened when `flat`).
  int alias_of(const ::onnx::NodeProto& node, int src, bool flat);
  // Refuses a (1, L, C) tensor where (1, C, L) is needed.
  void need_untransposed(const ::onnx::NodeProto& node, int src);

  // Convolutions and linear maps (read_conv.cpp).

  // Conv (1-D, groups, dilation, pads, strides).
  void conv(const ::onnx::NodeProto& node, const Inputs& inputs);
  // BatchNormalization in inference mode.
  void batch_norm(const ::onnx::NodeProto& node, const Inputs& inputs);
  // MatMul of a (1, L, C) tensor by a constant (C, N).
  void per_frame_linear(const ::onnx::NodeProto& node, const Inputs& inputs, int src);
  // Gemm and MatMul after a Flatten (frame mode).
  void gemm(const ::onnx::NodeProto& node, const Inputs& inputs);

  // Activations (read_activations.cpp).

  // The element-wise activations of one input.
  void activation(const ::onnx::NodeProto& node, const Inputs& inputs);
  // HardSigmoid as a Scale and a Clip.
  void hard_sigmoid(const ::onnx::NodeProto& node, const Inputs& inputs);
  // PRelu: a LeakyRelu or a per-channel PRelu layer.
  void prelu(const ::onnx::NodeProto& node, const Inputs& inputs);
  // x * g(x) read as one activation; false when it is not one.
  bool one_function(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Whether ONNX node output `gate` is such a gate of `x`.
  bool is_gate_of(const std::string& gate, const std::string& x) const;

  // Element-wise arithmetic (read_elementwise.cpp).

  // Identity: an alias, or a copy of the graph input.
  void identity(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Add of two run-time tensors, or a constant bias.
  void add(const ::onnx::NodeProto& node, const Inputs& inputs);
  // x / (|x| + 1) read as one Softsign; false when it is not one.
  bool softsign(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Mul, Div and Sub by a constant.
  void scale(const ::onnx::NodeProto& node, const Inputs& inputs);

  // Means and padding (read_mean_pad.cpp).

  // ReduceMean over L and GlobalAveragePool (frame mode).
  void mean(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Pad with zeros along L.
  void pad(const ::onnx::NodeProto& node, const Inputs& inputs);

  // Layout: branches, channel selections, relabelling (read_layout.cpp).

  // If with a constant condition: the taken branch read in place.
  void if_node(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Refuses an `axis` of `v` other than its channels.
  void need_channel_axis(const ::onnx::NodeProto& node, const Value& v, std::int64_t axis);
  // A 1 x 1 convolution that moves a range of channels.
  int layout_layer(const ::onnx::NodeProto& node, int src, int first, int count, int channels, int offset,
                   const std::string& name);
  // Slice along the channels.
  void slice(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Split along the channels.
  void split(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Concat along the channels.
  void concat(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Flatten, Reshape, Squeeze and Unsqueeze that only relabel a tensor.
  void relabel(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Transpose (1, C, L) <-> (1, L, C).
  void transpose(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Shape of a run-time tensor, a constant.
  void shape_of(const ::onnx::NodeProto& node, const Inputs& inputs);

  // Nets over maps (read_maps.cpp): values C x H x W, W being the frame
  // positions in frame mode and time in a stream.

  // Checks the graph's one input, (1, C, H, W), (1, H, W) or (1, C, L).
  void read_map_input(const ::onnx::GraphProto& graph);
  // The run-time value of input `index`.
  int map_value(const ::onnx::NodeProto& node, int index) const;
  // The map a node reads as its input 0, refused when flattened and the
  // node is not one that reads a flattened tensor.
  int map_source(const ::onnx::NodeProto& node) const;
  // The constant of input `index` (null when absent or not a constant).
  static const Array* map_constant(const Inputs& inputs, int index);
  // The constant of input `index`, refused when absent.
  const Array& map_needed(const ::onnx::NodeProto& node, const Inputs& inputs, int index, const char* what) const;
  // A layer of `kind` carrying the node's name and op type.
  static Layer map_layer(const ::onnx::NodeProto& node, LayerKind kind);
  // Adds `layer` and its output `out` (named after the node's first output).
  void map_push(const ::onnx::NodeProto& node, Layer layer, Value out);
  // A value `out` that shows `src` (flattened, or with zeros after it).
  void map_alias(const ::onnx::NodeProto& node, int src, Value out);
  // The value a flattened one shows.
  int map_root(int v) const;
  // Kernel, strides, pads and dilations of a window over W, or over H and W.
  void map_window(const ::onnx::NodeProto& node, Layer& layer, const std::vector<std::int64_t>& kernel) const;
  // Identity, Dropout, and the Unsqueeze of a (1, H, W) input: another name.
  void map_rename(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Conv over W, or over H and W (groups, strides, pads, dilations).
  void map_conv(const ::onnx::NodeProto& node, const Inputs& inputs);
  // BatchNormalization: y = factor x + term per channel.
  void map_batch_norm(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Pad with zeros along H and W, or after a flattened map.
  void map_pad(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Relu, LeakyRelu and Clip.
  void map_activation(const ::onnx::NodeProto& node, const Inputs& inputs);
  // MaxPool and AveragePool.
  void map_pool(const ::onnx::NodeProto& node, const Inputs& inputs);
  // GlobalAveragePool and ReduceMean over the map, over H or over W.
  void map_mean(const ::onnx::NodeProto& node, const Inputs& inputs);
  // ReduceMax over W (time).
  void map_max(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Add of two maps, one row of H broadcast over the other's in frame mode.
  void map_add(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Flatten, Reshape to (1, N) and Squeeze: the values in their order.
  void map_flatten(const ::onnx::NodeProto& node, const Inputs& inputs);
  // Gemm of a flattened map.
  void map_gemm(const ::onnx::NodeProto& node, const Inputs& inputs);

  const ::onnx::ModelProto& m_model;  // the model read
  Mode m_mode;  // frame or stream mode
  int m_length;  // the given L (0: the model's own)
  bool m_maps;   // reading a net over maps
  int m_opset = 0;  // the default domain's opset
  Net m_net;  // what the parse builds
  std::map<std::string, const ::onnx::TensorProto*> m_initializers;  // initializers by name (branches' too)
  std::map<std::string, int> m_consumers;  // readers of each name
  std::map<std::string, const ::onnx::NodeProto*> m_node_of;  // the node writing each name
  std::set<std::string> m_refused;  // outputs of refused nodes (and of nodes after one)
  std::set<std::string> m_unknown;  // constants computed after a refused node
  int m_branch_depth = 0;           // If branches being read
  bool m_stand_in_length = false;   // stream mode: the input's time axis is dynamic (kStreamLength stands in)
  std::map<std::string, Entry> m_env;  // what each name read so far holds
};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
