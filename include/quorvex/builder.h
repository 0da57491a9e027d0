// The graph builder: a host declares a streaming graph in logical terms
// (tensors of t frames x f positions x c channels, convolutions with float
// weights, sums, pads, time histories) and the builder does the bookkeeping
// that a hand-assembled graph needs:
//
// - every activation tensor is declared once for both devices: "ntfc" with
//   16-bit integers on the accelerator, 32-bit floats on the CPU in the
//   chosen CpuLayout; the builder places it in both pools (64-byte aligned,
//   as the accelerator needs) and sizes the pools;
// - float weights and biases are quantised (16-bit weights, 32-bit biases at
//   input scale x weight scale) and laid out in both devices' orders;
// - an activation kind becomes a PWL table designed with
//   pwl::PwlDesignOpt16 between the accumulator's and the output's scales;
// - an Add gets its rescaling weights, biases, 32-bit intermediate and
//   identity table;
// - build() declares pools, tensors and operators, in a valid order, on a
//   new Runner for a chosen ware (and runner->save() writes a model file).
//
//   GraphBuilder b("kws");
//   Tensor x = b.input("x", {1, 40, 32}, Scale::for_range(4.0f));
//   Conv c;  c.out_channels = 32; c.kernel = 3; c.weights = w; c.bias = bias;
//   c.activation = Act::Relu; c.out_scale = 2048.0f;
//   Tensor h = b.conv1d("c1", b.pad("p1", x, 1, 1), c);
//   auto runner = b.build("GNA_SW");
//   write_tensor(*runner, "x", frame);  runner->execute(DeviceType::GNA2);
//   std::vector<float> y = read_tensor(*runner, h.name);
//
// Channel padding. The accelerator's convolution takes input channels in
// multiples of 32 and output channels in multiples of 4; others it does not
// lower. The builder pads such a convolution inside the graph so that it runs
// there: its source is widened with zero channels (a Pad1D copy along c into
// a zeroed, wider tensor for a tensor of one frame and one position, which
// the accelerator runs; otherwise, as the accelerator copies whole frames
// only, a 1 x 1 identity convolution named source + ".wide", exact but on the
// CPU; after set_row_widening(true) a one-frame tensor of several positions
// is copied too, row by row), its weights get zero columns for the padded input channels, and its
// filter bank zero filters up to a multiple of 32 (when out_channels is not a
// multiple of 4, or, for an output of several positions, once the graph pads
// channels at all, so that the next convolution takes it as it is). A graph that needs no padding is declared
// exactly as before.
//
// Padded tensors are physically wider: their descriptors declare the padded
// channel count, the padded channels following the logical ones (in the c
// order of both layouts). Handles (Tensor) and tensor(name) keep the model's
// logical dims; declared_dims(name) gives the declared ones. A padded channel
// holds act(0) of its convolution (0 for Identity and Relu, 0.5 for Sigmoid)
// or the sum of such values after an Add; the zero weight columns of every
// later convolution make it irrelevant.
//
// At build() every padded model tensor of one frame (or, after
// set_outputs(), every padded output) is cropped, so that by its name it has
// the model's width on both devices: the padded result is renamed name +
// ".wide" (the operators that read it read that), and `name` becomes a copy
// of its logical channels. With one position that is two Pad1D copies on the
// accelerator: the whole result into name + ".copy" (read through the
// result's current device, wherever its producer ran), and the logical
// channels, seen through name + ".view" (a view of the copy's first
// channels, read only by the crop, which runs on the copy's device), into
// `name`. With several positions, whose channels interleave, a 1 x 1
// identity convolution name + ".crop" takes them, exactly: on the
// accelerator when the logical channels are a multiple of 4, on the CPU
// otherwise. Tensors of several frames (histories) stay padded: read by
// name, the raw tensor shows the padded channels after the logical ones;
// read_tensor with the handle (below) drops them.
//
// The builder checks every declaration when it is made and throws
// std::invalid_argument with a text that starts "tensor [name]: " or
// "operator [name]: " and says what rule was broken; a rejected call leaves
// the builder as it was. build() can be called any number of times, for any
// ware; each call makes an independent runner with the weights, tables and
// zeroed activations in place.
#pragma once

#include <quorvex/export.h>
#include <quorvex/runner.h>
#include <quorvex/tensor_io.h>
#include <quorvex/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {

