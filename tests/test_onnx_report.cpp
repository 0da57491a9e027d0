// The import report (scales, headroom, stream delay and warm-up), scales
// from interval bounds, and the errors of bad calibration data and bytes.
#include "onnx_fixtures.h"

#include <quorvex/describe.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>

namespace {

using namespace onnx_fixtures;
using quorvex::DeviceType;
using quorvex::onnx::ImportError;
using quorvex::onnx::Mode;

// Headroom the quantisation promises on its own calibration data.
constexpr double kMinHeadroomDb = 6.0;

struct StreamCase {
  const char* name;
  int delay;
  int warm_up;
};

// Delay: the sum along the path of K - 1 - left pad; warm-up: frames until
// the bias-only outputs of delayed convolutions have left every window.
constexpr StreamCase kStreamCases[] = {
    {"stream_causal", 0, 0},     // causal pads: step s is time s from the start
    {"stream_symmetric", 3, 5},  // K 3 pad 1, then K 5 pad 2
    {"stream_residual", 2, 3},   // two K 3 pad 1 convs against the bare input, then 1 x 1
    {"stream_long_kernel", 6, 6},  // K 9 causal, then K 12 pad 5 (split into windows of 8 and 4)
    {"stream_two_outputs", 3, 5},  // outputs of delay 1 (and its Identity copy) and 3
};

TEST(OnnxReport, StreamDelayAndWarmUp) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    const Fixture f{c.name, Mode::Stream};
    auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "DNNL"));
    EXPECT_EQ(imported.report.delay, c.delay);
    EXPECT_EQ(imported.report.warm_up, c.warm_up);
    const std::string text = imported.report.text();
    EXPECT_NE(text.find("delay: " + std::to_string(c.delay) + " frames\n"), std::string::npos) << text;
    EXPECT_NE(text.find("warm-up: " + std::to_string(c.warm_up) + " frames\n"), std::string::npos) << text;
    // From the warm-up on, every step is the whole-sequence output; the
    // comparison starts there and covers all later steps.
    const Floats expected = load_floats(f.name + ".out.npy");
    const Comparison cmp = compare(run_test_data(imported, f, DeviceType::DNNL), expected, f, imported.report);
    const std::size_t steps = load_floats(f.name + ".in.npy").shape[0];
    EXPECT_EQ(cmp.count, (steps - static_cast<std::size_t>(c.warm_up)) * expected.shape[1]);
    EXPECT_LE(cmp.max_error, 1e-4 * cmp.max_reference + 1e-5);
  }
}

// The CPU ware runs a stream kernel longer than the accelerator's window
// whole: one history and one window convolution with its activation, no
// window parts and no sums; the report still describes the accelerator's
// split lowering, as a GNA_SW import gives it.
TEST(OnnxReport, CpuStreamKeepsLongKernelsWhole) {
  for (const char* name : {"stream_long_kernel", "stream_residual_long"}) {
    SCOPED_TRACE(name);
    const Fixture f{name, Mode::Stream};
    auto cpu = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "DNNL"));
    auto accelerator = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
    EXPECT_EQ(cpu.report.text(), accelerator.report.text());
    const quorvex::RunnerDescription ops = quorvex::describe(*cpu.runner);
    const quorvex::RunnerDescription split = quorvex::describe(*accelerator.runner);
    EXPECT_LT(ops.operators.size(), split.operators.size());
    for (const quorvex::OperatorDescription& op : ops.operators) {
      EXPECT_EQ(op.name.find(".taps"), std::string::npos) << op.name;
    }
  }
}

// An output behind the latest one is read, delayed into step with it, by its
// ONNX name; the tensor the graph computes it in is not an output.
TEST(OnnxReport, DelayedStreamOutputsKeepTheirOnnxNames) {
  const Fixture f{"stream_two_outputs", Mode::Stream};
  auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "DNNL"));
  ASSERT_EQ(imported.outputs.size(), 3u);
  EXPECT_EQ(imported.outputs[0].name, "y0");
  EXPECT_EQ(imported.outputs[1].name, "y0_copy");
  EXPECT_EQ(imported.outputs[2].name, "y1");
  const Floats expected = load_floats(f.name + ".out.npy");
  const Comparison cmp = compare(run_test_data(imported, f, DeviceType::DNNL, 0), expected, f, imported.report);
  EXPECT_GT(cmp.count, 0u);
  EXPECT_LE(cmp.max_error, 1e-4 * cmp.max_reference + 1e-5);
}

