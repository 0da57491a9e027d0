// Keyword spotting over a stream model that carries its front end and its
// classes in its metadata ("frontend", "classes", "keywords" and, when an
// evaluation chose them, "operating_points"): audio in, detections out,
// shared by `quorvex spot` and quorvex.audio.Spotter.
//
// "operating_points" is a list of {"fa_per_hour": F, "threshold": T or
// {KEYWORD: T, ...}, "smooth": N, "frr": R, "ware": W}: thresholds measured
// to give F false alarms per hour (and R false rejections) on the maker's
// data; a target of X false alarms per hour picks the point with the largest
// F not above X.
#pragma once

#include "audio_frontend.h"
#include "detect.h"

#include <quorvex/runner.h>
#include <quorvex/types.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

// A model that cannot spot (no front end or classes in its metadata, shapes
// that do not fit them) or options that do not fit the model.
class SpotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The metadata keys of a spotting model as one JSON object's text, for
// onnx::ImportOptions::metadata: "classes" and, as "keywords", those not
// starting with '_'; "frontend" (checked, completed with the defaults);
// "operating_points". `frontend` and `operating_points` are JSON texts, each
// may be empty (left out). Throws SpotError naming what is wrong.
std::string spot_metadata(const std::vector<std::string>& classes, const std::string& frontend,
                          const std::string& operating_points);

// Checks spot_metadata's keys against the model: as many classes as the
// output has values per step, as many bands as the input. Throws SpotError.
void check_spot_metadata(const Runner& runner, const std::string& spot_json);

// Class names from a file: names separated by white space or lines, an
// optional leading "classes:", '#' comments. Throws SpotError naming the file.
std::vector<std::string> read_class_names(const std::string& path);

// A JSON text given either inline (starting with '{' or '[') or as a file
// name; `what` names it in errors.
std::string json_argument(const std::string& text, const std::string& what);

// Options that do not fit the model (a threshold for a class it lacks, a
// value outside (0, 1]): a usage error of the caller.
class SpotOptionError : public SpotError {
 public:
  using SpotError::SpotError;
};

struct SpotOptions {
  // "T" for every keyword, "KEYWORD=T,..." (keywords not named never fire)
  // or both ("0.8,no=0.9"), as detect.h's parse_thresholds reads it; empty:
  // `target_fa_per_hour` picks a stored operating point (0: the one for 1
  // false alarm per hour).
  std::string threshold;
  double target_fa_per_hour = 0.0;
  int smooth = 0;  // steps of the moving average; 0: the operating point's, else 1
};

struct SpotDetection {
  double time = 0.0;        // seconds of audio when it fired (the end of the frame's window)
  std::string keyword;
  double score = 0.0;       // the keyword's smoothed posterior
  std::int64_t step = 0;
};

class Spotter {
 public:
  // Reads the model's metadata and tensors; throws SpotError for a model that
  // cannot spot or options that do not fit it.
  Spotter(Runner& runner, DeviceType device, const SpotOptions& options);
  ~Spotter();

  // Takes samples at the front end's rate (floats, full scale 1) and returns
  // the detections they complete, in order.
  std::vector<SpotDetection> feed(const float* samples, std::size_t count);
  // A fresh stream: the front end's samples, the model's state and the
  // detector's history go back to the start.
  void reset();

  int sample_rate() const { return m_frontend.options().sample_rate; }
  const std::vector<std::string>& classes() const { return m_classes; }
  // Per class the threshold in use (keywords only; 0 for the others).
  const std::vector<double>& thresholds() const { return m_thresholds; }
  int smooth() const { return m_smooth; }
  // Steps run and seconds of audio taken since the start.
  std::int64_t steps() const { return m_step; }
  double seconds() const { return static_cast<double>(m_samples) / sample_rate(); }

 private:
  Runner& m_runner;
  DeviceType m_device;
  LogMel m_frontend;
  std::vector<std::string> m_classes;
  std::vector<double> m_thresholds;
  int m_smooth = 1;
  std::string m_input, m_output;
  DeviceType m_input_device = DeviceType::DNNL, m_output_device = DeviceType::DNNL;
  std::size_t m_input_values = 0, m_output_values = 0;
  std::unique_ptr<Detector> m_detector;  // detect.h's rule
  std::vector<float> m_frames;
  std::int64_t m_step = 0;
  std::int64_t m_samples = 0;
};

}  // namespace host
}  // namespace quorvex
