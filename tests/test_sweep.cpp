// The detector's operating points: detections scored against clips and
// marked words, and the sweep's rates against a table worked out by hand.
#include "evaluate.h"
#include "sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace quorvex::host;

const std::vector<std::string> kNames{"_silence_", "yes", "no"};
const std::vector<bool> kKeywords{false, true, true};
constexpr double kStep = 0.1;  // seconds
constexpr double kWindow = 0.5;

// Smoothed posteriors of `steps` steps of silence with one-step peaks
// (step, class, posterior).
struct Peak {
  std::size_t step;
  std::size_t keyword;
  double p;
};
std::vector<double> posteriors(std::size_t steps, const std::vector<Peak>& peaks) {
  std::vector<double> out(steps * 3, 0.0);
  for (std::size_t t = 0; t < steps; ++t) out[t * 3] = 1.0;
  for (const Peak& peak : peaks) {
    out[peak.step * 3] = 1.0 - peak.p;
    out[peak.step * 3 + peak.keyword] = peak.p;
  }
  return out;
}

Detection at(double time, int keyword) {
  Detection d;
  d.time_s = time;
  d.keyword = keyword;
  return d;
}

TEST(Sweep, DetectionsScoredAgainstClipsAndMarkedWords) {
  // A clip of "yes": hit by a "yes" anywhere, a "no" in it is nothing.
  Scored clip = score_detections({at(0.2, 2), at(0.5, 1)}, 1, {}, kKeywords, kWindow);
  EXPECT_EQ(clip.targets, (std::vector<std::int64_t>{0, 1, 0}));
  EXPECT_EQ(clip.hits, (std::vector<std::int64_t>{0, 1, 0}));
  EXPECT_EQ(clip.false_alarms, (std::vector<std::int64_t>{0, 0, 0}));
  // A clip of a non-keyword holds no target.
  EXPECT_EQ(score_detections({at(0.2, 1)}, 0, {}, kKeywords, kWindow).targets, (std::vector<std::int64_t>{0, 0, 0}));

  // A stream with "yes" at [1, 1.5] and "no" at [3, 3.4]:
  const std::vector<WordMark> words{{1, 1.0, 1.5}, {2, 3.0, 3.4}};
  const Scored s = score_detections({at(0.5, 1),    // before the word: a false alarm
                                     at(1.7, 1),    // the word's hit, 0.2 s after its end
                                     at(1.9, 1),    // a repeat inside the same word: nothing
                                     at(3.1, 1),    // the wrong keyword during "no": a false alarm
                                     at(3.8, 2),    // "no" 0.4 s after its end, within the window
                                     at(9.0, 2)},   // a false alarm
                                    -1, words, kKeywords, kWindow);
  EXPECT_EQ(s.targets, (std::vector<std::int64_t>{0, 1, 1}));
  EXPECT_EQ(s.hits, (std::vector<std::int64_t>{0, 1, 1}));
  EXPECT_EQ(s.false_alarms, (std::vector<std::int64_t>{0, 2, 1}));
  ASSERT_EQ(s.latencies.size(), 2u);
  EXPECT_NEAR(s.latencies[0], 0.2, 1e-12);
  EXPECT_NEAR(s.latencies[1], 0.4, 1e-12);
}

