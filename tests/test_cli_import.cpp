// End-to-end runs of quorvex import and of quorvex run on the imported
// models, in ONNX terms, with the fixtures of tests/data/onnx.
#include "support/scratch_dir.h"
#include "support/cli_process.h"

#include "npy.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

// Drives the quorvex command line from outside: the tests import ONNX fixtures into model files,
// or have the import refused, and judge the exit code, the printed text and the files on disk.
// Where outputs are compared, the model is run on .npy input and the result is read back with
// npy::load and floats. One scratch directory serves the whole process, so tests keep their files
// apart by name or by subdirectory. Exit code 1 is expected for refused models and data, 2 for an
// unusable option value.
std::string fixture(const std::string& file) { return std::string(QUORVEX_TEST_DATA_DIR) + "/onnx/" + file; }

// A directory of this process's own (ctest runs suites side by side).
std::string scratch_dir() {
  // Created at the first call and then shared by every test in the process. Callers append file
  // names directly to the returned path.
  static const ScratchDir dir("quorvex_cli_import_");
  return dir.path();
}

// Gives an empty list for a directory that cannot be opened too, so a caller that checks for
// emptiness must create the directory first. The order is whatever readdir yields.
std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Copies raw bytes without looking at the element type: the array must be float32, with at least
// four bytes of data for every element.
std::vector<float> floats(const npy::Array& a) {
  std::vector<float> v(a.element_count());
  std::memcpy(v.data(), a.data.data(), v.size() * sizeof(float));
  return v;
}

// One model to import and run; name is the stem shared by its .onnx, .cal.npy, .in.npy and
// .out.npy fixtures.
struct RunCase {
  const char* name;
  bool stream;
  int steps;
  std::vector<std::size_t> output_shape;  // (steps,) + ONNX shape, or (T, 1, C')
  // Text that the import must print: the SQNR line for frame models, the warm-up for the streaming
  // one.
  const char* report_line;
};

