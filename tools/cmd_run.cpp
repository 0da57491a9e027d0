// quorvex run: loads a model into a runner of the chosen ware, feeds .npy
// inputs, executes whole or step by step, and writes the named outputs.
#include "commands.h"
#include "model.h"
#include "progress.h"
#include "run_session.h"

#include <quorvex/describe.h>
#include <quorvex/onnx.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

namespace quorvex {
namespace cli {
namespace {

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

// Splits each value at its first '=', so a path may hold more of them: "x=a=b.npy" gives the name
// x and the path a=b.npy. The set of names belongs to one call, so a tensor may appear under both
// --input and --output, but not twice under the same option.
std::vector<Binding> parse_bindings(const std::vector<std::string>& values, const char* option) {
  std::vector<Binding> bindings;
  std::set<std::string> names;
  for (const std::string& value : values) {
    const std::size_t equals = value.find('=');
    // Three shapes are refused: no '=' at all, an empty name ("=a.npy", equals 0) and an empty
    // path ("x=", where equals + 1 is the size, 2).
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

struct Input {
  TensorAccess access;
  npy::Array array;
};

// Pairs the tensor's access with the array read from the file, and throws when input_mismatch
// returns a text. The step count goes into that check because a stepped run expects a leading step
// axis.
Input load_input(Runner& runner, const RunnerDescription& description, const Binding& binding, int steps) {
  npy::ReadOptions read;
  bool converted = false;
  read.float64_to_float32 = true;
  // load reports through this pointer, so the flag has to be a local that outlives the call and
  // can be read only after it.
  read.converted = &converted;
  // Braced initialisers run left to right, so the tensor name is resolved before the file is read.
  Input input{tensor_access(runner, description, binding.name), npy::load(binding.path, read)};
  if (converted) {
    std::cerr << "quorvex: note: input '" << binding.name << "' (" << binding.path
              << "): float64 array converted to float32\n";
  }
  const std::string mismatch = input_mismatch(input.access, npy::dtype_name(input.array.dtype), input.array.shape, steps);
  if (!mismatch.empty()) {
    // A plain runtime_error rather than UsageError, since the options were well formed and it is
    // the file's contents that do not fit.
    throw std::runtime_error("input '" + binding.name + "' (" + binding.path + "): " + mismatch);
  }
  return input;
}

// Works in three phases: parse and load, check and allocate all buffers, then execute and save.
// The files are written after the run has finished, so an exception from run_steps leaves none of
// them touched.
void run_model(const RunOptions& options) {
  // Both lists are parsed before load_model, so a malformed option fails without the cost of
  // loading a model.
  const std::vector<Binding> input_bindings = parse_bindings(options.inputs, "--input");
  const std::vector<Binding> output_bindings = parse_bindings(options.outputs, "--output");
  // Set ahead of load_model so that the choice is already in place for whatever the load creates.
  apply_threads(options.threads);
  LoadedModel model = load_model(options.model, options.ware);
  Runner& runner = *model.runner;
  const RunnerDescription description = describe(runner);
  const DeviceType device = device_of_ware(options.ware);
  const std::vector<onnx::IoTensor> onnx_shapes = onnx::stored_io_shapes(runner, /*outputs=*/true);

  // Everything is checked before the first execution.
  std::vector<Input> inputs;
  for (const Binding& binding : input_bindings) {
    inputs.push_back(load_input(runner, description, binding, options.steps));
  }
  std::vector<npy::Array> arrays;
  std::vector<RunOutput> outputs;
  for (const Binding& binding : output_bindings) {
    const TensorAccess access = tensor_access(runner, description, binding.name);
    npy::Array array;
    array.dtype = access.dtype;
    array.shape = output_shape(access, onnx_shapes, options.steps);
    // One frame per step, and one frame for a whole execution, where steps is 0 and max turns it
    // into 1. With frame_bytes 1280, 5 steps ask for 6400 and a whole run for 1280.
    array.data.resize(access.frame_bytes * static_cast<std::size_t>(std::max(options.steps, 1)));
    arrays.push_back(std::move(array));
    // The frame pointer stays null until the next loop: arrays is still growing here, and a
    // reallocation would move the elements such a pointer is taken from.
    outputs.push_back({access, nullptr});
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].frames = arrays[i].data.data();
  std::vector<RunInput> frames;
  // The reference matters: the pointer must lead into the array owned by inputs, which lives until
  // the function returns, and not into a copy that ends with the iteration.
  for (const Input& input : inputs) frames.push_back({input.access, input.array.data.data()});

  // The validator on --steps rejects a typed 0, so 0 means that the option was not given.
  if (options.steps == 0) {
    run_steps(runner, device, 0, frames, outputs);
  } else {
    // Scoped to this branch, so the progress object is destroyed before the "wrote" lines are
    // printed.
    Progress progress("step", static_cast<std::uint64_t>(options.steps));
    run_steps(runner, device, options.steps, frames, outputs,
              [&progress](int done) { progress.update(static_cast<std::uint64_t>(done)); });
  }

  // One index serves outputs, arrays and output_bindings, because the loop above added one entry
  // per binding in the same order.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const TensorAccess& access = outputs[i].access;
    const std::string& path = output_bindings[i].path;
    npy::save(path, arrays[i]);
    if (!options.quiet) {
      std::cout << "wrote " << access.name << " (" << device_name(access.device) << " copy) to " << path << ": "
                << npy::shape_text(arrays[i].shape) << " of " << npy::dtype_name(arrays[i].dtype) << '\n';
    }
  }
}

}  // namespace

Command add_run(CLI::App& app) {
  // CLI11 keeps references to these fields and fills them during parsing, after this function has
  // returned. The shared pointer captured by the returned action keeps them alive, so the Command
  // must be held until parsing and the run are over.
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub = app.add_subcommand("run", "Run a model on a ware with .npy inputs and outputs");
  add_model_argument(*sub, options->model);
  add_ware_option(*sub, options->ware, "GNA_SW, GNA_HW, AUTO or DNNL")->required();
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
