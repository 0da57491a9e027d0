// quorvex.Runner: the library's runner for Python. Every call on a runner
// releases the GIL and takes the runner's lock, so that two Python threads
// with two runners run at the same time and two threads on one runner take
// turns (the library allows one thread at a time per runner).
#include "bindings.h"
#include "runner_access.h"
#include "types.h"

#include "model.h"
#include "model_view.h"
#include "run_session.h"

#include <quorvex/describe.h>
#include <quorvex/onnx.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <set>
#include <stdexcept>

namespace quorvex {
namespace python {
namespace {

constexpr char kRunnerDoc[] =
    "A quorvex runner: a streaming graph, its two device memory pools and its operators.\n\n"
    "Runner(name, ware): ware is 'GNA_SW', 'GNA_HW', 'AUTO' or 'DNNL'. Devices are named\n"
    "'GNA2' (the accelerator) and 'DNNL' (the CPU). A runner is used by one thread at a time;\n"
    "calls from other threads wait their turn. close() (or a with block) releases it; arrays\n"
    "returned by tensor() keep what they show alive.";

constexpr char kTensorDoc[] =
    "A numpy array that is a view of the tensor's bytes in its pool on `device`: float32 on\n"
    "'DNNL', the descriptor's int16/int32 (or PWL segments) on 'GNA2', in the descriptor's\n"
    "shape. Writable, no copy. Say which copy is current after writing\n"
    "(set_tensor_current_device), and bring a copy current before reading (tensor_on_device).\n"
    "The array keeps the pools alive; after a load() it still shows the pools of before.";

constexpr char kRunDoc[] =
    "What `quorvex run` does: run(inputs, steps, device, outputs=None) -> dict.\n\n"
    "inputs: dict of tensor name -> array of shape (steps,) + the tensor's shape (no step axis\n"
    "when steps is 0; size-1 axes may differ), float32 for a tensor with a CPU copy (float64 is\n"
    "converted, with a warning), the accelerator's int16/int32 otherwise. steps 0 runs the whole graph once; steps N runs steps 0..N-1 one at a time.\n"
    "Per step every input's frame is written and marked current, the runner executes on\n"
    "`device` ('GNA2' or 'DNNL'), and every output is brought current and read. outputs: names\n"
    "(default: every tensor an operator writes and no operator reads). Returns name -> array of\n"
    "the same shapes (an imported model's outputs in ONNX terms); bit for bit what\n"
    "`quorvex run` writes.";

constexpr char kDescribeDoc[] =
    "The runner's description as plain dicts and lists (the content of `quorvex inspect --json`):\n"
    "name, ware, pools, tensors (both descriptors, current device) and operators (type and\n"
    "kind, start step, tensor arguments, stride, paddings, axis, activation, lowered_for,\n"
    "execute_device, gna2_group).";

// Keeps a session alive for as long as a numpy view of its pools lives.
void release_view_owner(void* owner) {
  auto* kept = static_cast<std::shared_ptr<Session>*>(owner);
  release_session(std::move(*kept));
  delete kept;
}

py::dtype dtype_of(npy::DType dtype) {
  switch (dtype) {
    case npy::DType::Float32: return py::dtype("float32");
    case npy::DType::Int16: return py::dtype("int16");
    case npy::DType::Int32: return py::dtype("int32");
  }
  return py::dtype("float32");
}

std::vector<py::ssize_t> to_shape(const std::vector<std::size_t>& shape) {
  return std::vector<py::ssize_t>(shape.begin(), shape.end());
}

// Where a view's bytes are, checked against the pool: the runtime's own
// bound check trusts tensor_bytes, the view must not reach past the pool.
struct ViewLayout {
  std::uint8_t* data = nullptr;
  DataType element = DataType::NONE;  // what the copy holds
  std::vector<py::ssize_t> shape;
};

ViewLayout view_layout(Runner& runner, const std::string& name, DeviceType device) {
  ViewLayout layout;
  layout.data = runner.get_tensor_data_ptr(name, device);  // checks the name first
  if (layout.data == nullptr) {
    throw std::invalid_argument("tensor '" + name + "' has no data on " + host::device_name(device));
  }
  const DeviceTensor& descriptor = runner.get_tensor_device_tensor(name, device);
  // The CPU copy holds floats whatever its data type says.
  layout.element = device == DeviceType::DNNL ? DataType::Float32 : descriptor.data_type;
  std::uint64_t bytes = 0;
  switch (layout.element) {
    case DataType::Float32:
    case DataType::Int32: bytes = 4; break;
    case DataType::Int16: bytes = 2; break;
    case DataType::PwlSegment: bytes = 8; break;
    default:
      throw std::invalid_argument("tensor '" + name + "' holds elements of type " + data_type_name(layout.element) +
                                  " on " + host::device_name(device) + ", which have no array form");
  }
  const RunnerDescription description = describe(runner);
  const std::uint64_t pool = device == DeviceType::GNA2 ? description.gna2_pool_bytes : description.dnnl_pool_bytes;
  for (std::int32_t dim : descriptor.shape) {
    if (dim < 0) throw std::invalid_argument("tensor '" + name + "' has a negative dimension");
    layout.shape.push_back(dim);
    bytes *= static_cast<std::uint64_t>(dim);
    if (bytes > pool) break;
  }
  if (static_cast<std::uint64_t>(descriptor.offset) + bytes > pool) {
    throw std::invalid_argument("tensor '" + name + "' (" + host::device_name(device) + " copy): its data at offset " +
                                std::to_string(descriptor.offset) + " extends past the " + std::to_string(pool) +
                                "-byte pool");
  }
  return layout;
}

py::array tensor_view(PyRunner& self, const std::string& name, const std::string& device_name) {
  const DeviceType device = single_device(device_name);
  std::shared_ptr<Session> session = self.session();
  const ViewLayout layout = with_runner(session, [&](Runner& runner) { return view_layout(runner, name, device); });
  py::dtype dtype = layout.element == DataType::PwlSegment ? segment_dtype()
                    : layout.element == DataType::Int16    ? py::dtype("int16")
                    : layout.element == DataType::Int32    ? py::dtype("int32")
                                                           : py::dtype("float32");
  py::capsule owner(new std::shared_ptr<Session>(session), &release_view_owner);
  return py::array(dtype, layout.shape, {}, layout.data, owner);
}

std::string dtype_text(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

py::dict run(PyRunner& self, const py::dict& inputs, int steps, const std::string& device_name,
             const py::object& output_names) {
  const DeviceType device = single_device(device_name);
  if (steps < 0) throw std::invalid_argument("steps: 0 (one whole execution) or more");
  std::vector<std::string> input_names;
  std::vector<py::array> arrays;
  for (const auto& item : inputs) {
    input_names.push_back(py::str(item.first).cast<std::string>());
    py::array array;
    if (!item.second.is_none()) array = py::array::ensure(item.second);
    if (item.second.is_none() || !array) throw std::invalid_argument("input '" + input_names.back() + "': not an array");
    arrays.push_back(std::move(array));
  }
  const bool default_outputs = output_names.is_none();
  std::vector<std::string> requested;
  if (!default_outputs) {
    if (py::isinstance<py::str>(output_names)) throw std::invalid_argument("outputs: a list of tensor names");
    requested = output_names.cast<std::vector<std::string>>();
  }
  std::set<std::string> unique(requested.begin(), requested.end());
  if (unique.size() != requested.size()) throw std::invalid_argument("outputs: a tensor is named twice");

  std::shared_ptr<Session> session = self.session();
  std::vector<host::TensorAccess> input_access, output_access;
  std::vector<onnx::IoTensor> onnx_shapes;
  with_runner(session, [&](Runner& runner) {
    const RunnerDescription description = describe(runner);
    onnx_shapes = onnx::stored_io_shapes(runner, /*outputs=*/true);
    if (default_outputs) requested = host::graph_outputs(description);
    try {
      for (const std::string& name : input_names) input_access.push_back(host::tensor_access(runner, description, name));
      for (const std::string& name : requested) output_access.push_back(host::tensor_access(runner, description, name));
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(e.what());
    }
  });

  std::vector<host::RunInput> frames;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    const host::TensorAccess& access = input_access[i];
    // As quorvex run reads a float64 .npy: converted to float32, with a note.
    if (dtype_text(arrays[i]) == "float64") {
      arrays[i] = py::array::ensure(arrays[i].attr("astype")("float32"));
      PyErr_WarnEx(PyExc_UserWarning, ("input '" + access.name + "': float64 array converted to float32").c_str(), 1);
    }
    std::vector<std::size_t> shape(arrays[i].shape(), arrays[i].shape() + arrays[i].ndim());
    const std::string mismatch = host::input_mismatch(access, dtype_text(arrays[i]), shape, steps);
    if (!mismatch.empty()) throw std::invalid_argument("input '" + access.name + "': " + mismatch);
    arrays[i] = py::array::ensure(arrays[i], py::array::c_style);
    frames.push_back({access, static_cast<const std::uint8_t*>(arrays[i].data())});
  }
  std::vector<py::array> results;
  std::vector<host::RunOutput> outputs;
  for (const host::TensorAccess& access : output_access) {
    results.emplace_back(dtype_of(access.dtype), to_shape(host::output_shape(access, onnx_shapes, steps)));
    outputs.push_back({access, static_cast<std::uint8_t*>(results.back().mutable_data())});
  }
  with_runner(session, [&](Runner& runner) { host::run_steps(runner, device, steps, frames, outputs); });
  py::dict result;
  for (std::size_t i = 0; i < results.size(); ++i) result[py::str(output_access[i].name)] = results[i];
  return result;
}

py::list device_list(DeviceType devices) {
  py::list names;
  for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
    if ((devices & device) == device) names.append(host::device_name(device));
  }
  return names;
}

py::dict describe_dict(const RunnerDescription& description) {
  py::dict out;
  out["name"] = description.name;
  out["ware"] = description.ware;
  py::dict pools;
  pools["gna2_bytes"] = description.gna2_pool_bytes;
  pools["dnnl_bytes"] = description.dnnl_pool_bytes;
  out["pools"] = pools;
  py::list tensors;
  for (const TensorDescription& tensor : description.tensors) {
    py::dict entry;
    entry["name"] = tensor.name;
    entry["current_device"] = host::device_name(tensor.current_device);
    entry["current_device_code"] = static_cast<int>(tensor.current_device);
    entry["gna2"] = descriptor_dict(tensor.gna2, host::is_complete(tensor.gna2));
    entry["dnnl"] = descriptor_dict(tensor.dnnl, host::is_complete(tensor.dnnl));
    tensors.append(entry);
  }
  out["tensors"] = tensors;
  py::list operators;
  for (const OperatorDescription& op : description.operators) {
    py::dict entry;
    entry["name"] = op.name;
    entry["type"] = host::kind_name(op.kind);
    entry["kind"] = op.kind;
    entry["start_step"] = op.start_step;
    for (const TensorArgument& argument : op.tensors) entry[py::str(argument.role)] = argument.tensor;
    if (op.axis) entry["axis"] = std::string(1, *op.axis);
    if (op.stride) entry["stride"] = *op.stride;
    if (op.paddings) entry["paddings"] = py::cast(*op.paddings);
    if (op.activation) {
      py::dict activation;
      activation["type"] = static_cast<int>(op.activation->type);
      activation["name"] = host::activation_name(op.activation->type);
      activation["params"] = py::cast(std::vector<double>(op.activation->params, op.activation->params + 8));
      activation["aux"] = op.activation->aux;
      entry["activation"] = activation;
    }
    entry["lowered_for"] = device_list(op.lowered_for);
    entry["execute_device"] = host::device_name(op.execute_device);
    entry["gna2_group"] = op.gna2_group;
    operators.append(entry);
  }
  out["operators"] = operators;
  return out;
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// A new runner of the same name and ware with the model loaded; the old one
// stays untouched (and alive for its views) when the load fails.
std::shared_ptr<Session> loaded_session(const std::string& name, const std::string& ware, const std::string& path) {
  py::gil_scoped_release release;
  auto session = std::make_shared<Session>();
  session->name = name;
  session->ware = ware;
  session->runner = Runner::create(name, ware);
  session->runner->load(path);
  return session;
}

}  // namespace

PyRunner::PyRunner(const std::string& name, const std::string& ware) : m_name(name), m_ware(ware) {
  auto session = std::make_shared<Session>();
  session->name = name;
  session->ware = ware;
  {
    py::gil_scoped_release release;
    session->runner = Runner::create(name, ware);
  }
  m_session = std::move(session);
}

std::shared_ptr<Session> PyRunner::session() const {
  if (!m_session) throw std::invalid_argument("runner '" + m_name + "' is closed");
  return m_session;
}

void bind_runner(py::module_& m) {
  py::class_<PyRunner>(m, "Runner", kRunnerDoc)
      .def(py::init<const std::string&, const std::string&>(), py::arg("name"), py::arg("ware"))
      .def_property_readonly("name", &PyRunner::name, "The name the runner was created with.")
      .def_property_readonly("ware", &PyRunner::ware, "The ware the runner was created with.")
      .def_property_readonly("closed", &PyRunner::closed, "True after close().")
      .def("close", &PyRunner::close,
           "Releases the runner; later calls raise ValueError. Views of its tensors stay valid.")
      .def("__enter__", [](PyRunner& self) -> PyRunner& { return self; }, py::return_value_policy::reference,
           "The runner itself, closed when the with block ends.")
      .def("__exit__", [](PyRunner& self, const py::args&) { self.close(); }, "Closes the runner.")
      .def("__repr__",
           [](const PyRunner& self) {
             return "<quorvex.Runner '" + self.name() + "' on " + self.ware() + (self.closed() ? ", closed>" : ">");
           })
      .def("info", [](PyRunner& self) { return with_runner(self.session(), [](Runner& r) { return r.info(); }); },
           "The runner's info text.")
      .def(
          "execute",
          [](PyRunner& self, const std::string& device, const py::object& step) {
            const DeviceType on = single_device(device);
            const bool whole = step.is_none();
            const int at = whole ? 0 : step.cast<int>();
            with_runner(self.session(), [&](Runner& r) { whole ? r.execute(on) : r.execute(at, on); });
          },
          py::arg("device"), py::arg("step") = py::none(),
          "Runs the operators on `device` ('GNA2' or 'DNNL'): all of them, or with `step` only those\n"
          "whose start step has come.")
      .def(
          "save",
          [](PyRunner& self, const std::filesystem::path& path) {
            with_runner(self.session(), [&](Runner& r) { r.save(path_text(path)); });
          },
          py::arg("path"), "Writes the model file: the graph description and both pools.")
      .def(
          "load",
          [](PyRunner& self, const std::filesystem::path& path) {
            self.replace(loaded_session(self.name(), self.ware(), path_text(path)));
          },
          py::arg("path"),
          "Replaces everything the runner holds with a saved model, keeping the runner's ware.\n"
          "When the load fails the runner is left as it was.")
      .def(
          "alloc_memory",
          [](PyRunner& self, std::uint32_t gna2_bytes, std::uint32_t dnnl_bytes) {
            with_runner(self.session(), [&](Runner& r) { r.alloc_memory(gna2_bytes, dnnl_bytes); });
          },
          py::arg("gna2_bytes"), py::arg("dnnl_bytes"), "Allocates the two pools (once, before any placed tensor).")
      .def(
          "add_tensor",
          [](PyRunner& self, const std::string& name, const py::object& gna2, const py::object& dnnl) {
            const DeviceTensor gna2_tensor = descriptor_from(gna2), dnnl_tensor = descriptor_from(dnnl);
            with_runner(self.session(), [&](Runner& r) { r.add_tensor(name, gna2_tensor, dnnl_tensor); });
          },
          py::arg("name"), py::arg("gna2") = py::none(), py::arg("dnnl") = py::none(),
          "Declares a tensor with its accelerator and CPU descriptors (DeviceTensor, dict or None).")
      .def(
          "add_pwl_tensor",
          [](PyRunner& self, const std::string& name, int segment_count, int offset) {
            with_runner(self.session(), [&](Runner& r) { r.add_pwl_tensor(name, segment_count, offset); });
          },
          py::arg("name"), py::arg("segment_count"), py::arg("offset"),
          "Declares a PWL table of `segment_count` 8-byte segments at `offset` in the GNA2 pool.")
      .def_property_readonly(
          "tensor_names",
          [](PyRunner& self) { return with_runner(self.session(), [](Runner& r) { return r.get_tensor_names(); }); },
          "Names of the runner's tensors (in no particular order).")
      .def_property_readonly(
          "operator_names",
          [](PyRunner& self) { return with_runner(self.session(), [](Runner& r) { return r.get_operator_names(); }); },
          "Names of the runner's operators, in declaration order.")
      .def(
          "get_tensor_current_device",
          [](PyRunner& self, const std::string& name) {
            return host::device_name(
                with_runner(self.session(), [&](Runner& r) { return r.get_tensor_current_device(name); }));
          },
          py::arg("name"), "The devices whose copy is current: 'GNA2', 'DNNL', 'GNA2|DNNL' or 'none'.")
      .def(
          "set_tensor_current_device",
          [](PyRunner& self, const std::string& name, const std::string& device) {
            const DeviceType devices = device_set(device);
            with_runner(self.session(), [&](Runner& r) { r.set_tensor_current_device(name, devices); });
          },
          py::arg("name"), py::arg("device"), "Says which copy holds the current data, without moving any.")
      .def(
          "tensor_on_device",
          [](PyRunner& self, const std::string& name, const std::string& device) {
            const DeviceType on = single_device(device);
            with_runner(self.session(), [&](Runner& r) { r.tensor_on_device(name, on); });
          },
          py::arg("name"), py::arg("device"), "Makes the copy on `device` current, converting when needed.")
      .def(
          "get_tensor_device_tensor",
          [](PyRunner& self, const std::string& name, const std::string& device) {
            const DeviceType on = single_device(device);
            return with_runner(self.session(), [&](Runner& r) { return r.get_tensor_device_tensor(name, on); });
          },
          py::arg("name"), py::arg("device"), "A copy of the tensor's descriptor on `device`.")
      .def(
          "get_tensor_raw_bytes",
          [](PyRunner& self, const std::string& name, const std::string& device) {
            const DeviceType on = single_device(device);
            return with_runner(self.session(), [&](Runner& r) { return r.get_tensor_raw_bytes(name, on); });
          },
          py::arg("name"), py::arg("device"), "The tensor's raw_bytes on `device`.")
      .def(
          "get_tensor_tensor_bytes",
          [](PyRunner& self, const std::string& name, const std::string& device) {
            const DeviceType on = single_device(device);
            return with_runner(self.session(), [&](Runner& r) { return r.get_tensor_tensor_bytes(name, on); });
          },
          py::arg("name"), py::arg("device"), "The tensor's tensor_bytes on `device`.")
      .def(
          "add_operator_Conv1D",
          [](PyRunner& self, const std::string& name, int start_step, const std::string& src, const std::string& dst,
             const std::string& weights, const std::string& bias, const std::string& pwl, int stride,
             const std::vector<int>& paddings, const py::object& activation) {
            const Activation act = activation_from(activation);
            with_runner(self.session(), [&](Runner& r) {
              r.add_operator_Conv1D(name, start_step, src, dst, weights, bias, pwl, stride, paddings, act);
            });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src"), py::arg("dst"), py::arg("weights"), py::arg("bias"),
          py::arg("pwl"), py::arg("stride"), py::arg("paddings"), py::arg("activation") = py::none(),
          "Declares a 1-D convolution along the frequency axis (see the library's Conv1D).")
      .def(
          "add_operator_BatchedConv1D",
          [](PyRunner& self, const std::string& name, int start_step, const std::string& src, const std::string& dst,
             const std::string& weights, const std::string& bias, const std::string& pwl,
             const std::string& src_transposed, const std::string& weights_transposed, int stride,
             const std::vector<int>& paddings, const py::object& activation) {
            const Activation act = activation_from(activation);
            with_runner(self.session(), [&](Runner& r) {
              r.add_operator_BatchedConv1D(name, start_step, src, dst, weights, bias, pwl, src_transposed,
                                           weights_transposed, stride, paddings, act);
            });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src"), py::arg("dst"), py::arg("weights"), py::arg("bias"),
          py::arg("pwl"), py::arg("src_transposed"), py::arg("weights_transposed"), py::arg("stride"),
          py::arg("paddings"), py::arg("activation") = py::none(),
          "Declares a convolution along time, one per frequency position (see BatchedConv1D).")
      .def(
          "add_operator_Pad1D",
          [](PyRunner& self, const std::string& name, int start_step, const std::string& src, const std::string& dst,
             const std::string& axis, const std::vector<int>& paddings) {
            if (axis.size() != 1) throw std::invalid_argument("axis: one layout letter, e.g. 't'");
            with_runner(self.session(), [&](Runner& r) { r.add_operator_Pad1D(name, start_step, src, dst, axis[0], paddings); });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src"), py::arg("dst"), py::arg("axis"), py::arg("paddings"),
          "Declares padding along `axis` ('t' keeps a sliding time history).")
      .def(
          "add_operator_Add",
          [](PyRunner& self, const std::string& name, int start_step, const std::string& src0, const std::string& src1,
             const std::string& dst, const std::string& w0, const std::string& b0, const std::string& w1,
             const std::string& b1, const std::string& pwl) {
            with_runner(self.session(),
                        [&](Runner& r) { r.add_operator_Add(name, start_step, src0, src1, dst, w0, b0, w1, b1, pwl); });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src0"), py::arg("src1"), py::arg("dst"), py::arg("w0"),
          py::arg("b0"), py::arg("w1"), py::arg("b1"), py::arg("pwl"),
          "Declares the element-wise sum dst = w0 * src0 + b0 + w1 * src1 + b1.")
      .def("tensor", &tensor_view, py::arg("name"), py::arg("device"), kTensorDoc)
      .def("run", &run, py::arg("inputs"), py::arg("steps"), py::arg("device"), py::arg("outputs") = py::none(),
           kRunDoc)
      .def(
          "describe",
          [](PyRunner& self) {
            return describe_dict(with_runner(self.session(), [](Runner& r) { return describe(r); }));
          },
          kDescribeDoc);

  m.def(
      "load",
      [](const std::filesystem::path& path, const std::string& ware) {
        return PyRunner(loaded_session("quorvex", ware, path_text(path)));
      },
      py::arg("path"), py::arg("ware") = "GNA_SW", "A new Runner of `ware` with the model file at `path` loaded.");
}

}  // namespace python
}  // namespace quorvex
