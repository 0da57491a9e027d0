// The model families users train, as PyTorch 1.13 exports them
// (tests/data/onnx_torch, written by tests/onnx/make_torch_fixtures.py with
// PyTorch's own outputs as the reference): the SQNR bounds on the
// accelerator's software ware, the CPU ware's error bound, the share of
// multiply-adds on the accelerator, and the refusals naming every node.
#include "onnx_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdio>

namespace {

using namespace onnx_fixtures;
using quorvex::DeviceType;
using quorvex::onnx::ImportError;
using quorvex::onnx::Mode;

constexpr double kReluSqnrDb = 55.0;   // ReLU-family activations only
constexpr double kTableSqnrDb = 40.0;  // a Sigmoid or Tanh table on the way
// The PWL design allows Softsign's table the same 1 % of its range as
// Sigmoid's and Tanh's, but softsign saturates slowly, so that error lies
// over the whole output range rather than in the bend alone (39.4 dB on
// abs_softsign_residual).
constexpr double kSoftsignSqnrDb = 36.0;
constexpr double kApproximatedSqnrDb = 30.0;  // SiLU, GELU, HardSwish, ELU, Softplus, Mish tables
constexpr double kCpuRelative = 1e-4;
constexpr double kCpuAbsolute = 1e-5;

// The fixtures sit in their own directory; onnx_fixtures names files from tests/data/onnx.
const std::string kDir = "../onnx_torch/";

struct TorchFixture {
  Fixture fixture;
  double bound = kReluSqnrDb;
  bool accelerator_only = false;  // an activation the CPU's convolutions lack
  int length = 0;        // frame mode of a dynamic time axis
  double max_zero_share = 1.0;  // of the report's multiply-adds, those by weights of 0 (zeros=P %)
  std::string pending;   // the activation table the graph builder needs first
};

std::vector<TorchFixture> torch_fixtures() {
  std::ifstream in(data_path(kDir + "manifest.txt"));
  std::vector<TorchFixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TorchFixture t;
    std::string name, mode, bound, option;
    fields >> name >> mode >> bound;
    t.fixture = {kDir + name, mode_of(mode)};
    t.bound = bound == "table"          ? kTableSqnrDb
              : bound == "softsign"     ? kSoftsignSqnrDb
              : bound == "approximated" ? kApproximatedSqnrDb
                                        : kReluSqnrDb;
    while (fields >> option) {
      if (option.rfind("length=", 0) == 0) t.length = std::stoi(option.substr(7));
      if (option.rfind("pending=", 0) == 0) t.pending = option.substr(8);
      if (option.rfind("zeros=", 0) == 0) t.max_zero_share = std::stod(option.substr(6)) / 100.0;
      if (option == "accelerator_only") t.accelerator_only = true;
    }
    out.push_back(t);
  }
  return out;
}

quorvex::onnx::ImportOptions options(const TorchFixture& t, const std::string& ware) {
  quorvex::onnx::ImportOptions o = calibrated(t.fixture, ware);
  o.length = t.length;
  return o;
}

std::string test_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class TorchExport : public ::testing::TestWithParam<TorchFixture> {};

TEST_P(TorchExport, AcceleratorWareKeepsTheSqnr) {
  const TorchFixture t = GetParam();
  if (!t.pending.empty()) {
    // Read as one function of one tensor (not as a product of two tensors),
    // and refused by that name until the graph builder has its table.
    try {
      quorvex::onnx::import_file(data_path(t.fixture.name + ".onnx"), options(t, "GNA_SW"));
      ADD_FAILURE() << "imported: the builder has the " << t.pending << " table now, drop pending= from the manifest";
    } catch (const ImportError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(t.pending + " (one function of one tensor)"), std::string::npos) << text;
      EXPECT_NE(text.find(": the graph builder has no activation table for it yet"), std::string::npos) << text;
      EXPECT_EQ(text.find("product of two run-time tensors"), std::string::npos) << text;
    }
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto imported = quorvex::onnx::import_file(data_path(t.fixture.name + ".onnx"), options(t, "GNA_SW"));
  const double import_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double bound = t.bound;
  ASSERT_EQ(imported.report.outputs.size(), 1u);
  EXPECT_GE(imported.report.outputs[0].sqnr_db, bound) << "on the calibration data";
  const Floats expected = load_floats(t.fixture.name + ".out.npy");
  const Comparison c = compare(run_test_data(imported, t.fixture, DeviceType::GNA2), expected, t.fixture, imported.report);
  ASSERT_GT(c.count, 0u);
  EXPECT_GE(c.sqnr_db, bound) << "on the test data";
  const auto& r = imported.report;
  EXPECT_EQ(r.accelerator_convolutions, r.convolutions);
  EXPECT_LE(r.zero_weight_multiply_adds, t.max_zero_share * r.multiply_adds) << "by weights of 0";
  std::printf("[ fixture  ] %-22s SQNR %.1f dB (test), %.1f dB (calibration); accelerator %d of %d convolutions, "
              "%.1f %% of %.0f multiply-adds; import %.1f ms\n",
              test_name(t.fixture.name).c_str(), c.sqnr_db, r.outputs[0].sqnr_db, r.accelerator_convolutions,
              r.convolutions, r.multiply_adds > 0 ? 100.0 * r.accelerator_multiply_adds / r.multiply_adds : 0.0,
              r.multiply_adds, import_ms);
}

