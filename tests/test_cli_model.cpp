// End-to-end runs of quorvex inspect, run and bench on a model file saved by
// the test through the library.
#include "support/cli_process.h"

#include "npy.h"

#include <quorvex/runner.h>

#include "runner/runner_impl.h"
#include "runner/ops/op_base.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

namespace npy = quorvex::npy;
using Shape = std::vector<std::int32_t>;

// Saves a small two-operator model through the library, then runs inspect, run and bench on it and
// checks exit codes, messages, JSON and the arrays written. save_model fixes the tensor layout
// that the expected texts spell out, frames gives a repeatable input, and library_result runs the
// same model in process as the reference for the tool's output. The suite's model file is saved
// once and shared, so a test that needs a damaged or odd model writes another file. The last two
// tests use the demo command's model instead.
constexpr float kScale = 64.0f;  // values k / 64 quantise exactly
// Axes are n, t, f, c as in the layout tag below. The element counts that follow are the products
// of these shapes, 1*1*4*8 = 32 and 1*3*4*8 = 96, and must change with them, as must the shapes,
// sizes and offsets in the expected inspect texts.
const Shape kFrame{1, 1, 4, 8};
const Shape kHistory{1, 3, 4, 8};
constexpr int kFrameElements = 32;
constexpr int kHistoryElements = 96;

// ctest runs every test in a process of its own, several at once: the files
// of one process carry its id.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "quorvex_cli_model_" + std::to_string(getpid()) + "_" + name;
}

// Describes one device's copy of a tensor and reserves its place in that device's pool: the copy
// starts at the current offset, and offset moves on to the next free place. The GNA2 copy is
// int16, the CPU copy float32.
DeviceTensor descriptor(DeviceType device, const Shape& shape, std::int32_t& offset) {
  DeviceTensor t;
  t.device_type = device;
  t.shape = shape;
  t.data_type = device == DeviceType::GNA2 ? DataType::Int16 : DataType::Float32;
  t.layout_tag = {'n', 't', 'f', 'c'};
  t.scale_factor = kScale;
  // Both sizes are computed from the shape and element type, so those must be set before this
  // point.
  t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
  t.tensor_bytes = t.calculate_bytes(device);
  t.offset = offset;
  // Rounds the size up to a multiple of 64 to keep every offset aligned: 100 bytes would take 128.
  // The sizes used here are multiples already, so the GNA2 history lands at 64 and the CPU one at
  // 128.
  offset += (t.tensor_bytes + 63) / 64 * 64;
  return t;
}

// A streaming graph: "history" keeps the last three input frames (Pad1D along
// time, lowered for both devices), "double" adds the history to itself
// (lowered for the CPU only, so an accelerator ware moves data between the
// devices every step).
void save_model(const std::string& path) {
  auto runner = Runner::create("cli_model", "DNNL");
  // Both pools are far larger than needed. The CPU pool is filled to byte 896: 128 for in and 384
  // each for hist and sum.
  runner->alloc_memory(4096, 4096);
  // One counter per device, since offsets count within a pool. It also makes the order in which
  // the two descriptor arguments are evaluated irrelevant.
  std::int32_t gna2_next = 0, dnnl_next = 0;
  runner->add_tensor("in", descriptor(DeviceType::GNA2, kFrame, gna2_next),
                     descriptor(DeviceType::DNNL, kFrame, dnnl_next));
  runner->add_tensor("hist", descriptor(DeviceType::GNA2, kHistory, gna2_next),
                     descriptor(DeviceType::DNNL, kHistory, dnnl_next));
  // The empty descriptor means no accelerator copy, which inspect later shows as "GNA2: no copy".
  runner->add_tensor("sum", DeviceTensor{}, descriptor(DeviceType::DNNL, kHistory, dnnl_next));
  // Padding of 2 before and 0 after turns the single time row of in into the three rows of hist.
  runner->add_operator_Pad1D("history", 0, "in", "hist", 't', {2, 0});
  // The same tensor is both summands, so sum is twice the history, still a multiple of 1/64.
  runner->add_operator_Add("double", 0, "hist", "hist", "sum", "", "", "", "", "");
  runner->save(path);
}

