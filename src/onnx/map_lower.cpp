// The maps' lowering (see map_ir.h): nodes over maps onto the graph
// builder's 2-D calls, as maps of frames (frame mode) or streams of one
// (C, H) frame per step (stream mode).
#include "map_ir.h"

#include <quorvex/quantisation.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {
namespace maps {
namespace {

float activation_scale(double max_abs) { return builder::quantisation::activation_scale(max_abs); }

builder::Conv2d conv_spec(const MNode& m) {
  builder::Conv2d c;
  c.out_channels = m.oc;
  c.groups = m.group;
  c.kernel_frames = m.kh;
  c.kernel_positions = m.kw;
  c.stride_frames = m.sh;
  c.stride_positions = m.sw;
  c.dilation_frames = m.dh;
  c.pad_frames_before = m.h0;
  c.pad_frames_after = m.h1;
  c.pad_positions_before = m.w0;
  c.pad_positions_after = m.w1;
  c.weights.assign(m.weights.begin(), m.weights.end());
  c.bias.assign(m.bias.begin(), m.bias.end());
  c.activation = m.act;
  c.negative_slope = static_cast<float>(m.slope);
  c.clip_min = static_cast<float>(m.cmin);
  c.clip_max = static_cast<float>(m.cmax);
  return c;
}

// The same kernel with frames and positions swapped (stream mode: W is time).
builder::Conv2d transposed(const MNode& m) {
  builder::Conv2d c = conv_spec(m);
  std::swap(c.kernel_frames, c.kernel_positions);
  std::swap(c.stride_frames, c.stride_positions);
  c.dilation_frames = m.dw;
  c.pad_frames_before = m.w0;
  c.pad_frames_after = m.w1;
  c.pad_positions_before = m.h0;
  c.pad_positions_after = m.h1;
  const int ipg = m.ic / m.group;
  for (int o = 0; o < m.oc; ++o)
    for (int i = 0; i < ipg; ++i)
      for (int p = 0; p < m.kh; ++p)
        for (int q = 0; q < m.kw; ++q)
          c.weights[((static_cast<std::size_t>(o) * ipg + i) * m.kw + q) * m.kh + p] =
              static_cast<float>(m.weights[((static_cast<std::size_t>(o) * ipg + i) * m.kh + p) * m.kw + q]);
  return c;
}

// A stream value: its tensor, and where the model's times lie in the steps:
// time tau is at step tau x rate + delay; from model time `valid` on it is
// the whole-sequence model's (before, the left padding differs), and `exact`
// when the steps before its delay hold zeros (the graph input's).
struct StreamValue {
  builder::Tensor tensor;
  int rate = 1;
  int delay = 0;
  int valid = 0;
  bool exact = false;
};

std::string frame_name(const std::string& name, std::size_t k) { return name + ".t" + std::to_string(k); }

int ceil_div(int a, int b) { return a <= 0 ? 0 : (a + b - 1) / b; }

class MapLowering {
 public:
  MapLowering(const MNet& net, const std::vector<int>& alias_root, const ImportOptions& options,
              const std::vector<double>& value_max, const std::vector<double>& acc_max, bool accelerator)
      : m_net(net), m_root(alias_root), m_options(options), m_value_max(value_max), m_acc_max(acc_max),
        m_accelerator(accelerator) {}