// Logical shape of an activation tensor: `frames` along time (t), `positions`
// along the convolved axis (f), `channels` (c). A frame-mode (C, L) tensor is
// {1, L, C}; one stream frame of C features is {1, 1, C}; a time window of K
// frames is {K, 1, C}.
struct Dims {
  int frames = 1;
  int positions = 1;
  int channels = 1;
};

QUORVEX_API bool operator==(const Dims& a, const Dims& b);
QUORVEX_API bool operator!=(const Dims& a, const Dims& b);

// Order of an activation tensor's float copy on the CPU (the accelerator copy
// is always "ntfc"). nctf: (n, c, t, f), the ONNX (N, C, L) order, with which
// convolutions of any stride run along f. ncft: (n, c, f, t), in which
// convolutions along f take stride 1 only (the layout of the demo graph).
enum class CpuLayout : std::uint8_t { nctf, ncft };

// Activation applied by a convolution: a PWL table on the accelerator, the
// exact float function on the CPU (see Activation in <quorvex/types.h> for
// the kind each one declares), so every graph builds for every ware. Relu
// and LeakyRelu take Conv::negative_slope. Clip is min(max(x, clip_min), clip_max)
// (ReLU6: 0 and 6; a bound beyond the output's 16-bit range clamps there);
// Sigmoid and Tanh are tables fitted against the accelerator's integer
// arithmetic (pwl::design_fitted: within 2^-11 of their amplitude, tails
// flat past +-9 and +-4.9); Softsign, Exp and Log are the PWL design's
// searched tables (PwlDesignOpt16; Log takes accumulator values of at least
// 4 integer units; below, the table holds its lowest output), Abs and Sign
// its closed forms.
//
// The kinds after Log, each one table on the accelerator (fitted as Sigmoid
// and Tanh are, within 2^-11 of the function's amplitude inside the output's
// 16-bit range, at most 64 segments) and its exact function on the CPU,
// with their parameters (Conv's fields, or ActParams of activation()):
//   PRelu        max(x, 0) + negative_slope * min(x, 0): one slope shared by
//                all channels (the rectifier's table; prelu() takes one
//                slope per channel)
//   HardSigmoid  max(0, min(1, hard_alpha * x + hard_beta)), hard_alpha > 0
//                (ONNX's defaults 0.2 and 0.5); an exact three-segment table
//   HardSwish    x * max(0, min(1, x / 6 + 1 / 2))
//   Silu         x * sigmoid(x) (swish)
//   Gelu         x / 2 * (1 + erf(x / sqrt 2)), the erf form
//   Elu          x for x > 0, elu_alpha * (e^x - 1) otherwise
//   Softplus     ln(1 + e^x)
//   Mish         x * tanh(softplus(x))
enum class Act : std::uint8_t {
  Identity, Relu, Sigmoid, Tanh, LeakyRelu, Clip, Abs, Sign, Softsign, Exp, Log,
  PRelu, HardSigmoid, HardSwish, Silu, Gelu, Elu, Softplus, Mish,
};

// Parameters of an activation kind (see Act); each kind reads its own.
struct ActParams {
  float negative_slope = 0.0f;  // Relu, LeakyRelu, PRelu
  float clip_min = 0.0f;        // Clip
  float clip_max = 6.0f;
  float elu_alpha = 1.0f;       // Elu
  float hard_alpha = 0.2f;      // HardSigmoid
  float hard_beta = 0.5f;
};

// A quantisation scale (integer = real x scale). Either explicit
// (Scale(4096.0f)) or derived from the largest magnitude a tensor will hold
// (Scale::for_range(r): r maps to 32767). A default-constructed Scale is
// unset; where a scale is required an unset one is refused.
struct QUORVEX_API Scale {
  float value = 0.0f;

  Scale() = default;
  Scale(float explicit_scale) : value(explicit_scale) {}  // NOLINT: implicit on purpose
  // 32767 / max_abs; refused (std::invalid_argument) unless max_abs is finite and > 0.
  static Scale for_range(float max_abs);
  bool is_set() const { return value != 0.0f; }
};

// Handle of a tensor declared in a GraphBuilder: its name in the runner and
// model file, its logical shape and its scale. Cheap to copy.
struct Tensor {
  std::string name;
  Dims dims;
  float scale = 0.0f;
};

