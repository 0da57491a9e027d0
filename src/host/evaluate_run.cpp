// The evaluation of one file: the model on each ware (loaded once per
// evaluator, reset between files), the reference, and the comparison.
#include "evaluate.h"
#include "evaluate_files.h"

#include "model.h"
#include "npy.h"
#include "run_session.h"

#include <quorvex/describe.h>
#include <quorvex/onnx.h>
#include <quorvex/runner.h>
#include <quorvex/stream.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace quorvex {
namespace host {
namespace {

constexpr const char* kReferenceWare = "reference";

// The values of an output over a file, as doubles, time-major: `steps` time
// steps of `classes` values. A frame model whose ONNX output is (1, C, L)
// gives L time steps of C values per inference.
struct Series {
  std::string name;
  std::size_t classes = 0;
  std::size_t steps = 0;
  std::vector<double> values;
};

// A .npy file read whole (a regular file only, at most kMaxArrayBytes) and
// parsed; float64 arrays become float32.
constexpr std::uint64_t kMaxArrayBytes = std::uint64_t{4} << 30;

void check_payload(const std::string& path, const NpyPeek& peek);

// `check` sees what the header announces before the payload is read.
npy::Array load_array(const std::string& path, const std::string& what,
                      const std::function<void(const NpyPeek&)>& check = {}) {
  const std::string bytes =
      read_regular_file(path, kMaxArrayBytes, what, [&](const char* head, std::size_t got, std::uint64_t size) {
        const NpyPeek peek = peek_npy(head, got, size);
        if (!peek.known) return;
        check_payload(path, peek);
        if (check) check(peek);
      });
  npy::ReadOptions read;
  read.float64_to_float32 = true;
  try {
    return npy::parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), read);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

void check_payload(const std::string& path, const NpyPeek& peek) {
  if (peek.payload_bytes != peek.file_payload) {
    throw std::runtime_error(path + ": the header announces " + npy::shape_text(peek.shape) + " (" +
                             std::to_string(peek.payload_bytes) + " bytes of data), the file holds " +
                             std::to_string(peek.file_payload));
  }
}

// How an output's per-inference values map to time steps.
struct OutputLayout {
  std::string name;
  std::size_t frame = 0;    // values per inference
  std::size_t classes = 0;  // values per time step
  std::size_t frames = 1;   // time steps per inference (L of a (1, C, L) frame-model output)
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

// Per inference values (C-major within an inference) into time-major steps.
Series to_series(const OutputLayout& layout, std::vector<double> values, std::size_t inferences) {
  Series s;
  s.name = layout.name;
  s.classes = layout.classes;
  s.steps = inferences * layout.frames;
  if (layout.frames == 1) {
    s.values = std::move(values);
    return s;
  }
  s.values.resize(values.size());
  for (std::size_t n = 0; n < inferences; ++n) {
    const double* in = &values[n * layout.frame];
    double* out = &s.values[n * layout.frame];
    for (std::size_t c = 0; c < layout.classes; ++c) {
      for (std::size_t l = 0; l < layout.frames; ++l) out[l * layout.classes + c] = in[c * layout.frames + l];
    }
  }
  return s;
}

std::size_t arg_max(const double* v, std::size_t n) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

// The model loaded on one ware, with what a run of a file needs. For a model
// of B > 1 parallel streams, `input` is what one stream's file must fit (the
// input's shape with 1 for B, as a one-stream model of it has), `rows` the
// input's (B, C) rows and `outputs` the outputs' rows; `layouts` count one
// stream's values.
struct WareRunner {
  std::string ware;
  LoadedModel model;
  RunnerDescription description;
  TensorAccess input;
  TensorAccess rows;
  std::vector<TensorAccess> outputs;
  std::vector<OutputLayout> layouts;
  std::vector<onnx::IoTensor> onnx_inputs;
  int streams = 1;
  bool started = false;  // some operator does not run from the first step
  bool used = false;     // executed since the model's initial state
  // A frame-mode import: each execution is one inference from its input
  // alone (no history between them; `quorvex run` runs a batch's inferences
  // back to back), so its files need no reset.
  bool inferences = false;
};

// The model's one input tensor (quorvex::graph_io: the import's record, or
// what the operators read and none writes).
std::string input_name(const GraphIo& io) {
  if (io.inputs.size() != 1) {
    throw std::runtime_error("the model has " + std::to_string(io.inputs.size()) +
                             " input tensors; evaluate takes models of one input");
  }
  return io.inputs.front().name;
}

// One stream's share of a (B, C) rows access: the CPU copy's shape with 1
// for the B positions, as the same model of one stream has it.
TensorAccess one_stream(const TensorAccess& rows) {
  TensorAccess one = rows;
  one.shape.clear();
  for (std::size_t i = 0; i < one.descriptor.shape.size(); ++i) {
    const bool positions = i < one.descriptor.layout_tag.size() && one.descriptor.layout_tag[i] == 'f';
    one.shape.push_back(positions ? 1 : static_cast<std::size_t>(one.descriptor.shape[i]));
  }
  one.frame_bytes = rows.frame_bytes / rows.streams;
  one.streams = one.stream_stride = one.channel_stride = 0;
  return one;
}

std::unique_ptr<WareRunner> load_ware(const std::string& model_path, const std::string& ware) {
  check_regular_file(model_path, "the model");
  auto w = std::make_unique<WareRunner>();
  w->ware = ware;
  w->model = load_model(model_path, ware);
  Runner& runner = *w->model.runner;
  const RunPlan plan = make_run_plan(runner);
  w->description = plan.description;
  w->streams = streams(runner);
  w->inferences = plan.mode == "frame";
  for (const OperatorDescription& op : w->description.operators) w->started = w->started || op.start_step > 0;
  const std::string input = input_name(plan.io);
  w->input = plan.access(runner, input);
  const auto not_rows = [&](const TensorAccess& access) {
    return std::runtime_error("the model advances " + std::to_string(w->streams) + " parallel streams, but '" +
                              printable(access.name) + "' is not " + std::to_string(w->streams) +
                              " rows of a CPU copy (" + npy::shape_text(access.shape) + " on " +
                              device_name(access.device) + ")");
  };
  if (w->streams > 1) {
    if (w->input.streams != static_cast<std::size_t>(w->streams)) throw not_rows(w->input);
    w->rows = w->input;
    w->input = one_stream(w->rows);
  }
  w->onnx_inputs = onnx::stored_io_shapes(runner, /*outputs=*/false);
  const bool frame_model = !w->onnx_inputs.empty() && w->onnx_inputs.front().shape.size() == 3;
  for (const GraphTensor& output : plan.io.outputs) {
    TensorAccess access = plan.access(runner, output.name);
    if (w->streams > 1 && (access.streams != static_cast<std::size_t>(w->streams) ||
                           access.dtype != npy::DType::Float32)) {
      throw not_rows(access);
    }
    OutputLayout layout;
    layout.name = output.name;
    layout.frame = access.frame_bytes / (access.dtype == npy::DType::Int16 ? 2 : 4) /
                   static_cast<std::size_t>(w->streams);
    layout.classes = layout.frame;
    for (const onnx::IoTensor& o : plan.onnx_outputs) {
      if (o.name != output.name || !frame_model || o.shape.size() != 3 || o.shape[0] != 1 || o.shape[2] <= 1) continue;
      const std::size_t c = static_cast<std::size_t>(o.shape[1]), l = static_cast<std::size_t>(o.shape[2]);
      if (c * l == layout.frame) {
        layout.classes = c;
        layout.frames = l;
      }
    }
    if (layout.frame == 0) throw std::runtime_error("output '" + output.name + "' has no values");
    w->outputs.push_back(access);
    w->layouts.push_back(layout);
  }
  return w;
}

std::vector<Series> run_ware(WareRunner& w, const npy::Array& input, std::size_t steps) {
  Runner& runner = *w.model.runner;
  const std::string mismatch =
      input_mismatch(w.input, npy::dtype_name(input.dtype), input.shape, static_cast<int>(steps));
  if (!mismatch.empty()) throw std::runtime_error(mismatch);
  if (w.used && !w.inferences) reset(runner);
  w.used = true;
  std::vector<npy::Array> arrays(w.outputs.size());
  std::vector<RunOutput> outputs;
  for (std::size_t i = 0; i < w.outputs.size(); ++i) {
    arrays[i].dtype = w.outputs[i].dtype;
    arrays[i].shape = run_shape(w.outputs[i], static_cast<int>(steps));
    arrays[i].data.resize(w.outputs[i].frame_bytes * steps);
    outputs.push_back({w.outputs[i], arrays[i].data.data()});
  }
  run_steps(runner, device_of_ware(w.ware), static_cast<int>(steps), {{w.input, input.data.data()}}, outputs);
  std::vector<Series> series;
  for (std::size_t i = 0; i < w.outputs.size(); ++i) series.push_back(to_series(w.layouts[i], to_doubles(arrays[i]), steps));
  return series;
}

std::vector<Series> reference_files(const std::string& dir, const std::string& file,
                                    const std::vector<OutputLayout>& layouts, std::size_t steps) {
  std::vector<Series> out;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const OutputLayout& layout = layouts[i];
    const std::string path =
        layouts.size() == 1 ? dir + "/" + base_name(file) : dir + "/" + layout.name + "/" + base_name(file);
    const std::size_t expected = layout.frame * steps;
    auto wrong_shape = [&](const std::vector<std::size_t>& shape) {
      return std::runtime_error("reference " + path + " is " + npy::shape_text(shape) + "; output '" + layout.name +
                                "' over " + std::to_string(steps) + " steps has " + std::to_string(expected) +
                                " values (" + std::to_string(steps) + " x " + std::to_string(layout.frame) + ")");
    };
    // The header first: a file of the wrong shape or size is refused unread.
    const npy::Array array = load_array(path, "the reference", [&](const NpyPeek& peek) {
      if (peek.elements() != expected || peek.shape.empty() || peek.shape.front() != steps) throw wrong_shape(peek.shape);
    });
    if (array.element_count() != expected || array.shape.empty() || array.shape.front() != steps) {
      throw wrong_shape(array.shape);
    }
    out.push_back(to_series(layout, to_doubles(array), steps));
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
std::vector<Series> reference_onnx(const std::string& onnx_path, const WareRunner& model, const npy::Array& input,
                                   std::size_t steps) {
  const std::vector<onnx::IoTensor>& io = model.onnx_inputs;
  if (io.empty()) throw std::runtime_error("an onnx: reference needs an imported model");
  check_regular_file(onnx_path, "the ONNX reference");
  const bool stream = io.front().shape.size() == 2;
  const std::vector<double> x = to_doubles(input);
  const std::size_t frame = x.size() / steps;
  std::vector<std::vector<double>> raw;  // per output, per inference C-major as the model gives them
  for (const OutputLayout& layout : model.layouts) raw.emplace_back(layout.frame * steps, 0.0);
  auto place = [&](const std::vector<onnx::ReferenceOutput>& got, std::size_t step, int delay) {
    for (std::size_t i = 0; i < model.layouts.size(); ++i) {
      const OutputLayout& layout = model.layouts[i];
      std::vector<double>& r = raw[i];
      const auto match = std::find_if(got.begin(), got.end(),
                                      [&](const onnx::ReferenceOutput& o) { return o.name == layout.name; });
      if (match == got.end()) throw std::runtime_error("the ONNX model has no output '" + layout.name + "'");
      const std::size_t length = static_cast<std::size_t>(match->length);
      if (stream) {
        if (static_cast<std::size_t>(match->channels) != layout.frame) {
          throw std::runtime_error("ONNX output '" + layout.name + "' has " + std::to_string(match->channels) +
                                   " channels, the model's " + std::to_string(layout.frame) + " values per step");
        }
        for (std::size_t t = static_cast<std::size_t>(delay); t < steps; ++t) {
          for (std::size_t c = 0; c < layout.frame; ++c) {
            r[t * layout.frame + c] = match->values[c * length + (t - static_cast<std::size_t>(delay))];
          }
        }
      } else {
        if (match->values.size() != layout.frame) {
          throw std::runtime_error("ONNX output '" + layout.name + "' has " + std::to_string(match->values.size()) +
                                   " values, the model's " + std::to_string(layout.frame) + " per step");
        }
        std::copy(match->values.begin(), match->values.end(),
                  r.begin() + static_cast<std::ptrdiff_t>(step * layout.frame));
      }
    }
  };
  if (stream) {
    std::vector<float> sequence(x.size());
    for (std::size_t t = 0; t < steps; ++t) {
      for (std::size_t c = 0; c < frame; ++c) sequence[c * steps + t] = static_cast<float>(x[t * frame + c]);
    }
    place(onnx::reference_run(onnx_path, onnx::Mode::Stream, sequence, static_cast<int>(steps)), 0,
          stream_delay(onnx_path));
  } else {
    const int length = static_cast<int>(io.front().shape.back());
    for (std::size_t n = 0; n < steps; ++n) {
      const std::vector<float> one(x.begin() + static_cast<std::ptrdiff_t>(n * frame),
                                   x.begin() + static_cast<std::ptrdiff_t>((n + 1) * frame));
      place(onnx::reference_run(onnx_path, onnx::Mode::Frame, one, length), n, 0);
    }
  }
  std::vector<Series> out;
  for (std::size_t i = 0; i < model.layouts.size(); ++i) out.push_back(to_series(model.layouts[i], std::move(raw[i]), steps));
  return out;
}

// Smoothed posteriors of a series (steps x classes).
std::vector<double> smoothed(const Series& s, int smooth) {
  PosteriorSmoother smoother(s.classes, smooth);
  std::vector<double> out(s.values.size());
  for (std::size_t t = 0; t < s.steps; ++t) {
    const std::vector<double>& p = smoother.push(&s.values[t * s.classes]);
    std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(t * s.classes));
  }
  return out;
}

std::vector<Detection> detect(const std::vector<double>& posteriors, std::size_t classes,
                              const std::vector<bool>& keywords, const EvaluateOptions& options) {
  Trigger trigger(keywords, options.thresholds,
                  refractory_steps(options.refractory_ms, options.step_seconds * 1000.0));
  std::vector<Detection> out;
  const std::size_t steps = posteriors.size() / classes;
  for (std::size_t t = 0; t < steps; ++t) {
    const int k = trigger.step(&posteriors[t * classes]);
    if (k < 0) continue;
    Detection d;
    d.step = static_cast<std::int64_t>(t);
    d.time_s = static_cast<double>(t) * options.step_seconds;
    d.keyword = k;
    d.score = posteriors[t * classes + static_cast<std::size_t>(k)];
    if (static_cast<std::size_t>(k) < options.classes.size()) d.name = options.classes[static_cast<std::size_t>(k)];
    out.push_back(d);
  }
  return out;
}

OutputResult compare(const Series& s, const Series& ref, const std::string& ware, const EvaluateOptions& options,
                     const FileTask& task) {
  OutputResult r;
  r.output = s.name;
  r.ware = ware;
  r.steps = static_cast<std::int64_t>(s.steps);
  r.classes = static_cast<std::int64_t>(s.classes);
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    if (!std::isfinite(s.values[i])) ++r.non_finite;
    r.signal += ref.values[i] * ref.values[i];
    r.noise += (s.values[i] - ref.values[i]) * (s.values[i] - ref.values[i]);
  }
  for (std::size_t t = 0; t < s.steps; ++t) {
    const std::size_t at = t * s.classes;
    if (arg_max(&s.values[at], s.classes) == arg_max(&ref.values[at], s.classes)) ++r.top1_agree;
  }
  r.decision = static_cast<int>(arg_max(&s.values[(s.steps - 1) * s.classes], s.classes));
  if (options.detects()) {
    const std::vector<bool> keywords = keyword_classes(options, s.classes);
    const std::vector<double> p = smoothed(s, options.smooth);
    if (!options.thresholds.empty()) r.detections = detect(p, s.classes, keywords, options);
    if (options.sweep || options.target_fa_per_hour > 0) {
      r.sweep = sweep_file(p, s.classes, keywords, refractory_steps(options.refractory_ms, options.step_seconds * 1000.0),
                           options.step_seconds, task.label, task.marks, options.hit_window_ms / 1000.0);
    }
  }
  return r;
}

bool has_non_finite(const npy::Array& a) {
  if (a.dtype != npy::DType::Float32) return false;
  const std::size_t n = a.element_count();
  // A float is NaN or infinite when its exponent bits are all ones: one
  // pass over the bits without a branch per value.
  std::uint32_t all_ones = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, a.data.data() + 4 * i, 4);
    all_ones |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
  }
  return all_ones != 0;
}

