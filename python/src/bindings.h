// Shared pieces of the quorvex Python module: the state behind a Python
// Runner, device names, and the binding functions of each part.
#pragma once

#include <quorvex/builder.h>
#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace host {
struct RunPlan;
}
namespace python {

namespace py = pybind11;

// One library runner and the lock that keeps it to one thread at a time
// (the library's rule for a runner). Shared by the Python Runner and by
// every array view of its pools, so that a view keeps the pools it shows
// alive after the Runner is closed, replaced by a load or collected.
struct Session {
  std::unique_ptr<Runner> runner;
  std::string name;  // what the runner was created with
  std::string ware;
  std::mutex mutex;
  // Bumped (under the lock) by every call that declares something: the run
  // plan and the graph's inputs and outputs are kept until it moves.
  std::atomic<std::uint64_t> generation{0};
  // The run plan of `plan_generation`: read and written with the GIL held.
  std::shared_ptr<const host::RunPlan> plan;
  std::uint64_t plan_generation = 0;
};

// "GNA2" or "DNNL" as one DeviceType; ValueError for anything else.
DeviceType single_device(const std::string& name);
// The device sets of current-device state: "GNA2", "DNNL", "GNA2|DNNL" or
// "none"; ValueError for anything else.
DeviceType device_set(const std::string& name);
// The inverse of device_set.
std::string device_set_name(DeviceType device);

// The numpy form of the accelerator's 8-byte PWL segment: x_base (int32),
// y_base and slope (int16).
py::dtype segment_dtype();

// The exception classes of the module (created by bind_errors).
PyObject* error_class();
PyObject* model_file_error_class();
PyObject* not_found_error_class();

// A tensor or operator name the runner does not hold: quorvex.NotFoundError.
struct NameNotFound : std::out_of_range {
  using std::out_of_range::out_of_range;
};
// A model file that does not load: quorvex.ModelFileError, the text naming
// the file.
struct ModelFileProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The builder's added steps (builder::AddedStep) as a list of dicts with the
// record's fields, "kind" as "widen", "crop", "copy", "unit" or "delay".
py::list added_steps_list(const std::vector<builder::AddedStep>& steps);

void bind_errors(py::module_& m);
void bind_types(py::module_& m);
void bind_runner(py::module_& m);
void bind_pwl(py::module_& m);
void bind_builder(py::module_& m);
void bind_onnx(py::module_& m);
void bind_evaluate(py::module_& m);
void bind_audio(py::module_& m);

}  // namespace python
}  // namespace quorvex
