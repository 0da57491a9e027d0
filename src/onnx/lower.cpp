// Frame mode: one execution is one inference; every value is a frame
// {1, L, C} and a convolution along L is a Conv1D after a Pad1D copy that
// holds its pads. Stream mode: one execution is one time step; every value
// is one frame {1, 1, C} that lags the input by a delay d, a convolution is a
// time history of K frames and a window convolution, and Add's branches are
// brought to the same delay with delay chains.
#include "lower.h"

#include <quorvex/quantisation.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

namespace policy = builder::quantisation;
constexpr double kInt16Limit = policy::kInt16Max;
constexpr double kInt32Limit = policy::kInt32Max;
constexpr int kMaxWindow = kWindowTaps;
// Stream outputs behind the latest one are read through delayed copies: the
// copy takes the output's name, the tensor the graph computes it in this suffix.
constexpr const char* kUnitSuffix = ".unit";
constexpr const char* kAlignedSuffix = ".aligned";
constexpr const char* kUnalignedSuffix = ".unaligned";

[[noreturn]] void refuse(const Layer& layer, const std::string& what) {
  throw ImportError("node '" + layer.node + "' (" + layer.op_type + "): " + what);
}

int root_of(const Net& net, int v) {
  while (net.values[static_cast<std::size_t>(v)].alias >= 0) v = net.values[static_cast<std::size_t>(v)].alias;
  return v;
}

float abs_max(float lo, float hi) { return std::max(std::fabs(lo), std::fabs(hi)); }

float activation_scale(float max_abs) { return policy::activation_scale(max_abs); }

float headroom_db(double max_abs, double scale, double limit) {
  const double used = max_abs * scale;
  if (!(used > 0.0)) return std::numeric_limits<float>::infinity();
  return static_cast<float>(20.0 * std::log10(limit / used));
}

builder::Act builder_act(Act act) {
  switch (act) {
    case Act::Relu:
      return builder::Act::Relu;
    case Act::Sigmoid:
      return builder::Act::Sigmoid;
    case Act::Tanh:
      return builder::Act::Tanh;
    case Act::Clip:
      return builder::Act::Clip;
    case Act::Abs:
      return builder::Act::Abs;
    case Act::Sign:
      return builder::Act::Sign;
    case Act::Softsign:
      return builder::Act::Softsign;
    case Act::Exp:
      return builder::Act::Exp;
    case Act::Log:
      return builder::Act::Log;
    case Act::Silu:
      return builder::Act::Silu;
    case Act::HardSwish:
      return builder::Act::HardSwish;
    case Act::Mish:
      return builder::Act::Mish;
    case Act::Gelu:
      return builder::Act::Gelu;
    case Act::Elu:
      return builder::Act::Elu;
    case Act::Softplus:
      return builder::Act::Softplus;
    case Act::Erf:
      // Refused before the lowering (missing_builder_kind).
      throw std::invalid_argument(std::string(act_name(act)) + ": no table of the graph builder");
    case Act::None:
      break;
  }
  return builder::Act::Identity;
}

}  // namespace

const char* missing_builder_kind(const Layer& layer) {
  switch (layer.act) {
    case Act::HardSwish:
      // The builder's HardSwish is x * HardSigmoid(x) of alpha 1/6, beta 1/2.
      return std::fabs(layer.act_alpha * 6.0f - 1.0f) < 1e-6f && layer.act_beta == 0.5f ? nullptr : "x * HardSigmoid(x) of another alpha or beta than 1/6 and 1/2";
    case Act::Erf:
      return act_name(layer.act);
    default:
      return nullptr;
  }
}

namespace {

// The accumulator values a searched or clipping table spans, which must fit
// 32 bits at the accumulator's scale as the largest observed value does (the
// builder's ranges: Sigmoid +-10, Tanh +-5, Softsign +-10, Exp where its
// output leaves 16 bits, Clip its bounds up to the output's reach).
double table_span(const Layer& layer, double out_scale) {
  switch (layer.act) {
    case Act::Sigmoid: return policy::kSigmoidTableSpan;
    case Act::Tanh: return policy::kTanhTableSpan;
    case Act::Softsign: return policy::kSoftsignTableSpan;
    case Act::Exp: {
      const double lower = std::log(out_scale);
      return std::max(std::fabs(lower), std::fabs(std::log(static_cast<double>(kInt16Limit)) - lower));
    }
    case Act::Silu:
    case Act::HardSwish:
    case Act::Mish:
    case Act::Gelu:
    case Act::Elu:
    case Act::Softplus:
      // Fitted inside the output's 16-bit reach.
      return policy::kInt16Magnitude / out_scale;
    case Act::Clip: {
      const double reach = policy::kInt16Magnitude / out_scale;
      return std::max(std::min(std::fabs(static_cast<double>(layer.clip_min)), reach),
                      std::min(std::fabs(static_cast<double>(layer.clip_max)), reach));
    }
    default: return 0.0;
  }
}

class Lowering {
 public:
  Lowering(const Net& net, Mode mode, const Ranges& ranges, Windows windows, int streams)
      : m_net(net), m_mode(mode), m_ranges(ranges), m_windows(windows), m_streams(streams) {
    m_out.graph = builder::GraphBuilder("onnx", mode == Mode::Frame ? builder::CpuLayout::nctf : builder::CpuLayout::ncft);
    // Parallel streams are the positions of every frame; each is widened
    // row by row on the accelerator as one stream's frame is.
    if (streams > 1) m_out.graph.set_row_widening(true);
    m_tensors.resize(net.values.size());
    m_delay.assign(net.values.size(), 0);
    m_exact_from.assign(net.values.size(), 0);
  }

