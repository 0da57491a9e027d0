/*
 * Turns a stream of per-class logits into keyword detections and parses the settings that steer
 * this. Values pass from Detector through PosteriorSmoother, which keeps a ring of softmax results
 * with running sums, to Trigger, which holds the armed state and picks the class that fires. The
 * parts count steps separately, so they have to be fed and reset together, as Detector does. The
 * free functions build what Detector's options take: the keyword mask first, since parsing
 * thresholds needs it, and the refractory time as steps. Bad parameters throw
 * std::invalid_argument, while non-finite model values do not throw but suppress firing while they
 * stay in the window.
 */
#include "detect.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace quorvex {
namespace host {
namespace {

constexpr int kMaxSmooth = 1 << 20;

std::string trimmed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A finite number in (0, 1], or throws naming the option.
double threshold_value(const std::string& text, const std::string& option) {
  // strtod also accepts "nan" and "inf" and stops quietly at trailing text, so both the end
  // pointer and finiteness are tested: "0.8x" fails on the first, "inf" on the second. Blank text
  // never reaches strtod, and the emptiness test comes first because end is then still null.
  const std::string t = trimmed(text);
  char* end = nullptr;
  const double value = t.empty() ? std::nan("") : std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(value)) {
    throw std::invalid_argument(option + ": '" + t + "' is not a number");
  }
  if (!(value > 0.0 && value <= 1.0)) {
    throw std::invalid_argument(option + ": " + t + " is outside (0, 1]");
  }
  return value;
}

}  // namespace

PosteriorSmoother::PosteriorSmoother(std::size_t classes, int smooth) : m_classes(classes), m_smooth(smooth) {
  if (classes == 0) throw std::invalid_argument("detector: no classes");
  if (smooth < 1 || smooth > kMaxSmooth) {
    throw std::invalid_argument("detector: smooth must lie in [1, " + std::to_string(kMaxSmooth) + "], got " +
                                std::to_string(smooth));
  }
  // The division comes first so that the product in the second test cannot wrap around; smooth is
  // already known to be at least 1, so it cannot divide by zero. The cap is 2^24 stored
  // posteriors: at the largest smooth, 2^20, 16 classes just fit and 17 are refused.
  if (classes > std::numeric_limits<std::size_t>::max() / 8 / static_cast<std::size_t>(smooth) ||
      classes * static_cast<std::size_t>(smooth) > (std::size_t{1} << 24)) {
    throw std::invalid_argument("detector: " + std::to_string(classes) + " classes x " + std::to_string(smooth) +
                                " steps of smoothing is too large");
  }
  m_window.assign(classes * static_cast<std::size_t>(smooth), 0.0);
  m_bad.assign(static_cast<std::size_t>(smooth), 0);
  m_sum.assign(classes, 0.0);
  m_step.assign(classes, 0.0);
  m_out.assign(classes, 0.0);
}

// m_step needs no clearing because each push overwrites it in full before reading it.
void PosteriorSmoother::reset() {
  std::fill(m_window.begin(), m_window.end(), 0.0);
  std::fill(m_bad.begin(), m_bad.end(), 0);
  std::fill(m_sum.begin(), m_sum.end(), 0.0);
  std::fill(m_out.begin(), m_out.end(), 0.0);
  m_bad_count = 0;
  m_steps = 0;
}

