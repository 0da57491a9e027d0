// Convolutions: checks, quantised weights and biases in both devices'
// orders, the activation's table, the operator record, and the channel
// padding that puts a convolution of any channel counts on the accelerator.
#include "builder/builder_state.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quorvex {
namespace builder {
namespace {

constexpr const char* kOutChannels = "out_channels must be at least 1";
constexpr const char* kKernel = "kernel must be at least 1 and at most the source's positions";
constexpr const char* kStride = "stride must be at least 1";
constexpr const char* kStrideNcft = "a stride other than 1 needs CpuLayout::nctf";
constexpr const char* kWeightCount = "weights must hold out_channels x in_channels x kernel values";
constexpr const char* kBiasCount = "bias must be empty or hold out_channels values";
constexpr const char* kAccumulatorScale =
    "input scale x weight scale (the accumulator's scale) must be finite and above 0";
constexpr const char* kWindowKernel = "kernel must equal the window's frames";
constexpr const char* kWindowStride = "a window convolution takes stride 1";
constexpr const char* kWideSuffix = ".wide";

constexpr int kGnaMaxWindow = quantisation::kWindowFrames;

// The record of the activation: the kind the CPU evaluates exactly (see
// Activation), with its parameters; the accelerator evaluates the table.
// Sigmoid is LOGISTIC: code 1 stays what the CPU rejects.
Activation cpu_activation(const ActSpec& act_spec) {
  Activation a;
  switch (act_spec.act) {
    case Act::Identity: a.type = Activation::IDENTITY; break;
    case Act::Relu:
    case Act::LeakyRelu:
      a.type = Activation::RELU;
      a.params[0] = act_spec.negative_slope;
      break;
    case Act::Sigmoid: a.type = Activation::LOGISTIC; break;
    case Act::Tanh: a.type = Activation::TANH; break;
    case Act::Clip:
      a.type = Activation::CLIP;
      a.params[0] = act_spec.clip_min;
      a.params[1] = act_spec.clip_max;
      break;
    case Act::Abs: a.type = Activation::ABS; break;
    case Act::Sign: a.type = Activation::SIGN; break;
    case Act::Softsign: a.type = Activation::SOFTSIGN; break;
    case Act::Exp: a.type = Activation::EXP; break;
    case Act::Log: a.type = Activation::LOG; break;
    case Act::PRelu:
      a.type = Activation::RELU;
      a.params[0] = act_spec.negative_slope;
      break;
    case Act::HardSigmoid:
      a.type = Activation::HARD_SIGMOID;
      a.params[0] = act_spec.hard_alpha;
      a.params[1] = act_spec.hard_beta;
      break;
    case Act::HardSwish: a.type = Activation::HARD_SWISH; break;
    case Act::Silu: a.type = Activation::SILU; break;
    case Act::Gelu: a.type = Activation::GELU; break;
    case Act::Elu:
      a.type = Activation::ELU;
      a.params[0] = act_spec.elu_alpha;
      break;
    case Act::Softplus: a.type = Activation::SOFTPLUS; break;
    case Act::Mish: a.type = Activation::MISH; break;
  }
  return a;
}

ActSpec spec_of(const Conv& conv) {
  return ActSpec{conv.activation, conv.negative_slope, conv.clip_min,  conv.clip_max,
                 conv.elu_alpha,  conv.hard_alpha,     conv.hard_beta};
}

// A 1 x 1 convolution over `channels` channels with weights diag(diagonal).
Conv diagonal_conv(const std::vector<float>& diagonal, Act act, Scale out_scale) {
  const std::size_t channels = diagonal.size();
  Conv unit;
  unit.out_channels = static_cast<int>(channels);
  unit.kernel = 1;
  unit.weights.assign(channels * channels, 0.0f);
  for (std::size_t c = 0; c < channels; ++c) unit.weights[c * channels + c] = diagonal[c];
  unit.activation = act;
  unit.out_scale = out_scale;
  return unit;
}

// Along which axis the kernel runs: f for conv1d, t for a window convolution.
enum class KernelAxis { Positions, Frames };

// Weights, bias and table of a convolution of `src` into `name`, appended to
// `d`; fills the tensor names of `op`. The caller's weights (out_channels x
// logical input channels x kernel) are placed in a filter bank of
// `out_physical` filters over the source's declared channels; the filters
// and weight columns beyond the caller's are zero, so padded input channels,
// whatever they hold (act(0) after a table), add nothing, and padded output
// channels hold act(0).
//
// A window longer than the accelerator's transpose takes (`cpu_only`) gets
// its constants on the CPU alone: no accelerator copies, no table, so that
// the accelerator's lowering leaves it out and the CPU runs it.
void add_constants(const BuilderState& state, const std::string& name, const PlannedTensor& src, int in_logical,
                   int out_physical, const Conv& conv, KernelAxis axis, Declaration& d, PlannedOp& op,
                   bool cpu_only = false) {
  const ActSpec act_spec = spec_of(conv);
  const int in_channels = src.physical.channels;
  const int oc = out_physical;
  const int k = conv.kernel;
  const float weight_scale =
      conv.weight_scale.is_set()
          ? conv.weight_scale.value
          : automatic_weight_scale(conv.weights, conv.bias, conv.out_channels, src.gna2.scale_factor,
                                   conv.out_scale.value, act_spec);
  const float acc_scale = src.gna2.scale_factor * weight_scale;
  if (!std::isfinite(acc_scale) || acc_scale <= 0.0f) refuse(operator_prefix(name), kAccumulatorScale);
  const std::vector<std::int32_t> q = quantise(name + ".w", conv.weights, weight_scale, DataType::Int16);
  // The caller's c', c, tap order over the declared channels.
  const std::size_t count = static_cast<std::size_t>(oc) * static_cast<std::size_t>(in_channels) *
                            static_cast<std::size_t>(k);
  std::vector<std::int32_t> q_wide(count, 0);
  std::vector<float> w_wide(count, 0.0f);
  for (int o = 0; o < conv.out_channels; ++o)
    for (int i = 0; i < in_logical; ++i)
      for (int j = 0; j < k; ++j) {
        const std::size_t from = (static_cast<std::size_t>(o) * in_logical + i) * k + j;
        const std::size_t to = (static_cast<std::size_t>(o) * in_channels + i) * k + j;
        q_wide[to] = q[from];
        w_wide[to] = conv.weights[from];
      }

  // Accelerator order c', k_t, k_f, c: the taps outside the input channels.
  PlannedTensor w;
  w.name = name + ".w";
  w.role = Role::Weights;
  const std::vector<std::int32_t> gna2_shape =
      axis == KernelAxis::Positions ? std::vector<std::int32_t>{oc, 1, k, in_channels}
                                    : std::vector<std::int32_t>{oc, k, 1, in_channels};
  w.gna2 = make_descriptor(DeviceType::GNA2, gna2_shape, "otfi", DataType::Int16, weight_scale);
  w.gna2_values.resize(q_wide.size());
  for (int o = 0; o < oc; ++o)
    for (int i = 0; i < in_channels; ++i)
      for (int j = 0; j < k; ++j)
        w.gna2_values[(static_cast<std::size_t>(o) * k + j) * in_channels + i] =
            q_wide[(static_cast<std::size_t>(o) * in_channels + i) * k + j];
  // oneDNN order (c', c, height, width): the kernel lies along the axis
  // that the activation layout puts in that place; the flat order stays
  // the caller's c', c, tap. Every kind has a CPU meaning, so every
  // convolution has its CPU copy.
  const bool along_width = (axis == KernelAxis::Positions) == (state.cpu_layout == CpuLayout::nctf);
  const std::vector<std::int32_t> cpu_shape =
      along_width ? std::vector<std::int32_t>{oc, in_channels, 1, k} : std::vector<std::int32_t>{oc, in_channels, k, 1};
  const char* layout = state.cpu_layout == CpuLayout::nctf ? "oitf" : "oift";
  w.dnnl = make_descriptor(DeviceType::DNNL, cpu_shape, layout, DataType::Float32, weight_scale);
  w.dnnl_values = w_wide;
  if (cpu_only) {
    w.gna2 = DeviceTensor();
    w.gna2_values.clear();
  }
  op.weights = w.name;
  d.tensors.push_back(std::move(w));

  if (axis == KernelAxis::Frames && !cpu_only) {
    // The accelerator convolves each position's c x t block, transposed
    // from the window, with filters in the same c, t order.
    PlannedTensor wt;
    wt.name = name + ".wt";
    wt.role = Role::Weights;
    wt.gna2 = make_descriptor(DeviceType::GNA2, {oc, 1, in_channels, k}, "ofit", DataType::Int16,
                              weight_scale);
    wt.gna2_values = q_wide;
    op.weights_transposed = wt.name;
    d.tensors.push_back(std::move(wt));
    PlannedTensor xt;
    xt.name = name + ".xt";
    xt.role = Role::Scratch;
    xt.gna2 = make_descriptor(DeviceType::GNA2, {1, src.dims.positions, in_channels, k}, "nfct",
                              DataType::Int16, src.gna2.scale_factor);
    op.src_transposed = xt.name;
    d.tensors.push_back(std::move(xt));
  }

  PlannedTensor b;
  b.name = name + ".b";
  b.role = Role::Bias;
  std::vector<float> bias(static_cast<std::size_t>(oc), 0.0f);
  for (std::size_t o = 0; o < conv.bias.size(); ++o) bias[o] = conv.bias[o];
  b.gna2 = make_descriptor(DeviceType::GNA2, {oc}, "c", DataType::Int32, acc_scale);
  b.gna2_values = quantise(b.name, bias, acc_scale, DataType::Int32);
  b.dnnl = make_descriptor(DeviceType::DNNL, {oc}, "c", DataType::Float32, acc_scale);
  b.dnnl_values = bias;
  if (cpu_only) {
    b.gna2 = DeviceTensor();
    b.gna2_values.clear();
  }
  op.bias = b.name;
  d.tensors.push_back(std::move(b));

  op.activation = cpu_activation(act_spec);
  op.act = conv.activation;
  op.conv = std::make_shared<const Conv>(conv);
  op.in_logical = in_logical;
  if (cpu_only) return;

  PlannedTensor table;
  table.name = name + ".pwl";
  table.role = Role::Pwl;
  table.segments = design_table(name, act_spec, acc_scale, conv.out_scale.value);
  table.gna2 = make_descriptor(DeviceType::GNA2, {static_cast<std::int32_t>(table.segments.size())}, "p",
                               DataType::PwlSegment, 0.0f);
  op.pwl = table.name;
  d.tensors.push_back(std::move(table));
}

// Offsets of every tensor anew, in declaration order, as commit() places them.
void place_all(BuilderState& state) {
  std::uint64_t gna2_next = 0, dnnl_next = 0;
  for (PlannedTensor& t : state.tensors)
    if (t.alias_of.empty()) place_tensor(t, gna2_next, dnnl_next);
  // Views keep their place inside the tensor they view (declared before them).
  for (PlannedTensor& t : state.tensors)
    if (!t.alias_of.empty()) {
      const PlannedTensor& target = state.tensors[state.index.at(t.alias_of)];
      t.gna2.offset = target.gna2.offset + t.alias_gna2_bytes;
      t.dnnl.offset = target.dnnl.offset + t.alias_dnnl_bytes;
    }
  state.gna2_bytes = static_cast<std::uint32_t>(gna2_next);
  state.dnnl_bytes = static_cast<std::uint32_t>(dnnl_next);
}

}  // namespace

bool repad_producer(BuilderState& state, const std::string& name) {
  PlannedTensor& t = state.tensors[state.index.at(name)];
  if (t.role != Role::Activation || t.physical != t.dims || t.dims.frames != 1 ||
      t.physical.channels % kGnaInputChannelGroup == 0)
    return false;
  for (const PlannedTensor& other : state.tensors)
    if (other.alias_of == name) return false;  // a view of it is read
  PlannedOp* producer = nullptr;
  for (PlannedOp& op : state.ops) {
    if (op.src == name || op.src1 == name) return false;
    if (op.dst == name) producer = &op;
  }
  if (producer == nullptr || !producer->conv || producer->pwl.empty() ||
      (producer->kind != OpKind::Conv1D && producer->kind != OpKind::BatchedConv1D))
    return false;
  const KernelAxis axis = producer->kind == OpKind::Conv1D ? KernelAxis::Positions : KernelAxis::Frames;
  const int out_physical = round_up(producer->conv->out_channels, kGnaInputChannelGroup);
  const PlannedTensor src = state.tensors[state.index.at(producer->src)];
  // The constants are made under the names a fresh declaration would give
  // them and take the places (and the current names) of the old ones.
  const std::string base = producer->weights.substr(0, producer->weights.size() - 2);
  Declaration d;
  PlannedOp op = *producer;
  add_constants(state, base, src, producer->in_logical, out_physical, *producer->conv, axis, d, op);
  const std::pair<std::string, const std::string*> current[] = {
      {base + ".w", &producer->weights},           {base + ".wt", &producer->weights_transposed},
      {base + ".xt", &producer->src_transposed},   {base + ".b", &producer->bias},
      {base + ".pwl", &producer->pwl}};
  for (PlannedTensor& c : d.tensors)
    for (const auto& entry : current)
      if (entry.first == c.name) {
        c.name = *entry.second;
        state.tensors[state.index.at(c.name)] = std::move(c);
      }
  op.weights = producer->weights;
  op.weights_transposed = producer->weights_transposed;
  op.src_transposed = producer->src_transposed;
  op.bias = producer->bias;
  op.pwl = producer->pwl;
  *producer = op;
  t.physical.channels = out_physical;
  t.gna2 = activation_gna2(t.physical, t.gna2.scale_factor);
  t.dnnl = activation_dnnl(t.physical, t.dnnl.scale_factor, state.cpu_layout);
  place_all(state);
  state.pads_channels = true;
  return true;
}

namespace {

void check_conv(const std::string& name, const PlannedTensor& src, const Conv& conv, int positions) {
  const std::string prefix = operator_prefix(name);
  if (conv.out_channels < 1) refuse(prefix, kOutChannels);
  if (conv.kernel < 1 || conv.kernel > positions) refuse(prefix, kKernel);
  if (conv.stride < 1) refuse(prefix, kStride);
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
  if (conv.weight_scale.is_set()) check_scale(prefix, "weight_scale", conv.weight_scale);
}

// A convolution of `s` into `name` planned into `d`: with `padded`, its
// source is widened to a multiple of 32 channels (a copy or an identity
// convolution before it) and its filters to a multiple of 32 when they are
// not a multiple of 4 or the graph pads channels already (see
// BuilderState::pads_channels); otherwise it is declared as given.
void plan_conv(const BuilderState& state, const std::string& name, const PlannedTensor& s, const Conv& conv,
               KernelAxis axis, bool padded, const Dims& out, Declaration& d, bool cpu_only = false) {
  const PlannedTensor* src = &s;
  int out_physical = conv.out_channels;
  if (padded) {
    const bool widen = s.physical.channels % kGnaInputChannelGroup != 0;
    if (widen) src = &planned(state, d, widened_source(state, s, d));
    // A frame of several positions cannot be widened on the accelerator
    // later, so once the graph pads, such outputs are declared wide enough
    // for the next convolution; a one-position output is widened by a copy
    // when a convolution reads it.
    const bool pad_out = conv.out_channels % kGnaOutputChannelGroup != 0 ||
                         (out.positions > 1 && !state.row_widening && (state.pads_channels || d.pads_channels || widen) &&
                          conv.out_channels % kGnaInputChannelGroup != 0);
    if (pad_out) out_physical = round_up(conv.out_channels, kGnaInputChannelGroup);
    d.pads_channels = d.pads_channels || widen || pad_out;
  }
  // A copy: planning the widening may have moved the declaration's tensors.
  const PlannedTensor source = *src;
  d.tensors.push_back(activation_tensor(state, name, Role::Activation, out, conv.out_scale.value, out_physical));
  PlannedOp op;
  op.kind = axis == KernelAxis::Positions ? OpKind::Conv1D : OpKind::BatchedConv1D;
  op.name = name;
  op.src = source.name;
  op.dst = name;
  op.stride = conv.stride;
  add_constants(state, name, source, s.dims.channels, out_physical, conv, axis, d, op, cpu_only);
  d.ops.push_back(op);
}

}  // namespace

void plan_constants(const BuilderState& state, const std::string& name, const PlannedTensor& src, int in_logical,
                    int out_physical, const Conv& conv, bool along_frames, Declaration& d, PlannedOp& op,
                    bool cpu_only) {
  add_constants(state, name, src, in_logical, out_physical, conv,
                along_frames ? KernelAxis::Frames : KernelAxis::Positions, d, op, cpu_only);
}

const PlannedTensor& planned(const BuilderState& state, const Declaration& d, const std::string& name) {
  for (const PlannedTensor& t : d.tensors)
    if (t.name == name) return t;
  return state.tensors[state.index.at(name)];
}

void plan_identity_conv(const BuilderState& state, const PlannedTensor& src, const std::string& op_name,
                        const std::string& name, int out_physical, Declaration& d) {
  Conv unit;
  unit.out_channels = src.dims.channels;
  unit.kernel = 1;
  unit.weights.assign(static_cast<std::size_t>(unit.out_channels) * static_cast<std::size_t>(src.dims.channels), 0.0f);
  for (int c = 0; c < src.dims.channels; ++c)
    unit.weights[static_cast<std::size_t>(c) * static_cast<std::size_t>(src.dims.channels) + static_cast<std::size_t>(c)] =
        1.0f;
  unit.out_scale = Scale(src.gna2.scale_factor);
  const PlannedTensor source = src;
  d.tensors.push_back(
      activation_tensor(state, name, Role::Activation, source.dims, source.gna2.scale_factor, out_physical));
  PlannedOp op;
  op.kind = OpKind::Conv1D;
  op.name = op_name;
  op.src = source.name;
  op.dst = name;
  add_constants(state, op_name, source, source.dims.channels, out_physical, unit, KernelAxis::Positions, d, op);
  d.ops.push_back(op);
}

std::string widened_source(const BuilderState& state, const PlannedTensor& src, Declaration& d) {
  if (src.physical.channels % kGnaInputChannelGroup == 0) return src.name;
  const auto known = state.widened.find(src.name);
  if (known != state.widened.end()) return known->second;
  for (const auto& pair : d.widened)
    if (pair.first == src.name) return pair.second;
  const std::string name = src.name + kWideSuffix;
  const int channels = round_up(src.physical.channels, kGnaInputChannelGroup);
  if (src.dims.frames == 1 && (src.dims.positions == 1 || state.row_widening)) {
    // Every axis before c has size 1, or the rows are copied one by one
    // into longer ones (set_row_widening): the accelerator's copy takes it. The
    // padding channels of the destination are never written: zero from
    // build() on, and in every saved pool image.
    d.tensors.push_back(
        activation_tensor(state, name, Role::Activation, src.dims, src.gna2.scale_factor, channels));
    d.ops.push_back(pad1d_op(name, src.name, name, 'c', {0, channels - src.physical.channels}));
  } else {
    // The accelerator copies whole frames only, and a frame of several
    // positions interleaves its channels; views of single positions would
    // leave the source's current device unknown to the copies. The CPU takes
    // it exactly instead: unit weights, zero bias, the source's own scale.
    plan_identity_conv(state, src, name, name, channels, d);
  }
  for (PlannedTensor& t : d.tensors)
    if (t.name == name) t.internal = true;
  d.widened.emplace_back(src.name, name);
  return name;
}

Tensor GraphBuilder::conv1d(const std::string& name, const Tensor& src, const Conv& conv) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, src);
  if (s.dims.frames != 1)
    refuse(operator_prefix(name), "conv1d takes a source of one frame; tensor [" + s.name + "] has " +
                                      std::to_string(s.dims.frames) + " frames (window_conv convolves along time)");
  check_conv(name, s, conv, s.dims.positions);
  if (conv.stride != 1 && state.cpu_layout == CpuLayout::ncft) refuse(operator_prefix(name), kStrideNcft);

  const Dims out{1, (s.dims.positions - conv.kernel) / conv.stride + 1, conv.out_channels};
  if (s.dims.positions > 1 && !state.row_widening && s.physical.channels % kGnaInputChannelGroup != 0) {
    // Rather than widening the source on the CPU, its convolution writes it
    // wide, if it can.
    BuilderState trial = state;
    if (repad_producer(trial, s.name)) {
      Declaration d;
      plan_conv(trial, name, trial.tensors[trial.index.at(s.name)], conv, KernelAxis::Positions, true, out, d);
      commit(trial, std::move(d));
      state = std::move(trial);
      return tensor(name);
    }
  }
  Declaration d;
  plan_conv(state, name, s, conv, KernelAxis::Positions, true, out, d);
  commit(state, std::move(d));
  return tensor(name);
}

