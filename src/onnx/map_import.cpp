// The importer of models over maps (see map_import.h): the net in the maps'
// lowering form, the reference's inputs from the calibration data (or the
// input range), the lowering, the multiply-adds and the SQNR of the
// accelerator's build. The lowering form is map_ir.h; the readers of ONNX
// nodes read_maps.cpp, the float64 reference map_reference.cpp, the
// lowering on the graph builder's 2-D calls map_lower.cpp.
#include "map_import.h"

#include "map_ir.h"

#include <quorvex/describe.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

using maps::Evaluation;
using maps::Kind;
using maps::Map3;
using maps::MNet;
using maps::MNode;
using maps::MValue;
using maps::alias_roots;
using maps::evaluate;

// Fixed, whatever options.ware asks for: the operator placement and the SQNR below come from a
// runner built for this ware, even when the returned graph is the CPU's.
constexpr const char* kMeasureWare = "GNA_SW";

}  // namespace

namespace maps {

[[noreturn]] void refuse_node(const MNode& node, const std::string& what) {
  throw ImportError("node '" + node.node + "' (" + node.op_type + "): " + what);
}

namespace {

// The net's rows are H here and its time is W, so MeanRows becomes MeanH and MeanTime MeanW, while
// Mean averages over both axes.
Kind kind_of(const Layer& layer) {
  switch (layer.kind) {
    case LayerKind::Conv: return Kind::Conv;
    case LayerKind::Act: return Kind::Act;
    case LayerKind::MaxPool: return Kind::MaxPool;
    case LayerKind::AvgPool: return Kind::AvgPool;
    case LayerKind::Mean: return Kind::Mean;
    case LayerKind::MeanRows: return Kind::MeanH;
    case LayerKind::MeanTime: return Kind::MeanW;
    case LayerKind::MaxTime: return Kind::MaxW;
    case LayerKind::Add: return Kind::Add;
    case LayerKind::Gemm: return Kind::Gemm;
    default: break;
  }
  // The rules take every BatchNorm and Pad of a net over maps, and its
  // readers make no other kind.
  refuse_layer(layer, "not placed by the maps' lowering");
}

builder::Act act_of(detail::Act act, float negative_slope) {
  switch (act) {
    case detail::Act::None: return builder::Act::Identity;
    // The slope alone tells a LeakyRelu from a Relu. The lowering relies on the split: an Add
    // takes a Relu into its own table only when the slope is 0.
    case detail::Act::Relu: return negative_slope != 0.0f ? builder::Act::LeakyRelu : builder::Act::Relu;
    case detail::Act::Clip: return builder::Act::Clip;
    default: break;
  }
  throw ImportError("an activation the maps' lowering does not place");
}

}  // namespace

// Values are copied one for one, so an index into the net's values stays good in the nodes'
// inputs, the aliases and the outputs. Layers are not: dropping dead ones shifts the positions,
// and per-node arrays such as acc_max follow net.nodes, not read.layers.
MNet lowering_form(const Net& read) {
  MNet net;
  for (std::size_t v = 0; v < read.values.size(); ++v) {
    const Value& value = read.values[v];
    MValue m;
    m.name = value.name;
    m.c = value.channels;
    m.h = value.rows;
    m.flat = value.flat;
    m.tail = value.tail;
    net.values.push_back(m);
    if (value.alias >= 0) net.alias[static_cast<int>(v)] = value.alias;
  }
  for (const Layer& layer : read.layers) {
    if (layer.dead) continue;
    MNode m;
    m.kind = kind_of(layer);
    m.node = layer.node;
    m.op_type = layer.op_type;
    m.in = layer.inputs;
    m.out = layer.output;
    m.oc = layer.out_channels;
    m.ic = layer.in_channels;
    // Fields of the layer that name rows lie along H; the plain kernel, stride and dilation lie
    // along W. Swapping a pair would still compile and give a wrong kernel.
    m.kh = layer.kernel_rows;
    m.kw = layer.kernel;
    m.sh = layer.stride_rows;
    m.sw = layer.stride;
    m.dh = layer.dilation_rows;
    m.dw = layer.dilation;
    m.group = layer.group;
    m.h0 = layer.pad_top;
    m.w0 = layer.pad_left;
    m.h1 = layer.pad_bottom;
    m.w1 = layer.pad_right;
    // Kept in double for the float64 reference; the lowering narrows them to float when it fills
    // the builder's convolution.
    m.weights = layer.exact_weights;
    m.bias = layer.exact_bias;
    m.act = act_of(layer.act, layer.negative_slope);
    m.slope = layer.negative_slope;
    m.cmin = layer.clip_min;
    m.cmax = layer.clip_max;
    net.nodes.push_back(std::move(m));
  }
  net.input = read.input;
  net.input_w = read.map_width;
  net.outputs = read.outputs;
  net.input_3d = read.map_input_3d;
  return net;
}

}  // namespace maps