  MapImport run() {
    // Readers of each value, for an activation that the accelerator's Add
    // takes into its own table.
    for (const MNode& m : m_net.nodes)
      if (!m.dead)
        for (int i : m.in) ++m_readers[m_root[static_cast<std::size_t>(i)]];
    for (int o : m_net.outputs) ++m_readers[m_root[static_cast<std::size_t>(o)]];
    MapImport out;
    builder::GraphBuilder& b = out.graph;
    const MValue& in = m_net.values[static_cast<std::size_t>(m_net.input)];
    const bool frame = m_options.mode == Mode::Frame;
    const int w = m_net.input_w;
    if (frame && w <= 0) throw ImportError("the input's W (time) axis is dynamic: give the frame length (--length)");
    const builder::Tensor x =
        b.input(in.name, frame ? builder::Dims{in.h, w, in.c} : builder::Dims{1, in.h, in.c}, scale_of(m_net.input));
    out.input.name = in.name;
    if (m_net.input_3d)
      out.input.shape = frame ? std::vector<std::int64_t>{1, in.h == 1 ? in.c : in.h, w}
                              : std::vector<std::int64_t>{1, in.h == 1 ? in.c : in.h};
    else
      out.input.shape = frame ? std::vector<std::int64_t>{1, in.c, in.h, w} : std::vector<std::int64_t>{1, in.c, in.h};
    m_input = x;
    for (const MNode& m : m_net.nodes)
      if (!m.dead) frame ? lower_frame(b, m) : lower_stream(b, m);

    std::vector<std::string> names;
    for (int o : m_net.outputs) {
      const int v = m_root[static_cast<std::size_t>(o)];
      const std::string& onnx_name = m_net.values[static_cast<std::size_t>(o)].name;
      builder::Tensor t;
      if (frame) {
        const builder::Map& map = m_maps.at(v);
        if (map.frames.size() != 1)
          throw ImportError("graph output '" + onnx_name + "': an output of " + std::to_string(map.frames.size()) +
                            " frames (H > 1) is not read; flatten it through a Gemm or pool it");
        t = map.frames[0];
      } else {
        const StreamValue& s = m_streams.at(v);
        t = s.tensor;
        out.report.delay = s.delay;
        out.report.rate = s.rate;
        out.report.warm_up = s.valid * s.rate + s.delay;
      }
      if (t.name != onnx_name) {
        b.rename_tensor(t.name, onnx_name);
        t = b.tensor(onnx_name);
      }
      names.push_back(onnx_name);
      IoTensor io;
      io.name = onnx_name;
      const MValue& ov = m_net.values[static_cast<std::size_t>(o)];
      if (ov.flat)
        io.shape = {1, t.dims.channels * t.dims.positions};
      else
        io.shape = frame ? std::vector<std::int64_t>{1, t.dims.channels, 1, t.dims.positions}
                         : std::vector<std::int64_t>{1, t.dims.channels, t.dims.positions};
      if (m_net.input_3d && !ov.flat && frame) io.shape = {1, t.dims.channels, t.dims.positions};
      if (m_net.input_3d && !ov.flat && !frame && t.dims.positions == 1) io.shape = {1, t.dims.channels};
      out.outputs.push_back(io);
    }
    b.set_outputs(names);
    out.report.mode = m_options.mode;
    for (std::size_t v = 0; v < m_net.values.size(); ++v) {
      if (m_root[v] != static_cast<int>(v) || m_scales.count(static_cast<int>(v)) == 0) continue;
      TensorReport t;
      t.name = m_net.values[v].name;
      t.scale = m_scales.at(static_cast<int>(v));
      t.observed_min = static_cast<float>(-m_value_max[v]);
      t.observed_max = static_cast<float>(m_value_max[v]);
      t.headroom_db = m_value_max[v] > 0.0 ? static_cast<float>(20.0 * std::log10(builder::quantisation::kInt16Max / (m_value_max[v] * t.scale)))
                                           : std::numeric_limits<float>::infinity();
      out.report.tensors.push_back(t);
    }
    out.cpu_layers = m_cpu_layers;
    return out;
  }

 private:
  std::vector<CpuLayer> m_cpu_layers;  // convolutions lowered whole on the CPU at the input
  // The input as a map of frames (widened on the CPU where it arrives),
  // made when a node other than an input convolution reads it.
  const builder::Map& map_of(builder::GraphBuilder& b, int v) {
    if (v == m_net.input && m_maps.count(v) == 0) m_maps[v] = b.frames(m_input.name + ".map", m_input);
    return m_maps.at(v);
  }
  const StreamValue& stream_of(builder::GraphBuilder& b, int v) {
    if (v == m_net.input && m_streams.count(v) == 0) {
      StreamValue s;
      // A frame of one position is widened by the accelerator's copies where
      // a convolution reads it; a frame of several positions on the CPU.
      s.tensor = m_input.dims.positions == 1 ? m_input : b.frames(m_input.name + ".map", m_input).frames[0];
      s.exact = true;
      m_streams[v] = s;
    }
    return m_streams.at(v);
  }
  // A convolution of the input gathers its kernel windows into channels
  // where that takes fewer multiply-adds than widening the input's channels
  // to 32 for every tap.
  bool gathers(const MNode& m, bool frame) const {
    if (in(m, 0) != m_net.input) return false;
    const int c = m_net.values[static_cast<std::size_t>(m_net.input)].c;
    const int taps = frame ? m.kh * m.kw : m.kh;
    const auto up = [](int v) { return (v + 31) / 32 * 32; };
    return taps > 1 && up(c * taps) < up(c) * taps;
  }