  Lowered run() {
    const Value& in = m_net.values[static_cast<std::size_t>(m_net.input)];
    const builder::Dims dims =
        m_mode == Mode::Frame ? builder::Dims{1, in.length, in.channels} : builder::Dims{1, m_streams, in.channels};
    set(m_net.input, m_out.graph.input(in.name, dims, builder::Scale(scale_of(m_net.input))));
    m_out.input = {in.name, m_mode == Mode::Frame ? in.onnx_shape : std::vector<std::int64_t>{m_streams, in.channels}};
    for (std::size_t l = 0; l < m_net.layers.size(); ++l) {
      const Layer& layer = m_net.layers[l];
      // The builder's refusals (an accelerator-only activation on channels
      // the accelerator does not take, scales no table can bridge) name the
      // quorvex operator; the importer's name the ONNX node.
      try {
        switch (layer.kind) {
          case LayerKind::Conv:
            m_mode == Mode::Frame ? frame_conv(l) : stream_conv(l);
            break;
          case LayerKind::Add:
            add(layer);
            break;
          case LayerKind::Pad:
            pad(layer);
            break;
          case LayerKind::PRelu:
            prelu(layer);
            break;
          case LayerKind::BatchNorm:
          case LayerKind::Bias:
          case LayerKind::Act:
          case LayerKind::Scale:
          case LayerKind::Mean:
          case LayerKind::MaxPool:  // kinds of nets over maps (map_lower.cpp)
          case LayerKind::AvgPool:
          case LayerKind::MeanRows:
          case LayerKind::MeanTime:
          case LayerKind::MaxTime:
          case LayerKind::Gemm:
            refuse(layer, "left unfolded by the passes");
        }
      } catch (const std::invalid_argument& e) {
        refuse(layer, e.what());
      }
      report_value(layer.output);
    }
    report_value(m_net.input, true);
    finish_outputs();
    return std::move(m_out);
  }

 private:
  float scale_of(int v) const {
    const auto r = static_cast<std::size_t>(root_of(m_net, v));
    return activation_scale(abs_max(m_ranges.value_min[r], m_ranges.value_max[r]));
  }

  const builder::Tensor& tensor(int v) const { return m_tensors[static_cast<std::size_t>(root_of(m_net, v))]; }

  // What a frame-mode Pad copies from `v`. The graph input keeps the host's
  // channels; when they are not a multiple of what the accelerator's
  // convolutions take, the builder widens the padded copy on the CPU between
  // two accelerator steps. The input goes through a unit step on the
  // accelerator first instead (widened where it arrives), so that the
  // execution stays one accelerator group.
  builder::Tensor padded_source(int v) {
    const builder::Tensor& t = tensor(v);
    const Value& in = m_net.values[static_cast<std::size_t>(m_net.input)];
    if (root_of(m_net, v) != m_net.input || in.channels % policy::kInputChannelGroup == 0 || in.length == 1) return t;
    if (m_unit_input.name.empty()) {
      m_unit_input = m_out.graph.activation(in.name + kUnitSuffix, t, builder::Act::Identity, builder::Scale(t.scale));
      m_out.graph.note_added_step(m_unit_input.name, builder::StepKind::Unit,
                                  "the input's " + std::to_string(in.channels) +
                                      " channels go onto the accelerator where they arrive, so that its padded copy is "
                                      "widened there and the execution stays one accelerator group");
    }
    return m_unit_input;
  }
  int delay(int v) const { return m_delay[static_cast<std::size_t>(root_of(m_net, v))]; }
  int exact_from(int v) const { return m_exact_from[static_cast<std::size_t>(root_of(m_net, v))]; }
  void set(int v, builder::Tensor t) { m_tensors[static_cast<std::size_t>(v)] = std::move(t); }

  builder::Conv conv_spec(std::size_t l, float in_scale) {
    const Layer& layer = m_net.layers[l];
    builder::Conv conv;
    conv.out_channels = layer.out_channels;
    conv.kernel = layer.kernel;
    conv.stride = layer.stride;
    conv.weights = layer.weights;
    conv.bias = layer.bias;
    conv.activation = builder_act(layer.act);
    conv.negative_slope = layer.negative_slope;
    conv.clip_min = layer.clip_min;
    conv.clip_max = layer.clip_max;
    conv.elu_alpha = layer.act == Act::Elu ? layer.act_alpha : 1.0f;
    conv.out_scale = builder::Scale(scale_of(layer.output));
    float w_max = 0.0f;
    for (float w : layer.weights) w_max = std::max(w_max, std::fabs(w));
    const double acc = abs_max(m_ranges.acc_min[l], m_ranges.acc_max[l]);
    // A table's own input range must fit the accumulator too.
    const double acc_span = std::max(acc, table_span(layer, conv.out_scale.value));
    conv.weight_scale = builder::Scale(static_cast<float>(policy::weight_scale(w_max, acc_span, in_scale)));
    TensorReport r;
    r.name = m_net.values[static_cast<std::size_t>(layer.output)].name + " (accumulator)";
    r.scale = static_cast<float>(in_scale * static_cast<double>(conv.weight_scale.value));
    r.observed_min = m_ranges.acc_min[l];
    r.observed_max = m_ranges.acc_max[l];
    r.headroom_db = headroom_db(acc, r.scale, kInt32Limit);
    r.accumulator = true;
    m_out.tensors.push_back(r);
    return conv;
  }

