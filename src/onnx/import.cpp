// The importer's entry points: parse, measure ranges, lower, build, and
// measure the accelerator ware against the float model.
#include "lower.h"
#include "map_import.h"
#include "passes/passes.h"
#include "reference.h"

#include <quorvex/builder.h>
#include <quorvex/describe.h>
#include <quorvex/metadata.h>
#include <quorvex/onnx.h>
#include <quorvex/quantisation.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace quorvex {
namespace onnx {
namespace {

using detail::Net;
using detail::Ranges;
namespace policy = builder::quantisation;

// Tensors whose names start with this carry the ONNX-term shape of a graph
// input or output: CPU-only, no bytes, shape = ONNX shape + a final 0.
constexpr const char* kInputTag = "onnx.input:";
constexpr const char* kOutputTag = "onnx.output:";
// Ware that measure() builds whatever ware the caller asked for, and the name that the report
// prints beside each SQNR.
constexpr const char* kMeasureWare = "GNA_SW";
constexpr const char* kCpuWare = "DNNL";

// Copies values [n * frame, (n + 1) * frame) of the calibration data: with 320 values per frame, n
// = 2 takes 640 to 959. There is no bounds check here; calibration_samples compares shape and data
// size first.
std::vector<float> frame_sample(const ImportOptions& o, std::size_t n, std::size_t frame) {
  const auto begin = o.calibration.begin() + static_cast<std::ptrdiff_t>(n * frame);
  return {begin, begin + static_cast<std::ptrdiff_t>(frame)};
}

// Calibration samples as the net takes them: (C, L) frames, or one (C, T)
// sequence in stream mode.
struct Samples {
  // Channel-major: all of channel 0 along L or T, then channel 1, as detail::Value lays out its
  // tensors.
  std::vector<std::vector<float>> inputs;
  // Steps along L of each input; in stream mode this is the T of the calibration data, not the
  // length in the net.
  int length = 0;
};

Samples calibration_samples(const Net& net, const ImportOptions& o) {
  const detail::Value& in = net.values[static_cast<std::size_t>(net.input)];
  std::vector<std::int64_t> shape = o.calibration_shape;
  std::int64_t count = 1;
  // The limit is divided by d before multiplying, so a product past 2^40 is caught without being
  // formed: with d = 4, a count above 2^38 is refused.
  for (std::int64_t d : shape) count = (d < 0 || (d > 0 && count > (std::int64_t{1} << 40) / d)) ? -1 : count * d;
  // Both branches below index the data by the shape alone, so a mismatch has to stop here.
  if (count < 0 || static_cast<std::size_t>(count) != o.calibration.size()) {
    throw ImportError("calibration: shape " + detail::dims_text(shape) + " does not match its " +
                      std::to_string(o.calibration.size()) + " values");
  }
  // A size-1 axis after the first may be left out: (N, C, L), (T, C).
  if (shape.size() >= 2 && shape[1] == 1) shape.erase(shape.begin() + 1);
  Samples s;
  if (o.mode == Mode::Frame) {
    // With the size-1 axis gone the shape is (N, C, L): (50, 1, 16, 20) arrives here as (50, 16,
    // 20). The message quotes the caller's own shape.
    if (shape.size() != 3 || shape[1] != in.channels || shape[2] != in.length || shape[0] < 1) {
      throw ImportError("calibration: shape " + detail::dims_text(o.calibration_shape) + "; frame mode takes (N, 1, " +
                        std::to_string(in.channels) + ", " + std::to_string(in.length) + ")");
    }
    const std::size_t frame = static_cast<std::size_t>(in.channels) * static_cast<std::size_t>(in.length);
    for (std::int64_t n = 0; n < shape[0]; ++n) s.inputs.push_back(frame_sample(o, static_cast<std::size_t>(n), frame));
    s.length = in.length;
    return s;
  }
  if (shape.size() != 2 || shape[1] != in.channels || shape[0] < 1) {
    throw ImportError("calibration: shape " + detail::dims_text(o.calibration_shape) + "; stream mode takes frames (T, 1, " +
                      std::to_string(in.channels) + ")");
  }
  const auto frames = static_cast<std::size_t>(shape[0]);
  const auto channels = static_cast<std::size_t>(in.channels);
  std::vector<float> sequence(frames * channels);
  // Transposes time-major input to the net's channel-major order. With 100 frames of 16 channels,
  // t = 3, c = 2 moves from index 50 to index 203.
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t c = 0; c < channels; ++c) sequence[c * frames + t] = o.calibration[t * channels + c];
  s.inputs.push_back(std::move(sequence));
  s.length = static_cast<int>(frames);
  return s;
}

// Returns one evaluation per input in the same order; measure() relies on this when it pairs
// reference[n] with samples.inputs[n].
std::vector<detail::Evaluation> evaluate_all(const Net& net, const Samples& samples) {
  std::vector<detail::Evaluation> out;
  for (const auto& input : samples.inputs) {
    for (float v : input) {
      // A NaN would vanish in the min and max of observed_ranges, and an infinity would leave
      // activation_scale with no usable maximum, so both are refused before evaluation.
      if (!std::isfinite(v)) throw ImportError("calibration: a value that is not finite");
    }
    try {
      out.push_back(detail::evaluate(net, input, samples.length));
    } catch (const std::invalid_argument& e) {
      throw ImportError(std::string("calibration: ") + e.what());
    }
  }
  return out;
}

// Merges the extremes of all evaluations into one range per value and per layer. The ranges start
// at 0 and so contain it: values between 2 and 5 give [0, 5].
Ranges observed_ranges(const Net& net, const std::vector<detail::Evaluation>& evaluations) {
  Ranges r;
  r.value_min.assign(net.values.size(), 0.0f);
  r.value_max.assign(net.values.size(), 0.0f);
  r.acc_min.assign(net.layers.size(), 0.0f);
  r.acc_max.assign(net.layers.size(), 0.0f);
  r.part_max.resize(net.layers.size());
  r.running_max.resize(net.layers.size());
  for (const auto& e : evaluations) {
    for (std::size_t v = 0; v < net.values.size(); ++v) {
      for (float x : e.values[v]) {
        r.value_min[v] = std::min(r.value_min[v], x);
        r.value_max[v] = std::max(r.value_max[v], x);
      }
    }
    for (std::size_t l = 0; l < net.layers.size(); ++l) {
      r.acc_min[l] = std::min(r.acc_min[l], e.acc_min[l]);
      r.acc_max[l] = std::max(r.acc_max[l], e.acc_max[l]);
      // The first evaluation sizes these lists and later ones keep what is there. A layer without
      // parts keeps empty lists, which makes split_window_conv fall back to its computed bounds.
      // The loop below needs running_max to be as long as part_max.
      r.part_max[l].resize(e.part_max[l].size(), 0.0f);
      r.running_max[l].resize(e.running_max[l].size(), 0.0f);
      for (std::size_t j = 0; j < e.part_max[l].size(); ++j) {
        r.part_max[l][j] = std::max(r.part_max[l][j], e.part_max[l][j]);
        r.running_max[l][j] = std::max(r.running_max[l][j], e.running_max[l][j]);
      }
    }
  }
  return r;
}

// Power ratio in decibels: signal 100 over noise 1 gives 20 dB. Noise is tested first, so an exact
// match is +infinity even for an all-zero output, and log10 never sees a zero.
double sqnr_db(double signal, double noise) {
  if (noise <= 0.0) return std::numeric_limits<double>::infinity();
  if (signal <= 0.0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

// Each output's SQNR of the accelerator ware over the calibration data.
std::vector<OutputReport> measure(const Net& net, const detail::Lowered& lowered, const Samples& samples,
                                  const std::vector<detail::Evaluation>& reference, Mode mode) {
  std::unique_ptr<Runner> runner = lowered.graph.build(kMeasureWare);
  const std::size_t outputs = lowered.outputs.size();
  std::vector<double> signal(outputs, 0.0), noise(outputs, 0.0);
  if (mode == Mode::Frame) {
    for (std::size_t n = 0; n < samples.inputs.size(); ++n) {
      builder::write_tensor(*runner, lowered.input.name, samples.inputs[n]);
      runner->execute(DeviceType::GNA2);
      for (std::size_t o = 0; o < outputs; ++o) {
        const std::vector<float> got = builder::read_tensor(*runner, lowered.outputs[o].name);
        const std::vector<float>& want = reference[n].values[static_cast<std::size_t>(lowered.output_values[o])];
        for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
          signal[o] += static_cast<double>(want[i]) * want[i];
          noise[o] += (static_cast<double>(got[i]) - want[i]) * (static_cast<double>(got[i]) - want[i]);
        }
      }
    }
  } else {
    const auto channels = static_cast<std::size_t>(net.values[static_cast<std::size_t>(net.input)].channels);
    const auto frames = static_cast<std::size_t>(samples.length);
    // Parallel streams all take the calibration frames; stream 0 is measured.
    const auto streams = static_cast<std::size_t>(lowered.input.shape.front());
    std::vector<float> frame(channels * streams);
    for (std::size_t t = 0; t < frames; ++t) {
      for (std::size_t b = 0; b < streams; ++b)
        for (std::size_t c = 0; c < channels; ++c) frame[c * streams + b] = samples.inputs[0][c * frames + t];
      builder::write_tensor(*runner, lowered.input.name, frame);
      runner->execute(static_cast<int>(t), DeviceType::GNA2);
      if (static_cast<int>(t) < lowered.warm_up || static_cast<int>(t) < lowered.delay) continue;
      const std::size_t time = t - static_cast<std::size_t>(lowered.delay);
      for (std::size_t o = 0; o < outputs; ++o) {
        const auto v = static_cast<std::size_t>(lowered.output_values[o]);
        const auto length = static_cast<std::size_t>(reference[0].lengths[v]);
        if (time >= length) continue;
        const std::vector<float> got = builder::read_tensor(*runner, lowered.outputs[o].name);
        const std::vector<float>& want = reference[0].values[v];
        // Tensors hold channel-major (C, B) values: stream 0's channel c is
        // value c * B.
        for (std::size_t c = 0; c < got.size() / streams; ++c) {
          const double w = want[c * length + time];
          signal[o] += w * w;
          noise[o] += (got[c * streams] - w) * (got[c * streams] - w);
        }
      }
    }
  }
  std::vector<OutputReport> reports;
  for (std::size_t o = 0; o < outputs; ++o) reports.push_back({lowered.outputs[o].name, sqnr_db(signal[o], noise[o])});
  return reports;
}

// Records a shape in the runner under a tagged name: (1, 16, 20) is stored as {1, 16, 20, 0}. The
// final 0 makes the tensor empty and is the mark that stored_io_shapes checks and strips.
void store_io(Runner& runner, const std::string& tag, const IoTensor& io) {
  DeviceTensor t;
  t.device_type = DeviceType::DNNL;
  for (std::int64_t d : io.shape) t.shape.push_back(static_cast<std::int32_t>(d));
  t.shape.push_back(0);
  t.data_type = DataType::Float32;
  t.layout_tag.assign(t.shape.size(), 'x');
  t.raw_bytes = 0;
  t.tensor_bytes = 0;
  t.offset = 0;
  runner.add_tensor(tag + io.name, DeviceTensor{}, t);
}

// Formats to `precision` significant digits, so 12.345 at 3 gives 12.3. Infinities are expected
// here: headroom_db returns one for an all-zero range, and sqnr_db for zero noise or signal.
std::string number(double v, int precision) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", precision, v);
  return text;
}

// Why a step the graph builder or the importer added (no model node) runs on
// the CPU: the builder widens a source of several positions, and crops an
// output of several positions whose width is not a multiple of 4, with a
// 1 x 1 identity convolution that the accelerator cannot take (`added`: the
// builder's record of the step, null for another).
std::string cpu_step(const OperatorDescription& op, const builder::AddedStep* added) {
  std::string why = "not lowered for the accelerator";
  if (added != nullptr && (added->kind == builder::StepKind::Unit || added->kind == builder::StepKind::Delay)) {
    why = added->reason;
  } else if (added != nullptr && added->identity_conv && added->kind != builder::StepKind::Copy) {
    const std::string counts =
        "from " + std::to_string(added->in_channels) + " to " + std::to_string(added->out_channels) + " channels";
    // Multiply-adds of the identity convolution, which the share of the
    // model's convolutions above does not count.
    const std::string cost = "; " + std::to_string(added->multiply_adds) + " multiply-adds, not in the share above";
    why = std::string(added->kind == builder::StepKind::Widen ? "widens [" : "crops [") + added->source + "] " + counts +
          " by a 1 x 1 identity convolution (" + added->reason + ")" + cost;
  }
  return "builder step [" + op.name + "] (not a model node): " + why;
}

// How many convolutions (and multiply-adds) the runner lowered for the
// accelerator, why each other one is on the CPU, and which of the steps the
// builder and the importer added (widenings, crops, copies) run there.
void report_accelerator(const Runner& runner, const detail::Lowered& lowered, ImportReport& report) {
  const RunnerDescription description = describe(runner);
  const std::vector<builder::AddedStep> added = lowered.graph.added_steps();
  report.added_steps = added;
  for (const OperatorDescription& op : description.operators) {
    if ((op.lowered_for & DeviceType::GNA2) == DeviceType::GNA2) continue;
    bool model_conv = false;
    for (const detail::ConvRecord& conv : lowered.convolutions) model_conv = model_conv || conv.op == op.name;
    if (model_conv) continue;
    const builder::AddedStep* step = nullptr;
    for (const builder::AddedStep& a : added)
      if (a.name == op.name) step = &a;
    report.cpu_steps.push_back(cpu_step(op, step));
  }
  for (const detail::ConvRecord& conv : lowered.convolutions) {
    bool on_accelerator = false;
    for (const OperatorDescription& op : description.operators) {
      if (op.name == conv.op) on_accelerator = (op.lowered_for & DeviceType::GNA2) == DeviceType::GNA2;
    }
    ++report.convolutions;
    report.multiply_adds += static_cast<double>(conv.macs);
    report.zero_weight_multiply_adds += static_cast<double>(conv.macs - conv.nonzero_macs);
    if (on_accelerator) {
      ++report.accelerator_convolutions;
      report.accelerator_multiply_adds += static_cast<double>(conv.macs);
      continue;
    }
    std::string why = "not lowered for the accelerator";
    if (conv.in_channels % policy::kInputChannelGroup != 0) {
      why = std::to_string(conv.in_channels) + " input channels (the accelerator takes multiples of " +
            std::to_string(policy::kInputChannelGroup) + ")";
    } else if (conv.out_channels % policy::kOutputChannelGroup != 0) {
      why = std::to_string(conv.out_channels) + " output channels (the accelerator takes multiples of " +
            std::to_string(policy::kOutputChannelGroup) + ")";
    }
    report.cpu_convolutions.push_back("node '" + conv.node + "' (" + conv.op_type + ") as [" + conv.op + "]: " + why);
  }
}

// SQNR below which scales from interval bounds earn a warning.
constexpr double kLooseBoundSqnrDb = 40.0;

// Without calibration, each value's typical magnitude is estimated as if
// inputs were uniform in the range and the terms of every sum independent
// (root sum of squares, against the interval bound's sum of magnitudes); an
// output whose quantisation step is large against that magnitude is expected
// to come out at a low SQNR.
void warn_loose_bounds(const Net& net, const detail::Lowered& lowered, const Ranges& ranges, float input_range,
                       ImportReport& report) {
  std::vector<double> rms(net.values.size(), 0.0);
  rms[static_cast<std::size_t>(net.input)] = input_range / std::sqrt(3.0);
  auto root = [&](int v) {
    while (net.values[static_cast<std::size_t>(v)].alias >= 0) v = net.values[static_cast<std::size_t>(v)].alias;
    return static_cast<std::size_t>(v);
  };
  for (const detail::Layer& layer : net.layers) {
    const double in = rms[root(layer.inputs[0])];
    double out = in;
    if (layer.kind == detail::LayerKind::Conv) {
      const std::size_t per_out = layer.weights.size() / static_cast<std::size_t>(layer.out_channels);
      double power = 0.0;
      for (std::size_t o = 0; o < static_cast<std::size_t>(layer.out_channels); ++o) {
        double sum = 0.0;
        for (std::size_t i = 0; i < per_out; ++i) sum += static_cast<double>(layer.weights[o * per_out + i]) * layer.weights[o * per_out + i];
        power += sum * in * in + static_cast<double>(layer.bias[o]) * layer.bias[o];
      }
      out = std::sqrt(power / layer.out_channels);
      if (layer.act == detail::Act::Relu && layer.negative_slope == 0.0f) out /= std::sqrt(2.0);
      switch (layer.act) {
        case detail::Act::Sigmoid:
        case detail::Act::Tanh:
        case detail::Act::Sign:
        case detail::Act::Softsign:
          out = std::min(out, 1.0);
          break;
        case detail::Act::Clip:
          out = std::min(out, std::max(std::fabs(static_cast<double>(layer.clip_min)),
                                       std::fabs(static_cast<double>(layer.clip_max))));
          break;
        case detail::Act::Exp:
          out = std::exp(std::min(out, 80.0));
          break;
        case detail::Act::Log:
          out = std::fabs(std::log(std::max(out, 1e-30)));
          break;
        default:
          break;
      }
    } else if (layer.kind == detail::LayerKind::Add) {
      const double b = rms[root(layer.inputs[1])];
      out = std::sqrt(in * in + b * b);
    }
    rms[static_cast<std::size_t>(layer.output)] = out;
  }
  for (std::size_t o = 0; o < lowered.outputs.size(); ++o) {
    const std::size_t v = root(lowered.output_values[o]);
    const double bound = std::max(std::fabs(ranges.value_min[v]), std::fabs(ranges.value_max[v]));
    const double scale = policy::power_of_two_at_most(policy::kActivationTarget / std::max(bound, 1e-30));
    // Rounding to a step of 1 / scale: noise power 1 / (12 scale^2).
    const double expected = 10.0 * std::log10(std::max(rms[v] * rms[v] * 12.0 * scale * scale, 1e-30));
    if (expected >= kLooseBoundSqnrDb) continue;
    report.warnings.push_back("output '" + lowered.outputs[o].name + "': scales from interval bounds of |input| <= " +
                              number(input_range, 6) + " leave it an expected SQNR of about " + number(expected, 3) +
                              " dB; import with --calibration data for scales from the real ranges");
  }
}

nlohmann::json io_json(const IoTensor& io) { return {{"name", io.name}, {"shape", io.shape}}; }

// What the import knows that the graph does not say, saved with the model
// (keys as <quorvex/metadata.h> lists them); the caller's own keys first,
// the import's over them.
void store_metadata(ImportResult& result, const ImportOptions& options, const std::string& source) {
  nlohmann::json meta = nlohmann::json::object();
  if (!options.metadata.empty()) {
    try {
      meta = nlohmann::json::parse(options.metadata);
    } catch (const nlohmann::json::exception& e) {
      throw ImportError(std::string("metadata: not one JSON object: ") + e.what());
    }
    if (!meta.is_object()) throw ImportError("metadata: not one JSON object: its top level is not an object");
  }
  const ImportReport& report = result.report;
  meta["name"] = describe(*result.runner).name;
  meta["mode"] = options.mode == Mode::Frame ? "frame" : "stream";
  meta["delay"] = report.delay;
  meta["warm_up"] = report.warm_up;
  if (report.rate > 1) meta["rate"] = report.rate;
  if (options.streams > 1) meta["streams"] = options.streams;
  // The input's time axis: L of (1, C, L), W of a map's (1, C, H, W); a step's frame in a stream.
  const std::vector<std::int64_t>& in_shape = result.input.shape;
  meta["length"] = options.mode == Mode::Frame && in_shape.size() >= 3 ? in_shape.back() : 1;
  if (!source.empty()) meta["source"] = source.substr(source.find_last_of('/') + 1);
  meta["inputs"] = nlohmann::json::array({io_json(result.input)});
  meta["outputs"] = nlohmann::json::array();
  for (const IoTensor& io : result.outputs) meta["outputs"].push_back(io_json(io));
  meta["scales"] = nlohmann::json::object();
  for (const TensorReport& t : report.tensors) {
    if (!t.accumulator) meta["scales"][t.name] = t.scale;
  }
  if (report.calibrated) {
    meta["sqnr_db"] = nlohmann::json::object();
    for (const OutputReport& o : report.outputs) {
      meta["sqnr_db"][o.name] = std::isfinite(o.sqnr_db) ? nlohmann::json(o.sqnr_db) : nlohmann::json();
    }
  }
  set_metadata(*result.runner, meta.dump());
  result.metadata = metadata(*result.runner);
}

ImportResult import_net(const Net& net, const ImportOptions& options, const std::string& source) {
  if (!(options.input_range > 0.0f) || !std::isfinite(options.input_range)) {
    throw ImportError("input range " + std::to_string(options.input_range) + "; a finite value above 0 is needed");
  }
  const bool calibrated = !options.calibration.empty() || !options.calibration_shape.empty();
  Samples samples;
  std::vector<detail::Evaluation> reference;
  Ranges ranges;
  if (calibrated) {
    samples = calibration_samples(net, options);
    reference = evaluate_all(net, samples);
    ranges = observed_ranges(net, reference);
  } else {
    ranges = detail::interval_ranges(net, options.input_range);
  }
  // The report, the accelerator's measurements and the names come from the
  // accelerator's lowering; a stream import for the CPU ware runs its own
  // (long kernels whole), which has the same inputs, outputs and delays.
  detail::Lowered lowered = detail::lower(net, options.mode, ranges, detail::Windows::Split, options.streams);
  const bool cpu_windows = options.ware == kCpuWare && (options.mode == Mode::Stream || lowered.elementwise);

  ImportResult result;
  result.runner = cpu_windows ? detail::lower(net, options.mode, ranges, detail::Windows::Whole, options.streams).graph.build(options.ware)
                              : lowered.graph.build(options.ware);
  result.input = lowered.input;
  result.outputs = lowered.outputs;
  store_io(*result.runner, kInputTag, result.input);
  // Outputs that share a tensor (an Identity of another output) keep the
  // first one's shape.
  std::vector<std::string> stored;
  for (const IoTensor& io : result.outputs) {
    if (std::find(stored.begin(), stored.end(), io.name) != stored.end()) continue;
    stored.push_back(io.name);
    store_io(*result.runner, kOutputTag, io);
  }
  result.report.mode = options.mode;
  result.report.tensors = lowered.tensors;
  result.report.delay = lowered.delay;
  result.report.warm_up = lowered.warm_up;
  result.report.calibrated = calibrated;
  if (calibrated) result.report.outputs = measure(net, lowered, samples, reference, options.mode);
  if (options.ware == kCpuWare) {
    // What the accelerator would take, from a build for it; a graph it
    // cannot hold still runs on the CPU, so that is a note, not a refusal.
    try {
      report_accelerator(*lowered.graph.build(kMeasureWare), lowered, result.report);
    } catch (const std::exception& e) {
      result.report.warnings.push_back(std::string("the accelerator's ware does not build this graph: ") + e.what());
    }
  } else {
    report_accelerator(*result.runner, lowered, result.report);
  }
  if (!calibrated) warn_loose_bounds(net, lowered, ranges, options.input_range, result.report);
  store_metadata(result, options, source);
  return result;
}

}  // namespace