// Every ONNX output is there once, under its own name, with its ONNX shape
// saved with the model, on both wares: an Identity of another output is a
// copy of it, not a second entry for the same tensor.
TEST(OnnxReport, EveryOutputOnceUnderItsOwnName) {
  struct NamedOutputs {
    Fixture fixture;
    std::vector<std::string> names;
  };
  const NamedOutputs cases[] = {{{"identity_outputs", Mode::Frame}, {"y", "y_copy"}},
                                {{"stream_two_outputs", Mode::Stream}, {"y0", "y0_copy", "y1"}}};
  for (const NamedOutputs& c : cases) {
    for (const char* ware : {"GNA_SW", "DNNL"}) {
      SCOPED_TRACE(c.fixture.name + " on " + ware);
      auto imported = quorvex::onnx::import_file(data_path(c.fixture.name + ".onnx"), calibrated(c.fixture, ware));
      std::vector<std::string> names, stored;
      for (const auto& io : imported.outputs) names.push_back(io.name);
      for (const auto& io : quorvex::onnx::stored_io_shapes(*imported.runner, true)) stored.push_back(io.name);
      EXPECT_EQ(names, c.names);
      EXPECT_EQ(stored, c.names);  // sorted by name, as these are
      std::vector<std::string> measured;
      for (const auto& o : imported.report.outputs) measured.push_back(o.name);
      EXPECT_EQ(measured, c.names);
      const Floats expected = load_floats(c.fixture.name + ".out.npy");
      const DeviceType device = std::string(ware) == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
      const Comparison cmp = compare(run_test_data(imported, c.fixture, device, 1), expected, c.fixture, imported.report);
      EXPECT_GT(cmp.count, 0u);
    }
  }
}

