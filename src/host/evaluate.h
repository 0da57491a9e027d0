// `quorvex evaluate`: a model run over many input files on one or more
// wares, compared file by file with a reference (another ware, the ONNX
// float model, or reference .npy files), with accuracy from labels, keyword
// detections on streams and the operating points of the detector.
//
// The unit of work is one file. A FileEvaluator (one per worker: a forked
// local process or a Dask task batch) loads the model once per ware it needs
// and starts every file from the model's initial state (quorvex::reset; a
// frame-mode import's inferences hold none between them), so a file's
// result is what a freshly loaded model gives, wherever and after whatever
// it ran. A model of B parallel streams takes B files at a time,
// one per stream: a stream whose file ends is reset alone and takes the
// next one, and a file's result is the same as on a one-stream model. A FileResult serialises to bytes that carry every number
// exactly (NaN and infinities included) from a worker to the process that
// writes the report. Bad input (a missing or unreadable file, a shape the
// model does not take) is the file's error, not an exception.
//
// The parts: evaluate_inputs.cpp (options, labels, inputs), evaluate_run.cpp
// (the evaluator and references), evaluate_wire.cpp (results as bytes),
// evaluate_workers.cpp (local worker processes), evaluate_report.cpp (text
// and JSON), evaluate_plot.cpp (the SVG plots), sweep.h (operating points).
#pragma once

#include "detect.h"
#include "sweep.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

struct EvaluateOptions {
  std::string model;
  std::vector<std::string> wares;  // empty: GNA_SW
  // "ware:W" (the model on ware W), "onnx:FILE" (the ONNX float model
  // through the importer's reference, for an imported model), a directory of
  // reference .npy files (one per input, by file name; DIR/OUTPUT/NAME.npy
  // for a model of several outputs), or empty: ware:DNNL.
  std::string reference;
  std::string labels;  // label file, or empty
  // The detection threshold as given: "T" or "NAME=T,..." (detect.h's
  // parse_thresholds); empty: no detection at one operating point.
  std::string threshold;
  int smooth = 1;              // steps of the moving average
  double step_seconds = 0.01;  // duration of one step
  double refractory_ms = 500;  // after a detection, see detect.h
  double hit_window_ms = 1000;  // a marked word is hit until this long after its end
  bool sweep = false;           // operating points over sweep_thresholds()
  double target_fa_per_hour = 0;  // > 0: the threshold picked from the sweep
  // Class names in output order (from the label file, else the model's
  // metadata) and the model's keyword list (metadata "keywords"): filled by
  // prepare_options, passed to workers as they are.
  std::vector<std::string> classes;
  std::vector<std::string> keywords;
  // Per class thresholds (from `threshold`), filled by prepare_options.
  std::vector<double> thresholds;
  // The model's parallel streams (metadata "streams"), filled by
  // prepare_options: the files a worker is given at a time. The evaluator
  // itself goes by the loaded model.
  int streams = 1;

  bool detects() const { return !thresholds.empty() || sweep || target_fa_per_hour > 0; }
};

// An error in the options that no file can fix (a ware name, a reference
// that is neither a ware nor a directory, an unreadable label file).
class EvaluateUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the options and resolves the defaults (ware list, reference).
EvaluateOptions resolve_options(EvaluateOptions options);

// A keyword's place in a stream: seconds from the stream's start.
struct WordMark {
  int keyword = -1;  // class index
  double start = 0.0;
  double end = 0.0;
};

// The label file: "classes: NAME ..." (optional, in output order), "FILE
// CLASS" lines (CLASS a name or an index: a clip) and "FILE KEYWORD START
// END" lines (a keyword spoken in a stream, START and END in seconds); '#'
// starts a comment. Only regular files are read (a directory, device or
// FIFO is refused), at most kMaxLabelBytes.
struct Labels {
  std::vector<std::string> classes;
  std::map<std::string, int> by_file;                  // file name -> class index
  std::map<std::string, std::vector<WordMark>> marks;  // file name -> its words, by start
  std::vector<std::string> errors;                     // lines that do not parse
};
constexpr std::uint64_t kMaxLabelBytes = std::uint64_t{256} << 20;
Labels read_labels(const std::string& path);
// The same, with the model's class names for a file without a classes line.
Labels read_labels(const std::string& path, const std::vector<std::string>& model_classes);

// Options and labels together, as every run starts: the label file read,
// the class names taken from it or the model's metadata, the keyword list
// from the metadata, the threshold option parsed against them; streams are
// refused for detection without class names. Throws EvaluateUsageError.
void prepare_options(EvaluateOptions& options, Labels& labels);

