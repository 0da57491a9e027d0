// The evaluation core for quorvex.evaluate: the same per-file evaluation and
// report as `quorvex evaluate`, so that a Dask run gives the local run's
// results. A file's result crosses processes as the core's own byte string.
#include "bindings.h"
#include "evaluate.h"

#include <pybind11/stl.h>

#include <fstream>
#include <sstream>

namespace quorvex {
namespace python {
namespace {

// The options as quorvex.evaluate passes them: a dict of model, wares,
// reference, labels, threshold, smooth, step_seconds and (on workers, so
// that they need not read the label file) classes.
host::EvaluateOptions options_from(const py::dict& d) {
  host::EvaluateOptions o;
  o.model = d["model"].cast<std::string>();
  if (d.contains("wares")) o.wares = d["wares"].cast<std::vector<std::string>>();
  if (d.contains("reference") && !d["reference"].is_none()) o.reference = d["reference"].cast<std::string>();
  if (d.contains("labels") && !d["labels"].is_none()) o.labels = d["labels"].cast<std::string>();
  if (d.contains("threshold") && !d["threshold"].is_none()) o.threshold = d["threshold"].cast<double>();
  if (d.contains("smooth")) o.smooth = d["smooth"].cast<int>();
  if (d.contains("step_seconds")) o.step_seconds = d["step_seconds"].cast<double>();
  if (d.contains("classes")) o.classes = d["classes"].cast<std::vector<std::string>>();
  try {
    return host::resolve_options(o);
  } catch (const host::EvaluateUsageError& e) {
    throw py::value_error(e.what());
  }
}

host::Labels labels_from(const std::string& path) {
  if (path.empty()) return {};
  try {
    return host::read_labels(path);
  } catch (const host::EvaluateUsageError& e) {
    throw py::value_error(e.what());
  }
}

}  // namespace

void bind_evaluate(py::module_& m) {
  m.def(
      "_evaluate_plan",
      [](const py::dict& options, const std::string& inputs) {
        const host::EvaluateOptions o = options_from(options);
        std::vector<std::string> files;
        try {
          files = host::list_inputs(inputs);
        } catch (const host::EvaluateUsageError& e) {
          throw py::value_error(e.what());
        }
        const host::Labels labels = labels_from(o.labels);
        std::vector<int> file_labels;
        for (const std::string& f : files) file_labels.push_back(host::label_of(labels, f));
        return py::make_tuple(files, file_labels, labels.classes, host::label_errors(labels, files),
                              o.reference, o.wares);
      },
      py::arg("options"), py::arg("inputs"),
      "The files of INPUTS, their labels, the class names, the label errors, the resolved reference\n"
      "and wares.");
  m.def(
      "_evaluate_file",
      [](const py::dict& options, const std::string& path, int label) {
        const host::EvaluateOptions o = options_from(options);
        std::string bytes;
        {
          py::gil_scoped_release release;
          bytes = host::evaluate_file(o, path, label).serialize();
        }
        return py::bytes(bytes);
      },
      py::arg("options"), py::arg("path"), py::arg("label") = -1,
      "Evaluates one file (the model loaded afresh); its result as bytes for _evaluate_report.");
  m.def(
      "_evaluate_error",
      [](const std::string& path, int label, const std::string& error) {
        host::FileResult f;
        f.name = path;
        f.label = label;
        f.error = error;
        return py::bytes(f.serialize());
      },
      py::arg("path"), py::arg("label"), py::arg("error"), "The result of a file that could not be evaluated.");
  m.def(
      "_evaluate_report",
      [](const py::dict& options, const std::vector<std::string>& results, const std::vector<std::string>& errors,
         bool json) {
        host::Report report;
        report.options = options_from(options);
        report.labels = labels_from(report.options.labels);
        report.options.classes = report.labels.classes;
        report.label_errors = errors;
        for (const std::string& r : results) report.files.push_back(host::FileResult::deserialize(r));
        std::ostringstream out;
        if (json) {
          report.write_json(out);
        } else {
          report.write_text(out);
        }
        return py::make_tuple(out.str(), report.failed());
      },
      py::arg("options"), py::arg("results"), py::arg("label_errors"), py::arg("json"),
      "The report over the files' results (in input order): (text or JSON, whether some failed).");
  m.def(
      "_evaluate_plot",
      [](const py::dict& options, const std::string& path, const std::string& svg) {
        host::EvaluateOptions o = options_from(options);
        o.classes = labels_from(o.labels).classes;
        py::gil_scoped_release release;
        const host::Trace trace = host::trace_file(o, path, host::keyword_classes(o.classes, o.classes.size() + 4096));
        std::ofstream out(svg, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(svg + ": cannot write");
        host::write_plot(out, trace, "keyword posterior over " + path.substr(path.find_last_of('/') + 1), o.threshold, o.step_seconds);
        if (!out.flush()) throw std::runtime_error(svg + ": write failed");
      },
      py::arg("options"), py::arg("path"), py::arg("svg"), "Writes the SVG plot of one stream.");
}

}  // namespace python
}  // namespace quorvex