// A 1-D convolution along f (conv1d) or along t over a window (window_conv).
struct Conv {
  int out_channels = 0;
  int kernel = 1;  // taps along the convolved axis
  int stride = 1;  // conv1d only; window_conv takes 1
  // out_channels x in_channels x kernel floats, row-major (the ONNX Conv
  // weight order, and Gemm's B^T for a kernel spanning the whole frame).
  std::vector<float> weights;
  // out_channels floats; empty means zero biases.
  std::vector<float> bias;
  Act activation = Act::Identity;
  // Negative-input slope of Relu and LeakyRelu (0 for a plain rectifier).
  float negative_slope = 0.0f;
  // Bounds of Clip; clip_min must be below clip_max (either may be infinite).
  float clip_min = 0.0f;
  float clip_max = 6.0f;
  // Elu's alpha; HardSigmoid's slope (above 0) and offset.
  float elu_alpha = 1.0f;
  float hard_alpha = 0.2f;
  float hard_beta = 0.5f;
  // Scale of the 16-bit output; required.
  Scale out_scale;
  // Scale of the 16-bit weights; unset picks the largest scale under which
  // every weight fits 16 bits and no output's accumulator can leave 32 bits
  // for any 16-bit input, about min(32767 / max|w|, (2^31 - 1) / max over
  // outputs of (32768 x sum |w| + |bias| x input scale)), for Sigmoid,
  // Tanh, Softsign, Exp and Clip also such that their table's input range
  // (+-10, +-5, +-10, Exp's [-ln out_scale, ln 32767 - ln out_scale], Clip's
  // bounds) fits 32 bits at the accumulator's scale, then lowered so that
  // input scale x weight scale is out_scale times a power of two: the
  // accelerator's table then holds its slope exactly. An explicit scale
  // should keep that ratio a power of two as well; otherwise the identity's
  // slope is rounded, by up to 0.4 %, across the whole output range.
  Scale weight_scale;
};

// Element-wise sum of two tensors of equal shape; on the accelerator each
// input is rescaled by an integer weight into a common 32-bit accumulator
// whose scale is out_scale times a power of two (unit weights when both
// input scales equal that; otherwise weights as large as 16 bits allow) and
// the identity table maps it to `out_scale`.
struct AddSpec {
  Scale out_scale;  // required
};

// A 2-D feature map: `frames` along one axis, each frame a tensor {1,
// positions, channels} of its own (frame mode). A stream carries one frame
// per step instead, as a plain Tensor.
struct Map {
  std::vector<Tensor> frames;
  // The map's positions are every position_stride-th position of its
  // frames (an element-wise pooling that kept every position, see
  // Pool2d::keep_positions): conv2d, mean and mean_over_positions read such
  // a map through shifted views, with `elementwise` (accelerator only);
  // other calls take position_stride 1 only.
  int position_stride = 1;
  // With position_stride > 1: the map's positions (those of its frames
  // otherwise). Every call refuses a map whose position_stride is below 1
  // or whose strided positions do not lie within its frames.
  int positions = 0;
};