Tensor GraphBuilder::window_conv(const std::string& name, const Tensor& window, const Conv& conv) {
  BuilderState& state = checked(m_state);
  const PlannedTensor& s = source_tensor(state, name, window);
  check_conv(name, s, conv, s.dims.frames);
  if (conv.kernel != s.dims.frames) refuse(operator_prefix(name), kWindowKernel);
  if (conv.stride != 1) refuse(operator_prefix(name), kWindowStride);
  // A window of more than 8 frames cannot be transposed on the accelerator:
  // it runs on the CPU (its constants there alone), its channels left as
  // they are.
  const bool too_long = conv.kernel > kGnaMaxWindow;
  // The window's frames cannot be widened one by one on the accelerator
  // (history() widens a one-position source before it is windowed); a
  // window of one frame and one position (a kernel of 1) is widened by a copy
  // as conv1d's source is.
  const bool single = s.dims.frames == 1 && (s.dims.positions == 1 || state.row_widening);
  const bool padded = !too_long && (single || s.physical.channels % kGnaInputChannelGroup == 0);

  Declaration d;
  const Dims out{1, s.dims.positions, conv.out_channels};
  plan_conv(state, name, s, conv, KernelAxis::Frames, padded, out, d, too_long);
  commit(state, std::move(d));
  return tensor(name);
}