  // A gathering convolution (above) that runs whole on the CPU where the
  // input arrives, on the accelerator's ware: where more than half of the
  // gathered channels the accelerator takes (widened to 32) would be zeros,
  // as for an input of one channel.
  bool on_cpu(const MNode& m, bool frame) const {
    if (!m_accelerator || !gathers(m, frame) || m.group != 1 ||
        (m.act != Act::Identity && !(m.act == Act::Relu && m.slope == 0.0)))
      return false;
    const int gathered = m_net.values[static_cast<std::size_t>(m_net.input)].c * (frame ? m.kh * m.kw : m.kh);
    return (gathered + 31) / 32 * 32 > 2 * gathered;
  }

  // The Relu or Clip that alone reads an Add's output, which the
  // accelerator's Add applies itself; null otherwise (and on the CPU).
  const MNode* fused_act(const MNode& add) {
    if (!m_accelerator || m_readers[add.out] != 1) return nullptr;
    for (const MNode& m : m_net.nodes)
      if (!m.dead && m.kind == Kind::Act && in(m, 0) == add.out &&
          (m.act == Act::Clip || (m.act == Act::Relu && m.slope == 0.0))) {
        m_fused.insert(&m);
        return &m;
      }
    return nullptr;
  }

  // Whether the one reader of `value` takes a map of strided positions.
  bool reads_strided(int value) {
    if (m_readers[value] != 1) return false;
    for (const MNode& m : m_net.nodes)
      if (!m.dead && in(m, 0) == value)
        return (m.kind == Kind::Conv && m.dw == 1 && !gathers(m, true)) || m.kind == Kind::Mean || m.kind == Kind::MeanW;
    return false;
  }

  float scale_of(int v) {
    v = m_root[static_cast<std::size_t>(v)];
    const auto found = m_scales.find(v);
    if (found != m_scales.end()) return found->second;
    const float s = activation_scale(m_value_max[static_cast<std::size_t>(v)]);
    m_scales[v] = s;
    return s;
  }

  std::size_t node_index(const MNode& m) const { return static_cast<std::size_t>(&m - m_net.nodes.data()); }

  float partial_of(const MNode& m) const { return activation_scale(2.0 * m_acc_max[node_index(m)]); }

  int in(const MNode& m, int i) const { return m_root[static_cast<std::size_t>(m.in[static_cast<std::size_t>(i)])]; }

