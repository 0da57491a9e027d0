#include "evaluate.h"

#include "json.h"
#include "model.h"
#include "npy.h"
#include "run_session.h"
#include "svg_plot.h"

#include <quorvex/describe.h>
#include <quorvex/onnx.h>
#include <quorvex/runner.h>
#include <quorvex/stream.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iomanip>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>

namespace quorvex {
namespace host {
namespace {

constexpr const char* kReferenceWare = "reference";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool valid_ware(const std::string& ware) {
  static const std::set<std::string> names{"GNA_SW", "GNA_HW", "AUTO", "DNNL"};
  return names.count(ware) > 0;
}

std::string trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The values of an output over a run, as doubles: steps x frame.
struct Series {
  std::string name;
  std::size_t frame = 0;
  std::vector<double> values;
};

std::vector<double> to_doubles(const npy::Array& array) {
  const std::size_t n = array.element_count();
  std::vector<double> out(n);
  const std::uint8_t* p = array.data.data();
  for (std::size_t i = 0; i < n; ++i) {
    switch (array.dtype) {
      case npy::DType::Float32: {
        float v;
        std::memcpy(&v, p + 4 * i, 4);
        out[i] = v;
        break;
      }
      case npy::DType::Int16: {
        std::int16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        out[i] = v;
        break;
      }
      case npy::DType::Int32: {
        std::int32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        out[i] = v;
        break;
      }
    }
  }
  return out;
}

// The model's one input tensor (quorvex::graph_io: the import's record, or
// what the operators read and none writes).
std::string input_name(const GraphIo& io) {
  if (io.inputs.size() != 1) {
    throw std::runtime_error("the model has " + std::to_string(io.inputs.size()) +
                             " input tensors; evaluate takes models of one input");
  }
  return io.inputs.front().name;
}

// Runs the whole file on one ware from a freshly loaded model.
std::vector<Series> run_file(const std::string& model_path, const std::string& ware, const npy::Array& input,
                             std::int64_t* steps_out) {
  LoadedModel model = load_model(model_path, ware);
  Runner& runner = *model.runner;
  const RunnerDescription description = describe(runner);
  const GraphIo io = graph_io(runner);
  const TensorAccess in = tensor_access(runner, description, input_name(io));
  if (input.shape.empty()) throw std::runtime_error("the array is 0-d; it needs a leading step axis");
  const std::size_t steps = input.shape.front();
  if (steps == 0) throw std::runtime_error("the array has no steps");
  if (steps > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("the array has too many steps");
  }
  const std::string mismatch =
      input_mismatch(in, npy::dtype_name(input.dtype), input.shape, static_cast<int>(steps));
  if (!mismatch.empty()) throw std::runtime_error(mismatch);
  std::vector<std::string> names;
  for (const GraphTensor& output : io.outputs) names.push_back(output.name);
  std::vector<npy::Array> arrays(names.size());
  std::vector<RunOutput> outputs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    TensorAccess access = tensor_access(runner, description, names[i]);
    arrays[i].dtype = access.dtype;
    arrays[i].shape = run_shape(access, static_cast<int>(steps));
    arrays[i].data.resize(access.frame_bytes * steps);
    outputs.push_back({access, arrays[i].data.data()});
  }
  run_steps(runner, device_of_ware(ware), static_cast<int>(steps), {{in, input.data.data()}}, outputs);
  std::vector<Series> series;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Series s;
    s.name = names[i];
    s.values = to_doubles(arrays[i]);
    s.frame = s.values.size() / steps;
    series.push_back(std::move(s));
  }
  *steps_out = static_cast<std::int64_t>(steps);
  return series;
}

std::vector<Series> reference_files(const std::string& dir, const std::string& file, const std::vector<Series>& like,
                                    std::int64_t steps) {
  std::vector<Series> out;
  for (const Series& s : like) {
    const std::string path = like.size() == 1 ? dir + "/" + base_name(file) : dir + "/" + s.name + "/" + base_name(file);
    npy::ReadOptions read;
    read.float64_to_float32 = true;
    const npy::Array array = npy::load(path, read);
    Series r;
    r.name = s.name;
    r.values = to_doubles(array);
    r.frame = s.frame;
    if (r.values.size() != s.values.size() || array.shape.empty() ||
        array.shape.front() != static_cast<std::size_t>(steps)) {
      throw std::runtime_error("reference " + path + " is " + npy::shape_text(array.shape) + "; output '" + s.name +
                               "' over " + std::to_string(steps) + " steps has " + std::to_string(s.values.size()) +
                               " values (" + std::to_string(steps) + " x " + std::to_string(s.frame) + ")");
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The imported stream model's delay for an ONNX file, from an import of
// its own (once per file and process).
int stream_delay(const std::string& onnx_path) {
  static std::mutex mutex;
  static std::map<std::string, int> delays;
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = delays.find(onnx_path);
  if (found != delays.end()) return found->second;
  onnx::ImportOptions options;
  options.mode = onnx::Mode::Stream;
  const int delay = onnx::import_file(onnx_path, options).report.delay;
  delays.emplace(onnx_path, delay);
  return delay;
}

// The ONNX float model's outputs over a file, step for step as the imported
// model gives them: a stream model's step s is the sequence's frame s - delay
// (zeros before), a frame model's step one inference.
std::vector<Series> reference_onnx(const std::string& onnx_path, const std::string& model_path,
                                   const npy::Array& input, const std::vector<Series>& like, std::int64_t steps) {
  LoadedModel model = load_model(model_path, "DNNL");
  const std::vector<onnx::IoTensor> io = onnx::stored_io_shapes(*model.runner, /*outputs=*/false);
  if (io.empty()) throw std::runtime_error("an onnx: reference needs an imported model");
  const bool stream = io.front().shape.size() == 2;
  const std::vector<double> x = to_doubles(input);
  const std::size_t t_count = static_cast<std::size_t>(steps);
  const std::size_t frame = x.size() / t_count;
  std::vector<Series> out;
  for (const Series& s : like) {
    Series r;
    r.name = s.name;
    r.frame = s.frame;
    r.values.assign(s.values.size(), 0.0);
    out.push_back(std::move(r));
  }
  auto place = [&](const std::vector<onnx::ReferenceOutput>& got, std::size_t step, int delay) {
    for (Series& r : out) {
      const auto match = std::find_if(got.begin(), got.end(),
                                      [&](const onnx::ReferenceOutput& o) { return o.name == r.name; });
      if (match == got.end()) throw std::runtime_error("the ONNX model has no output '" + r.name + "'");
      const std::size_t length = static_cast<std::size_t>(match->length);
      if (stream) {
        if (static_cast<std::size_t>(match->channels) != r.frame) {
          throw std::runtime_error("ONNX output '" + r.name + "' has " + std::to_string(match->channels) +
                                   " channels, the model's " + std::to_string(r.frame) + " values per step");
        }
        for (std::size_t t = static_cast<std::size_t>(delay); t < t_count; ++t) {
          for (std::size_t c = 0; c < r.frame; ++c) {
            r.values[t * r.frame + c] = match->values[c * length + (t - static_cast<std::size_t>(delay))];
          }
        }
      } else {
        if (match->values.size() != r.frame) {
          throw std::runtime_error("ONNX output '" + r.name + "' has " + std::to_string(match->values.size()) +
                                   " values, the model's " + std::to_string(r.frame) + " per step");
        }
        std::copy(match->values.begin(), match->values.end(), r.values.begin() + static_cast<std::ptrdiff_t>(step * r.frame));
      }
    }
  };
  if (stream) {
    std::vector<float> sequence(x.size());
    for (std::size_t t = 0; t < t_count; ++t) {
      for (std::size_t c = 0; c < frame; ++c) sequence[c * t_count + t] = static_cast<float>(x[t * frame + c]);
    }
    place(onnx::reference_run(onnx_path, onnx::Mode::Stream, sequence, static_cast<int>(t_count)), 0,
          stream_delay(onnx_path));
  } else {
    const int length = static_cast<int>(io.front().shape.back());
    for (std::size_t n = 0; n < t_count; ++n) {
      const std::vector<float> one(x.begin() + static_cast<std::ptrdiff_t>(n * frame),
                                   x.begin() + static_cast<std::ptrdiff_t>((n + 1) * frame));
      place(onnx::reference_run(onnx_path, onnx::Mode::Frame, one, length), n, 0);
    }
  }
  return out;
}

std::size_t arg_max(const double* v, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

// The largest smoothed keyword posterior per step: the softmax of each
// step's values, averaged over the last `smooth` steps (fewer at the start).
std::vector<double> keyword_posterior(const Series& s, int smooth, const std::vector<bool>& keywords) {
  const std::size_t steps = s.frame ? s.values.size() / s.frame : 0;
  std::vector<double> posterior(s.values.size());
  for (std::size_t t = 0; t < steps; ++t) {
    const double* v = &s.values[t * s.frame];
    const double top = v[arg_max(v, s.frame)];
    double sum = 0.0;
    for (std::size_t k = 0; k < s.frame; ++k) sum += posterior[t * s.frame + k] = std::exp(v[k] - top);
    for (std::size_t k = 0; k < s.frame; ++k) posterior[t * s.frame + k] /= sum;
  }
  std::vector<double> running(s.frame, 0.0), best(steps, 0.0);
  const std::size_t window = static_cast<std::size_t>(std::max(smooth, 1));
  for (std::size_t t = 0; t < steps; ++t) {
    for (std::size_t k = 0; k < s.frame; ++k) {
      running[k] += posterior[t * s.frame + k];
      if (t >= window) running[k] -= posterior[(t - window) * s.frame + k];
    }
    const double count = static_cast<double>(std::min(t + 1, window));
    for (std::size_t k = 0; k < s.frame; ++k) {
      if (k < keywords.size() && keywords[k]) best[t] = std::max(best[t], running[k] / count);
    }
  }
  return best;
}

// Steps where the keyword posterior rises to the threshold.
std::vector<std::int64_t> detection_steps(const std::vector<double>& posterior, double threshold) {
  std::vector<std::int64_t> steps;
  bool active = false;
  for (std::size_t t = 0; t < posterior.size(); ++t) {
    const bool now = posterior[t] >= threshold;
    if (now && !active) steps.push_back(static_cast<std::int64_t>(t));
    active = now;
  }
  return steps;
}

OutputResult compare(const Series& s, const Series& ref, const std::string& ware, std::int64_t steps,
                     const EvaluateOptions& options, const std::vector<bool>& keywords) {
  OutputResult r;
  r.output = s.name;
  r.ware = ware;
  r.steps = steps;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    r.signal += ref.values[i] * ref.values[i];
    r.noise += (s.values[i] - ref.values[i]) * (s.values[i] - ref.values[i]);
  }
  for (std::int64_t t = 0; t < steps; ++t) {
    const std::size_t at = static_cast<std::size_t>(t) * s.frame;
    if (arg_max(&s.values[at], s.frame) == arg_max(&ref.values[at], s.frame)) ++r.top1_agree;
  }
  r.decision = static_cast<int>(arg_max(&s.values[static_cast<std::size_t>(steps - 1) * s.frame], s.frame));
  if (options.threshold > 0) {
    r.detections = static_cast<std::int64_t>(
        detection_steps(keyword_posterior(s, options.smooth, keywords), options.threshold).size());
  }
  return r;
}

struct Evaluated {
  std::int64_t steps = 0;
  std::vector<std::vector<Series>> wares;  // per option ware
  std::vector<Series> reference;
};

Evaluated run_all(const EvaluateOptions& options, const std::string& path) {
  npy::ReadOptions read;
  read.float64_to_float32 = true;
  const npy::Array input = npy::load(path, read);
  Evaluated e;
  for (const std::string& ware : options.wares) e.wares.push_back(run_file(options.model, ware, input, &e.steps));
  if (options.reference.compare(0, 5, "ware:") == 0) {
    std::int64_t steps = 0;
    e.reference = run_file(options.model, options.reference.substr(5), input, &steps);
  } else if (options.reference.compare(0, 5, "onnx:") == 0) {
    e.reference = reference_onnx(options.reference.substr(5), options.model, input, e.wares.front(), e.steps);
  } else {
    e.reference = reference_files(options.reference, path, e.wares.front(), e.steps);
  }
  return e;
}

// Serialisation: a token stream of numbers and length-prefixed strings.
class Writer {
 public:
  Writer& str(const std::string& s) {
    m_out << s.size() << ':' << s;
    return *this;
  }
  template <class T>
  Writer& num(T v) {
    m_out << std::setprecision(17) << v << ' ';
    return *this;
  }
  std::string bytes() const { return m_out.str(); }

 private:
  std::ostringstream m_out;
};

class Reader {
 public:
  explicit Reader(const std::string& bytes) : m_in(bytes) {}
  std::string str() {
    std::size_t n = 0;
    char colon = 0;
    m_in >> n;
    m_in.get(colon);
    if (!m_in || colon != ':' || n > (1u << 28)) throw std::runtime_error("evaluate: a damaged file result");
    std::string s(n, '\0');
    m_in.read(&s[0], static_cast<std::streamsize>(n));
    if (!m_in) throw std::runtime_error("evaluate: a damaged file result");
    return s;
  }
  template <class T>
  T num() {
    T v{};
    m_in >> v;
    if (!m_in) throw std::runtime_error("evaluate: a damaged file result");
    return v;
  }

 private:
  std::istringstream m_in;
};

std::string format_db(double db) {
  if (std::isinf(db)) return "inf";
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << db;
  return s.str();
}

std::string percent(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return "-";
  std::ostringstream s;
  s << std::fixed << std::setprecision(2) << 100.0 * static_cast<double>(part) / static_cast<double>(whole) << " %";
  return s.str();
}

double sqnr(double signal, double noise) {
  if (noise == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

// Totals per (ware, output) over the files that were evaluated.
struct Total {
  std::string ware, output;
  double signal = 0, noise = 0;
  std::int64_t steps = 0, agree = 0, files = 0, decisions_agree = 0;
  std::int64_t labelled = 0, correct = 0;
  std::vector<std::int64_t> class_count, class_correct;
  std::vector<std::vector<std::int64_t>> confusion;
  std::int64_t stream_steps = 0, stream_detections = 0;
};

std::vector<Total> totals(const Report& report, std::size_t classes) {
  std::vector<Total> out;
  for (const FileResult& f : report.files) {
    if (!f.error.empty()) continue;
    if (out.empty()) {
      for (const OutputResult& o : f.outputs) {
        Total t;
        t.ware = o.ware;
        t.output = o.output;
        t.class_count.assign(classes, 0);
        t.class_correct.assign(classes, 0);
        t.confusion.assign(classes, std::vector<std::int64_t>(classes, 0));
        out.push_back(t);
      }
    }
    const std::size_t outputs_per_ware = out.size() / (report.options.wares.size() + 1);
    for (std::size_t i = 0; i < f.outputs.size() && i < out.size(); ++i) {
      const OutputResult& o = f.outputs[i];
      const OutputResult& ref = f.outputs[f.outputs.size() - outputs_per_ware + i % outputs_per_ware];
      Total& t = out[i];
      t.signal += o.signal;
      t.noise += o.noise;
      t.steps += o.steps;
      t.agree += o.top1_agree;
      ++t.files;
      if (o.decision == ref.decision) ++t.decisions_agree;
      if (f.label >= 0) {
        ++t.labelled;
        if (o.decision == f.label) ++t.correct;
        const std::size_t label = static_cast<std::size_t>(f.label);
        if (label < classes) {
          ++t.class_count[label];
          if (o.decision == f.label) ++t.class_correct[label];
          if (o.decision >= 0 && static_cast<std::size_t>(o.decision) < classes) {
            ++t.confusion[label][static_cast<std::size_t>(o.decision)];
          }
        }
      } else {
        t.stream_steps += o.steps;
        t.stream_detections += o.detections;
      }
    }
  }
  return out;
}

std::size_t class_count(const Report& report) {
  std::size_t n = report.labels.classes.size();
  for (const FileResult& f : report.files) {
    for (const OutputResult& o : f.outputs) n = std::max(n, static_cast<std::size_t>(std::max(o.decision + 1, 0)));
    if (f.label >= 0) n = std::max(n, static_cast<std::size_t>(f.label + 1));
  }
  return n;
}

std::string class_name(const Report& report, std::size_t k) {
  return k < report.labels.classes.size() ? report.labels.classes[k] : std::to_string(k);
}

}  // namespace

double OutputResult::sqnr_db() const { return sqnr(signal, noise); }

EvaluateOptions resolve_options(EvaluateOptions options) {
  if (options.wares.empty()) options.wares = {"GNA_SW"};
  for (const std::string& ware : options.wares) {
    if (!valid_ware(ware)) throw EvaluateUsageError("--ware " + ware + ": not one of GNA_SW, GNA_HW, AUTO, DNNL");
  }
  if (options.reference.empty()) options.reference = "ware:DNNL";
  if (options.reference.compare(0, 5, "ware:") == 0) {
    if (!valid_ware(options.reference.substr(5))) {
      throw EvaluateUsageError("--reference " + options.reference + ": not one of ware:GNA_SW, ware:GNA_HW, "
                               "ware:AUTO, ware:DNNL");
    }
  } else if (options.reference.compare(0, 5, "onnx:") == 0) {
    if (!std::ifstream(options.reference.substr(5))) {
      throw EvaluateUsageError("--reference " + options.reference + ": cannot open the ONNX file");
    }
  } else if (!is_directory(options.reference)) {
    throw EvaluateUsageError("--reference " + options.reference + ": neither ware:W, onnx:FILE nor a directory");
  }
  if (options.smooth < 1) throw EvaluateUsageError("--smooth must be at least 1");
  if (options.threshold < 0 || options.threshold > 1) throw EvaluateUsageError("--threshold must lie in [0, 1]");
  if (!(options.step_seconds > 0)) throw EvaluateUsageError("--step-ms must be positive");
  return options;
}

Labels read_labels(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw EvaluateUsageError("--labels " + path + ": cannot open: " + std::strerror(errno));
  Labels labels;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trimmed(line);
    if (line.empty()) continue;
    if (line.compare(0, 8, "classes:") == 0) {
      std::istringstream words(line.substr(8));
      std::string word;
      while (words >> word) labels.classes.push_back(word);
      continue;
    }
    const std::size_t space = line.find_last_of(" \t");
    if (space == std::string::npos) {
      labels.errors.push_back(path + ":" + std::to_string(number) + ": expected FILE CLASS");
      continue;
    }
    entries.emplace_back(trimmed(line.substr(0, space)), line.substr(space + 1));
  }
  for (const auto& entry : entries) {
    const auto named = std::find(labels.classes.begin(), labels.classes.end(), entry.second);
    int index = -1;
    if (named != labels.classes.end()) {
      index = static_cast<int>(named - labels.classes.begin());
    } else {
      char* end = nullptr;
      const long value = std::strtol(entry.second.c_str(), &end, 10);
      const bool in_range = labels.classes.empty() || value < static_cast<long>(labels.classes.size());
      if (end != entry.second.c_str() && *end == '\0' && value >= 0 && value < 1000000 && in_range) {
        index = static_cast<int>(value);
      }
    }
    if (index < 0) {
      labels.errors.push_back(entry.first + ": unknown class '" + entry.second + "'");
    } else if (!labels.by_file.emplace(base_name(entry.first), index).second) {
      labels.errors.push_back(entry.first + ": labelled twice");
    }
  }
  return labels;
}

std::vector<std::string> list_inputs(const std::string& inputs) {
  std::vector<std::string> files;
  if (is_directory(inputs)) {
    DIR* dir = ::opendir(inputs.c_str());
    if (!dir) throw EvaluateUsageError(inputs + ": cannot open: " + std::strerror(errno));
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0) files.push_back(inputs + "/" + name);
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
  }
  std::ifstream in(inputs);
  if (!in) throw EvaluateUsageError(inputs + ": neither a directory nor a readable manifest");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trimmed(line);
    if (line.empty()) continue;
    files.push_back(line.front() == '/' ? line : dir_name(inputs) + "/" + line);
  }
  return files;
}

std::vector<bool> keyword_classes(const std::vector<std::string>& classes, std::size_t count) {
  std::vector<bool> keywords(count, true);
  for (std::size_t k = 0; k < count && k < classes.size(); ++k) keywords[k] = classes[k].empty() || classes[k][0] != '_';
  return keywords;
}

FileResult evaluate_file(const EvaluateOptions& options, const std::string& path, int label) {
  FileResult result;
  result.name = path;
  result.label = label;
  try {
    const Evaluated e = run_all(options, path);
    result.steps = e.steps;
    if (label >= 0) {
      const std::size_t values = e.wares.front().front().frame;
      if (!options.classes.empty() && options.classes.size() != values) {
        throw std::runtime_error("the label file names " + std::to_string(options.classes.size()) +
                                 " classes; output '" + e.wares.front().front().name + "' has " +
                                 std::to_string(values) + " values per step");
      }
      if (static_cast<std::size_t>(label) >= values) {
        throw std::runtime_error("label " + std::to_string(label) + " is outside output '" +
                                 e.wares.front().front().name + "' (" + std::to_string(values) + " values per step)");
      }
    }
    for (std::size_t w = 0; w <= e.wares.size(); ++w) {
      const std::vector<Series>& outputs = w < e.wares.size() ? e.wares[w] : e.reference;
      const std::string ware = w < e.wares.size() ? options.wares[w] : kReferenceWare;
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::vector<bool> keywords = keyword_classes(options.classes, outputs[i].frame);
        result.outputs.push_back(compare(outputs[i], e.reference[i], ware, e.steps, options, keywords));
      }
    }
  } catch (const std::exception& e) {
    result.outputs.clear();
    result.error = e.what();
  }
  return result;
}

std::string FileResult::serialize() const {
  Writer w;
  w.str(name).str(error).num(steps).num(label).num(outputs.size());
  for (const OutputResult& o : outputs) {
    w.str(o.output).str(o.ware).num(o.steps).num(o.signal).num(o.noise).num(o.top1_agree).num(o.decision).num(
        o.detections);
  }
  return w.bytes();
}

FileResult FileResult::deserialize(const std::string& bytes) {
  Reader r(bytes);
  FileResult f;
  f.name = r.str();
  f.error = r.str();
  f.steps = r.num<std::int64_t>();
  f.label = r.num<int>();
  const std::size_t n = r.num<std::size_t>();
  if (n > 100000) throw std::runtime_error("evaluate: a damaged file result");
  for (std::size_t i = 0; i < n; ++i) {
    OutputResult o;
    o.output = r.str();
    o.ware = r.str();
    o.steps = r.num<std::int64_t>();
    o.signal = r.num<double>();
    o.noise = r.num<double>();
    o.top1_agree = r.num<std::int64_t>();
    o.decision = r.num<int>();
    o.detections = r.num<std::int64_t>();
    f.outputs.push_back(o);
  }
  return f;
}

Trace trace_file(const EvaluateOptions& options, const std::string& path, const std::vector<bool>& keywords) {
  const Evaluated e = run_all(options, path);
  Trace trace;
  for (std::size_t w = 0; w <= e.wares.size(); ++w) {
    const Series& s = w < e.wares.size() ? e.wares[w].front() : e.reference.front();
    trace.series.push_back(w < e.wares.size() ? options.wares[w] : kReferenceWare);
    std::vector<double> p = keyword_posterior(s, options.smooth, keywords);
    trace.keyword.emplace_back(p.begin(), p.end());
    trace.detection_steps.push_back(options.threshold > 0 ? detection_steps(p, options.threshold)
                                                          : std::vector<std::int64_t>{});
  }
  return trace;
}

namespace {

// The whole of `size` bytes through read or write, across short transfers
// and interruptions; false at the end of the pipe or on an error.
template <class Byte, class Call>
bool transfer_all(int fd, Byte* p, std::size_t size, Call call) {
  while (size > 0) {
    const ssize_t n = call(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  return transfer_all(fd, static_cast<const char*>(data), size, ::write);
}

bool read_all(int fd, void* data, std::size_t size) { return transfer_all(fd, static_cast<char*>(data), size, ::read); }

struct Worker {
  pid_t pid = -1;
  int tasks = -1;    // parent writes file indexes
  int results = -1;  // parent reads length-prefixed results
  std::int64_t busy = -1;
};

// The worker's loop: a file index in, its serialised result out, until the
// task pipe closes.
[[noreturn]] void worker_main(const EvaluateOptions& options, const std::vector<std::string>& files,
                              const Labels& labels, int tasks, int results) {
  std::uint64_t index = 0;
  while (read_all(tasks, &index, sizeof index)) {
    if (index >= files.size()) break;
    const std::string bytes = evaluate_file(options, files[index], label_of(labels, files[index])).serialize();
    const std::uint64_t size = bytes.size();
    if (!write_all(results, &size, sizeof size) || !write_all(results, bytes.data(), bytes.size())) break;
  }
  ::_exit(0);
}

Worker spawn(const EvaluateOptions& options, const std::vector<std::string>& files, const Labels& labels,
             const std::vector<Worker>& others) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0) throw std::runtime_error(std::string("evaluate: pipe: ") + std::strerror(errno));
  if (::pipe(from_child) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error(std::string("evaluate: pipe: ") + std::strerror(errno));
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    throw std::runtime_error(std::string("evaluate: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // The other workers' pipe ends stay with the parent alone, so that each
    // worker sees its own task pipe close.
    for (const Worker& w : others) {
      if (w.tasks >= 0) ::close(w.tasks);
      if (w.results >= 0) ::close(w.results);
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    worker_main(options, files, labels, to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  Worker w;
  w.pid = pid;
  w.tasks = to_child[1];
  w.results = from_child[0];
  return w;
}

std::string death(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

void retire(Worker& w, int* status) {
  if (w.tasks >= 0) ::close(w.tasks);
  if (w.results >= 0) ::close(w.results);
  w.tasks = w.results = -1;
  while (::waitpid(w.pid, status, 0) < 0 && errno == EINTR) {
  }
  w.pid = -1;
}

}  // namespace

std::vector<FileResult> evaluate_local(const EvaluateOptions& options, const std::vector<std::string>& files,
                                       const Labels& labels, int processes) {
  std::vector<FileResult> results(files.size());
  const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(processes, 1)), files.size()));
  if (count <= 1) {
    for (std::size_t i = 0; i < files.size(); ++i) results[i] = evaluate_file(options, files[i], label_of(labels, files[i]));
    return results;
  }
  // A worker that dies closes its pipes: the write that follows must fail
  // with EPIPE, not end this process.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::vector<bool> done(files.size(), false);
  std::vector<int> attempts(files.size(), 0);
  std::vector<std::uint64_t> pending;  // files to hand out, the last first
  for (std::size_t i = files.size(); i-- > 0;) pending.push_back(i);
  std::size_t remaining = files.size();
  std::vector<Worker> workers;
  try {
    for (int i = 0; i < count; ++i) workers.push_back(spawn(options, files, labels, workers));
    auto hand_out = [&](Worker& w) {
      while (w.busy < 0 && !pending.empty()) {
        const std::uint64_t index = pending.back();
        pending.pop_back();
        if (!write_all(w.tasks, &index, sizeof index)) {
          pending.push_back(index);
          return false;
        }
        w.busy = static_cast<std::int64_t>(index);
      }
      return true;
    };
    auto lost = [&](std::size_t slot) {
      Worker& w = workers[slot];
      int status = 0;
      retire(w, &status);
      if (w.busy >= 0) {
        const std::size_t index = static_cast<std::size_t>(w.busy);
        if (++attempts[index] >= 2) {
          results[index].name = files[index];
          results[index].label = label_of(labels, files[index]);
          results[index].error = "the worker process evaluating it " + death(status) + ", twice";
          done[index] = true;
          --remaining;
        } else {
          pending.push_back(index);
        }
        w.busy = -1;
      }
      if (remaining > 0) workers[slot] = spawn(options, files, labels, workers);
    };
    while (remaining > 0) {
      for (std::size_t slot = 0; slot < workers.size(); ++slot) {
        if (workers[slot].pid > 0 && !hand_out(workers[slot])) lost(slot);
      }
      std::vector<pollfd> fds;
      for (const Worker& w : workers) fds.push_back({w.results, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("evaluate: poll: ") + std::strerror(errno));
      }
      for (std::size_t slot = 0; slot < workers.size() && remaining > 0; ++slot) {
        if (fds[slot].revents == 0) continue;
        Worker& w = workers[slot];
        std::uint64_t size = 0;
        std::string bytes;
        bool ok = read_all(w.results, &size, sizeof size) && size < (1u << 30);
        if (ok) {
          bytes.resize(size);
          ok = read_all(w.results, &bytes[0], size);
        }
        if (!ok || w.busy < 0) {
          lost(slot);
        } else {
          const std::size_t index = static_cast<std::size_t>(w.busy);
          w.busy = -1;
          if (!done[index]) {
            results[index] = FileResult::deserialize(bytes);
            done[index] = true;
            --remaining;
          }
        }
      }
    }
  } catch (...) {
    for (Worker& w : workers) {
      if (w.pid > 0) {
        ::kill(w.pid, SIGKILL);
        int status = 0;
        retire(w, &status);
      }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    throw;
  }
  for (Worker& w : workers) {
    if (w.pid > 0) {
      int status = 0;
      retire(w, &status);
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  return results;
}

int label_of(const Labels& labels, const std::string& path) {
  const auto found = labels.by_file.find(base_name(path));
  return found == labels.by_file.end() ? -1 : found->second;
}

std::vector<std::string> label_errors(const Labels& labels, const std::vector<std::string>& files) {
  // A label file may cover more files than one run takes (a manifest of a
  // part of a data set); only its own faults are errors here.
  (void)files;
  return labels.errors;
}

bool Report::failed() const {
  if (!label_errors.empty()) return true;
  for (const FileResult& f : files) {
    if (!f.error.empty()) return true;
  }
  return false;
}

void Report::write_text(std::ostream& out) const {
  std::int64_t failed_files = 0;
  for (const FileResult& f : files) {
    if (f.error.empty()) continue;
    ++failed_files;
    out << "error: " << printable(f.name) << ": " << printable(f.error) << '\n';
  }
  for (const std::string& e : label_errors) out << "label error: " << printable(e) << '\n';
  const std::size_t classes = class_count(*this);
  const std::vector<Total> all = totals(*this, classes);
  out << "evaluated " << files.size() - static_cast<std::size_t>(failed_files) << " of " << files.size()
      << " files against " << options.reference << '\n';
  for (const Total& t : all) {
    const bool streams = options.threshold > 0 && t.stream_steps > 0;
    if (t.ware == kReferenceWare && t.labelled == 0 && !streams) continue;
    out << t.ware << " " << printable(t.output) << ":";
    if (t.ware != kReferenceWare) {
      out << " SQNR " << format_db(sqnr(t.signal, t.noise)) << " dB, top-1 agreement " << percent(t.agree, t.steps)
          << " of " << t.steps << " steps, last-step decision agreement " << percent(t.decisions_agree, t.files)
          << " of " << t.files << " files";
    }
    if (t.labelled > 0) out << (t.ware != kReferenceWare ? "," : "") << " accuracy " << percent(t.correct, t.labelled)
                            << " of " << t.labelled << " labelled files";
    if (streams) {
      const double hours = static_cast<double>(t.stream_steps) * options.step_seconds / 3600.0;
      std::ostringstream rate;
      rate << std::fixed << std::setprecision(1) << static_cast<double>(t.stream_detections) / hours;
      out << ", " << t.stream_detections << " false alarms in " << std::setprecision(3) << hours << " h ("
          << rate.str() << " per hour)";
    }
    out << '\n';
  }
  for (const Total& t : all) {
    if (t.labelled == 0) continue;
    out << "per class, " << t.ware << " " << printable(t.output) << ":";
    for (std::size_t k = 0; k < classes; ++k) {
      if (t.class_count[k] == 0) continue;
      out << ' ' << printable(class_name(*this, k)) << ' ' << percent(t.class_correct[k], t.class_count[k]);
      out << (k + 1 < classes ? ";" : "");
    }
    out << '\n';
  }
  for (const Total& t : all) {
    if (t.labelled == 0 || t.ware == kReferenceWare) continue;
    out << "confusion, " << t.ware << " " << printable(t.output) << " (rows: label, columns: decision)\n";
    std::size_t width = 5;
    for (std::size_t k = 0; k < classes; ++k) width = std::max(width, printable(class_name(*this, k)).size() + 1);
    out << std::setw(static_cast<int>(width)) << "";
    for (std::size_t k = 0; k < classes; ++k) out << std::setw(static_cast<int>(width)) << printable(class_name(*this, k));
    out << '\n';
    for (std::size_t i = 0; i < classes; ++i) {
      out << std::setw(static_cast<int>(width)) << printable(class_name(*this, i));
      for (std::size_t k = 0; k < classes; ++k) out << std::setw(static_cast<int>(width)) << t.confusion[i][k];
      out << '\n';
    }
  }
  if (failed()) out << "some inputs failed\n";
}

void Report::write_json(std::ostream& out) const {
  const std::size_t classes = class_count(*this);
  JsonWriter j(out);
  j.begin_object();
  j.member("model", options.model).member("wares", options.wares).member("reference", options.reference);
  j.member("classes", labels.classes);
  j.key("files").begin_array();
  for (const FileResult& f : files) {
    j.begin_object().member("name", f.name);
    if (!f.error.empty()) {
      j.member("error", f.error).end_object();
      continue;
    }
    j.member("steps", f.steps);
    j.key("label");
    if (f.label >= 0) j.value(class_name(*this, static_cast<std::size_t>(f.label))); else j.null();
    j.key("outputs").begin_array();
    for (const OutputResult& o : f.outputs) {
      j.begin_object().member("ware", o.ware).member("output", o.output);
      if (o.ware != kReferenceWare) {
        j.member("sqnr_db", o.sqnr_db()).member("top1_agreement", o.steps ? static_cast<double>(o.top1_agree) / static_cast<double>(o.steps) : 0.0);
      }
      j.member("decision", class_name(*this, static_cast<std::size_t>(std::max(o.decision, 0))));
      if (options.threshold > 0) j.member("detections", o.detections);
      j.end_object();
    }
    j.end_array().end_object();
  }
  j.end_array();
  j.member("label_errors", label_errors);
  std::int64_t failed_files = 0;
  for (const FileResult& f : files) failed_files += f.error.empty() ? 0 : 1;
  j.key("totals").begin_object();
  j.member("files", static_cast<std::int64_t>(files.size())).member("failed", failed_files);
  j.key("outputs").begin_array();
  for (const Total& t : totals(*this, classes)) {
    j.begin_object().member("ware", t.ware).member("output", t.output).member("files", t.files);
    if (t.ware != kReferenceWare) {
      j.member("sqnr_db", sqnr(t.signal, t.noise));
      j.member("top1_agreement", t.steps ? static_cast<double>(t.agree) / static_cast<double>(t.steps) : 0.0);
      j.member("decision_agreement", t.files ? static_cast<double>(t.decisions_agree) / static_cast<double>(t.files) : 0.0);
    }
    if (t.labelled > 0) {
      j.member("labelled", t.labelled).member("accuracy", static_cast<double>(t.correct) / static_cast<double>(t.labelled));
      j.key("class_accuracy").begin_object();
      for (std::size_t k = 0; k < classes; ++k) {
        j.key(class_name(*this, k));
        if (t.class_count[k]) j.value(static_cast<double>(t.class_correct[k]) / static_cast<double>(t.class_count[k])); else j.null();
      }
      j.end_object();
      j.key("confusion").begin_array();
      for (const auto& row : t.confusion) j.value(row);
      j.end_array();
    }
    if (options.threshold > 0) {
      const double hours = static_cast<double>(t.stream_steps) * options.step_seconds / 3600.0;
      j.member("stream_hours", hours).member("false_alarms", t.stream_detections);
      j.key("false_alarms_per_hour");
      if (hours > 0) j.value(static_cast<double>(t.stream_detections) / hours); else j.null();
    }
    j.end_object();
  }
  j.end_array().end_object();
  j.member("failed", failed());
  j.end_object();
}

void write_plot(std::ostream& out, const Trace& trace, const std::string& title, double threshold,
                double step_seconds) {
  static const char* colours[] = {"#d62728", "#2ca02c", "#9467bd", "#8c564b", "#1f77b4"};
  Plot plot;
  plot.title = title;
  plot.x_label = "time (s)";
  plot.y_label = "largest keyword posterior (smoothed)";
  for (std::size_t s = 0; s < trace.series.size(); ++s) {
    const bool reference = s + 1 == trace.series.size();
    PlotSeries line;
    line.label = trace.series[s];
    line.colour = reference ? colours[4] : colours[s % 4];
    line.dashed = !reference;
    for (std::size_t t = 0; t < trace.keyword[s].size(); ++t) {
      line.points.emplace_back(static_cast<double>(t) * step_seconds, trace.keyword[s][t]);
    }
    plot.series.push_back(line);
    if (!trace.detection_steps[s].empty()) {
      PlotSeries marks;
      marks.label = trace.series[s] + " detections";
      marks.colour = line.colour;
      marks.markers = true;
      for (std::int64_t t : trace.detection_steps[s]) {
        marks.points.emplace_back(static_cast<double>(t) * step_seconds,
                                  trace.keyword[s][static_cast<std::size_t>(t)]);
      }
      plot.series.push_back(marks);
    }
  }
  if (threshold > 0 && !trace.keyword.empty() && !trace.keyword.front().empty()) {
    PlotSeries level;
    level.label = "threshold";
    level.colour = "#7f7f7f";
    level.dashed = true;
    level.points = {{0.0, threshold},
                    {static_cast<double>(trace.keyword.front().size() - 1) * step_seconds, threshold}};
    plot.series.push_back(level);
  }
  write_svg(out, plot);
}

}  // namespace host
}  // namespace quorvex