  void frame_conv(std::size_t l) {
    const Layer& layer = m_net.layers[l];
    builder::Tensor src = tensor(layer.inputs[0]);
    const std::string& name = m_net.values[static_cast<std::size_t>(layer.output)].name;
    if (elementwise_depthwise(layer) && src.dims.frames == 1 && depthwise_frame_conv(l, src)) return;
    if (dilated_taps(layer) > 0 && src.dims.frames == 1 && dilated_frame_conv(l, src)) return;
    if (layer.pad_left > 0 || layer.pad_right > 0) {
      src = m_out.graph.pad(name + ".pad", padded_source(layer.inputs[0]), layer.pad_left, layer.pad_right);
    }
    const builder::Tensor out = m_out.graph.conv1d(name, src, conv_spec(l, src.scale));
    record(layer, name, out.dims.positions);
    set(layer.output, out);
  }

  void stream_conv(std::size_t l) {
    const Layer& layer = m_net.layers[l];
    const int src_v = layer.inputs[0];
    const std::string& name = m_net.values[static_cast<std::size_t>(layer.output)].name;
    const int d_out = delay(src_v) + layer.kernel - 1 - layer.pad_left;
    if (d_out < 0) {
      refuse(layer, "left pad of " + std::to_string(layer.pad_left) + " for a kernel of " + std::to_string(layer.kernel) +
                        " would need frames from the future in stream mode");
    }
    if (elementwise_depthwise(layer)) {
      set(layer.output, depthwise_stream_conv(l));
    } else if (layer.kernel > kMaxWindow && m_windows == Windows::Split) {
      set(layer.output, split_window_conv(l));
    } else {
      builder::Tensor window = tensor(src_v);
      if (layer.kernel > 1) window = m_out.graph.history(name + ".hist", window, layer.kernel);
      set(layer.output, m_out.graph.window_conv(name, window, conv_spec(l, window.scale)));
      record(layer, name, m_streams);
    }
    const int e_in = exact_from(src_v);
    m_delay[static_cast<std::size_t>(layer.output)] = d_out;
    // Before its first real frame a convolution shows act(bias), not the
    // zeros its consumers' pads stand for; garbage in its window lasts K - 1
    // frames more.
    m_exact_from[static_cast<std::size_t>(layer.output)] = std::max(d_out, e_in > 0 ? e_in + layer.kernel - 1 : 0);
  }

  // Whether a stream layer is a depthwise kernel over time (each channel
  // convolved alone: weights zero off the diagonal) that the accelerator's
  // lowering takes as element-wise Adds over the frames of a delay chain,
  // with the model's own multiply-adds instead of a block-diagonal window
  // convolution's zeros: one stream, stride 1, an activation the last Add's
  // table applies (Identity, Relu, Clip). The CPU's lowering (Whole) keeps
  // the window convolution, which both wares run.
  // In frame mode the taps are positions of the frame, and a dilated
  // kernel's gaps stay as zero taps (only dilation 1 is taken).
  bool elementwise_depthwise(const Layer& layer) const {
    if (m_mode == Mode::Frame && std::max(layer.dilation, 1) != 1) return false;
    if (m_windows != Windows::Split || m_streams != 1 || layer.kernel < 2 || layer.stride != 1 ||
        layer.in_channels != layer.out_channels || layer.in_channels < 2)
      return false;
    if (layer.act != Act::None && layer.act != Act::Clip && !(layer.act == Act::Relu && layer.negative_slope == 0.0f))
      return false;
    const auto c = static_cast<std::size_t>(layer.in_channels), k = static_cast<std::size_t>(layer.kernel);
    const auto d = static_cast<std::size_t>(std::max(layer.dilation, 1));
    if ((k - 1) % d != 0) return false;
    for (std::size_t o = 0; o < c; ++o)
      for (std::size_t i = 0; i < c; ++i)
        for (std::size_t t = 0; t < k; ++t)
          if ((o != i || t % d != 0) && layer.weights[(o * c + i) * k + t] != 0.0f) return false;
    return true;
  }

  // The output side of layer l's element-wise conv2d: bias, activation and
  // scales. The partial sums take the smaller of the output's and the
  // accumulator's scales.
  void elementwise_output(builder::Conv2d& conv, std::size_t l) const {
    const Layer& layer = m_net.layers[l];
    conv.bias = layer.bias;
    conv.activation = builder_act(layer.act);
    conv.clip_min = layer.clip_min;
    conv.clip_max = layer.clip_max;
    conv.out_scale = builder::Scale(scale_of(layer.output));
    const double acc = abs_max(m_ranges.acc_min[l], m_ranges.acc_max[l]);
    const float acc_scale = acc > 0.0 ? activation_scale(static_cast<float>(acc)) : conv.out_scale.value;
    conv.partial_scale = builder::Scale(std::min(conv.out_scale.value, acc_scale));
    conv.elementwise = true;
  }

