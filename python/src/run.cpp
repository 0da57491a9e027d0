// Runner.run on the run plan the session keeps: the plan (graph inputs and
// outputs, where each is read and written, the ONNX shapes, the mode) is
// found once and kept until a declaration moves the session's generation,
// so that a call of one frame costs the argument checks, one lock and the
// step itself.
#include "run.h"

#include "args.h"
#include "model.h"
#include "run_session.h"

#include <quorvex/stream.h>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

namespace quorvex {
namespace python {

// Any type other than Int16 and Int32 comes out as float32, so a further data type needs its own
// case here before its arrays have the right element size.
py::dtype dtype_of_data(DataType type) {
  switch (type) {
    case DataType::Int16: return py::dtype::of<std::int16_t>();
    case DataType::Int32: return py::dtype::of<std::int32_t>();
    default: return py::dtype::of<float>();
  }
}

// When the generations match, the session's plan comes back without going through with_runner.
// Otherwise a new plan is built there and put in its place. A caller still holding the old plan
// keeps it alive through its own shared_ptr, and the plan is const, so it cannot change under a
// running call.
std::shared_ptr<const host::RunPlan> run_plan(const std::shared_ptr<Session>& session) {
  if (session->plan && session->plan_generation == session->generation.load()) return session->plan;
  std::uint64_t generation = 0;
  std::shared_ptr<const host::RunPlan> plan = with_runner(session, [&](Runner& runner) {
    // Read before the plan is built: if the generation moves later, the stored number is behind it
    // and the next call builds the plan again. Read after the build, it could mark an outdated
    // plan as current.
    generation = session->generation.load();
    return std::make_shared<const host::RunPlan>(host::make_run_plan(runner));
  });
  session->plan = plan;
  session->plan_generation = generation;
  return plan;
}

namespace {

py::list info_list(const std::vector<GraphTensor>& tensors) {
  py::list infos;
  for (const GraphTensor& tensor : tensors) {
    TensorInfo info;
    info.name = tensor.name;
    info.shape = tensor.shape;
    info.data_type = tensor.data_type;
    infos.append(py::cast(std::move(info)));
  }
  return infos;
}

}  // namespace

// Both lists are made together and share one session pointer and one generation, so testing
// m_inputs_info alone is enough to know that m_outputs_info is there too. A runner that now has
// another session fails the pointer test even if the generations happen to be equal.
py::list graph_infos(PyRunner& self, bool outputs) {
  const std::shared_ptr<Session> session = self.session();
  if (!self.m_inputs_info || self.m_info_session != session.get() ||
      self.m_info_generation != session->generation.load()) {
    const std::shared_ptr<const host::RunPlan> plan = run_plan(session);
    self.m_inputs_info = info_list(plan->io.inputs);
    self.m_outputs_info = info_list(plan->io.outputs);
    self.m_info_session = session.get();
    // Takes the generation the plan was made at, not a new load: if the graph has moved since, the
    // next call sees the difference and refreshes the lists.
    self.m_info_generation = session->plan_generation;
  }
  const py::handle kept = outputs ? self.m_outputs_info : self.m_inputs_info;
  // The slice is a new list over the same TensorInfo objects, so a caller that appends to it or
  // clears it leaves the kept list whole. PyList_GetSlice returns a new reference, hence the
  // steal.
  return py::reinterpret_steal<py::list>(PyList_GetSlice(kept.ptr(), 0, PyList_GET_SIZE(kept.ptr())));
}

namespace {

// How the arrays of one call are read.
enum class Form {
  Legacy,          // as `quorvex run`: the tensor's shape (size-1 axes aside), step axis first with steps
  FrameBatch,      // a frame model's (N, ...) batch: N whole executions
  StreamFrames,    // a stream model's (T, 1, C) frames: T steps
  StreamChannels,  // a stream model's PyTorch (1, C, T) or (C, T): T steps
};

// Filled in stages by run: name and index from the mapping, then access, then array and shape. The
// array is replaced later by its contiguous frames, while shape stays as given for the messages.
// It also owns the bytes that the RunInput pointers refer to, so it has to live until the run is
// over.
struct Given {
  std::string name;
  int graph_index = -1;  // in the plan's inputs; -1: another tensor (keep_current)
  host::TensorAccess access;
  py::array array;
  std::vector<std::size_t> shape;  // as given, before any change of layout
};

// A count of 0 depends on the form: with Legacy it is steps 0, one whole execution; with a stream
// form it is an empty sequence, for which nothing is run.
struct Reading {
  Form form = Form::Legacy;
  int count = 0;              // executions: steps, a batch's N or a stream's T
  bool batch_prepended = false;  // FrameBatch: (N,) + the ONNX shape (else N takes the ONNX batch axis)
  bool channels_2d = false;      // StreamChannels: (C, T) without the batch axis
  std::string source;            // the input that decided, for messages
};

py::handle mapping_type() {
  // Imported once per process. The reference is released and not dropped again, so the returned
  // handle stays valid and no destructor touches Python at exit.
  static PyObject* type = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
  return type;
}

template <class Dim>
std::string shape_text(const std::vector<Dim>& shape) {
  return npy::shape_text(shape);
}

// The rank is kept and a negative dimension becomes 0: {-1, 80} gives (0, 80), which on that axis
// equals only an array of length 0.
std::vector<std::size_t> unsigned_shape(const std::vector<std::int64_t>& shape) {
  std::vector<std::size_t> out;
  for (std::int64_t dim : shape) out.push_back(dim < 0 ? 0 : static_cast<std::size_t>(dim));
  return out;
}

std::vector<std::size_t> with_front(std::size_t front, std::vector<std::size_t> shape) {
  shape.insert(shape.begin(), front);
  return shape;
}

// Accepts 0 to 2147483647, so the cast to int cannot change the value. An empty batch or sequence
// passes with 0.
int count_of(std::size_t value, const std::string& what) {
  if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument(what + ": " + std::to_string(value) + " executions are more than a run takes (" +
                                std::to_string(std::numeric_limits<std::int32_t>::max()) + ")");
  }
  return static_cast<int>(value);
}

// None gives the empty string, which the callers read as no layout asked. Case does not matter,
// 'nct' is taken as 'NCT', but the error quotes the text as the user wrote it.
std::string layout_arg(const py::object& value) {
  if (value.is_none()) return "";
  std::string text = str_arg(value, "layout");
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII text, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text != "TNC" && text != "NCT") {
    throw std::invalid_argument("layout: expected 'TNC' ((T, 1, C) frames, step axis first) or 'NCT' (PyTorch's "
                                "(1, C, T)), got '" + value.cast<std::string>() + "'");
  }
  return text;
}

// The array of an input in the dtype its tensor takes: float64 and float16
// narrowed to float32 and big-endian arrays swapped (each with a warning);
// any other dtype refused by name.
py::array input_array(const py::handle& value, const std::string& what, const host::TensorAccess& access,
                      bool graph_input) {
  if (value.is_none()) wrong_type(what.c_str(), "an array", value);
  // Whatever numpy can make an array of is taken, a nested list too. A list of Python floats
  // becomes float64 and so goes through the conversion below.
  py::array array = py::array::ensure(value);
  if (!array) {
    PyErr_Clear();
    wrong_type(what.c_str(), "an array", value);
  }
  const bool floats = access.dtype == npy::DType::Float32;
  const py::dtype dtype = array.dtype();
  const char kind = floats ? 'f' : 'i';
  const py::ssize_t size = static_cast<py::ssize_t>(npy::item_size(access.dtype));
  // Kind and item size both have to match: for an int16 tensor an int32 array has the right kind
  // 'i' but 4 bytes instead of 2, and goes on to the dtype check. An array that matches is
  // returned without a copy.
  if (dtype.kind() == kind && dtype.itemsize() == size && dtype.byteorder() != '>') return array;  // as it is
  array = host_order_array(array, what, floats);
  const std::string got = py::str(array.dtype()).cast<std::string>();
  const std::string want = npy::dtype_name(access.dtype);
  // Compared again after the conversion, so an array that host_order_array left in some other
  // dtype is refused here and its bytes are not read as the tensor's.
  if (got != want) {
    const std::string taker =
        graph_input ? "the input takes " : "the tensor's " + host::device_name(access.device) + " copy takes ";
    throw std::invalid_argument(what + ": an array of dtype " + got + ", " + taker + want +
                                (floats ? " (float64 and float16 arrays are converted)" : ""));
  }
  return array;
}

// "the array is (3, 16, 20) of float32".
std::string array_text(const Given& given) {
  return "the array is " + shape_text(given.shape) + " of " + npy::dtype_name(given.access.dtype);
}

// How one graph input of a frame model reads with steps 0.
Reading frame_reading(const Given& given, const std::vector<std::int64_t>& onnx) {
  const std::vector<std::size_t> model = unsigned_shape(onnx);
  const std::vector<std::size_t>& shape = given.shape;
  Reading reading;
  reading.source = given.name;
  // Tested before the batch forms: for an ONNX input (1, 16, 20) an array of just that shape is
  // one plain execution, not a batch of one, and its outputs keep the plain shapes.
  if (shape == model) {
    reading.count = 1;  // the ONNX shape itself: one inference, as quorvex run
    return reading;
  }
  // The array's first axis stands in for an ONNX batch axis of 1: with (1, 16, 20), an array (3,
  // 16, 20) is three executions and (0, 16, 20) is none.
  if (!model.empty() && model[0] == 1 && shape.size() == model.size() && !shape.empty() &&
      std::equal(shape.begin() + 1, shape.end(), model.begin() + 1)) {
    reading.form = Form::FrameBatch;
    reading.count = count_of(shape[0], "input '" + given.name + "'");
    return reading;
  }
  // One axis more than the ONNX shape: (3, 1, 16, 20) for (1, 16, 20), or (3, 4, 16) for (4, 16).
  // This is how a model whose first axis is not 1 takes a batch.
  if (shape.size() == model.size() + 1 && std::equal(shape.begin() + 1, shape.end(), model.begin())) {
    reading.form = Form::FrameBatch;
    reading.batch_prepended = true;
    reading.count = count_of(shape[0], "input '" + given.name + "'");
    return reading;
  }
  // Tried last, so that a batch reading wins where both fit. If the tensor's own shape is (16,
  // 20), an array (16, 20) for the ONNX input (1, 16, 20) lands here as a single execution.
  if (host::same_but_unit_axes(shape, given.access.shape)) {
    reading.count = 1;
    return reading;
  }
  std::vector<std::size_t> batch = model;
  std::string text = "input '" + given.name + "': " + array_text(given) + "; the model's ONNX input is " +
                     shape_text(model) + " of float32";
  // The hint is added only where N can replace a leading 1: for (1, 16, 20) it reads "give (N, 16,
  // 20) for N inferences".
  if (!batch.empty() && batch[0] == 1) {
    text += ": give (N, ";
    for (std::size_t i = 1; i < batch.size(); ++i) text += std::to_string(batch[i]) + (i + 1 < batch.size() ? ", " : "");
    text += ") for N inferences";
  }
  throw std::invalid_argument(text);
}

// How one graph input of a stream model, whose frames are (1, C), reads.
Reading stream_reading(const Given& given, const std::vector<std::int64_t>& onnx, const std::string& layout,
                       int steps) {
  const std::vector<std::size_t>& shape = given.shape;
  Reading reading;
  reading.source = given.name;
  const std::size_t channels = onnx.size() == 2 && onnx[1] > 0 ? static_cast<std::size_t>(onnx[1]) : 0;
  const std::string expected = " frames of the model's ONNX input " + shape_text(unsigned_shape(onnx)) +
                               ": (T, 1, " + std::to_string(channels) + ") (step axis first) or PyTorch's (1, " +
                               std::to_string(channels) + ", T)";
  // Has to come before the two-axis test below, which would also take a (1, C) array, as T = 1.
  // With steps=1 the same array does go on and is one step of a stream; here it stays Legacy with
  // steps 0.
  if (layout.empty() && steps == 0 && shape == unsigned_shape(onnx)) {
    reading.count = 1;  // one frame as it is: one whole execution, as quorvex run
    return reading;
  }
  if (onnx.size() == 2 && onnx[0] > 1) {
    // Parallel streams: (T, B, C), row b of each step stream b's frame.
    const auto streams = static_cast<std::size_t>(onnx[0]);
    if (shape.size() != 3 || shape[1] != streams || shape[2] != channels) {
      throw std::invalid_argument("input '" + given.name + "': " + array_text(given) + "; the model takes frames of " +
                                  std::to_string(streams) + " parallel streams: (T, " + std::to_string(streams) +
                                  ", " + std::to_string(channels) + ") (step axis first)");
    }
    // With an ONNX input (4, 80), an array (10, 4, 80) is 10 steps, each step's four rows lying
    // together as the tensor takes them.
    reading.form = Form::StreamFrames;
    reading.count = count_of(shape[0], "input '" + given.name + "'");
    if (steps > 0 && reading.count != steps) {
      throw std::invalid_argument("input '" + given.name + "': " + array_text(given) + ": " +
                                  std::to_string(reading.count) + " frames, but steps=" + std::to_string(steps));
    }
    return reading;
  }
  // The shape sets the flags for each reading it allows, then layout strikes out the one not asked
  // for. With C = 80: (100, 1, 80) and (100, 80) are frames, (1, 80, 100) and (80, 100) a
  // sequence. In both 100 is T.
  bool frames = false, sequence = false;
  if (shape.size() == 3) {
    frames = shape[1] == 1 && shape[2] == channels;
    sequence = shape[0] == 1 && shape[1] == channels;
    // Singles out a PyTorch batch such as (5, 80, 100), which would otherwise get the general
    // shape message. Frames are excluded because with C = 1 an array (5, 1, 1) is five proper
    // frames.
    if (!sequence && shape[0] > 1 && shape[1] == channels && layout != "TNC" && !frames) {
      throw std::invalid_argument("input '" + given.name + "': " + array_text(given) + ": " +
                                  std::to_string(shape[0]) +
                                  " sequences; a stream runs one sequence per call, (1, " + std::to_string(channels) +
                                  ", T) (reset=True starts each afresh)");
    }
    if (frames && sequence) sequence = false;  // (1, 1, 1): the same bytes either way
  } else if (shape.size() == 2) {
    frames = shape[1] == channels;
    sequence = shape[0] == channels;
    // Only a square array is in doubt: (80, 80) with C = 80 fits both readings, and a guess could
    // silently swap time and channels. With a layout given, one of the two falls away below.
    if (frames && sequence && layout.empty()) {
      throw std::invalid_argument("input '" + given.name + "': " + array_text(given) + " reads as " +
                                  std::to_string(shape[0]) + " frames (T, C) or as PyTorch's (C, T): say "
                                  "layout='TNC' or layout='NCT'");
    }
  }
  // The layout only rules a reading out, it does not force one: (1, 80, 100) with 'TNC' has no
  // reading left and is refused below.
  if (layout == "TNC") sequence = false;
  if (layout == "NCT") frames = false;
  if (!frames && !sequence) {
    std::string text = "input '" + given.name + "': " + array_text(given) + "; the model takes" + expected;
    if (!layout.empty()) text += " (layout='" + layout + "' was asked)";
    throw std::invalid_argument(text);
  }
  // Exactly one flag is set by now: none at all and the undecided square array have thrown, and
  // the other double matches have been reduced to one.
  reading.form = frames ? Form::StreamFrames : Form::StreamChannels;
  // Remembered so that the outputs come back in the same style: (C, T) in gives (K, T) out,
  // without the batch axis.
  reading.channels_2d = sequence && shape.size() == 2;
  reading.count = count_of(frames ? shape[0] : shape.back(), "input '" + given.name + "'");
  // steps is optional for a sequence, as the array already gives T. If it is given it must agree,
  // so that frames are neither left over nor short.
  if (steps > 0 && reading.count != steps) {
    throw std::invalid_argument("input '" + given.name + "': " + array_text(given) + ": " +
                                std::to_string(reading.count) + " frames, but steps=" + std::to_string(steps));
  }
  return reading;
}

std::string reading_text(const Reading& reading) {
  switch (reading.form) {
    case Form::FrameBatch: return "a batch of " + std::to_string(reading.count);
    case Form::StreamFrames: return std::to_string(reading.count) + " frames (T, 1, C)";
    case Form::StreamChannels: return std::to_string(reading.count) + " frames (1, C, T)";
    case Form::Legacy: break;
  }
  return "one execution";
}

// The step-axis-first frames of a (1, C, T) or (C, T) array.
py::array frames_of_sequence(const py::array& array, std::size_t channels, std::size_t length) {
  // The transpose is only a view with swapped strides; asking for c_style then copies it into one
  // block. For C = 2 and T = 3, rows a0 a1 a2 and b0 b1 b2 become a0 b0 a1 b1 a2 b2, one frame
  // after another.
  py::object rows = array.attr("reshape")(channels, length).attr("T");
  return py::array::ensure(rows, py::array::c_style | py::array::forcecast);
}

}  // namespace