// A fixed pattern of multiples of 1/64 between -20/64 and 20/64. Its period of 41 does not divide
// the 32 elements of a frame, so neighbouring frames differ: frame 0 starts at -20/64, frame 1 at
// -1/64.
std::vector<float> frames(int steps) {
  std::vector<float> values(static_cast<std::size_t>(steps) * kFrameElements);
  // The cast to int comes before the subtraction because i is unsigned and 0 - 20 would wrap
  // around.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<int>(i * 7 % 41) - 20) / kScale;
  return values;
}

// What the library itself gives: the model run step by step (steps > 0) or
// whole, the "sum" tensor read after every step.
std::vector<float> library_result(const std::string& model, const std::string& ware, int steps) {
  // A new runner for every call, so no history is carried over from an earlier reference run.
  auto runner = Runner::create("reference", ware);
  runner->load(model);
  const DeviceType device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
  // With steps 0 there is still one frame of input and one pass of the loop.
  const std::vector<float> input = frames(steps > 0 ? steps : 1);
  std::vector<float> result;
  for (int step = 0; step < (steps > 0 ? steps : 1); ++step) {
    std::memcpy(runner->get_tensor_data_ptr("in", DeviceType::DNNL), input.data() + step * kFrameElements,
                kFrameElements * sizeof(float));
    // The frame was written to the CPU copy, so that copy is marked as the current one; otherwise
    // an accelerator operator could work on its own older copy.
    runner->set_tensor_current_device("in", DeviceType::DNNL);
    if (steps > 0) {
      runner->execute(step, device);
    } else {
      runner->execute(device);
    }
    // Asks for sum on the CPU before its pointer is read as floats.
    runner->tensor_on_device("sum", DeviceType::DNNL);
    const float* sum = reinterpret_cast<const float*>(runner->get_tensor_data_ptr("sum", DeviceType::DNNL));
    // Appended step after step, 96 floats each, so five steps give 480 in the same order as the
    // tool's output array.
    result.insert(result.end(), sum, sum + kHistoryElements);
  }
  return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Stream-buffer iterators take the bytes as they are, with no whitespace skipped. A file that
// cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The stream is a temporary that ends with this statement, so the file is flushed and closed
  // before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Holds the path of the shared model. The file is written before the suite's first test and
// removed after its last, so tests must treat it as read-only.
class CliModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_model = temp_path("model.qvx");
    save_model(s_model);
  }
  static void TearDownTestSuite() { std::remove(s_model.c_str()); }

  static std::string s_model;
};

std::string CliModel::s_model;