TEST(Sweep, RatesMatchAHandComputedTable) {
  // Clip A ("yes", peak 0.7), clip B ("no", peak 0.95), clip C (silence),
  // keyword-free stream S (a "yes" at 0.6 and a "no" at 0.92), stream M
  // ("yes" spoken at [1.0, 1.5] s, detected at 1.6 s with 0.8; a "no" at
  // 0.55 elsewhere). Two hours of streams.
  std::vector<FileSweep> files;
  files.push_back(sweep_file(posteriors(20, {{10, 1, 0.7}}), 3, kKeywords, 0, kStep, 1, {}, kWindow));
  files.push_back(sweep_file(posteriors(20, {{10, 2, 0.95}}), 3, kKeywords, 0, kStep, 2, {}, kWindow));
  files.push_back(sweep_file(posteriors(20, {{10, 1, 0.99}}), 3, kKeywords, 0, kStep, 0, {}, kWindow));
  files.push_back(sweep_file(posteriors(50, {{10, 1, 0.6}, {30, 2, 0.92}}), 3, kKeywords, 0, kStep, -1, {}, kWindow));
  files.push_back(
      sweep_file(posteriors(50, {{16, 1, 0.8}, {30, 2, 0.55}}), 3, kKeywords, 0, kStep, -1, {{1, 1.0, 1.5}}, kWindow));
  std::vector<const FileSweep*> pointers;
  for (const FileSweep& f : files) pointers.push_back(&f);
  const SweepCurves c = sum_sweeps("GNA_SW", "y", pointers, 2.0, kNames, kKeywords);
  ASSERT_EQ(c.curves.size(), 3u);
  EXPECT_EQ(c.curves[0].keyword, "all");
  EXPECT_EQ(c.curves[1].keyword, "yes");
  EXPECT_EQ(c.curves[2].keyword, "no");

  struct Row {
    double threshold;
    std::int64_t hits, false_alarms;           // every keyword
    std::int64_t yes_hits, yes_false_alarms;   // "yes" alone
    std::int64_t no_hits, no_false_alarms;     // "no" alone
  };
  const std::vector<Row> table{
      {0.50, 3, 3, 2, 1, 1, 2},  // everything fires
      {0.55, 3, 3, 2, 1, 1, 2},  // M's "no" at 0.55 still does
      {0.60, 3, 2, 2, 1, 1, 1},
      {0.65, 3, 1, 2, 0, 1, 1},
      {0.70, 3, 1, 2, 0, 1, 1},  // A at exactly its peak
      {0.71, 2, 1, 1, 0, 1, 1},
      {0.80, 2, 1, 1, 0, 1, 1},
      {0.85, 1, 1, 0, 0, 1, 1},
      {0.92, 1, 1, 0, 0, 1, 1},
      {0.93, 1, 0, 0, 0, 1, 0},
      {0.95, 1, 0, 0, 0, 1, 0},
      {0.96, 0, 0, 0, 0, 0, 0},
  };
  const std::vector<double>& grid = sweep_thresholds();
  for (const Row& row : table) {
    std::size_t g = 0;
    while (g < grid.size() && std::fabs(grid[g] - row.threshold) > 1e-12) ++g;
    ASSERT_LT(g, grid.size()) << row.threshold;
    const CurvePoint& all = c.curves[0].points[g];
    const CurvePoint& yes = c.curves[1].points[g];
    const CurvePoint& no = c.curves[2].points[g];
    EXPECT_EQ(all.targets, 3);
    EXPECT_EQ(all.hits, row.hits) << row.threshold;
    EXPECT_EQ(all.false_alarms, row.false_alarms) << row.threshold;
    EXPECT_NEAR(all.frr, 1.0 - row.hits / 3.0, 1e-12) << row.threshold;
    EXPECT_NEAR(all.fa_per_hour, row.false_alarms / 2.0, 1e-12) << row.threshold;
    EXPECT_EQ(yes.targets, 2);
    EXPECT_EQ(yes.hits, row.yes_hits) << row.threshold;
    EXPECT_EQ(yes.false_alarms, row.yes_false_alarms) << row.threshold;
    EXPECT_EQ(no.targets, 1);
    EXPECT_EQ(no.hits, row.no_hits) << row.threshold;
    EXPECT_EQ(no.false_alarms, row.no_false_alarms) << row.threshold;
  }
  // Operating points: the lowest threshold at or under the rate.
  const CurvePoint* half = at_fa_per_hour(c.curves[0], 0.5);
  ASSERT_NE(half, nullptr);
  EXPECT_DOUBLE_EQ(half->threshold, 0.61);
  EXPECT_DOUBLE_EQ(half->frr, 0.0);
  const CurvePoint* none = at_fa_per_hour(c.curves[0], 0.0);
  ASSERT_NE(none, nullptr);
  EXPECT_DOUBLE_EQ(none->threshold, 0.925);  // the grid's first step above 0.92
  EXPECT_NEAR(none->frr, 2.0 / 3.0, 1e-12);
  // Within the rate, the fewest false rejections win over the lowest
  // threshold (a low threshold may let another keyword fire first).
  SweepCurve bumpy;
  bumpy.keyword = "all";
  for (const auto& p : std::vector<std::pair<double, double>>{{0.9, 3.0}, {0.5, 1.0}, {0.2, 0.5}, {0.4, 0.5}, {0.9, 0.0}}) {
    CurvePoint point;
    point.threshold = 0.1 * static_cast<double>(bumpy.points.size() + 1);
    point.frr = p.first;
    point.fa_per_hour = p.second;
    bumpy.points.push_back(point);
  }
  EXPECT_DOUBLE_EQ(at_fa_per_hour(bumpy, 1.0)->threshold, 0.3);
  EXPECT_DOUBLE_EQ(at_fa_per_hour(bumpy, 0.1)->threshold, 0.5);
  EXPECT_EQ(at_fa_per_hour(bumpy, -1.0), nullptr);
  // No stream hours: no false-alarm rate, no operating point.
  const SweepCurves clips_only = sum_sweeps("GNA_SW", "y", {pointers[0], pointers[1]}, 0.0, kNames, kKeywords);
  EXPECT_TRUE(std::isnan(clips_only.curves[0].points[0].fa_per_hour));
  EXPECT_EQ(at_fa_per_hour(clips_only.curves[0], 1.0), nullptr);
}

}  // namespace
