// Models over 2-D maps and 1-D models with pooling, as PyTorch 1.13 exports
// them (tests/data/onnx_torch/maps.txt, written by
// tests/onnx/make_torch_map_fixtures.py with PyTorch's float64 outputs as
// the reference): the SQNR on the accelerator's software ware, the CPU
// ware's error bound, one accelerator group per execution, and the
// multiply-adds against the model's own.
#include "onnx_fixtures.h"

#include <quorvex/describe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>

namespace {

using namespace onnx_fixtures;
using quorvex::DeviceType;
using quorvex::onnx::ImportError;
using quorvex::onnx::Mode;

constexpr double kReluSqnrDb = 50.0;
constexpr double kCpuRelative = 1e-4;
constexpr double kCpuAbsolute = 1e-5;
const std::string kDir = "../onnx_torch/";

struct MapFixture {
  std::string name;
  Mode mode = Mode::Frame;
};

std::vector<MapFixture> map_fixtures() {
  std::ifstream in(data_path(kDir + "maps.txt"));
  std::vector<MapFixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    MapFixture f;
    std::string mode;
    fields >> f.name >> mode;
    f.mode = mode_of(mode);
    out.push_back(f);
  }
  return out;
}

quorvex::onnx::ImportOptions options_for(const MapFixture& f, const std::string& ware) {
  return calibrated(Fixture{kDir + f.name, f.mode}, ware);
}

struct RunResult {
  std::vector<double> got, want;
  double step_us = 0.0;  // median time of one execution
};

// The test data through the imported model; in stream mode the steps that
// carry the model's outputs (every `rate`-th from the delay, past the warm-up).
RunResult run(quorvex::onnx::ImportResult& imported, const MapFixture& f, DeviceType device) {
  const Floats in = load_floats(kDir + f.name + ".in.npy");
  const Floats out = load_floats(kDir + f.name + ".out.npy");
  quorvex::Runner& runner = *imported.runner;
  const std::string& y = imported.outputs.at(0).name;
  RunResult r;
  std::vector<double> times;
  auto timed = [&](const std::function<void()>& execute) {
    const auto start = std::chrono::steady_clock::now();
    execute();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  };
  if (f.mode == Mode::Frame) {
    const std::size_t each = in.values.size() / in.shape[0], outs = out.values.size() / out.shape[0];
    for (std::size_t n = 0; n < in.shape[0]; ++n) {
      quorvex::builder::write_tensor(runner, imported.input.name,
                                     {in.values.begin() + n * each, in.values.begin() + (n + 1) * each});
      timed([&] { runner.execute(device); });
      const std::vector<float> v = quorvex::builder::read_tensor(runner, y);
      EXPECT_EQ(v.size(), outs);
      for (std::size_t i = 0; i < v.size() && i < outs; ++i) {
        r.got.push_back(v[i]);
        r.want.push_back(out.values[n * outs + i]);
      }
    }
  } else {
    // (1, C', T') or, for a map, (1, C', H', T'): each step's frame holds C' x H' values.
    const std::size_t steps = in.shape[0], column = in.values.size() / steps;
    const std::size_t length = out.shape.back(), channels = out.values.size() / length;
    const auto& report = imported.report;
    for (std::size_t t = 0; t < steps; ++t) {
      quorvex::builder::write_tensor(runner, imported.input.name,
                                     {in.values.begin() + t * column, in.values.begin() + (t + 1) * column});
      timed([&] { runner.execute(static_cast<int>(t), device); });
      const int s = static_cast<int>(t);
      if (s < report.warm_up || (s - report.delay) % report.rate != 0) continue;
      const std::size_t time = static_cast<std::size_t>((s - report.delay) / report.rate);
      if (time >= length) continue;
      const std::vector<float> v = quorvex::builder::read_tensor(runner, y);
      EXPECT_EQ(v.size(), channels);
      for (std::size_t c = 0; c < channels && c < v.size(); ++c) {
        r.got.push_back(v[c]);
        r.want.push_back(out.values[c * length + time]);
      }
    }
  }
  std::sort(times.begin(), times.end());
  r.step_us = times[times.size() / 2];
  return r;
}

double sqnr_db(const RunResult& r) {
  double s = 0.0, e = 0.0;
  for (std::size_t i = 0; i < r.got.size(); ++i) {
    s += r.want[i] * r.want[i];
    e += (r.got[i] - r.want[i]) * (r.got[i] - r.want[i]);
  }
  return e > 0.0 ? 10.0 * std::log10(s / e) : 1000.0;
}

class MapModel : public ::testing::TestWithParam<MapFixture> {};

