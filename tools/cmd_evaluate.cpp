// quorvex evaluate: a model over a directory or manifest of .npy inputs, on
// one or more wares, against a reference, in worker processes on this
// machine or (--scheduler) on a Dask cluster through the Python package.
// The report lists every input exactly once; inputs that fail are named in
// it and make the exit status 1.
#include "commands.h"
#include "evaluate.h"
#include "model.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The process's environment array. run_on_scheduler passes it to execve after setenv, so the
// Python process sees the extended PYTHONPATH.
extern char** environ;

namespace quorvex {
namespace cli {
namespace {

// Must be a full path, since execve does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kMaxProcesses = 1024;
constexpr std::size_t kMaxPlotFiles = 16;

// Numeric options arrive as text and are checked here, so that NaN,
// infinities and out-of-range values are refused with the option's name.
struct EvaluateCliOptions {
  // Holds the values in the form the evaluation uses. The text fields below are converted into it
  // by run_evaluate, but keep their original spelling so that the scheduler run can forward them
  // unchanged.
  host::EvaluateOptions eval;
  std::string inputs;
  // Empty means not given: one process for each hardware thread is used.
  std::string processes;
  std::string smooth = "1";
  std::string step_ms = "10";
  std::string refractory_ms = "500";
  std::string hit_window_ms = "1000";
  std::string target_fa_per_hour;
  std::string scheduler;
  bool json = false;
  std::string plot;
  std::vector<std::string> plot_files;
  std::string plot_curve;
};

// The whole text must be a number: for "10ms" strtod stops after two characters and the value is
// refused. low_open excludes the lower limit itself, so --step-ms refuses 0 while --refractory-ms
// accepts it.
double number_option(const std::string& option, const std::string& text, double low, double high, bool low_open) {
  char* end = nullptr;
  // For empty text strtod is not called and end stays null. The test below checks for empty text
  // first, so end is never compared in that case.
  const double value = text.empty() ? std::nan("") : std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
    throw UsageError(option + ": '" + text + "' is not a finite number");
  }
  if ((low_open ? !(value > low) : !(value >= low)) || !(value <= high)) {
    std::ostringstream range;
    // Six digits, the stream's default, would print the limit 3600000 as 3.6e+06.
    range.precision(10);
    range << (low_open ? "(" : "[") << low << ", " << high << "]";
    throw UsageError(option + ": " + text + " is outside " + range.str());
  }
  return value;
}

// Goes through the floating-point check, so "1e3" and "2.0" are accepted as 1000 and 2, while
// "2.5" is refused. The range is checked before the cast, so the value fits an int.
int integer_option(const std::string& option, const std::string& text, int low, int high) {
  const double value = number_option(option, text, low, high, false);
  if (value != std::floor(value)) throw UsageError(option + ": " + text + " is not a whole number");
  return static_cast<int>(value);
}

// A Dask scheduler address: [tcp:// | tls://]HOST:PORT, HOST a name, an
// IPv4 address or a bracketed IPv6 address, PORT in 1..65535.
void check_scheduler(const std::string& address) {
  // Each refusal below starts with the option and the address as typed.
  const std::string prefix = "--scheduler '" + address + "': ";
  std::string rest = address;
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    const std::string scheme = rest.substr(0, scheme_end);
    if (scheme != "tcp" && scheme != "tls") throw UsageError(prefix + "the scheme must be tcp:// or tls://");
    rest = rest.substr(scheme_end + 3);
  }
  std::string host, port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // The bracket must be followed by a colon. The size test comes before the index, so an address
    // ending in "]" is refused without reading past its end.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      throw UsageError(prefix + "expected [IPV6]:PORT");
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    // Checks the characters only, not the grouping of the address.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      throw UsageError(prefix + "'" + host + "' is not an IPv6 address");
    }
  } else {
    // Splits at the last colon. An IPv6 address without brackets leaves colons in the host, which
    // the character check then refuses.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) throw UsageError(prefix + "expected HOST:PORT (e.g. tcp://127.0.0.1:8786)");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) throw UsageError(prefix + "no host");
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
        std::string::npos) {
      throw UsageError(prefix + "'" + host + "' is not a host name or address");
    }
  }
  // The order matters: at most five digits and nothing else are ensured before std::stoi runs, so
  // it cannot throw. 70000 passes those tests and is refused by the range.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    throw UsageError(prefix + "the port must be a number in 1..65535");
  }
}