// The importer's own steps are in the builder's records with what they are
// for: the unit step of a padded frame input of 40 channels, the delay chain
// that aligns the earlier stream output (each of its links) and the copy of
// an output under its own ONNX name.
TEST(OnnxReport, ImportersStepsAreListedWithTheBuilders) {
  struct Want {
    const char* name;
    quorvex::builder::StepKind kind;
    const char* reason_has;
  };
  struct Case {
    Fixture fixture;
    std::vector<Want> steps;
  };
  using quorvex::builder::StepKind;
  const Case cases[] = {
      {{"small_two_outputs", Mode::Frame}, {{"x.unit", StepKind::Unit, "one accelerator group"}}},
      {{"stream_two_outputs", Mode::Stream},
       {{"y0.aligned", StepKind::Delay, "aligns output [y0] with the latest output (2 frames behind)"},
        {"y0.aligned.d2", StepKind::Delay, "aligns output [y0]"},
        {"y0.aligned.d1", StepKind::Delay, "aligns output [y0]"},
        {"y0_copy", StepKind::Copy, "output [y0_copy] under its own ONNX name, a copy of [y0]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture.name);
    auto imported = quorvex::onnx::import_file(data_path(c.fixture.name + ".onnx"), calibrated(c.fixture, "GNA_SW"));
    std::vector<const quorvex::builder::AddedStep*> noted;
    for (const auto& step : imported.report.added_steps) {
      EXPECT_FALSE(step.reason.empty()) << step.name;
      if (step.kind == StepKind::Unit || step.kind == StepKind::Delay || step.name == "y0_copy") noted.push_back(&step);
    }
    ASSERT_EQ(noted.size(), c.steps.size());
    for (std::size_t i = 0; i < noted.size(); ++i) {
      EXPECT_EQ(noted[i]->name, c.steps[i].name);
      EXPECT_EQ(noted[i]->kind, c.steps[i].kind);
      EXPECT_NE(noted[i]->reason.find(c.steps[i].reason_has), std::string::npos) << noted[i]->reason;
      EXPECT_FALSE(noted[i]->on_cpu) << noted[i]->name;
    }
  }
}

// With the builder padding channels, only the model's outputs are cropped to
// its width: no crop of an intermediate tensor (names ".crop", ".copy",
// ".view" of the builder's crops).
TEST(OnnxReport, OnlyOutputsAreCropped) {
  // 40 -> 24 features, depthwise and pointwise convolutions of 24 and 48
  // channels, a mean and a head of 12.
  const Fixture f{"../onnx_torch/dw_separable_mean", Mode::Frame};
  auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
  std::vector<std::string> names = imported.runner->get_tensor_names();
  for (const auto& op : quorvex::describe(*imported.runner).operators) names.push_back(op.name);
  for (const std::string& name : names) {
    for (const char* suffix : {".crop", ".copy", ".view"}) {
      const std::string s = suffix;
      if (name.size() <= s.size() || name.compare(name.size() - s.size(), s.size(), s) != 0) continue;
      const std::string base = name.substr(0, name.size() - s.size());
      bool output = false;
      for (const auto& io : imported.outputs) output = output || io.name == base;
      EXPECT_TRUE(output) << name << " crops a tensor that is no output";
    }
  }
}

TEST(OnnxReport, CalibratedScalesLeaveHeadroom) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
    EXPECT_TRUE(imported.report.calibrated);
    ASSERT_FALSE(imported.report.tensors.empty());
    for (const auto& t : imported.report.tensors) {
      EXPECT_GT(t.scale, 0.0f) << t.name;
      EXPECT_LE(t.observed_min, t.observed_max) << t.name;
      EXPECT_GE(t.headroom_db, kMinHeadroomDb) << t.name;
    }
    EXPECT_NE(imported.report.text().find("SQNR "), std::string::npos);
  }
}

TEST(OnnxReport, IntervalBoundsWithoutCalibration) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    quorvex::onnx::ImportOptions options;
    options.mode = f.mode;
    options.input_range = 1.0f;  // the fixtures' data lie in [-1, 1]
    auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), options);
    EXPECT_FALSE(imported.report.calibrated);
    EXPECT_TRUE(imported.report.outputs.empty());
    EXPECT_NE(imported.report.text().find("from interval bounds"), std::string::npos);
    // Interval bounds grow with every layer (the Gemm head of flatten_gemm
    // gets a bound some 40 times its largest real value), so precision is
    // lower; but nothing saturates, which would cost far more.
    const Floats expected = load_floats(f.name + ".out.npy");
    const Comparison c = compare(run_test_data(imported, f, DeviceType::GNA2), expected, f, imported.report);
    EXPECT_GE(c.sqnr_db, 15.0);
    for (const auto& t : imported.report.tensors) EXPECT_GE(t.headroom_db, kMinHeadroomDb) << t.name;
  }
}

// Without calibration data, an output whose interval bounds leave a low SQNR
// is warned about (and --calibration suggested); one that keeps a high SQNR
// is not.
TEST(OnnxReport, LooseBoundsAreWarnedAbout) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    quorvex::onnx::ImportOptions options;
    options.mode = f.mode;
    auto imported = quorvex::onnx::import_file(data_path(f.name + ".onnx"), options);
    const Comparison c =
        compare(run_test_data(imported, f, DeviceType::GNA2), load_floats(f.name + ".out.npy"), f, imported.report);
    const std::string text = imported.report.text();
    const bool warned = text.find("import with --calibration data") != std::string::npos;
    std::printf("[ bounds   ] %-20s SQNR %.1f dB without calibration, %s\n", f.name.c_str(), c.sqnr_db,
                warned ? "warned" : "not warned");
    if (c.sqnr_db < 30.0) {
      EXPECT_TRUE(warned) << text;
    }
    if (c.sqnr_db > 50.0) {
      EXPECT_FALSE(warned) << text;
    }
    auto with_data = quorvex::onnx::import_file(data_path(f.name + ".onnx"), calibrated(f, "GNA_SW"));
    EXPECT_TRUE(with_data.report.warnings.empty());
  }
}