std::string ImportReport::text() const {
  std::ostringstream out;
  out << "mode: " << (mode == Mode::Frame ? "frame" : "stream") << '\n';
  out << "scales (" << (calibrated ? "from the calibration data" : "from interval bounds") << "):\n";
  for (const TensorReport& t : tensors) {
    out << "  " << t.name << ": scale " << number(t.scale, 6) << ", range [" << number(t.observed_min, 6) << ", "
        << number(t.observed_max, 6) << "], headroom " << number(t.headroom_db, 3) << " dB\n";
  }
  if (mode == Mode::Stream) {
    if (rate > 1) out << "rate: an output every " << rate << " steps\n";
    out << "delay: " << delay << " frames\n";
    out << "warm-up: " << warm_up << " frames\n";
  }
  for (const OutputReport& o : outputs) {
    out << "SQNR " << o.name << ": " << number(o.sqnr_db, 4) << " dB (" << kMeasureWare << " against float)\n";
  }
  if (convolutions > 0) {
    const double share = multiply_adds > 0.0 ? 100.0 * accelerator_multiply_adds / multiply_adds : 0.0;
    out << "accelerator: " << accelerator_convolutions << " of " << convolutions << " convolutions, "
        << number(share, 4) << " % of multiply-adds\n";
    for (const std::string& cpu : cpu_convolutions) out << "  on the CPU: " << cpu << '\n';
    for (const std::string& cpu : cpu_steps) out << "  on the CPU: " << cpu << '\n';
    if (zero_weight_multiply_adds > 0.0) {
      out << "  " << number(100.0 * zero_weight_multiply_adds / multiply_adds, 3)
          << " % of multiply-adds are by weights of 0 (padded channels, grouped and dilated kernels and channel "
             "selections held as dense ones)\n";
    }
  }
  for (const std::string& w : warnings) out << "warning: " << w << '\n';
  return out.str();
}

