// quorvex run: loads a model into a runner of the chosen ware, feeds .npy
// inputs, executes whole or step by step, and writes the named outputs.
#include "commands.h"
#include "model.h"
#include "progress.h"
#include "run_session.h"

#include <quorvex/describe.h>
#include <quorvex/onnx.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>

namespace quorvex {
namespace cli {
namespace {

// Runs a model on named .npy tensors and saves the tensors asked for. run_model parses the
// NAME=FILE bindings, loads the model, and checks the bindings against a RunPlan before it opens
// any output. run_steps then fills one frame buffer per output, and its callback appends those
// buffers to the OutputFile objects. The bindings, shapes, buffers, outputs and files of the
// output side are parallel vectors that share one index. Each file is finished only after the
// whole run has succeeded.
struct RunOptions {
  std::string model;
  std::string ware;
  int threads = 0;
  int steps = 0;  // 0: one whole execution
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  bool quiet = false;
};

struct Binding {
  std::string name;
  std::string path;
};

// Splits each value at its first '=', so a path may contain that character but a tensor name may
// not: x=a=b.npy binds x to a=b.npy. An empty name, an empty path or a repeated name is a usage
// error. The order of the values is kept.
std::vector<Binding> parse_bindings(const std::vector<std::string>& values, const char* option) {
  std::vector<Binding> bindings;
  std::set<std::string> names;
  for (const std::string& value : values) {
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
      throw UsageError(std::string(option) + " " + value + ": expected NAME=FILE.npy");
    }
    Binding binding{value.substr(0, equals), value.substr(equals + 1)};
    if (!names.insert(binding.name).second) {
      throw UsageError(std::string(option) + ": tensor '" + binding.name + "' is named twice");
    }
    bindings.push_back(binding);
  }
  return bindings;
}

// Owns the loaded data that a RunInput later points into, so it has to outlive the run.
struct Input {
  TensorAccess access;
  npy::Array array;
};

Input load_input(Runner& runner, const RunPlan& plan, const Binding& binding, int steps, const std::string& ware) {
  npy::ReadOptions read;
  bool converted = false;
  // NumPy makes float64 arrays by default, so these are narrowed instead of refused. The reader
  // reports through the converted pointer whether it did so, which drives the note below.
  read.float64_to_float32 = true;
  read.converted = &converted;
  // The name is tested before plan.access and before the file is read, so a misspelt name yields a
  // message that lists the graph inputs.
  if (!plan.has_tensor(binding.name)) {
    throw std::runtime_error("the model has no tensor named '" + printable(binding.name) +
                             "' (the graph inputs: " + plan.input_names() + ")");
  }
  Input input{plan.access(runner, binding.name), npy::load(binding.path, read)};
  if (converted) {
    std::cerr << "quorvex: note: input '" << binding.name << "' (" << binding.path
              << "): float64 array converted to float32\n";
  }
  // An empty string means that the array fits. The check takes steps because the expected shape
  // has a leading step axis in a stepwise run.
  const std::string mismatch = input_mismatch(input.access, npy::dtype_name(input.array.dtype), input.array.shape, steps);
  if (!mismatch.empty()) {
    throw std::runtime_error("input '" + binding.name + "' (" + binding.path + "): " + mismatch);
  }
  // NaN or infinite input only causes a warning; the run goes ahead with the data unchanged.
  if (holds_non_finite(input.array.dtype, input.array.data.data(), input.array.data.size())) {
    std::cerr << "quorvex: warning: "
              << non_finite_warning("input '" + printable(binding.name) + "' (" + binding.path + ")", ware) << '\n';
  }
  return input;
}

// An output .npy written step by step: the header (whose shape is known
// before the first step) first, then each step's frame as it comes, so that
// memory stays at one frame whatever the number of steps. The data goes to
// "PATH.part" and takes the path's place once complete; a run that fails
// leaves the path as it was. A path that is no regular file (a FIFO,
// /dev/stdout) is written directly.
class OutputFile {
 public:
  OutputFile(std::string path, npy::DType dtype, const std::vector<std::size_t>& shape)
      : m_path(std::move(path)) {
    struct stat info {};
    // When stat fails, as for a path that does not exist yet, m_direct stays false and the file is
    // built under the .part name.
    m_direct = ::stat(m_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
    m_written = m_direct ? m_path : m_path + ".part";
    // Truncating discards a .part file left behind by an interrupted run.
    m_out.open(m_written, std::ios::binary | std::ios::trunc);
    if (!m_out) throw npy::Error(m_path + ": cannot open for writing (" + std::strerror(errno) + ")");
    // The shape already includes the step count, so the header never has to be rewritten. That
    // would need a seek, which a FIFO does not support.
    const std::vector<std::uint8_t> header = npy::serialize_header(dtype, shape);
    write(header.data(), header.size());
  }
  // Cleans up when an exception unwinds the run before finish has succeeded. m_done is set only
  // after the rename, so a failed rename also removes the .part file.
  ~OutputFile() {
    if (m_done || m_direct) return;
    m_out.close();
    std::remove(m_written.c_str());
  }
  // Two copies would both try to remove or rename the same .part file.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const std::uint8_t* data, std::size_t bytes) {
    m_out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    if (!m_out) throw npy::Error(m_path + ": write error (" + std::strerror(errno) + ")");
  }
  void finish() {
    // Closing flushes what the stream still buffers, so a full disk may show up only here. Testing
    // the stream before the rename keeps a truncated file from replacing a good one.
    m_out.close();
    if (!m_out) throw npy::Error(m_path + ": write error (" + std::strerror(errno) + ")");
    if (!m_direct && std::rename(m_written.c_str(), m_path.c_str()) != 0) {
      throw npy::Error(m_path + ": cannot replace it with " + m_written + " (" + std::strerror(errno) + ")");
    }
    m_done = true;
  }