// Import with calibration, then run the test data on the CPU ware: the
// output comes back in ONNX terms and matches the numpy reference.
TEST(CliImport, ImportedModelsRunInOnnxTerms) {
  const RunCase cases[] = {
      {"conv_relu", false, 8, {8, 1, 16, 20}, "SQNR y: "},
      {"flatten_gemm", false, 8, {8, 1, 12}, "SQNR y: "},
      {"stream_residual", true, 64, {64, 1, 16}, "warm-up: 3 frames\n"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = scratch_dir() + c.name + ".qvm", out = scratch_dir() + c.name + ".y.npy";
    std::vector<std::string> args{"import", fixture(std::string(c.name) + ".onnx"), "-o", model, "--calibration",
                                  fixture(std::string(c.name) + ".cal.npy")};
    if (c.stream) args.push_back("--stream");
    const CliResult imported = run_cli(args);
    // An ASSERT leaves the whole test, so the cases after a failed import are not run.
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_NE(imported.out.find(c.report_line), std::string::npos) << imported.out;
    EXPECT_NE(imported.out.find("wrote " + model), std::string::npos) << imported.out;
    // inspect shows what the import saved with the model.
    const CliResult shown = run_cli({"inspect", model});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    // The leading newline and indent tie the match to a line of its own, not to the same words
    // inside another line.
    EXPECT_NE(shown.out.find(std::string("\n  mode: \"") + (c.stream ? "stream" : "frame") + "\"\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\n  source: \"" + std::string(c.name) + ".onnx\"\n"), std::string::npos) << shown.out;
    const CliResult json = run_cli({"inspect", "--json", model});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("\"warm_up\": " + std::string(c.stream ? "3" : "0")), std::string::npos) << json.out;

    const CliResult run = run_cli({"run", model, "-w", "DNNL", "-n", std::to_string(c.steps), "-i",
                                   "x=" + fixture(std::string(c.name) + ".in.npy"), "-o", "y=" + out, "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const npy::Array y = npy::load(out);
    EXPECT_EQ(y.shape, c.output_shape);
    const std::vector<float> got = floats(y);
    const std::vector<float> want = floats(npy::load(fixture(std::string(c.name) + ".out.npy")));
    double max_error = 0.0, max_reference = 0.0;
    if (!c.stream) {
      // Frame outputs and reference share one element order, so equal sizes are enough to compare
      // them index by index.
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        max_error = std::max(max_error, std::fabs(static_cast<double>(got[i]) - want[i]));
        max_reference = std::max(max_reference, std::fabs(static_cast<double>(want[i])));
      }
    } else {
      // Delay 2, warm-up 3: step s is whole-sequence time s - 2 from step 3 on.
      const std::size_t channels = c.output_shape[2], length = 64;
      // Steps 0 to 2 are warm-up and are skipped. Step 3 is compared with time 1 and step 63 with
      // time 61, so the reference's times 0, 62 and 63 are not compared.
      for (std::size_t s = 3; s < 64; ++s)
        for (std::size_t ch = 0; ch < channels; ++ch) {
          // The reference is stored channel by channel, the run's output step by step. With 16
          // channels, step 3 of channel 1 is got[49] and is compared with want[65].
          const double w = want[ch * length + s - 2];
          max_error = std::max(max_error, std::fabs(got[s * channels + ch] - w));
          max_reference = std::max(max_reference, std::fabs(w));
        }
    }
    // The bound scales with the largest reference value; the absolute term keeps it above zero
    // when the reference is all zeros. A peak of 2.0 allows an error of 2.1e-4.
    EXPECT_LE(max_error, 1e-4 * max_reference + 1e-5);
  }
}

TEST(CliImport, Float64InputIsConvertedWithANote) {
  const std::string model = scratch_dir() + "f64.qvm", input = scratch_dir() + "x64.npy", out = scratch_dir() + "f64.npy";
  ASSERT_EQ(run_cli({"import", fixture("conv_relu.onnx"), "-o", model}).exit_code, 0);
  const npy::Array x = npy::load(fixture("conv_relu.in.npy"));
  // The same values as float64, header and data written by hand.
  const std::vector<float> values = floats(x);
  // The shape must match conv_relu.in.npy, whose values are reused below: 8 steps of the model's
  // (1, 32, 20) input.
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (8, 1, 32, 20), }";
  header.append(118 - header.size(), ' ');
  header.push_back('\n');
  std::ofstream f(input, std::ios::binary);
  // The explicit count of 8 takes in the final zero byte of the version, which writing it as a C
  // string would drop.
  f.write("\x93NUMPY\x01\x00", 8);
  // The length is a 16-bit field, low byte first, and is taken after padding and newline so that
  // it covers them.
  const char length[2] = {static_cast<char>(header.size() & 0xFF), static_cast<char>(header.size() >> 8)};
  f.write(length, 2);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  for (float v : values) {
    // Widening a float to double is exact, so the file holds the very same values. They are
    // written in the host's byte order, which must be little-endian to agree with '<f8'.
    const double wide = v;
    f.write(reinterpret_cast<const char*>(&wide), sizeof wide);
  }
  // Closed here, not at the end of the test, because the tool reads the file next and buffered
  // bytes must have reached it.
  f.close();
  const CliResult run = run_cli({"run", model, "-w", "DNNL", "-n", "8", "-i", "x=" + input, "-o", "y=" + out, "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The conversion is a note and not an error: the run exits 0, and the note still reaches stderr
  // under -q.
  EXPECT_NE(run.err.find("float64 array converted to float32"), std::string::npos) << run.err;
  EXPECT_EQ(npy::load(out).shape, (std::vector<std::size_t>{8, 1, 16, 20}));
}

// --streams B: quorvex run takes and gives (steps, B, C), and each stream's
// outputs are a one-stream model's over the same frames, bit for bit.
TEST(CliImport, ParallelStreamsRunAsRowsOfEachStep) {
  const std::string data = std::string(QUORVEX_TEST_DATA_DIR) + "/evaluate/";
  const std::string cal = data + "clips/clip00_yes.npy";
  const std::string many = scratch_dir() + "kws3.qvm", one = scratch_dir() + "kws1.qvm";
  // Both imports take the same calibration clip, so the two models differ by the --streams option
  // alone.
  const CliResult imported = run_cli({"import", data + "kws.onnx", "-o", many, "--stream", "--streams", "3",
                                      "--calibration", cal});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  ASSERT_EQ(run_cli({"import", data + "kws.onnx", "-o", one, "--stream", "--calibration", cal}).exit_code, 0);
  const char* clips[] = {"clip00_yes", "clip01_no", "clip02_up"};
  std::vector<std::vector<float>> frames;
  for (const char* clip : clips) frames.push_back(floats(npy::load(data + "clips/" + clip + ".npy")));
  const std::size_t steps = 98, channels = 40;
  std::vector<float> rows;
  // Interleaves the clips so that row t * 3 + b holds frame t of clip b: step 2 of stream 1 is row
  // 7, starting at element 280. Each clip must hold at least 98 * 40 = 3920 floats.
  for (std::size_t t = 0; t < steps; ++t)
    for (const std::vector<float>& f : frames) rows.insert(rows.end(), f.begin() + t * channels, f.begin() + (t + 1) * channels);
  const std::string input = scratch_dir() + "rows.npy", out = scratch_dir() + "rows_y.npy";
  npy::save(input, npy::make_array(npy::DType::Float32, {steps, 3, channels}, rows.data()));
  const CliResult run = run_cli({"run", many, "-w", "GNA_SW", "-n", "98", "-i", "x=" + input, "-o", "y=" + out, "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const npy::Array y = npy::load(out);
  // The rank is asserted first because the lines below index three dimensions.
  ASSERT_EQ(y.shape.size(), 3u);
  EXPECT_EQ(y.shape[0], steps);
  EXPECT_EQ(y.shape[1], 3u);
  const std::vector<float> got = floats(y);
  const std::size_t width = y.shape[2];
  for (std::size_t b = 0; b < 3; ++b) {
    // The same file is overwritten for every stream; its contents are read into want before the
    // next pass.
    const std::string single_out = scratch_dir() + "one_y.npy";
    const CliResult single = run_cli({"run", one, "-w", "GNA_SW", "-n", "98", "-i",
                                      "x=" + data + "clips/" + clips[b] + ".npy", "-o", "y=" + single_out, "-q"});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    const std::vector<float> want = floats(npy::load(single_out));
    ASSERT_EQ(want.size(), steps * width);
    for (std::size_t t = 0; t < steps; ++t)
      for (std::size_t c = 0; c < width; ++c)
        ASSERT_EQ(got[(t * 3 + b) * width + c], want[t * width + c]) << "stream " << b << " step " << t;
  }
}

// One import that must fail: a label for the trace, the full command line and a part of the
// expected error.
struct FailureCase {
  const char* what;
  std::vector<std::string> args;
  const char* message;
};

// A refused or unreadable model exits 1 with the error on stderr and leaves
// no output file (nor a temporary one) behind; an existing file is kept.
TEST(CliImport, RefusalsLeaveNoFileBehind) {
  // A subdirectory of its own, since the shared scratch directory may hold other tests' files and
  // would never count as empty.
  const std::string dir = scratch_dir() + "refusals/";
  mkdir(dir.c_str(), 0755);
  const std::string out = dir + "out.qvm";
  const FailureCase cases[] = {
      {"refused node", {"import", fixture("refuse_group.onnx"), "-o", out}, "node 'conv' (Conv): group 2"},
      {"stream refusal", {"import", fixture("refuse_stream_stride.onnx"), "-o", out, "--stream"}, "is not causal"},
      {"not ONNX", {"import", fixture("not_onnx.onnx"), "-o", out}, "not an ONNX model"},
      {"missing", {"import", dir + "missing.onnx", "-o", out}, "missing.onnx: cannot be opened"},
      {"bad calibration", {"import", fixture("conv_relu.onnx"), "-o", out, "--calibration", fixture("stream_causal.cal.npy")},
       "frame mode takes (N, 1, 32, 20)"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    const CliResult result = run_cli(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Checked after every case, so a leftover file is reported under the case that made it.
    EXPECT_TRUE(directory_entries(dir).empty());
  }
  {
    // The inner block closes the stream, which puts the text on disk before the import is tried on
    // the same path.
    std::ofstream keep(out);
    keep << "earlier";
  }
  EXPECT_EQ(run_cli({"import", fixture("refuse_group.onnx"), "-o", out}).exit_code, 1);
  std::ifstream kept(out);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "earlier");
  // The one entry is out.qvm itself; a second would be a temporary file left beside it.
  EXPECT_EQ(directory_entries(dir).size(), 1u);
}

// The model file is created like any file of the user's (0666 less the
// umask), not with the owner-only mode of the temporary file it is renamed from.
TEST(CliImport, ModelFileTakesTheUmaskPermissions) {
  const std::string dir = scratch_dir() + "modes/";
  mkdir(dir.c_str(), 0755);
  // The mask can only be read by setting one, so it is put to 0 for a moment and restored at once.
  const mode_t before = umask(0);
  umask(before);
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The mask goes into the name in decimal, giving umask18.qvm for 022 and umask63.qvm for 077,
    // so each import creates a new file.
    const std::string model = dir + "umask" + std::to_string(mask) + ".qvm";
    umask(mask);
    const CliResult imported = run_cli({"import", fixture("conv_relu.onnx"), "-o", model});
    // Restored before the assertion, so that a failed import cannot leave the changed mask to
    // later tests.
    umask(before);
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    struct stat info {};
    ASSERT_EQ(stat(model.c_str(), &info), 0);
    // Mask 022 must give 0644 and mask 077 must give 0600.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  }
}

TEST(CliImport, InputRangeAndMismatchedInputs) {
  const std::string model = scratch_dir() + "range.qvm";
  // No calibration data here: the given range takes its place, and so the report must name
  // interval bounds and carry no SQNR.
  const CliResult imported = run_cli({"import", fixture("stream_causal.onnx"), "-o", model, "--stream", "--input-range", "2"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(imported.out.find("from interval bounds"), std::string::npos);
  EXPECT_NE(imported.out.find("delay: 0 frames\nwarm-up: 0 frames\n"), std::string::npos) << imported.out;
  EXPECT_EQ(imported.out.find("SQNR"), std::string::npos);
  // Frames of (1, C) fit a (1, C, 1, 1) frame tensor; (T, 2, 16) does not.
  const CliResult wrong = run_cli({"run", model, "-w", "DNNL", "-n", "64", "-i", "x=" + fixture("conv_relu.cal.npy")});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("input 'x'"), std::string::npos) << wrong.err;
  // A zero range is rejected as a usage error with exit code 2, unlike the mismatched array above,
  // which gives 1.
  EXPECT_EQ(run_cli({"import", fixture("conv_relu.onnx"), "-o", model, "--input-range", "0"}).exit_code, 2);
  // A range so small that the input's scale overflows is the option's fault, said so.
  const CliResult tiny = run_cli({"import", fixture("conv_relu.onnx"), "-o", model, "--input-range", "1e-38"});
  EXPECT_EQ(tiny.exit_code, 2);
  EXPECT_NE(tiny.err.find("--input-range: 1e-38 is too small"), std::string::npos) << tiny.err;
}

}  // namespace
}  // namespace test
}  // namespace quorvex