  // `conv` over the map of the one frame `src`, tried on a copy of the graph:
  // when the builder takes it (and, with `views_only`, makes no convolution
  // of its own, which would declare its weights as NAME.w), the graph takes
  // the copy, the map's one output frame the layer's name, and *result that
  // tensor. False otherwise (the convolution's own checks name what is
  // wrong), the graph as it was.
  bool elementwise_frame_conv2d(const std::string& name, const builder::Tensor& src, const builder::Conv2d& conv,
                                bool views_only, builder::Tensor* result) {
    builder::Map map;
    map.frames.push_back(src);
    builder::GraphBuilder trial = m_out.graph;
    builder::Map out;
    try {
      out = trial.conv2d(name, map, conv);
    } catch (const std::invalid_argument&) {
      return false;
    }
    if (views_only && declared(trial, out.frames[0].name + ".w")) return false;
    m_out.graph = std::move(trial);
    m_out.graph.rename_tensor(out.frames[0].name, name);
    m_out.graph.rename_operator(out.frames[0].name, name);
    *result = m_out.graph.tensor(name);
    m_out.elementwise = true;
    return true;
  }

  // A depthwise stream kernel as the builder's element-wise conv2d over
  // time: its taps (every dilation-th of the dense kernel) summed by Adds
  // with per-channel weights, the activation in the last Add's table. The
  // partial sums take the smaller of the output's and the accumulator's
  // scales (an activation scale keeps 6 dB of headroom over its range;
  // halving it again cost 3 dB of SQNR on a depthwise-separable stream).
  builder::Tensor depthwise_stream_conv(std::size_t l) {
    const Layer& layer = m_net.layers[l];
    const std::string& name = m_net.values[static_cast<std::size_t>(layer.output)].name;
    const auto c = static_cast<std::size_t>(layer.in_channels), k = static_cast<std::size_t>(layer.kernel);
    const int d = std::max(layer.dilation, 1);
    const int taps = (layer.kernel - 1) / d + 1;
    builder::Conv2d conv;
    conv.out_channels = layer.out_channels;
    conv.groups = layer.in_channels;
    conv.kernel_frames = taps;
    conv.dilation_frames = d;
    std::int64_t zero_taps = 0;
    for (std::size_t ch = 0; ch < c; ++ch)
      for (int t = 0; t < taps; ++t) {
        const float w = layer.weights[(ch * c + ch) * k + static_cast<std::size_t>(t * d)];
        zero_taps += w == 0.0f ? 1 : 0;
        conv.weights.push_back(w);
      }
    elementwise_output(conv, l);
    const builder::Tensor out = m_out.graph.conv2d(name, tensor(layer.inputs[0]), conv);
    // Each Add of the chain: two products per channel.
    const std::int64_t macs = std::int64_t{2} * (taps - 1) * layer.in_channels;
    m_out.convolutions.push_back(
        {name, layer.node, layer.op_type, macs, macs - zero_taps, layer.in_channels, layer.out_channels});
    return out;
  }

  static bool declared(const builder::GraphBuilder& graph, const std::string& t) {
    try {
      graph.tensor(t);
      return true;
    } catch (const std::invalid_argument&) {
      return false;
    }
  }

  // A frame-mode depthwise kernel over positions as the builder's
  // element-wise conv2d over a map of one frame: per-channel weights on
  // shifted views of the (padded) frame summed by the accelerator's Adds,
  // the activation in the last Add's table. Accelerator-only; the CPU's
  // lowering (Whole) keeps the block-diagonal convolution. The builder has
  // the source's convolution write it 32-channel wide for the views where
  // it can; where it cannot (a graph input, say), false, the graph left as
  // it was for frame_conv's block-diagonal convolution.
  bool depthwise_frame_conv(std::size_t l, const builder::Tensor& src) {
    const Layer& layer = m_net.layers[l];
    const std::string& name = m_net.values[static_cast<std::size_t>(layer.output)].name;
    const auto c = static_cast<std::size_t>(layer.in_channels), k = static_cast<std::size_t>(layer.kernel);
    builder::Conv2d conv;
    conv.out_channels = layer.out_channels;
    conv.groups = layer.in_channels;
    conv.kernel_positions = layer.kernel;
    conv.pad_positions_before = layer.pad_left;
    conv.pad_positions_after = layer.pad_right;
    std::int64_t zero_taps = 0;
    for (std::size_t ch = 0; ch < c; ++ch)
      for (std::size_t t = 0; t < k; ++t) {
        const float w = layer.weights[(ch * c + ch) * k + t];
        zero_taps += w == 0.0f ? 1 : 0;
        conv.weights.push_back(w);
      }
    elementwise_output(conv, l);
    builder::Tensor result;
    if (!elementwise_frame_conv2d(name, src, conv, true, &result)) return false;
    // Each Add of the chain: two products per channel and position.
    const std::int64_t positions = result.dims.positions;
    const std::int64_t macs = std::int64_t{2} * (layer.kernel - 1) * layer.in_channels * positions;
    m_out.convolutions.push_back(
        {name, layer.node, layer.op_type, macs, macs - zero_taps * positions, layer.in_channels, layer.out_channels});
    set(layer.output, result);
    return true;
  }