// A 2-D convolution over frames x positions (ONNX's Conv over (C, H, W) with
// H as frames and W as positions, or the other way round when the caller
// transposes the kernel). It is lowered with the model's own multiply-adds,
// one 1-D convolution along positions per frame tap, the taps of an output
// frame summed by Adds (through `partial_scale`), the activation applied
// after the sum (fused into the convolution when an output frame has one
// tap). A kernel along frames costs no weights between its taps.
struct Conv2d {
  int out_channels = 0;
  int groups = 1;  // in_channels and out_channels must be multiples of it
  int kernel_frames = 1;
  int kernel_positions = 1;
  int stride_frames = 1;  // frame mode only (a stream takes 1; see conv2d below)
  int stride_positions = 1;
  int dilation_frames = 1;  // spacing of the frame taps
  // Spacing of the position taps. In frame mode with `elementwise` (groups
  // other than depthwise, a map of position_stride 1) each position tap is
  // a 1-tap convolution over a view of the padded frame shifted by tap x
  // dilation_positions positions, the taps summed by the accelerator's Adds
  // (the activation in the last Add's table where it has three segments):
  // no weights between the taps, accelerator only, frames of a multiple of
  // 32 declared channels (the source's convolution writes its frame wide
  // where it can). Otherwise the kernel is held dense, with zero taps
  // between, as both wares run it.
  int dilation_positions = 1;
  int pad_frames_before = 0, pad_frames_after = 0;  // zero frames (frame mode)
  int pad_positions_before = 0, pad_positions_after = 0;
  // out_channels x (in_channels / groups) x kernel_frames x kernel_positions
  // floats, row-major (ONNX's Conv weight order with H as frames).
  std::vector<float> weights;
  std::vector<float> bias;  // out_channels floats; empty means zero
  Act activation = Act::Identity;
  float negative_slope = 0.0f;
  float clip_min = 0.0f;
  float clip_max = 6.0f;
  // Elu's alpha; HardSigmoid's slope (above 0) and offset (as Conv's).
  float elu_alpha = 1.0f;
  float hard_alpha = 0.2f;
  float hard_beta = 0.5f;
  Scale out_scale;  // required
  // Scale of the partial sums of several taps; unset: out_scale / 2.
  Scale partial_scale;
  // A depthwise kernel (groups == in_channels == out_channels) with stride 1
  // along positions as chains of element-wise Adds over shifted views of its
  // frames, with per-channel weights: the model's own multiply-adds, no
  // block-diagonal zeros, the activation (Identity, Relu, Clip) in the last
  // Add's table. The CPU's Add is a plain sum, so such a graph runs on the
  // accelerator only and build("DNNL") refuses it; without this flag the
  // kernel is a block-diagonal convolution that both wares run.
  bool elementwise = false;
  // input_conv2d and input_conv2d_stream, groups 1, Identity or Relu: the
  // layer itself on the CPU where the input arrives (a stream's frame taps
  // as partial results on the CPU, delayed and summed on the accelerator),
  // instead of windows gathered into channels that the accelerator widens
  // to 32: for inputs of a channel or two, whose windows are mostly zeros
  // there.
  bool on_cpu = false;
};

enum class PoolKind : std::uint8_t { Max, Average };

// Pooling over frames x positions. Average is a depthwise convolution of
// weights 1 / (kernel_frames x kernel_positions) (padding counted as zeros,
// ONNX's count_include_pad = 1). Max takes max(a, b) = a + relu(b - a):
// accelerator-only Adds with a rectifier table over shifted views of the
// frames (`elementwise`, needs stride 1 along positions or takes every
// stride-th position afterwards by a 1 x 1 selection), or, without it,
// negation, sum and rectifier convolutions that both wares run. The output
// has the source's scale.
struct Pool2d {
  PoolKind kind = PoolKind::Max;
  int kernel_frames = 1;
  int kernel_positions = 1;
  int stride_frames = 1;
  int stride_positions = 1;
  int dilation_frames = 1;  // spacing of the frame taps (a stream after a strided layer)
  int pad_frames_before = 0, pad_frames_after = 0;        // Average only
  int pad_positions_before = 0, pad_positions_after = 0;  // Average only
  bool elementwise = false;
  // Frame mode, element-wise, stride_positions > 1: no selection of every
  // stride-th position; the result keeps every position and says so in
  // Map::position_stride, for a conv2d or mean after it that reads the
  // positions it needs (no selection's zero weights).
  bool keep_positions = false;
};

// Multiply-adds of the operators build() declares, as the accelerator would
// perform them: each convolution's filters x taps x channels x output
// positions, each Add's two element-wise products; `zero_weight` of them are
// by weights that are 0 (padded channels, block-diagonal zeros).
struct MultiplyAdds {
  std::uint64_t total = 0;
  std::uint64_t zero_weight = 0;
};

// A step that no layer of the host's model asked for: one that build() adds
// for the accelerator's channel rules (a source widened to a multiple of 32
// channels for a convolution, Widen; an output of padded channels cropped to
// the model's, Crop; the whole-frame copy such a crop reads, Copy), or one
// that a host such as the ONNX importer declared for its own bookkeeping and
// named with note_added_step(): a unit step that takes a graph input onto the
// accelerator where it arrives (Unit), a delay chain that aligns a tensor
// with later ones (Delay), or a copy of a tensor under another name (Copy).
enum class StepKind : std::uint8_t { Widen, Crop, Copy, Unit, Delay };

