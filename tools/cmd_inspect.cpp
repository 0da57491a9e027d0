// quorvex inspect: what a model file holds. The file has no header and no
// version, so this is the way to see it: the description (name, ware, pool
// sizes, tensors with both descriptors and their saved current device,
// operators with every argument) and a check that every tensor's data lies
// inside its pool.
#include "commands.h"
#include "json.h"
#include "model.h"
#include "model_view.h"

#include <quorvex/describe.h>
#include <quorvex/metadata.h>
#include <quorvex/stream.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>

namespace quorvex {
namespace cli {
namespace {

// Reads the description stored in a model file, separately tries to load the same file into a
// runner, and prints both results as JSON or text. run_inspect drives it: inspect fills an
// Inspection, check_pools examines the stored description, and one of the two printers writes the
// report. A load failure is kept as a message instead of ending the work, so the stored
// description is still printed; the command then throws after the output. Operators from the file
// and from the runner are paired by position, which is why their counts must agree.
struct InspectOptions {
  std::string model;
  std::string ware = "GNA_SW";
  bool json = false;
};

// Writes one object in value position, so the caller must have written its key just before. The
// fields are written even for an incomplete descriptor; a reader has to test "present" before
// relying on them.
void descriptor_json(JsonWriter& json, const DeviceTensor& d) {
  json.begin_object()
      .member("present", is_complete(d))
      .member("device_type", static_cast<int>(d.device_type))
      .member("shape", std::vector<std::int64_t>(d.shape.begin(), d.shape.end()))
      .member("data_type", data_type_name(d.data_type))
      .member("data_type_code", static_cast<int>(d.data_type))
      .member("layout", std::string(d.layout_tag.begin(), d.layout_tag.end()))
      .member("scale_factor", static_cast<double>(d.scale_factor))
      .member("raw_bytes", d.raw_bytes)
      .member("tensor_bytes", d.tensor_bytes)
      .member("offset", d.offset)
      .end_object();
}

// Unlike the JSON form, an incomplete descriptor is cut short to "no copy" and none of its fields
// are shown.
std::string descriptor_text(const DeviceTensor& d) {
  std::ostringstream text;
  if (!is_complete(d)) {
    text << "no copy";
    return text.str();
  }
  text << data_type_name(d.data_type) << ' ' << npy::shape_text(d.shape) << " layout " << layout_text(d.layout_tag)
       << ", scale " << d.scale_factor << ", " << d.raw_bytes << " bytes (" << d.tensor_bytes
       << " reserved) at offset " << d.offset;
  return text.str();
}

// The separator goes before each element but the first: {1, 0, 2} gives "[1, 0, 2]" and an empty
// list gives "[]".
std::string list_text(const std::vector<std::int32_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

// What the file holds, and what a runner made of it.
struct Inspection {
  std::string path;
  std::string ware;  // of the runner that loaded it
  // Read straight from the file before a runner is involved, so it is filled even when the load
  // fails.
  StoredModel stored;
  std::string load_error;  // empty when the model loads
  // What the runner made of each operator, when the model loads.
  std::vector<OperatorDescription> lowerings;

  const RunnerDescription& graph() const { return stored.description; }
  bool loaded() const { return load_error.empty(); }
};

Inspection inspect(const std::string& path, const std::string& ware) {
  Inspection inspection;
  inspection.path = path;
  inspection.ware = ware;
  // Outside the try on purpose: without a description there is nothing to print, so a failure here
  // reaches the caller. Only failures from the runner onwards become load_error.
  inspection.stored = read_description(path);
  try {
    // Which lowerings succeed depends on the ware: without the accelerator
    // nothing is lowered for it.
    auto runner = Runner::create("quorvex", ware);
    runner->load(path);
    RunnerDescription live = describe(*runner);
    // The printers look up lowerings by the stored operator's index, so a list of another length
    // could pair an operator with a neighbour's lowering. On a mismatch the list stays empty and
    // the lowering output is left out.
    if (live.operators.size() == inspection.graph().operators.size()) {
      inspection.lowerings = std::move(live.operators);
    }
  } catch (const std::exception& e) {
    // This also takes in a failure to create the runner for the requested ware, which is then
    // reported as the model not loading.
    inspection.load_error = e.what();
  }
  return inspection;
}

std::string element_name(DataType type) { return type == DataType::Float32 ? "float32" : data_type_name(type); }

void graph_tensors_json(JsonWriter& json, const std::vector<GraphTensor>& tensors) {
  json.begin_array();
  for (const GraphTensor& tensor : tensors) {
    json.begin_object()
        .member("name", tensor.name)
        .member("shape", tensor.shape)
        .member("dtype", element_name(tensor.data_type))
        .end_object();
  }
  json.end_array();
}

void print_json(const Inspection& model, const std::vector<PoolProblem>& problems) {
  const RunnerDescription& graph = model.graph();
  const std::vector<OperatorDescription>& lowered = model.lowerings;
  const GraphIo io = graph_io(graph);
  JsonWriter json(std::cout);
  json.begin_object().member("file", model.path).key("inputs");
  graph_tensors_json(json, io.inputs);
  json.key("outputs");
  graph_tensors_json(json, io.outputs);
  json
      .member("file_bytes", model.stored.file_bytes)
      .member("trailing_bytes", model.stored.trailing_bytes)
      .member("name", graph.name)
      .member("ware", graph.ware)
      .key("metadata");
  // The metadata is JSON text; parsing it first nests it as structured JSON instead of one quoted
  // string.
  json.value(nlohmann::json::parse(metadata(graph)));
  json
      .key("pools").begin_object()
      .member("gna2_bytes", graph.gna2_pool_bytes)
      .member("dnnl_bytes", graph.dnnl_pool_bytes)
      .end_object()
      .key("tensors").begin_array();
  for (const TensorDescription& tensor : graph.tensors) {
    json.begin_object()
        .member("name", tensor.name)
        .member("current_device", device_name(tensor.current_device))
        .member("current_device_code", static_cast<int>(tensor.current_device))
        .key("gna2");
    descriptor_json(json, tensor.gna2);
    json.key("dnnl");
    descriptor_json(json, tensor.dnnl);
    json.end_object();
  }
  json.end_array().key("operators").begin_array();
  for (std::size_t i = 0; i < graph.operators.size(); ++i) {
    const OperatorDescription& op = graph.operators[i];
    const OperatorView view = view_of(op);
    json.begin_object()
        .member("name", op.name)
        .member("type", view.type)
        .member("kind", op.kind)
        .member("start_step", op.start_step);
    // The arguments become members of the operator's own object, beside "name" and "type", with
    // their values as text. Stride, paddings and activation follow only if the view has them, so a
    // missing key means the operator has none.
    for (const Argument& argument : view.arguments) json.member(argument.key, argument.text);
    if (view.has_stride) json.member("stride", view.stride);
    if (view.paddings) json.member("paddings", std::vector<std::int64_t>(view.paddings->begin(), view.paddings->end()));
    if (view.activation) {
      json.key("activation").begin_object()
          .member("type", static_cast<int>(view.activation->type))
          .member("name", activation_name(view.activation->type))
          .member("params", std::vector<double>(view.activation->params, view.activation->params + 8))
          .member("aux", static_cast<std::uint64_t>(view.activation->aux))
          .end_object();
    }
    // With no lowerings both keys are missing. That differs from an empty "lowered_for" array,
    // which means the model loaded but the operator was lowered for neither device.
    if (i < lowered.size()) {
      json.key("lowered_for").begin_array();
      for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
        // lowered_for is a set of device bits, so an operator lowered for both devices passes this
        // test twice and lists both, GNA2 first.
        if ((lowered[i].lowered_for & device) == device) json.value(device_name(device));
      }
      json.end_array().member("gna2_group", lowered[i].gna2_group);
    }
    json.end_object();
  }
  json.end_array()
      .key("pool_check").begin_object()
      .member("ok", problems.empty())
      .key("problems").begin_array();
  for (const PoolProblem& problem : problems) {
    json.begin_object()
        .member("tensor", problem.tensor)
        .member("device", device_name(problem.device))
        .member("message", problem.message)
        .end_object();
  }
  // This "ware" is the one the runner was created with; the top-level "ware" is the one stored in
  // the file, and the two can differ.
  json.end_array().end_object().key("load").begin_object().member("ware", model.ware).member("ok", model.loaded());
  if (!model.loaded()) json.member("error", model.load_error);
  json.end_object().end_object();
}

// Names, metadata and argument texts come from the file and go through printable() before they are
// written to the terminal.
void print_text(const Inspection& model, const std::vector<PoolProblem>& problems) {
  const RunnerDescription& graph = model.graph();
  const std::vector<OperatorDescription>& lowered = model.lowerings;
  std::ostream& out = std::cout;
  out << "model " << model.path << " (" << model.stored.file_bytes << " bytes)\n";
  // What a host feeds and reads first: the graph's inputs and outputs, in
  // the model's own terms (an imported model's ONNX shapes).
  const GraphIo io = graph_io(graph);
  // The first pair spells out its type so that the second can be given in bare braces. The pairs
  // hold pointers into io, which has to outlive the loop.
  for (const auto& [title, tensors] : {std::pair<const char*, const std::vector<GraphTensor>*>{"inputs", &io.inputs},
                                       {"outputs", &io.outputs}}) {
    out << title << ": " << tensors->size() << '\n';
    for (const GraphTensor& tensor : *tensors) {
      out << "  " << printable(tensor.name) << ": " << npy::shape_text(tensor.shape) << ' '
          << element_name(tensor.data_type) << '\n';
    }
  }
  out << "name: " << printable(graph.name) << '\n'
      << "ware: " << printable(graph.ware) << '\n'
      << "pools: GNA2 " << graph.gna2_pool_bytes << " bytes, DNNL " << graph.dnnl_pool_bytes << " bytes\n";
  // What the model's maker saved with it (an import's mode, delay, shapes).
  const nlohmann::json meta = nlohmann::json::parse(metadata(graph));
  out << "metadata: " << (meta.empty() ? "none" : std::to_string(meta.size()) + " keys") << '\n';
  // dump() without an indent keeps each value on one line, nested ones included; string values
  // keep their quotes.
  for (auto it = meta.begin(); it != meta.end(); ++it) out << "  " << printable(it.key()) << ": " << printable(it.value().dump()) << '\n';
  out
      << "tensors: " << graph.tensors.size() << '\n';
  for (const TensorDescription& tensor : graph.tensors) {
    out << "  " << printable(tensor.name) << "  (current: " << device_name(tensor.current_device) << ")\n"
        << "    GNA2: " << descriptor_text(tensor.gna2) << '\n'
        << "    DNNL: " << descriptor_text(tensor.dnnl) << '\n';
  }
  out << "operators: " << graph.operators.size() << '\n';
  for (std::size_t i = 0; i < graph.operators.size(); ++i) {
    const OperatorDescription& op = graph.operators[i];
    const OperatorView view = view_of(op);
    out << "  " << printable(op.name) << ": " << view.type << ", start step " << op.start_step << '\n' << "    ";
    for (std::size_t a = 0; a < view.arguments.size(); ++a) {
      const Argument& argument = view.arguments[a];
      // An empty argument is shown as "-", so that its key is not left without a value.
      out << (a ? ", " : "") << argument.key << ' ' << (argument.text.empty() ? "-" : printable(argument.text));
    }
    if (view.has_stride) out << ", stride " << view.stride;
    if (view.paddings) out << ", paddings " << list_text(*view.paddings);
    if (view.activation) out << ", activation " << activation_text(*view.activation);
    out << '\n';
    if (i < lowered.size()) {
      // The whole device set is passed to device_name here, where the JSON output splits it into
      // one name per device.
      out << "    lowered for: " << device_name(lowered[i].lowered_for) << " (on " << model.ware << ")\n";
    }
  }
  // Text output mentions trailing bytes only when there are some; the JSON output always carries
  // the number, zero included.
  if (model.stored.trailing_bytes > 0) {
    out << "trailing bytes after the pool images: " << model.stored.trailing_bytes << " (a load ignores them)\n";
  }
  if (problems.empty()) {
    out << "pool check: every tensor lies inside its pool\n";
  } else {
    out << "pool check: " << problems.size() << " problem" << (problems.size() == 1 ? "" : "s") << '\n';
    for (const PoolProblem& problem : problems) {
      out << "  tensor " << printable(problem.tensor) << ", " << device_name(problem.device) << " copy: " << problem.message
          << '\n';
    }
  }
}

void run_inspect(const InspectOptions& options) {
  const Inspection model = inspect(options.model, options.ware);
  // Works on the stored description, so the pool check is reported even for a model that does not
  // load. Pool problems by themselves do not make the command throw.
  const std::vector<PoolProblem> problems = check_pools(model.graph());
  if (options.json) {
    print_json(model, problems);
  } else {
    print_text(model, problems);
  }
  // Flushed before the possible throw, so that the full report is out before the error is handled.
  std::cout.flush();
  if (!model.loaded()) {
    throw std::runtime_error(model.path + ": the description was read, but the model does not load: " +
                             model.load_error);
  }
}

}  // namespace

Command add_inspect(CLI::App& app) {
  // The parser writes into these fields after this function has returned. The shared pointer
  // captured by the callback keeps them alive until the command runs.
  auto options = std::make_shared<InspectOptions>();
  CLI::App* sub = app.add_subcommand("inspect", "Describe a model file: tensors, operators, pools");
  add_model_argument(*sub, options->model);
  // The default shown in the help is taken from the field's current value, so it follows the
  // initializer in InspectOptions.
  add_ware_option(*sub, options->ware, "Ware of the runner that checks that the model loads and lowers")
      ->capture_default_str();
  sub->add_flag("--json", options->json, "Print the description as JSON");
  return {sub, [options] { run_inspect(*options); }};
}

}  // namespace cli
}  // namespace quorvex