  void lower_frame(builder::GraphBuilder& b, const MNode& m) {
    const std::string& name = m_net.values[static_cast<std::size_t>(m.out)].name;
    builder::Map y;
    if (m_fused.count(&m) != 0) {
      m_maps[m.out] = m_maps.at(in(m, 0));
      return;
    }
    if (m.kind == Kind::Conv) {
      if (m.dw != 1) refuse_node(m, "dilation along W in frame mode (import in stream mode)");
      builder::Conv2d c = conv_spec(m);
      c.out_scale = scale_of(m.out);
      c.partial_scale = partial_of(m);
      c.elementwise = m_accelerator;
      c.on_cpu = on_cpu(m, true);
      if (c.on_cpu) m_cpu_layers.push_back({m.node, m.op_type, name});
      m_maps[m.out] = gathers(m, true) ? b.input_conv2d(name, m_input, c) : b.conv2d(name, map_of(b, in(m, 0)), c);
      return;
    }
    const builder::Map& x = map_of(b, in(m, 0));
    switch (m.kind) {
      case Kind::Conv: break;
      case Kind::MaxPool:
      case Kind::AvgPool: {
        builder::Pool2d p = pool_spec(m, false);
        // A Conv or mean that alone reads a pooling strided along W reads
        // the positions it needs from the pooling's every position: no
        // selection of every stride-th one.
        p.keep_positions = m_accelerator && m.sw > 1 && reads_strided(m.out);
        y = b.pool2d(name, x, p);
        m_scales[m.out] = x.frames[0].scale;
        break;
      }
      case Kind::Mean:
        m_scales[m.out] = x.frames[0].scale;
        y.frames.push_back(b.mean(name, x, builder::Scale(), m_accelerator));
        break;
      case Kind::MeanH:
        m_scales[m.out] = x.frames[0].scale;
        y.frames.push_back(b.mean_over_frames(name, x, m_accelerator));
        break;
      case Kind::MeanW:
        m_scales[m.out] = x.frames[0].scale;
        y = b.mean_over_positions(name, x, m_accelerator);
        break;
      case Kind::MaxW: {
        builder::Pool2d p;
        p.kind = builder::PoolKind::Max;
        p.kernel_positions = x.frames[0].dims.positions;
        p.elementwise = m_accelerator;
        m_scales[m.out] = x.frames[0].scale;
        y = b.pool2d(name, x, p);
        break;
      }
      case Kind::Act:
        for (std::size_t k = 0; k < x.frames.size(); ++k)
          y.frames.push_back(b.activation(frame_name(name, k), x.frames[k], m.act, scale_of(m.out),
                                          static_cast<float>(m.slope), static_cast<float>(m.cmin), static_cast<float>(m.cmax)));
        break;
      case Kind::Add: {
        const builder::Map& z = map_of(b, in(m, 1));
        builder::AddSpec sum_settings;
        sum_settings.out_scale = scale_of(m.out);
        const MNode* act = fused_act(m);
        for (std::size_t k = 0; k < x.frames.size(); ++k)
          y.frames.push_back(act != nullptr ? b.add_activation(frame_name(name, k), x.frames[k], z.frames[z.frames.size() == 1 ? 0 : k],
                                                               scale_of(act->out), act->act, static_cast<float>(act->cmin),
                                                               static_cast<float>(act->cmax))
                                            : b.add(frame_name(name, k), x.frames[k], z.frames[z.frames.size() == 1 ? 0 : k], sum_settings));
        break;
      }
      case Kind::Gemm: {
        // The whole map is its kernel: (c, h, w) is ONNX's Flatten order.
        const int frames = static_cast<int>(x.frames.size()), positions = x.frames[0].dims.positions;
        const int channels = x.frames[0].dims.channels;
        if (m.ic != frames * positions * channels)
          refuse_node(m, "B takes " + std::to_string(m.ic) + " values, the input has " +
                             std::to_string(frames * positions * channels));
        builder::Conv2d c;
        c.out_channels = m.oc;
        c.kernel_frames = frames;
        c.kernel_positions = positions;
        c.weights.assign(m.weights.begin(), m.weights.end());
        c.bias.assign(m.bias.begin(), m.bias.end());
        c.activation = m.act;
        c.negative_slope = static_cast<float>(m.slope);
        c.clip_min = static_cast<float>(m.cmin);
        c.clip_max = static_cast<float>(m.cmax);
        c.out_scale = scale_of(m.out);
        c.partial_scale = partial_of(m);
        y = b.conv2d(name, x, c);
        break;
      }
    }
    m_maps[m.out] = y;
  }

  builder::Pool2d pool_spec(const MNode& m, bool stream) const {
    builder::Pool2d p;
    p.kind = m.kind == Kind::MaxPool ? builder::PoolKind::Max : builder::PoolKind::Average;
    p.kernel_frames = stream ? m.kw : m.kh;
    p.kernel_positions = stream ? m.kh : m.kw;
    p.stride_frames = stream ? 1 : m.sh;
    p.stride_positions = stream ? m.sh : m.sw;
    p.pad_frames_before = stream ? m.w0 : m.h0;
    p.pad_frames_after = stream ? m.w1 : m.h1;
    p.pad_positions_before = stream ? m.h0 : m.w0;
    p.pad_positions_after = stream ? m.h1 : m.w1;
    p.elementwise = m_accelerator;
    return p;
  }