struct AddedStep {
  std::string name;    // the operator
  StepKind kind = StepKind::Widen;
  std::string source;  // the tensor it reads
  // Declared channels of the source and of the result (the accelerator's plan).
  int in_channels = 0;
  int out_channels = 0;
  // The step is a 1 x 1 identity convolution (exact: unit weights, the
  // source's scale) rather than a copy.
  bool identity_conv = false;
  // It runs on the CPU on an accelerator ware, and why the accelerator needs
  // it done this way (the reason names the accelerator's rule; for a step
  // the host named, what the host added it for).
  bool on_cpu = false;
  std::string reason;
  // Of the identity convolution: in x out channels x positions; 0 for a copy.
  std::int64_t multiply_adds = 0;
};

// What a build() of this graph declares, for hosts and tests that inspect it.
enum class Role : std::uint8_t {
  Input,        // written by the host (input())
  Activation,   // written by an operator
  Weights,      // constant 16-bit weights (both devices or accelerator only)
  Bias,         // constant 32-bit biases (both devices or accelerator only)
  Pwl,          // an activation table (accelerator only)
  Scratch,      // written and read by the accelerator within one operator
};

struct TensorInfo {
  std::string name;
  Role role = Role::Activation;
  DeviceTensor gna2;  // offset -1 when the tensor has no accelerator copy
  DeviceTensor dnnl;  // offset -1 when the tensor has no CPU copy
};

class QUORVEX_API GraphBuilder {
 public:
  // `name` becomes the runner's name (Runner::create).
  explicit GraphBuilder(std::string name, CpuLayout cpu_layout = CpuLayout::nctf);
  ~GraphBuilder();
  GraphBuilder(const GraphBuilder& other);
  GraphBuilder& operator=(const GraphBuilder& other);
  GraphBuilder(GraphBuilder&& other) noexcept;
  GraphBuilder& operator=(GraphBuilder&& other) noexcept;

  // A tensor the host writes before each execution (write_tensor), zero
  // after build(). `scale` is required.
  Tensor input(const std::string& name, Dims dims, Scale scale);

  // Conv1D along f: src {1, F, C} -> {1, (F - kernel) / stride + 1,
  // out_channels}, no padding (pad() first for a padded convolution). A
  // kernel of F is a fully connected layer over the frame (Gemm).
  // Creates the tensors name + ".w", ".b" and ".pwl".
  Tensor conv1d(const std::string& name, const Tensor& src, const Conv& conv);

  // BatchedConv1D over a time window: window {K, F, C} (from history())
  // with conv.kernel == K, stride 1 -> {1, F, out_channels}; each position f
  // is convolved over the K frames alone. Creates name + ".w", ".wt", ".b",
  // ".pwl" and the accelerator's scratch name + ".xt". A window above 8
  // frames (the accelerator's transpose limit) runs on the CPU on every
  // ware: it gets name + ".w" and ".b" there alone (a graph for the
  // accelerator should split it into windows of at most 8 and sum them).
  Tensor window_conv(const std::string& name, const Tensor& window, const Conv& conv);

  // Pad1D copy along f: src {1, F, C} -> {1, before + F + after, C}, the
  // padding positions zero (the accelerator takes no paddings of its own).
  Tensor pad(const std::string& name, const Tensor& src, int before, int after);

  // Pad1D history along t: src {1, F, C} -> {frames, F, C}, holding the last
  // `frames` source frames, oldest first, the current one last; zero before
  // the stream has filled it. Same scale as src.
  Tensor history(const std::string& name, const Tensor& src, int frames);

  // The source as it was `frames` (>= 1) executions ago, zero before: a chain
  // of frames + 1 one-frame copies, for aligning branches of different
  // delays. Creates name + ".d1" ... ".d<frames>" as the chain's inner links
  // (".d<k>" holds the source of k - 1 executions ago).
  Tensor delay(const std::string& name, const Tensor& src, int frames);

  // Add: a + b, equal dims, any scales. Creates name + ".w0", ".b0", ".w1",
  // ".b1" (the 32-bit intermediate) and ".pwl".
  Tensor add(const std::string& name, const Tensor& a, const Tensor& b, const AddSpec& add_spec);

  // A standalone activation: a 1 x 1 convolution with unit weights, `act`
  // and `out_scale`: src {1, F, C} -> {1, F, C}. The second form takes
  // Clip's bounds as well.
  Tensor activation(const std::string& name, const Tensor& src, Act act, Scale out_scale,
                    float negative_slope = 0.0f);
  Tensor activation(const std::string& name, const Tensor& src, Act act, Scale out_scale, float negative_slope,
                    float clip_min, float clip_max);
  // The same with every kind's parameters.
  Tensor activation(const std::string& name, const Tensor& src, Act act, Scale out_scale, const ActParams& params);

