// The importer's own view of a model once ONNX is read: constants as plain
// arrays, and a list of layers over (C, L) values that the lowerings place on
// the builder. Batch 1 is implied everywhere and never stored.
#pragma once

#include <quorvex/onnx.h>
#include <quorvex/quantisation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

// A folded constant. Integer tensors keep exact 64-bit values (Slice ends of
// INT64_MAX, shapes); float tensors keep doubles.
struct Array {
  std::vector<std::int64_t> dims;
  bool integer = false;
  std::vector<std::int64_t> ints;
  std::vector<double> reals;

  std::size_t count() const { return integer ? ints.size() : reals.size(); }
  double real(std::size_t i) const { return integer ? static_cast<double>(ints[i]) : reals[i]; }
};

// Element count of `dims`, or -1 when a dimension is negative or the product
// passes `limit`.
std::int64_t element_count(const std::vector<std::int64_t>& dims, std::int64_t limit);

enum class Act : std::uint8_t {
  None,
  Relu,  // with Layer::negative_slope (LeakyRelu)
  Sigmoid,
  Tanh,
  Clip,  // to [Layer::clip_min, Layer::clip_max] (ReLU6, symmetric bounds)
  Abs,
  Sign,
  Softsign,
  Exp,
  Log,
  // One function of one tensor, read from the patterns exporters write
  // (x * Sigmoid(x), x * HardSigmoid(x), x * Tanh(Softplus(x)), the Erf
  // form of GELU) or from their own nodes; Layer::act_alpha and act_beta
  // hold HardSwish's HardSigmoid (alpha x + beta) and Elu's alpha.
  Silu,
  HardSwish,
  Mish,
  Gelu,
  Elu,
  Softplus,
  Erf,  // alone: only as part of GELU
};

// The ONNX operator's name of an activation ("Clip", "Softsign").
const char* act_name(Act act);
// Whether the CPU's convolutions evaluate it (as a post-operation).
bool runs_on_cpu(Act act);
// act(x) as the model computes it (in double).
double activate(Act act, double x, double negative_slope, double clip_min, double clip_max, double alpha = 0.0,
                double beta = 0.0);
struct Layer;
double activate(const Layer& layer, double x);

// A tensor of the graph that is computed at run time: channels x length, in
// that order in memory (the ONNX (1, C, L) layout without the batch).
struct Value {
  std::string name;                     // quorvex tensor name (the ONNX name)
  int channels = 0;
  int length = 0;
  bool flat = false;                    // seen as (1, C x L) after a Flatten
  bool transposed = false;              // seen as (1, L, C) after a Transpose (the same C x L values)
  std::vector<std::int64_t> onnx_shape;  // its ONNX shape, batch included
  int producer = -1;                    // layer index, -1 for the graph input
  int alias = -1;                       // shares the tensor of this value (Identity, Flatten)
  int shape_reads = 0;                  // Shape nodes that read it (consumers that are no layer)
  // Over maps (Net::maps): channels x rows x the net's width, in that order.
  int rows = 1;                         // rows along H (frequency)
  int tail = 0;                         // zeros after its flattened values (a Pad of a flattened map)
};

// Conv, Add and Pad are what the lowering places; the other kinds are what
// the parser reads and the passes fold away (or refuse) before it.
enum class LayerKind : std::uint8_t {
  Conv,       // convolution along L with bias and activation
  Add,        // element-wise sum of two values of one shape
  Pad,        // zeros before and after along L
  BatchNorm,  // per-channel normalisation, folded into the Conv before it
  Bias,       // a constant added to a value, folded into the Conv before it
  Act,        // an activation node, fused into the Conv before it or standalone
  Scale,      // a value times a constant, folded into a Conv next to it
  Mean,       // the mean over L, folded into the Gemm or 1 x 1 Conv after it
  PRelu,      // PRelu of one slope per channel (Layer::factor), placed as the builder's prelu()
  // Over maps, placed by the maps' lowering (map_lower.cpp); a map net's
  // Conv is 2-D (rows and width), its Act, Add and Mean those of maps.
  MaxPool,    // maximum over a window of rows and width
  AvgPool,    // mean over a window of rows and width
  MeanRows,   // mean over H alone
  MeanTime,   // mean over W (time) alone
  MaxTime,    // maximum over W (time)
  Gemm,       // a linear map of a flattened map (Layer::exact_weights [out][in])
};

// BatchNormalization's parameters, per channel.
struct Norm {
  std::vector<double> scale, shift, mean, var;
  double epsilon = 1e-5;
};