// The accelerator's share as the built runner lowered it: every convolution
// that runs on the CPU is named with its reason.
TEST(OnnxReport, AcceleratorShare) {
  auto all = quorvex::onnx::import_file(data_path("residual.onnx"));
  EXPECT_NE(all.report.text().find("accelerator: 3 of 3 convolutions, 100 % of multiply-adds\n"), std::string::npos)
      << all.report.text();
  EXPECT_TRUE(all.report.cpu_convolutions.empty());
  // The DNNL ware's report still says what the accelerator would take.
  quorvex::onnx::ImportOptions cpu;
  cpu.ware = "DNNL";
  EXPECT_EQ(quorvex::onnx::import_file(data_path("residual.onnx"), cpu).report.accelerator_convolutions, 3);
  auto small = quorvex::onnx::import_file(data_path("small_two_outputs.onnx"));
  const std::string text = small.report.text();
  // Channel counts the accelerator does not take (4 and 6 inputs) are padded
  // by the builder, so both convolutions stay on the accelerator.
  EXPECT_NE(text.find("accelerator: 2 of 2 convolutions, 100 % of multiply-adds\n"), std::string::npos) << text;
  EXPECT_TRUE(small.report.cpu_convolutions.empty()) << text;
  // Multiply-adds per inference: 6 x 4 x 3 x 12 and 6 x 6 x 1 x 12.
  EXPECT_EQ(small.report.multiply_adds, 6.0 * 4 * 3 * 12 + 6.0 * 6 * 12);
  // The builder's own steps on the CPU are named as such: the input of 12
  // positions widened where it arrives (a unit step on the accelerator then
  // gives the Pad its copy, so that no CPU step falls between two accelerator
  // ones), the two outputs of 6 channels cropped.
  const std::vector<std::string> steps = {
      "builder step [x.wide] (not a model node): widens [x] from 4 to 32 channels by a 1 x 1 identity "
      "convolution (the accelerator copies whole frames only, and a frame of several positions interleaves its "
      "channels); 1536 multiply-adds, not in the share above",  // 4 x 32 x 12 positions
      "builder step [y0.crop] (not a model node): crops [y0.wide] from 32 to 6 channels by a 1 x 1 identity "
      "convolution (the accelerator takes output channels in multiples of 4); 2304 multiply-adds, not in the share "
      "above",  // 32 x 6 x 12
      "builder step [y1.crop] (not a model node): crops [y1.wide] from 32 to 6 channels by a 1 x 1 identity "
      "convolution (the accelerator takes output channels in multiples of 4); 2304 multiply-adds, not in the share "
      "above"};
  EXPECT_EQ(small.report.cpu_steps, steps);
  for (const std::string& step : steps) EXPECT_NE(text.find("  on the CPU: " + step + "\n"), std::string::npos) << text;
  // A graph of 32 channels needs no such step; a stream graph of 24 features
  // widens its frames of one position by copies on the accelerator.
  EXPECT_TRUE(all.report.cpu_steps.empty()) << all.report.text();
  quorvex::onnx::ImportOptions stream;
  stream.mode = Mode::Stream;
  EXPECT_TRUE(quorvex::onnx::import_file(data_path("../onnx_torch/tcn_causal.onnx"), stream).report.cpu_steps.empty());
}

struct BadCalibration {
  const char* what;
  Mode mode;
  std::vector<std::int64_t> shape;
  std::size_t values;
  const char* message;
};