  // The taps of a frame-mode dilated kernel (every dilation-th of the dense
  // kernel, the others zero) that the accelerator's lowering takes as 1-tap
  // convolutions over shifted views summed by Adds, when that costs fewer
  // multiply-adds than the dense kernel's zeros: stride 1 along the taps'
  // spacing, an activation the last Add's table applies (Identity, Relu,
  // Clip); 0 otherwise. The CPU's lowering (Whole) keeps the dense kernel.
  int dilated_taps(const Layer& layer) const {
    const int d = std::max(layer.dilation, 1);
    if (m_windows != Windows::Split || d < 2 || layer.kernel < 2 || (layer.kernel - 1) % d != 0) return 0;
    if (layer.act != Act::None && layer.act != Act::Clip && !(layer.act == Act::Relu && layer.negative_slope == 0.0f))
      return 0;
    const int taps = (layer.kernel - 1) / d + 1;
    const auto per_row = static_cast<std::size_t>(layer.kernel);
    for (std::size_t i = 0; i < layer.weights.size(); ++i)
      if (i % per_row % static_cast<std::size_t>(d) != 0 && layer.weights[i] != 0.0f) return 0;
    // Per output position: the taps' convolutions and two products per
    // channel for each Add, against the dense kernel.
    const std::int64_t taps_cost = std::int64_t{layer.out_channels} * (std::int64_t{layer.in_channels} * taps + 2 * (taps - 1));
    const std::int64_t dense_cost = std::int64_t{layer.out_channels} * layer.in_channels * layer.kernel;
    return taps_cost < dense_cost ? taps : 0;
  }

  // A frame-mode dilated kernel as the builder's element-wise conv2d over a
  // map of one frame with dilated position taps (accelerator-only; see
  // dilated_taps). Where the builder cannot take it (shifted views of a
  // frame it cannot write wide), false, the graph left as it was for
  // frame_conv's dense kernel.
  bool dilated_frame_conv(std::size_t l, const builder::Tensor& src) {
    const Layer& layer = m_net.layers[l];
    const std::string& name = m_net.values[static_cast<std::size_t>(layer.output)].name;
    const int d = std::max(layer.dilation, 1), taps = dilated_taps(layer);
    const auto k = static_cast<std::size_t>(layer.kernel);
    const std::size_t rows = layer.weights.size() / k;
    builder::Conv2d conv;
    conv.out_channels = layer.out_channels;
    conv.kernel_positions = taps;
    conv.dilation_positions = d;
    conv.stride_positions = layer.stride;
    conv.pad_positions_before = layer.pad_left;
    conv.pad_positions_after = layer.pad_right;
    std::int64_t nonzero = 0;
    for (std::size_t r = 0; r < rows; ++r)
      for (int t = 0; t < taps; ++t) {
        const float w = layer.weights[r * k + static_cast<std::size_t>(t * d)];
        nonzero += w != 0.0f ? 1 : 0;
        conv.weights.push_back(w);
      }
    elementwise_output(conv, l);
    builder::Tensor result;
    if (!elementwise_frame_conv2d(name, src, conv, false, &result)) return false;
    const std::int64_t positions = result.dims.positions;
    const std::int64_t adds = std::int64_t{2} * (taps - 1) * layer.out_channels * positions;
    m_out.convolutions.push_back({name, layer.node, layer.op_type,
                                  std::int64_t{layer.out_channels} * layer.in_channels * taps * positions + adds,
                                  nonzero * positions + adds, layer.in_channels, layer.out_channels});
    set(layer.output, result);
    return true;
  }

