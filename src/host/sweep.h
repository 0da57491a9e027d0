// Operating points of the keyword detector (detect.h): detections scored
// against what the files hold, and false rejections against false alarms
// per hour over a range of thresholds.
//
// Targets and false alarms:
//   - a labelled clip whose class is a keyword is one target of that
//     keyword, hit when the detector fires that keyword anywhere in the clip;
//     other detections in clips count for nothing (clips are no running
//     speech: their time is not in the false-alarm hours);
//   - a stream (a file without a class) holds the targets its label file
//     marks (FILE KEYWORD START END): a detection of the keyword at a time in
//     [START, END + hit window] hits the first such word not hit yet, with
//     its latency from the word's END; a detection inside a word already hit
//     by the same keyword is a repeat and counts for nothing; every other
//     detection in a stream is a false alarm, and the streams' whole duration
//     makes the false-alarm hours.
// A keyword-free stream is a stream with no marks. The false-rejection rate
// is 1 - hits / targets.
#pragma once

#include "detect.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

struct WordMark;

// The thresholds a sweep tries, ascending: 0.05 to 0.90 by 0.01, then
// finer toward 1 (0.905 to 0.995 by 0.005, 0.996 to 0.999, 0.9995, 0.9999).
const std::vector<double>& sweep_thresholds();

// One file's detections scored (see above). Per class counts.
struct Scored {
  std::vector<std::int64_t> targets;       // per class
  std::vector<std::int64_t> hits;          // per class
  std::vector<std::int64_t> false_alarms;  // per class (the keyword that fired)
  std::vector<double> latencies;           // seconds from the word's end, per hit of a marked word
};
// `label` is the clip's class or -1 for a stream; `keywords` the keyword mask.
Scored score_detections(const std::vector<Detection>& detections, int label, const std::vector<WordMark>& marks,
                        const std::vector<bool>& keywords, double hit_window_s);

// A file's counts over sweep_thresholds(), one output on one series.
struct FileSweep {
  std::int64_t classes = 0;                // K; 0: no sweep
  std::vector<std::int64_t> targets;       // per class
  std::vector<std::int64_t> hits;          // thresholds x classes
  std::vector<std::int64_t> false_alarms;  // thresholds x classes
  bool empty() const { return classes == 0; }
};

// The sweep over smoothed posteriors (steps x classes, back to back): the
// detector's trigger (same keyword mask and refractory time at every
// threshold, the threshold the same for every keyword) run at each of
// sweep_thresholds(), scored as above.
FileSweep sweep_file(const std::vector<double>& posteriors, std::size_t classes, const std::vector<bool>& keywords,
                     std::int64_t refractory_steps, double step_seconds, int label,
                     const std::vector<WordMark>& marks, double hit_window_s);

struct CurvePoint {
  double threshold = 0;
  std::int64_t targets = 0, hits = 0, false_alarms = 0;
  double frr = 0;          // NaN without targets
  double fa_per_hour = 0;  // NaN without stream hours
};

struct SweepCurve {
  std::string keyword;  // "all" for every keyword together
  std::vector<CurvePoint> points;  // per threshold, ascending
};

// The curves of one output on one series over all files.
struct SweepCurves {
  std::string series;  // a ware, or "reference"
  std::string output;
  double stream_hours = 0;
  std::vector<SweepCurve> curves;  // "all" first, then one per keyword
};

// Adds up file sweeps (of one series and output) into curves; `names` are
// the class names (indexes when shorter), `keywords` the mask.
SweepCurves sum_sweeps(const std::string& series, const std::string& output, const std::vector<const FileSweep*>& files,
                       double stream_hours, const std::vector<std::string>& names, const std::vector<bool>& keywords);

// Among the thresholds whose false alarms per hour are at most `target`,
// the one of fewest false rejections (the lowest threshold of those tied),
// or nullptr when none is within the target (or the curve has no stream
// hours).
const CurvePoint* at_fa_per_hour(const SweepCurve& curve, double target);

}  // namespace host
}  // namespace quorvex