TEST_P(TorchExport, CpuWareMatchesPyTorch) {
  const TorchFixture t = GetParam();
  if (!t.pending.empty()) GTEST_SKIP() << "needs the graph builder's " << t.pending << " table";
  // Table activations (sigmoid, tanh, clip, ...) run as their exact functions on the CPU as well.
  auto imported = quorvex::onnx::import_file(data_path(t.fixture.name + ".onnx"), options(t, "DNNL"));
  const Floats expected = load_floats(t.fixture.name + ".out.npy");
  const Comparison c = compare(run_test_data(imported, t.fixture, DeviceType::DNNL), expected, t.fixture, imported.report);
  ASSERT_GT(c.count, 0u);
  EXPECT_LE(c.max_error, kCpuRelative * c.max_reference + kCpuAbsolute);
  std::printf("[ fixture  ] %-22s DNNL max error %.3g of max |reference| %.3g\n", test_name(t.fixture.name).c_str(),
              c.max_error, c.max_reference);
}

// A model with table activations imported for the accelerator's ware,
// saved, and loaded on the CPU ware runs there (its convolutions carry their
// CPU weights and kinds), against the importer's double-precision reference.
TEST(TorchTables, ImportedForTheAcceleratorRunsOnTheCpuWare) {
  for (const char* name : {"tanh_head", "sigmoid_head16"}) {
    SCOPED_TRACE(name);
    TorchFixture t;
    t.fixture = {kDir + name, Mode::Frame};
    const std::string model = data_path(t.fixture.name + ".onnx");
    auto imported = quorvex::onnx::import_file(model, options(t, "GNA_SW"));
    std::stringstream file;
    imported.runner->save(file);
    imported.runner = quorvex::Runner::create("loaded", "DNNL");
    imported.runner->load(file);
    const std::vector<float> got = run_test_data(imported, t.fixture, DeviceType::DNNL);
    const Floats in = load_floats(t.fixture.name + ".in.npy");
    const std::size_t frames = in.shape[0], frame = in.values.size() / frames;
    std::vector<float> want;
    for (std::size_t n = 0; n < frames; ++n) {
      const std::vector<float> x(in.values.begin() + n * frame, in.values.begin() + (n + 1) * frame);
      const auto out = quorvex::onnx::reference_run(model, Mode::Frame, x, static_cast<int>(in.shape.back()));
      want.insert(want.end(), out[0].values.begin(), out[0].values.end());
    }
    ASSERT_EQ(got.size(), want.size());
    double max_error = 0.0, max_reference = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      max_error = std::max(max_error, std::fabs(double(got[i]) - want[i]));
      max_reference = std::max(max_reference, std::fabs(double(want[i])));
    }
    EXPECT_LE(max_error, kCpuRelative * max_reference + kCpuAbsolute);
    std::printf("[ fixture  ] %-22s saved on GNA_SW, run on DNNL: max error %.3g of max |reference| %.3g\n", name,
                max_error, max_reference);
  }
}

// A depthwise kernel imported for the accelerator is a chain of its
// element-wise Adds (per-channel weights the CPU's plain sum lacks): saved
// and loaded on the CPU ware, the model refuses its first execution instead
// of running plain sums. The CPU ware's own import (CpuWareMatchesPyTorch)
// keeps the exact block-diagonal convolution.
TEST(TorchDepthwise, AcceleratorImportRefusesTheCpuWare) {
  for (const auto& row : {std::make_pair("dw_separable_mean", Mode::Frame), std::make_pair("dw_separable_stream", Mode::Stream)}) {
    SCOPED_TRACE(row.first);
    TorchFixture t;
    t.fixture = {kDir + row.first, row.second};
    auto imported = quorvex::onnx::import_file(data_path(t.fixture.name + ".onnx"), options(t, "GNA_SW"));
    std::stringstream file;
    imported.runner->save(file);
    imported.runner = quorvex::Runner::create("loaded", "DNNL");
    imported.runner->load(file);
    try {
      run_test_data(imported, t.fixture, DeviceType::DNNL);
      ADD_FAILURE() << "ran on the CPU";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("no devices to execute"), std::string::npos) << e.what();
    }
  }
}

// Every convolution of every family is lowered for the accelerator, and the
// report says so.
TEST_P(TorchExport, EveryConvolutionOnTheAccelerator) {
  const TorchFixture t = GetParam();
  if (!t.pending.empty()) GTEST_SKIP() << "needs the graph builder's " << t.pending << " table";
  auto imported = quorvex::onnx::import_file(data_path(t.fixture.name + ".onnx"), options(t, "GNA_SW"));
  const auto& r = imported.report;
  EXPECT_GT(r.convolutions, 0);
  EXPECT_EQ(r.accelerator_convolutions, r.convolutions);
  EXPECT_TRUE(r.cpu_convolutions.empty()) << r.text();
  EXPECT_NE(r.text().find("accelerator: " + std::to_string(r.convolutions) + " of " + std::to_string(r.convolutions) +
                          " convolutions, 100 % of multiply-adds\n"),
            std::string::npos)
      << r.text();
}

