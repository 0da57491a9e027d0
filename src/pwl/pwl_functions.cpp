// Activation functions and derivatives that the line search approximates.
// Everything is double precision; the sigmoid goes through tanh as the
// accelerator tables have always been designed, not through 1 / (1 + e^-x).
#include "pwl/pwl_internal.h"

#include <cmath>

using quorvex::pwl::ActivationKind;

// Pairs each activation function with its closed-form first derivative, which the pivot search
// needs to draw tangents. kind_functions hands out these pairs by kind, and activation_value uses
// the same lookup to sample f for the error percentage. Pow takes three extra parameters, so it
// bypasses the table. Nothing here checks the domain of x.
double sigmoid_value(double x) { return 0.5 * (std::tanh(x / 2) + 1); }

double sigmoid_deriv(double x) {
  const double s = 0.5 * (std::tanh(x * 0.5) + 1);
  // Reuses s for the identity s' = s(1 - s); at x = 0, s is 0.5 and the result 0.25.
  return (1 - s) * s;
}

double tanh_value(double x) { return std::tanh(x); }

double tanh_deriv(double x) {
  const double t = std::tanh(x);
  return 1 - t * t;
}

double exp_value(double x) { return std::exp(x); }
double exp_deriv(double x) { return std::exp(x); }

// Needs x > 0: std::log gives minus infinity at 0 and NaN below.
double log_value(double x) { return std::log(x); }
double log_deriv(double x) { return 1 / x; }

double neglog_value(double x) { return -std::log(x); }
double neglog_deriv(double x) { return -1 / x; }

double neghalflog_value(double x) { return -0.5 * std::log(x); }
double neghalflog_deriv(double x) { return -0.5 / x; }

double softsign_value(double x) { return x / (std::fabs(x) + 1); }

double softsign_deriv(double x) {
  const double d = std::fabs(x) + 1;
  return 1 / (d * d);
}

double pow_value(double x, double exponent, double scale, double offset) {
  return std::pow(scale * x + offset, exponent);
}

double pow_deriv(double x, double exponent, double scale, double offset) {
  // Chain rule: exponent 2, scale 3, offset 1 at x = 1 give 2 * 3 * 4 = 24.
  return exponent * scale * std::pow(scale * x + offset, exponent - 1);
}

const KindFunctions* kind_functions(std::uint8_t kind) {
  // Static storage keeps the returned entry pointers valid after the call.
  static const KindFunctions kTable[] = {
      {ActivationKind::kActSigmoid, sigmoid_value, sigmoid_deriv},
      {ActivationKind::kActTanh, tanh_value, tanh_deriv},
      {ActivationKind::kActExp, exp_value, exp_deriv},
      {ActivationKind::kActLog, log_value, log_deriv},
      {ActivationKind::kActNegLog, neglog_value, neglog_deriv},
      {ActivationKind::kActNegHalfLog, neghalflog_value, neghalflog_deriv},
      {ActivationKind::kActSoftSign, softsign_value, softsign_deriv},
  };
  for (const KindFunctions& entry : kTable) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

double activation_value(const DnnActivation& activation, double x) {
  // Pow must be caught before the lookup, whose nullptr would turn its value into 0.
  if (activation.type == ActivationKind::kActPow) {
    return pow_value(x, activation.args.pow.exponent, activation.args.pow.scale, activation.args.pow.offset);
  }
  const KindFunctions* functions = kind_functions(activation.type);
  return functions ? functions->f(x) : 0;
}
