// quorvex.import_onnx: an ONNX model of 1-D convolutions as a ready runner,
// with the import's report.
#include "args.h"
#include "audio_spot.h"
#include "bindings.h"
#include "runner_access.h"

#include <quorvex/describe.h>
#include <quorvex/onnx.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cctype>
#include <filesystem>
#include <limits>

namespace quorvex {
namespace python {
namespace {

// Null until bind_onnx sets it. It has to be a namespace variable because pybind11 takes an
// exception translator as a plain function pointer, so the lambda that raises it cannot capture
// anything.
PyObject* g_import_error = nullptr;

// The parameters are bound as plain objects, so the signature that pybind11 generates tells little
// about them. The one written here repeats the defaults of the py::arg list in bind_onnx and has
// to be changed together with it.
constexpr char kImportDoc[] =
    "import_onnx(path, stream=False, calibration=None, input_range=1.0, ware='GNA_SW', length=0,\n"
    "            layout=None, classes=None, frontend=None, operating_points=None, streams=1)\n"
    "    -> (Runner, report)\n\n"
    "Imports a float32 ONNX model of 1-D convolutions as `quorvex import` does. path: a file\n"
    "(str or os.PathLike), the model's bytes, or an onnx.ModelProto (serialised). stream: L is\n"
    "time, one (1, C) frame per step (else one inference of the whole (1, C, L) input per\n"
    "execution). calibration: float32 inputs: frame mode (N, 1, C, L) or PyTorch's (N, C, L);\n"
    "stream mode (T, 1, C) frames or PyTorch's (N, C, T) sequences (taken one after the other;\n"
    "layout='TNC' or 'NCT' says which where C is 1);\n"
    "without it scales come from |input| <= input_range. length: frame mode, L of a model whose\n"
    "time axis is dynamic (0: the model's own). streams: stream mode, B parallel streams per step\n"
    "(run() takes (steps, B, C), row b stream b's frame; runner.reset(stream=k) restarts one).\n"
    "The report is a dict: mode, delay, warm_up,\n"
    "calibrated, tensors (name, scale, observed_min, observed_max, headroom_db, accumulator),\n"
    "outputs (name, sqnr_db), input and io_outputs (name, shape in ONNX terms), convolutions,\n"
    "accelerator_convolutions, multiply_adds, accelerator_multiply_adds, zero_weight_multiply_adds,\n"
    "cpu_convolutions and cpu_steps (what runs on the CPU, and why), added_steps (the steps that are no\n"
    "model node, as GraphBuilder.added_steps() lists them), warnings and text (as\n"
    "`quorvex import` prints it). A refused model raises quorvex.OnnxImportError. classes (names in\n"
    "output order), frontend (quorvex.audio.frontend(...)) and operating_points (a list of dicts) go\n"
    "into the model's metadata for quorvex.audio.Spotter and `quorvex spot`.";

// Serves the input and the outputs alike, so that both have the same keys.
py::dict io_dict(const onnx::IoTensor& io) {
  py::dict out;
  out["name"] = io.name;
  out["shape"] = py::cast(io.shape);
  return out;
}

// Creates Python objects throughout and therefore needs the GIL; import_onnx calls it after the
// released block has ended. It does not read result.runner.
py::dict report_dict(const onnx::ImportResult& result) {
  const onnx::ImportReport& report = result.report;
  py::dict out;
  out["mode"] = report.mode == onnx::Mode::Stream ? "stream" : "frame";
  out["delay"] = report.delay;
  out["warm_up"] = report.warm_up;
  out["calibrated"] = report.calibrated;
  py::list tensors;
  for (const onnx::TensorReport& t : report.tensors) {
    py::dict entry;
    entry["name"] = t.name;
    entry["scale"] = t.scale;
    entry["observed_min"] = t.observed_min;
    entry["observed_max"] = t.observed_max;
    entry["headroom_db"] = t.headroom_db;
    entry["accumulator"] = t.accumulator;
    tensors.append(entry);
  }
  out["tensors"] = tensors;
  py::list outputs;
  for (const onnx::OutputReport& o : report.outputs) {
    py::dict entry;
    entry["name"] = o.name;
    entry["sqnr_db"] = o.sqnr_db;
    outputs.append(entry);
  }
  out["outputs"] = outputs;
  out["input"] = io_dict(result.input);
  py::list io_outputs;
  for (const onnx::IoTensor& io : result.outputs) io_outputs.append(io_dict(io));
  out["io_outputs"] = io_outputs;
  out["convolutions"] = report.convolutions;
  out["accelerator_convolutions"] = report.accelerator_convolutions;
  out["multiply_adds"] = report.multiply_adds;
  out["accelerator_multiply_adds"] = report.accelerator_multiply_adds;
  out["zero_weight_multiply_adds"] = report.zero_weight_multiply_adds;
  out["cpu_convolutions"] = py::cast(report.cpu_convolutions);
  out["cpu_steps"] = py::cast(report.cpu_steps);
  out["added_steps"] = added_steps_list(report.added_steps);
  out["warnings"] = py::cast(report.warnings);
  out["text"] = report.text();
  return out;
}

// The model as bytes: a bytes-like object as it is, an onnx.ModelProto (or
// anything with SerializeToString, as protobuf messages have) serialised.
// Empty when `model` is a path.
bool model_bytes(const py::object& model, std::string& bytes) {
  py::object data = model;
  // The buffer test comes first, so a bytes-like object is never asked to serialise itself.
  if (!PyObject_CheckBuffer(model.ptr()) && py::hasattr(model, "SerializeToString")) {
    data = model.attr("SerializeToString")();
  }
  // A str or a path object offers neither a buffer nor SerializeToString, so it ends here with
  // `bytes` untouched, and import_onnx goes on to read it as a path.
  if (!PyObject_CheckBuffer(data.ptr())) return false;
  // Python's bytes() flattens whatever offers a buffer, such as a bytearray or a memoryview. The
  // string is a copy with its own length, so zero bytes inside the model survive and the import
  // can read it without the GIL.
  bytes = py::bytes(py::module_::import("builtins").attr("bytes")(data)).cast<std::string>();
  return true;
}

// A JSON argument: a str as it is, anything else through json.dumps.
std::string json_text(const py::object& value) {
  // The empty text means "not given" to import_onnx. An empty dict or list is different: it
  // becomes "{}" or "[]" and counts as given.
  if (value.is_none()) return "";
  // A str is taken to be JSON already and is not parsed here. The dict {"a": 1} and the string
  // '{"a": 1}' therefore give the same text.
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  return py::module_::import("json").attr("dumps")(value).cast<std::string>();
}

// Works in three stages: it turns the Python arguments into C++ values, imports with the GIL
// released, then wraps the runner and the report. New arguments have to be converted in the first
// stage, since the second must not touch Python objects.
py::tuple import_onnx(const py::object& model, const py::object& stream, const py::object& calibration,
                      const py::object& input_range, const py::object& ware, const py::object& length,
                      const py::object& layout_value, const py::object& classes, const py::object& frontend,
                      const py::object& operating_points, const py::object& streams) {
  const std::vector<std::string> class_names = classes.is_none() ? std::vector<std::string>{}
                                                                 : names_arg(classes, "classes");
  const std::string frontend_json = json_text(frontend), points_json = json_text(operating_points);
  onnx::ImportOptions options;
  // Left empty when the caller gives no layout; the calibration step below then decides from the
  // array's shape.
  std::string layout;
  if (!layout_value.is_none()) {
    layout = str_arg(layout_value, "layout");
    // Lets 'nct' pass as 'NCT'. The cast to unsigned char is needed because std::toupper is
    // undefined for negative values, which non-ASCII bytes have where char is signed.
    for (char& c : layout) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (layout != "TNC" && layout != "NCT") {
      // Quotes layout_value, the caller's own spelling, because `layout` has been upper-cased by
      // now.
      throw std::invalid_argument("layout: expected 'TNC' ((T, 1, C) calibration frames) or 'NCT' (PyTorch's "
                                  "(N, C, T) sequences), got '" + layout_value.cast<std::string>() + "'");
    }
  }
  // The upper limit handed to int_arg is the largest int, so that the cast cannot cut off digits.
  options.length = static_cast<int>(int_arg(length, "length", 0, std::numeric_limits<int>::max()));
  // Has to be set before the calibration block, which chooses its reshaping by options.mode.
  options.mode = bool_arg(stream, "stream") ? onnx::Mode::Stream : onnx::Mode::Frame;
  options.ware = ware_arg(ware, "ware");
  options.input_range = float_arg(input_range, "input_range");
  options.streams = static_cast<int>(int_arg(streams, "streams", 1, onnx::kMaxStreams));
  if (!calibration.is_none()) {
    py::array array = py::array::ensure(calibration);
    // An object array is what numpy may make of values that have no common number type. It is
    // refused like a failed conversion, so the error names the argument.
    if (!array || array.dtype().kind() == 'O') {
      PyErr_Clear();
      wrong_type("calibration", "an array of floats", calibration);
    }
    array = host_order_array(array, "calibration", /*narrow_float64=*/true);
    // c_style makes the values contiguous in row order, which the flat copy into
    // options.calibration relies on.
    const auto floats = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!floats) {
      PyErr_Clear();
      throw std::invalid_argument("calibration: an array of floats");
    }
    py::array_t<float, py::array::c_style | py::array::forcecast> values = floats;
    // With no layout given, a middle dimension other than 1 marks PyTorch sequences: (200, 1, 40)
    // stays 200 frames, while (2, 40, 100) is rearranged. One channel is ambiguous: (8, 1, 160) is
    // read as 8 frames of 160 channels unless layout='NCT' makes it 1280 frames of one channel.
    if (options.mode == onnx::Mode::Stream && values.ndim() == 3 &&
        (layout == "NCT" || (layout.empty() && values.shape(1) != 1))) {
      // PyTorch's (N, C, T) sequences, one after the other as (N * T, 1, C) frames.
      const py::ssize_t n = values.shape(0), c = values.shape(1), t = values.shape(2);
      // The transpose must come before the reshape, or values of different time steps would land
      // in one frame. (2, 3, 4) becomes (2, 4, 3) and then (8, 1, 3): frames 0 to 3 are the first
      // sequence and frames 4 to 7 the second.
      values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
          values.attr("transpose")(0, 2, 1).attr("reshape")(n * t, 1, c));
    } else if (options.mode == onnx::Mode::Frame && values.ndim() == 3) {
      // (N, C, L): a batch of the ONNX input (1, C, L).
      values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
          values.attr("reshape")(values.shape(0), 1, values.shape(1), values.shape(2)));
    }
    if (!values) throw py::error_already_set();
    // Copies the values and the shape out of numpy, so the import below does not depend on the
    // array. Arrays that matched neither branch above arrive here with the shape the caller gave
    // them.
    options.calibration.assign(values.data(), values.data() + values.size());
    options.calibration_shape.assign(values.shape(), values.shape() + values.ndim());
  }
  std::string bytes;
  const bool in_memory = model_bytes(model, bytes);
  const std::string path = in_memory ? std::string() : path_arg(model, "path");
  // Checked before the import starts; a model given in memory has no path to check.
  if (!in_memory) check_readable(path);
  onnx::ImportResult result;
  {
    // Nothing in this block may touch a Python object. The names, JSON texts, model bytes, path
    // and options are all C++ copies by now. If the import throws, unwinding takes the GIL back
    // before a translator sets the Python error.
    py::gil_scoped_release release;
    // One of the three is enough. Without them options.metadata keeps its default and the check
    // after the import is skipped.
    const bool spotting = !class_names.empty() || !frontend_json.empty() || !points_json.empty();
    if (spotting) options.metadata = host::spot_metadata(class_names, frontend_json, points_json);
    result = in_memory ? onnx::import_bytes(bytes.data(), bytes.size(), options) : onnx::import_file(path, options);
    // Has to follow the import because it compares the metadata with the finished runner.
    if (spotting) host::check_spot_metadata(*result.runner, options.metadata);
  }
  auto session = std::make_shared<Session>();
  session->ware = options.ware;
  py::dict report = report_dict(result);
  session->runner = std::move(result.runner);
  // Goes through the session because result.runner was moved from on the line above.
  session->name = describe(*session->runner).name;
  return py::make_tuple(PyRunner(std::move(session)), report);
}

}  // namespace

