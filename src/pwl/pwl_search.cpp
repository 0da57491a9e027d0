// The line search: pivot_search places a fixed number of tangent lines with
// equal extreme errors, pwl_search raises the number of lines until the error
// percentage is acceptable and splits the range of some kinds at a break point.
#include "pwl/pwl_internal.h"

#include "common/error_site.h"

#include <cmath>
#include <utility>

using quorvex::pwl::ActivationKind;

namespace {

constexpr const char* kPwlSite = "pwl/pwl";
constexpr int kPivotSearchLine = 141;
constexpr int kPwlSearchLine = 493;
constexpr char kPivotSearchFailed[] = "Failed to converge in pivot_search!";
constexpr char kPwlSearchFailed[] = "Failed to converge in pwl_search!";

// Both limits bound the cost: iterations per pivot search, lines per search.
constexpr std::uint32_t kMaxIterations = 2000;
constexpr std::uint32_t kMaxLines = 2000;

// Break points of the kinds whose range is searched as two halves.
constexpr double kExpBreak = 0.045;
constexpr double kDefaultBreak = 0.0;

// One iteration of the pivot search. An iteration only ever reads its own
// column or, after a step back, the one before, so two columns are all the
// state there is.
struct PivotColumn {
  explicit PivotColumn(std::uint32_t lines)
      : t(lines), alpha(lines + 1), eps(lines + 1), f_t(lines), deriv_t(lines) {}
  std::vector<double> t;        // tangent points
  std::vector<double> alpha;    // segment boundaries, alpha_0 and alpha_N at the ends
  std::vector<double> eps;      // signed error of each tangent at its boundaries
  std::vector<double> f_t;      // f at the tangent points, evaluated once per column
  std::vector<double> deriv_t;  // f' at the tangent points
};

// The pivot search proper; returns false when it stopped at the iteration
// limit. The callers raise the failure so that it names their own signature.
template <class F, class D>
bool pivot_search_lines(std::vector<pwl_t>& result, F f, D first_deriv_f, std::uint32_t N, double alpha_0,
                        double alpha_N, double threshold, bool negative, double& error) {
  result.clear();
  error = 0;
  if (N == 0) {
    return true;
  }
  const double sgn = negative ? -1.0 : 1.0;
  double delta = 1.0;
  bool same_epsilon = false;
  double max_epsilon_prev = 0;
  double max_epsilon = 0;
  double min_epsilon = 0;

  PivotColumn prev(N);
  PivotColumn cur(N);
  std::vector<double> next_t(N);
  for (std::uint32_t i = 0; i < N; ++i) {
    cur.t[i] = alpha_0 + (static_cast<double>(i + 1) / static_cast<double>(N + 1)) * (alpha_N - alpha_0);
  }

  std::uint32_t j = 0;
  for (;;) {
    for (std::uint32_t i = 0; i < N; ++i) {
      cur.f_t[i] = f(cur.t[i]);
      cur.deriv_t[i] = first_deriv_f(cur.t[i]);
    }
    cur.alpha[0] = alpha_0;
    for (std::uint32_t i = 1; i < N; ++i) {
      cur.alpha[i] = (cur.f_t[i - 1] - cur.f_t[i] + cur.t[i] * cur.deriv_t[i] - cur.t[i - 1] * cur.deriv_t[i - 1]) /
                     (cur.deriv_t[i] - cur.deriv_t[i - 1]);
    }
    cur.alpha[N] = alpha_N;
    for (std::uint32_t i = 0; i < N; ++i) {
      cur.eps[i] = sgn * (cur.deriv_t[i] * (cur.alpha[i] - cur.t[i]) + cur.f_t[i] - f(cur.alpha[i]));
    }
    cur.eps[N] = sgn * (cur.deriv_t[N - 1] * (cur.alpha[N] - cur.t[N - 1]) + cur.f_t[N - 1] - f(cur.alpha[N]));

    max_epsilon = std::fabs(cur.eps[0]);
    min_epsilon = max_epsilon;
    for (std::uint32_t i = 1; i <= N; ++i) {
      const double magnitude = std::fabs(cur.eps[i]);
      if (magnitude > max_epsilon) max_epsilon = magnitude;
      if (magnitude < min_epsilon) min_epsilon = magnitude;
    }
    if (j == kMaxIterations || max_epsilon - min_epsilon < threshold * min_epsilon) {
      break;
    }

    // A pass that made the worst error grow (or left it unchanged twice) is
    // redone from the previous column with half the step.
    bool step_back = false;
    if (j > 0) {
      if (max_epsilon > max_epsilon_prev) {
        step_back = true;
      } else if (max_epsilon == max_epsilon_prev) {
        step_back = same_epsilon;
        same_epsilon = !same_epsilon;
      }
    }
    max_epsilon_prev = max_epsilon;
    if (step_back) {
      --j;
      delta /= 2;
    }

    const PivotColumn& from = step_back ? prev : cur;
    for (std::uint32_t i = 0; i < N; ++i) {
      const double d = delta * (from.eps[i + 1] - from.eps[i]) /
                       (from.eps[i] / (from.t[i] - from.alpha[i]) + from.eps[i + 1] / (from.alpha[i + 1] - from.t[i]));
      next_t[i] = from.t[i] + d;
    }
    if (!step_back) {
      std::swap(prev, cur);
    }
    std::swap(cur.t, next_t);
    ++j;
  }

  error = (max_epsilon + min_epsilon) / 4;
  result.reserve(N + 1);
  for (std::uint32_t i = 0; i < N; ++i) {
    const double t = cur.t[i];
    const double a = cur.alpha[i];
    const double a_next = cur.alpha[i + 1];
    const double y = sgn * (cur.deriv_t[i] * (a - t) + cur.f_t[i]) - error;
    const double y_next = sgn * (cur.deriv_t[i] * (a_next - t) + cur.f_t[i]) - error;
    const double slope = (y_next - y) / (a_next - a);
    result.push_back({t, a, y, slope, y - slope * a});
  }
  const double y_end = sgn * (cur.deriv_t[N - 1] * (cur.alpha[N] - cur.t[N - 1]) + cur.f_t[N - 1]) - error;
  result.push_back({0, cur.alpha[N], y_end, 0, 0});
  return j < kMaxIterations;
}

bool is_split_kind(std::uint8_t kind) {
  return kind == ActivationKind::kActSigmoid || kind == ActivationKind::kActTanh ||
         kind == ActivationKind::kActExp || kind == ActivationKind::kActSoftSign || kind == ActivationKind::kActPow;
}

}  // namespace