// An empty path stays empty, so "not given" survives. The path is only prefixed, not normalised,
// and comes back unchanged if the working directory cannot be read.
std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::vector<char> buffer(4096);
  if (!::getcwd(buffer.data(), buffer.size())) return path;
  return std::string(buffer.data()) + "/" + path;
}

std::string directory_of_executable() {
  std::vector<char> buffer(4096);
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty directory.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The Dask run: the Python package's evaluate module, with the options as an
// argument list (no shell: the scheduler address is data) and every path
// absolute (the workers have working directories of their own). PYTHONPATH
// gets the package beside this program, in the build tree and where it
// installs.
[[noreturn]] void run_on_scheduler(const EvaluateCliOptions& o) {
  // Only the file part is made absolute: "onnx:m.onnx" keeps its prefix before the full path.
  // "ware:W" names no file and passes as it is, and an empty reference is left out of the
  // arguments.
  std::string reference = o.eval.reference;
  if (reference.compare(0, 5, "onnx:") == 0) {
    reference = "onnx:" + absolute(reference.substr(5));
  } else if (!reference.empty() && reference.compare(0, 5, "ware:") != 0) {
    reference = absolute(reference);
  }
  std::vector<std::string> args{kPython, "-m", "quorvex.evaluate", absolute(o.eval.model), absolute(o.inputs)};
  for (const std::string& ware : o.eval.wares) args.insert(args.end(), {"--ware", ware});
  if (!reference.empty()) args.insert(args.end(), {"--reference", reference});
  if (!o.eval.labels.empty()) args.insert(args.end(), {"--labels", absolute(o.eval.labels)});
  if (!o.eval.threshold.empty()) args.insert(args.end(), {"--threshold", o.eval.threshold});
  // These are forwarded as typed, after run_evaluate has checked them.
  args.insert(args.end(), {"--smooth", o.smooth, "--step-ms", o.step_ms, "--refractory-ms", o.refractory_ms,
                           "--hit-window-ms", o.hit_window_ms});
  if (o.eval.sweep) args.emplace_back("--sweep");
  if (!o.target_fa_per_hour.empty()) args.insert(args.end(), {"--target-fa-per-hour", o.target_fa_per_hour});
  args.insert(args.end(), {"--scheduler", o.scheduler});
  if (o.json) args.emplace_back("--json");
  // Left as typed, unlike the inputs: execve keeps the working directory, so a relative output
  // path still starts from the user's directory.
  if (!o.plot.empty()) args.insert(args.end(), {"--plot", o.plot});
  for (const std::string& f : o.plot_files) args.insert(args.end(), {"--plot-file", f});
  if (!o.plot_curve.empty()) args.insert(args.end(), {"--plot-curve", o.plot_curve});
  const std::string here = directory_of_executable();
  std::string path = here + "/../python:" + here + "/../lib/python3/dist-packages";
  // The user's own entries go last, so the package beside this program is found first.
  if (const char* old = std::getenv("PYTHONPATH")) path += std::string(":") + old;
  ::setenv("PYTHONPATH", path.c_str(), 1);
  // The pointers refer to the strings in args, which must not be changed from here on. execve
  // needs the null pointer at the end.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // execve discards this process's buffers, so unwritten output would be lost.
  std::cout.flush();
  ::execve(kPython, argv.data(), environ);
  // Reached only when execve fails, because on success it does not return.
  throw std::runtime_error(std::string("evaluate --scheduler: cannot run ") + kPython + ": " + std::strerror(errno));
}

// The streams the plot shows: the ones named, else up to four unlabelled
// files that were evaluated, else the first evaluated file.
std::vector<std::string> plot_choice(const host::Report& report, const std::vector<std::string>& wanted) {
  // Names given by the user are not looked up in the report. A wrong one shows up later, when its
  // trace is made.
  if (!wanted.empty()) return wanted;
  std::vector<std::string> out;
  for (const host::FileResult& f : report.files) {
    if (f.error.empty() && f.label < 0 && out.size() < 4) out.push_back(f.name);
  }
  for (const host::FileResult& f : report.files) {
    // The first push makes out non-empty, so this loop adds at most one file, and only when no
    // unlabelled one was found.
    if (out.empty() && f.error.empty()) out.push_back(f.name);
  }
  return out;
}

// Opens the file, lets the callback fill it, then flushes explicitly: a full disk is reported
// here, whereas the stream's destructor would drop the error.
void write_file(const std::string& path, const std::function<void(std::ostream&)>& write) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
  write(out);
  if (!out.flush()) throw std::runtime_error(path + ": write failed");
}