TEST_P(MapModel, AcceleratorWareInOneGroupKeepsTheSqnr) {
  const MapFixture f = GetParam();
  auto imported = quorvex::onnx::import_file(data_path(kDir + f.name + ".onnx"), options_for(f, "GNA_SW"));
  const auto& report = imported.report;
  ASSERT_EQ(report.outputs.size(), 1u);
  EXPECT_GE(report.outputs[0].sqnr_db, kReluSqnrDb) << "on the calibration data\n" << report.text();
  const RunResult r = run(imported, f, DeviceType::GNA2);
  ASSERT_GT(r.got.size(), 0u);
  const double db = sqnr_db(r);
  EXPECT_GE(db, kReluSqnrDb) << "on the test data";

  // Every convolution on the accelerator, in one group after the CPU's
  // steps where the input arrives: its widening, or a first convolution of
  // an input of one channel, whole.
  EXPECT_LE(report.cpu_convolutions.size(), 1u) << report.text();
  for (const std::string& cpu : report.cpu_convolutions)
    EXPECT_NE(cpu.find("where the input arrives"), std::string::npos) << cpu;
  EXPECT_EQ(report.accelerator_convolutions + static_cast<int>(report.cpu_convolutions.size()), report.convolutions)
      << report.text();
  const quorvex::RunnerDescription d = quorvex::describe(*imported.runner);
  bool accelerator_seen = false;
  for (const quorvex::OperatorDescription& op : d.operators) {
    if (op.execute_device != DeviceType::GNA2) {
      EXPECT_FALSE(accelerator_seen) << op.name << " runs on the CPU between accelerator operators";
      continue;
    }
    accelerator_seen = true;
    EXPECT_EQ(op.gna2_group, 0) << op.name;
  }
  std::printf("[ map model ] %-26s GNA_SW SQNR %.1f dB (test), %.1f dB (calibration); %.0f multiply-adds (model's own "
              "%.0f), %.1f %% by zero; step %.0f us%s\n",
              f.name.c_str(), db, report.outputs[0].sqnr_db, report.multiply_adds, report.model_multiply_adds,
              100.0 * report.zero_weight_multiply_adds / report.multiply_adds, r.step_us,
              f.mode == Mode::Stream ? (" (rate " + std::to_string(report.rate) + ", delay " + std::to_string(report.delay) +
                                        ", warm-up " + std::to_string(report.warm_up) + ")")
                                           .c_str()
                                     : "");
}

TEST_P(MapModel, CpuWareMatchesPyTorch) {
  const MapFixture f = GetParam();
  auto imported = quorvex::onnx::import_file(data_path(kDir + f.name + ".onnx"), options_for(f, "DNNL"));
  const RunResult r = run(imported, f, DeviceType::DNNL);
  ASSERT_GT(r.got.size(), 0u);
  double worst = 0.0, reference = 0.0;
  for (std::size_t i = 0; i < r.got.size(); ++i) {
    worst = std::max(worst, std::fabs(r.got[i] - r.want[i]));
    reference = std::max(reference, std::fabs(r.want[i]));
  }
  EXPECT_LE(worst, kCpuRelative * reference + kCpuAbsolute);
  std::printf("[ map model ] %-26s DNNL max error %.3g of max |reference| %.3g, SQNR %.1f dB\n", f.name.c_str(), worst,
              reference, sqnr_db(r));
}

INSTANTIATE_TEST_SUITE_P(Families, MapModel, ::testing::ValuesIn(map_fixtures()),
                         [](const ::testing::TestParamInfo<MapFixture>& info) { return info.param.name; });

// In stream mode a map model that pools over the whole time axis, or
// broadcasts one row of H over the others (H lies within a step's frame),
// is refused, every such node named once.
TEST(MapModelRefusals, StreamModeNamesEveryNodeItCannotTake) {
  struct Case {
    const char* model;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ds_cnn", {"(GlobalAveragePool): over the whole time axis: not causal"}},
      {"bc_resnet_broadcast",
       {"(Add): a broadcast over H in stream mode (frame mode broadcasts it)", "(ReduceMean): over the whole time axis"}},
  };
  for (const Case& c : cases) {
    quorvex::onnx::ImportOptions o;
    o.mode = Mode::Stream;
    try {
      quorvex::onnx::import_file(data_path(kDir + c.model + ".onnx"), o);
      ADD_FAILURE() << c.model << " imported";
    } catch (const ImportError& e) {
      const std::string text = e.what();
      for (const std::string& line : c.lines) {
        const std::size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos) {
          EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "named twice: " << text;
        }
      }
    }
  }
}

}  // namespace