// The order matters: the reference runs first because its largest absolute values set the scales
// of the lowering, and the SQNR then compares the lowered graph with those same reference maps.
MapImport import_map(const Net& read, const ImportOptions& options) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // along with zero and negative ranges.
  if (!(options.input_range > 0.0f) || !std::isfinite(options.input_range))
    throw ImportError("input range " + std::to_string(options.input_range) + "; a finite value above 0 is needed");
  const MNet net = maps::lowering_form(read);
  // A flattened value has no map of its own in an Evaluation, so values are looked up through
  // their root.
  const std::vector<int> root = alias_roots(net);
  const MValue& in = net.values[static_cast<std::size_t>(net.input)];
  const bool frame = options.mode == Mode::Frame;
  // A shape or values alone already count as calibration. A shape of (4, 3) without values
  // therefore fails the check below, 12 against 0, instead of falling back silently to the input
  // range.
  const bool calibrated = !options.calibration.empty() || !options.calibration_shape.empty();

  // The inputs the reference runs on: the calibration samples, or without
  // them one input at the range's bound (an estimate of the ranges only).
  const int frame_w = net.input_w > 0 ? net.input_w : 0;
  const std::size_t per_column = static_cast<std::size_t>(in.c) * static_cast<std::size_t>(in.h);
  std::vector<Map3> samples;
  if (calibrated) {
    std::int64_t count = 1;
    for (std::int64_t d : options.calibration_shape) count *= d;
    if (count != static_cast<std::int64_t>(options.calibration.size()) || count == 0)
      throw ImportError("calibration: shape " + dims_text(options.calibration_shape) + " does not match its " +
                        std::to_string(options.calibration.size()) + " values");
    // Checked before any sample is made: an infinity would reach the ranges behind the scales, and
    // either kind would spoil the signal and noise sums.
    for (float v : options.calibration)
      if (!std::isfinite(v)) throw ImportError("calibration: a value that is not finite");
    if (frame) {
      // One sample holds C x H x W values: with C = 3, H = 4 and W = 10 that is 120, so 240 values
      // make two samples. A dynamic W gives 0, which is tested first to keep the remainder from
      // dividing by zero.
      const std::size_t each = per_column * static_cast<std::size_t>(frame_w);
      if (each == 0 || options.calibration.size() % each != 0)
        throw ImportError("calibration: frame mode takes (N, " + std::to_string(in.c) + ", " + std::to_string(in.h) + ", " +
                          std::to_string(frame_w) + ") values");
      for (std::size_t n = 0; n < options.calibration.size() / each; ++n) {
        Map3 s;
        s.c = in.c;
        s.h = in.h;
        s.w = frame_w;
        s.v.assign(options.calibration.begin() + static_cast<std::ptrdiff_t>(n * each),
                   options.calibration.begin() + static_cast<std::ptrdiff_t>((n + 1) * each));
        samples.push_back(std::move(s));
      }
    } else {
      // Frames (T, C, H) (size-1 axes allowed): one sequence, W = T.
      if (options.calibration.size() % per_column != 0)
        throw ImportError("calibration: stream mode takes frames (T, 1, " + std::to_string(in.c) +
                          (in.h > 1 ? ", " + std::to_string(in.h) : std::string()) + ")");
      const std::size_t steps = options.calibration.size() / per_column;
      Map3 s;
      s.c = in.c;
      s.h = in.h;
      s.w = static_cast<int>(steps);
      // Calibration frames arrive with time outermost, but a Map3 keeps W, here time, innermost,
      // so the loops transpose. With two values per frame and three steps, value 1 of step 1 moves
      // from index 1 x 2 + 1 = 3 to 1 x 3 + 1 = 4.
      s.v.resize(options.calibration.size());
      for (std::size_t t = 0; t < steps; ++t)
        for (std::size_t j = 0; j < per_column; ++j) s.v[j * steps + t] = options.calibration[t * per_column + j];
      samples.push_back(std::move(s));
    }
  } else {
    Map3 s;
    s.c = in.c;
    s.h = in.h;
    // A stream has no frame length of its own, so the estimate runs over 32 steps; the
    // multiply-adds below are divided by this width again to give a count per input frame.
    s.w = frame ? frame_w : 32;
    if (s.w <= 0) throw ImportError("the input's W (time) axis is dynamic: give the frame length (--length)");
    s.v.assign(per_column * static_cast<std::size_t>(s.w), static_cast<double>(options.input_range));
    samples.push_back(std::move(s));
  }
  std::vector<Evaluation> reference;
  // Largest absolute values over all samples, the first indexed by value and the second by node.
  // The lowering finds a node's entry from its position in net.nodes, so it must be given this
  // same net.
  std::vector<double> value_max(net.values.size(), 0.0), acc_max(net.nodes.size(), 0.0);
  for (const Map3& s : samples) {
    reference.push_back(evaluate(net, root, s));
    for (std::size_t v = 0; v < net.values.size(); ++v)
      for (double x : reference.back().values[v].v) value_max[v] = std::max(value_max[v], std::fabs(x));
    for (std::size_t k = 0; k < net.nodes.size(); ++k) acc_max[k] = std::max(acc_max[k], reference.back().acc_max[k]);
  }
  if (!calibrated) value_max[static_cast<std::size_t>(net.input)] = options.input_range;

  // Any ware but this one gets the graph shaped for the accelerator.
  const bool accelerator = options.ware != "DNNL";
  MapImport result;
  try {
    result = maps::lower_map(net, root, options, value_max, acc_max, accelerator);
  } catch (const std::invalid_argument& e) {
    throw ImportError(std::string("the graph builder refused a step: ") + e.what());
  } catch (const std::out_of_range&) {
    // The lowering finds its inputs with map::at, so a read of a value not lowered yet surfaces as
    // out_of_range and is turned into an import error here.
    throw ImportError("a node reads a value that no earlier node computes");
  }
  result.report.calibrated = calibrated;

  // The model's own multiply-adds, and what the accelerator build performs.
  std::map<std::string, double> own_multiply_adds;  // per node
  for (const MNode& m : net.nodes) {
    // A Gemm counts as a convolution here, since the lowering makes it one whose kernel is the
    // whole map. Pools, means and Adds contribute nothing to the model's own count.
    if (m.dead || (m.kind != Kind::Conv && m.kind != Kind::Gemm)) continue;
    ++result.report.convolutions;
    const Evaluation& e = reference[0];
    // Each output value costs the weights of one output channel. A 3 x 3 Conv from 8 to 16
    // channels has 1152 weights, 72 per channel; with a 16 x 10 x 20 output of 3200 values that
    // makes 230400.
    const std::size_t outputs = e.values[static_cast<std::size_t>(m.out)].v.size();
    // Per execution: an inference in frame mode, one input frame in a stream.
    const double own = static_cast<double>(outputs) * static_cast<double>(m.weights.size() / static_cast<std::size_t>(m.oc)) /
                       (frame ? 1.0 : static_cast<double>(samples[0].w));
    result.report.model_multiply_adds += own;
    // Kept by node name because a CpuLayer carries the name, not an index.
    own_multiply_adds[m.node] += own;
  }
  MapImport measured;
  if (!accelerator) {
    try {
      // A second lowering with the same ranges, made for measurement only. The caller still gets
      // the CPU graph in result.
      measured = maps::lower_map(net, root, options, value_max, acc_max, true);
    } catch (const std::exception& e) {
      throw ImportError(std::string("the graph builder refused a step of the accelerator's graph: ") + e.what());
    }
  }
  const builder::GraphBuilder& on_accelerator = accelerator ? result.graph : measured.graph;
  const std::vector<CpuLayer>& cpu_layers = accelerator ? result.cpu_layers : measured.cpu_layers;
  double cpu_multiply_adds = 0.0;
  for (const CpuLayer& l : cpu_layers) cpu_multiply_adds += own_multiply_adds[l.node];
  const builder::MultiplyAdds count = on_accelerator.multiply_adds();
  // A layer on the CPU counts its own multiply-adds (none by a weight of 0).
  result.report.multiply_adds = static_cast<double>(count.total) + cpu_multiply_adds;
  result.report.zero_weight_multiply_adds = static_cast<double>(count.zero_weight);
  std::unique_ptr<Runner> runner = on_accelerator.build(kMeasureWare);
  {
    const RunnerDescription d = describe(*runner);
    bool all = true;
    for (const OperatorDescription& op : d.operators) {
      // The mask comparison requires the accelerator's whole bit pattern. An operator without it
      // is part of a CPU layer at the input, a builder step that prepares the input, or a failure
      // to place.
      if ((op.lowered_for & DeviceType::GNA2) == DeviceType::GNA2) continue;
      bool reads_input = false;
      for (const TensorArgument& t : op.tensors) reads_input = reads_input || (t.role == "src" && t.tensor == in.name);
      bool of_cpu_layer = false;
      for (const CpuLayer& l : cpu_layers) of_cpu_layer = of_cpu_layer || op.name.compare(0, l.name.size(), l.name) == 0;
      // Passed over here because each CPU layer is reported once, by the loop below, however many
      // operators it became.
      if (reads_input && of_cpu_layer) continue;
      if (reads_input) {
        result.report.cpu_steps.push_back("builder step [" + op.name +
                                          "] (not a model node): the input's frame (or kernel windows) gathered and widened "
                                          "to a multiple of 32 channels where it arrives");
        continue;
      }
      // Only operators that read the input directly are excused; a single other one clears the
      // accelerator's totals.
      all = false;
      result.report.cpu_convolutions.push_back("[" + op.name + "]: not lowered for the accelerator");
    }
    for (const CpuLayer& l : cpu_layers) {
      result.report.cpu_convolutions.push_back(
          "node '" + l.node + "' (" + l.op_type + ") as [" + l.name + "]: where the input arrives, whole (its kernel windows of " +
          std::to_string(in.c) + " input channel" + (in.c == 1 ? "" : "s") +
          " would be widened to 32 channels, mostly zeros, on the accelerator)");
    }
    // With five convolutions and one CPU layer this gives 4, but 0 as soon as one operator could
    // not be placed. The multiply-adds follow the same rule and leave out the CPU layers' share.
    result.report.accelerator_convolutions = all ? result.report.convolutions - static_cast<int>(cpu_layers.size()) : 0;
    result.report.accelerator_multiply_adds = all ? static_cast<double>(count.total) : 0.0;
  }

  if (calibrated) {
    const std::vector<IoTensor>& outs = accelerator ? result.outputs : measured.outputs;
    std::vector<double> signal(outs.size(), 0.0), noise(outs.size(), 0.0);
    // Energies are summed over all samples and steps before the ratio is taken, so louder samples
    // weigh more than they would in an average of decibels.
    auto accumulate = [&](std::size_t o, const std::vector<float>& got, const std::vector<double>& want) {
      for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
        signal[o] += want[i] * want[i];
        noise[o] += (got[i] - want[i]) * (got[i] - want[i]);
      }
    };
    if (frame) {
      for (std::size_t n = 0; n < samples.size(); ++n) {
        builder::write_tensor(*runner, in.name, std::vector<float>(samples[n].v.begin(), samples[n].v.end()));
        runner->execute(DeviceType::GNA2);
        for (std::size_t o = 0; o < outs.size(); ++o)
          accumulate(o, builder::read_tensor(*runner, outs[o].name),
                     reference[n].values[static_cast<std::size_t>(root[static_cast<std::size_t>(net.outputs[o])])].v);
      }
    } else {
      // Delay, rate and warm-up must come from the graph that the runner was built from, which is
      // the measured one for a CPU import.
      const ImportReport& r = accelerator ? result.report : measured.report;
      const Map3& s = samples[0];
      std::vector<float> column(per_column);
      for (int t = 0; t < s.w; ++t) {
        // Undoes the transposition made when the sample was read: values of one step lie s.w
        // apart. Each step is executed in order, even those not compared, because later outputs
        // depend on earlier frames.
        for (std::size_t j = 0; j < per_column; ++j) column[j] = static_cast<float>(s.v[j * static_cast<std::size_t>(s.w) + static_cast<std::size_t>(t)]);
        builder::write_tensor(*runner, in.name, column);
        runner->execute(t, DeviceType::GNA2);
        // With rate 2, delay 3 and one invalid model time, the warm-up is 1 x 2 + 3 = 5: step 5
        // gives model time 1, step 6 is skipped and step 7 gives time 2. The warm-up is at least
        // the delay, so the difference is not negative here.
        if (t < r.warm_up || (t - r.delay) % r.rate != 0) continue;
        const int tau = (t - r.delay) / r.rate;
        for (std::size_t o = 0; o < outs.size(); ++o) {
          const Map3& want = reference[0].values[static_cast<std::size_t>(root[static_cast<std::size_t>(net.outputs[o])])];
          // A step past the reference's last position has nothing to be compared with.
          if (tau >= want.w) continue;
          const std::vector<float> got = builder::read_tensor(*runner, outs[o].name);
          // The reference keeps time innermost, so the values of one moment are picked out into a
          // single frame, rows within channels, before the comparison.
          std::vector<double> column_want(static_cast<std::size_t>(want.c * want.h));
          for (int c = 0; c < want.c; ++c)
            for (int y = 0; y < want.h; ++y) column_want[static_cast<std::size_t>(c * want.h + y)] = want.at(c, y, tau);
          accumulate(o, got, column_want);
        }
      }
    }
    for (std::size_t o = 0; o < outs.size(); ++o) {
      // A noise of 0 is reported as infinity instead of being divided by. A signal of 1000 over a
      // noise of 1 gives 30 dB.
      const double db = noise[o] <= 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(signal[o] / noise[o]);
      result.report.outputs.push_back({outs[o].name, db});
    }
  }
  return result;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