// Converts and checks the options first, so a bad value is refused before any file is read and
// before control passes to Python.
void run_evaluate(EvaluateCliOptions& o) {
  o.eval.smooth = integer_option("--smooth", o.smooth, 1, 1 << 20);
  // Milliseconds to seconds: the default "10" becomes 0.01.
  o.eval.step_seconds = number_option("--step-ms", o.step_ms, 0, 60000, true) / 1000.0;
  o.eval.refractory_ms = number_option("--refractory-ms", o.refractory_ms, 0, 3.6e6, false);
  o.eval.hit_window_ms = number_option("--hit-window-ms", o.hit_window_ms, 0, 3.6e6, false);
  if (!o.target_fa_per_hour.empty()) {
    o.eval.target_fa_per_hour = number_option("--target-fa-per-hour", o.target_fa_per_hour, 0, 1e6, true);
    // Both would set the detection threshold: one directly, the other by picking it from the
    // sweep.
    if (!o.eval.threshold.empty()) throw UsageError("give --threshold or --target-fa-per-hour, not both");
  }
  // Set before the scheduler branch, so --sweep is forwarded there too.
  if (!o.plot_curve.empty()) o.eval.sweep = true;
  int processes = 0;
  if (!o.processes.empty()) processes = integer_option("--processes", o.processes, 1, kMaxProcesses);
  if (o.plot_files.size() > kMaxPlotFiles) {
    throw UsageError("--plot-file: at most " + std::to_string(kMaxPlotFiles) + " files in one plot");
  }
  if (!o.scheduler.empty()) {
    check_scheduler(o.scheduler);
    // Never returns: the process is replaced or an exception leaves this function. Everything
    // below is the local run.
    run_on_scheduler(o);
  }
  host::Report report;
  try {
    // The options and labels must be ready first: the label check and the tasks below are made
    // from report.labels, and the workers get report.options.
    report.options = host::resolve_options(o.eval);
    host::prepare_options(report.options, report.labels);
    const std::vector<std::string> files = host::list_inputs(o.inputs);
    if (files.empty()) throw host::EvaluateUsageError(o.inputs + ": no .npy inputs");
    report.label_errors = host::label_errors(report.labels, files);
    // hardware_concurrency may return 0 when the number is unknown, hence the lower limit of 1.
    if (processes <= 0) processes = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<host::FileTask> tasks;
    for (const std::string& f : files) tasks.push_back(host::task_of(report.labels, f));
    report.files = host::evaluate_local(report.options, tasks, processes);
  } catch (const host::EvaluateUsageError& e) {
    throw UsageError(e.what());
  }
  std::int64_t non_finite = 0;
  for (const host::FileResult& f : report.files) non_finite += f.non_finite_input ? 1 : 0;
  if (non_finite > 0) {
    // Goes to the error stream, so the JSON on standard output stays parseable.
    std::cerr << "quorvex: warning: " << non_finite << " input file" << (non_finite > 1 ? "s hold" : " holds")
              << " NaN or infinite values (the accelerator saturates them, the CPU passes them on)\n";
  }
  if (o.json) {
    report.write_json(std::cout);
  } else {
    report.write_text(std::cout);
  }
  if (!o.plot.empty()) {
    const std::vector<std::string> chosen = plot_choice(report, o.plot_files);
    if (chosen.empty()) throw std::runtime_error("--plot: no evaluated file to plot");
    // The traces are made in this process by a separate evaluator, after the report has been
    // written, so a failing plot does not cost the user the results.
    host::FileEvaluator evaluator(report.options);
    std::vector<host::Trace> traces;
    for (const std::string& file : chosen) {
      try {
        traces.push_back(evaluator.trace(host::task_of(report.labels, file)));
      } catch (const std::exception& e) {
        throw std::runtime_error("--plot: " + file + ": " + e.what());
      }
    }
    write_file(o.plot, [&](std::ostream& out) { host::write_plot(out, traces, "keyword posterior", report.options); });
    // With --json, standard output must hold the one JSON object and nothing else.
    if (!o.json) {
      std::cout << "wrote " << o.plot << " (";
      for (std::size_t i = 0; i < chosen.size(); ++i) std::cout << (i ? ", " : "") << printable(chosen[i]);
      std::cout << ")\n";
    }
  }
  if (!o.plot_curve.empty()) {
    const std::vector<host::SweepCurves> curves = report.curves();
    write_file(o.plot_curve, [&](std::ostream& out) {
      host::write_curve_plot(out, curves, "false rejections against false alarms per hour");
    });
    if (!o.json) std::cout << "wrote " << o.plot_curve << '\n';
  }
  // Thrown last, so the report and the plots are complete even when the exit status reports a
  // failure.
  if (report.failed()) throw std::runtime_error("some inputs failed");
}

}  // namespace