Tensor GraphBuilder::activation(const std::string& name, const Tensor& src, Act act, Scale out_scale,
                                float negative_slope) {
  ActParams params;
  params.negative_slope = negative_slope;
  return activation(name, src, act, out_scale, params);
}

Tensor GraphBuilder::activation(const std::string& name, const Tensor& src, Act act, Scale out_scale,
                                float negative_slope, float clip_min, float clip_max) {
  ActParams params;
  params.negative_slope = negative_slope;
  params.clip_min = clip_min;
  params.clip_max = clip_max;
  return activation(name, src, act, out_scale, params);
}

Tensor GraphBuilder::activation(const std::string& name, const Tensor& src, Act act, Scale out_scale,
                                const ActParams& params) {
  const PlannedTensor& s = source_tensor(checked(m_state), name, src);
  Conv unit = diagonal_conv(std::vector<float>(static_cast<std::size_t>(s.dims.channels), 1.0f), act, out_scale);
  unit.negative_slope = params.negative_slope;
  unit.clip_min = params.clip_min;
  unit.clip_max = params.clip_max;
  unit.elu_alpha = params.elu_alpha;
  unit.hard_alpha = params.hard_alpha;
  unit.hard_beta = params.hard_beta;
  return conv1d(name, src, unit);
}

Tensor GraphBuilder::prelu(const std::string& name, const Tensor& src, const std::vector<float>& slopes,
                           Scale out_scale) {
  const PlannedTensor& s = source_tensor(checked(m_state), name, src);
  const std::size_t channels = static_cast<std::size_t>(s.dims.channels);
  if (slopes.size() == 1) {
    ActParams params;
    params.negative_slope = slopes[0];
    return activation(name, src, Act::PRelu, out_scale, params);
  }
  if (slopes.size() != channels)
    refuse(operator_prefix(name), "prelu needs one slope or one per channel (" + std::to_string(channels) + "), got " +
                                      std::to_string(slopes.size()));
  check_scale(operator_prefix(name), "out_scale", out_scale);
  std::vector<float> keep(channels);  // 1 - a: what relu(-x) adds back to x
  float largest = 1.0f;
  bool non_negative = true;
  for (std::size_t c = 0; c < channels; ++c) {
    if (!std::isfinite(slopes[c])) refuse(operator_prefix(name), "prelu slopes must be finite");
    keep[c] = 1.0f - slopes[c];
    largest = std::max(largest, std::fabs(keep[c]));
    non_negative = non_negative && keep[c] >= 0.0f;
  }
  // (1 - a) * relu(-x) holds at most max |1 - a| times x's range.
  const Scale part_scale(src.scale / largest);
  GraphBuilder trial(*this);
  Tensor part;
  if (non_negative) {
    // relu(-(1 - a) x) = (1 - a) relu(-x) for 1 - a >= 0: one convolution.
    std::vector<float> diagonal(channels);
    for (std::size_t c = 0; c < channels; ++c) diagonal[c] = -keep[c];
    part = trial.conv1d(name + ".neg", src, diagonal_conv(diagonal, Act::Relu, part_scale));
  } else {
    const Tensor negated =
        trial.conv1d(name + ".neg", src, diagonal_conv(std::vector<float>(channels, -1.0f), Act::Relu, Scale(src.scale)));
    part = trial.conv1d(name + ".scaled", negated, diagonal_conv(keep, Act::Identity, part_scale));
  }
  AddSpec sum;
  sum.out_scale = out_scale;
  const Tensor out = trial.add(name, src, part, sum);
  *this = std::move(trial);
  return out;
}

}  // namespace builder
}  // namespace quorvex