// Works in stages: arguments, names, tensor accesses, arrays, one common reading, output arrays,
// and only then the run. The reset and the steps come in the last stage, so a call refused for its
// arguments, names or shapes leaves the runner's state as it was.
py::dict run(PyRunner& self, const py::object& inputs, const py::object& steps_value, const py::object& device_value,
             const py::object& output_names, const py::object& reset_value, const py::object& keep_value,
             const py::object& layout_value) {
  if (!PyDict_Check(inputs.ptr()) && !py::isinstance(inputs, mapping_type())) {
    wrong_type("inputs", "a mapping of tensor name to array", inputs);
  }
  const int steps = steps_arg(steps_value, "steps");
  const bool fresh = bool_arg(reset_value, "reset");
  const bool keep_current = bool_arg(keep_value, "keep_current");
  const std::string layout = layout_arg(layout_value);
  const std::shared_ptr<Session> session = self.session();
  const DeviceType device =
      device_value.is_none() ? host::device_of_ware(session->ware) : single_device(str_arg(device_value, "device"));
  const std::shared_ptr<const host::RunPlan> plan = run_plan(session);
  // Goes with the plan just fetched and is compared again inside with_runner before the run, since
  // everything prepared in between rests on this plan.
  const std::uint64_t generation = session->plan_generation;
  const bool imported = !plan->mode.empty();
  if (!layout.empty() && plan->mode != "stream") {
    throw std::invalid_argument("layout: for a stream model's inputs only; this model takes " +
                                std::string(imported ? "(N, ...) batches of its ONNX input shape"
                                                     : "arrays of its tensors' shapes"));
  }

  // Names first, each checked against the plan.
  std::vector<Given> given;
  std::vector<std::string> others;  // tensors that are no graph input (keep_current)
  // Another kind of mapping is copied into a dict once, so the names checked here and the arrays
  // looked up later come from the same items.
  const py::dict items = PyDict_Check(inputs.ptr()) ? py::reinterpret_borrow<py::dict>(inputs) : py::dict(inputs);
  for (const auto& item : items) {
    if (!py::isinstance<py::str>(item.first)) wrong_type("inputs", "str keys", item.first);
    Given entry;
    entry.name = item.first.cast<std::string>();
    if (!plan->has_tensor(entry.name)) {
      throw NameNotFound("the model has no tensor named '" + host::printable(entry.name) +
                         "' (the graph inputs: " + plan->input_names() + ")");
    }
    entry.graph_index = plan->input_index(entry.name);
    if (entry.graph_index < 0) {
      if (!keep_current) {
        throw std::invalid_argument("input '" + entry.name + "': not a graph input (the graph inputs: " +
                                    plan->input_names() + "); keep_current=True writes it all the same");
      }
      // Gathers inputs and requested outputs that are not the graph's own. The list only decides
      // whether the accesses below are found inside with_runner.
      others.push_back(entry.name);
    }
    given.push_back(std::move(entry));
  }
  std::vector<std::string> requested;
  if (output_names.is_none()) {
    for (const GraphTensor& output : plan->io.outputs) requested.push_back(output.name);
  } else {
    requested = names_arg(output_names, "outputs");
    std::set<std::string> unique(requested.begin(), requested.end());
    // The result is a dict keyed by tensor name, so a name given twice could only yield one entry.
    if (unique.size() != requested.size()) throw std::invalid_argument("outputs: a tensor is named twice");
    for (const std::string& name : requested) {
      if (!plan->has_tensor(name)) {
        throw NameNotFound("the model has no tensor named '" + host::printable(name) + "' (the graph outputs: " +
                           plan->output_names() + ")");
      }
      if (plan->output_index(name) < 0) others.push_back(name);
    }
  }

  if (!keep_current) {
    std::set<std::string> names;
    for (const Given& entry : given) names.insert(entry.name);
    for (const GraphTensor& input : plan->io.inputs) {
      if (!names.count(input.name)) {
        throw std::invalid_argument("inputs: the graph input '" + input.name + "' is missing (the graph inputs: " +
                                    plan->input_names() + "); keep_current=True runs on its current data");
      }
    }
  }
  // Where each tensor is read and written: the plan's, or asked of the
  // runner for the others.
  std::vector<host::TensorAccess> output_access(requested.size());
  try {
    const auto from_plan = [&](const std::string& name) { return plan->access(*session->runner, name); };
    // A single name outside the graph's inputs and outputs sends all the lookups through
    // with_runner. The usual call, with graph tensors only, goes without it.
    if (others.empty()) {
      for (Given& entry : given) entry.access = from_plan(entry.name);
      for (std::size_t i = 0; i < requested.size(); ++i) output_access[i] = from_plan(requested[i]);
    } else {
      with_runner(session, [&](Runner&) {
        for (Given& entry : given) entry.access = from_plan(entry.name);
        for (std::size_t i = 0; i < requested.size(); ++i) output_access[i] = from_plan(requested[i]);
      });
    }
  } catch (const std::runtime_error& e) {
    // pybind11 turns std::invalid_argument into ValueError, where a plain std::runtime_error would
    // reach Python as RuntimeError.
    throw std::invalid_argument(e.what());
  }

  // The arrays, in their tensors' dtypes.
  for (Given& entry : given) {
    entry.array = input_array(items[py::str(entry.name)], "input '" + entry.name + "'", entry.access,
                              entry.graph_index >= 0);
    entry.shape.assign(entry.array.shape(), entry.array.shape() + entry.array.ndim());
  }

  // How the arrays read: one form for the whole call.
  Reading reading;
  // Stands as it is when no input is given, which keep_current allows: the form is then Legacy
  // with the steps asked for.
  reading.count = steps;
  bool decided = false;
  for (Given& entry : given) {
    Reading own;
    own.count = steps;
    own.source = entry.name;
    // Null for a tensor that is no graph input and for a model without a mode. Such arrays are
    // checked by input_mismatch against the tensor's own shape.
    const std::vector<std::int64_t>* onnx =
        entry.graph_index >= 0 && imported ? &plan->io.inputs[static_cast<std::size_t>(entry.graph_index)].shape
                                           : nullptr;
    // Batches are looked for only with steps 0. With steps > 0 a frame model's arrays take the
    // last branch and need the step axis first.
    if (onnx != nullptr && plan->mode == "frame" && steps == 0) {
      own = frame_reading(entry, *onnx);
    } else if (onnx != nullptr && plan->mode == "stream" && onnx->size() == 2) {
      own = stream_reading(entry, *onnx, layout, steps);
    } else {
      const std::string mismatch =
          host::input_mismatch(entry.access, npy::dtype_name(entry.access.dtype), entry.shape, steps);
      if (!mismatch.empty()) {
        std::string text = "input '" + entry.name + "': " + mismatch;
        if (onnx != nullptr) {
          text += "; the model's ONNX input is " + shape_text(unsigned_shape(*onnx)) +
                  (steps > 0 ? " per step" : "");
        }
        throw std::invalid_argument(text);
      }
    }
    // The first input sets the form and count, and the others must match both: there is no
    // broadcasting, so a batch of 3 beside a single ONNX-shaped input is refused. The flags
    // batch_prepended and channels_2d are not compared; the outputs follow the first input's.
    if (!decided) {
      reading = own;
      decided = true;
    } else if (own.form != reading.form || own.count != reading.count) {
      throw std::invalid_argument("inputs: '" + reading.source + "' holds " + reading_text(reading) + ", '" +
                                  entry.name + "' " + reading_text(own));
    }
  }
  if (reading.form == Form::Legacy) reading.count = steps;
  // Legacy with steps 0 still reads one full frame of bytes, hence the 1. The other forms may have
  // 0 executions and then expect an empty array.
  const int executions = reading.form == Form::Legacy ? std::max(steps, 1) : reading.count;

  // Frames back to back, in C order; the byte count checked against the
  // tensor, so that no read goes past an array.
  std::vector<host::RunInput> frames;
  std::vector<std::string> non_finite;
  for (Given& entry : given) {
    if (reading.form == Form::StreamChannels) {
      // The channel count comes from the tensor itself: a frame of 320 bytes of float32 is 320 / 4
      // = 80 channels.
      entry.array = frames_of_sequence(entry.array, entry.access.frame_bytes / npy::item_size(entry.access.dtype),
                                       static_cast<std::size_t>(reading.count));
    } else {
      // Copies only if the array is not yet C-contiguous, for example a slice with gaps or a
      // transposed view, whose bytes could not be read straight through.
      entry.array = py::array::ensure(entry.array, py::array::c_style);
    }
    const std::size_t bytes = static_cast<std::size_t>(entry.array.nbytes());
    // With frames of 320 bytes and 3 executions the array has to hold exactly 960 bytes.
    if (bytes != entry.access.frame_bytes * static_cast<std::size_t>(executions)) {
      throw std::invalid_argument("input '" + entry.name + "': " + array_text(entry) + " holds " +
                                  std::to_string(bytes) + " bytes, " + std::to_string(executions) +
                                  " frames of the tensor take " +
                                  std::to_string(entry.access.frame_bytes * static_cast<std::size_t>(executions)));
    }
    const auto* data = static_cast<const std::uint8_t*>(entry.array.data());
    if (host::holds_non_finite(entry.access.dtype, data, bytes)) non_finite.push_back(entry.name);
    frames.push_back({entry.access, data});
  }
  if (!non_finite.empty()) {
    std::string what = "input '" + non_finite[0] + "'";
    // Joins the names into one warning: 'a' alone, or 'a' (and 'b', 'c') for three inputs.
    for (std::size_t i = 1; i < non_finite.size(); ++i) what += (i == 1 ? " (and '" : ", '") + non_finite[i] + "'";
    if (non_finite.size() > 1) what += ")";
    // A nonzero result means that the user's warning filter made an exception of it. The Python
    // error is already set, so it is passed on and the run does not start.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, host::non_finite_warning(what, session->ware).c_str(), 1) != 0) {
      throw py::error_already_set();
    }
  }

  // The output arrays, step axis (or batch) first.
  std::vector<py::array> results;
  std::vector<host::RunOutput> outputs;
  std::vector<bool> transposed(requested.size(), false);
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const host::TensorAccess& access = output_access[i];
    const int at = plan->output_index(access.name);
    const std::vector<std::size_t> onnx =
        at >= 0 && imported ? unsigned_shape(plan->io.outputs[static_cast<std::size_t>(at)].shape)
                            : std::vector<std::size_t>();
    std::vector<std::size_t> shape;
    switch (reading.form) {
      case Form::Legacy: shape = host::output_shape(access, plan->onnx_outputs, steps); break;
      case Form::FrameBatch: {
        const std::size_t n = static_cast<std::size_t>(reading.count);
        // Without an ONNX shape, or with one that differs from the tensor's in more than size-1
        // axes, the tensor's own shape is used behind N.
        if (onnx.empty() || !host::same_but_unit_axes(onnx, access.shape)) {
          shape = with_front(n, access.shape);
        } else if (!reading.batch_prepended && onnx[0] == 1) {
          // The outputs mirror the inputs: for an ONNX output (1, 10) and N = 3, inputs that
          // replaced the batch axis give (3, 10), while prepended ones give (3, 1, 10) in the
          // branch below.
          shape = with_front(n, std::vector<std::size_t>(onnx.begin() + 1, onnx.end()));
        } else {
          shape = with_front(n, onnx);
        }
        break;
      }
      case Form::StreamFrames:
      case Form::StreamChannels:
        // The step axis even for no frames at all (output_shape's steps 0 means one whole execution).
        shape = with_front(static_cast<std::size_t>(reading.count),
                           !onnx.empty() && host::same_but_unit_axes(onnx, access.shape) ? onnx : access.shape);
        // Only an ONNX output of shape (1, K) is turned back to channels first. Other outputs of a
        // channels-first call keep the step axis in front.
        transposed[i] = reading.form == Form::StreamChannels && onnx.size() == 2 && onnx[0] == 1 &&
                        host::same_but_unit_axes(onnx, access.shape);
        break;
    }
    py::array result(dtype_of_data(access.dtype == npy::DType::Int16   ? DataType::Int16
                                   : access.dtype == npy::DType::Int32 ? DataType::Int32
                                                                       : DataType::Float32),
                     std::vector<py::ssize_t>(shape.begin(), shape.end()));
    // The pointer stays good after the move below, which hands over the reference to the numpy
    // array and leaves its buffer where it is.
    outputs.push_back({access, static_cast<std::uint8_t*>(result.mutable_data())});
    results.push_back(std::move(result));
  }

  with_runner(session, [&](Runner& runner) {
    // The shapes, byte counts and accesses were worked out before this point. If a declaration
    // came in between they may no longer fit the graph, so the call stops before it resets or
    // writes anything.
    if (session->generation.load() != generation) {
      throw std::invalid_argument("run: the graph changed while the call was being prepared");
    }
    // After the generation check, so that a refused call keeps the state, and before the first
    // step, so that the sequence starts afresh. It also takes effect for a stream of no frames.
    if (fresh) quorvex::reset(runner);
    switch (reading.form) {
      case Form::Legacy: host::run_steps(runner, device, steps, frames, outputs); break;
      case Form::FrameBatch: host::run_batch(runner, device, reading.count, frames, outputs); break;
      case Form::StreamFrames:
      case Form::StreamChannels:
        // No frames, no steps (run_steps' 0 would be one whole execution).
        if (reading.count > 0) host::run_steps(runner, device, reading.count, frames, outputs);
        break;
    }
  });
  py::dict result;
  for (std::size_t i = 0; i < results.size(); ++i) {
    py::object value = results[i];
    if (transposed[i]) {
      // (T, 1, K) frames back to PyTorch's (1, K, T), or (K, T).
      const auto t = static_cast<py::ssize_t>(reading.count);
      const auto k = static_cast<py::ssize_t>(output_access[i].frame_bytes / npy::item_size(output_access[i].dtype));
      // With T = 100 and K = 10, (100, 1, 10) becomes (100, 10), then (10, 100), then (1, 10, 100)
      // unless the input came without a batch axis. The transpose is a view, so the ensure below
      // copies it into C order for the caller.
      py::object sequence = results[i].attr("reshape")(t, k).attr("T");
      if (!reading.channels_2d) sequence = sequence.attr("reshape")(1, k, t);
      value = py::array::ensure(sequence, py::array::c_style | py::array::forcecast);
    }
    result[py::str(output_access[i].name)] = value;
  }
  return result;
}

}  // namespace python
}  // namespace quorvex
