/*
 * Draws a designed table against the real function as an SVG plot. write_pwl_svg gathers real
 * inputs from an even spread and from the segment starts, sorts them, evaluates the function and
 * the table at each, and hands the curves and the start markers to write_svg. write_pwl_plot runs
 * the same drawing into a file stream and turns stream failures into exceptions.
 */
#include "pwl_plot.h"

#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quorvex {
namespace host {
namespace {

constexpr std::size_t kPlotSamples = 1001;

}  // namespace

void write_pwl_svg(std::ostream& out, const PwlDesign& design) {
  const PwlRequest& request = design.request;
  const PwlEvaluator table(design.segments);
  const double in = request.in_scale;
  // Quantised inputs, evenly spread, plus both sides of every segment start.
  std::vector<double> inputs;
  for (std::size_t i = 0; i < kPlotSamples; ++i) {
    const double x = design.range_low + (design.range_high - design.range_low) * i / (kPlotSamples - 1);
    // Snapping to the integer grid makes both curves use an input the table can receive: with
    // in_scale 4, x = 0.3 scales to 1.2, rounds to 1 and is plotted at 0.25.
    inputs.push_back(std::nearbyint(x * in) / in);
  }
  PlotSeries starts{"segment starts", "#555555", {}, false, true};
  for (const pwl::_pwl_segment_t& segment : table.sorted()) {
    const double start = (segment.x_base & ~3) / in;
    if (start < design.range_low || start > design.range_high) continue;
    inputs.push_back(start);
    // One integer step below the start still belongs to the preceding segment, so a jump at the
    // joint shows at its true place. This input may fall below range_low; the loop over the sorted
    // inputs drops it.
    inputs.push_back(((segment.x_base & ~3) - 1) / in);
    starts.points.emplace_back(start, table_output(table, request, start));
  }
  std::sort(inputs.begin(), inputs.end());
  PlotSeries function{"function", "#1f77b4", {}, false, false};
  PlotSeries output{"table output (accelerator arithmetic)", "#ff7f0e", {}, true, false};
  for (double x : inputs) {
    if (x < design.range_low || x > design.range_high) continue;
    function.points.emplace_back(x, request_value(request, x));
    output.points.emplace_back(x, table_output(table, request, x));
  }
  const PwlKindInfo& info = request_kind(request);
  char title[256];
  std::snprintf(title, sizeof title, "%s: %zu segments, in-scale %g, out-scale %g, max error %.4g", info.name,
                design.segments.size(), request.in_scale, request.out_scale, design.error.max_error);
  Plot plot{title, "input", "output", {function, output, starts}};
  write_svg(out, plot);
}

void write_pwl_plot(const std::string& path, const PwlDesign& design) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(path + ": cannot open for writing");
  write_pwl_svg(out, design);
  // Closing flushes the buffer, so a write that fails only then is still caught by the check that
  // follows.
  out.close();
  if (!out) throw std::runtime_error(path + ": write error");
}


}  // namespace host
}  // namespace quorvex
