// Convolutions: checks, quantised weights and biases in both devices'
// orders, the activation's table, and the operator record.
#include "builder/builder_state.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quorvex {
namespace builder {
namespace {

// Declares convolutions on the builder's plan, with constants for the accelerator and, where the
// activation allows it, for the CPU. conv1d and window_conv check the request against the source
// tensor, then gather the output tensor and one operator record in a local Declaration.
// add_constants appends the weights, bias and table tensors, named after the operator with
// suffixes such as ".w" and ".b", and writes those names into the record. commit comes last and is
// the step that changes the plan. activation has no operator kind of its own: it builds an
// identity convolution and hands it to conv1d.
constexpr const char* kOutChannels = "out_channels must be at least 1";
constexpr const char* kKernel = "kernel must be at least 1 and at most the source's positions";
constexpr const char* kStride = "stride must be at least 1";
constexpr const char* kStrideNcft = "a stride other than 1 needs CpuLayout::nctf";
constexpr const char* kWeightCount = "weights must hold out_channels x in_channels x kernel values";
constexpr const char* kBiasCount = "bias must be empty or hold out_channels values";
constexpr const char* kAcceleratorChannels =
    "Sigmoid and Tanh run on the accelerator only, which takes input channels in multiples of 32 "
    "and output channels in multiples of 4";
constexpr const char* kAccumulatorScale =
    "input scale x weight scale (the accumulator's scale) must be finite and above 0";
constexpr const char* kWindowKernel = "kernel must equal the window's frames";
constexpr const char* kWindowStride = "a window convolution takes stride 1";
constexpr const char* kWindowTooLong = "a window above 8 frames exceeds the accelerator's transpose";

// The accelerator's convolution takes whole 32-channel input groups and
// output channels in fours; other shapes run on the CPU only.
constexpr int kGnaInputChannelGroup = 32;
constexpr int kGnaOutputChannelGroup = 4;
// Applied only to channel counts the accelerator takes; for other shapes window_conv accepts
// longer windows.
constexpr int kGnaMaxWindow = 8;

// Both counts must divide evenly: 64 in and 8 out pass, while 48 in fails because 48 % 32 is 16.
bool accelerator_takes(int in_channels, int out_channels) {
  return in_channels % kGnaInputChannelGroup == 0 && out_channels % kGnaOutputChannelGroup == 0;
}

// For these kinds add_constants makes no CPU weights or bias, and check_conv insists on channel
// counts the accelerator takes, since there is no other device to fall back on.
bool accelerator_only(Act act) { return act == Act::Sigmoid || act == Act::Tanh; }

// The slope is stored for Relu alone; the other kinds leave params at their defaults.
Activation cpu_activation(Act act, float negative_slope) {
  Activation a;
  switch (act) {
    case Act::Identity: a.type = Activation::IDENTITY; break;
    case Act::Relu:
      a.type = Activation::RELU;
      a.params[0] = negative_slope;
      break;
    // Kinds the CPU convolution has no post-operation for; the accelerator
    // realises them through the table alone.
    case Act::Sigmoid: a.type = Activation::SIGMOID; break;
    case Act::Tanh: a.type = 4; break;
  }
  return a;
}

// Along which axis the kernel runs: f for conv1d, t for a window convolution.
enum class KernelAxis { Positions, Frames };

// Weights, bias and table of a convolution of `src` into `name`, appended to
// `d`; fills the tensor names of `op`.
void add_constants(const BuilderState& state, const std::string& name, const PlannedTensor& src,
                   const Conv& conv, KernelAxis axis, Declaration& d, PlannedOp& op) {
  const int in_channels = src.dims.channels;
  const int oc = conv.out_channels;
  const int k = conv.kernel;
  // When false, the dnnl descriptors below keep their empty shape, so on_dnnl() is false and
  // declare() writes no CPU copy of them.
  const bool cpu = !accelerator_only(conv.activation);
  const float weight_scale = conv.weight_scale.is_set()
                                 ? conv.weight_scale.value
                                 : automatic_weight_scale(conv.weights, conv.bias, oc, src.gna2.scale_factor,
                                                          conv.out_scale.value, conv.activation);
  // The accumulator sums products of a quantised input and a quantised weight, so its scale is the
  // product of the two. With input scale 100 and weight scale 200 it is 20000, and a bias of 0.5
  // becomes 10000.
  const float acc_scale = src.gna2.scale_factor * weight_scale;
  // Two valid scales can still have an unusable product in single precision: 1e30 x 1e30 overflows
  // to infinity, and 1e-30 x 1e-30 underflows to 0.
  if (!std::isfinite(acc_scale) || acc_scale <= 0.0f) refuse(operator_prefix(name), kAccumulatorScale);
  // q keeps the caller's order: output channel, input channel, tap.
  const std::vector<std::int32_t> q = quantise(name + ".w", conv.weights, weight_scale, DataType::Int16);

  // Accelerator order c', k_t, k_f, c: the taps outside the input channels.
  PlannedTensor w;
  w.name = name + ".w";
  w.role = Role::Weights;
  const std::vector<std::int32_t> gna2_shape =
      axis == KernelAxis::Positions ? std::vector<std::int32_t>{oc, 1, k, in_channels}
                                    : std::vector<std::int32_t>{oc, k, 1, in_channels};
  w.gna2 = make_descriptor(DeviceType::GNA2, gna2_shape, "otfi", DataType::Int16, weight_scale);
  w.gna2_values.resize(q.size());
  // Swaps the two inner axes of q. With 2 input channels and kernel 3, the value for o=1, i=1, j=0
  // moves from index (1*2+1)*3+0 = 9 to (1*3+0)*2+1 = 7. One loop serves both kernel axes, because
  // the other kernel dimension is 1.
  for (int o = 0; o < oc; ++o)
    for (int i = 0; i < in_channels; ++i)
      for (int j = 0; j < k; ++j)
        w.gna2_values[(static_cast<std::size_t>(o) * k + j) * in_channels + i] =
            q[(static_cast<std::size_t>(o) * in_channels + i) * k + j];
  if (cpu) {
    // oneDNN order (c', c, height, width): the kernel lies along the axis
    // that the activation layout puts in that place; the flat order stays
    // the caller's c', c, tap.
    const bool along_width = (axis == KernelAxis::Positions) == (state.cpu_layout == CpuLayout::nctf);
    // The kernel lies along the width for positions under nctf and for frames under ncft, and
    // along the height in the other two cases. The remaining dimension is 1, so the same flat
    // values fit either shape.
    const std::vector<std::int32_t> cpu_shape =
        along_width ? std::vector<std::int32_t>{oc, in_channels, 1, k}
                    : std::vector<std::int32_t>{oc, in_channels, k, 1};
    const char* layout = state.cpu_layout == CpuLayout::nctf ? "oitf" : "oift";
    w.dnnl = make_descriptor(DeviceType::DNNL, cpu_shape, layout, DataType::Float32, weight_scale);
    // The CPU gets the caller's floats unrounded; weight_scale is only recorded in the descriptor.
    w.dnnl_values = conv.weights;
  }
  // The name has to be copied before the next line moves w away. The other tensors below follow
  // the same order.
  op.weights = w.name;
  d.tensors.push_back(std::move(w));

  if (axis == KernelAxis::Frames) {
    // The accelerator convolves each position's c x t block, transposed
    // from the window, with filters in the same c, t order.
    PlannedTensor wt;
    wt.name = name + ".wt";
    wt.role = Role::Weights;
    wt.gna2 = make_descriptor(DeviceType::GNA2, {oc, 1, in_channels, k}, "ofit", DataType::Int16,
                              weight_scale);
    // No reordering is needed: q already runs output channel, input channel, tap, which is the
    // order of this shape.
    wt.gna2_values = q;
    op.weights_transposed = wt.name;
    d.tensors.push_back(std::move(wt));
    PlannedTensor xt;
    xt.name = name + ".xt";
    xt.role = Role::Scratch;
    // Holds the source with its frames moved innermost, which is why the scale is the source's
    // own. The last dimension can be k because window_conv has required the kernel to equal the
    // window's frames.
    xt.gna2 = make_descriptor(DeviceType::GNA2, {1, src.dims.positions, in_channels, k}, "nfct",
                              DataType::Int16, src.gna2.scale_factor);
    op.src_transposed = xt.name;
    d.tensors.push_back(std::move(xt));
  }

  PlannedTensor b;
  b.name = name + ".b";
  b.role = Role::Bias;
  // A missing bias becomes explicit zeros, so the operator has a bias tensor of oc values in
  // either case.
  const std::vector<float> bias = conv.bias.empty() ? std::vector<float>(static_cast<std::size_t>(oc), 0.0f)
                                                    : conv.bias;
  b.gna2 = make_descriptor(DeviceType::GNA2, {oc}, "c", DataType::Int32, acc_scale);
  // Quantised with the accumulator's scale because it is added to that sum. A bias too large for
  // Int32 at this scale is refused under the name of the bias tensor.
  b.gna2_values = quantise(b.name, bias, acc_scale, DataType::Int32);
  if (cpu) {
    b.dnnl = make_descriptor(DeviceType::DNNL, {oc}, "c", DataType::Float32, acc_scale);
    b.dnnl_values = bias;
  }
  op.bias = b.name;
  d.tensors.push_back(std::move(b));

  PlannedTensor table;
  table.name = name + ".pwl";
  table.role = Role::Pwl;
  // The table takes accumulator values to output values, hence the two scales. It has to be
  // designed before its descriptor is made, since the number of segments left is the descriptor's
  // only dimension.
  table.segments = design_table(name, conv.activation, conv.negative_slope, acc_scale, conv.out_scale.value);
  table.gna2 = make_descriptor(DeviceType::GNA2, {static_cast<std::int32_t>(table.segments.size())}, "p",
                               DataType::PwlSegment, 0.0f);
  op.pwl = table.name;
  d.tensors.push_back(std::move(table));

  op.activation = cpu_activation(conv.activation, conv.negative_slope);
  // build() reads this flag to refuse the DNNL ware before it creates a runner.
  op.accelerator_only = !cpu;
}

// positions is the extent the kernel runs along: the source's positions for conv1d, its frames for
// window_conv.
void check_conv(const std::string& name, const PlannedTensor& src, const Conv& conv, int positions) {
  const std::string prefix = operator_prefix(name);
  if (conv.out_channels < 1) refuse(prefix, kOutChannels);
  if (conv.kernel < 1 || conv.kernel > positions) refuse(prefix, kKernel);
  if (conv.stride < 1) refuse(prefix, kStride);
  // The counts were checked to be at least 1 above; a negative one would wrap to a huge value in
  // size_t. Example: 4 outputs, 32 inputs and kernel 3 need 384 weights.
  const std::size_t expected = static_cast<std::size_t>(conv.out_channels) *
                               static_cast<std::size_t>(src.dims.channels) * static_cast<std::size_t>(conv.kernel);
  if (conv.weights.size() != expected) {
    std::ostringstream text;
    text << kWeightCount << " (" << expected << "), got " << conv.weights.size();
    refuse(prefix, text.str());
  }
  if (!conv.bias.empty() && conv.bias.size() != static_cast<std::size_t>(conv.out_channels))
    refuse(prefix, kBiasCount);
  check_scale(prefix, "out_scale", conv.out_scale);
  // An unset weight scale is allowed, since add_constants then derives one; the output scale has
  // no such default.
  if (conv.weight_scale.is_set()) check_scale(prefix, "weight_scale", conv.weight_scale);
  if (accelerator_only(conv.activation) && !accelerator_takes(src.dims.channels, conv.out_channels))
    refuse(prefix, kAcceleratorChannels);
}

}  // namespace

Tensor GraphBuilder::conv1d(const std::string& name, const Tensor& src, const Conv& conv) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, src);
  if (s.dims.frames != 1)
    refuse(operator_prefix(name), "conv1d takes a source of one frame; tensor [" + s.name + "] has " +
                                      std::to_string(s.dims.frames) + " frames (window_conv convolves along time)");
  // Has to precede the output size below, which divides by the stride and relies on the kernel
  // fitting into the positions.
  check_conv(name, s, conv, s.dims.positions);
  if (conv.stride != 1 && state.cpu_layout == CpuLayout::ncft) refuse(operator_prefix(name), kStrideNcft);

  Declaration d;
  // Whole steps only: 40 positions with kernel 5 and stride 2 give 35 / 2 + 1 = 18, and the last
  // position is left unread.
  const Dims out{1, (s.dims.positions - conv.kernel) / conv.stride + 1, conv.out_channels};
  d.tensors.push_back(activation_tensor(state, name, Role::Activation, out, conv.out_scale.value));
  PlannedOp op;
  op.kind = OpKind::Conv1D;
  op.name = name;
  op.src = s.name;
  op.dst = name;
  op.stride = conv.stride;
  // Fills the constant names in op, so it must run before op is copied into d.ops. s is read here
  // for the last time: commit appends to the plan's tensors and may move them.
  add_constants(state, name, s, conv, KernelAxis::Positions, d, op);
  d.ops.push_back(op);
  commit(state, std::move(d));
  return tensor(name);
}