// A file's outputs on every ware and the reference.
struct Evaluated {
  std::size_t steps = 0;
  bool non_finite = false;
  std::vector<std::vector<Series>> wares;  // per option ware
  std::vector<Series> reference;
};

// A file's result from its evaluation (`evaluated` throws: the file's error).
FileResult result_of(const EvaluateOptions& options, const FileTask& task,
                     const std::function<const Evaluated&()>& evaluated) {
  FileResult result;
  result.name = task.path;
  result.label = task.label;
  try {
    const Evaluated& e = evaluated();
    result.steps = static_cast<std::int64_t>(e.steps);
    result.non_finite_input = e.non_finite;
    const Series& first = e.wares.front().front();
    if (!options.classes.empty() && options.classes.size() != first.classes &&
        (task.label >= 0 || options.detects())) {
      throw std::runtime_error(std::string(options.labels.empty() ? "the model's metadata" : "the label file") +
                               " names " + std::to_string(options.classes.size()) + " classes; output '" +
                               first.name + "' has " + std::to_string(first.classes) + " values per step");
    }
    if (task.label >= 0 && static_cast<std::size_t>(task.label) >= first.classes) {
      throw std::runtime_error("label " + std::to_string(task.label) + " is outside output '" + first.name + "' (" +
                               std::to_string(first.classes) + " values per step)");
    }
    for (const WordMark& m : task.marks) {
      if (m.keyword < 0 || static_cast<std::size_t>(m.keyword) >= first.classes) {
        throw std::runtime_error("a marked word's class " + std::to_string(m.keyword) + " is outside output '" +
                                 first.name + "'");
      }
    }
    for (std::size_t w = 0; w <= e.wares.size(); ++w) {
      const std::vector<Series>& outputs = w < e.wares.size() ? e.wares[w] : e.reference;
      const std::string ware = w < e.wares.size() ? options.wares[w] : kReferenceWare;
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        result.outputs.push_back(compare(outputs[i], e.reference[i], ware, options, task));
      }
    }
  } catch (const std::exception& e) {
    result.outputs.clear();
    result.error = e.what();
  }
  return result;
}


}  // namespace

