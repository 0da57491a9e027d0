// The PWL designer's own records and steps. They live outside quorvex::pwl on
// purpose: the exported functions of <quorvex/pwl.h> copy their arguments into
// these identical records, run the design here and copy the result back.
#pragma once

#include <quorvex/pwl.h>

#include <cstdint>
#include <vector>

struct DnnActivation {
  std::uint8_t type;
  union {
    struct {
      float negative_slope;
    } lrelu;
    struct {
      float exponent;
      float scale;
      float offset;
    } pow;
  } args;
  std::uint32_t reserved[2];
};

struct _pwl_segment_t {
  std::int32_t x_base;
  std::int16_t y_base;
  std::int16_t slope;
};

struct pwl_gna_slope_scale_t {
  double slope;
  std::uint64_t scale;
  std::uint32_t scale_index;
};

// One straight line of an approximation. A list of N lines holds N + 1
// records: the lines by ascending x_start, then a closing record whose x_start
// is the range's upper end and whose y_start the approximation's value there.
struct pwl_t {
  double x_tangent;
  double x_start;
  double y_start;
  double slope;
  double intercept;
};

static_assert(sizeof(DnnActivation) == sizeof(quorvex::pwl::DnnActivation), "records must stay identical");
static_assert(sizeof(_pwl_segment_t) == sizeof(quorvex::pwl::_pwl_segment_t), "records must stay identical");
static_assert(sizeof(pwl_gna_slope_scale_t) == sizeof(quorvex::pwl::pwl_gna_slope_scale_t), "records must stay identical");

// Function values and first derivatives of the searchable kinds, in double
// precision. The power function carries its exponent, scale and offset.
double sigmoid_value(double x);
double sigmoid_deriv(double x);
double tanh_value(double x);
double tanh_deriv(double x);
double exp_value(double x);
double exp_deriv(double x);
double log_value(double x);
double log_deriv(double x);
double neglog_value(double x);
double neglog_deriv(double x);
double neghalflog_value(double x);
double neghalflog_deriv(double x);
double softsign_value(double x);
double softsign_deriv(double x);
double pow_value(double x, double exponent, double scale, double offset);
double pow_deriv(double x, double exponent, double scale, double offset);

// f and f' of a kind with plain functions (all searchable kinds but pow).
struct KindFunctions {
  std::uint8_t kind;
  double (*f)(double);
  double (*first_deriv_f)(double);
};
// nullptr for pow and for the kinds without a function.
const KindFunctions* kind_functions(std::uint8_t kind);

// f(x) of the activation's kind; 0 for kinds without a function.
double activation_value(const DnnActivation& activation, double x);

// Places N lines on [alpha_0, alpha_N] with equal extreme errors; the lines
// approximate f, or -f when `negative` is set. Returns the error E.
double pivot_search(std::vector<pwl_t>& result, double (*f)(double), double (*first_deriv_f)(double),
                    std::uint32_t N, double alpha_0, double alpha_N, double threshold, bool negative);
double pivot_search(std::vector<pwl_t>& result, double (*f)(double, double, double, double),
                    double (*first_deriv_f)(double, double, double, double), std::uint32_t N, double alpha_0,
                    double alpha_N, double threshold, bool negative, double exponent, double scale,
                    double offset);

// The fewest lines whose error percentage stays within `allowed_err_pct`.
std::vector<pwl_t> pwl_search(const DnnActivation& activation, double l_bound, double u_bound, double threshold,
                              double allowed_err_pct, int samples, double& err_pct);

// |max_error| as a percentage of the function's swing over [l_bound, u_bound).
double pwl_error_percent(const DnnActivation& activation, double l_bound, double u_bound, double max_error,
                         int samples);

// The lines of -f from the lines of f.
std::vector<pwl_t> negate_pwl(const std::vector<pwl_t>& pwl);

pwl_gna_slope_scale_t gna_slope(double slope, double in_scale, double out_scale);

// Writes the accelerator segments of `pwl` (the search result, empty for the
// closed-form kinds) into `segments`, replacing its contents.
void build_gna_segments(const DnnActivation& activation, const std::vector<pwl_t>& pwl, double l_bound,
                        double u_bound, double in_scale, double out_scale, std::vector<_pwl_segment_t>& segments);

// The whole design: search ranges and bounds per kind, the search, the builder.
void PwlDesignOpt16(const DnnActivation& activation, std::vector<_pwl_segment_t>& segments, float scale_in,
                    float scale_out);
