// The keyword detector: smoothing, per-keyword thresholds, one detection per
// word, non-finite steps, and the threshold option's parser.
#include "detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quorvex::host::Detection;
using quorvex::host::Detector;
using quorvex::host::DetectorOptions;
using quorvex::host::keyword_mask;
using quorvex::host::parse_thresholds;

// A class's index here is its slot in each step's four logits, in the threshold vectors and in the
// keyword masks, so reordering the names changes what every test means. With no keyword list
// given, only indices 2 and 3 count as keywords.
const std::vector<std::string> kClasses{"_silence_", "_unknown_", "yes", "no"};

// Logits whose softmax is the given posteriors (which sum to 1).
std::vector<float> logits(const std::vector<std::vector<double>>& posteriors) {
  // Softmax of log(p) gives p back when a step's posteriors sum to 1. Every p must be above zero,
  // since log(0) is minus infinity. Steps lie one after another, so step t starts at element 4 *
  // t.
  std::vector<float> out;
  for (const auto& step : posteriors) {
    for (double p : step) out.push_back(static_cast<float>(std::log(p)));
  }
  return out;
}

// Steps with the keyword `k` at posterior p, the rest spread over silence.
std::vector<double> step_with(std::size_t k, double p) {
  // The small floor keeps every logarithm finite.
  std::vector<double> s(kClasses.size(), 1e-6);
  s[k] = p;
  double rest = 1.0;
  // Starting at 1 leaves silence out of the sum, so it takes the remainder: k = 2 with p = 0.9
  // gives silence 0.099998. For k = 0 the remainder, 0.999997, replaces p.
  for (std::size_t i = 1; i < s.size(); ++i) rest -= s[i];
  s[0] = rest;
  return s;
}

// The defaults switch off averaging and the refractory time, so a test sees only the effects it
// asks for.
DetectorOptions options(std::vector<double> thresholds, int smooth = 1, std::int64_t refractory = 0) {
  DetectorOptions o;
  o.classes = kClasses;
  o.thresholds = std::move(thresholds);
  o.smooth = smooth;
  o.refractory_steps = refractory;
  o.step_ms = 20.0;
  return o;
}

TEST(Detector, AveragesPosteriorsOverTheWindowShorterAtTheStart) {
  Detector d(options({}, 3));
  const std::vector<float> x = logits({step_with(2, 0.9), step_with(2, 0.3), step_with(2, 0.6), step_with(2, 0.0001)});
  std::vector<double> seen;
  for (int t = 0; t < 4; ++t) {
    EXPECT_FALSE(d.step(&x[static_cast<std::size_t>(t) * 4], nullptr));  // no thresholds: never fires
    seen.push_back(d.posteriors()[2]);
  }
  // The window of three fills first: 0.9, then (0.9 + 0.3) / 2 = 0.6, then (0.9 + 0.3 + 0.6) / 3 =
  // 0.6. At the fourth step 0.9 drops out, leaving about 0.3.
  EXPECT_NEAR(seen[0], 0.9, 1e-6);
  EXPECT_NEAR(seen[1], 0.6, 1e-6);
  EXPECT_NEAR(seen[2], 0.6, 1e-6);
  EXPECT_NEAR(seen[3], (0.3 + 0.6 + 0.0001) / 3, 1e-6);
  EXPECT_NEAR(d.keyword_score(), seen[3], 1e-6);
}

TEST(Detector, OneWordGivesOneDetectionWithTimeKeywordAndScore) {
  // "yes" rises above 0.7 at step 2, jitters around it, falls, rises again
  // after the refractory time: two detections.
  const std::vector<double> p{0.1, 0.5, 0.8, 0.95, 0.65, 0.75, 0.2, 0.1, 0.1, 0.1, 0.1, 0.9, 0.9};
  std::vector<std::vector<double>> steps;
  for (double v : p) steps.push_back(step_with(2, v));
  const std::vector<float> x = logits(steps);
  // Step 2 fires and step 3 stays above the threshold, so it adds nothing. The dip at step 4 would
  // allow step 5 to fire, but that is only 3 steps after the detection, within the refractory 5.
  // Step 11 is 9 steps after it.
  Detector d(options({0, 0, 0.7, 0.7}, 1, 5));
  const std::vector<Detection> found = d.run(x.data(), p.size());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].step, 2);
  // Step 2 at 20 ms a step is 0.04 s.
  EXPECT_DOUBLE_EQ(found[0].time_s, 0.04);
  EXPECT_EQ(found[0].name, "yes");
  EXPECT_EQ(found[0].keyword, 2);
  // The score is the one at the firing step, not the later peak of 0.95.
  EXPECT_NEAR(found[0].score, 0.8, 1e-6);
  EXPECT_EQ(found[1].step, 11);

  // Without a refractory time, the dip to 0.65 re-arms it.
  Detector eager(options({0, 0, 0.7, 0.7}, 1, 0));
  // The three are steps 2, 5 and 11.
  EXPECT_EQ(eager.run(x.data(), p.size()).size(), 3u);

  // reset() starts the stream afresh: the same detections again.
  d.reset();
  const std::vector<Detection> again = d.run(x.data(), p.size());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].step, 2);
  EXPECT_EQ(again[1].step, 11);
}

