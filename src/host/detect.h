// Keyword detection on a classifier's outputs, one step at a time: the rule
// that `quorvex evaluate` scores and `quorvex spot` runs live.
//
// Per step the model gives one value per class (logits). The detector
//   1. takes their softmax (the class posteriors of that step),
//   2. averages each class's posterior over the last `smooth` steps (fewer
//      at the start of a stream, so the first step is its own average),
//   3. fires when it is armed and some keyword's smoothed posterior is at or
//      above that keyword's threshold: the detection names the keyword with
//      the largest smoothed posterior among those at or above theirs, with
//      that posterior as its score, at that step;
//   4. then stays disarmed until every keyword's smoothed posterior is below
//      its threshold again AND `refractory_steps` steps have passed since the
//      detection, so that one spoken word gives one detection however long
//      its posterior stays high or however it jitters around the threshold.
// Classes that are no keywords (names starting with '_', e.g. "_unknown_",
// "_silence_", or those left out of the model's "keywords" list) never fire.
// A step whose values are not all finite gives NaN posteriors for the
// `smooth` steps whose window holds it: they fire nothing and do not re-arm.
//
// The detector holds no reference to a model or runner: feed it any output
// array, from a live stream or a file. It is not thread-safe (one per
// stream). Everything here throws std::invalid_argument for bad parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

// The parameters of a Detector.
struct DetectorOptions {
  // Class names in output order; may be empty, then classes are named by
  // their index ("0", "1", ...) and `keywords` must be given.
  std::vector<std::string> classes;
  // Per class: whether it may fire. Empty: every named class whose name does
  // not start with '_' (see keyword_mask).
  std::vector<bool> keywords;
  // Per class threshold on the smoothed posterior, in (0, 1]. Empty: none
  // (the detector only computes posteriors and never fires). Non-keywords'
  // entries are ignored.
  std::vector<double> thresholds;
  int smooth = 1;                       // steps of the moving average, >= 1
  double step_ms = 10.0;                // duration of one step, > 0
  std::int64_t refractory_steps = 50;   // see rule 4 above, >= 0
  // The class count; 0: classes.size(). Needed when classes is empty.
  std::size_t class_count = 0;
};

// One detection.
struct Detection {
  std::int64_t step = 0;   // the step at which it fired (0 = the stream's first)
  double time_s = 0.0;     // step * step_ms / 1000 (the time at which that step's frame starts)
  int keyword = -1;        // class index
  std::string name;        // the class's name (its index as text when unnamed)
  double score = 0.0;      // the keyword's smoothed posterior at that step
};

// Softmax of each step's values, averaged over the last `smooth` steps.
// O(classes) per step; holds `smooth` steps of posteriors.
class PosteriorSmoother {
 public:
  PosteriorSmoother(std::size_t classes, int smooth);
  // One step's values (logits, `classes()` of them); returns the smoothed
  // posteriors, valid until the next push or reset.
  const std::vector<double>& push(const float* values);
  const std::vector<double>& push(const double* values);
  void reset();
  std::size_t classes() const { return m_classes; }
  int smooth() const { return m_smooth; }

 private:
  template <class T>
  const std::vector<double>& push_values(const T* values);
  std::size_t m_classes;
  int m_smooth;
  std::vector<double> m_window;     // smooth x classes posteriors, a ring
  std::vector<double> m_sum;        // finite sum per class over the window
  std::vector<int> m_bad;           // steps in the window with a non-finite value (per ring slot)
  int m_bad_count = 0;
  std::int64_t m_steps = 0;
  std::vector<double> m_step;       // this step's posteriors
  std::vector<double> m_out;        // the smoothed posteriors
};

// Rules 3 and 4 on smoothed posteriors: which keyword fires at a step.
class Trigger {
 public:
  // keywords and thresholds: one entry per class.
  Trigger(std::vector<bool> keywords, std::vector<double> thresholds, std::int64_t refractory_steps);
  // The class that fires at this step, or -1.
  int step(const double* posteriors);
  void reset();
  bool armed() const { return m_armed; }

 private:
  std::vector<bool> m_keywords;
  std::vector<double> m_thresholds;
  std::int64_t m_refractory;
  bool m_armed = true;
  std::int64_t m_since = 0;  // steps since the last detection
};

// The whole rule with names and times.
class Detector {
 public:
  explicit Detector(DetectorOptions options);
  // Feeds one step's output values (`class_count()` of them). Returns true
  // and fills *detection when a keyword fires at this step.
  bool step(const float* values, Detection* detection);
  bool step(const double* values, Detection* detection);
  // Feeds `steps` steps of values back to back; returns their detections.
  std::vector<Detection> run(const float* values, std::size_t steps);
  // Back to a fresh stream's start (step 0, armed, empty averages).
  void reset();

  std::size_t class_count() const { return m_smoother.classes(); }
  std::int64_t steps() const { return m_steps; }            // steps fed since the start
  const std::vector<double>& posteriors() const { return m_last; }  // the last step's smoothed posteriors
  // The largest smoothed keyword posterior of the last step (0 before any).
  double keyword_score() const;
  const DetectorOptions& options() const { return m_options; }

 private:
  template <class T>
  bool step_values(const T* values, Detection* detection);
  DetectorOptions m_options;
  PosteriorSmoother m_smoother;
  Trigger m_trigger;
  std::int64_t m_steps = 0;
  std::vector<double> m_last;
};

// Which classes are keywords: with `keywords` (the model's "keywords"
// metadata) non-empty, the classes named there; otherwise every class whose
// name does not start with '_'. Throws when `keywords` names a class that
// `classes` lacks. Unnamed classes (count > classes.size()) are keywords
// only when `classes` is empty and `keywords` too (callers refuse that case
// where it matters: evaluate refuses streams without class names).
std::vector<bool> keyword_mask(const std::vector<std::string>& classes, const std::vector<std::string>& keywords,
                               std::size_t count);

// Parses a threshold option: one number T for every keyword ("0.8"), or
// NAME=T pairs separated by commas ("yes=0.7,no=0.9"; keywords not listed
// never fire), or both ("0.8,no=0.9": 0.8 for the others). Each T must be
// a finite number in (0, 1]. Returns one threshold per class (0 for
// classes that never fire). Errors name `option` ("--threshold: ...").
std::vector<double> parse_thresholds(const std::string& text, const std::vector<std::string>& classes,
                                     const std::vector<bool>& keywords, const std::string& option);

// The refractory steps for a duration in milliseconds at `step_ms` per
// step (rounded up).
std::int64_t refractory_steps(double refractory_ms, double step_ms);

}  // namespace host
}  // namespace quorvex