TEST(OnnxReport, BadCalibrationIsRefused) {
  const BadCalibration cases[] = {
      {"count differs from shape", Mode::Frame, {2, 1, 32, 20}, 100, "does not match its 100 values"},
      {"frame of wrong length", Mode::Frame, {2, 1, 32, 19}, 2 * 32 * 19, "frame mode takes (N, 1, 32, 20)"},
      {"stream frames of wrong channels", Mode::Stream, {10, 1, 31}, 310, "stream mode takes frames (T, 1, 32)"},
      {"negative dimension", Mode::Frame, {-2, 1, 32, 20}, 0, "does not match"},
  };
  for (const BadCalibration& c : cases) {
    SCOPED_TRACE(c.what);
    quorvex::onnx::ImportOptions options;
    options.mode = c.mode;
    options.calibration.assign(c.values, 0.5f);
    options.calibration_shape = c.shape;
    try {
      quorvex::onnx::import_file(data_path("conv_relu.onnx"), options);
      FAIL() << "accepted";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  quorvex::onnx::ImportOptions options;
  options.input_range = 0.0f;
  EXPECT_THROW(quorvex::onnx::import_file(data_path("conv_relu.onnx"), options), ImportError);
}

TEST(OnnxReport, TruncatedAndMissingModelsAreErrors) {
  std::ifstream in(data_path("residual.onnx"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000u);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{17}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(quorvex::onnx::import_bytes(bytes.data(), cut), ImportError);
  }
  // A host's null buffer with a size is refused, not read.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, bytes.size()}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(quorvex::onnx::import_bytes(nullptr, size), ImportError);
  }
  try {
    quorvex::onnx::import_file(data_path("no_such_model.onnx"));
    FAIL() << "imported";
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be opened"), std::string::npos) << e.what();
  }
}

// Protobuf wire format, enough to write graphs too large for a fixture file.
std::string varint(std::uint64_t v) {
  std::string out;
  do {
    out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}
std::string bytes_field(int number, const std::string& bytes) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(bytes.size()) + bytes;
}
std::string varint_field(int number, std::uint64_t v) { return varint(static_cast<std::uint64_t>(number) << 3) + varint(v); }

// A ModelProto of opset 13 around the GraphProto fields `graph`, input x (1, 32, 16).
std::string model_bytes(const std::string& graph) {
  const std::string dim = bytes_field(1, varint_field(1, 1)) + bytes_field(1, varint_field(1, 32)) + bytes_field(1, varint_field(1, 16));
  const std::string type = bytes_field(1, varint_field(1, 1) + bytes_field(2, dim));
  const std::string input = bytes_field(11, bytes_field(1, "x") + bytes_field(2, type));
  return varint_field(1, 8) + bytes_field(8, varint_field(2, 13)) + bytes_field(7, graph + input + bytes_field(12, bytes_field(1, "y")));
}

std::string node_bytes(const std::string& op, const std::string& in, const std::string& out) {
  return bytes_field(1, bytes_field(1, in) + bytes_field(2, out) + bytes_field(3, out) + bytes_field(4, op));
}

// Graphs past the node count or the constant bytes are refused before any
// node is read.
TEST(OnnxReport, GraphSizeLimits) {
  std::string relus;
  relus.reserve(20001 * 24);
  relus += node_bytes("Relu", "x", "t0");
  for (int i = 0; i < 20000; ++i) relus += node_bytes("Relu", "t" + std::to_string(i), i == 19999 ? "y" : "t" + std::to_string(i + 1));
  const std::string constant(std::size_t{64} << 20 | 4, '\0');
  const std::string initializer =
      bytes_field(5, varint_field(1, (std::size_t{64} << 20 | 4) / 4) + varint_field(2, 1) + bytes_field(8, "w") + bytes_field(9, constant));
  const struct {
    std::string model;
    const char* message;
  } cases[] = {
      {model_bytes(relus), "graph: 20001 nodes; at most 10000 are supported"},
      {model_bytes(node_bytes("Relu", "x", "y") + initializer), "graph: 67108868 bytes of constants (initializers and Constant nodes); at most 67108864 are supported"},
  };
  for (const auto& c : cases) {
    try {
      quorvex::onnx::import_bytes(c.model.data(), c.model.size());
      ADD_FAILURE() << "imported";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Below the limits the same encoding imports.
  const std::string small = model_bytes(node_bytes("Relu", "x", "y"));
  EXPECT_NO_THROW(quorvex::onnx::import_bytes(small.data(), small.size()));
}

// The file reader looks at the type of what it is given before reading:
// FIFOs (without waiting for a writer), devices and directories are refused
// naming the path.
TEST(OnnxReport, FilesThatAreNotRegularAreRefused) {
  const std::string dir = ::testing::TempDir() + "quorvex_onnx_hostile_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string fifo = dir + "/model.onnx", link = dir + "/zero.onnx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {fifo, ": a FIFO, not a regular file"},
      {"/dev/zero", ": a device, not a regular file"},
      {link, ": a device, not a regular file"},
      {dir, ": a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      quorvex::onnx::import_file(c.path);
      ADD_FAILURE() << "imported";
    } catch (const ImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.path + c.message), std::string::npos) << e.what();
    }
    EXPECT_THROW(quorvex::onnx::reference_run(c.path, quorvex::onnx::Mode::Frame, std::vector<float>(32 * 16), 16), ImportError);
  }
  std::remove(fifo.c_str());
  std::remove(link.c_str());
  rmdir(dir.c_str());
}

}  // namespace
