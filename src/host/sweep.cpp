/*
 * Runs the detector's trigger over a file's posteriors at a grid of thresholds and turns the
 * firings into counts, then into curves of false rejections against false alarms per hour.
 * sweep_file replays the same posteriors once per threshold and has score_detections compare the
 * firings with the clip's class or the stream's marked words. sum_sweeps adds such per-file tables
 * together, and at_fa_per_hour picks an operating point from a finished curve. The tables hold no
 * thresholds, just rows in the order of sweep_thresholds(), so whatever writes or reads them has
 * to use that same grid.
 */
#include "sweep.h"

#include "evaluate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvex {
namespace host {

// Built once, on the first call, and shared by reference afterwards. The values come from dividing
// whole numbers rather than from adding up a step, so no rounding error builds up. The ranges meet
// without overlap (0.90 then 181/200 = 0.905, 0.995 then 0.996), which keeps the 111 values
// strictly ascending.
const std::vector<double>& sweep_thresholds() {
  static const std::vector<double> grid = [] {
    std::vector<double> g;
    for (int i = 5; i <= 90; ++i) g.push_back(i / 100.0);
    for (int i = 181; i <= 199; ++i) g.push_back(i / 200.0);
    for (int i = 996; i <= 999; ++i) g.push_back(i / 1000.0);
    g.push_back(0.9995);
    g.push_back(0.9999);
    return g;
  }();
  return grid;
}

Scored score_detections(const std::vector<Detection>& detections, int label, const std::vector<WordMark>& marks,
                        const std::vector<bool>& keywords, double hit_window_s) {
  const std::size_t k_count = keywords.size();
  Scored s;
  s.targets.assign(k_count, 0);
  s.hits.assign(k_count, 0);
  s.false_alarms.assign(k_count, 0);
  // Tests the range before indexing, so -1 and classes beyond the mask simply count as no keyword.
  auto is_keyword = [&](int k) { return k >= 0 && static_cast<std::size_t>(k) < k_count && keywords[static_cast<std::size_t>(k)]; };
  if (label >= 0) {
    if (!is_keyword(label)) return s;
    const std::size_t k = static_cast<std::size_t>(label);
    s.targets[k] = 1;
    for (const Detection& d : detections) {
      // One firing is enough: stopping here keeps a clip at one hit for its one target, however
      // often the keyword fires.
      if (d.keyword == label) {
        s.hits[k] = 1;
        break;
      }
    }
    return s;
  }
  std::vector<bool> hit(marks.size(), false);
  for (const WordMark& m : marks) {
    if (is_keyword(m.keyword)) ++s.targets[static_cast<std::size_t>(m.keyword)];
  }
  // Detections are matched greedily in the order given, each taking the first free mark that fits,
  // so they are expected in time order.
  for (const Detection& d : detections) {
    if (!is_keyword(d.keyword)) continue;
    bool matched = false, repeat = false;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const WordMark& m = marks[i];
      // Both ends are inclusive: a word from 1.0 to 1.5 s with a window of 0.5 s takes detections
      // from 1.0 to 2.0 s.
      if (m.keyword != d.keyword || d.time_s < m.start || d.time_s > m.end + hit_window_s) continue;
      // The search goes on past a word already hit, because windows can overlap. With words at
      // 1.0-1.5 and 1.8-2.2 s and a window of 0.5 s, detections at 1.6 and 1.9 s hit the first and
      // the second word.
      if (hit[i]) {
        repeat = true;
        continue;
      }
      hit[i] = true;
      matched = true;
      ++s.hits[static_cast<std::size_t>(d.keyword)];
      // Negative when the detector fires before the word has ended.
      s.latencies.push_back(d.time_s - m.end);
      break;
    }
    if (!matched && !repeat) ++s.false_alarms[static_cast<std::size_t>(d.keyword)];
  }
  return s;
}

