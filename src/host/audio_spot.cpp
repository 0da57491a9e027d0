/*
 * Attaches keyword-spotting metadata to a model and runs such a model over a stream of audio. On
 * the way in, class names, front-end parameters and operating points are validated, packed into
 * one JSON text and compared with the model's input and output sizes. On the way out, the spotter
 * rebuilds the front end from that metadata, settles thresholds and smoothing, and then sends each
 * frame through the front end, the runner and the detector in turn. Those three and the step
 * counter advance together, so they must also be reset together.
 */
#include "audio_spot.h"

#include "model.h"

#include <quorvex/describe.h>
#include <quorvex/metadata.h>
#include <quorvex/stream.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace quorvex {
namespace host {
namespace {

// The product of the dimensions: {1, 40} gives 40 and an empty shape gives 1. A negative dimension
// counts as 0, which makes the whole product 0 instead of wrapping to a huge unsigned number.
std::size_t values_of(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (std::int64_t d : shape) n *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
  return n;
}

nlohmann::json parse_json(const std::string& text, const std::string& what) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw SpotError(what + ": not JSON (" + e.what() + ")");
  }
}

// The operating points as stored: a list of objects with a numeric
// "fa_per_hour" and a "threshold" (a number in (0, 1] or an object of them).
void check_operating_points(const nlohmann::json& points, const std::vector<std::string>& keywords, bool named) {
  // `named` is false when no classes were given; there is then no list to hold the threshold names
  // against, and only their values are checked.
  if (!points.is_array()) throw SpotError("operating points: a JSON list of objects");
  for (const auto& p : points) {
    if (!p.is_object() || !p.contains("fa_per_hour") || !p["fa_per_hour"].is_number() || !p.contains("threshold")) {
      throw SpotError("operating points: each needs \"fa_per_hour\" and \"threshold\"");
    }
    auto check_value = [](const nlohmann::json& v) {
      // Written as a negated range so that whatever does not compare as inside (0, 1] is refused.
      if (!v.is_number() || !(v.get<double>() > 0 && v.get<double>() <= 1)) {
        throw SpotError("operating points: thresholds lie in (0, 1]");
      }
    };
    const auto& t = p["threshold"];
    if (t.is_object()) {
      for (const auto& [name, v] : t.items()) {
        if (named && std::find(keywords.begin(), keywords.end(), name) == keywords.end()) {
          throw SpotError("operating points: '" + name + "' is not a keyword of the model");
        }
        check_value(v);
      }
    } else {
      check_value(t);
    }
    if (p.contains("smooth") && (!p["smooth"].is_number_integer() || p["smooth"].get<long long>() < 1 ||
                                 p["smooth"].get<long long>() > 10000)) {
      throw SpotError("operating points: smooth is a whole number of steps from 1 to 10000");
    }
  }
}

}  // namespace

// Names are separated by white space, several to a line if wished, and their order is kept because
// a name's position is the index of its score in the model's output.
std::vector<std::string> read_class_names(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw SpotError(path + ": cannot open for reading");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      // A leading "classes:" label is skipped only before the first name; later on the same word
      // would count as a class.
      if (names.empty() && w == "classes:") continue;
      names.push_back(w);
    }
  }
  if (names.empty()) throw SpotError(path + ": no class names");
  return names;
}

