// The compiled part of the quorvex package (quorvex._core): the version,
// the device queries, the error classes and the bindings of each part.
#include "bindings.h"

#include <quorvex/runner.h>

// The model reader's framing errors are the serialisation library's own type.
#include <cereal/details/helpers.hpp>

#include <exception>

namespace quorvex {
namespace python {
namespace {

PyObject* g_error = nullptr;
PyObject* g_model_file_error = nullptr;

constexpr char kErrorDoc[] =
    "An error of the quorvex runtime, its tensors, graph description or operators, or of the\n"
    "accelerator access and the PWL design. str(e) is the library's text letter for letter.";
constexpr char kModelFileErrorDoc[] =
    "A model file that cannot be read: short reads, unknown operator type names, absent records.";

}  // namespace

PyObject* error_class() { return g_error; }
PyObject* model_file_error_class() { return g_model_file_error; }

void bind_errors(py::module_& m) {
  g_error = PyErr_NewExceptionWithDoc("quorvex.Error", kErrorDoc, PyExc_RuntimeError, nullptr);
  g_model_file_error = PyErr_NewExceptionWithDoc("quorvex.ModelFileError", kModelFileErrorDoc, g_error, nullptr);
  m.add_object("Error", py::handle(g_error));
  m.add_object("ModelFileError", py::handle(g_model_file_error));
  // std::invalid_argument (ValueError) and std::bad_alloc (MemoryError) keep
  // pybind11's own translation.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const cereal::Exception& e) {
      PyErr_SetString(g_model_file_error, e.what());
    } catch (const RuntimeException& e) {
      PyErr_SetString(g_error, e.what());
    } catch (const pwl::RuntimeException& e) {
      PyErr_SetString(g_error, e.what());
    }
  });
}

}  // namespace python
}  // namespace quorvex

PYBIND11_MODULE(_core, m) {
  using namespace quorvex::python;
  m.doc() = "quorvex: streaming 1-D neural-network graphs on the GNA accelerator (GNA2) and the CPU (DNNL).";
  m.attr("__version__") = quorvex::info::get_version();
  bind_errors(m);
  m.def("gna2_device_get_count", &quorvex::info::gna2_device_get_count,
        "Number of GNA devices present (the software device counts).");
  m.def("gna2_device_get_version", &quorvex::info::gna2_device_get_version, py::arg("index"),
        "The GNA device version of device `index`.");
  m.def("dnnl_engine_get_count", &quorvex::info::dnnl_engine_get_count, "Number of oneDNN CPU engines.");
  m.def("set_cpu_threads", &quorvex::set_cpu_threads, py::arg("threads"),
        "How many threads oneDNN may use per primitive of the CPU ware: 0 (the default) lets the\n"
        "library choose by the primitive's work, 1 to 1024 fixes the count. Applies to primitives\n"
        "created afterwards (runners created or loaded, operators declared).");
  bind_types(m);
  bind_runner(m);
  bind_pwl(m);
  bind_builder(m);
  bind_onnx(m);
  bind_evaluate(m);
}