namespace {

// A net read over maps, after the rules: the maps' lowering (map_import.h),
// the same tensors and metadata around the runner.
ImportResult import_map_model(const Net& net, const ImportOptions& options, const std::string& source) {
  if (options.streams != 1) throw ImportError("parallel streams: a model over 2-D maps takes one stream");
  detail::MapImport imported = detail::import_map(net, options);
  ImportResult result;
  try {
    result.runner = imported.graph.build(options.ware);
  } catch (const std::invalid_argument& e) {
    throw ImportError(e.what());
  }
  result.input = imported.input;
  result.outputs = imported.outputs;
  store_io(*result.runner, kInputTag, result.input);
  for (const IoTensor& io : result.outputs) store_io(*result.runner, kOutputTag, io);
  result.report = std::move(imported.report);
  result.report.added_steps = imported.graph.added_steps();
  store_metadata(result, options, source);
  return result;
}

// Activations the importer reads (one function of one tensor, as the model
// computes it) that the graph builder has no kind for, named with the
// pattern they came from.
void refuse_missing_kinds(Net& net) {
  for (const detail::Layer& layer : net.layers) {
    if (layer.dead || layer.kind != detail::LayerKind::Act) continue;
    const char* kind = detail::missing_builder_kind(layer);
    if (!kind) continue;
    net.faults.push_back("node '" + layer.node + "' (" + layer.op_type + "): " + kind +
                         " (one function of one tensor): the graph builder has no activation table for it");
  }
}

ImportResult import_named(const void* data, std::size_t size, const ImportOptions& options, const std::string& source) {
  if (options.streams < 1 || options.streams > kMaxStreams) {
    throw ImportError("parallel streams: " + std::to_string(options.streams) + "; 1 to " +
                      std::to_string(kMaxStreams) + " are taken");
  }
  if (options.streams > 1 && options.mode != Mode::Stream) {
    throw ImportError("parallel streams: " + std::to_string(options.streams) + " need stream mode");
  }
  // Dilated kernels of a 1-D stream for the accelerator are read over maps
  // (each tap a convolution of a delay chain's link, no zero taps between)
  // where that net takes every node; over lines otherwise.
  const bool dilated_maps = options.mode == Mode::Stream && options.streams == 1 && options.ware != "DNNL";
  const auto refusals = [](const Net& net) {
    std::string all;
    for (const std::string& fault : net.faults) all += (all.empty() ? "" : "\n") + fault;
    return ImportError(all);
  };
  Net net;
  bool lines = !dilated_maps;
  if (dilated_maps) {
    try {
      net = detail::parse_model(data, size, options.mode, options.length, true);
      if (net.maps) {
        if (!net.faults.empty()) throw refusals(net);
        detail::run_passes(net);
        if (!net.faults.empty()) throw refusals(net);
        return import_map_model(net, options, source);
      }
    } catch (const ImportError&) {
      // A graph that needs the maps is refused as read that way below.
      lines = true;
    }
  }
  if (lines) net = detail::parse_model(data, size, options.mode, options.length);
  if (net.maps) {
    if (options.streams > 1) throw ImportError("parallel streams: not yet for models over maps, pooling or strided streams");
    if (!net.faults.empty()) throw refusals(net);
    detail::run_passes(net);
    if (!net.faults.empty()) throw refusals(net);
    return import_map_model(net, options, source);
  }
  refuse_missing_kinds(net);
  detail::run_passes(net);
  if (!net.faults.empty()) throw refusals(net);
  return import_net(net, options, source);
}

}  // namespace