struct Layer {
  LayerKind kind = LayerKind::Conv;
  std::string node;     // ONNX node name (or its output's name when unnamed)
  std::string op_type;  // ONNX op type of that node
  std::vector<int> inputs;
  int output = -1;
  // Conv: weights [out][in][tap], one bias per output channel.
  int out_channels = 0;
  int in_channels = 0;
  int kernel = 1;
  int stride = 1;
  int group = 1;     // Conv as the model has it (the weights are dense)
  int dilation = 1;  // Conv as the model has it (zero taps between in the weights)
  int pad_left = 0;  // Conv and Pad
  int pad_right = 0;
  std::vector<float> weights;
  std::vector<float> bias;
  Act act = Act::None;  // Conv: fused; Act: the node's
  float negative_slope = 0.0f;  // of Act::Relu
  float clip_min = 0.0f;        // of Act::Clip (either may be infinite)
  float clip_max = 0.0f;
  float act_alpha = 0.0f;       // of Act::HardSwish and Act::Elu
  float act_beta = 0.0f;        // of Act::HardSwish
  Norm norm;            // BatchNorm
  Array constant;       // Bias, Scale: the constant operand as the model has it
  // Bias, Scale: y = x * factor + term, each of one value or one per channel
  // (the constant, or the composition of a chain of such nodes).
  std::vector<double> factor, term;
  // Conv: a selection or placement of channels the parser made for a Slice,
  // Split or Concat (1 x 1, no bias, no activation); the layout rules fold it
  // into a convolution next to it where they can.
  bool layout = false;
  // Over maps: the window along H (the fields above are along W, time),
  // and the weights [out][in / group][rows][width] and bias in double, so
  // that folds keep them unrounded until the lowering. A BatchNorm over
  // maps holds y = factor x + term per channel.
  int kernel_rows = 1;
  int stride_rows = 1;
  int dilation_rows = 1;
  int pad_top = 0;
  int pad_bottom = 0;
  std::vector<double> exact_weights;
  std::vector<double> exact_bias;
  bool dead = false;    // absorbed by a pass; dropped by compact()
};

struct Net {
  std::vector<Value> values;
  std::vector<Layer> layers;  // in execution order
  int input = -1;
  std::vector<int> outputs;
  // Refusals of nodes, one "node 'NAME' (OP): reason" each, gathered by the
  // parser and the passes so that all are named at once.
  std::vector<std::string> faults;
  // Read for the maps' lowering: a 2-D map input ((1, C, H, W), or (1, H, W)
  // unsqueezed), pooling, a strided stream, or a dilated stream on the
  // accelerator; values are C x H x width then, the layers of map kinds.
  bool maps = false;
  int map_width = 0;          // W (time) of the input, 0 when dynamic
  bool map_input_3d = false;  // the input is (1, H, W) unsqueezed, or (1, C, L)

  // Consumers of value `v`: live layers reading it, values aliasing it,
  // Shape nodes and graph outputs (as ONNX counts the readers of a name).
  int uses(int v) const;
  // The live layer computing `v` (not through an alias), or null.
  Layer* producer(int v);
  // The one live layer that reads `v`, directly or through one alias (a
  // Flatten), when that is its only consumer; null otherwise.
  Layer* sole_consumer(int v);
  // Every reader of `from` reads `to` instead.
  void replace_uses(int from, int to);
  // Drops the dead layers and renumbers the producers.
  void compact();
};

// "node 'NAME' (OP): what", the text of every refusal of a node.
[[noreturn]] void refuse_layer(const Layer& layer, const std::string& what);

// Sizes the importer takes, each checked before what it bounds is read or
// multiplied (products of dimensions are computed with overflow checks):
// elements of one run-time tensor (channels x length, 4 MiB of float32);
// nodes of a graph and bytes of its constants (initializers and Constant
// nodes), about ten times the largest keyword-spotting models; bytes of an
// ONNX file.
constexpr std::int64_t kMaxValueElements = std::int64_t{1} << 20;
constexpr int kMaxNodes = 10000;
constexpr std::int64_t kMaxConstantBytes = std::int64_t{64} << 20;
constexpr std::int64_t kMaxModelFileBytes = std::int64_t{128} << 20;

// The bytes of the ONNX file at `path`: a regular file (a FIFO, device or
// directory is refused naming the path, without waiting on it) of at most
// kMaxModelFileBytes; throws ImportError.
std::string read_model_file(const std::string& path);

// Largest weight tensor of one layer, and the most multiply-adds one layer
// may take per inference: bounds on import time and memory for any input.
constexpr std::int64_t kMaxLayerWeights = std::int64_t{1} << 24;
constexpr std::int64_t kMaxLayerWork = std::int64_t{1} << 30;

// Refusals on behalf of `node` of a convolution `conv` that holds a value
// that is not finite, or of a layer whose size passes the limits above.
void check_finite(const Layer& node, const Layer& conv);
void check_work(const Layer& node, std::int64_t weights, std::int64_t positions);

// The accelerator's window convolution spans at most this many frames;
// longer kernels along time are split into parts of this many taps.
constexpr int kWindowTaps = builder::quantisation::kWindowFrames;

// Taps [first, last) of one window convolution of a split kernel.
struct TapRange {
  int first = 0;
  int last = 0;
};

// The parts a stream-mode kernel is summed from: the whole kernel when it
// fits the window; parts of kWindowTaps taps for a dense kernel; for a
// dilated one, parts of at most kWindowTaps frames that start and end at
// taps of the model's kernel, skipping the zeros between (the part of
// taps [a, b) sees the input delayed by kernel - b frames).
std::vector<TapRange> window_parts(const Layer& layer);

// Reads and checks a serialised ModelProto into the IR, before the passes;
// throws ImportError.
// `length`: L of an input whose time axis is dynamic (0: none given).
// The net is read over maps where the graph needs the maps' lowering (a 2-D
// input, pooling, a strided Conv in a stream) and, with `dilated_maps`, where
// a stream has a dilated Conv (held there without the zeros between taps).
Net parse_model(const void* data, std::size_t size, Mode mode, int length = 0, bool dilated_maps = false);

// "(1, 16, 20)", "(6,)"
std::string dims_text(const std::vector<std::int64_t>& dims);

// Output length of a convolution, or -1 when the kernel does not fit.
int conv_output_length(int length, int kernel, int stride, int pad_left, int pad_right);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