TEST_F(CliModel, InspectDescribesEveryTensorAndOperator) {
  // The ware decides which devices the operators are lowered for, so the "lowered for: DNNL" lines
  // below depend on this option.
  const CliResult text = run_cli({"inspect", s_model, "--ware", "DNNL"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // The graph's input and output come first: in, read by the history and
  // written by nothing; sum, written and read by nothing.
  EXPECT_TRUE(contains(text.out, " bytes)\ninputs: 1\n  in: (1, 1, 4, 8) float32\noutputs: 1\n"
                                 "  sum: (1, 3, 4, 8) float32\nname: cli_model\n"))
      << text.out;
  // The numbers follow from save_model: in takes 32 * 2 = 64 bytes as int16, and the CPU copy of
  // hist starts at 128, right after the 32 * 4 bytes of in.
  for (const char* part : {"name: cli_model\n", "ware: DNNL\n", "pools: GNA2 4096 bytes, DNNL 4096 bytes\n",
                           "tensors: 3\n", "  in  (current: GNA2|DNNL)\n",
                           "    GNA2: int16 (1, 1, 4, 8) layout ntfc, scale 64, 64 bytes (64 reserved) at offset 0\n",
                           "    DNNL: float32 (1, 3, 4, 8) layout ntfc, scale 64, 384 bytes (384 reserved) at offset 128\n",
                           "  sum  (current: DNNL)\n    GNA2: no copy\n    DNNL: float32 (1, 3, 4, 8)",
                           "operators: 2\n",
                           "  history: Pad1D, start step 0\n    src in, dst hist, axis t, paddings [2, 0]\n"
                           "    lowered for: DNNL (on DNNL)\n",
                           "  double: Add, start step 0\n    src0 hist, src1 hist, dst sum, w0 -,",
                           "pool check: every tensor lies inside its pool\n"}) {
    EXPECT_TRUE(contains(text.out, part)) << "missing: " << part << "\n" << text.out;
  }
  const CliResult json = run_cli({"inspect", "--json", s_model, "-w", "DNNL"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Validity is checked on its own, because the substring checks below would also pass on a broken
  // document that holds the right pieces.
  EXPECT_TRUE(is_valid_json(json.out)) << json.out;
  for (const char* part : {"\"inputs\": [\n    {\n      \"name\": \"in\",\n      \"shape\": [1, 1, 4, 8],\n"
                           "      \"dtype\": \"float32\"",
                           "\"name\": \"cli_model\"", "\"type\": \"Pad1D\"", "\"axis\": \"t\"",
                           "\"shape\": [1, 3, 4, 8]", "\"paddings\": [2, 0]",
                           "\"lowered_for\": [\n        \"DNNL\"\n      ]", "\"ok\": true"}) {
    EXPECT_TRUE(contains(json.out, part)) << "missing: " << part << "\n" << json.out;
  }
}

// The tool's readers look before they read: a FIFO, a device or a directory
// as the model or as an input is refused with its path at once, never
// blocking nor reading without end.
TEST_F(CliModel, ModelsAndInputsThatAreNotRegularFilesAreRefusedWithThePath) {
  const std::string fifo = temp_path("fifo");
  // mkfifo fails if the name already exists, so a leftover from an earlier process with the same
  // id is cleared first.
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The outputs name a tensor that the model has, so the refusal can be put down to the file under
  // test. A plain blocking open of the FIFO for reading would hang, as nothing ever opens it for
  // writing.
  const Case cases[] = {
      {{"inspect", fifo}, fifo + ": not a regular file (a FIFO)"},
      {{"inspect", "/dev/zero"}, "/dev/zero: not a regular file (a character device)"},
      {{"inspect", dir}, ": not a regular file (a directory)"},
      {{"run", fifo, "-w", "DNNL", "-o", "hist=" + temp_path("out.npy")}, fifo + ": not a regular file (a FIFO)"},
      {{"run", s_model, "-w", "DNNL", "-i", "in=" + fifo, "-o", "hist=" + temp_path("out.npy")},
       fifo + ": not a regular file (a FIFO)"},
      {{"run", s_model, "-w", "DNNL", "-i", "in=/dev/zero", "-o", "hist=" + temp_path("out.npy")},
       "/dev/zero: not a regular file (a character device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const CliResult result = run_cli(c.args);
    // Exit code 1 and not 2, since the command line itself is well formed.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, c.message)) << result.err;
  }
  std::remove(fifo.c_str());
}

TEST_F(CliModel, InspectShowsTheDescriptionOfAModelThatDoesNotLoad) {
  // Shrink the recorded GNA pool to 100 bytes: the image no longer matches and
  // the history tensor no longer fits.
  std::vector<std::uint8_t> bytes = read_bytes(s_model);
  // Position of the pool size in the saved file: 4 + 1 bytes, then two strings with 8 bytes before
  // each, so 5 + 8 + 9 + 8 + 4 = 34. It shifts if the model's name or ware changes in save_model.
  const std::size_t gna2_bytes_at = 4 + 1 + 8 + std::strlen("cli_model") + 8 + std::strlen("DNNL");
  // Makes sure that the two bytes are the low end of 4096, stored low byte first, before they are
  // overwritten. If the file layout moves, the test stops here rather than damaging some other
  // field.
  ASSERT_EQ(bytes[gna2_bytes_at], 0x00);
  ASSERT_EQ(bytes[gna2_bytes_at + 1], 0x10);  // 4096
  bytes[gna2_bytes_at] = 100;
  bytes[gna2_bytes_at + 1] = 0;
  const std::string broken = temp_path("broken.qvx");
  write_bytes(broken, bytes);

  const CliResult result = run_cli({"inspect", broken});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(contains(result.out, "pools: GNA2 100 bytes, DNNL 4096 bytes\n")) << result.out;
  // Exactly one problem: in ends at byte 64 and still fits into 100, hist would end at 64 + 192 =
  // 256, and sum has no GNA2 copy.
  EXPECT_TRUE(contains(result.out, "pool check: 1 problem\n  tensor hist, GNA2 copy: offset 64 + tensor_bytes 192 "
                                   "ends past the pool of 100 bytes\n"))
      << result.out;
  // The description goes to stdout and the reason for the failed load to stderr, so a user sees
  // both although the exit code is 1.
  EXPECT_TRUE(contains(result.err, "quorvex: " + broken + ": the description was read, but the model does not "
                                   "load: graph: m_gna2_bytes not matched"))
      << result.err;
  const CliResult json = run_cli({"inspect", "--json", broken});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_TRUE(is_valid_json(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"ok\": false")) << json.out;
  std::remove(broken.c_str());
}

TEST_F(CliModel, InspectShowsHostileNamesHarmlesslyAndNotesTrailingBytes) {
  // Names are bytes from the file: an escape sequence must not reach the
  // terminal, and JSON must stay valid Unicode.
  const std::string name = std::string("evil\x1b[2J") + '\xff';
  const std::string path = temp_path("names.qvx");
  {
    auto runner = Runner::create("net\n", "DNNL");
    // No accelerator pool at all, and 256 bytes for the single CPU tensor of 128.
    runner->alloc_memory(0, 256);
    std::int32_t dnnl_next = 0;
    runner->add_tensor(name, DeviceTensor{}, descriptor(DeviceType::DNNL, kFrame, dnnl_next));
    std::ofstream out(path, std::ios::binary);
    // Saved to a stream instead of a path, so that five more bytes can follow the model. The block
    // then closes the file before inspect reads it.
    runner->save(out);
    out << "extra";
  }
  const CliResult text = run_cli({"inspect", path, "-w", "DNNL"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The newline in the model's name is printed as \x0a and so cannot start a line of its own in
  // the report.
  EXPECT_TRUE(contains(text.out, "name: net\\x0a\n")) << text.out;
  // Control bytes are escaped in the text output, while 0xff is passed through as it is. The JSON
  // below replaces it with U+FFFD instead.
  EXPECT_TRUE(contains(text.out, "  evil\\x1b[2J\xff  (current: DNNL)\n")) << text.out;
  EXPECT_FALSE(contains(text.out, "\x1b")) << text.out;
  EXPECT_TRUE(contains(text.out, "trailing bytes after the pool images: 5 (a load ignores them)\n")) << text.out;
  const CliResult json = run_cli({"inspect", path, "-w", "DNNL", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(is_valid_json(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"name\": \"evil\\u001b[2J\\ufffd\"")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"trailing_bytes\": 5")) << json.out;
  // Only the first part of the real name, so the tensor is unknown, and the error message has to
  // escape the byte it quotes from the command line.
  const CliResult run = run_cli({"run", path, "-w", "DNNL", "-o", std::string("evil\x1b") + "=" + temp_path("x.npy")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.err, "no tensor named 'evil\\x1b'")) << run.err;
  std::remove(path.c_str());
}

TEST_F(CliModel, RunReproducesTheLibraryOnEveryWare) {
  const std::string input = temp_path("in.npy"), output = temp_path("out.npy");
  for (const char* ware : {"DNNL", "GNA_SW"}) {
    // 0 stands for a run without --steps, where the arrays have no step axis.
    for (int steps : {0, 5}) {
      SCOPED_TRACE(std::string(ware) + ", steps " + std::to_string(steps));
      const std::vector<float> values = frames(steps > 0 ? steps : 1);
      std::vector<std::size_t> in_shape{1, 1, 4, 8}, out_shape{1, 3, 4, 8};
      // A repeatable option takes one value: MODEL after it stays the model.
      std::vector<std::string> args{"run", "--input", "in=" + input, s_model, "--ware", ware, "--output",
                                    "sum=" + output};
      if (steps > 0) {
        // Five steps turn the input shape into (5, 1, 1, 4, 8) and the output shape into (5, 1, 3,
        // 4, 8).
        in_shape.insert(in_shape.begin(), steps);
        out_shape.insert(out_shape.begin(), steps);
        args.push_back("--steps=" + std::to_string(steps));
      }
      npy::save(input, npy::make_array(npy::DType::Float32, in_shape, values.data()));
      const CliResult result = run_cli(args);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      // The whole of stdout is compared, so any further line printed by run would fail here.
      EXPECT_EQ(result.out, "wrote sum (DNNL copy) to " + output + ": " + npy::shape_text(out_shape) +
                                " of float32\n");
      const npy::Array written = npy::load(output);
      // Shape and type are asserted before the bytes are copied into a vector of floats sized by
      // the element count.
      ASSERT_EQ(written.shape, out_shape);
      ASSERT_EQ(written.dtype, npy::DType::Float32);
      std::vector<float> got(written.element_count());
      std::memcpy(got.data(), written.data.data(), written.data.size());
      // Exact equality, since the reference runs the same saved model on the same ware and input
      // in this process.
      EXPECT_EQ(got, library_result(s_model, ware, steps));
    }
  }
  std::remove(input.c_str());
  std::remove(output.c_str());
}

TEST_F(CliModel, RunRejectsBadOptionsAndBadArrays) {
  const std::string good = temp_path("good.npy"), ints = temp_path("ints.npy"), junk = temp_path("junk.npy"),
                    out = temp_path("never.npy");
  const std::vector<float> values = frames(2);
  // The array takes the first 32 of the 64 values. It is right for a whole run but lacks the step
  // axis, which the --steps 2 case below relies on.
  npy::save(good, npy::make_array(npy::DType::Float32, {1, 1, 4, 8}, values.data()));
  // Right shape, wrong element type, so the refusal can come from the type alone.
  const std::vector<std::int16_t> int_values(kFrameElements, 3);
  npy::save(ints, npy::make_array(npy::DType::Int16, {1, 1, 4, 8}, int_values.data()));
  std::vector<std::uint8_t> cut = npy::serialize(npy::make_array(npy::DType::Float32, {1, 1, 4, 8}, values.data()));
  // The header stays whole and 5 bytes of data are lost: 128 - 5 = 123, the number the error must
  // report.
  cut.resize(cut.size() - 5);
  write_bytes(junk, cut);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // Exit code 2 marks a command line that is wrong in itself, 1 a file, tensor or array that does
  // not fit once the command line is understood.
  const std::vector<Case> cases{
      {{"run", s_model, "--ware", "CPU"}, 2, "--ware: CPU not in {GNA_SW,GNA_HW,AUTO,DNNL}"},
      {{"run", s_model}, 2, "--ware is required"},
      {{"run", "--ware", "DNNL"}, 2, "MODEL is required"},
      {{"run", s_model, "--ware", "DNNL", "--steps", "0"}, 2, "--steps"},
      {{"run", s_model, "--ware", "DNNL", "--input", good}, 2, "--input " + good + ": expected NAME=FILE.npy"},
      {{"run", s_model, "--ware", "DNNL", "-i", "in=" + good, "-i", "in=" + good}, 2, "tensor 'in' is named twice"},
      {{"run", temp_path("missing.qvx"), "--ware", "DNNL"}, 1, temp_path("missing.qvx") + ": cannot open for reading"},
      {{"run", good, "--ware", "DNNL"}, 1, good + ": not a loadable model: "},
      {{"run", s_model, "--ware", "DNNL", "--input", "nope=" + good}, 1, "the model has no tensor named 'nope'"},
      {{"run", s_model, "--ware", "DNNL", "--output", "nope=" + out}, 1, "the model has no tensor named 'nope'"},
      {{"run", s_model, "--ware", "DNNL", "--input", "in=" + temp_path("absent.npy")}, 1,
       temp_path("absent.npy") + ": cannot open for reading"},
      {{"run", s_model, "--ware", "DNNL", "--input", "in=" + junk}, 1,
       junk + ": truncated data: shape (1, 1, 4, 8) of float32 needs 128 bytes, the file holds 123"},
      {{"run", s_model, "--ware", "DNNL", "--input", "in=" + ints}, 1,
       "input 'in' (" + ints + "): the array is (1, 1, 4, 8) of int16, the tensor's DNNL copy needs (1, 1, 4, 8) of float32"},
      {{"run", s_model, "--ware", "DNNL", "--steps", "2", "--input", "in=" + good}, 1,
       "the array is (1, 1, 4, 8) of float32, the tensor's DNNL copy needs (2, 1, 1, 4, 8) of float32 "
       "(one frame per step, step axis first)"},
      {{"run", s_model, "--ware", "DNNL", "--output", "sum=" + temp_path("no/dir/out.npy")}, 1,
       temp_path("no/dir/out.npy") + ": cannot open for writing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = run_cli(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // Searching backwards from position 0 tests that the message starts with the prefix, without
    // scanning the rest of the text.
    EXPECT_EQ(result.err.rfind("quorvex: ", 0), 0u) << result.err;
    EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // This path is given as the output of the unknown tensor 'nope', so the file must not have been
  // created at all.
  std::ifstream never(out);
  EXPECT_FALSE(never.good()) << "a failed run wrote an output";
  for (const std::string& path : {good, ints, junk}) std::remove(path.c_str());
}

// Whether a runner of `ware` lowers the history operator for the accelerator.
bool history_on_accelerator(const std::string& model, const std::string& ware) {
  auto runner = Runner::create("probe", ware);
  runner->load(model);
  // Goes past the public interface to the operators as loaded. Index 0 is the history because
  // save_model adds it first.
  const auto& ops = static_cast<RunnerImpl&>(*runner).runtime().m_operators;
  // m_prepared_devices is a set of flags, so the GNA2 bit is masked out before the comparison; the
  // operator may be prepared for the CPU as well.
  return (ops.at(0)->m_prepared_devices & DeviceType::GNA2) == DeviceType::GNA2;
}

TEST_F(CliModel, BenchReportsLatencyAndTheConversionShare) {
  const CliResult text =
      run_cli({"bench", s_model, "--ware", "GNA_SW", "--repeat", "20", "--steps", "4", "--threads", "1"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "20 executions of single steps, steps 0..3 in turn")) << text.out;
  EXPECT_TRUE(contains(text.out, "latency: min ")) << text.out;
  // The software device's kernels: one request per step (one group).
  EXPECT_TRUE(contains(text.out, "device kernels: ")) << text.out;
  EXPECT_TRUE(contains(text.out, " us per execution in 1.00 requests = ")) << text.out;
  // The expected count depends on where the history was lowered, so it is looked up with a runner
  // of the same ware instead of being assumed.
  if (history_on_accelerator(s_model, "GNA_SW")) {
    // The history runs on the accelerator and the sum on the CPU: the history
    // crosses over once per execution.
    EXPECT_TRUE(contains(text.out, "conversions: 1.00 per execution")) << text.out;
    EXPECT_TRUE(contains(text.out, "  hist ")) << text.out;
  } else {
    EXPECT_TRUE(contains(text.out, "conversions: 0.00 per execution")) << text.out;
  }

  const CliResult json = run_cli({"bench", s_model, "--ware", "DNNL", "--repeat", "5", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(is_valid_json(json.out)) << json.out;
  EXPECT_TRUE(contains(json.out, "\"executions\": 5")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"measured\": true")) << json.out;
  // On the CPU ware nothing moves between devices, so no conversions are counted and the
  // accelerator's kernel section is left out.
  EXPECT_TRUE(contains(json.out, "\"per_execution\": 0")) << json.out;
  EXPECT_FALSE(contains(json.out, "device_kernels")) << json.out;

  const CliResult gna = run_cli({"bench", s_model, "--ware", "GNA_SW", "--repeat", "5", "--steps", "4", "--json"});
  ASSERT_EQ(gna.exit_code, 0) << gna.err;
  EXPECT_TRUE(is_valid_json(gna.out)) << gna.out;
  EXPECT_TRUE(contains(gna.out, "\"device_kernels\": {\n")) << gna.out;
  EXPECT_TRUE(contains(gna.out, "\"requests_per_execution\": 1,")) << gna.out;
}

// The README's walkthrough: the demo's model is one that inspect and run take.
TEST(CliWalkthrough, DemoSavesAModelThatInspectAndRunAccept) {
  const std::string model = temp_path("kws.qvx"), output = temp_path("y.npy");
  // The saved model is the input of the inspect and run calls below, so a failed demo ends the
  // test at once.
  const CliResult demo = run_cli({"demo", "--steps", "3", "--save", model, "--threads", "1"});
  ASSERT_EQ(demo.exit_code, 0) << demo.err << demo.out;
  EXPECT_TRUE(contains(demo.out, "built on GNA_SW: operators history window frequency pad skip\n")) << demo.out;
  EXPECT_TRUE(contains(demo.out, "the reloaded model reproduces the built one bit for bit, and the two wares agree\n"))
      << demo.out;
  EXPECT_TRUE(contains(demo.out, "next: quorvex inspect " + model + "\n")) << demo.out;

  const CliResult inspect = run_cli({"inspect", model});
  ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
  EXPECT_TRUE(contains(inspect.out, "name: kws\nware: GNA_SW\n")) << inspect.out;
  // The same five operators that the demo listed: history, window, frequency, pad and skip.
  EXPECT_TRUE(contains(inspect.out, "operators: 5\n")) << inspect.out;
  EXPECT_TRUE(contains(inspect.out, "pool check: every tensor lies inside its pool\n")) << inspect.out;

  // y has a CPU copy: floats in its CPU shape; the transposed window h1t
  // lives on the accelerator only: its 16-bit integers.
  const std::string scratch = temp_path("h1t.npy");
  const CliResult run = run_cli(
      {"run", model, "-w", "GNA_SW", "-n", "2", "-o", "y=" + output, "-o", "h1t=" + scratch, "--threads", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const npy::Array y = npy::load(output), h1t = npy::load(scratch);
  EXPECT_EQ(y.dtype, npy::DType::Float32);
  // The leading 2 is the step axis from -n 2, in front of the tensor's own shape.
  EXPECT_EQ(y.shape, (std::vector<std::size_t>{2, 1, 32, 10, 1}));
  EXPECT_EQ(h1t.dtype, npy::DType::Int16);
  EXPECT_EQ(h1t.shape, (std::vector<std::size_t>{2, 1, 10, 32, 4}));
  for (const std::string& path : {model, output, scratch}) std::remove(path.c_str());
}

TEST(CliWalkthrough, DemoWithoutSaveLeavesNoFileBehind) {
  // An empty directory of its own, so that whatever the demo leaves behind can be told apart from
  // other files.
  const std::string dir = temp_path("demo_tmp");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Directs the demo's temporary model into that directory; the "saved to" text below confirms
  // that it was used.
  ASSERT_EQ(setenv("TMPDIR", dir.c_str(), 1), 0);
  const CliResult demo = run_cli({"demo", "--steps", "1", "--threads", "1"});
  unsetenv("TMPDIR");
  EXPECT_EQ(demo.exit_code, 0) << demo.err;
  EXPECT_TRUE(contains(demo.out, "saved to " + dir + "/quorvex-demo-")) << demo.out;
  // rmdir succeeds only on an empty directory, so this one call both cleans up and checks that the
  // demo removed its model.
  EXPECT_EQ(rmdir(dir.c_str()), 0) << "the temporary model was left in " << dir;
}

}  // namespace
}  // namespace test
}  // namespace quorvex