ImportResult import_bytes(const void* data, std::size_t size, const ImportOptions& options) {
  return import_named(data, size, options, {});
}

ImportResult import_file(const std::string& path, const ImportOptions& options) {
  const std::string bytes = detail::read_model_file(path);
  try {
    return import_named(bytes.data(), bytes.size(), options, path);
  } catch (const ImportError& e) {
    throw ImportError(path + ": " + e.what());
  }
}

// Reads back what store_io wrote, so the ONNX shapes can be recovered from a runner alone.
std::vector<IoTensor> stored_io_shapes(Runner& runner, bool outputs) {
  const std::string tag = outputs ? kOutputTag : kInputTag;
  std::vector<IoTensor> found;
  for (const std::string& name : runner.get_tensor_names()) {
    if (name.compare(0, tag.size(), tag) != 0) continue;
    const DeviceTensor& t = runner.get_tensor_device_tensor(name, DeviceType::DNNL);
    // A tensor that merely has the prefix in its name lacks the final 0 and is skipped.
    if (t.shape.empty() || t.shape.back() != 0) continue;
    IoTensor io;
    io.name = name.substr(tag.size());
    io.shape.assign(t.shape.begin(), t.shape.end() - 1);
    found.push_back(io);
  }
  // Sorted by name, so the result does not follow the order of the graph's outputs.
  std::sort(found.begin(), found.end(), [](const IoTensor& a, const IoTensor& b) { return a.name < b.name; });
  return found;
}

}  // namespace onnx
}  // namespace quorvex
