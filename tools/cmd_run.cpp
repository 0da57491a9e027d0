// quorvex run: loads a model into a runner of the chosen ware, feeds .npy
// inputs, executes whole or step by step, and writes the named outputs.
#include "commands.h"
#include "model.h"
#include "progress.h"

#include <cstring>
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

struct Input {
  TensorAccess access;
  npy::Array array;
};

std::string expectation(const TensorAccess& access, int steps) {
  std::vector<std::size_t> shape = access.shape;
  if (steps > 0) shape.insert(shape.begin(), static_cast<std::size_t>(steps));
  return npy::shape_text(shape) + " of " + npy::dtype_name(access.dtype);
}

Input load_input(RunnerImpl& runner, const Binding& binding, int steps) {
  Input input{tensor_access(runner, binding.name), npy::load(binding.path)};
  const TensorAccess& access = input.access;
  std::vector<std::size_t> expected = access.shape;
  if (steps > 0) expected.insert(expected.begin(), static_cast<std::size_t>(steps));
  if (input.array.dtype != access.dtype || input.array.shape != expected) {
    std::string message = "input '" + binding.name + "' (" + binding.path + "): the array is " +
                          npy::shape_text(input.array.shape) + " of " + npy::dtype_name(input.array.dtype) +
                          ", the tensor's " + device_name(access.device) + " copy needs " +
                          expectation(access, steps);
    if (steps > 0) message += " (one frame per step, step axis first)";
    throw std::runtime_error(message);
  }
  return input;
}

void feed(RunnerImpl& runner, const Input& input, int frame) {
  const TensorAccess& access = input.access;
  std::uint8_t* data = runner.get_tensor_data_ptr(access.name, access.device);
  if (access.frame_bytes > 0) {
    std::memcpy(data, input.array.data.data() + static_cast<std::size_t>(frame) * access.frame_bytes,
                access.frame_bytes);
  }
  runner.set_tensor_current_device(access.name, access.device);
}

struct Output {
  TensorAccess access;
  std::string path;
  std::vector<std::uint8_t> frames;
};

void collect(RunnerImpl& runner, Output& output) {
  const TensorAccess& access = output.access;
  runner.tensor_on_device(access.name, access.device);
  const std::uint8_t* data = runner.get_tensor_data_ptr(access.name, access.device);
  output.frames.insert(output.frames.end(), data, data + access.frame_bytes);
}

void run_model(const RunOptions& options) {
  const std::vector<Binding> input_bindings = parse_bindings(options.inputs, "--input");
  const std::vector<Binding> output_bindings = parse_bindings(options.outputs, "--output");
  apply_threads(options.threads);
  LoadedModel model = load_model(options.model, options.ware);
  RunnerImpl& runner = model.impl();
  const DeviceType device = device_of_ware(options.ware);

  // Everything is checked before the first execution.
  std::vector<Input> inputs;
  for (const Binding& binding : input_bindings) inputs.push_back(load_input(runner, binding, options.steps));
  std::vector<Output> outputs;
  for (const Binding& binding : output_bindings) outputs.push_back({tensor_access(runner, binding.name), binding.path, {}});

  if (options.steps == 0) {
    for (const Input& input : inputs) feed(runner, input, 0);
    runner.execute(device);
    for (Output& output : outputs) collect(runner, output);
  } else {
    Progress progress("step", static_cast<std::uint64_t>(options.steps));
    for (int step = 0; step < options.steps; ++step) {
      for (const Input& input : inputs) feed(runner, input, step);
      runner.execute(step, device);
      for (Output& output : outputs) collect(runner, output);
      progress.update(static_cast<std::uint64_t>(step) + 1);
    }
  }

  for (Output& output : outputs) {
    std::vector<std::size_t> shape = output.access.shape;
    if (options.steps > 0) shape.insert(shape.begin(), static_cast<std::size_t>(options.steps));
    npy::Array array;
    array.dtype = output.access.dtype;
    array.shape = shape;
    array.data = std::move(output.frames);
    npy::save(output.path, array);
    if (!options.quiet) {
      std::cout << "wrote " << output.access.name << " (" << device_name(output.access.device) << " copy) to "
                << output.path << ": " << npy::shape_text(shape) << " of " << npy::dtype_name(array.dtype)
                << '\n';
    }
  }
}

}  // namespace

Command add_run(CLI::App& app) {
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