// The same for the hand-written fixtures of tests/data/onnx (small_two_outputs
// has 4 and 6 channels).
TEST(HandWrittenFixtures, EveryConvolutionOnTheAccelerator) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
    EXPECT_EQ(imported.report.accelerator_convolutions, imported.report.convolutions) << imported.report.text();
  }
}

// Every family executes as one accelerator group per execution or step.
TEST_P(TorchExport, RunsAsOneAcceleratorGroup) {
  const TorchFixture t = GetParam();
  if (!t.pending.empty()) GTEST_SKIP() << "needs the graph builder's " << t.pending << " table";
  auto imported = quorvex::onnx::import_file(data_path(t.fixture.name + ".onnx"), options(t, "GNA_SW"));
  EXPECT_EQ(accelerator_groups_fault(*imported.runner), "");
}

INSTANTIATE_TEST_SUITE_P(Families, TorchExport, ::testing::ValuesIn(torch_fixtures()),
                         [](const ::testing::TestParamInfo<TorchFixture>& info) { return test_name(info.param.fixture.name); });

struct TorchRefusal {
  std::string name;
  Mode mode = Mode::Frame;
  std::vector<std::string> lines;
};

std::vector<TorchRefusal> torch_refusals() {
  std::ifstream in(data_path(kDir + "refusals.txt"));
  std::vector<TorchRefusal> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    out.push_back({fields[0], mode_of(fields[1]), {fields.begin() + 2, fields.end()}});
  }
  return out;
}

// One refusal names every node the importer cannot take, one per line, each
// once (the list is the whole refusal).
TEST(TorchRefusals, NameEveryNode) {
  for (const TorchRefusal& r : torch_refusals()) {
    SCOPED_TRACE(r.name);
    quorvex::onnx::ImportOptions o;
    o.mode = r.mode;
    try {
      quorvex::onnx::import_file(data_path(kDir + r.name + ".onnx"), o);
      ADD_FAILURE() << "imported";
    } catch (const ImportError& e) {
      const std::string text = e.what();
      EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, r.lines.size()) << text;
      for (const std::string& want : r.lines) {
        const std::size_t at = text.find(want);
        ASSERT_NE(at, std::string::npos) << text;
        // Each node's refusal starts a line of its own.
        const std::size_t line_start = text.rfind('\n', at);
        const std::size_t node_at = text.find("node '", line_start == std::string::npos ? 0 : line_start);
        EXPECT_LE(node_at, at) << text;
      }
    }
  }
}

// A dynamic time axis: frame mode takes the length given (and refuses
// without one), stream mode needs none.
TEST(TorchDynamicAxis, LengthOption) {
  const std::string model = data_path(kDir + "tcn_symmetric.onnx");
  quorvex::onnx::ImportOptions o;
  try {
    quorvex::onnx::import_file(model, o);
    FAIL() << "imported without a length";
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("dynamic dimension 'L'; frame mode needs its length"), std::string::npos) << e.what();
  }
  for (int length : {20, 48}) {
    o.length = length;
    auto imported = quorvex::onnx::import_file(model, o);
    EXPECT_EQ(imported.input.shape, (std::vector<std::int64_t>{1, 24, length}));
    EXPECT_EQ(imported.outputs[0].shape, (std::vector<std::int64_t>{1, 8, length}));
  }
  o.mode = Mode::Stream;
  o.length = 0;
  auto stream = quorvex::onnx::import_file(model, o);
  EXPECT_EQ(stream.input.shape, (std::vector<std::int64_t>{1, 24}));
  // A length that contradicts a static L is refused.
  quorvex::onnx::ImportOptions fixed;
  fixed.length = 17;
  EXPECT_THROW(quorvex::onnx::import_file(data_path(kDir + "grouped.onnx"), fixed), ImportError);
}

// ReLU6 is a clip table on the accelerator (its calibration reaches the
// bound of 6, so the fixture's SQNR says the bound holds), and the CPU ware
// refuses it naming the node and the bounds.
TEST(TorchActivations, ReluSixIsAClipOnTheAccelerator) {
  TorchFixture relu6;
  relu6.fixture = {kDir + "relu6_head", Mode::Frame};
  auto imported = quorvex::onnx::import_file(data_path(relu6.fixture.name + ".onnx"), options(relu6, "GNA_SW"));
  bool clipped = false;
  for (const auto& t : imported.report.tensors) clipped = clipped || (!t.accumulator && t.observed_max == 6.0f);
  EXPECT_TRUE(clipped) << imported.report.text();
  // The CPU ware runs the clip as it is (CpuWareMatchesPyTorch compares it).
  EXPECT_NO_THROW(quorvex::onnx::import_file(data_path(relu6.fixture.name + ".onnx"), options(relu6, "DNNL")));
}

}  // namespace