template <class T>
const std::vector<double>& PosteriorSmoother::push_values(const T* values) {
  // Softmax, shifted by the largest value; a non-finite value spoils the step.
  bool finite = true;
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < m_classes; ++k) {
    const double v = static_cast<double>(values[k]);
    if (!std::isfinite(v)) finite = false;
    top = std::max(top, v);
  }
  if (finite) {
    double sum = 0.0;
    // With the largest value subtracted, the biggest term is exp(0) = 1, so large logits cannot
    // overflow and the sum is at least 1, which makes the division below safe.
    for (std::size_t k = 0; k < m_classes; ++k) sum += m_step[k] = std::exp(static_cast<double>(values[k]) - top);
    for (std::size_t k = 0; k < m_classes; ++k) m_step[k] /= sum;
  } else {
    // Zeros go into the ring instead of NaN, because a NaN added to m_sum could not be subtracted
    // out again. The step is marked in m_bad instead.
    std::fill(m_step.begin(), m_step.end(), 0.0);
  }
  // The ring row this step takes over. With smooth 3, steps 0, 1 and 2 fill rows 0, 1 and 2, and
  // step 3 returns to row 0, whose old posteriors must leave the sums before they are overwritten.
  const std::size_t slot = static_cast<std::size_t>(m_steps % m_smooth);
  double* old = &m_window[slot * m_classes];
  if (m_steps >= m_smooth) {
    for (std::size_t k = 0; k < m_classes; ++k) m_sum[k] -= old[k];
    m_bad_count -= m_bad[slot];
  }
  for (std::size_t k = 0; k < m_classes; ++k) {
    old[k] = m_step[k];
    m_sum[k] += m_step[k];
  }
  m_bad[slot] = finite ? 0 : 1;
  // Counts the spoiled steps still in the window. With smooth 3, a bad step 10 makes the output
  // NaN at steps 10, 11 and 12; step 13 reuses its slot and the count drops back.
  m_bad_count += m_bad[slot];
  ++m_steps;
  // The running sums drift by rounding; once per window they are summed
  // afresh so that a long stream's averages stay those of its last steps.
  if (m_steps % m_smooth == 0) {
    // This point is reached only when the last row has just been written, so all rows hold real
    // steps. The full pass costs smooth x classes but runs once per smooth steps, which keeps the
    // average cost per step proportional to the classes.
    std::fill(m_sum.begin(), m_sum.end(), 0.0);
    for (int s = 0; s < m_smooth; ++s) {
      for (std::size_t k = 0; k < m_classes; ++k) m_sum[k] += m_window[static_cast<std::size_t>(s) * m_classes + k];
    }
  }
  const double count = static_cast<double>(std::min<std::int64_t>(m_steps, m_smooth));
  for (std::size_t k = 0; k < m_classes; ++k) {
    // Subtraction can leave a sum a hair below zero, hence the clamp. One bad step in the window
    // turns all classes to NaN, not just the one with the odd value.
    m_out[k] = m_bad_count > 0 ? std::numeric_limits<double>::quiet_NaN() : std::max(0.0, m_sum[k] / count);
  }
  return m_out;
}

const std::vector<double>& PosteriorSmoother::push(const float* values) { return push_values(values); }
const std::vector<double>& PosteriorSmoother::push(const double* values) { return push_values(values); }

Trigger::Trigger(std::vector<bool> keywords, std::vector<double> thresholds, std::int64_t refractory_steps)
    : m_keywords(std::move(keywords)), m_thresholds(std::move(thresholds)), m_refractory(refractory_steps) {
  if (!m_thresholds.empty() && m_thresholds.size() != m_keywords.size()) {
    throw std::invalid_argument("detector: " + std::to_string(m_thresholds.size()) + " thresholds for " +
                                std::to_string(m_keywords.size()) + " classes");
  }
  if (refractory_steps < 0) throw std::invalid_argument("detector: negative refractory steps");
  for (std::size_t k = 0; k < m_thresholds.size(); ++k) {
    const double t = m_thresholds[k];
    // A zero threshold is allowed and means the class never fires; parse_thresholds writes it for
    // keywords that were not listed.
    if (!m_keywords[k] || t == 0.0) continue;
    if (!(t > 0.0 && t <= 1.0)) {
      throw std::invalid_argument("detector: threshold " + std::to_string(t) + " is outside (0, 1]");
    }
  }
}

void Trigger::reset() {
  m_armed = true;
  m_since = 0;
}