// One output on one ware (or the reference, ware "reference") over a file.
struct OutputResult {
  std::string output;
  std::string ware;
  std::int64_t steps = 0;       // time steps (a frame model's inferences times their frames)
  std::int64_t classes = 0;     // values per time step
  double signal = 0.0;          // sum of squared reference values
  double noise = 0.0;           // sum of squared differences from the reference
  std::int64_t top1_agree = 0;  // steps whose arg max equals the reference's
  int decision = -1;            // arg max at the last step
  std::int64_t non_finite = 0;  // values that are NaN or infinite
  std::vector<Detection> detections;  // at the options' thresholds (names filled by the report)
  FileSweep sweep;                    // over sweep_thresholds() when the options sweep
  double sqnr_db() const;
};

struct FileResult {
  std::string name;   // as listed
  std::string error;  // empty when the file was evaluated
  std::int64_t steps = 0;
  int label = -1;       // from the label file, -1 when the file has none
  bool non_finite_input = false;      // the input holds NaN or infinities
  std::vector<OutputResult> outputs;  // per ware then output; the reference's last

  // Bytes that carry every field exactly; deserialize throws
  // std::runtime_error("evaluate: a damaged file result") on anything else.
  std::string serialize() const;
  static FileResult deserialize(const std::string& bytes);
};

// A file to evaluate: its path, its class (-1: a stream) and its marked words.
struct FileTask {
  std::string path;
  int label = -1;
  std::vector<WordMark> marks;
};
FileTask task_of(const Labels& labels, const std::string& path);

// The files of INPUTS: a directory's *.npy files in name order, or a
// manifest's lines (paths relative to the manifest's directory; blank lines
// and '#' comments skipped). Throws EvaluateUsageError when INPUTS is neither.
std::vector<std::string> list_inputs(const std::string& inputs);

// The per-step posteriors of one output over a file, for the plot, per ware
// and for the reference.
struct Trace {
  std::string file;
  std::vector<std::string> series;          // ware names, then "reference"
  std::vector<std::vector<float>> keyword;  // per series: the largest smoothed keyword posterior per step
  std::vector<std::vector<Detection>> detections;
  std::vector<WordMark> marks;
};

// The evaluation of files, one after another, with the model loaded once per
// ware and reset between files.
class FileEvaluator {
 public:
  explicit FileEvaluator(EvaluateOptions options);
  ~FileEvaluator();
  FileEvaluator(const FileEvaluator&) = delete;
  FileEvaluator& operator=(const FileEvaluator&) = delete;
  FileResult evaluate(const FileTask& task);
  // The files of `tasks`, each result handed to `done` (with the file's index
  // in `tasks`) as soon as it is finished: in order for a one-stream model;
  // a model of B parallel streams keeps B files in flight, so that shorter
  // files finish first. The results are evaluate(task)'s.
  void evaluate(const std::vector<FileTask>& tasks, const std::function<void(std::size_t, FileResult)>& done);
  Trace trace(const FileTask& task);
  // Runners loaded so far (one per ware the options need).
  std::size_t runners_loaded() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Evaluates one file with a model loaded for it alone.
FileResult evaluate_file(const EvaluateOptions& options, const FileTask& task);

// The keyword classes of the options for `count` classes.
std::vector<bool> keyword_classes(const EvaluateOptions& options, std::size_t count);

// The report over every file (results in input order).
struct Report {
  EvaluateOptions options;
  Labels labels;
  std::vector<FileResult> files;
  std::vector<std::string> label_errors;  // labelled files not among the inputs, bad lines
  bool failed() const;                    // some input or label failed
  void write_text(std::ostream& out) const;
  void write_json(std::ostream& out) const;
  // The curves of the sweep per series (ware, then "reference") and output.
  std::vector<SweepCurves> curves() const;
};

// Runs every file in `processes` forked worker processes (1: in this
// process), each with its own FileEvaluator, and gathers the results by
// file. A worker that dies is replaced and its file retried once on
// another; a file that kills a second worker gets that as its error. A
// worker on a model of B parallel streams is given several files at a time
// (B at least); when it dies, its unfinished files are retried one by one,
// so that only a file at fault fails.
std::vector<FileResult> evaluate_local(const EvaluateOptions& options, const std::vector<FileTask>& tasks,
                                       int processes);

// The label of a listed file (by its base name), or -1.
int label_of(const Labels& labels, const std::string& path);

// The label file's own faults (lines that do not parse, unknown classes,
// files labelled twice); labelled files that a run does not take are none.
std::vector<std::string> label_errors(const Labels& labels, const std::vector<std::string>& files);

// An SVG of the traces, one panel per file (small multiples): the wares
// over the reference, detections marked with their keyword, word marks
// shaded, the legend beside the panels.
void write_plot(std::ostream& out, const std::vector<Trace>& traces, const std::string& title,
                const EvaluateOptions& options);

// An SVG of the sweep's curves: false rejections against false alarms per
// hour (log axis), one line per series, the wares distinguishable from the
// reference.
void write_curve_plot(std::ostream& out, const std::vector<SweepCurves>& curves, const std::string& title);

// The options a worker needs, checked: every numeric option finite and in
// range (EvaluateUsageError naming the option otherwise).
void check_numbers(const EvaluateOptions& options);

}  // namespace host
}  // namespace quorvex
