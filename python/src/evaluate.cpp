// The evaluation core for quorvex.evaluate: the same per-file evaluation and
// report as `quorvex evaluate`, so that a Dask run gives the local run's
// results. A file's result crosses processes as the core's own byte string.
#include "bindings.h"
#include "evaluate.h"

#include <pybind11/stl.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

namespace quorvex {
namespace python {
namespace {

// A number of the options dict, converted with a short error naming it.
double number_of(const py::dict& d, const char* key, double fallback) {
  // A missing key and an explicit None both give the fallback, so the Python side can pass its
  // unset arguments straight through.
  if (!d.contains(key) || d[key].is_none()) return fallback;
  py::object v = d[key];
  // Python's bool is a subclass of int and would pass the int check, so True is refused by name
  // before it could turn into 1.0.
  if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v))) {
    throw py::type_error(std::string(key) + " must be a number, not " + std::string(py::str(v.get_type().attr("__name__"))));
  }
  const double x = v.cast<double>();
  // NaN and infinities are ordinary Python floats and pass the type check, so they have to be
  // stopped here.
  if (!std::isfinite(x)) throw py::value_error(std::string(key) + " must be finite, got " + std::string(py::str(v)));
  return x;
}

// The bounds are inclusive and have to fit an int themselves, as the closing cast relies on them.
// With bounds 1 and 1 << 20, a smooth of 0 fails with "smooth must lie in [1, 1048576], got 0". A
// float such as 3.0 is refused, not truncated.
int integer_of(const py::dict& d, const char* key, int fallback, long long low, long long high) {
  if (!d.contains(key) || d[key].is_none()) return fallback;
  py::object v = d[key];
  if (py::isinstance<py::bool_>(v) || !py::isinstance<py::int_>(v)) {
    throw py::type_error(std::string(key) + " must be an integer, not " + std::string(py::str(v.get_type().attr("__name__"))));
  }
  int overflow = 0;
  // For an integer too large for long long this call sets the overflow flag and returns -1 without
  // raising, so 10**30 gets the same range error as any other bad value. The message prints v
  // because x no longer holds the number then.
  const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0 || x < low || x > high) {
    throw py::value_error(std::string(key) + " must lie in [" + std::to_string(low) + ", " + std::to_string(high) +
                          "], got " + std::string(py::str(v)));
  }
  return static_cast<int>(x);
}

// A missing key and None give an empty list. The pybind11 list caster refuses a str, so a single
// name passed by mistake raises the type error and is not split into its letters. An element of
// the wrong type ends in the same error.
template <class T>
std::vector<T> list_of(const py::dict& d, const char* key) {
  if (!d.contains(key) || d[key].is_none()) return {};
  try {
    return d[key].cast<std::vector<T>>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string(key) + " must be a list");
  }
}

std::string text_of(const py::dict& d, const char* key) {
  if (!d.contains(key) || d[key].is_none()) return {};
  // The type is checked before the cast because pybind11 would also accept bytes for a
  // std::string.
  if (!py::isinstance<py::str>(d[key])) throw py::type_error(std::string(key) + " must be a string");
  return d[key].cast<std::string>();
}

// The options as quorvex.evaluate passes them. `prepared`: on workers, with
// the class names, keywords and thresholds the plan resolved (no label file
// is read there).
host::EvaluateOptions options_from(const py::dict& d, bool prepared, bool resolve = true) {
  host::EvaluateOptions o;
  o.model = text_of(d, "model");
  o.wares = list_of<std::string>(d, "wares");
  o.reference = text_of(d, "reference");
  o.labels = text_of(d, "labels");
  // The threshold is carried as text. A string passes unchanged, and a number is written out, so
  // 0.5 becomes "0.5". The number 0 leaves the text empty, exactly as if no threshold had been
  // given.
  if (d.contains("threshold") && !d["threshold"].is_none()) {
    py::object t = d["threshold"];
    if (py::isinstance<py::str>(t)) {
      o.threshold = t.cast<std::string>();
    } else {
      const double x = number_of(d, "threshold", 0.0);
      if (x != 0.0) {
        std::ostringstream text;
        // 17 significant digits bring a double back exactly when the text is parsed, so the number
        // form loses nothing; 0.1 becomes 0.10000000000000001.
        text.precision(17);
        text << x;
        o.threshold = text.str();
      }
    }
  }
  o.smooth = integer_of(d, "smooth", 1, 1, 1 << 20);
  o.step_seconds = number_of(d, "step_seconds", 0.01);
  o.refractory_ms = number_of(d, "refractory_ms", 500);
  o.hit_window_ms = number_of(d, "hit_window_ms", 1000);
  o.target_fa_per_hour = number_of(d, "target_fa_per_hour", 0);
  // This takes Python's truth value, so 1 or a non-empty string counts as true. Without the key
  // the default of EvaluateOptions stays.
  if (d.contains("sweep") && !d["sweep"].is_none()) o.sweep = py::bool_(d["sweep"]);
  // Without `prepared` these three keys are ignored even when the dict holds them.
  if (prepared) {
    o.classes = list_of<std::string>(d, "classes");
    o.keywords = list_of<std::string>(d, "keywords");
    o.thresholds = list_of<double>(d, "thresholds");
  }
  try {
    // The report takes this way out: the numbers are still checked, but resolve_options is
    // skipped.
    if (!resolve) {
      host::check_numbers(o);
      return o;
    }
    return host::resolve_options(o);
  } catch (const host::EvaluateUsageError& e) {
    throw py::value_error(e.what());
  }
}

