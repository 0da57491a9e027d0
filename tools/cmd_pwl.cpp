// quorvex pwl: designs a 16-bit PWL table with the library, prints its
// segments and the maximum error over the input range, and plots the real
// function against the table's output under the accelerator's arithmetic.
#include "commands.h"
#include "json.h"
#include "pwl_plot.h"
#include "pwl_table.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

namespace quorvex {
namespace cli {
namespace {

// Turns command-line options into a PwlRequest, has design_pwl build the segment table and its
// error report, and prints both as text or JSON. add_pwl binds the options to a shared PwlOptions,
// and the action it returns calls run_pwl once parsing is done. make_request makes the checks that
// depend on the kind or on several values and throws UsageError before any design work. Both
// printers read the same PwlDesign and share real_slope, so the two formats report the same
// quantities. An empty params, range or svg_path means that the option was not given.
struct PwlOptions {
  std::string kind;
  float in_scale = 0;
  float out_scale = 0;
  std::vector<float> params;
  std::vector<double> range;
  std::string svg_path;
  bool json = false;
};

// The low two bits of x_base select the slope's fixed-point scale: index 0 gives 1 << 8 = 256,
// index 1 gives 65536 and index 3 gives 1 << 32. The last one needs the 64-bit operand.
std::uint64_t slope_scale(std::int32_t x_base) { return std::uint64_t{1} << (8 * (x_base & 3) + 8); }

// Real output per real input of a segment's integer slope.
double real_slope(const pwl::_pwl_segment_t& segment, const PwlRequest& request) {
  // The quotient is output integers per input integer; the two scales turn it into real units. A
  // slope of 128 at index 0 is 0.5, and with in-scale 1024 and out-scale 2048 the real slope is
  // 0.25.
  return static_cast<double>(segment.slope) / static_cast<double>(slope_scale(segment.x_base)) *
         request.in_scale / request.out_scale;
}

PwlRequest make_request(const PwlOptions& options) {
  const PwlKindInfo* found = find_pwl_kind(options.kind);
  if (found == nullptr) throw UsageError("--kind: unknown kind " + options.kind);
  const PwlKindInfo& info = *found;
  PwlRequest request;
  request.activation.type = info.kind;
  request.fitted = info.fitted;
  request.in_scale = options.in_scale;
  request.out_scale = options.out_scale;
  // Both scales are divisors later on, so zero must not get through: a tiny value such as 1e-60 is
  // positive as a double but becomes 0 as a float.
  if (!std::isfinite(options.in_scale) || !std::isfinite(options.out_scale) || !(options.in_scale > 0) ||
      !(options.out_scale > 0)) {
    // A float can overflow where the double the option checks did not.
    throw UsageError("--in-scale and --out-scale must be positive single-precision numbers");
  }
  // A null info.params marks a kind without parameters. Without this test the switch's default
  // case would silently ignore the values given.
  if (!options.params.empty() && info.params == nullptr) {
    throw UsageError(std::string("--param: kind ") + info.name + " takes no parameter");
  }
  switch (info.kind) {
    case pwl::kActRelu:
    case pwl::kActLeakyRelu:
      if (options.params.size() > 1) throw UsageError("--param: relu kinds take one value, the negative slope");
      // The default depends on the kind, but a given value applies to both: relu with --param 0.1
      // gets a negative slope of 0.1.
      request.activation.args.lrelu.negative_slope =
          options.params.empty() ? (info.kind == pwl::kActRelu ? 0.0f : 0.01f) : options.params[0];
      break;
    case pwl::kActPow:
      if (options.params.empty() || options.params.size() > 3) {
        throw UsageError("--param: pow takes EXPONENT[,SCALE[,OFFSET]]");
      }
      // Missing trailing values fall back to scale 1 and offset 0, so --param 2,0.5 means exponent
      // 2, scale 0.5, offset 0.
      request.activation.args.pow.exponent = options.params[0];
      request.activation.args.pow.scale = options.params.size() > 1 ? options.params[1] : 1.0f;
      request.activation.args.pow.offset = options.params.size() > 2 ? options.params[2] : 0.0f;
      break;
    default: break;
  }
  // Elu is recognised by its fitted index and not by info.kind, so it cannot be a case of the
  // switch. Its alpha goes into the request itself, not into activation.args.
  if (info.fitted == static_cast<int>(pwl::FittedFunction::Elu)) {
    if (options.params.size() > 1) throw UsageError("--param: elu takes one value, alpha");
    request.alpha = options.params.empty() ? 1.0f : options.params[0];
  }
  // The comparison is negated so that a NaN bound is refused as well as equal or reversed ones.
  // The option's expected(2) ensures that a range that is not empty has both elements.
  if (!options.range.empty() && !(options.range[0] < options.range[1])) {
    throw UsageError("--range: LOW must be below HIGH");
  }
  return request;
}

void print_text(const PwlDesign& design) {
  const PwlRequest& request = design.request;
  const PwlKindInfo& info = request_kind(request);
  std::printf("%s table, in-scale %g, out-scale %g: %zu segments\n", info.name, request.in_scale,
              request.out_scale, design.segments.size());
  std::printf("%5s %12s %3s %14s %7s %12s %7s %12s\n", "k", "x_base", "idx", "input", "y_base", "output", "slope",
              "real slope");
  for (std::size_t k = 0; k < design.segments.size(); ++k) {
    const pwl::_pwl_segment_t& s = design.segments[k];
    // The scale index is masked off before x_base is read as a position. An x_base of 4098 shows
    // index 2 and position 4096, which is input 4 at in-scale 1024.
    std::printf("%5zu %12d %3d %14.6g %7d %12.6g %7d %12.6g\n", k, s.x_base, s.x_base & 3,
                (s.x_base & ~3) / static_cast<double>(request.in_scale), s.y_base,
                s.y_base / static_cast<double>(request.out_scale), s.slope, real_slope(s, request));
  }
  const PwlErrorReport& error = design.error;
  std::printf("input range [%g, %g]: %llu integer inputs %s\n", design.range_low, design.range_high,
              static_cast<unsigned long long>(error.samples), error.exhaustive ? "(all of them)" : "(sampled)");
  // max_error is in real units; times out_scale it counts steps of the integer output. An error of
  // 0.001 at out-scale 2048 is about 2.05 steps.
  std::printf("maximum error %.6g (%.3g output units) at input %.6g\n", error.max_error,
              error.max_error * request.out_scale, error.at_input);
}

void print_json(const PwlDesign& design, const std::string& svg_path) {
  const PwlRequest& request = design.request;
  JsonWriter json(std::cout);
  // kind_code is -1 for fitted kinds, which request.fitted identifies instead of the activation
  // type. The chain leaves the segments array open for the loop below.
  json.begin_object()
      .member("kind", request_kind(request).name)
      .member("kind_code", request.fitted >= 0 ? -1 : static_cast<int>(request.activation.type))
      .member("in_scale", static_cast<double>(request.in_scale))
      .member("out_scale", static_cast<double>(request.out_scale))
      .member("range", std::vector<double>{design.range_low, design.range_high})
      .key("segments").begin_array();
  for (const pwl::_pwl_segment_t& s : design.segments) {
    json.begin_object()
        .member("x_base", s.x_base)
        .member("scale_index", s.x_base & 3)
        .member("input", (s.x_base & ~3) / static_cast<double>(request.in_scale))
        .member("y_base", static_cast<int>(s.y_base))
        .member("output", s.y_base / static_cast<double>(request.out_scale))
        .member("slope", static_cast<int>(s.slope))
        .member("real_slope", real_slope(s, request))
        .end_object();
  }
  json.end_array()
      .key("error").begin_object()
      .member("max", design.error.max_error)
      .member("max_output_units", design.error.max_error * request.out_scale)
      .member("at_input", design.error.at_input)
      .member("samples", design.error.samples)
      .member("exhaustive", design.error.exhaustive)
      .end_object();
  if (!svg_path.empty()) json.member("svg", svg_path);
  json.end_object();
}

void run_pwl(const PwlOptions& options) {
  const PwlRequest request = make_request(options);
  // The pair 0, 0 stands for a missing --range. It cannot be confused with a given one, since
  // make_request refuses equal bounds.
  const PwlDesign design = options.range.empty() ? design_pwl(request, 0, 0)
                                                  : design_pwl(request, options.range[0], options.range[1]);
  // The plot comes before the printing, so if writing it throws, no output names a plot that was
  // not completed.
  if (!options.svg_path.empty()) write_pwl_plot(options.svg_path, design);
  if (options.json) {
    print_json(design, options.svg_path);
    return;
  }
  print_text(design);
  if (!options.svg_path.empty()) std::printf("plot written to %s\n", options.svg_path.c_str());
}

}  // namespace

Command add_pwl(CLI::App& app) {
  // CLI11 keeps references to these fields and fills them during parsing, after add_pwl has
  // returned. The returned lambda holds its own shared_ptr, which keeps them alive until the
  // action has run.
  auto options = std::make_shared<PwlOptions>();
  CLI::App* sub = app.add_subcommand("pwl", "Design a 16-bit PWL activation table and measure its error");
  std::vector<std::string> kinds;
  for (const PwlKindInfo& info : pwl_kinds()) kinds.push_back(info.name);
  // The check ignores case and underscores, so LeakyRelu is accepted for leaky_relu.
  sub->add_option("--kind,-k", options->kind, "Activation kind")
      ->required()
      ->check(CLI::IsMember(kinds, CLI::ignore_case, CLI::ignore_underscore));
  sub->add_option("--in-scale", options->in_scale, "Scale factor of the layer's input (integer = real * scale)")
      ->required()
      ->check(positive());
  sub->add_option("--out-scale", options->out_scale, "Scale factor of the 16-bit output")
      ->required()
      ->check(positive());
  sub->add_option("--param,-p", options->params,
                  "Kind parameters, comma-separated: relu, leaky_relu: NEGATIVE_SLOPE; "
                  "pow: EXPONENT[,SCALE[,OFFSET]]; elu: ALPHA")
      ->delimiter(',')
      ->allow_extra_args(false);
  sub->add_option("--range", options->range, "Real input range LOW,HIGH of the report and the plot")
      ->delimiter(',')
      ->expected(2);
  sub->add_option("--svg", options->svg_path, "Write a plot of the function and the table to FILE")
      ->type_name("FILE");
  sub->add_flag("--json", options->json, "Print the table and the error as JSON");
  return {sub, [options] { run_pwl(*options); }};
}

}  // namespace cli
}  // namespace quorvex
