// The line search of the PWL designer: activation functions, pivot_search,
// pwl_error_percent and pwl_search with its split ranges and failures.
#include "pwl/pwl_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using quorvex::pwl::ActivationKind;

// Value-initialisation zeroes the whole struct before the pow arguments are written, and they are
// written for every kind. The defaults, scale 1 and offset 0, leave x unchanged inside the power,
// so a pow test has to pass just its exponent.
DnnActivation activation_of(std::uint8_t kind, float exponent = 0, float scale = 1, float offset = 0) {
  DnnActivation a{};
  a.type = kind;
  a.args.pow.exponent = exponent;
  a.args.pow.scale = scale;
  a.args.pow.offset = offset;
  return a;
}

// The float literal widens to about 0.1000000015, not to the double 0.1. Dropping the suffix would
// change the value given to the searches.
constexpr double kThreshold = 0.1f;
constexpr int kSamples = 500;

// Starting rfind at 0 allows a match at position 0 alone, so the rest of the text is not scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
// The size check must come first: without it the unsigned subtraction would wrap for a short text,
// and compare would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Each line of a search result should stay within `tolerance` of `f` at both
// ends of its segment.
void expect_lines_follow(const std::vector<pwl_t>& pwl, double (*f)(double), double tolerance) {
  // Without this check a list of zero or one record would skip the loop and pass unnoticed. A
  // failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_GE(pwl.size(), 2u);
  // The last record has no segment of its own and serves here as the end of the line before it.
  // Writing k + 1 on the left avoids the wrap that size() - 1 would give on an empty list.
  for (std::size_t k = 0; k + 1 < pwl.size(); ++k) {
    const double x0 = pwl[k].x_start;
    const double x1 = pwl[k + 1].x_start;
    EXPECT_LT(x0, x1) << "line " << k;
    EXPECT_NEAR(pwl[k].intercept + pwl[k].slope * x0, f(x0), tolerance) << "line " << k << " at " << x0;
    // Each inner break point is tested twice, as the end of one line and as the start of the next,
    // so neighbouring lines can differ there by at most twice the tolerance.
    EXPECT_NEAR(pwl[k].intercept + pwl[k].slope * x1, f(x1), tolerance) << "line " << k << " at " << x1;
  }
}

// A plain function, because expect_lines_follow takes a function pointer. It is the reference for
// searches of exp made with the negative flag.
double minus_exp(double x) { return -std::exp(x); }

TEST(PwlFunctions, ValuesAndDerivatives) {
  EXPECT_EQ(sigmoid_value(0), 0.5);
  EXPECT_EQ(sigmoid_deriv(0), 0.25);
  EXPECT_NEAR(sigmoid_value(2), 1 / (1 + std::exp(-2.0)), 1e-15);

  // Softsign is odd and its derivative even. Negating a double is exact, so both symmetries can be
  // compared without a tolerance.
  for (double x : {0.25, 1.0, 7.5}) {
    EXPECT_EQ(softsign_value(-x), -softsign_value(x));
    EXPECT_EQ(softsign_deriv(-x), softsign_deriv(x));
  }
  EXPECT_EQ(softsign_deriv(0), 1.0);

  EXPECT_DOUBLE_EQ(pow_value(3, 2.5, 1, 0), std::pow(3.0, 2.5));
  EXPECT_DOUBLE_EQ(pow_deriv(3, 2.5, 1, 0), 2.5 * std::pow(3.0, 1.5));
  // The base is offset + scale * x, here 1 + 2 * 1 = 3, so the value is 3^2 = 9. The derivative
  // has the inner factor too: 2 * 2 * 3 = 12. The cases above use scale 1 and could not show a
  // lost factor.
  EXPECT_DOUBLE_EQ(pow_value(1, 2, 2, 1), 9.0);
  EXPECT_DOUBLE_EQ(pow_deriv(1, 2, 2, 1), 12.0);

  EXPECT_DOUBLE_EQ(neghalflog_value(std::exp(2.0)), -1.0);
  EXPECT_DOUBLE_EQ(neglog_deriv(4), -0.25);
  // The result is 0 and not the 3 that a ReLU would give: activation_value does not evaluate this
  // kind.
  EXPECT_EQ(activation_value(activation_of(ActivationKind::kActRelu), 3), 0.0);
  EXPECT_EQ(activation_value(activation_of(ActivationKind::kActTanh), 0.5), std::tanh(0.5));
}