double pivot_search(std::vector<pwl_t>& result, double (*f)(double), double (*first_deriv_f)(double),
                    std::uint32_t N, double alpha_0, double alpha_N, double threshold, bool negative) {
  double error = 0;
  if (!pivot_search_lines(result, f, first_deriv_f, N, alpha_0, alpha_N, threshold, negative, error)) {
    throw QV_PWL_ERROR(kPwlSite, kPivotSearchLine) << kPivotSearchFailed;
  }
  return error;
}

double pivot_search(std::vector<pwl_t>& result, double (*f)(double, double, double, double),
                    double (*first_deriv_f)(double, double, double, double), std::uint32_t N, double alpha_0,
                    double alpha_N, double threshold, bool negative, double exponent, double scale,
                    double offset) {
  const auto value = [=](double x) { return f(x, exponent, scale, offset); };
  const auto deriv = [=](double x) { return first_deriv_f(x, exponent, scale, offset); };
  double error = 0;
  if (!pivot_search_lines(result, value, deriv, N, alpha_0, alpha_N, threshold, negative, error)) {
    throw QV_PWL_ERROR(kPwlSite, kPivotSearchLine) << kPivotSearchFailed;
  }
  return error;
}

double pwl_error_percent(const DnnActivation& activation, double l_bound, double u_bound, double max_error,
                         int samples) {
  const double step = (u_bound - l_bound) / (samples + 1);
  if (step < 0) {
    return 0;
  }
  double low = activation_value(activation, l_bound);
  double high = low;
  // The samples stop short of u_bound.
  for (int i = 0; i < samples; ++i) {
    const double v = activation_value(activation, l_bound + i * step);
    if (v < low) low = v;
    if (v > high) high = v;
  }
  return std::fabs(max_error) * 100 / (high - low);
}