  // PRelu with one slope per channel (slopes.size() == channels; one slope
  // is the shared PRelu activation): y = x + (1 - a) * relu(-x), exact on
  // both devices from the operators there are: a 1 x 1 convolution name +
  // ".neg" with weights diag(-(1 - a)) and Relu (every a <= 1), or, when a
  // slope exceeds 1, relu(-x) into name + ".neg" and a 1 x 1 convolution
  // name + ".scaled" with weights diag(1 - a), then the Add `name` of x and
  // that. The whole call is refused or declared as one.
  Tensor prelu(const std::string& name, const Tensor& src, const std::vector<float>& slopes, Scale out_scale);

  // The frames of a graph input {T, F, C} as a Map (T = 1 for a stream
  // frame), widened to a multiple of 32 channels for the accelerator: one
  // exact selection convolution per frame on the CPU, where the input
  // arrives. Frame k is named name + ".t<k>".
  Map frames(const std::string& name, const Tensor& input);

  // Conv2d in frame mode: output frame k is name + ".t<k>" (intermediate
  // partial sums name + ".t<k>.<tap>" and ".t<k>.s<i>").
  Map conv2d(const std::string& name, const Map& src, const Conv2d& conv);
  // Conv2d in stream mode, frames being time: causal, each step's output
  // from the last (kernel_frames - 1) x dilation_frames + 1 frames (a delay
  // chain name + ".hist"; zero before the stream has filled it, which is the
  // causal zero padding). stride_frames must be 1: the stream stays at the
  // frame rate, and the caller multiplies the dilation_frames of the kernels
  // after a strided one by its stride. An element-wise depthwise kernel
  // over a frame of one position whose channels are not a multiple of 32
  // widens it first (one accelerator copy per step into frame + ".wide"),
  // so that the chain's frames take shifted views.
  Tensor conv2d(const std::string& name, const Tensor& frame, const Conv2d& conv);

  // Conv2d reading a graph input directly ({T, F, C} in frame mode, one
  // frame {1, F, C} in stream mode), for inputs of few channels: where the
  // input arrives, the CPU gathers each output position's kernel window
  // (frame mode: frames x positions; stream mode: its positions, the frame
  // taps coming from a delay chain as in conv2d) into channels, exactly
  // (unit selections), and the accelerator convolves that with one tap: no
  // input channels widened to 32 per tap. Needs CpuLayout::nctf. Names as
  // conv2d's, the gathered windows name + ".g<k>".
  Map input_conv2d(const std::string& name, const Tensor& input, const Conv2d& conv);
  Tensor input_conv2d_stream(const std::string& name, const Tensor& input, const Conv2d& conv);

  // Pooling in frame mode and in stream mode (causal, stride_frames 1 as for
  // conv2d; a stream's frame padding is the zero history).
  Map pool2d(const std::string& name, const Map& src, const Pool2d& pool);
  Tensor pool2d(const std::string& name, const Tensor& frame, const Pool2d& pool);
  // The mean over every frame and position: {1, 1, C}, the source's scale
  // unless `out_scale` is set. With `elementwise`, accelerator-only Adds;
  // otherwise a block-diagonal convolution per frame and Adds.
  Tensor mean(const std::string& name, const Map& src, Scale out_scale = Scale(), bool elementwise = false);
  // The mean over the positions of each frame (a map of frames of one
  // position), and the mean over the frames (one frame {1, F, C}); the
  // source's scale. Element-wise as mean().
  Map mean_over_positions(const std::string& name, const Map& src, bool elementwise = false);
  Tensor mean_over_frames(const std::string& name, const Map& src, bool elementwise = false);
  // The largest value over every frame (ReduceMax over frames): {1, F, C},
  // the same scale; Max pooling's Adds (`elementwise`) or convolutions.
  Tensor max_over_frames(const std::string& name, const Map& src, bool elementwise = false);

  // a + b (equal dims) through a Relu (negative_slope 0) or Clip table in
  // the accelerator's Add itself: no activation step after the sum. The
  // CPU's Add is a plain sum, so this runs on the accelerator only and
  // build("DNNL") refuses it.
  Tensor add_activation(const std::string& name, const Tensor& a, const Tensor& b, Scale out_scale, Act act,
                        float clip_min = 0.0f, float clip_max = 6.0f);

