// A designed PWL table as the tool shows it: the segments, the real function
// they stand for, the accelerator's evaluation of the table, and the error
// between the two over the design's input range.
#pragma once

#include <quorvex/pwl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace host {

struct PwlKindInfo {
  const char* name;           // option value, e.g. "leaky_relu"
  pwl::ActivationKind kind;   // kActNone for a fitted kind
  const char* params;         // what --param means for the kind, or nullptr
  int fitted = -1;            // a pwl::FittedFunction (design_fitted's tables, the builder's), or -1
};

// The kinds the design builds a table for.
const std::vector<PwlKindInfo>& pwl_kinds();
const PwlKindInfo& pwl_kind_info(pwl::ActivationKind kind);
// The kind of that name, matched without regard to case and underscores
// (as --kind takes it); null when there is none.
const PwlKindInfo* find_pwl_kind(const std::string& name);

struct PwlRequest {
  pwl::DnnActivation activation{};
  float in_scale = 1;
  float out_scale = 1;
  int fitted = -1;     // a pwl::FittedFunction designed with design_fitted instead of PwlDesignOpt16
  float alpha = 1.0f;  // the fitted Elu's alpha
};

// The real function the table approximates, at a real input.
double activation_value(const pwl::DnnActivation& activation, double x);
double request_value(const PwlRequest& request, double x);
// The kind a request designs.
const PwlKindInfo& request_kind(const PwlRequest& request);

// The accelerator's evaluation: segments sorted by x_base; for an integer
// input take the last segment whose base (x_base & ~3) is at most the input,
// the first one when there is none, and
//   y = sat16(y_base + (((int64)(x - base) * slope) >> (8 * (x_base & 3) + 8))).
class PwlEvaluator {
 public:
  explicit PwlEvaluator(std::vector<pwl::_pwl_segment_t> segments);
  std::int16_t operator()(std::int32_t x) const;
  const std::vector<pwl::_pwl_segment_t>& sorted() const { return m_sorted; }

 private:
  std::vector<pwl::_pwl_segment_t> m_sorted;
};

struct PwlErrorReport {
  double max_error = 0;     // real output units
  double at_input = 0;      // real input where it occurs
  std::uint64_t samples = 0;
  bool exhaustive = false;  // every integer input of the range was evaluated
};

struct PwlDesign {
  PwlRequest request;
  std::vector<pwl::_pwl_segment_t> segments;  // as designed, trailing unused slots dropped
  double range_low = 0, range_high = 0;       // real input range of the report and plot
  PwlErrorReport error;
};

// The table as the library designs it, trailing unused slots dropped.
std::vector<pwl::_pwl_segment_t> design_segments(const PwlRequest& request);

// Designs the table with the library and measures it. `range_low` <
// `range_high` overrides the kind's own input range.
PwlDesign design_pwl(const PwlRequest& request, double range_low, double range_high);

// The real output the table gives for real input x: the input is quantised
// with in_scale (rounded, saturated to 32 bits), the output divided by out_scale.
double table_output(const PwlEvaluator& table, const PwlRequest& request, double x);

}  // namespace host
}  // namespace quorvex
