// The ONNX fixtures of tests/data/onnx (written by tests/onnx/make_fixtures.py)
// and helpers to run an imported model over a fixture's test data.
#pragma once

#include <quorvex/builder.h>
#include <quorvex/describe.h>
#include <quorvex/onnx.h>

#include "npy.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace onnx_fixtures {

inline std::string data_path(const std::string& file) { return std::string(QUORVEX_TEST_DATA_DIR) + "/onnx/" + file; }

struct Fixture {
  std::string name;
  quorvex::onnx::Mode mode = quorvex::onnx::Mode::Frame;
};

struct Refusal {
  std::string name;
  quorvex::onnx::Mode mode = quorvex::onnx::Mode::Frame;
  std::string message;
};

// Anything but the exact word "stream", an empty string included, means Frame.
inline quorvex::onnx::Mode mode_of(const std::string& text) {
  return text == "stream" ? quorvex::onnx::Mode::Stream : quorvex::onnx::Mode::Frame;
}

// Each manifest line holds a name and a mode separated by white space. If the file cannot be
// opened, the list is empty and no error is raised.
inline std::vector<Fixture> fixtures() {
  std::ifstream in(data_path("manifest.txt"));
  std::vector<Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Fixture f;
    std::string mode;
    fields >> f.name >> mode;
    f.mode = mode_of(mode);
    out.push_back(f);
  }
  return out;
}