  // Multiply-adds of the graph as build() declares it.
  MultiplyAdds multiply_adds() const;

  // The steps build() adds for an accelerator ware and those named by
  // note_added_step() (see AddedStep), in declaration order; a build for
  // "DNNL" leaves out the builder's own (Widen, Crop and their copies).
  std::vector<AddedStep> added_steps() const;

  // Names the operators that write `tensor` as a step of `kind` (Unit, Delay
  // or Copy) that the host added for `reason`, so that added_steps() lists
  // them: for Delay, every link of the delay() chain that makes `tensor`.
  // The record follows renames of the operator and of its tensors. Throws
  // std::invalid_argument naming the tensor when no operator writes it, and
  // for a kind of the builder's own (Widen, Crop) or an empty reason.
  void note_added_step(const std::string& tensor, StepKind kind, const std::string& reason);

  // Renames a tensor (any, including the constants a call created) or an
  // operator (named like its output tensor when made), for hosts whose names
  // come from elsewhere. Throws std::invalid_argument when `from` is not
  // declared or `to` is empty or taken. Handles taken before a rename keep
  // the old name; tensor(to) gives the new one.
  void rename_tensor(const std::string& from, const std::string& to);
  void rename_operator(const std::string& from, const std::string& to);

  // Creates a runner for `ware` ("GNA_SW", "GNA_HW", "AUTO" or "DNNL") and
  // declares the graph on it: pools, every tensor with its constant data,
  // then the operators in the order of the calls above. For "DNNL" the
  // channel padding is left out (see Channel padding above: the CPU takes
  // any channel count): no widening copies or convolutions, no crops,
  // tensors and filter banks at the model's channel counts, the same names
  // for every tensor the model declared; tensors() and the pool sizes
  // describe the accelerator's plan. Errors of the runner propagate
  // unchanged.
  std::unique_ptr<Runner> build(const std::string& ware) const;
  // The same declarations on a runner the caller created (Runner::create)
  // and has declared nothing on yet.
  void declare(Runner& runner) const;

  // Every tensor build() declares, in declaration order, with both
  // descriptors as placed.
  std::vector<TensorInfo> tensors() const;
  // The handle of a tensor made by one of the calls above; throws
  // std::invalid_argument "tensor [name]: not declared" for another name.
  Tensor tensor(const std::string& name) const;
  // The tensors the host reads: build() crops only these (those among them
  // that are padded). Without a call, every padded model tensor is cropped,
  // intermediate ones included, which costs a crop each. Throws
  // std::invalid_argument naming an unknown or constant tensor.
  void set_outputs(const std::vector<std::string>& names);
  // Widening by rows (off by default, so that a graph keeps the
  // declarations it always had): a one-frame tensor of several positions
  // (e.g. one frame of B parallel streams, one per position) is widened to a
  // multiple of 32 channels by one accelerator copy of its rows (Pad1D along
  // c, each row into the start of a longer one), exactly as a one-position
  // tensor is, rather than by a 1 x 1 identity convolution on the CPU;
  // history() widens such a source before windowing it, and a convolution
  // output of several positions is padded as one of one position is (to a
  // multiple of 4 filters). Affects the declarations that follow the call.
  void set_row_widening(bool on);
  // The dims that build() declares for an activation tensor (Input or
  // Activation): the logical ones, or with the channels padded (see Channel
  // padding above); throws std::invalid_argument naming the tensor for
  // another name.
  Dims declared_dims(const std::string& name) const;
  // Pool sizes build() allocates.
  std::uint32_t gna2_bytes() const;
  std::uint32_t dnnl_bytes() const;

 private:
  friend struct Planner2d;
  struct State;
  std::unique_ptr<State> m_state;
};

// Reading and writing activation tensors of a runner in logical order: by
// name in <quorvex/tensor_io.h> (write_tensor, read_tensor, read_tensor_int,
// which a host that only runs a model file includes alone), and here with
// the builder's handles.

// The same, in the handle's logical channels: reading drops the padded
// channels of a padded tensor, writing leaves them zero. Throws
// std::invalid_argument naming the tensor when the runner declares fewer
// channels than the handle has.
QUORVEX_API void write_tensor(Runner& runner, const Tensor& tensor, const std::vector<float>& values);
QUORVEX_API std::vector<float> read_tensor(Runner& runner, const Tensor& tensor);

}  // namespace builder
}  // namespace quorvex
