// What an evaluation starts from: the options checked, the label file, the
// list of inputs, the class names and keywords.
#include "evaluate.h"
#include "evaluate_files.h"

#include "model.h"

#include <quorvex/metadata.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <dirent.h>

namespace quorvex {
namespace host {
namespace {

// Turns an evaluation's raw options into checked ones and gathers what the run reads besides the
// model. resolve_options fills in defaults and checks wares, reference and numbers;
// prepare_options then reads the model's metadata and the label file, and settles stream count,
// class names, keywords and thresholds. list_inputs yields the paths to evaluate, and task_of
// attaches to each path its label and marked words, looked up by base name. Bad options and
// unreadable files throw EvaluateUsageError, while faults inside a label file are collected in
// Labels::errors so that one reading reports them together.
bool valid_ware(const std::string& ware) {
  static const std::set<std::string> names{"GNA_SW", "GNA_HW", "AUTO", "DNNL"};
  return names.count(ware) > 0;
}

std::string trimmed(const std::string& text) {
  // The carriage return is in the set so that files with CRLF line ends read the same: "\ta.npy
  // yes\r" becomes "a.npy yes". Text of blanks alone gives an empty string, which the callers skip
  // as an empty line.
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs of blanks count as one separator and no word is empty, so the callers can tell the kinds of
// label line apart by the number of words.
std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Accepts TEXT only when strtod consumes all of it: "1.5" passes, "1.5s" and "" do not. strtod
// also reads "inf" and "nan", which the isfinite test turns away. OUT is written on success only.
bool parse_seconds(const std::string& text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e7) return false;
  *out = v;
  return true;
}

// The class index that TEXT names: a class name, else an index.
int class_index(const std::vector<std::string>& classes, const std::string& text) {
  // Names win over numbers: with classes {"7", "yes"} the text "7" means index 0, not index 7.
  const auto named = std::find(classes.begin(), classes.end(), text);
  if (named != classes.end()) return static_cast<int>(named - classes.begin());
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Without class names there is nothing to bound the index by, so only the fixed limit of one
  // million below applies; it also keeps the cast to int from overflowing.
  const bool in_range = classes.empty() || value < static_cast<long>(classes.size());
  // The whole word must be digits: "3" is an index, "3x" gives -1, the value that read_labels
  // reports as an unknown class.
  if (end != text.c_str() && *end == '\0' && value >= 0 && value < 1000000 && in_range) return static_cast<int>(value);
  return -1;
}

// The model's metadata object ({} when it has none or it cannot be read:
// the load of the first file then says what is wrong with the model).
nlohmann::json model_metadata(const std::string& model) {
  try {
    check_regular_file(model, "the model");
    const StoredModel stored = read_description(model);
    // Metadata that is not valid JSON throws here and ends as {} as well. The callers only use
    // find, which gives end() for a missing key.
    return nlohmann::json::parse(metadata(stored.description));
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

// The operator that keeps a model file from running on the CPU: the guard
// that the builder adds with its first accelerator-only lowering (element-wise
// Adds whose per-element weights the CPU's plain sums cannot carry), named
// after that Add's output with ".needs_the_accelerator". Empty when there is
// none, or when the file is unreadable (its load says why later).
std::string accelerator_only_operator(const std::string& model) {
  static const std::string kGuard = ".needs_the_accelerator";
  try {
    const StoredModel stored = read_description(model);
    for (const OperatorDescription& op : stored.description.operators) {
      // The name must be longer than the suffix, since an empty prefix would read as "none" to the
      // caller. For example "sum1.needs_the_accelerator" gives "sum1". The first match in the
      // operators' order is returned.
      if (op.name.size() > kGuard.size() && op.name.compare(op.name.size() - kGuard.size(), kGuard.size(), kGuard) == 0)
        return op.name.substr(0, op.name.size() - kGuard.size());
    }
  } catch (const std::exception&) {
  }
  return "";
}

// The strings under KEY in their order. A missing key or a value that is no array gives an empty
// list; items that are not strings are dropped, so later ones move up.
std::vector<std::string> string_list(const nlohmann::json& object, const char* key) {
  std::vector<std::string> out;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return out;
  for (const auto& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Checks ranges only and throws at the first number outside its own. The isfinite tests are needed
// because a NaN compares false with both bounds and would pass a plain range check.
void check_numbers(const EvaluateOptions& o) {
  if (o.smooth < 1 || o.smooth > (1 << 20)) {
    throw EvaluateUsageError("--smooth: " + std::to_string(o.smooth) + " is outside [1, 1048576]");
  }
  // The option is given in milliseconds but kept in seconds, so the limit of 60 here is the 60000
  // of the message.
  if (!std::isfinite(o.step_seconds) || !(o.step_seconds > 0) || o.step_seconds > 60) {
    throw EvaluateUsageError("--step-ms: must be a finite number of milliseconds in (0, 60000]");
  }
  // 3.6e6 ms is one hour; the hit window below has the same limit.
  if (!std::isfinite(o.refractory_ms) || o.refractory_ms < 0 || o.refractory_ms > 3.6e6) {
    throw EvaluateUsageError("--refractory-ms: must be a finite number of milliseconds in [0, 3600000]");
  }
  if (!std::isfinite(o.hit_window_ms) || o.hit_window_ms < 0 || o.hit_window_ms > 3.6e6) {
    throw EvaluateUsageError("--hit-window-ms: must be a finite number of milliseconds in [0, 3600000]");
  }
  if (!std::isfinite(o.target_fa_per_hour) || o.target_fa_per_hour < 0 || o.target_fa_per_hour > 1e6) {
    throw EvaluateUsageError("--target-fa-per-hour: must be a finite number in (0, 1000000]");
  }
  // Zero gets through: a class at threshold 0 has no line in the plot and no entry in the JSON
  // report.
  for (double t : o.thresholds) {
    if (!std::isfinite(t) || t < 0 || t > 1) throw EvaluateUsageError("--threshold: a threshold outside (0, 1]");
  }
}

// Works on its own copy and returns it completed. The defaults are set before the checks that
// depend on them: the accelerator test needs the final wares and reference.
EvaluateOptions resolve_options(EvaluateOptions options) {
  try {
    check_regular_file(options.model, "the model");
  } catch (const std::runtime_error& e) {
    // The helpers throw runtime_error; it is turned into a usage error here so that a wrong path
    // is reported like any other wrong option.
    throw EvaluateUsageError(e.what());
  }
  if (options.wares.empty()) options.wares = {"GNA_SW"};
  for (const std::string& ware : options.wares) {
    if (!valid_ware(ware)) throw EvaluateUsageError("--ware " + ware + ": not one of GNA_SW, GNA_HW, AUTO, DNNL");
  }
  // Remembered before the default is filled in, because the message below should not blame an
  // option that the user did not give.
  const bool default_reference = options.reference.empty();
  if (default_reference) options.reference = "ware:DNNL";
  // The CPU takes part either as the reference or as one of the wares. Only then is the model's
  // description read for an operator the CPU cannot run.
  const bool on_cpu = options.reference == "ware:DNNL" ||
                      std::find(options.wares.begin(), options.wares.end(), "DNNL") != options.wares.end();
  if (on_cpu) {
    const std::string op = accelerator_only_operator(options.model);
    if (!op.empty()) {
      const std::string what = "the model runs on the accelerator only (the element-wise Add [" + op + "] has no CPU form)";
      // The reference is tested first because its message also offers a way out, which covers the
      // default case where no ware is DNNL.
      if (options.reference == "ware:DNNL") {
        throw EvaluateUsageError(std::string(default_reference ? "the default reference ware:DNNL" : "--reference ware:DNNL") +
                                 ": " + what + ": give --reference onnx:FILE (the ONNX model) or a directory of reference outputs");
      }
      throw EvaluateUsageError("--ware DNNL: " + what);
    }
  }
  // compare clamps the length, so a reference shorter than five characters simply does not match
  // and falls through to the directory test.
  if (options.reference.compare(0, 5, "ware:") == 0) {
    if (!valid_ware(options.reference.substr(5))) {
      throw EvaluateUsageError("--reference " + options.reference + ": not one of ware:GNA_SW, ware:GNA_HW, "
                               "ware:AUTO, ware:DNNL");
    }
  } else if (options.reference.compare(0, 5, "onnx:") == 0) {
    try {
      check_regular_file(options.reference.substr(5), "the ONNX file");
    } catch (const std::runtime_error& e) {
      throw EvaluateUsageError("--reference " + options.reference + ": " + e.what());
    }
  } else if (!is_directory(options.reference)) {
    throw EvaluateUsageError("--reference " + options.reference + ": neither ware:W, onnx:FILE nor a directory");
  }
  check_numbers(options);
  return options;
}

// Reads in two passes. The first splits lines and collects class names, the second resolves each
// entry's class, so a "classes:" line may stand below the entries that use it. "a.npy yes" gives
// the whole clip a class; "b.npy yes 1.2 1.6" marks one word in a longer recording.
Labels read_labels(const std::string& path, const std::vector<std::string>& model_classes) {
  std::string text;
  try {
    text = read_regular_file(path, kMaxLabelBytes, "the label file");
  } catch (const std::runtime_error& e) {
    throw EvaluateUsageError(std::string("--labels ") + e.what());
  }
  Labels labels;
  // A line kept for the second pass, with its number for messages.
  struct Entry {
    int line;
    std::vector<std::string> words;
    std::string file;
  };
  std::vector<Entry> entries;
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number agrees with what an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // A hash starts a comment anywhere in the line, so a file name that contains one cannot be
    // labelled.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trimmed(line);
    if (line.empty()) continue;
    if (line.compare(0, 8, "classes:") == 0) {
      // Names are appended, so a long list may be spread over several "classes:" lines. The index
      // of a class is its position over all of them.
      for (std::string& word : split_words(line.substr(8))) labels.classes.push_back(std::move(word));
      continue;
    }
    std::vector<std::string> words = split_words(line);
    // Words are split at blanks, so a file name with a space in it gives a wrong count or a wrong
    // class. A bad line is noted and reading goes on.
    if (words.size() != 2 && words.size() != 4) {
      labels.errors.push_back(path + ":" + std::to_string(number) + ": expected FILE CLASS or FILE KEYWORD START END");
      continue;
    }
    entries.push_back({number, words, words.front()});
  }
  // The file's own list replaces the model's as a whole; the two are not merged.
  if (labels.classes.empty()) labels.classes = model_classes;
  for (const Entry& entry : entries) {
    const std::string where = path + ":" + std::to_string(entry.line) + ": ";
    const int index = class_index(labels.classes, entry.words[1]);
    if (index < 0) {
      labels.errors.push_back(entry.file + ": unknown class '" + entry.words[1] + "'");
      continue;
    }
    // Labels are keyed by base name, so the file may give other directories than the run does. Two
    // inputs with the same base name in different directories share one label.
    const std::string base = base_name(entry.file);
    if (entry.words.size() == 2) {
      // A file has either one class or marked words. Whichever kind comes first in the file is
      // kept and the other is reported; the test further down covers the opposite order.
      if (labels.marks.count(base)) {
        // emplace leaves an existing entry alone, so of two labels for a file the first one stays.
        labels.errors.push_back(entry.file + ": both a clip's class and marked words");
      } else if (!labels.by_file.emplace(base, index).second) {
        labels.errors.push_back(entry.file + ": labelled twice");
      }
      continue;
    }
    WordMark mark;
    mark.keyword = index;
    // Both times are parsed before they are compared. A word of no length (START equal to END) is
    // allowed.
    if (!parse_seconds(entry.words[2], &mark.start) || !parse_seconds(entry.words[3], &mark.end) ||
        mark.end < mark.start) {
      labels.errors.push_back(where + "START and END must be seconds with START <= END");
      continue;
    }
    if (labels.by_file.count(base)) {
      labels.errors.push_back(entry.file + ": both a clip's class and marked words");
      continue;
    }
    labels.marks[base].push_back(mark);
  }
  // Marks may be written in any order in the file; from here on they are ordered by start.
  for (auto& file : labels.marks) {
    std::sort(file.second.begin(), file.second.end(),
              [](const WordMark& a, const WordMark& b) { return a.start < b.start; });
  }
  return labels;
}

// With no model classes to fall back on, an entry's class must be a name from the file's own
// "classes:" lines or a plain index.
Labels read_labels(const std::string& path) { return read_labels(path, {}); }

// Fills both arguments, in an order that matters: metadata gives the fallback class names, the
// label file may replace them, and keywords and thresholds are resolved against the final list.
void prepare_options(EvaluateOptions& options, Labels& labels) {
  const nlohmann::json meta = model_metadata(options.model);
  // Each file is one stream of frames; a model of parallel streams takes B of them per step.
  options.streams = 1;
  const auto streams = meta.find("streams");
  // The range is tested as long long before the cast to int. A count that is missing, not an
  // integer, below 2 or above 1048576 leaves one stream.
  if (streams != meta.end() && streams->is_number_integer() && streams->get<long long>() > 1 &&
      streams->get<long long>() <= 1 << 20) {
    options.streams = static_cast<int>(streams->get<long long>());
  }
  const std::vector<std::string> model_classes = string_list(meta, "classes");
  if (!options.labels.empty()) labels = read_labels(options.labels, model_classes);
  options.classes = labels.classes.empty() ? model_classes : labels.classes;
  // Written back so that the reports, which take names from the labels, use the same list even
  // when there is no label file.
  labels.classes = options.classes;
  options.keywords.clear();
  // The model's keywords belong to the model's class names. When the label file brings a different
  // list they are left out, and keyword_mask gets an empty keyword list.
  if (options.classes == model_classes) options.keywords = string_list(meta, "keywords");
  // Any one of the three options asks for detection. Without them missing class names are no
  // error, and plain accuracy can work on indices.
  const bool detection = !options.threshold.empty() || options.sweep || options.target_fa_per_hour > 0;
  if (!detection) return;
  const std::string option = !options.threshold.empty() ? "--threshold"
                             : options.sweep            ? "--sweep"
                                                        : "--target-fa-per-hour";
  if (options.classes.empty()) {
    throw EvaluateUsageError(option + ": detection needs the class names, to know which are keywords: give "
                             "--labels with a 'classes: NAME ...' line (or a model that carries its classes)");
  }
  std::vector<bool> mask;
  try {
    mask = keyword_mask(options.classes, options.keywords, options.classes.size());
  } catch (const std::invalid_argument& e) {
    throw EvaluateUsageError(option + ": the model's " + e.what());
  }
  // With no keyword there would be nothing to detect, so the run stops here rather than reporting
  // empty counts.
  if (std::find(mask.begin(), mask.end(), true) == mask.end()) {
    throw EvaluateUsageError(option + ": no class is a keyword (names starting with '_' are none)");
  }
  // Only --threshold fills the per-class thresholds; --sweep or --target-fa-per-hour alone leaves
  // them as they came in.
  if (!options.threshold.empty()) {
    try {
      options.thresholds = parse_thresholds(options.threshold, options.classes, mask, "--threshold");
    } catch (const std::invalid_argument& e) {
      throw EvaluateUsageError(e.what());
    }
  }
}

// One flag per class of an output with COUNT classes. When the class names do not fit that output,
// for example 12 names and 3 values, no index can be matched to a name and all flags are false.
std::vector<bool> keyword_classes(const EvaluateOptions& options, std::size_t count) {
  if (options.classes.size() != count) return std::vector<bool>(count, false);
  return keyword_mask(options.classes, options.keywords, count);
}

// Takes a directory, a single .npy file or a manifest, tested in that order. The order and any
// repeats in a manifest are kept; an empty directory gives an empty list.
std::vector<std::string> list_inputs(const std::string& inputs) {
  std::vector<std::string> files;
  if (is_directory(inputs)) {
    DIR* dir = ::opendir(inputs.c_str());
    if (!dir) throw EvaluateUsageError(inputs + ": cannot open: " + std::strerror(errno));
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // The length test leaves out a file called just ".npy". Subdirectories are not searched.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0) files.push_back(inputs + "/" + name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes runs over the same directory list their files
    // alike.
    std::sort(files.begin(), files.end());
    return files;
  }
  // One .npy file is one input, not a manifest of them.
  struct stat status {};
  if (::stat(inputs.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    char magic[6] = {};
    std::ifstream file(inputs, std::ios::binary);
    // Decided by the first six bytes, not by the name. A file shorter than that fails the read and
    // is taken as a manifest. The escape ends after 93 because N is no hexadecimal digit.
    if (file.read(magic, sizeof magic) && std::memcmp(magic, "\x93NUMPY", sizeof magic) == 0) return {inputs};
  }
  std::string text;
  try {
    text = read_regular_file(inputs, kMaxLabelBytes, "the manifest");
  } catch (const std::runtime_error& e) {
    throw EvaluateUsageError(inputs + ": neither a directory nor a readable manifest (" + e.what() + ")");
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trimmed(line);
    if (line.empty()) continue;
    // A relative entry is taken from the manifest's own directory, not the working directory, so a
    // data set can be moved together with its list.
    files.push_back(line.front() == '/' ? line : dir_name(inputs) + "/" + line);
  }
  return files;
}

// -1 means unlabelled; the report's totals count such a file as a stream on which false alarms can
// occur.
int label_of(const Labels& labels, const std::string& path) {
  const auto found = labels.by_file.find(base_name(path));
  return found == labels.by_file.end() ? -1 : found->second;
}

// A file with marked words has label -1 here, as read_labels refuses a class and marks for the
// same base name.
FileTask task_of(const Labels& labels, const std::string& path) {
  FileTask task;
  task.path = path;
  task.label = label_of(labels, path);
  const auto marks = labels.marks.find(base_name(path));
  if (marks != labels.marks.end()) task.marks = marks->second;
  return task;
}

std::vector<std::string> label_errors(const Labels& labels, const std::vector<std::string>& files) {
  // A label file may cover more files than one run takes (a manifest of a
  // part of a data set); only its own faults are errors here.
  (void)files;
  return labels.errors;
}

}  // namespace host
}  // namespace quorvex