 private:
  std::string m_path;
  std::string m_written;
  std::ofstream m_out;
  bool m_direct = false;
  bool m_done = false;
};

void run_model(const RunOptions& options) {
  // Malformed bindings are reported before the model is loaded.
  const std::vector<Binding> input_bindings = parse_bindings(options.inputs, "--input");
  const std::vector<Binding> output_bindings = parse_bindings(options.outputs, "--output");
  apply_threads(options.threads);
  LoadedModel model = load_model(options.model, options.ware);
  Runner& runner = *model.runner;
  const RunPlan plan = make_run_plan(runner);
  const DeviceType device = device_of_ware(options.ware);

  // Everything is checked before the first execution.
  std::vector<Input> inputs;
  for (const Binding& binding : input_bindings) {
    inputs.push_back(load_input(runner, plan, binding, options.steps, options.ware));
  }
  std::vector<std::vector<std::uint8_t>> buffers;  // one frame per output
  std::vector<RunOutput> outputs;
  std::vector<std::vector<std::size_t>> shapes;
  for (const Binding& binding : output_bindings) {
    if (!plan.has_tensor(binding.name)) {
      throw std::runtime_error("the model has no tensor named '" + printable(binding.name) +
                               "' (the graph outputs: " + plan.output_names() + ")");
    }
    const TensorAccess access = plan.access(runner, binding.name);
    shapes.push_back(output_shape(access, plan.onnx_outputs, options.steps));
    buffers.emplace_back(access.frame_bytes);
    // The data pointer stays null here and is set in the loop that opens the files, when all
    // buffers exist.
    outputs.push_back({access, nullptr, /*one_frame=*/true});
  }
  std::set<std::string> paths;
  for (const Binding& binding : output_bindings) {
    struct stat info {};
    const bool special = ::stat(binding.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
    // Two tensors sent to one regular file would share a .part file and overwrite each other.
    // Special files such as /dev/stdout may be named repeatedly.
    if (!special && !paths.insert(binding.path).second) {
      throw UsageError("--output: " + binding.path + " is named twice");
    }
  }
  std::vector<std::unique_ptr<OutputFile>> files;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].frames = buffers[i].data();
    files.push_back(
        std::make_unique<OutputFile>(output_bindings[i].path, outputs[i].access.dtype, shapes[i]));
  }
  std::vector<RunInput> frames;
  // These are raw pointers into the arrays held by inputs, so inputs must not change until
  // run_steps returns.
  for (const Input& input : inputs) frames.push_back({input.access, input.array.data.data()});

  // Each call appends the current frame of every output; with 40-byte frames, three calls add 120
  // bytes after the header.
  const auto write_step = [&] {
    for (std::size_t i = 0; i < outputs.size(); ++i) files[i]->write(buffers[i].data(), buffers[i].size());
  };
  if (options.steps == 0) {
    run_steps(runner, device, 0, frames, outputs, [&](int) { write_step(); });
  } else {
    // Its scope ends with this branch, so the progress display is destroyed before the "wrote"
    // lines are printed.
    Progress progress("step", static_cast<std::uint64_t>(options.steps));
    run_steps(runner, device, options.steps, frames, outputs, [&](int done) {
      write_step();
      progress.update(static_cast<std::uint64_t>(done));
    });
  }

  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const TensorAccess& access = outputs[i].access;
    const std::string& path = output_bindings[i].path;
    // The message follows finish, so it appears only for a file that is in place. If a later
    // finish throws, the earlier outputs stay and the unfinished .part files are removed.
    files[i]->finish();
    if (!options.quiet) {
      std::cout << "wrote " << access.name << " (" << device_name(access.device) << " copy) to " << path << ": "
                << npy::shape_text(shapes[i]) << " of " << npy::dtype_name(access.dtype) << '\n';
    }
  }
}

}  // namespace

Command add_run(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub = app.add_subcommand("run", "Run a model on a ware with .npy inputs and outputs");
  add_model_argument(*sub, options->model);
  add_ware_option(*sub, options->ware, "GNA_SW, GNA_HW, AUTO or DNNL")->required();
  // positive() refuses 0, which leaves 0 to mean that --steps was not given.
  sub->add_option("--steps,-n", options->steps,
                  "Execute step by step, N steps; inputs and outputs then carry a leading step axis")
      ->check(positive());
  sub->add_option("--input,-i", options->inputs,
                  "NAME=FILE.npy: data for a tensor (float32 for tensors with a CPU copy, the accelerator's "
                  "int16/int32 otherwise)")
      ->type_name("NAME=FILE")
      ->allow_extra_args(false);
  sub->add_option("--output,-o", options->outputs, "NAME=FILE.npy: where to write a tensor after the run")
      ->type_name("NAME=FILE")
      ->allow_extra_args(false);
  add_threads_option(*sub, options->threads);
  sub->add_flag("--quiet,-q", options->quiet, "Print nothing on success");
  return {sub, [options] { run_model(*options); }};
}

}  // namespace cli
}  // namespace quorvex
