// quorvex evaluate: a model over a directory or manifest of .npy inputs, on
// one or more wares, against a reference, in worker processes on this
// machine or (--scheduler) on a Dask cluster through the Python package.
// The report lists every input exactly once; inputs that fail are named in
// it and make the exit status 1.
#include "commands.h"
#include "evaluate.h"
#include "model.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quorvex {
namespace cli {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

struct EvaluateCliOptions {
  host::EvaluateOptions eval;
  std::string inputs;
  int processes = 0;
  std::string scheduler;
  bool json = false;
  std::string plot;
  std::string plot_file;
  double step_ms = 10.0;
};

std::string directory_of_executable() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The Dask run: the Python package's evaluate module, with the options as an
// argument list (no shell: the scheduler address is data). PYTHONPATH gets
// the package beside this program, in the build tree and where it installs.
[[noreturn]] void run_on_scheduler(const EvaluateCliOptions& o) {
  std::vector<std::string> args{kPython, "-m", "quorvex.evaluate", o.eval.model, o.inputs};
  for (const std::string& ware : o.eval.wares) args.insert(args.end(), {"--ware", ware});
  if (!o.eval.reference.empty()) args.insert(args.end(), {"--reference", o.eval.reference});
  if (!o.eval.labels.empty()) args.insert(args.end(), {"--labels", o.eval.labels});
  if (o.eval.threshold > 0) args.insert(args.end(), {"--threshold", std::to_string(o.eval.threshold)});
  args.insert(args.end(), {"--smooth", std::to_string(o.eval.smooth)});
  args.insert(args.end(), {"--step-ms", std::to_string(o.step_ms)});
  args.insert(args.end(), {"--scheduler", o.scheduler});
  if (o.json) args.emplace_back("--json");
  if (!o.plot.empty()) args.insert(args.end(), {"--plot", o.plot});
  if (!o.plot_file.empty()) args.insert(args.end(), {"--plot-file", o.plot_file});
  const std::string here = directory_of_executable();
  std::string path = here + "/../python:" + here + "/../lib/python3/dist-packages";
  if (const char* old = std::getenv("PYTHONPATH")) path += std::string(":") + old;
  ::setenv("PYTHONPATH", path.c_str(), 1);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::cout.flush();
  ::execve(kPython, argv.data(), environ);
  throw std::runtime_error(std::string("evaluate --scheduler: cannot run ") + kPython + ": " + std::strerror(errno));
}

// The stream the plot shows: the one named, else the first unlabelled file
// that was evaluated, else the first evaluated file.
std::string plot_choice(const host::Report& report, const std::string& wanted) {
  if (!wanted.empty()) return wanted;
  for (const host::FileResult& f : report.files) {
    if (f.error.empty() && f.label < 0) return f.name;
  }
  for (const host::FileResult& f : report.files) {
    if (f.error.empty()) return f.name;
  }
  return {};
}

void run_evaluate(EvaluateCliOptions& o) {
  o.eval.step_seconds = o.step_ms / 1000.0;
  if (!o.scheduler.empty()) run_on_scheduler(o);
  host::Report report;
  try {
    report.options = host::resolve_options(o.eval);
    if (!o.eval.labels.empty()) report.labels = host::read_labels(o.eval.labels);
    report.options.classes = report.labels.classes;
    const std::vector<std::string> files = host::list_inputs(o.inputs);
    if (files.empty()) throw host::EvaluateUsageError(o.inputs + ": no .npy inputs");
    report.label_errors = host::label_errors(report.labels, files);
    int processes = o.processes;
    if (processes <= 0) processes = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    report.files = host::evaluate_local(report.options, files, report.labels, processes);
  } catch (const host::EvaluateUsageError& e) {
    throw UsageError(e.what());
  }
  if (o.json) {
    report.write_json(std::cout);
  } else {
    report.write_text(std::cout);
  }
  if (!o.plot.empty()) {
    const std::string file = plot_choice(report, o.plot_file);
    if (file.empty()) throw std::runtime_error("--plot: no evaluated file to plot");
    const host::Trace trace = host::trace_file(
        report.options, file, host::keyword_classes(report.options.classes, report.options.classes.size() + 4096));
    std::ofstream out(o.plot, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error(o.plot + ": cannot write: " + std::strerror(errno));
    host::write_plot(out, trace, "keyword posterior over " + file.substr(file.find_last_of('/') + 1), report.options.threshold, report.options.step_seconds);
    if (!out.flush()) throw std::runtime_error(o.plot + ": write failed");
    if (!o.json) std::cout << "wrote " << o.plot << " (" << printable(file) << ")\n";
  }
  if (report.failed()) throw std::runtime_error("some inputs failed");
}

}  // namespace

Command add_evaluate(CLI::App& app) {
  auto o = std::make_shared<EvaluateCliOptions>();
  CLI::App* sub = app.add_subcommand(
      "evaluate", "Run a model over many .npy inputs on wares against a reference: SQNR, top-1 agreement, "
                  "accuracy, false alarms per hour");
  add_model_argument(*sub, o->eval.model);
  sub->add_option("INPUTS", o->inputs, "A directory of .npy files or a manifest listing them")->required();
  sub->add_option("--ware,-w", o->eval.wares, "Ware to evaluate (repeatable; default GNA_SW)")
      ->check(CLI::IsMember(ware_names()))
      ->allow_extra_args(false);
  sub->add_option("--reference", o->eval.reference,
                  "ware:W (the model on ware W, default ware:DNNL), onnx:FILE (the ONNX float model) or a "
                  "directory of reference .npy files");
  sub->add_option("--labels", o->eval.labels, "Label file: 'classes: NAME ...' and 'FILE CLASS' lines");
  sub->add_option("--threshold", o->eval.threshold,
                  "Detection threshold on the smoothed keyword posterior (softmax of each step), in (0, 1]");
  sub->add_option("--smooth", o->eval.smooth, "Steps of the posterior's moving average (default 1)");
  sub->add_option("--step-ms", o->step_ms, "Duration of one step, for false alarms per hour (default 10)")
      ->check(positive());
  CLI::Option* processes =
      sub->add_option("--processes,-j", o->processes, "Worker processes on this machine (default: the cores)")
          ->check(positive());
  sub->add_option("--scheduler", o->scheduler, "Dask scheduler address: run the files on that cluster")
      ->excludes(processes);
  sub->add_flag("--json", o->json, "One JSON object: per-file results and totals");
  sub->add_option("--plot", o->plot, "SVG of one stream's keyword posterior, reference against the wares");
  sub->add_option("--plot-file", o->plot_file, "The input to plot (default: the first unlabelled one)");
  return {sub, [o] { run_evaluate(*o); }};
}

}  // namespace cli
}  // namespace quorvex