TEST(PwlPivotSearch, OneLineSpansTheRange) {
  std::vector<pwl_t> pwl;
  // The arguments after the derivative are the line count, the two ends of the range, the
  // threshold and the negative flag. One line gives two records, the line itself and the closing
  // one.
  const double error = pivot_search(pwl, log_value, log_deriv, 1, 1, 4, kThreshold, false);
  ASSERT_EQ(pwl.size(), 2u);
  EXPECT_EQ(pwl[0].x_start, 1.0);
  EXPECT_GT(pwl[0].x_tangent, 1.0);
  EXPECT_LT(pwl[0].x_tangent, 4.0);
  // The logarithm is curved, so a single line over [1, 4] cannot match it and the error has to be
  // above zero.
  EXPECT_GT(error, 0);
  const pwl_t& closing = pwl[1];
  EXPECT_EQ(closing.x_start, 4.0);
  EXPECT_EQ(closing.x_tangent, 0.0);
  EXPECT_EQ(closing.slope, 0.0);
  EXPECT_EQ(closing.intercept, 0.0);
  // The closing record carries the line's value at the upper end.
  EXPECT_NEAR(closing.y_start, pwl[0].intercept + pwl[0].slope * 4, 1e-12);
}

TEST(PwlPivotSearch, NegativeFlagApproximatesMinusF) {
  std::vector<pwl_t> pwl;
  const double error = pivot_search(pwl, exp_value, exp_deriv, 6, 0, 2, kThreshold, true);
  // The lines are compared with -exp, as the flag asks. The tolerance grows with the error the
  // search itself returned, so it needs no fixed number for six lines.
  expect_lines_follow(pwl, minus_exp, 2 * error);
}

TEST(PwlErrorPercent, SamplesStopShortOfTheUpperEnd) {
  const DnnActivation exp_act = activation_of(ActivationKind::kActExp);
  // Four samples over [0, 10] with step 2 reach 6, not 8 or 10.
  EXPECT_DOUBLE_EQ(pwl_error_percent(exp_act, 0, 10, -0.5, 4), 0.5 * 100 / (std::exp(6.0) - 1));
  EXPECT_EQ(pwl_error_percent(exp_act, 3, 1, 0.5, 4), 0.0);
}

TEST(PwlSearch, EmptyForReversedRangeOrNegativeThreshold) {
  struct Case {
    double l, u, threshold;
  };
  for (const Case& c : {Case{1, -1, kThreshold}, Case{-1, 1, -0.5}}) {
    // A start value that no error percentage would have, so that any write by the early return
    // shows up.
    double err_pct = -42;
    EXPECT_TRUE(pwl_search(activation_of(ActivationKind::kActSigmoid), c.l, c.u, c.threshold, 1.0, kSamples, err_pct)
                    .empty());
    EXPECT_EQ(err_pct, -42) << "error percent must stay unwritten";
  }
}

TEST(PwlSearch, SigmoidIsJoinedFromTwoHalvesWithOneClosingRecord) {
  const DnnActivation sigmoid = activation_of(ActivationKind::kActSigmoid);
  double err_pct = 0;
  const std::vector<pwl_t> pwl = pwl_search(sigmoid, -10, 10, kThreshold, 1.0, kSamples, err_pct);

  double err_lower = 0;
  double err_upper = 0;
  const std::vector<pwl_t> lower = pwl_search(sigmoid, -10, 0, kThreshold, 1.0, kSamples, err_lower);
  const std::vector<pwl_t> upper = pwl_search(sigmoid, 0, 10, kThreshold, 1.0, kSamples, err_upper);
  // The lower half's closing record at 0 is dropped, because the first line of the upper half
  // starts there. Halves of 5 and 6 records, for example, join to 4 + 6 = 10.
  ASSERT_EQ(pwl.size(), lower.size() - 1 + upper.size());
  // The joined error is the plain mean of the two halves. Exact comparison works because the
  // separate searches repeat the same arithmetic.
  EXPECT_EQ(err_pct, (err_lower + err_upper) / 2);

  EXPECT_EQ(pwl.front().x_start, -10.0);
  EXPECT_EQ(pwl[lower.size() - 1].x_start, 0.0);
  EXPECT_EQ(pwl.back().x_start, 10.0);
  // A zero slope is the mark of a closing record, so one found before the end would be a leftover
  // of the join.
  for (std::size_t k = 0; k + 1 < pwl.size(); ++k) {
    EXPECT_NE(pwl[k].slope, 0.0) << "only the last record closes the list, found one at " << k;
  }
  // The lower half was searched for -f and negated back.
  expect_lines_follow(pwl, sigmoid_value, 0.02);
}