// The first character that is not blank decides: a brace or bracket means the text is the JSON
// itself, anything else means it is a path. A file whose name begins with a bracket can be given
// as ./[name]. The content is not parsed here.
std::string json_argument(const std::string& text, const std::string& what) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) return text;
  std::ifstream in(text);
  if (!in) throw SpotError(what + ": " + text + ": cannot open for reading");
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Each argument is optional and an empty one leaves its key out, which is how later readers see
// that the model does not carry it.
std::string spot_metadata(const std::vector<std::string>& classes, const std::string& frontend,
                          const std::string& operating_points) {
  nlohmann::json meta = nlohmann::json::object();
  std::vector<std::string> keywords;
  if (!classes.empty()) {
    std::set<std::string> seen;
    for (const std::string& c : classes) {
      if (!seen.insert(c).second) throw SpotError("classes: '" + c + "' is named twice");
      // A leading underscore marks a class that is scored but is no keyword: "_noise", "yes" and
      // "no" give the keywords "yes" and "no". Keyword names in the operating points are checked
      // against this shorter list.
      if (c.rfind('_', 0) != 0) keywords.push_back(c);
    }
    meta["classes"] = classes;
    meta["keywords"] = keywords;
  }
  if (!frontend.empty()) {
    try {
      // Going through LogMelOptions and back checks the values and writes the defaults out, so the
      // stored front end keeps its meaning even if a default changes later. Only a warp of 1 and
      // an empty normalisation stay implicit.
      meta["frontend"] = to_json(log_mel_from_json(parse_json(frontend, "frontend")));
    } catch (const std::invalid_argument& e) {
      throw SpotError(std::string("frontend: ") + e.what());
    }
  }
  if (!operating_points.empty()) {
    nlohmann::json points = parse_json(operating_points, "operating points");
    check_operating_points(points, keywords, !classes.empty());
    meta["operating_points"] = points;
  }
  return meta.dump();
}

// Expects text made by spot_metadata: the keys below are read without a test for their presence,
// and to_json always writes "bands". Only the first output and the first input are compared.
void check_spot_metadata(const Runner& runner, const std::string& spot_json) {
  const nlohmann::json meta = nlohmann::json::parse(spot_json);
  const GraphIo io = graph_io(runner);
  if (meta.contains("classes")) {
    if (io.outputs.empty()) throw SpotError("classes: the model has no output");
    const std::size_t values = values_of(io.outputs.front().shape);
    if (values != meta["classes"].size()) {
      throw SpotError("classes: " + std::to_string(meta["classes"].size()) + " names for an output ('" +
                      io.outputs.front().name + "') of " + std::to_string(values) + " values per step");
    }
  }
  if (meta.contains("frontend")) {
    if (io.inputs.empty()) throw SpotError("frontend: the model has no input");
    const std::size_t values = values_of(io.inputs.front().shape);
    const std::size_t bands = meta["frontend"]["bands"].get<std::size_t>();
    if (values != bands) {
      throw SpotError("frontend: " + std::to_string(bands) + " bands for an input ('" + io.inputs.front().name +
                      "') of " + std::to_string(values) + " values per step");
    }
  }
}

namespace {

// Reading goes through the full range check again, so metadata altered since the import is refused
// here with a SpotError rather than used.
LogMelOptions frontend_of(const nlohmann::json& meta) {
  if (!meta.contains("frontend")) {
    throw SpotError("the model carries no front end (import it with --frontend)");
  }
  try {
    return log_mel_from_json(meta["frontend"]);
  } catch (const std::invalid_argument& e) {
    throw SpotError(std::string("the model's front end: ") + e.what());
  }
}

}  // namespace