// Looks at all classes before consulting the armed state, because re-arming depends on every
// active keyword and not only on the best one.
int Trigger::step(const double* posteriors) {
  if (m_thresholds.empty()) return -1;
  ++m_since;
  int best = -1;
  bool any_above = false;
  bool any_unknown = false;
  for (std::size_t k = 0; k < m_keywords.size(); ++k) {
    if (!m_keywords[k] || m_thresholds[k] <= 0.0) continue;
    const double p = posteriors[k];
    // NaN compares false with any threshold and would pass for "below", so it is tracked apart: an
    // unknown posterior must not re-arm the trigger.
    if (std::isnan(p)) {
      any_unknown = true;
      continue;
    }
    if (p >= m_thresholds[k]) {
      any_above = true;
      // Only keywords at or above their own threshold compete. With thresholds 0.25 and 0.7 and
      // posteriors 0.3 and 0.6, the first fires although the second is larger. On a tie the lower
      // index wins.
      if (best < 0 || p > posteriors[best]) best = static_cast<int>(k);
    }
  }
  if (!m_armed) {
    // The step that re-arms never fires itself. After a detection at step 100 with 50 refractory
    // steps, step 150 is the earliest to re-arm and step 151 the earliest to fire.
    if (!any_above && !any_unknown && m_since >= m_refractory) m_armed = true;
    return -1;
  }
  if (best < 0) return -1;
  m_armed = false;
  m_since = 0;
  return best;
}

std::vector<bool> keyword_mask(const std::vector<std::string>& classes, const std::vector<std::string>& keywords,
                               std::size_t count) {
  // The mask starts all true only when neither names nor keywords are given; otherwise classes
  // beyond the named ones stay false.
  std::vector<bool> mask(count, classes.empty() && keywords.empty());
  if (!keywords.empty()) {
    for (const std::string& name : keywords) {
      const auto found = std::find(classes.begin(), classes.end(), name);
      if (found == classes.end()) throw std::invalid_argument("keyword '" + name + "' is not one of the classes");
      const std::size_t k = static_cast<std::size_t>(found - classes.begin());
      if (k < count) mask[k] = true;
    }
    return mask;
  }
  for (std::size_t k = 0; k < count && k < classes.size(); ++k) mask[k] = classes[k].empty() || classes[k][0] != '_';
  return mask;
}

std::vector<double> parse_thresholds(const std::string& text, const std::vector<std::string>& classes,
                                     const std::vector<bool>& keywords, const std::string& option) {
  std::vector<double> out(keywords.size(), 0.0);
  // Kept apart from the values so that duplicates are caught and the default is applied only after
  // the loop. Order therefore does not matter: "no=0.9,0.8" gives the same result as "0.8,no=0.9".
  std::vector<bool> named(keywords.size(), false);
  bool have_default = false;
  double fallback = 0.0;
  std::stringstream items(text);
  std::string item;
  bool any = false;
  while (std::getline(items, item, ',')) {
    item = trimmed(item);
    if (item.empty()) throw std::invalid_argument(option + ": an empty entry in '" + text + "'");
    any = true;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (have_default) throw std::invalid_argument(option + ": two thresholds for every keyword in '" + text + "'");
      fallback = threshold_value(item, option);
      have_default = true;
      continue;
    }
    const std::string name = trimmed(item.substr(0, eq));
    const auto found = std::find(classes.begin(), classes.end(), name);
    if (found == classes.end()) {
      std::string list;
      for (std::size_t k = 0; k < classes.size() && k < keywords.size(); ++k) {
        if (keywords[k]) list += (list.empty() ? "" : ", ") + classes[k];
      }
      throw std::invalid_argument(option + ": '" + name + "' is no class of the model" +
                                  (list.empty() ? std::string(" (it names none)") : " (keywords: " + list + ")"));
    }
    const std::size_t k = static_cast<std::size_t>(found - classes.begin());
    if (k >= keywords.size() || !keywords[k]) {
      throw std::invalid_argument(option + ": '" + name + "' is not a keyword");
    }
    if (named[k]) throw std::invalid_argument(option + ": '" + name + "' given twice");
    named[k] = true;
    out[k] = threshold_value(item.substr(eq + 1), option);
  }
  if (!any) throw std::invalid_argument(option + ": no threshold given");
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (keywords[k] && !named[k] && have_default) out[k] = fallback;
    if (!keywords[k]) out[k] = 0.0;
  }
  return out;
}