void bind_onnx(py::module_& m) {
  // With error_class() as the base, `except quorvex.Error` catches a refused model too.
  // bind_errors must have run by now.
  g_import_error = PyErr_NewExceptionWithDoc("quorvex.OnnxImportError",
                                             "An ONNX model that the import refuses or cannot read; str(e) names "
                                             "the node, its op type and the fault.",
                                             error_class(), nullptr);
  m.add_object("OnnxImportError", py::handle(g_import_error));
  // pybind11 asks the translator registered last first, so this one sees an exception before the
  // one in bind_errors. An onnx::ImportError thus becomes OnnxImportError whatever its C++ base
  // is, and other types pass on.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const onnx::ImportError& e) {
      PyErr_SetString(g_import_error, e.what());
    }
  });
  // The defaults travel the same way as a caller's values: 'GNA_SW', for one, goes through
  // ware_arg on each call that leaves ware out.
  m.def("import_onnx", &import_onnx, py::arg("path"), py::arg("stream") = false, py::arg("calibration") = py::none(),
        py::arg("input_range") = 1.0f, py::arg("ware") = "GNA_SW", py::arg("length") = 0,
        py::arg("layout") = py::none(), py::arg("classes") = py::none(), py::arg("frontend") = py::none(),
        py::arg("operating_points") = py::none(), py::arg("streams") = 1, kImportDoc);
}

}  // namespace python
}  // namespace quorvex