inline std::vector<Refusal> refusals() {
  std::ifstream in(data_path("refusals.txt"));
  std::vector<Refusal> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The fields are split at the first two tabs only, so the message may contain spaces and
    // further tabs. For "a", "stream" and "bad op" the tabs are at 1 and 8, and the mode is the 6
    // characters from 2. A line needs both tabs.
    const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
    out.push_back({line.substr(0, a), mode_of(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }
  return out;
}

struct Floats {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

inline Floats load_floats(const std::string& file) {
  const quorvex::npy::Array a = quorvex::npy::load(data_path(file));
  Floats f;
  f.shape = a.shape;
  f.values.resize(a.element_count());
  // The bytes are copied unconverted, so the array must hold 32-bit floats.
  std::memcpy(f.values.data(), a.data.data(), f.values.size() * sizeof(float));
  return f;
}

// The calibration array comes from NAME.cal.npy, and its shape travels with it because the values
// are passed flat.
inline quorvex::onnx::ImportOptions calibrated(const Fixture& f, const std::string& ware) {
  quorvex::onnx::ImportOptions o;
  o.mode = f.mode;
  o.ware = ware;
  const Floats cal = load_floats(f.name + ".cal.npy");
  o.calibration = cal.values;
  o.calibration_shape.assign(cal.shape.begin(), cal.shape.end());
  return o;
}

// Output 0 of an imported model over the fixture's test data, in the layout
// of NAME.out.npy (frame mode), or (C', steps) in stream mode.
inline std::vector<float> run_test_data(quorvex::onnx::ImportResult& imported, const Fixture& f,
                                        quorvex::DeviceType device, std::size_t output = 0) {
  const Floats in = load_floats(f.name + ".in.npy");
  quorvex::Runner& runner = *imported.runner;
  // at() throws when the model has no output with this index.
  const std::string& out_name = imported.outputs.at(output).name;
  std::vector<float> result;
  if (f.mode == quorvex::onnx::Mode::Frame) {
    // The first dimension counts the frames and the rest make up one frame: shape {2, 3, 4} gives
    // two runs of 12 values each.
    const std::size_t frame = in.values.size() / in.shape[0];
    for (std::size_t n = 0; n < in.shape[0]; ++n) {
      quorvex::builder::write_tensor(runner, imported.input.name,
                                     {in.values.begin() + n * frame, in.values.begin() + (n + 1) * frame});
      runner.execute(device);
      const std::vector<float> y = quorvex::builder::read_tensor(runner, out_name);
      result.insert(result.end(), y.begin(), y.end());
    }
    return result;
  }
  // Here the first dimension is time, and each step feeds one value per channel. The step number
  // goes to execute() along with the device.
  const std::size_t steps = in.shape[0], channels = in.values.size() / steps;
  std::vector<std::vector<float>> frames;
  for (std::size_t t = 0; t < steps; ++t) {
    quorvex::builder::write_tensor(runner, imported.input.name,
                                   {in.values.begin() + t * channels, in.values.begin() + (t + 1) * channels});
    runner.execute(static_cast<int>(t), device);
    frames.push_back(quorvex::builder::read_tensor(runner, out_name));
  }
  // The output width is known only from a finished step, so the input must have at least one.
  const std::size_t out_channels = frames[0].size();
  result.resize(out_channels * steps);
  // Turns step-by-step output into one row per channel. With 2 channels and 3 steps, channel 1 of
  // step 1 lands at 1 * 3 + 1 = 4.
  for (std::size_t t = 0; t < steps; ++t)
    for (std::size_t c = 0; c < out_channels; ++c) result[c * steps + t] = frames[t][c];
  return result;
}

// Pairs of (got, want) compared over the exact part of a run: all of it in
// frame mode; in stream mode steps s >= warm-up against whole-sequence time
// s - delay. `expected` is NAME.out.npy.
struct Comparison {
  double max_error = 0.0;
  double max_reference = 0.0;
  double sqnr_db = 0.0;
  // Zero means that nothing was compared or that the frame mode lengths differ, so check it before
  // trusting the other fields.
  std::size_t count = 0;
};

inline Comparison compare(const std::vector<float>& got, const Floats& expected, const Fixture& f,
                          const quorvex::onnx::ImportReport& report) {
  Comparison c;
  double signal = 0.0, noise = 0.0;
  // Both modes feed their pairs through here, so the maxima, the sums and the count cover the same
  // values.
  auto add = [&](double g, double w) {
    c.max_error = std::max(c.max_error, std::fabs(g - w));
    c.max_reference = std::max(c.max_reference, std::fabs(w));
    signal += w * w;
    noise += (g - w) * (g - w);
    ++c.count;
  };
  if (f.mode == quorvex::onnx::Mode::Frame) {
    for (std::size_t i = 0; i < got.size() && i < expected.values.size(); ++i) add(got[i], expected.values[i]);
    // The common part has been measured already, but a wrong length must not pass as a comparison.
    if (got.size() != expected.values.size()) c.count = 0;
  } else {
    const std::size_t channels = expected.shape[1], length = expected.shape[2];
    const std::size_t steps = got.size() / channels;
    // Starting at the larger of the two keeps the unsigned subtraction below from wrapping.
    // Warm-up 4 and delay 2 start at step 4 against time 2; warm-up 1 and delay 3 start at step 3
    // against time 0.
    for (std::size_t s = static_cast<std::size_t>(std::max(report.warm_up, report.delay)); s < steps; ++s) {
      const std::size_t time = s - static_cast<std::size_t>(report.delay);
      // Steps past the end of the reference have nothing to be compared with.
      if (time >= length) continue;
      for (std::size_t ch = 0; ch < channels; ++ch) add(got[ch * steps + s], expected.values[ch * length + time]);
    }
  }
  // A signal sum of 100 over a noise sum of 1 gives 20 dB. Zero noise gives 1000 instead of a
  // division by zero, and so does a run with no pairs.
  c.sqnr_db = noise > 0.0 ? 10.0 * std::log10(signal / noise) : 1000.0;
  return c;
}

// Why an imported runner does not execute as one accelerator group: every
// operator on the accelerator in one group, and a CPU step only before the
// first of them (where the input arrives) or after the last (an output's
// crop). Empty when it does.
inline std::string accelerator_groups_fault(quorvex::Runner& runner) {
  const quorvex::RunnerDescription d = quorvex::describe(runner);
  int group = -2;
  bool cpu_after_accelerator = false;
  std::string seen;
  for (const quorvex::OperatorDescription& op : d.operators) {
    const bool on_gna = (op.lowered_for & quorvex::DeviceType::GNA2) == quorvex::DeviceType::GNA2;
    seen += (seen.empty() ? "" : " ") + op.name + (on_gna ? "@" + std::to_string(op.gna2_group) : "@cpu");
    if (!on_gna) {
      cpu_after_accelerator = cpu_after_accelerator || group != -2;
      continue;
    }
    if (cpu_after_accelerator) return "a CPU step between accelerator operators: " + seen;
    if (group != -2 && op.gna2_group != group) return "accelerator operators in two groups: " + seen;
    group = op.gna2_group;
  }
  return {};
}

}  // namespace onnx_fixtures