TEST(PwlSearch, ExpSplitsAtItsBreakPointOnly) {
  const DnnActivation exp_act = activation_of(ActivationKind::kActExp);
  double err_pct = 0;
  const std::vector<pwl_t> straddling = pwl_search(exp_act, -1, 2, kThreshold, 0.5, kSamples, err_pct);
  bool has_break = false;
  // The break point is compared exactly, since it should appear in the result as the constant
  // itself and not as a computed position.
  for (const pwl_t& line : straddling) has_break = has_break || line.x_start == 0.045;
  EXPECT_TRUE(has_break);
  expect_lines_follow(straddling, exp_value, 0.05);

  // Searched whole with the negative flag: the lines are those of -exp.
  const std::vector<pwl_t> above = pwl_search(exp_act, 0.5, 2, kThreshold, 0.5, kSamples, err_pct);
  for (const pwl_t& line : above) EXPECT_NE(line.x_start, 0.045);
  // The sign of the result depends on the range: a range across 0.045 comes back as exp, one
  // wholly above it as -exp. A caller has to know which of the two it asked for.
  expect_lines_follow(above, minus_exp, 0.05);
}

TEST(PwlSearch, NoSearchForClosedFormKinds) {
  // Starting at -1 makes the write of 0 visible. Unlike a reversed range, a kind without a search
  // returns an empty list and still sets the error.
  double err_pct = -1;
  EXPECT_TRUE(pwl_search(activation_of(ActivationKind::kActRelu), -1, 1, kThreshold, 1.0, kSamples, err_pct).empty());
  EXPECT_EQ(err_pct, 0.0);
}

TEST(PwlSearch, ConvergenceFailuresNameTheFailingFunction) {
  const std::string prefix = "[RAVIverer] in function ";
  // A range of zero width gives no usable tangents.
  try {
    double err_pct = 0;
    // Equal ends are not a reversed range, so the call gets past the early return and fails inside
    // pivot_search.
    pwl_search(activation_of(ActivationKind::kActTanh), 1, 1, kThreshold, 1.0, kSamples, err_pct);
    ADD_FAILURE() << "expected a convergence failure";
  } catch (const quorvex::pwl::RuntimeException& e) {
    const std::string text = e.what();
    EXPECT_TRUE(starts_with(text, prefix + "double pivot_search(std::vector<pwl_t>&, double (*)(double),")) << text;
    EXPECT_TRUE(ends_with(text, "): Failed to converge in pivot_search!")) << text;
  }
  try {
    double err_pct = 0;
    // Pow goes through the overload whose function pointers take four doubles. The signature in
    // the message tells the two overloads apart.
    pwl_search(activation_of(ActivationKind::kActPow, 0.5), 2, 2, kThreshold, 1.0, kSamples, err_pct);
    ADD_FAILURE() << "expected a convergence failure";
  } catch (const quorvex::pwl::RuntimeException& e) {
    const std::string text = e.what();
    EXPECT_TRUE(starts_with(text, prefix + "double pivot_search(std::vector<pwl_t>&, double (*)(double, double, "
                                           "double, double),"))
        << text;
    EXPECT_TRUE(ends_with(text, "double, double, double): Failed to converge in pivot_search!")) << text;
  }
  // A huge threshold makes every pivot search finish at once, and an allowed
  // error below zero is never met: the search gives up at 2000 lines.
  const DnnActivation sigmoid = activation_of(ActivationKind::kActSigmoid);
  // Declared outside the try block because it is read after the exception: the search writes the
  // error before it gives up.
  double err_pct = -1;
  try {
    // The range stays above 0, so sigmoid is searched in one piece and the failure comes from a
    // single list of lines.
    pwl_search(sigmoid, 0.5, 3, 1e9, -1, kSamples, err_pct);
    ADD_FAILURE() << "expected a convergence failure";
  } catch (const quorvex::pwl::RuntimeException& e) {
    const std::string text = e.what();
    EXPECT_TRUE(starts_with(text, prefix + "std::vector<pwl_t> pwl_search(")) << text;
    EXPECT_TRUE(ends_with(text, "): Failed to converge in pwl_search!")) << text;
  }
  std::vector<pwl_t> last;
  // Repeats the last round of the failed search, with 2000 lines and the same range and threshold,
  // to obtain the error that err_pct was derived from.
  const double error = pivot_search(last, sigmoid_value, sigmoid_deriv, 2000, 0.5, 3, 1e9, false);
  EXPECT_EQ(err_pct, pwl_error_percent(sigmoid, 0.5, 3, error, kSamples));
}

}  // namespace
