// `quorvex evaluate`: a model run over many input files on one or more
// wares, compared file by file with a reference (another ware, or reference
// .npy files), with accuracy from labels and keyword detections on streams.
//
// The unit of work is one file: evaluate_file loads the model itself, runs
// the file from a freshly loaded state and returns a FileResult, which
// serialises to a byte string so that it can travel from a worker process
// (a forked local worker, or a Dask task through the Python package) to the
// process that writes the report. A file's result depends on nothing but the
// model, the file and the options, wherever it ran. Bad input (a missing or
// unreadable file, a shape the model does not take) is the file's error, not
// an exception.
#pragma once

#include <cstdint>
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
  std::string labels;      // label file, or empty
  double threshold = 0.0;  // detection threshold on smoothed posteriors; 0: no detection
  int smooth = 1;          // steps of the moving average
  double step_seconds = 0.01;
  // Class names in output order (from the label file): those starting with
  // '_' are no keywords for detection.
  std::vector<std::string> classes;
};

// An error in the options that no file can fix (a ware name, a reference
// that is neither a ware nor a directory, an unreadable label file).
class EvaluateUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the options and resolves the defaults (ware list, reference).
EvaluateOptions resolve_options(EvaluateOptions options);

// The label file: "classes: NAME ..." (optional, in output order) and
// "FILE CLASS" lines (CLASS a name or an index); '#' starts a comment.
struct Labels {
  std::vector<std::string> classes;
  std::map<std::string, int> by_file;  // file name -> class index
  std::vector<std::string> errors;     // lines that do not parse
};
Labels read_labels(const std::string& path);

// One output on one ware (or the reference, ware "reference") over a file.
struct OutputResult {
  std::string output;
  std::string ware;
  std::int64_t steps = 0;
  double signal = 0.0;         // sum of squared reference values
  double noise = 0.0;          // sum of squared differences from the reference
  std::int64_t top1_agree = 0;  // steps whose arg max equals the reference's
  int decision = -1;           // arg max at the last step
  std::int64_t detections = 0;
  double sqnr_db() const;
};

struct FileResult {
  std::string name;   // as listed
  std::string error;  // empty when the file was evaluated
  std::int64_t steps = 0;
  int label = -1;     // from the label file, -1 when the file has none
  std::vector<OutputResult> outputs;  // per ware then output; the reference's last

  std::string serialize() const;
  static FileResult deserialize(const std::string& bytes);
};

// The files of INPUTS: a directory's *.npy files in name order, or a
// manifest's lines (paths relative to the manifest's directory; blank lines
// and '#' comments skipped). Throws EvaluateUsageError when INPUTS is neither.
std::vector<std::string> list_inputs(const std::string& inputs);

// Evaluates one file. `label` is the file's class or -1.
FileResult evaluate_file(const EvaluateOptions& options, const std::string& path, int label);

// The per-step posteriors of one output over a file, for the plot: the
// softmax of each step's values, per ware and for the reference.
struct Trace {
  std::vector<std::string> series;            // ware names, then "reference"
  std::vector<std::vector<float>> keyword;    // per series: the largest smoothed keyword posterior per step
  std::vector<std::vector<std::int64_t>> detection_steps;
};
Trace trace_file(const EvaluateOptions& options, const std::string& path, const std::vector<bool>& keyword_classes);

// Which classes count as keywords: every class whose name does not start
// with '_' (an "_unknown_" or "_silence_" class), all when unnamed.
std::vector<bool> keyword_classes(const std::vector<std::string>& classes, std::size_t count);

// The report over every file (results in input order).
struct Report {
  EvaluateOptions options;
  Labels labels;
  std::vector<FileResult> files;
  std::vector<std::string> label_errors;  // labelled files not among the inputs, bad lines
  bool failed() const;                    // some input or label failed
  void write_text(std::ostream& out) const;
  void write_json(std::ostream& out) const;
};

// Runs every file in `processes` forked worker processes (1: in this
// process) and gathers the results by file. A worker that dies is replaced
// and its file retried once on another; a file that kills a second worker
// gets that as its error.
std::vector<FileResult> evaluate_local(const EvaluateOptions& options, const std::vector<std::string>& files,
                                       const Labels& labels, int processes);

// The label of a listed file (by its base name), or -1.
int label_of(const Labels& labels, const std::string& path);

// The label file's own faults (lines that do not parse, unknown classes,
// files labelled twice); labelled files that a run does not take are none.
std::vector<std::string> label_errors(const Labels& labels, const std::vector<std::string>& files);

// An SVG of `trace`: the reference against the wares, detections marked.
void write_plot(std::ostream& out, const Trace& trace, const std::string& title, double threshold,
                double step_seconds);

}  // namespace host
}  // namespace quorvex
