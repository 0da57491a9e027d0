// ONNX import of the fixtures: each accepted model on the CPU ware against
// the numpy reference, on the accelerator's software ware by SQNR; every
// refused model with its text.
#include "onnx_fixtures.h"

#include <quorvex/metadata.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

namespace {

using namespace onnx_fixtures;
using quorvex::DeviceType;
using quorvex::onnx::ImportError;
using quorvex::onnx::Mode;

// The allowed error grows with the largest reference value and keeps a floor: for a peak of 10 it
// is 1e-4 * 10 + 1e-5 = 0.00101, and for an all-zero reference still 1e-5.
constexpr double kCpuRelative = 1e-4;
constexpr double kCpuAbsolute = 1e-5;
// 40 dB means a signal power 10,000 times the error power, an error of about 1 % in amplitude.
constexpr double kMinSqnrDb = 40.0;

class OnnxFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(OnnxFixture, CpuWareMatchesTheReference) {
  const Fixture f = GetParam();
  // Every activation, sigmoid included, runs as its exact function on the CPU.
  auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "DNNL"));
  // Output 0 is held against the fixture's .out.npy, output 1 against .out1.npy, and so on. Each
  // output runs on a model imported anew, so no run starts from what an earlier one left in the
  // runner.
  for (std::size_t o = 0; o < imported.outputs.size(); ++o) {
    const Floats expected = load_floats(f.name + (o == 0 ? ".out.npy" : ".out" + std::to_string(o) + ".npy"));
    auto fresh = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "DNNL"));
    const Comparison c = compare(run_test_data(fresh, f, DeviceType::DNNL, o), expected, f, fresh.report);
    ASSERT_GT(c.count, 0u) << "output " << o;
    EXPECT_LE(c.max_error, kCpuRelative * c.max_reference + kCpuAbsolute) << "output " << o;
  }
}

TEST_P(OnnxFixture, AcceleratorWareKeepsTheSqnr) {
  const Fixture f = GetParam();
  const auto start = std::chrono::steady_clock::now();
  auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
  // The time includes calibrated() as well as the import, since both are evaluated after start.
  const double import_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The loop below walks the report's entries, so an output missing from the report would go
  // unchecked without this.
  ASSERT_EQ(imported.report.outputs.size(), imported.outputs.size());
  for (const auto& o : imported.report.outputs) EXPECT_GE(o.sqnr_db, kMinSqnrDb) << o.name << " on the calibration data";
  // On the test data the first output alone is compared; further outputs are held by the
  // calibration figures above.
  const Floats expected = load_floats(f.name + ".out.npy");
  const Comparison c = compare(run_test_data(imported, f, DeviceType::GNA2), expected, f, imported.report);
  ASSERT_GT(c.count, 0u);
  EXPECT_GE(c.sqnr_db, kMinSqnrDb);
  std::printf("[ fixture  ] %-20s SQNR %.1f dB (test data), %.1f dB (calibration), import %.1f ms\n", f.name.c_str(),
              c.sqnr_db, imported.report.outputs[0].sqnr_db, import_ms);
}

TEST_P(OnnxFixture, SavedModelKeepsItsOnnxShapes) {
  const Fixture f = GetParam();
  auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
  std::stringstream file;
  imported.runner->save(file);
  auto loaded = quorvex::Runner::create("loaded", "GNA_SW");
  loaded->load(file);
  const auto inputs = quorvex::onnx::stored_io_shapes(*loaded, false);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].name, imported.input.name);
  EXPECT_EQ(inputs[0].shape, imported.input.shape);
  // One stored shape per output tensor (outputs may share one).
  const auto outputs = quorvex::onnx::stored_io_shapes(*loaded, true);
  std::set<std::string> tensors;
  for (const auto& io : imported.outputs) tensors.insert(io.name);
  EXPECT_EQ(outputs.size(), tensors.size());
  // The import's metadata comes back with the model.
  EXPECT_EQ(quorvex::metadata(*loaded), imported.metadata);
  const nlohmann::json meta = nlohmann::json::parse(imported.metadata);
  EXPECT_EQ(meta.at("mode"), f.mode == Mode::Stream ? "stream" : "frame");
  EXPECT_EQ(meta.at("delay"), imported.report.delay);
  EXPECT_EQ(meta.at("warm_up"), imported.report.warm_up);
  EXPECT_EQ(meta.at("source"), f.name + ".onnx");
  EXPECT_EQ(meta.at("inputs").at(0).at("name"), imported.input.name);
  EXPECT_EQ(meta.at("inputs").at(0).at("shape").get<std::vector<std::int64_t>>(), imported.input.shape);
  // The metadata has one entry per output, repeats included, where the stored shapes above count a
  // shared tensor once.
  ASSERT_EQ(meta.at("outputs").size(), imported.outputs.size());
  for (std::size_t o = 0; o < imported.outputs.size(); ++o) {
    EXPECT_EQ(meta.at("outputs").at(o).at("shape").get<std::vector<std::int64_t>>(), imported.outputs[o].shape);
  }
  for (const auto& t : imported.report.tensors) {
    // Scales are looked up by tensor name for all but accumulators, and compared exactly: the
    // float must survive its trip through the JSON text.
    if (!t.accumulator) {
      EXPECT_EQ(meta.at("scales").at(t.name).get<float>(), t.scale) << t.name;
    }
  }
  EXPECT_EQ(meta.at("sqnr_db").size(), imported.report.outputs.size());
  // run_test_data takes an ImportResult, so the loaded runner is wrapped with the import's own
  // names, shapes and report. The move empties loaded, which is why the shape and metadata checks
  // on it come first.
  quorvex::onnx::ImportResult reloaded;
  reloaded.runner = std::move(loaded);
  reloaded.input = imported.input;
  reloaded.outputs = imported.outputs;
  reloaded.report = imported.report;
  // No tolerance: both runners execute here for the first time, the imported one having only been
  // saved, and must give equal results.
  EXPECT_EQ(run_test_data(reloaded, f, DeviceType::GNA2), run_test_data(imported, f, DeviceType::GNA2));
}

// An imported graph executes as one accelerator group (no ping-pong between
// the accelerator and the CPU within an execution).
TEST_P(OnnxFixture, RunsAsOneAcceleratorGroup) {
  const Fixture f = GetParam();
  auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
  // The helper returns the fault as text, empty when there is none, so a failure prints what broke
  // the group.
  EXPECT_EQ(accelerator_groups_fault(*imported.runner), "");
}

// GoogleTest takes only letters, digits and underscores in these names, and no duplicates, so the
// fixtures' names must keep to that.
INSTANTIATE_TEST_SUITE_P(Fixtures, OnnxFixture, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

class OnnxRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(OnnxRefusal, NamesTheFault) {
  const Refusal r = GetParam();
  quorvex::onnx::ImportOptions options;
  // Only the mode is set; the refusal must come with the other options at their defaults.
  options.mode = r.mode;
  try {
    quorvex::onnx::import_file(data_path(r.name + ".onnx"), options);
    FAIL() << "imported";
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, OnnxRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