  // A kernel longer than the accelerator's window, as a sum of window
  // convolutions over its taps in parts of at most 8 (window_parts(): a
  // dilated kernel's parts skip its zero taps): the part of taps [k0, k1)
  // sees the input delayed by K - k1 frames. The parts carry no
  // activation; their sum gets the layer's bias (in the newest part) and
  // then its activation. A part's and a running sum's output scales come
  // from their calibration ranges (or interval bounds over the input's
  // range), the whole sum's from the layer's accumulator range.
  builder::Tensor split_window_conv(std::size_t l) {
    const Layer& layer = m_net.layers[l];
    const std::string& name = m_net.values[static_cast<std::size_t>(layer.output)].name;
    const builder::Tensor src = tensor(layer.inputs[0]);
    const auto root = static_cast<std::size_t>(root_of(m_net, layer.inputs[0]));
    const double in_max = abs_max(m_ranges.value_min[root], m_ranges.value_max[root]);
    const auto out_c = static_cast<std::size_t>(layer.out_channels), in_c = static_cast<std::size_t>(layer.in_channels);
    const auto kernel = static_cast<std::size_t>(layer.kernel);
    const double acc = abs_max(m_ranges.acc_min[l], m_ranges.acc_max[l]);
    const float sum_scale = activation_scale(static_cast<float>(acc));
    builder::Tensor sum;
    bool have_sum = false;
    const std::vector<TapRange> parts = window_parts(layer);
    for (std::size_t part_index = 0; part_index < parts.size(); ++part_index) {
      const auto k0 = static_cast<std::size_t>(parts[part_index].first);
      const auto k1 = static_cast<std::size_t>(parts[part_index].last), taps = k1 - k0;
      const bool newest = part_index + 1 == parts.size();
      builder::Conv part;
      part.out_channels = layer.out_channels;
      part.kernel = static_cast<int>(taps);
      part.weights.reserve(out_c * in_c * taps);
      double bound = 0.0, w_max = 0.0;
      for (std::size_t o = 0; o < out_c; ++o) {
        double row = newest ? std::fabs(layer.bias[o]) : 0.0;
        for (std::size_t c = 0; c < in_c; ++c) {
          for (std::size_t k = k0; k < k1; ++k) {
            const float w = layer.weights[(o * in_c + c) * kernel + k];
            part.weights.push_back(w);
            row += std::fabs(w) * in_max;
            w_max = std::max(w_max, static_cast<double>(std::fabs(w)));
          }
        }
        bound = std::max(bound, row);
      }
      const bool observed = l < m_ranges.part_max.size() && part_index < m_ranges.part_max[l].size();
      if (observed) bound = m_ranges.part_max[l][part_index];
      if (newest) part.bias = layer.bias;
      part.out_scale = builder::Scale(activation_scale(static_cast<float>(bound)));
      part.weight_scale = builder::Scale(static_cast<float>(policy::weight_scale(w_max, bound, src.scale)));
      const std::string part_name = name + ".taps" + std::to_string(k0) + "_" + std::to_string(k1);
      builder::Tensor window = src;
      if (kernel > k1) window = m_out.graph.delay(part_name + ".delay", window, static_cast<int>(kernel - k1));
      if (taps > 1) window = m_out.graph.history(part_name + ".hist", window, static_cast<int>(taps));
      // The only part left (a dilated kernel's) is the layer itself.
      const bool only = newest && !have_sum && layer.act == Act::None;
      const builder::Tensor out = m_out.graph.window_conv(only ? name : part_name, window, part);
      record(layer, only ? name : part_name, m_streams, static_cast<int>(taps), part.weights);
      if (!have_sum) {
        sum = out;
        have_sum = true;
        if (!newest) continue;
      } else {
      builder::AddSpec add_spec;
      // Partial sums before the last are bounded like the parts.
      add_spec.out_scale = builder::Scale(newest ? sum_scale
                                      : observed ? activation_scale(m_ranges.running_max[l][part_index])
                                                 : std::min(sum.scale, out.scale) / 2.0f);
        const bool last_step = newest && layer.act == Act::None;
        sum = m_out.graph.add(last_step ? name : part_name + ".sum", sum, out, add_spec);
      }
    }
    if (layer.act == Act::None) return sum;
    const builder::Tensor out = m_out.graph.activation(name, sum, builder_act(layer.act), builder::Scale(scale_of(layer.output)),
                                                       layer.negative_slope, layer.clip_min, layer.clip_max);
    // The builder's activation step is a 1 x 1 convolution with unit weights.
    m_out.convolutions.push_back({name, layer.node, layer.op_type,
                                  std::int64_t{layer.out_channels} * layer.out_channels * m_streams,
                                  std::int64_t{layer.out_channels} * m_streams, layer.out_channels, layer.out_channels});
    return out;
  }

  // A convolution the builder made for `layer`, and its multiply-adds per
  // execution (`taps`: of a part of a split kernel).
  void record(const Layer& layer, const std::string& op, int positions, int taps = 0,
              const std::vector<float>& part_weights = {}) {
    const std::int64_t k = taps > 0 ? taps : layer.kernel;
    const std::vector<float>& weights = taps > 0 ? part_weights : layer.weights;
    std::int64_t nonzero = 0;
    for (float w : weights) nonzero += w != 0.0f ? 1 : 0;
    m_out.convolutions.push_back({op, layer.node, layer.op_type,
                                  std::int64_t{layer.out_channels} * layer.in_channels * k * positions, nonzero * positions,
                                  layer.in_channels, layer.out_channels});
  }

  // `v`'s tensor `frames` steps later, and when it becomes exact.
  // `why`: what the delay aligns, for the builder's record of the step.
  builder::Tensor delayed(int v, int frames, const std::string& name, const std::string& why, int& exact) {
    exact = exact_from(v);
    if (frames <= 0) return tensor(v);
    if (exact > 0) exact += frames;
    const builder::Tensor t = m_out.graph.delay(name, tensor(v), frames);
    m_out.graph.note_added_step(t.name, builder::StepKind::Delay,
                                why + " (" + std::to_string(frames) + " frames behind)");
    return t;
  }