std::vector<pwl_t> negate_pwl(const std::vector<pwl_t>& pwl) {
  std::vector<pwl_t> negated(pwl);
  for (pwl_t& line : negated) {
    line.y_start = -line.y_start;
    line.slope = -line.slope;
    line.intercept = -line.intercept;
  }
  return negated;
}

std::vector<pwl_t> pwl_search(const DnnActivation& activation, double l_bound, double u_bound, double threshold,
                              double allowed_err_pct, int samples, double& err_pct) {
  std::vector<pwl_t> pwl;
  if (l_bound > u_bound || threshold < 0) {
    return pwl;
  }
  const std::uint8_t kind = activation.type;

  if (is_split_kind(kind)) {
    const double break_point = kind == ActivationKind::kActExp ? kExpBreak : kDefaultBreak;
    if (l_bound < break_point && break_point < u_bound) {
      // The lower half is searched with its upper end at the break point, so
      // with the negative flag: its lines come back for -f.
      double err_lower = 0;
      double err_upper = 0;
      pwl = negate_pwl(pwl_search(activation, l_bound, break_point, threshold, allowed_err_pct, samples, err_lower));
      std::vector<pwl_t> upper =
          pwl_search(activation, break_point, u_bound, threshold, allowed_err_pct, samples, err_upper);
      if (kind == ActivationKind::kActExp || kind == ActivationKind::kActPow) {
        upper = negate_pwl(upper);
      }
      if (!pwl.empty()) {
        pwl.pop_back();
      }
      pwl.insert(pwl.end(), upper.begin(), upper.end());
      err_pct = (err_lower + err_upper) / 2;
      return pwl;
    }
  }

  // The tangent method wants a concave function: convex ones, and the lower
  // halves of the S-shaped kinds, are searched as -f.
  bool negative = false;
  switch (kind) {
    case ActivationKind::kActSigmoid:
    case ActivationKind::kActTanh:
    case ActivationKind::kActSoftSign: negative = u_bound == 0; break;
    case ActivationKind::kActExp:
    case ActivationKind::kActNegLog:
    case ActivationKind::kActNegHalfLog: negative = true; break;
    case ActivationKind::kActLog: negative = false; break;
    case ActivationKind::kActPow:
      negative = std::fmod(static_cast<double>(activation.args.pow.exponent), 1.0) == 0;
      break;
    default:
      // Nothing to search: no lines and no error.
      err_pct = 0;
      return pwl;
  }

  const KindFunctions* functions = kind_functions(kind);
  const auto search = [&](std::uint32_t lines) {
    if (kind == ActivationKind::kActPow) {
      const auto& power = activation.args.pow;
      return pivot_search(pwl, pow_value, pow_deriv, lines, l_bound, u_bound, threshold, negative, power.exponent,
                          power.scale, power.offset);
    }
    return pivot_search(pwl, functions->f, functions->first_deriv_f, lines, l_bound, u_bound, threshold, negative);
  };

  std::uint32_t lines = 1;
  double max_error = search(lines);
  err_pct = pwl_error_percent(activation, l_bound, u_bound, max_error, samples);
  while (err_pct > allowed_err_pct) {
    ++lines;
    max_error = search(lines);
    err_pct = pwl_error_percent(activation, l_bound, u_bound, max_error, samples);
    if (lines >= kMaxLines) {
      throw QV_PWL_ERROR(kPwlSite, kPwlSearchLine) << kPwlSearchFailed;
    }
  }
  return pwl;
}
