// A line plot written as a standalone SVG document: axes with round tick
// values, one polyline per series, optional point markers, a legend and a
// title (`quorvex pwl --svg`); and figures of several panels (evaluate's plots).
#pragma once

#include <limits>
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
  double width = 1.5;    // stroke width (a figure's panels)
  double opacity = 1.0;  // stroke opacity (a figure's panels)
};

struct Plot {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<PlotSeries> series;
};

void write_svg(std::ostream& out, const Plot& plot);

// A figure of panels stacked one above the other (small multiples), each
// with its own axes, drawn in series order (the last on top), with text
// labels at points and shaded bands along x; one legend for the figure,
// beside the panels so that it covers no data.
struct PlotLabel {
  double x = 0, y = 0;
  std::string text;
  std::string colour;
};

struct PlotBand {
  double x0 = 0, x1 = 0;  // shaded across the panel's height
  std::string label;      // written at the band's top
};

struct Panel {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<PlotSeries> series;
  std::vector<PlotLabel> labels;
  std::vector<PlotBand> bands;
  bool log_x = false;  // x on a log axis (values <= 0 are left out)
  // A fixed y range; NaN: from the data.
  double y_low = std::numeric_limits<double>::quiet_NaN();
  double y_high = std::numeric_limits<double>::quiet_NaN();
};

struct Figure {
  std::string title;
  std::vector<Panel> panels;
  std::vector<PlotSeries> legend;  // label, colour, dashed, markers, width of each entry
};

void write_svg(std::ostream& out, const Figure& figure);

// &, <, >, " and ' as XML entities.
std::string xml_escape(const std::string& text);

}  // namespace host
}  // namespace quorvex