// `keywords` must have exactly `classes` entries: the rows copied below are as long as the mask,
// while the tables are laid out by `classes`.
FileSweep sweep_file(const std::vector<double>& posteriors, std::size_t classes, const std::vector<bool>& keywords,
                     std::int64_t refractory_steps, double step_seconds, int label,
                     const std::vector<WordMark>& marks, double hit_window_s) {
  const std::vector<double>& grid = sweep_thresholds();
  FileSweep out;
  out.classes = static_cast<std::int64_t>(classes);
  out.hits.assign(grid.size() * classes, 0);
  out.false_alarms.assign(grid.size() * classes, 0);
  out.targets.assign(classes, 0);
  const std::size_t steps = classes ? posteriors.size() / classes : 0;
  for (std::size_t g = 0; g < grid.size(); ++g) {
    std::vector<double> thresholds(classes, 0.0);
    for (std::size_t k = 0; k < classes; ++k) thresholds[k] = keywords[k] ? grid[g] : 0.0;
    // A new trigger for each threshold, so that no refractory state carries over from the run
    // before.
    Trigger trigger(keywords, thresholds, refractory_steps);
    std::vector<Detection> found;
    for (std::size_t t = 0; t < steps; ++t) {
      const int k = trigger.step(&posteriors[t * classes]);
      if (k < 0) continue;
      Detection d;
      d.step = static_cast<std::int64_t>(t);
      d.time_s = static_cast<double>(t) * step_seconds;
      d.keyword = k;
      d.score = posteriors[t * classes + static_cast<std::size_t>(k)];
      found.push_back(d);
    }
    const Scored s = score_detections(found, label, marks, keywords, hit_window_s);
    // Targets depend on the label and the marks, not on what fired, so the first threshold's
    // counts hold for the whole grid.
    if (g == 0) out.targets = s.targets;
    std::copy(s.hits.begin(), s.hits.end(), out.hits.begin() + static_cast<std::ptrdiff_t>(g * classes));
    std::copy(s.false_alarms.begin(), s.false_alarms.end(),
              out.false_alarms.begin() + static_cast<std::ptrdiff_t>(g * classes));
  }
  return out;
}

SweepCurves sum_sweeps(const std::string& series, const std::string& output, const std::vector<const FileSweep*>& files,
                       double stream_hours, const std::vector<std::string>& names, const std::vector<bool>& keywords) {
  const std::vector<double>& grid = sweep_thresholds();
  const std::size_t k_count = keywords.size();
  SweepCurves out;
  out.series = series;
  out.output = output;
  out.stream_hours = stream_hours;
  // Sums per threshold and class; the last column is every keyword together.
  std::vector<std::int64_t> targets(k_count + 1, 0);
  // Rows are k_count + 1 wide here, unlike those of FileSweep: with 3 classes, the total of
  // threshold 2 is at 2 * 4 + 3 = 11.
  std::vector<std::int64_t> hits(grid.size() * (k_count + 1), 0), alarms(grid.size() * (k_count + 1), 0);
  for (const FileSweep* f : files) {
    if (!f || f->empty() || static_cast<std::size_t>(f->classes) != k_count) continue;
    for (std::size_t k = 0; k < k_count; ++k) {
      if (!keywords[k]) continue;
      targets[k] += f->targets[k];
      targets[k_count] += f->targets[k];
      for (std::size_t g = 0; g < grid.size(); ++g) {
        const std::int64_t h = f->hits[g * k_count + k], a = f->false_alarms[g * k_count + k];
        hits[g * (k_count + 1) + k] += h;
        hits[g * (k_count + 1) + k_count] += h;
        alarms[g * (k_count + 1) + k] += a;
        alarms[g * (k_count + 1) + k_count] += a;
      }
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto curve = [&](std::size_t column, const std::string& name) {
    SweepCurve c;
    c.keyword = name;
    for (std::size_t g = 0; g < grid.size(); ++g) {
      CurvePoint p;
      p.threshold = grid[g];
      p.targets = targets[column];
      p.hits = hits[g * (k_count + 1) + column];
      p.false_alarms = alarms[g * (k_count + 1) + column];
      // For example 18 hits of 20 targets give 0.1. Without targets the rate is undefined, and NaN
      // keeps it apart from a perfect 0.
      p.frr = p.targets > 0 ? 1.0 - static_cast<double>(p.hits) / static_cast<double>(p.targets) : nan;
      p.fa_per_hour = stream_hours > 0 ? static_cast<double>(p.false_alarms) / stream_hours : nan;
      c.points.push_back(p);
    }
    return c;
  };
  out.curves.push_back(curve(k_count, "all"));
  for (std::size_t k = 0; k < k_count; ++k) {
    if (keywords[k]) out.curves.push_back(curve(k, k < names.size() ? names[k] : std::to_string(k)));
  }
  return out;
}

// The result points into `curve`, so it is valid only while the curve's points stay in place.
const CurvePoint* at_fa_per_hour(const SweepCurve& curve, double target) {
  // The false rejections need not fall as the threshold rises (at a low
  // threshold another keyword may fire first and hold the detector): the
  // best point within the target, not merely the lowest threshold.
  const CurvePoint* best = nullptr;
  for (const CurvePoint& p : curve.points) {
    // NaN compares false with everything, so it needs its own test to be kept out.
    if (!std::isfinite(p.fa_per_hour) || p.fa_per_hour > target) continue;
    // The strict comparison keeps the earlier, lower threshold on a tie. A finite rate replaces a
    // NaN one; if all are NaN, the first point within the target stays.
    if (!best || (std::isfinite(p.frr) && (!std::isfinite(best->frr) || p.frr < best->frr))) best = &p;
  }
  return best;
}

}  // namespace host
}  // namespace quorvex