// The front end has no default constructor, so it is built in the initializer list from its own
// parse of the metadata; the body parses it again for the rest. The order below matters: names and
// tensor sizes are settled before thresholds, which are matched to the class names.
Spotter::Spotter(Runner& runner, DeviceType device, const SpotOptions& options)
    : m_runner(runner),
      m_device(device),
      m_frontend(frontend_of(nlohmann::json::parse(metadata(runner)))) {
  const nlohmann::json meta = nlohmann::json::parse(metadata(runner));
  if (!meta.contains("classes") || !meta["classes"].is_array()) {
    throw SpotError("the model carries no class names (import it with --classes)");
  }
  for (const auto& c : meta["classes"]) {
    if (!c.is_string()) throw SpotError("the model's class names are not all text");
    m_classes.push_back(c.get<std::string>());
  }
  // Metadata without a "mode" key passes; only a mode that is stated and differs from "stream" is
  // refused.
  if (meta.contains("mode") && meta["mode"] != "stream") {
    throw SpotError("the model was imported in frame mode; spotting needs a stream model (import --stream)");
  }
  const GraphIo io = graph_io(runner);
  if (io.inputs.size() != 1 || io.outputs.empty()) {
    throw SpotError("the model needs one input (the front end's frames) and an output of class scores");
  }
  const RunnerDescription description = describe(runner);
  const TensorAccess in = tensor_access(runner, description, io.inputs.front().name);
  const TensorAccess out = tensor_access(runner, description, io.outputs.front().name);
  if (in.dtype != npy::DType::Float32 || out.dtype != npy::DType::Float32) {
    throw SpotError("the model's input and output need a CPU (float32) copy");
  }
  m_input = in.name;
  m_output = out.name;
  m_input_device = in.device;
  m_output_device = out.device;
  // Sizes per step in floats: 160 bytes make 40 values.
  m_input_values = in.frame_bytes / sizeof(float);
  m_output_values = out.frame_bytes / sizeof(float);
  // feed() copies m_input_values floats per frame and uses the same number as the distance between
  // frames, so a mismatch would read across frames or beyond their end.
  if (m_input_values != static_cast<std::size_t>(m_frontend.bands())) {
    throw SpotError("the front end gives " + std::to_string(m_frontend.bands()) + " bands, the input '" + m_input +
                    "' takes " + std::to_string(m_input_values) + " values per step");
  }
  if (m_output_values != m_classes.size()) {
    throw SpotError("the model names " + std::to_string(m_classes.size()) + " classes, the output '" + m_output +
                    "' gives " + std::to_string(m_output_values) + " values per step");
  }

  // The thresholds: given, or a stored operating point's.
  std::vector<std::string> keywords;
  if (meta.contains("keywords") && meta["keywords"].is_array()) {
    for (const auto& k : meta["keywords"]) {
      if (k.is_string()) keywords.push_back(k.get<std::string>());
    }
  }
  int smooth = options.smooth;
  std::string threshold = options.threshold;
  if (threshold.empty()) {
    // Without a positive target, one false alarm per hour is assumed.
    const double target = options.target_fa_per_hour > 0 ? options.target_fa_per_hour : 1.0;
    // Points into `meta`, which therefore has to outlive every use of it below.
    const nlohmann::json* chosen = nullptr;
    if (meta.contains("operating_points") && meta["operating_points"].is_array()) {
      for (const auto& p : meta["operating_points"]) {
        if (!p.is_object() || !p.contains("fa_per_hour") || !p["fa_per_hour"].is_number()) continue;
        const double fa = p["fa_per_hour"].get<double>();
        // Takes the point closest to the target from below: with points at 0.5, 1 and 5 and a
        // target of 2, the one at 1 is chosen. Of two equal rates the first stored wins.
        if (fa <= target && (chosen == nullptr || fa > (*chosen)["fa_per_hour"].get<double>())) chosen = &p;
      }
    }
    if (chosen == nullptr) {
      std::ostringstream text;
      text << target;
      throw SpotOptionError(meta.contains("operating_points")
                                ? "no stored operating point has at most " + text.str() +
                                      " false alarms per hour; give --threshold"
                                : std::string("the model stores no operating points; give --threshold"));
    }
    // The stored thresholds are turned into text so that they and a given option pass through the
    // same parser. An object becomes a list such as no=0.75,yes=0.5, in key order.
    const auto& t = (*chosen)["threshold"];
    std::ostringstream text;
    // 17 significant digits bring a double back unchanged from its text.
    text.precision(17);
    if (t.is_object()) {
      for (const auto& [name, v] : t.items()) {
        if (!v.is_number()) throw SpotError("the model's operating point: the threshold of '" + name + "' is no number");
        text << (text.tellp() > 0 ? "," : "") << name << '=' << v.get<double>();
      }
    } else if (t.is_number()) {
      text << t.get<double>();
    }
    threshold = text.str();
    // A smoothing given by the caller wins over the stored one, and 1 is used when neither exists.
    // The stored value is looked at only when the threshold came from the same operating point, as
    // the two belong together.
    if (smooth == 0 && chosen->contains("smooth") && (*chosen)["smooth"].is_number_integer()) {
      smooth = (*chosen)["smooth"].get<int>();
    }
  } else if (options.target_fa_per_hour > 0) {
    throw SpotOptionError("give either thresholds or a false-alarm target, not both");
  }
  DetectorOptions detect;
  detect.classes = m_classes;
  detect.smooth = smooth > 0 ? smooth : 1;
  // The time between two frames: a hop of 160 samples at 16000 Hz gives 10 ms.
  detect.step_ms = 1000.0 * m_frontend.options().hop / m_frontend.options().sample_rate;
  try {
    detect.keywords = keyword_mask(m_classes, keywords, m_classes.size());
  } catch (const std::invalid_argument& e) {
    throw SpotError(std::string("the model's keywords: ") + e.what());
  }
  try {
    detect.thresholds = parse_thresholds(threshold, m_classes, detect.keywords, "--threshold");
  } catch (const std::invalid_argument& e) {
    throw SpotOptionError(e.what());
  }
  m_thresholds = detect.thresholds;
  m_smooth = detect.smooth;
  try {
    m_detector = std::make_unique<Detector>(detect);
  } catch (const std::invalid_argument& e) {
    throw SpotError(e.what());
  }
}