Command add_evaluate(CLI::App& app) {
  // Shared with the returned action, because the parser fills the fields only after this function
  // has returned.
  auto o = std::make_shared<EvaluateCliOptions>();
  CLI::App* sub = app.add_subcommand(
      "evaluate", "Run a model over many .npy inputs on wares against a reference: SQNR, top-1 agreement, "
                  "accuracy, detections, false alarms per hour, operating points");
  add_model_argument(*sub, o->eval.model);
  sub->add_option("INPUTS", o->inputs, "A directory of .npy files, a manifest listing them, or one .npy file")->required();
  // One ware for each flag, so the positional arguments after it are not taken as wares.
  sub->add_option("--ware,-w", o->eval.wares, "Ware to evaluate (repeatable; default GNA_SW)")
      ->check(CLI::IsMember(ware_names()))
      ->allow_extra_args(false);
  sub->add_option("--reference", o->eval.reference,
                  "ware:W (the model on ware W, default ware:DNNL), onnx:FILE (the ONNX float model) or a "
                  "directory of reference .npy files");
  sub->add_option("--labels", o->eval.labels,
                  "Label file: 'classes: NAME ...', 'FILE CLASS' (clips) and 'FILE KEYWORD START END' (words in "
                  "streams, seconds) lines");
  sub->add_option("--threshold", o->eval.threshold,
                  "Detection threshold on the smoothed keyword posterior, in (0, 1]: T, or per keyword "
                  "yes=0.7,no=0.9");
  // Bound to text, like the other numeric options here: the parser accepts anything and
  // run_evaluate does the checking.
  sub->add_option("--smooth", o->smooth, "Steps of the posterior's moving average (default 1)");
  sub->add_option("--step-ms", o->step_ms, "Duration of one step in ms (default 10)");
  sub->add_option("--refractory-ms", o->refractory_ms,
                  "After a detection, no other for this long and until the posterior falls (default 500)");
  sub->add_option("--hit-window-ms", o->hit_window_ms,
                  "A marked word counts as detected until this long after its end (default 1000)");
  sub->add_flag("--sweep", o->eval.sweep,
                "False rejections against false alarms per hour over thresholds, per keyword and overall");
  sub->add_option("--target-fa-per-hour", o->target_fa_per_hour,
                  "Pick the threshold of fewest false rejections with at most this many false alarms per hour");
  CLI::Option* processes =
      sub->add_option("--processes,-j", o->processes, "Worker processes on this machine (default: the cores)");
  // The number of local processes has no meaning on a cluster, so the parser refuses both
  // together.
  sub->add_option("--scheduler", o->scheduler, "Dask scheduler address (tcp://HOST:PORT): run the files there")
      ->excludes(processes);
  sub->add_flag("--json", o->json, "One JSON object: per-file results and totals");
  sub->add_option("--plot", o->plot, "SVG of streams' keyword posteriors, the wares over the reference");
  sub->add_option("--plot-file", o->plot_files,
                  "An input to plot (repeatable; default: up to four unlabelled ones)")
      ->allow_extra_args(false);
  sub->add_option("--plot-curve", o->plot_curve, "SVG of the sweep's curves (implies --sweep)");
  return {sub, [o] { run_evaluate(*o); }};
}

}  // namespace cli
}  // namespace quorvex