Tensor GraphBuilder::window_conv(const std::string& name, const Tensor& window, const Conv& conv) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, window);
  check_conv(name, s, conv, s.dims.frames);
  if (conv.kernel != s.dims.frames) refuse(operator_prefix(name), kWindowKernel);
  if (conv.stride != 1) refuse(operator_prefix(name), kWindowStride);
  // A window of 16 frames is refused with 32 inputs and 4 outputs, but passes with 30 inputs,
  // which the accelerator does not take.
  if (conv.kernel > kGnaMaxWindow && accelerator_takes(s.dims.channels, conv.out_channels))
    refuse(operator_prefix(name), kWindowTooLong);

  Declaration d;
  // The kernel spans all frames, so one frame remains, and each position is convolved on its own.
  const Dims out{1, s.dims.positions, conv.out_channels};
  d.tensors.push_back(activation_tensor(state, name, Role::Activation, out, conv.out_scale.value));
  PlannedOp op;
  op.kind = OpKind::BatchedConv1D;
  op.name = name;
  op.src = s.name;
  op.dst = name;
  add_constants(state, name, s, conv, KernelAxis::Frames, d, op);
  d.ops.push_back(op);
  commit(state, std::move(d));
  return tensor(name);
}

// The source must have a single frame, as conv1d requires. The weight scale stays unset and is
// therefore derived automatically. The weights grow with the square of the channels: 256 channels
// take 65536 values.
Tensor GraphBuilder::activation(const std::string& name, const Tensor& src, Act act, Scale out_scale,
                                float negative_slope) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, src);
  const int channels = s.dims.channels;
  Conv unit;
  unit.out_channels = channels;
  unit.kernel = 1;
  unit.weights.assign(static_cast<std::size_t>(channels) * static_cast<std::size_t>(channels), 0.0f);
  // Ones on the diagonal make each output channel copy its input channel before the activation.
  // For 3 channels these are indices 0, 4 and 8.
  for (int c = 0; c < channels; ++c)
    unit.weights[static_cast<std::size_t>(c) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = 1.0f;
  unit.activation = act;
  unit.negative_slope = negative_slope;
  unit.out_scale = out_scale;
  return conv1d(name, src, unit);
}

}  // namespace builder
}  // namespace quorvex