  void add(const Layer& layer) {
    const int a = layer.inputs[0], b = layer.inputs[1];
    const std::string& name = m_net.values[static_cast<std::size_t>(layer.output)].name;
    const int d = std::max(delay(a), delay(b));
    int exact_a = 0, exact_b = 0;
    const std::string why = "aligns the inputs of the sum [" + name + "] with each other";
    builder::Tensor ta = delayed(a, d - delay(a), name + ".align0", why, exact_a);
    builder::Tensor tb = delayed(b, d - delay(b), name + ".align1", why, exact_b);
    builder::AddSpec add_spec;
    add_spec.out_scale = builder::Scale(scale_of(layer.output));
    set(layer.output, m_out.graph.add(name, ta, tb, add_spec));
    m_delay[static_cast<std::size_t>(layer.output)] = d;
    m_exact_from[static_cast<std::size_t>(layer.output)] = std::max(exact_a, exact_b);
  }

  // One slope per channel: the builder's prelu() (a 1 x 1 convolution with
  // a Relu and an Add of the source, exact on both wares).
  void prelu(const Layer& layer) {
    const int src = layer.inputs[0];
    const auto out = static_cast<std::size_t>(layer.output);
    std::vector<float> slopes(layer.factor.begin(), layer.factor.end());
    set(layer.output, m_out.graph.prelu(m_net.values[out].name, tensor(src), slopes, builder::Scale(scale_of(layer.output))));
    m_delay[out] = delay(src);
    m_exact_from[out] = exact_from(src);
  }

  void pad(const Layer& layer) {
    const int src = layer.inputs[0];
    const auto out = static_cast<std::size_t>(layer.output);
    if (m_mode == Mode::Frame) {
      set(layer.output, m_out.graph.pad(m_net.values[out].name, padded_source(src), layer.pad_left, layer.pad_right));
      return;
    }
    // Along time, a pad only moves the stream: frame s is input frame s - left.
    const int d = delay(src) - layer.pad_left;
    if (d < 0) refuse(layer, "left pad of " + std::to_string(layer.pad_left) + " frames ahead of its input in stream mode");
    set(layer.output, tensor(src));
    m_delay[out] = d;
    m_exact_from[out] = exact_from(src);
  }

  void report_value(int v, bool front = false) {
    const auto r = static_cast<std::size_t>(root_of(m_net, v));
    TensorReport t;
    t.name = m_tensors[r].name;
    t.scale = m_tensors[r].scale;
    t.observed_min = m_ranges.value_min[r];
    t.observed_max = m_ranges.value_max[r];
    t.headroom_db = headroom_db(abs_max(t.observed_min, t.observed_max), t.scale, kInt16Limit);
    if (front) m_out.tensors.insert(m_out.tensors.begin(), t);
    else m_out.tensors.push_back(t);
  }

  void finish_outputs() {
    int d = 0;
    for (int v : m_net.outputs) d = std::max(d, delay(v));
    int warm_up = 0;
    // Per output tensor: the name the host reads it by and its first exact
    // step. Outputs that share a tensor (an Identity of another output) share
    // its delayed copy too.
    std::map<std::string, std::pair<std::string, int>> aligned;
    std::vector<std::string> read_names;
    for (int v : m_net.outputs) {
      const Value& value = m_net.values[static_cast<std::size_t>(v)];
      const std::string name = tensor(v).name;
      auto known = aligned.find(name);
      if (known == aligned.end()) {
        int exact = 0;
        const builder::Tensor t =
            delayed(v, d - delay(v), name + kAlignedSuffix, "aligns output [" + name + "] with the latest output", exact);
        std::string read = t.name;
        // Hosts ask for outputs by their ONNX names, so the aligned copy
        // takes the name; the graph input keeps its own, as hosts write it.
        if (t.name != name && name != m_out.input.name) {
          m_out.graph.rename_tensor(name, name + kUnalignedSuffix);
          m_out.graph.rename_tensor(t.name, name);
          read = name;
        }
        known = aligned.emplace(name, std::make_pair(read, exact)).first;
      }
      warm_up = std::max(warm_up, known->second.second);
      IoTensor io;
      io.name = known->second.first;
      // An output that names another tensor (an Identity of another output,
      // a Flatten of a convolution's) is a copy under its own ONNX name, so
      // that every output is there by the name the model gives it.
      if (value.name != io.name && std::find(read_names.begin(), read_names.end(), value.name) == read_names.end()) {
        m_out.graph.pad(value.name, m_out.graph.tensor(io.name), 0, 0);
        m_out.graph.note_added_step(value.name, builder::StepKind::Copy,
                                    "output [" + value.name + "] under its own ONNX name, a copy of [" + io.name + "]");
        io.name = value.name;
      }
      if (std::find(read_names.begin(), read_names.end(), io.name) == read_names.end()) read_names.push_back(io.name);
      io.shape = m_mode == Mode::Frame ? value.onnx_shape : std::vector<std::int64_t>{m_streams, value.channels};
      m_out.outputs.push_back(io);
      m_out.output_values.push_back(v);
    }
    // Only what the host reads is cropped to the model's channels; the
    // padded tensors between stay wide, as the next convolution takes them.
    m_out.graph.set_outputs(read_names);
    m_out.delay = m_mode == Mode::Stream ? d : 0;
    m_out.warm_up = m_mode == Mode::Stream ? warm_up : 0;
  }