  void lower_stream(builder::GraphBuilder& b, const MNode& m) {
    const std::string& name = m_net.values[static_cast<std::size_t>(m.out)].name;
    if (m_fused.count(&m) != 0) {
      m_streams[m.out] = m_streams.at(in(m, 0));
      return;
    }
    const StreamValue& x = m_streams.count(in(m, 0)) != 0 || !gathers(m, false) ? stream_of(b, in(m, 0)) : m_gathered;
    StreamValue y;
    switch (m.kind) {
      case Kind::Conv:
      case Kind::MaxPool:
      case Kind::AvgPool: {
        // Along time (W): the kernel's span must not pass the current frame
        // once its left padding is taken as the delay.
        const int span = (m.kw - 1) * m.dw;
        if (m.w0 > span) refuse_node(m, "a left padding longer than the kernel's span is not causal");
        const bool conv = m.kind == Kind::Conv;
        if (conv && m.dh != 1) refuse_node(m, "dilation along H in stream mode (import in frame mode)");
        if (conv) {
          builder::Conv2d c = transposed(m);
          c.stride_frames = 1;
          c.pad_frames_before = c.pad_frames_after = 0;
          c.dilation_frames = m.dw * x.rate;
          c.out_scale = scale_of(m.out);
          c.partial_scale = partial_of(m);
          c.elementwise = m_accelerator;
          c.on_cpu = on_cpu(m, false);
          if (c.on_cpu) m_cpu_layers.push_back({m.node, m.op_type, name});
          y.tensor = gathers(m, false) ? b.input_conv2d_stream(name, m_input, c) : b.conv2d(name, x.tensor, c);
        } else {
          builder::Pool2d p = pool_spec(m, true);
          p.dilation_frames = x.rate;
          m_scales[m.out] = x.tensor.scale;
          y.tensor = b.pool2d(name, x.tensor, p);
        }
        y.rate = x.rate * m.sw;
        y.delay = (span - m.w0) * x.rate + x.delay;
        y.valid = x.exact ? 0 : ceil_div(x.valid + m.w0, m.sw);
        break;
      }
      case Kind::Act:
        y = x;
        y.exact = false;
        y.tensor = b.activation(name, x.tensor, m.act, scale_of(m.out), static_cast<float>(m.slope),
                                static_cast<float>(m.cmin), static_cast<float>(m.cmax));
        break;
      case Kind::Add: {
        StreamValue z = stream_of(b, in(m, 1));
        StreamValue a = x;
        if (a.rate != z.rate) refuse_node(m, "the two branches run at different rates (strides)");
        // The earlier branch waits for the later one.
        if (a.delay < z.delay) std::swap(a, z);
        if (a.delay > z.delay) {
          const int steps = a.delay - z.delay;
          z.tensor = b.delay(name + ".align", z.tensor, steps);
          z.delay = a.delay;
          z.valid = std::max(z.valid, 0);
        }
        builder::AddSpec sum_settings;
        sum_settings.out_scale = scale_of(m.out);
        y = a;
        y.exact = false;
        y.valid = std::max(a.valid, z.valid);
        const MNode* act = fused_act(m);
        y.tensor = act != nullptr ? b.add_activation(name, a.tensor, z.tensor, scale_of(act->out), act->act,
                                                     static_cast<float>(act->cmin), static_cast<float>(act->cmax))
                                  : b.add(name, a.tensor, z.tensor, sum_settings);
        break;
      }
      case Kind::MeanH: {
        // Frequency lies along the positions of each step's frame.
        builder::Map one;
        one.frames.push_back(x.tensor);
        y = x;
        m_scales[m.out] = x.tensor.scale;
        y.tensor = b.mean_over_positions(name, one, m_accelerator).frames[0];
        break;
      }
      case Kind::Mean:
      case Kind::MeanW:
      case Kind::MaxW:
      case Kind::Gemm:
        refuse_node(m, "over the whole time axis: not causal (import in frame mode)");
    }
    m_streams[m.out] = y;
  }

  const MNet& m_net;
  const std::vector<int>& m_root;
  const ImportOptions& m_options;
  const std::vector<double>& m_value_max;
  const std::vector<double>& m_acc_max;
  bool m_accelerator;
  std::map<int, float> m_scales;
  std::map<int, builder::Map> m_maps;
  std::map<int, StreamValue> m_streams;
  builder::Tensor m_input;
  std::map<int, int> m_readers;
  std::set<const MNode*> m_fused;
  // The graph input's stream for a convolution that reads it directly.
  StreamValue m_gathered{builder::Tensor{}, 1, 0, 0, true};
};

}  // namespace

MapImport lower_map(const MNet& net, const std::vector<int>& alias_root, const ImportOptions& options,
                    const std::vector<double>& value_max, const std::vector<double>& acc_max, bool accelerator) {
  return MapLowering(net, alias_root, options, value_max, acc_max, accelerator).run();
}

}  // namespace maps
}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
