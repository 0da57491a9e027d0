// A line plot written as a standalone SVG document: axes with round tick
// values, one polyline per series, optional point markers, a legend and a
// title. Only what `quorvex pwl --svg` needs.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {
namespace host {

struct PlotSeries {
  std::string label;
  std::string colour;  // an SVG colour, e.g. "#1f77b4"
  std::vector<std::pair<double, double>> points;  // non-finite points break the line
  bool dashed = false;
  bool markers = false;  // a dot at every point instead of a line
};

struct Plot {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<PlotSeries> series;
};

void write_svg(std::ostream& out, const Plot& plot);

// &, <, >, " and ' as XML entities.
std::string xml_escape(const std::string& text);

}  // namespace host
}  // namespace quorvex