  const Net& m_net;
  Mode m_mode;
  const Ranges& m_ranges;
  Windows m_windows;
  int m_streams;  // stream mode: parallel streams, the positions of a frame
  Lowered m_out;
  std::vector<builder::Tensor> m_tensors;  // per root value
  std::vector<int> m_delay;                // stream mode: frames behind the input
  std::vector<int> m_exact_from;           // stream mode: first step it equals the model
  builder::Tensor m_unit_input;            // frame mode: the input through a unit step, once made
};

// The largest |act(x)| for |x| <= acc.
double activation_bound(const Layer& layer, double acc) {
  switch (layer.act) {
    case Act::Sigmoid:
    case Act::Tanh:
    case Act::Sign:
    case Act::Softsign:
      return 1.0;
    case Act::Clip:
      return std::min(acc, std::max(std::fabs(static_cast<double>(layer.clip_min)), std::fabs(static_cast<double>(layer.clip_max))));
    case Act::Exp:
      return std::min(std::exp(acc), static_cast<double>(std::numeric_limits<float>::max()));
    case Act::Log:
      // Inputs below the table's first point (4 integer units of an
      // accumulator of about 2^30 / acc) give its lowest output.
      return std::max(std::fabs(std::log(std::max(acc, 1e-30))), std::fabs(std::log(4.0 * std::max(acc, 1e-30) / policy::kAccumulatorTarget)));
    case Act::Relu:
      return acc * std::max(1.0, std::fabs(static_cast<double>(layer.negative_slope)));
    case Act::Erf:
      return std::min(acc, 1.0);
    case Act::Elu:
      return std::max(acc, std::fabs(static_cast<double>(layer.act_alpha)));
    case Act::Softplus:
      return acc + std::log(2.0);
    case Act::Silu:
    case Act::HardSwish:
    case Act::Mish:
    case Act::Gelu:
    case Act::Abs:
    case Act::None:
      break;
  }
  return acc;
}

}  // namespace

Lowered lower(const Net& net, Mode mode, const Ranges& ranges, Windows windows, int streams) {
  return Lowering(net, mode, ranges, windows, streams).run();
}

Ranges interval_ranges(const Net& net, float range) {
  Ranges r;
  r.value_min.assign(net.values.size(), 0.0f);
  r.value_max.assign(net.values.size(), 0.0f);
  r.acc_min.assign(net.layers.size(), 0.0f);
  r.acc_max.assign(net.layers.size(), 0.0f);
  std::vector<double> bound(net.values.size(), 0.0);
  bound[static_cast<std::size_t>(net.input)] = range;
  auto follow_aliases = [&] {
    for (std::size_t v = 0; v < net.values.size(); ++v) {
      if (net.values[v].alias >= 0) bound[v] = bound[static_cast<std::size_t>(net.values[v].alias)];
    }
  };
  follow_aliases();
  std::vector<bool> non_negative(net.values.size(), false);
  for (std::size_t l = 0; l < net.layers.size(); ++l) {
    const Layer& layer = net.layers[l];
    const double in = bound[static_cast<std::size_t>(layer.inputs[0])];
    const auto out = static_cast<std::size_t>(layer.output);
    switch (layer.kind) {
      case LayerKind::Conv: {
        const std::size_t per_out = layer.weights.size() / static_cast<std::size_t>(layer.out_channels);
        double acc = 0.0;
        for (std::size_t o = 0; o < static_cast<std::size_t>(layer.out_channels); ++o) {
          double sum = std::fabs(layer.bias[o]);
          for (std::size_t i = 0; i < per_out; ++i) sum += std::fabs(layer.weights[o * per_out + i]) * in;
          acc = std::max(acc, sum);
        }
        r.acc_min[l] = static_cast<float>(-acc);
        r.acc_max[l] = static_cast<float>(acc);
        bound[out] = activation_bound(layer, acc);
        non_negative[out] = layer.act == Act::Sigmoid || layer.act == Act::Abs || layer.act == Act::Exp || layer.act == Act::Softplus ||
                            (layer.act == Act::Relu && layer.negative_slope == 0.0f) ||
                            (layer.act == Act::Clip && layer.clip_min >= 0.0f);
        break;
      }
      case LayerKind::Add:
        bound[out] = in + bound[static_cast<std::size_t>(layer.inputs[1])];
        break;
      case LayerKind::PRelu: {
        double slope = 1.0;
        for (double a : layer.factor) slope = std::max(slope, std::fabs(a));
        bound[out] = in * slope;
        break;
      }
      case LayerKind::Pad:
      case LayerKind::BatchNorm:  // folded before the ranges are taken
      case LayerKind::Bias:
      case LayerKind::Act:
      case LayerKind::Scale:
      case LayerKind::Mean:
      case LayerKind::MaxPool:  // kinds of nets over maps, never here
      case LayerKind::AvgPool:
      case LayerKind::MeanRows:
      case LayerKind::MeanTime:
      case LayerKind::MaxTime:
      case LayerKind::Gemm:
        bound[out] = in;
        break;
    }
    follow_aliases();
  }
  for (std::size_t v = 0; v < net.values.size(); ++v) {
    r.value_max[v] = static_cast<float>(bound[v]);
    r.value_min[v] = non_negative[v] ? 0.0f : static_cast<float>(-bound[v]);
  }
  return r;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