std::int64_t refractory_steps(double refractory_ms, double step_ms) {
  if (!std::isfinite(refractory_ms) || refractory_ms < 0 || refractory_ms > 3.6e6) {
    throw std::invalid_argument("refractory time must be a finite number of milliseconds in [0, 3600000]");
  }
  if (!std::isfinite(step_ms) || !(step_ms > 0)) throw std::invalid_argument("step_ms must be a positive number");
  // Rounds up, so 505 ms at 10 ms per step gives 51. The small subtraction keeps a quotient that
  // rounding pushed just above 50 from becoming 51.
  return static_cast<std::int64_t>(std::ceil(refractory_ms / step_ms - 1e-9));
}

namespace {

std::size_t count_of(const DetectorOptions& o) {
  const std::size_t n = o.class_count ? o.class_count : o.classes.size();
  if (n == 0) throw std::invalid_argument("detector: no classes (give class names or class_count)");
  if (!o.classes.empty() && o.classes.size() != n) {
    throw std::invalid_argument("detector: " + std::to_string(o.classes.size()) + " class names for " +
                                std::to_string(n) + " classes");
  }
  return n;
}

// Fills in class_count and the keyword mask, so that the members built from the options can rely
// on both and on the mask having one entry per class.
DetectorOptions completed(DetectorOptions o) {
  const std::size_t n = count_of(o);
  o.class_count = n;
  if (o.keywords.empty()) {
    if (o.classes.empty()) throw std::invalid_argument("detector: without class names, say which classes are keywords");
    o.keywords = keyword_mask(o.classes, {}, n);
  }
  if (o.keywords.size() != n) {
    throw std::invalid_argument("detector: a keyword mask of " + std::to_string(o.keywords.size()) + " for " +
                                std::to_string(n) + " classes");
  }
  if (!std::isfinite(o.step_ms) || !(o.step_ms > 0)) throw std::invalid_argument("detector: step_ms must be positive");
  return o;
}

}  // namespace

// Relies on m_options being declared before m_smoother and m_trigger, since members are
// initialised in declaration order and both read the completed options. The range of smooth and
// the thresholds are checked by those two constructors.
Detector::Detector(DetectorOptions options)
    : m_options(completed(std::move(options))),
      m_smoother(m_options.class_count, m_options.smooth),
      m_trigger(m_options.keywords, m_options.thresholds, m_options.refractory_steps) {}

void Detector::reset() {
  m_smoother.reset();
  m_trigger.reset();
  m_steps = 0;
  m_last.clear();
}

// The step number is taken before counting up, so the first step is 0 and step 150 at 10 ms is
// reported at 1.5 s. The caller's detection may be null and is left untouched when nothing fires.
template <class T>
bool Detector::step_values(const T* values, Detection* detection) {
  const std::vector<double>& p = m_smoother.push(values);
  m_last = p;
  const std::int64_t step = m_steps++;
  const int fired = m_trigger.step(p.data());
  if (fired < 0) return false;
  if (detection) {
    detection->step = step;
    detection->time_s = static_cast<double>(step) * m_options.step_ms / 1000.0;
    detection->keyword = fired;
    detection->name = static_cast<std::size_t>(fired) < m_options.classes.size()
                          ? m_options.classes[static_cast<std::size_t>(fired)]
                          : std::to_string(fired);
    detection->score = p[static_cast<std::size_t>(fired)];
  }
  return true;
}

bool Detector::step(const float* values, Detection* detection) { return step_values(values, detection); }
bool Detector::step(const double* values, Detection* detection) { return step_values(values, detection); }

// Does not reset first, so a stream may be fed in several calls and the averages, refractory wait
// and step numbers carry on. The array must hold steps x class_count() values.
std::vector<Detection> Detector::run(const float* values, std::size_t steps) {
  std::vector<Detection> out;
  Detection d;
  for (std::size_t t = 0; t < steps; ++t) {
    if (step(values + t * class_count(), &d)) out.push_back(d);
  }
  return out;
}

double Detector::keyword_score() const {
  double best = 0.0;
  for (std::size_t k = 0; k < m_last.size(); ++k) {
    // NaN fails this comparison, so a step with a spoiled window scores 0. Thresholds play no part
    // here, which makes the score usable on a detector that has none.
    if (m_options.keywords[k] && m_last[k] > best) best = m_last[k];
  }
  return best;
}

}  // namespace host
}  // namespace quorvex