// The options and labels as a run starts (the label file read here).
std::pair<host::EvaluateOptions, host::Labels> plan_from(const py::dict& d) {
  std::pair<host::EvaluateOptions, host::Labels> out{options_from(d, false), {}};
  try {
    host::prepare_options(out.first, out.second);
  } catch (const host::EvaluateUsageError& e) {
    throw py::value_error(e.what());
  }
  return out;
}

// The inverse of marks_to: each item must be a (keyword, start, end) tuple, and None means no
// marks. It reads Python objects, so the GIL must be held.
std::vector<host::WordMark> marks_from(const py::object& marks) {
  std::vector<host::WordMark> out;
  if (marks.is_none()) return out;
  for (const auto& item : marks) {
    const auto t = item.cast<std::tuple<int, double, double>>();
    out.push_back({std::get<0>(t), std::get<1>(t), std::get<2>(t)});
  }
  return out;
}

// Plain tuples let a task travel between processes without a bound C++ type; the field order must
// match what marks_from reads.
py::list marks_to(const std::vector<host::WordMark>& marks) {
  py::list out;
  for (const host::WordMark& m : marks) out.append(py::make_tuple(m.keyword, m.start, m.end));
  return out;
}

host::Report report_from(const py::dict& options, const std::vector<std::string>& results,
                         const std::vector<std::string>& errors) {
  // The options as the plan resolved them (the model need not be read
  // again: the results are in), the label file for the files' labels.
  host::Report report;
  report.options = options_from(options, true, false);
  if (!report.options.labels.empty()) {
    try {
      // The label file is read against the class list of the plan, so the labels refer to the same
      // classes as the results do.
      report.labels = host::read_labels(report.options.labels, report.options.classes);
    } catch (const host::EvaluateUsageError& e) {
      throw py::value_error(e.what());
    }
  }
  // Set whether or not a label file was read, so the report has the plan's class names in both
  // cases.
  report.labels.classes = report.options.classes;
  report.label_errors = errors;
  for (const std::string& r : results) report.files.push_back(host::FileResult::deserialize(r));
  return report;
}

// Opening truncates an existing file, so callers finish their computation first; an error there
// leaves the earlier plot in place.
void write_svg_file(const std::string& svg, const std::function<void(std::ostream&)>& write) {
  std::ofstream out(svg, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(svg + ": cannot write");
  write(out);
  // The stream buffers, so a full disk may show only at the flush. Left to the destructor, that
  // error would be lost. The test also catches a failure from an earlier write.
  if (!out.flush()) throw std::runtime_error(svg + ": write failed");
}

}  // namespace