Spotter::~Spotter() = default;

// Samples may come in pieces of any length. A piece that completes no frame runs nothing and
// returns an empty list, while its samples wait in the front end for the next call.
std::vector<SpotDetection> Spotter::feed(const float* samples, std::size_t count) {
  std::vector<SpotDetection> found;
  // push() appends, so frames of the previous call must go first or the loop would run them again.
  m_frames.clear();
  const std::size_t made = m_frontend.push(samples, count, m_frames);
  const LogMelOptions& fe = m_frontend.options();
  for (std::size_t f = 0; f < made; ++f) {
    std::memcpy(m_runner.get_tensor_data_ptr(m_input, m_input_device), m_frames.data() + f * m_input_values,
                m_input_values * sizeof(float));
    // Follows the copy above: the input was written through a raw pointer, so the runner has to be
    // told which device now holds the current values before it executes.
    m_runner.set_tensor_current_device(m_input, m_input_device);
    // The 64-bit step is capped at the largest int instead of overflowing in the cast. At 10 ms
    // per step the cap is reached after about 248 days; m_step itself goes on counting, so times
    // stay right.
    m_runner.execute(static_cast<int>(std::min<std::int64_t>(m_step, 0x7fffffff)), m_device);
    // Brings the scores to the device whose memory is read next; without it the pointer could show
    // values of an earlier step.
    m_runner.tensor_on_device(m_output, m_output_device);
    const float* scores = reinterpret_cast<const float*>(m_runner.get_tensor_data_ptr(m_output, m_output_device));
    Detection hit;
    if (m_detector->step(scores, &hit)) {
      SpotDetection d;
      d.step = m_step;
      // The end of the frame's window in seconds since the start or the last reset: step 10 with
      // hop 160 and window 400 at 16000 Hz gives 2000 / 16000 = 0.125 s.
      d.time = (static_cast<double>(m_step) * fe.hop + fe.window) / fe.sample_rate;
      d.keyword = hit.name;
      d.score = hit.score;
      found.push_back(std::move(d));
    }
    ++m_step;
  }
  // Counts the samples given, including those the front end still holds or has skipped.
  m_samples += static_cast<std::int64_t>(count);
  return found;
}

void Spotter::reset() {
  m_frontend.reset();
  m_detector->reset();
  // The qualified name is needed because inside the class plain `reset` finds only the member
  // function. Leaving out any of these resets would let the old stream leak into the scores or
  // times of the new one.
  quorvex::reset(m_runner);
  m_step = 0;
  m_samples = 0;
}

}  // namespace host
}  // namespace quorvex
