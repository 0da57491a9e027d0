// The report over every file's result: totals per ware and output, the
// accuracy tables, detections scored, the sweep's operating points; as text
// and as one JSON object.
#include "evaluate.h"
#include "evaluate_files.h"

#include "json.h"
#include "model.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace quorvex {
namespace host {
namespace {

// Adds up the per-file results and writes them as text or as one JSON object. totals makes one
// Total per ware and output, with the reference's in the last places, and both writers start from
// it. Report::curves turns the sweeps gathered there into curves, from which picked and the
// operating points are read. Failed files are listed but stay out of the sums. The totals keep
// pointers into the report's files, so the Report must stay unchanged while they are in use.
constexpr const char* kReferenceWare = "reference";
// Per-class tables (accuracy per class, confusion) are kept for models of
// at most this many classes: a classifier's outputs, not a regression's.
constexpr std::size_t kMaxTableClasses = 1024;
// False alarms per hour. The writers tell the first entry by comparing with its value, so the
// values must differ.
const double kOperatingPoints[] = {0.5, 1.0, 2.0};

// The special values are spelled out here so that the text does not depend on how the library
// prints them. Minus infinity comes from a signal of zero with some noise.
std::string format_db(double db) {
  if (std::isnan(db)) return "nan";
  if (std::isinf(db)) return db > 0 ? "inf" : "-inf";
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << db;
  return s.str();
}

// A share of counts: 7 of 8 gives "87.50 %". With nothing counted it gives "-" instead of dividing
// by zero.
std::string percent(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return "-";
  std::ostringstream s;
  s << std::fixed << std::setprecision(2) << 100.0 * static_cast<double>(part) / static_cast<double>(whole) << " %";
  return s.str();
}

// Takes a rate that is already divided, so 0.125 gives "12.50 %". A rate without a base, NaN,
// becomes "-".
std::string percent(double rate) {
  if (!std::isfinite(rate)) return "-";
  std::ostringstream s;
  s << std::fixed << std::setprecision(2) << 100.0 * rate << " %";
  return s.str();
}

// DIGITS is the number of decimals; NaN and infinity become "-".
std::string fixed(double v, int digits) {
  if (!std::isfinite(v)) return "-";
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

// In decibels: a signal of 1000 over noise of 1 gives 30. Zero noise, an exact match, is infinite
// by definition here, also when the signal is zero.
double sqnr(double signal, double noise) {
  if (noise == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

// NaN stands for "nothing counted", so that it cannot be mistaken for a rate of zero.
double ratio(std::int64_t part, std::int64_t whole) {
  return whole ? static_cast<double>(part) / static_cast<double>(whole) : std::numeric_limits<double>::quiet_NaN();
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: {1, 2, 4, 9}
// gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// An empty list gives NaN, as in median.
double mean(const std::vector<double>& v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Totals per (series, output) over the files that were evaluated.
struct Total {
  std::string ware, output;
  // Taken from the first evaluated file; results with another count are left out of the sums.
  std::size_t classes = 0;
  bool tables = false;  // per-class tables kept (classes <= kMaxTableClasses)
  double signal = 0, noise = 0;
  // steps and agree count time steps; files, decisions_agree and non_finite_files count files.
  // Rates must pair counts of the same kind.
  std::int64_t steps = 0, agree = 0, files = 0, decisions_agree = 0, non_finite_files = 0;
  // The keyword counts cover the part of the labelled files whose label is a keyword.
  std::int64_t labelled = 0, correct = 0, keyword_labelled = 0, keyword_correct = 0;
  // Indexed by label and left empty when tables is false, so test tables before reading them.
  std::vector<std::int64_t> class_count, class_correct;
  // confusion[label][decision], one count per labelled file.
  std::vector<std::vector<std::int64_t>> confusion;
  // Streams and detections at the options' thresholds.
  std::int64_t stream_steps = 0, stream_files = 0;
  std::int64_t targets = 0, hits = 0, false_alarms = 0, detections = 0;
  std::vector<double> latencies;
  // Borrowed from the OutputResults of the report, not owned.
  std::vector<const FileSweep*> sweeps;
  // 360000 steps of 0.01 s are one hour. Only files without a label add to stream_steps.
  double hours(double step_seconds) const { return static_cast<double>(stream_steps) * step_seconds / 3600.0; }
};

// An index beyond the known names is shown as a number, so reports work without any class names.
std::string class_name(const Report& report, std::size_t k) {
  return k < report.labels.classes.size() ? report.labels.classes[k] : std::to_string(k);
}

// Relies on each file's outputs being grouped by ware in the same order, with the reference's
// group last. Each position in that list has its own Total.
std::vector<Total> totals(const Report& report) {
  std::vector<Total> out;
  // The wares and the reference.
  const std::size_t series = report.options.wares.size() + 1;
  for (const FileResult& f : report.files) {
    // A file with an error adds nothing, not even the outputs it may have.
    if (!f.error.empty() || f.outputs.empty()) continue;
    // The first evaluated file fixes the number and order of the totals; the later ones are added
    // by position.
    if (out.empty()) {
      for (const OutputResult& o : f.outputs) {
        Total t;
        t.ware = o.ware;
        t.output = o.output;
        t.classes = static_cast<std::size_t>(o.classes);
        // The confusion matrix grows with the square of the classes: at the limit of 1024 it holds
        // about a million counts per ware and output.
        t.tables = t.classes <= kMaxTableClasses;
        if (t.tables) {
          t.class_count.assign(t.classes, 0);
          t.class_correct.assign(t.classes, 0);
          t.confusion.assign(t.classes, std::vector<std::int64_t>(t.classes, 0));
        }
        out.push_back(t);
      }
    }
    // A file with another number of outputs cannot be matched by position and is left out.
    if (f.outputs.size() != out.size()) continue;
    const std::size_t per_series = out.size() / series;
    const FileTask task = task_of(report.labels, f.name);
    for (std::size_t i = 0; i < f.outputs.size(); ++i) {
      const OutputResult& o = f.outputs[i];
      // The reference's result for the same output. With two wares and two outputs there are 6
      // results and per_series is 2, so i = 3 (second ware, second output) is compared with 6 - 2
      // + 1 = 5.
      const OutputResult& ref = f.outputs[f.outputs.size() - per_series + i % per_series];
      Total& t = out[i];
      if (static_cast<std::size_t>(o.classes) != t.classes) continue;
      // Signal and noise are summed before the ratio is taken, so this is no mean of decibels.
      // Files with 1000/1 and 10/1 give 1010/2, about 27 dB, where the mean of 30 and 10 would be
      // 20.
      t.signal += o.signal;
      t.noise += o.noise;
      t.steps += o.steps;
      t.agree += o.top1_agree;
      ++t.files;
      if (o.non_finite > 0) ++t.non_finite_files;
      // For the reference itself this compares a result with itself, which is why the reports
      // leave out its agreement.
      if (o.decision == ref.decision) ++t.decisions_agree;
      const std::vector<bool> keywords = keyword_classes(report.options, t.classes);
      if (f.label >= 0) {
        // Counted even when the label lies beyond this output's classes; the tables below leave
        // such a file out.
        ++t.labelled;
        const bool right = o.decision == f.label;
        if (right) ++t.correct;
        const std::size_t label = static_cast<std::size_t>(f.label);
        if (label < keywords.size() && keywords[label]) {
          ++t.keyword_labelled;
          if (right) ++t.keyword_correct;
        }
        if (t.tables && label < t.classes) {
          ++t.class_count[label];
          if (right) ++t.class_correct[label];
          // A decision outside the classes has no column, so a row of the matrix can add up to
          // less than the class count.
          if (o.decision >= 0 && static_cast<std::size_t>(o.decision) < t.classes) {
            ++t.confusion[label][static_cast<std::size_t>(o.decision)];
          }
        }
      } else {
        // Files without a label, including those with marked words, are the streams whose length
        // false alarms are measured against.
        t.stream_steps += o.steps;
        ++t.stream_files;
      }
      // Detections are scored against the clip's label or the marked words, within the hit window
      // given in seconds.
      if (!report.options.thresholds.empty()) {
        const Scored s = score_detections(o.detections, f.label, task.marks, keywords,
                                          report.options.hit_window_ms / 1000.0);
        // The counts come per class and are summed to one figure over all classes.
        for (std::size_t k = 0; k < s.targets.size(); ++k) {
          t.targets += s.targets[k];
          t.hits += s.hits[k];
          t.false_alarms += s.false_alarms[k];
        }
        t.latencies.insert(t.latencies.end(), s.latencies.begin(), s.latencies.end());
        if (f.label < 0) t.detections += static_cast<std::int64_t>(o.detections.size());
      }
      // Only the address is kept; sum_sweeps later adds these up per ware and output.
      if (!o.sweep.empty()) t.sweeps.push_back(&o.sweep);
    }
  }
  return out;
}

// Gives sum_sweeps the stream hours of this total, which turn counted alarms into rates per hour.
SweepCurves curves_of(const Report& report, const Total& t) {
  return sum_sweeps(t.ware, t.output, t.sweeps, t.hours(report.options.step_seconds), report.labels.classes,
                    keyword_classes(report.options, t.classes));
}

// The threshold that --target-fa-per-hour picks: on the first ware's
// overall curve, the one of fewest false rejections within the target.
const CurvePoint* picked(const Report& report, const std::vector<SweepCurves>& curves) {
  // Null when no target was asked for or there is no curve. The first entry follows the order of
  // the totals, so with several outputs it is the first ware's first output.
  if (!(report.options.target_fa_per_hour > 0) || curves.empty() || curves.front().curves.empty()) return nullptr;
  return at_fa_per_hour(curves.front().curves.front(), report.options.target_fa_per_hour);
}

const CurvePoint* point_at(const SweepCurve& curve, double threshold) {
  for (const CurvePoint& p : curve.points) {
    // An exact comparison on purpose: it finds only a point at the very same threshold value, not
    // the nearest one. The pointer leads into CURVE and lasts no longer than it.
    if (p.threshold == threshold) return &p;
  }
  return nullptr;
}

std::string thresholds_text(const Report& report) {
  const EvaluateOptions& o = report.options;
  // The option as it was given, not the values parsed from it per class.
  return o.threshold;
}

}  // namespace

// Recomputes the totals at each call. Totals without sweep data are left out, so an empty result
// tells write_json to write no sweep section.
std::vector<SweepCurves> Report::curves() const {
  std::vector<SweepCurves> out;
  for (const Total& t : totals(*this)) {
    if (!t.sweeps.empty()) out.push_back(curves_of(*this, t));
  }
  return out;
}

// Faults in the label file count as failure even when each input was evaluated. NaN in an input or
// output does not.
bool Report::failed() const {
  if (!label_errors.empty()) return true;
  for (const FileResult& f : files) {
    if (!f.error.empty()) return true;
  }
  return false;
}

// Errors come first, then one summary line per ware and output, the class tables, and the sweep's
// operating points. Names and messages from files go through printable before they are written.
void Report::write_text(std::ostream& out) const {
  std::int64_t failed_files = 0, non_finite_inputs = 0;
  for (const FileResult& f : files) {
    if (f.non_finite_input) ++non_finite_inputs;
    if (f.error.empty()) continue;
    ++failed_files;
    // A read error already starts with the file's path: it is not said twice.
    const std::string lead = f.name + ": ";
    // An error "a.npy: bad header" for the file "a.npy" is printed as it is; "bad header" alone
    // gets the name put in front.
    const bool named = f.error.compare(0, lead.size(), lead) == 0;
    out << "error: " << printable(named ? f.error : lead + f.error) << '\n';
  }
  for (const std::string& e : label_errors) out << "label error: " << printable(e) << '\n';
  if (non_finite_inputs > 0) {
    out << non_finite_inputs << " input file" << (non_finite_inputs > 1 ? "s hold" : " holds")
        << " NaN or infinite values\n";
  }
  const std::vector<Total> all = totals(*this);
  out << "evaluated " << files.size() - static_cast<std::size_t>(failed_files) << " of " << files.size()
      << " files against " << options.reference << '\n';
  const bool detecting = !options.thresholds.empty();
  for (const Total& t : all) {
    // Without stream steps there are no hours, and the alarms per hour below would divide by zero.
    const bool streams = detecting && t.stream_steps > 0;
    std::vector<std::string> parts;
    // Measuring the reference against itself would say nothing; its accuracy and detections are
    // still reported.
    if (t.ware != kReferenceWare) {
      parts.push_back("SQNR " + format_db(sqnr(t.signal, t.noise)) + " dB");
      parts.push_back("top-1 agreement " + percent(t.agree, t.steps) + " of " + std::to_string(t.steps) + " steps");
      parts.push_back("last-step decision agreement " + percent(t.decisions_agree, t.files) + " of " +
                      std::to_string(t.files) + " files");
    }
    if (t.non_finite_files > 0) parts.push_back(std::to_string(t.non_finite_files) + " files with non-finite outputs");
    if (t.labelled > 0) {
      parts.push_back("accuracy " + percent(t.correct, t.labelled) + " of " + std::to_string(t.labelled) +
                      " labelled files");
      // Left out when all labelled clips are keywords, as it would repeat the accuracy just given.
      if (t.keyword_labelled > 0 && t.keyword_labelled != t.labelled) {
        parts.push_back("keyword accuracy " + percent(t.keyword_correct, t.keyword_labelled) + " of " +
                        std::to_string(t.keyword_labelled) + " keyword clips");
      }
    }
    if (streams) {
      const double hours = t.hours(options.step_seconds);
      parts.push_back(std::to_string(t.false_alarms) + " false alarms in " + fixed(hours, 3) + " h (" +
                      fixed(static_cast<double>(t.false_alarms) / hours, 1) + " per hour)");
    }
    // targets counts the keywords that should have been found, so what was not hit is the false
    // rejections.
    if (detecting && t.targets > 0) {
      std::string hit = "detected " + std::to_string(t.hits) + " of " + std::to_string(t.targets) +
                        " keywords (false rejections " + percent(t.targets - t.hits, t.targets) + ")";
      // With no hit there may be no latency, and mean and median would be NaN.
      if (!t.latencies.empty()) {
        hit += ", latency from the word's end " + fixed(mean(t.latencies), 3) + " s mean, " +
               fixed(median(t.latencies), 3) + " s median";
      }
      parts.push_back(hit);
    }
    // Typically the reference when there are no labels: it has nothing to report and gets no line.
    if (parts.empty()) continue;
    out << t.ware << " " << printable(t.output) << ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) out << (i ? ", " : "") << parts[i];
    out << '\n';
  }
  if (detecting) out << "detection: threshold " << printable(thresholds_text(*this)) << ", smooth " << options.smooth
                     << " steps\n";
  for (const Total& t : all) {
    if (t.labelled == 0 || !t.tables) continue;
    out << "per class, " << t.ware << " " << printable(t.output) << ":";
    bool first = true;
    for (std::size_t k = 0; k < t.classes; ++k) {
      // A class without labelled files has no accuracy; it is still a row and column of the
      // confusion matrix.
      if (t.class_count[k] == 0) continue;
      out << (first ? " " : "; ") << printable(class_name(*this, k)) << ' ' << percent(t.class_correct[k], t.class_count[k])
          << " of " << t.class_count[k];
      first = false;
    }
    out << '\n';
  }
  for (const Total& t : all) {
    if (t.labelled == 0 || !t.tables) continue;
    out << "confusion, " << t.ware << " " << printable(t.output) << " (rows: label, columns: decision)\n";
    // One width for all columns: the longest printed name plus a blank, and at least 5. "silence"
    // gives 8, "yes" alone stays at 5.
    std::size_t width = 5;
    for (std::size_t k = 0; k < t.classes; ++k) width = std::max(width, printable(class_name(*this, k)).size() + 1);
    // The empty corner above the row names.
    out << std::setw(static_cast<int>(width)) << "";
    for (std::size_t k = 0; k < t.classes; ++k) out << std::setw(static_cast<int>(width)) << printable(class_name(*this, k));
    out << '\n';
    for (std::size_t i = 0; i < t.classes; ++i) {
      out << std::setw(static_cast<int>(width)) << printable(class_name(*this, i));
      // setw only pads, so a count wider than the column is printed whole and shifts the rest of
      // its row.
      for (std::size_t k = 0; k < t.classes; ++k) out << std::setw(static_cast<int>(width)) << t.confusion[i][k];
      out << '\n';
    }
  }
  const std::vector<SweepCurves> sweeps = curves();
  // Taken from the same sweeps that are printed below, so the picked threshold can be looked up
  // again in each series.
  const CurvePoint* pick = picked(*this, sweeps);
  if (options.target_fa_per_hour > 0) {
    if (pick) {
      out << "threshold " << fixed(pick->threshold, 4) << " picked for at most " << fixed(options.target_fa_per_hour, 2)
          << " false alarms per hour (on " << (sweeps.empty() ? std::string("-") : sweeps.front().series) << ")\n";
    } else {
      out << "no threshold reaches " << fixed(options.target_fa_per_hour, 2)
          << " false alarms per hour (or no keyword-free stream to count them on)\n";
    }
  }
  for (const SweepCurves& c : sweeps) {
    if (c.curves.empty()) continue;
    // The first curve covers all keywords together; those after it cover one keyword each.
    const SweepCurve& all_keywords = c.curves.front();
    out << "operating points, " << c.series << " " << printable(c.output) << " (" << fixed(c.stream_hours, 3)
        << " h of streams, " << (all_keywords.points.empty() ? 0 : all_keywords.points.front().targets)
        << " keywords):";
    // Without streams there is no alarm rate, so no operating point can be chosen. The continue
    // also skips the line for the picked threshold.
    if (!(c.stream_hours > 0)) {
      out << " no stream to count false alarms on\n";
      continue;
    }
    for (double target : kOperatingPoints) {
      const CurvePoint* p = at_fa_per_hour(all_keywords, target);
      out << (target == kOperatingPoints[0] ? " " : "; ") << "at " << fixed(target, 1) << " FA/h ";
      if (p) {
        out << "false rejections " << percent(p->frr) << " (threshold " << fixed(p->threshold, 4) << ")";
      } else {
        out << "not reached";
      }
    }
    // With a single keyword there are two curves and the second would only repeat the first, so
    // the list starts at two keywords.
    if (c.curves.size() > 2) {
      out << "\n  per keyword, false rejections at 0.5 / 1 / 2 FA/h of that keyword:";
      for (std::size_t k = 1; k < c.curves.size(); ++k) {
        out << (k > 1 ? ";" : "") << ' ' << printable(c.curves[k].keyword);
        for (double target : kOperatingPoints) {
          // Each keyword's rate is read where that keyword's own curve meets the target, so the
          // thresholds behind one column can differ.
          const CurvePoint* p = at_fa_per_hour(c.curves[k], target);
          out << (target == kOperatingPoints[0] ? " " : " / ") << (p ? percent(p->frr) : std::string("-"));
        }
      }
    }
    // The threshold is picked on one series and applied to all of them here, which shows what a
    // single setting costs on each ware.
    if (pick) {
      const CurvePoint* p = point_at(all_keywords, pick->threshold);
      if (p) out << "; at the picked threshold " << percent(p->frr) << " false rejections, " << fixed(p->fa_per_hour, 2)
                 << " FA/h";
    }
    out << '\n';
  }
  if (failed()) out << "some inputs failed\n";
}

// Follows the same totals and curves as write_text but keeps full numbers and per-file detail.
// Each begin needs its matching end on every path, including the early continue for failed files.
void Report::write_json(std::ostream& out) const {
  JsonWriter j(out);
  const std::vector<Total> all = totals(*this);
  const std::vector<SweepCurves> sweeps = curves();
  j.begin_object();
  j.member("model", options.model).member("wares", options.wares).member("reference", options.reference);
  j.member("classes", labels.classes);
  if (!options.thresholds.empty()) {
    j.key("detection").begin_object();
    j.member("threshold", options.threshold).member("smooth", static_cast<std::int64_t>(options.smooth));
    // Kept in seconds inside, written in milliseconds like the option.
    j.member("step_ms", options.step_seconds * 1000.0).member("refractory_ms", options.refractory_ms);
    j.key("thresholds").begin_object();
    for (std::size_t k = 0; k < options.thresholds.size(); ++k) {
      // Classes without a threshold are left out rather than written as 0.
      if (options.thresholds[k] > 0) j.member(class_name(*this, k), options.thresholds[k]);
    }
    j.end_object().end_object();
  }
  std::int64_t non_finite_inputs = 0;
  j.key("files").begin_array();
  for (const FileResult& f : files) {
    if (f.non_finite_input) ++non_finite_inputs;
    j.begin_object().member("name", f.name);
    if (!f.error.empty()) {
      // A failed file has only its name and the error; its object is closed here because the
      // continue skips the end at the bottom of the loop.
      j.member("error", f.error).end_object();
      continue;
    }
    j.member("steps", f.steps);
    if (f.non_finite_input) j.member("non_finite_input", true);
    j.key("label");
    // The key is written for each evaluated file, with null when there is no label, so a reader
    // need not test for it.
    if (f.label >= 0) j.value(class_name(*this, static_cast<std::size_t>(f.label))); else j.null();
    // The marked words are not part of the file's result and are looked up again by base name.
    const FileTask task = task_of(labels, f.name);
    if (!task.marks.empty()) {
      j.key("words").begin_array();
      for (const WordMark& m : task.marks) {
        j.begin_object().member("keyword", class_name(*this, static_cast<std::size_t>(m.keyword)));
        j.member("start", m.start).member("end", m.end).end_object();
      }
      j.end_array();
    }
    j.key("outputs").begin_array();
    for (const OutputResult& o : f.outputs) {
      j.begin_object().member("ware", o.ware).member("output", o.output);
      // As in the text report, the reference is not compared with itself.
      if (o.ware != kReferenceWare) {
        j.member("sqnr_db", o.sqnr_db()).member("top1_agreement", ratio(o.top1_agree, o.steps));
      }
      if (o.non_finite > 0) j.member("non_finite_values", o.non_finite);
      j.member("decision", class_name(*this, static_cast<std::size_t>(std::max(o.decision, 0))));
      // Written even when empty, so "nothing detected" differs from "detection not asked for".
      if (!options.thresholds.empty()) {
        j.key("detections").begin_array();
        for (const Detection& d : o.detections) {
          j.begin_object().member("time", d.time_s).member("step", d.step);
          j.member("keyword", class_name(*this, static_cast<std::size_t>(d.keyword))).member("score", d.score);
          j.end_object();
        }
        j.end_array();
      }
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
  j.member("non_finite_inputs", non_finite_inputs);
  j.key("outputs").begin_array();
  for (const Total& t : all) {
    j.begin_object().member("ware", t.ware).member("output", t.output).member("files", t.files);
    if (t.ware != kReferenceWare) {
      j.member("sqnr_db", sqnr(t.signal, t.noise));
      j.member("top1_agreement", ratio(t.agree, t.steps));
      // Per file, on the decision, while top1_agreement is per step.
      j.member("decision_agreement", ratio(t.decisions_agree, t.files));
    }
    if (t.non_finite_files > 0) j.member("files_with_non_finite_outputs", t.non_finite_files);
    if (t.labelled > 0) {
      j.member("labelled", t.labelled).member("accuracy", ratio(t.correct, t.labelled));
      j.member("keyword_clips", t.keyword_labelled).member("keyword_accuracy", ratio(t.keyword_correct, t.keyword_labelled));
      if (t.tables) {
        j.key("class_counts").begin_object();
        // All classes are listed, also those with a count of 0, unlike in the text report.
        for (std::size_t k = 0; k < t.classes; ++k) j.member(class_name(*this, k), t.class_count[k]);
        j.end_object();
        j.key("class_accuracy").begin_object();
        for (std::size_t k = 0; k < t.classes; ++k) {
          j.key(class_name(*this, k));
          // null for a class without labelled files, as an accuracy of 0 would mean that all were
          // wrong.
          if (t.class_count[k]) j.value(ratio(t.class_correct[k], t.class_count[k])); else j.null();
        }
        j.end_object();
        j.key("confusion").begin_array();
        // One array per label in class order, with the decisions as its columns.
        for (const auto& row : t.confusion) j.value(row);
        j.end_array();
      }
    }
    if (!options.thresholds.empty()) {
      const double hours = t.hours(options.step_seconds);
      j.member("stream_hours", hours).member("false_alarms", t.false_alarms);
      // Without streams the rate is unknown, not zero.
      j.member("false_alarms_per_hour", hours > 0 ? static_cast<double>(t.false_alarms) / hours
                                                  : std::numeric_limits<double>::quiet_NaN());
      j.member("keyword_targets", t.targets).member("keyword_hits", t.hits);
      j.member("false_rejection_rate", ratio(t.targets - t.hits, t.targets));
      j.member("latency_mean_s", mean(t.latencies)).member("latency_median_s", median(t.latencies));
    }
    j.end_object();
  }
  j.end_array().end_object();
  if (!sweeps.empty()) {
    const CurvePoint* pick = picked(*this, sweeps);
    j.key("sweep").begin_object();
    j.member("thresholds", sweep_thresholds());
    if (options.target_fa_per_hour > 0) {
      j.member("target_fa_per_hour", options.target_fa_per_hour);
      j.key("picked_threshold");
      // null says that a target was given but no threshold meets it; without a target both keys
      // are missing.
      if (pick) j.value(pick->threshold); else j.null();
    }
    j.key("series").begin_array();
    for (const SweepCurves& c : sweeps) {
      j.begin_object().member("ware", c.series).member("output", c.output).member("stream_hours", c.stream_hours);
      j.key("operating_points").begin_array();
      for (double target : kOperatingPoints) {
        // A series may come without curves, and front() must not be called on an empty list.
        const CurvePoint* p = c.curves.empty() ? nullptr : at_fa_per_hour(c.curves.front(), target);
        // A target that is not reached keeps its entry, with null for threshold and rate, so each
        // series has the same three entries.
        j.begin_object().member("fa_per_hour", target);
        j.key("threshold");
        if (p) j.value(p->threshold); else j.null();
        j.key("frr");
        if (p) j.value(p->frr); else j.null();
        j.end_object();
      }
      j.end_array();
      j.key("curves").begin_array();
      for (const SweepCurve& curve : c.curves) {
        // Four parallel arrays: the same index in each belongs to the same point of the curve.
        std::vector<double> frr, fa;
        std::vector<std::int64_t> hits, alarms;
        for (const CurvePoint& p : curve.points) {
          frr.push_back(p.frr);
          fa.push_back(p.fa_per_hour);
          hits.push_back(p.hits);
          alarms.push_back(p.false_alarms);
        }
        j.begin_object().member("keyword", curve.keyword);
        // Read from the first point, with 0 for a curve without points.
        j.member("targets", curve.points.empty() ? std::int64_t{0} : curve.points.front().targets);
        j.member("frr", frr).member("fa_per_hour", fa).member("hits", hits).member("false_alarms", alarms);
        j.end_object();
      }
      j.end_array().end_object();
    }
    j.end_array().end_object();
  }
  // The same verdict as the last line of the text report, so a reader of the JSON need not work it
  // out from the files and label errors.
  j.member("failed", failed());
  j.end_object();
}

}  // namespace host
}  // namespace quorvex