// The calls form a chain: the plan comes first, its tasks go to the batch or single-file function,
// and their bytes go to the report or the curve plot. Those later functions read classes, keywords
// and thresholds from their options, so the caller must add the resolved values of the plan. The
// stream plot makes its own plan.
void bind_evaluate(py::module_& m) {
  m.def(
      "_evaluate_plan",
      [](const py::dict& options, const std::string& inputs) {
        auto plan = plan_from(options);
        const host::EvaluateOptions& o = plan.first;
        std::vector<std::string> files;
        try {
          files = host::list_inputs(inputs);
        } catch (const host::EvaluateUsageError& e) {
          throw py::value_error(e.what());
        }
        py::list tasks;
        for (const std::string& f : files) {
          const host::FileTask t = host::task_of(plan.second, f);
          tasks.append(py::make_tuple(t.path, t.label, marks_to(t.marks)));
        }
        py::dict resolved;
        resolved["reference"] = o.reference;
        resolved["wares"] = o.wares;
        resolved["classes"] = o.classes;
        resolved["keywords"] = o.keywords;
        resolved["thresholds"] = o.thresholds;
        // For the caller's use: options_from does not read this key back.
        resolved["streams"] = o.streams;
        return py::make_tuple(tasks, resolved, host::label_errors(plan.second, files));
      },
      py::arg("options"), py::arg("inputs"),
      "The files of INPUTS as (path, label, marks) tasks, the resolved options (reference, wares,\n"
      "classes, keywords, thresholds) and the label errors.");
  m.def(
      "_evaluate_batch",
      [](const py::dict& options, const py::list& tasks) {
        const host::EvaluateOptions o = options_from(options, true);
        // Everything is copied out of the Python objects here, since none may be touched once the
        // GIL is released.
        std::vector<std::pair<long long, host::FileTask>> work;
        for (const auto& item : tasks) {
          const py::tuple t = item.cast<py::tuple>();
          host::FileTask task;
          task.path = t[1].cast<std::string>();
          task.label = t[2].cast<int>();
          task.marks = marks_from(t[3]);
          work.emplace_back(t[0].cast<long long>(), std::move(task));
        }
        std::vector<std::pair<long long, std::string>> done;
        {
          // Other Python threads can run during the evaluation. The evaluator is declared after
          // the release, so it is destroyed before the GIL is taken back at the end of the block.
          py::gil_scoped_release release;
          host::FileEvaluator evaluator(o);
          std::vector<host::FileTask> batch;
          for (const auto& w : work) batch.push_back(w.second);
          // A model of parallel streams keeps several files in flight; each
          // result goes back under its own index.
          evaluator.evaluate(batch, [&](std::size_t at, host::FileResult result) {
            // `at` is the position in the batch, which has the order of `work`. With task indices
            // 7 and 3, a result at position 1 goes back under 3. The list is in order of arrival,
            // so the caller must sort by index.
            done.emplace_back(work[at].first, result.serialize());
          });
        }
        py::list out;
        // Wrapped as bytes because pybind11 would decode a plain std::string as UTF-8, which
        // serialized data need not be.
        for (const auto& d : done) out.append(py::make_tuple(d.first, py::bytes(d.second)));
        return out;
      },
      py::arg("options"), py::arg("tasks"),
      "Evaluates (index, path, label, marks) tasks with the model loaded once and reset between files\n"
      "(B files in flight on a model of B parallel streams); [(index, result bytes)].");
  m.def(
      "_evaluate_file",
      [](const py::dict& options, const std::string& path, int label, const py::object& marks) {
        const host::EvaluateOptions o = options_from(options, true);
        host::FileTask task;
        task.path = path;
        task.label = label;
        task.marks = marks_from(marks);
        // Declared outside the block so that the result outlives it; building the Python bytes
        // needs the GIL again.
        std::string bytes;
        {
          py::gil_scoped_release release;
          bytes = host::evaluate_file(o, task).serialize();
        }
        return py::bytes(bytes);
      },
      py::arg("options"), py::arg("path"), py::arg("label") = -1, py::arg("marks") = py::none(),
      "Evaluates one file with a model loaded for it alone; its result as bytes.");
  m.def(
      "_evaluate_error",
      [](const std::string& path, int label, const std::string& error) {
        // The failure takes the same byte form as a real result, so it can stand at the file's
        // place in the list given to the report.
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
        const host::Report report = report_from(options, results, errors);
        std::ostringstream out;
        if (json) {
          report.write_json(out);
        } else {
          report.write_text(out);
        }
        std::int64_t non_finite = 0;
        // Counts files, not samples: each flagged file adds one, however many bad values it holds.
        for (const host::FileResult& f : report.files) non_finite += f.non_finite_input ? 1 : 0;
        return py::make_tuple(out.str(), report.failed(), non_finite);
      },
      py::arg("options"), py::arg("results"), py::arg("label_errors"), py::arg("json"),
      "The report over the files' results (in input order): (text or JSON, whether some failed, the\n"
      "number of inputs holding NaN or infinities).");
  m.def(
      "_evaluate_plot",
      [](const py::dict& options, const std::vector<std::string>& paths, const std::string& svg) {
        auto plan = plan_from(options);
        std::vector<host::FileTask> tasks;
        for (const std::string& p : paths) tasks.push_back(host::task_of(plan.second, p));
        // Held to the end of the function, as the rest uses C++ data only. An exception takes the
        // GIL back while unwinding, before pybind11 turns it into a Python error.
        py::gil_scoped_release release;
        host::FileEvaluator evaluator(plan.first);
        std::vector<host::Trace> traces;
        // One evaluator serves the files in turn, in the order of `paths`. All traces stay in
        // memory until the plot is written.
        for (const host::FileTask& t : tasks) traces.push_back(evaluator.trace(t));
        write_svg_file(svg, [&](std::ostream& out) { host::write_plot(out, traces, "keyword posterior", plan.first); });
      },
      py::arg("options"), py::arg("paths"), py::arg("svg"), "Writes the SVG plot of streams, one panel each.");
  m.def(
      "_evaluate_curve_plot",
      [](const py::dict& options, const std::vector<std::string>& results, const std::vector<std::string>& errors,
         const std::string& svg) {
        const host::Report report = report_from(options, results, errors);
        // Computed before the file is opened, so a failure here does not truncate an existing SVG.
        const std::vector<host::SweepCurves> curves = report.curves();
        write_svg_file(svg, [&](std::ostream& out) {
          host::write_curve_plot(out, curves, "false rejections against false alarms per hour");
        });
      },
      py::arg("options"), py::arg("results"), py::arg("label_errors"), py::arg("svg"),
      "Writes the SVG of the sweep's curves.");
}

}  // namespace python
}  // namespace quorvex
