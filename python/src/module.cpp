// The compiled part of the quorvex package (quorvex._core): the version,
// the device queries, the error classes and the bindings of each part.
#include "args.h"
#include "bindings.h"

#include <gna2sim/gna2sim_control.h>
#include <quorvex/runner.h>

#include <cstring>
#include <exception>
#include <string>

namespace quorvex {
namespace python {
namespace {

// The three class pointers stay null until bind_errors fills them. Each then holds a reference of
// its own that no line here gives back, so the classes outlive their module attributes.
PyObject* g_error = nullptr;
PyObject* g_model_file_error = nullptr;
PyObject* g_not_found_error = nullptr;

constexpr char kErrorDoc[] =
    "An error of the quorvex runtime, its tensors, graph description or operators, or of the\n"
    "accelerator access and the PWL design. str(e) is the library's text letter for letter.";
constexpr char kModelFileErrorDoc[] =
    "A model file that cannot be read: short reads, unknown operator type names, absent records.\n"
    "str(e) is the file's path, ': ' and the library's text.";
constexpr char kNotFoundErrorDoc[] =
    "A tensor or operator name that the runner or builder does not hold: both a quorvex.Error and\n"
    "a KeyError. str(e) is the library's text letter for letter.";

// The length test must come first: for a text shorter than the tail, text + size - tail_size would
// point before the text. For "tensor [x]: not declared" (24 characters) and " not declared" (13)
// the comparison starts at offset 11 and runs to the terminator, so nothing may follow the tail.
bool ends_with(const char* text, const char* tail) {
  const std::size_t size = std::strlen(text), tail_size = std::strlen(tail);
  return size >= tail_size && std::strcmp(text + size - tail_size, tail) == 0;
}

}  // namespace

// The accessors hand out borrowed pointers, null before bind_errors has run; callers must not
// release them.
PyObject* error_class() { return g_error; }
PyObject* model_file_error_class() { return g_model_file_error; }
PyObject* not_found_error_class() { return g_not_found_error; }

void bind_errors(py::module_& m) {
  // Made first because the two classes below take it as a base. The dotted name sets __module__ to
  // "quorvex", so tracebacks show quorvex.Error and not the compiled module's name.
  g_error = PyErr_NewExceptionWithDoc("quorvex.Error", kErrorDoc, PyExc_RuntimeError, nullptr);
  g_model_file_error = PyErr_NewExceptionWithDoc("quorvex.ModelFileError", kModelFileErrorDoc, g_error, nullptr);
  // Two bases have to be passed as a tuple. With them `except quorvex.Error`, `except
  // RuntimeError` and `except KeyError` catch a missing name alike.
  py::tuple not_found_bases = py::make_tuple(py::handle(g_error), py::handle(PyExc_KeyError));
  g_not_found_error =
      PyErr_NewExceptionWithDoc("quorvex.NotFoundError", kNotFoundErrorDoc, not_found_bases.ptr(), nullptr);
  // KeyError's str() is the repr of the key; the library's text reads as itself.
  py::handle(g_not_found_error).attr("__str__") = py::handle(PyExc_BaseException).attr("__str__");
  m.add_object("Error", py::handle(g_error));
  m.add_object("ModelFileError", py::handle(g_model_file_error));
  m.add_object("NotFoundError", py::handle(g_not_found_error));
  // std::invalid_argument (ValueError) and std::bad_alloc (MemoryError) keep
  // pybind11's own translation.
  py::register_exception_translator([](std::exception_ptr error) {
    // An exception that no handler here matches leaves the lambda, and pybind11 then tries the
    // translators registered earlier. The handlers are tried from top to bottom, so one for a
    // derived class must stand above one for its base.
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ArgumentTypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const ArgumentRangeError& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const NameNotFound& e) {
      PyErr_SetString(g_not_found_error, e.what());
    } catch (const ModelFileProblem& e) {
      PyErr_SetString(g_model_file_error, e.what());
    } catch (const RuntimeException& e) {
      // The runtime's "tensor [NAME]: not exists" (runner/runtime:320).
      PyErr_SetString(std::strstr(e.what(), "]: not exists\n") != nullptr ? g_not_found_error : g_error, e.what());
    } catch (const pwl::RuntimeException& e) {
      PyErr_SetString(g_error, e.what());
    } catch (const std::invalid_argument& e) {
      // The builder's "tensor [NAME]: not declared" and its kin.
      if (!ends_with(e.what(), " not declared")) throw;
      // Reached only when the text ends in exactly " not declared". A full stop or newline after
      // it in the library's message would be enough to turn the NotFoundError into a ValueError.
      PyErr_SetString(g_not_found_error, e.what());
    }
  });
}

}  // namespace python
}  // namespace quorvex

PYBIND11_MODULE(_core, m) {
  using namespace quorvex::python;
  m.doc() = "quorvex: streaming 1-D neural-network graphs on the GNA accelerator (GNA2) and the CPU (DNNL).";
  m.attr("__version__") = quorvex::info::get_version();
  // Must precede bind_onnx, which passes error_class() as the base of its own class. A null base
  // there would not fail: CPython would quietly derive the class from Exception.
  bind_errors(m);
  m.def("gna2_device_get_count", &quorvex::info::gna2_device_get_count,
        "Number of GNA devices present (the software device counts).");
  m.def(
      "gna2_device_get_version",
      [](const py::object& index) { return quorvex::info::gna2_device_get_version(uint32_arg(index, "index")); },
      py::arg("index"), "The GNA device version of device `index`.");
  m.def("_software_accelerator", [] { return gna2sim::active_kernel_variant(); },
        "The kernel variant of the software device that stands in for the accelerator library\n"
        "(every accelerator ware runs on it in this build).");
  m.def("dnnl_engine_get_count", &quorvex::info::dnnl_engine_get_count, "Number of oneDNN CPU engines.");
  m.def(
      "set_cpu_threads", [](const py::object& threads) { quorvex::set_cpu_threads(int32_arg(threads, "threads")); },
      py::arg("threads"),
        "How many threads oneDNN may use per primitive of the CPU ware: 0 (the default) lets the\n"
        "library choose by the primitive's work, 1 to 1024 fixes the count. Applies to primitives\n"
        "created afterwards (runners created or loaded, operators declared).");
  // pybind11 writes a function's signature when the function is defined, so a class registered
  // later would show up in it under its C++ name.
  bind_types(m);
  bind_runner(m);
  bind_pwl(m);
  bind_builder(m);
  bind_onnx(m);
  bind_evaluate(m);
  bind_audio(m);
}