double OutputResult::sqnr_db() const {
  if (noise == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

struct FileEvaluator::State {
  EvaluateOptions options;
  std::map<std::string, std::unique_ptr<WareRunner>> runners;

  WareRunner& runner(const std::string& ware) {
    auto& slot = runners[ware];
    if (!slot) slot = load_ware(options.model, ware);
    return *slot;
  }

  // The reference ware of a "ware:W" reference, else empty.
  std::string reference_ware() const {
    return options.reference.compare(0, 5, "ware:") == 0 ? options.reference.substr(5) : std::string();
  }

  // A file's input, checked against what one stream of the model takes.
  npy::Array read_input(const FileTask& task) {
    // The header first: a file of the wrong size, or of a shape the model
    // does not take, is refused before its payload is read.
    npy::Array input = load_array(task.path, "the input", [&](const NpyPeek& peek) {
      if (peek.shape.empty() || peek.shape.front() == 0 ||
          peek.shape.front() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return;
      }
      const std::string mismatch = input_mismatch(runner(options.wares.front()).input, peek.dtype, peek.shape,
                                                  static_cast<int>(peek.shape.front()));
      if (!mismatch.empty()) throw std::runtime_error(mismatch);
    });
    if (input.shape.empty()) throw std::runtime_error("the array is 0-d; it needs a leading step axis");
    const std::size_t steps = input.shape.front();
    if (steps == 0) throw std::runtime_error("the array has no steps");
    if (steps > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      throw std::runtime_error("the array has too many steps");
    }
    return input;
  }

  // The reference of a file whose wares have run: the reference ware's run
  // (`reference`, when the reference is a ware), the ONNX float model's or
  // the reference files.
  void add_reference(Evaluated& e, const FileTask& task, const npy::Array& input, std::vector<Series> reference) {
    WareRunner& first = runner(options.wares.front());
    if (!reference_ware().empty()) {
      e.reference = std::move(reference);
    } else if (options.reference.compare(0, 5, "onnx:") == 0) {
      e.reference = reference_onnx(options.reference.substr(5), first, input, e.steps);
    } else {
      e.reference = reference_files(options.reference, task.path, first.layouts, e.steps);
    }
  }

  Evaluated run(const FileTask& task) {
    if (runner(options.wares.front()).streams > 1) {
      Evaluated out;
      std::exception_ptr failed;
      run_streams({task}, [&](std::size_t, Evaluated* e, std::exception_ptr error) {
        if (e) out = std::move(*e);
        failed = error;
      });
      if (failed) std::rethrow_exception(failed);
      return out;
    }
    const npy::Array input = read_input(task);
    Evaluated e;
    e.steps = input.shape.front();
    e.non_finite = has_non_finite(input);
    for (const std::string& ware : options.wares) e.wares.push_back(run_ware(runner(ware), input, e.steps));
    std::vector<Series> reference;
    const std::string ware = reference_ware();
    if (!ware.empty()) {
      const auto same = std::find(options.wares.begin(), options.wares.end(), ware);
      // A ware's run is the same from a fresh state wherever it is made:
      // the reference on an evaluated ware is that ware's run.
      reference = same != options.wares.end() ? e.wares[static_cast<std::size_t>(same - options.wares.begin())]
                                              : run_ware(runner(ware), input, e.steps);
    }
    add_reference(e, task, input, std::move(reference));
    return e;
  }

  // The files on a model of B parallel streams: up to B in flight, file k on
  // a stream of its own; the wares (and a reference ware) step together,
  // one frame of every busy stream per step, idle streams fed zeros and
  // their outputs dropped. A stream whose file ends is reset alone
  // (quorvex::reset(runner, stream)) before it takes the next file, so each
  // file starts from the model's initial state as on a one-stream model. A
  // model with operators that start later than the first step counts steps
  // per file: its files go one at a time, from a whole reset.
  using StreamDone = std::function<void(std::size_t, Evaluated*, std::exception_ptr)>;
  void run_streams(const std::vector<FileTask>& tasks, const StreamDone& done) {
    std::vector<WareRunner*> lanes;
    for (const std::string& ware : options.wares) lanes.push_back(&runner(ware));
    std::vector<std::size_t> ware_lane(options.wares.size());
    for (std::size_t i = 0; i < ware_lane.size(); ++i) ware_lane[i] = i;
    std::size_t reference_lane = lanes.size();
    const std::string reference = reference_ware();
    if (!reference.empty()) {
      const auto same = std::find(options.wares.begin(), options.wares.end(), reference);
      if (same != options.wares.end()) {
        reference_lane = static_cast<std::size_t>(same - options.wares.begin());
      } else {
        lanes.push_back(&runner(reference));
      }
    }
    const std::size_t streams = static_cast<std::size_t>(lanes.front()->streams);
    for (const WareRunner* lane : lanes) {
      if (static_cast<std::size_t>(lane->streams) != streams || lane->layouts.size() != lanes.front()->layouts.size()) {
        throw std::runtime_error("the model's parallel streams differ between wares");
      }
    }
    bool one_at_a_time = false;
    for (const WareRunner* lane : lanes) one_at_a_time = one_at_a_time || lane->started;
    const std::size_t in_flight = one_at_a_time ? 1 : streams;
    const std::size_t channels = lanes.front()->rows.shape.back();

    struct Slot {
      std::size_t task = 0;
      bool busy = false;
      bool dirty = false;  // has run since the stream's start
      npy::Array input;
      std::size_t steps = 0, at = 0;
      std::vector<std::vector<std::vector<double>>> values;  // per lane, per output: steps x values
    };
    std::vector<Slot> slots(streams);
    std::size_t next = 0;
    int step = 0;  // the step the runners count (per file when one at a time)
    for (WareRunner* lane : lanes) {
      if (lane->used) reset(*lane->model.runner);
      lane->used = false;
    }

    const auto reset_stream = [&](std::size_t b) {
      for (WareRunner* lane : lanes) {
        if (one_at_a_time) {
          reset(*lane->model.runner);
        } else {
          reset(*lane->model.runner, static_cast<int>(b));
        }
      }
      if (one_at_a_time) step = 0;
    };
    // The next file that reads into a busy stream; files that cannot be read
    // are done with their error.
    const auto fill = [&](std::size_t b) {
      Slot& slot = slots[b];
      while (next < tasks.size()) {
        const std::size_t index = next++;
        try {
          slot.input = read_input(tasks[index]);
        } catch (...) {
          done(index, nullptr, std::current_exception());
          continue;
        }
        if (slot.dirty) reset_stream(b);
        slot.task = index;
        slot.busy = true;
        slot.dirty = false;
        slot.steps = slot.input.shape.front();
        slot.at = 0;
        slot.values.assign(lanes.size(), {});
        for (std::size_t l = 0; l < lanes.size(); ++l) {
          for (const OutputLayout& layout : lanes[l]->layouts) {
            slot.values[l].emplace_back();
            slot.values[l].back().reserve(slot.steps * layout.frame);
          }
        }
        return;
      }
    };
    const auto finish = [&](std::size_t b) {
      Slot& slot = slots[b];
      slot.busy = false;
      Evaluated e;
      std::exception_ptr error;
      try {
        e.steps = slot.steps;
        e.non_finite = has_non_finite(slot.input);
        std::vector<std::vector<Series>> series(lanes.size());
        for (std::size_t l = 0; l < lanes.size(); ++l) {
          for (std::size_t o = 0; o < lanes[l]->layouts.size(); ++o) {
            series[l].push_back(to_series(lanes[l]->layouts[o], std::move(slot.values[l][o]), slot.steps));
          }
        }
        for (std::size_t w : ware_lane) e.wares.push_back(series[w]);
        add_reference(e, tasks[slot.task], slot.input,
                      reference_lane < lanes.size() ? std::move(series[reference_lane]) : std::vector<Series>{});
      } catch (...) {
        error = std::current_exception();
      }
      slot.input = npy::Array{};
      done(slot.task, error ? nullptr : &e, error);
    };

    for (std::size_t b = 0; b < in_flight; ++b) fill(b);
    std::vector<float> row(channels);
    std::vector<std::size_t> ended_now;
    for (;;) {
      bool any = false;
      for (const Slot& slot : slots) any = any || slot.busy;
      if (!any) break;
      try {
        for (std::size_t l = 0; l < lanes.size(); ++l) {
          WareRunner& lane = *lanes[l];
          Runner& r = *lane.model.runner;
          const TensorAccess& in = lane.rows;
          float* data = reinterpret_cast<float*>(r.get_tensor_data_ptr(in.name, in.device));
          for (std::size_t b = 0; b < streams; ++b) {
            const Slot& slot = slots[b];
            if (slot.busy) {
              std::memcpy(row.data(), slot.input.data.data() + slot.at * channels * sizeof(float),
                          channels * sizeof(float));
            } else {
              std::fill(row.begin(), row.end(), 0.0f);
            }
            for (std::size_t c = 0; c < channels; ++c) data[b * in.stream_stride + c * in.channel_stride] = row[c];
          }
          r.set_tensor_current_device(in.name, in.device);
          r.execute(step, device_of_ware(lane.ware));
          lane.used = true;
          for (std::size_t o = 0; o < lane.outputs.size(); ++o) {
            const TensorAccess& out = lane.outputs[o];
            r.tensor_on_device(out.name, out.device);
            const float* values = reinterpret_cast<const float*>(r.get_tensor_data_ptr(out.name, out.device));
            const std::size_t width = lane.layouts[o].frame;
            for (std::size_t b = 0; b < streams; ++b) {
              if (!slots[b].busy) continue;
              std::vector<double>& into = slots[b].values[l][o];
              for (std::size_t c = 0; c < width; ++c) {
                into.push_back(values[b * out.stream_stride + c * out.channel_stride]);
              }
            }
          }
        }
      } catch (...) {
        // The step failed for every file in flight: each gets the error, and
        // every stream starts afresh for the files that follow.
        const std::exception_ptr error = std::current_exception();
        for (Slot& slot : slots) {
          if (!slot.busy) continue;
          slot.busy = false;
          slot.input = npy::Array{};
          done(slot.task, nullptr, error);
        }
        for (WareRunner* lane : lanes) reset(*lane->model.runner);
        for (Slot& slot : slots) slot.dirty = false;
        step = 0;
        for (std::size_t b = 0; b < in_flight; ++b) fill(b);
        continue;
      }
      ++step;
      std::vector<std::size_t>& ended = ended_now;  // streams whose file ended at this step
      ended.clear();
      for (std::size_t b = 0; b < streams; ++b) {
        Slot& slot = slots[b];
        slot.dirty = true;
        if (!slot.busy || ++slot.at < slot.steps) continue;
        finish(b);
        ended.push_back(b);
      }
      if (ended.empty()) continue;
      bool going_on = false;
      for (const Slot& slot : slots) going_on = going_on || slot.busy;
      if (!going_on) {
        // Every stream ended or idles (clips of one length end together):
        // one reset of the whole runner instead of one per stream.
        for (WareRunner* lane : lanes) reset(*lane->model.runner);
        for (Slot& slot : slots) slot.dirty = false;
        step = 0;
        for (std::size_t b = 0; b < in_flight; ++b) fill(b);
      } else {
        for (std::size_t b : ended) fill(b);
      }
    }
  }
};

FileEvaluator::FileEvaluator(EvaluateOptions options) : m_state(std::make_unique<State>()) {
  m_state->options = std::move(options);
}

FileEvaluator::~FileEvaluator() = default;

std::size_t FileEvaluator::runners_loaded() const { return m_state->runners.size(); }

FileResult FileEvaluator::evaluate(const FileTask& task) {
  Evaluated e;
  return result_of(m_state->options, task, [&]() -> const Evaluated& {
    e = m_state->run(task);
    return e;
  });
}

void FileEvaluator::evaluate(const std::vector<FileTask>& tasks,
                             const std::function<void(std::size_t, FileResult)>& done) {
  bool streams = false;
  try {
    streams = m_state->runner(m_state->options.wares.front()).streams > 1;
  } catch (const std::exception&) {
    // Each file says what is wrong with the model, as evaluate(task) does.
  }
  if (!streams) {
    for (std::size_t i = 0; i < tasks.size(); ++i) done(i, evaluate(tasks[i]));
    return;
  }
  std::vector<bool> reported(tasks.size(), false);
  const auto handed = [&](std::size_t index, Evaluated* e, std::exception_ptr error) {
    reported[index] = true;
    done(index, result_of(m_state->options, tasks[index], [&]() -> const Evaluated& {
           if (error) std::rethrow_exception(error);
           return *e;
         }));
  };
  try {
    m_state->run_streams(tasks, handed);
  } catch (const std::exception&) {
    // A fault outside any one file's steps (a reference ware's model that
    // does not load): the files not yet done get it.
    const std::exception_ptr error = std::current_exception();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (!reported[i]) handed(i, nullptr, error);
    }
  }
}

Trace FileEvaluator::trace(const FileTask& task) {
  const EvaluateOptions& options = m_state->options;
  const Evaluated e = m_state->run(task);
  Trace trace;
  trace.file = task.path;
  trace.marks = task.marks;
  for (std::size_t w = 0; w <= e.wares.size(); ++w) {
    const Series& s = w < e.wares.size() ? e.wares[w].front() : e.reference.front();
    trace.series.push_back(w < e.wares.size() ? options.wares[w] : kReferenceWare);
    const std::vector<bool> keywords = keyword_classes(options, s.classes);
    const std::vector<double> p = smoothed(s, options.smooth);
    std::vector<float> best(s.steps, 0.0f);
    for (std::size_t t = 0; t < s.steps; ++t) {
      double top = 0.0;
      for (std::size_t k = 0; k < s.classes; ++k) {
        if (keywords[k]) top = std::max(top, p[t * s.classes + k]);
      }
      best[t] = static_cast<float>(top);
    }
    trace.keyword.push_back(std::move(best));
    trace.detections.push_back(options.thresholds.empty() ? std::vector<Detection>{}
                                                          : detect(p, s.classes, keywords, options));
  }
  return trace;
}

FileResult evaluate_file(const EvaluateOptions& options, const FileTask& task) {
  FileEvaluator evaluator(options);
  return evaluator.evaluate(task);
}

}  // namespace host
}  // namespace quorvex