TEST(Detector, PerKeywordThresholdsAndNonKeywordsNeverFire) {
  struct Case {
    const char* what;
    std::size_t k;
    double p;
    std::vector<double> thresholds;
    int fired;  // class, or -1
  };
  const std::vector<Case> cases{
      {"yes over its 0.7", 2, 0.75, {0, 0, 0.7, 0.9}, 2},
      {"no under its 0.9", 3, 0.85, {0, 0, 0.7, 0.9}, -1},
      {"no over its 0.9", 3, 0.95, {0, 0, 0.7, 0.9}, 3},
      {"a keyword left out", 2, 0.99, {0, 0, 0, 0.5}, -1},
      {"silence is no keyword", 0, 0.99, {0.5, 0.5, 0.5, 0.5}, -1},
      {"unknown is no keyword", 1, 0.99, {0.5, 0.5, 0.5, 0.5}, -1},
  };
  for (const Case& c : cases) {
    // A new detector for each case keeps an earlier detection from holding back a later one.
    Detector d(options(c.thresholds));
    const std::vector<float> x = logits({step_with(c.k, c.p)});
    Detection got;
    const bool fired = d.step(x.data(), &got);
    EXPECT_EQ(fired ? got.keyword : -1, c.fired) << c.what;
  }
  // Two keywords above theirs: the larger posterior names the detection.
  std::vector<double> both(4, 0.0);
  both[0] = 0.01;
  both[1] = 0.01;
  both[2] = 0.48;
  both[3] = 0.5;
  // "yes" clears its threshold by 0.08 and "no" by only 0.05, so the result shows that the
  // posterior decides, not the margin.
  Detector d(options({0, 0, 0.4, 0.45}));
  const std::vector<float> x = logits({both});
  Detection got;
  ASSERT_TRUE(d.step(x.data(), &got));
  EXPECT_EQ(got.name, "no");
}

TEST(Detector, NonFiniteStepsFireNothingAndPassOut) {
  Detector d(options({0, 0, 0.5, 0.5}, 2, 0));
  std::vector<float> x = logits({step_with(2, 0.9), step_with(2, 0.9), step_with(2, 0.9), step_with(2, 0.9)});
  x[0] = std::numeric_limits<float>::quiet_NaN();
  // This is step 1's "_unknown_" logit: a bad value in a class that is no keyword still spoils the
  // whole step.
  x[4 + 1] = std::numeric_limits<float>::infinity();
  const std::vector<Detection> found = d.run(x.data(), 4);
  // Steps 0 and 1 are bad, step 2's window holds step 1: the first clean
  // window is step 3's.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].step, 3);
}

TEST(Detector, KeywordMaskFromNamesOrTheModelsList) {
  EXPECT_EQ(keyword_mask(kClasses, {}, 4), (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(keyword_mask(kClasses, {"no"}, 4), (std::vector<bool>{false, false, false, true}));
  EXPECT_THROW(keyword_mask(kClasses, {"maybe"}, 4), std::invalid_argument);
  DetectorOptions unnamed;
  unnamed.class_count = 4;
  EXPECT_THROW(Detector{unnamed}, std::invalid_argument);  // no names, no mask: which fire?
}

// A bare number applies to every keyword and a named entry overrides it. Classes without a value
// stay at 0, which never fires.
TEST(Detector, ThresholdOption) {
  const std::vector<bool> keywords = keyword_mask(kClasses, {}, 4);
  struct Good {
    const char* text;
    std::vector<double> want;
  };
  for (const Good& g : std::vector<Good>{
           {"0.8", {0, 0, 0.8, 0.8}},
           {"yes=0.7,no=0.9", {0, 0, 0.7, 0.9}},
           {"no=0.9", {0, 0, 0, 0.9}},
           {"0.8, no=0.9", {0, 0, 0.8, 0.9}},
           {"1", {0, 0, 1, 1}},
       }) {
    EXPECT_EQ(parse_thresholds(g.text, kClasses, keywords, "--threshold"), g.want) << g.text;
  }
  struct Bad {
    const char* text;
    const char* fragment;
  };
  // A typed 0 is refused although 0 marks a silent class in the parsed vector, while 1 is
  // accepted.
  for (const Bad& b : std::vector<Bad>{
           {"nan", "--threshold: 'nan' is not a number"},
           {"inf", "not a number"},
           {"0", "outside (0, 1]"},
           {"1.5", "outside (0, 1]"},
           {"-0.2", "outside (0, 1]"},
           {"yes=", "not a number"},
           {"maybe=0.5", "'maybe' is no class of the model (keywords: yes, no)"},
           {"_silence_=0.5", "is not a keyword"},
           {"yes=0.5,yes=0.6", "given twice"},
           {"0.5,0.6", "two thresholds"},
           {"", "no threshold"},
           {"yes=0.5,,no=0.5", "an empty entry"},
           {"0.5x", "not a number"},
       }) {
    try {
      parse_thresholds(b.text, kClasses, keywords, "--threshold");
      // Reached only when the parser returns without throwing.
      ADD_FAILURE() << b.text << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << b.text << ": " << e.what();
    }
  }
}

}  // namespace
