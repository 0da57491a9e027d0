/*
 * Writes charts as SVG text straight to a stream: one overload of write_svg draws a single plot
 * with its legend inside, the other stacks panels through write_panel and puts a shared legend at
 * their right. Both kinds of chart first scan the finite points for the axis ranges, widen empty
 * ranges, and then map data to drawing units with px and py. SVG paints in document order, so
 * background, grid, frame, series and text are written in the order in which they should cover
 * each other. Text supplied by the caller passes through xml_escape.
 */
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorvex {
namespace host {
namespace {

// Sizes are in SVG user units. The margins hold the title, tick labels and axis titles and leave a
// plot area of 860 - 80 - 24 = 756 by 540 - 48 - 60 = 432. write_panel uses kLeft and kRight too.
constexpr double kWidth = 860, kHeight = 540;
constexpr double kLeft = 80, kRight = 24, kTop = 48, kBottom = 60;
constexpr int kTargetTicks = 7;

std::string number(double value) {
  char text[32];
  // Two decimals are enough for drawing positions; snprintf cuts an overlong number instead of
  // overrunning the buffer.
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string tick_label(double value) {
  char text[32];
  // Rounding can leave a tick at zero as something like 1e-17 or as -0; both print as "0".
  std::snprintf(text, sizeof text, "%.6g", std::fabs(value) < 1e-12 ? 0.0 : value);
  return text;
}

// 1, 2 or 5 times a power of ten, near span / kTargetTicks.
double tick_step(double span) {
  // Rounds the raw step up, so that the ticks do not get denser than aimed for. A span of 10 gives
  // raw 1.43 and step 2; a span of 50 gives raw 7.14, above 5, and so step 10.
  const double raw = span / kTargetTicks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0}) {
    if (raw <= factor * power) return factor * power;
  }
  return 10 * power;
}

// A range that starts with low at +infinity and high at -infinity, so that the first point sets
// both ends.
struct Axis {
  double low, high;
  void widen() {
    // Makes room around a single value, since the px and py mappings divide by high - low: 5
    // becomes 4.5 to 5.5, and 0, of which a tenth would still be 0, becomes -1 to 1.
    if (!(high > low)) {
      const double pad = low == 0 ? 1 : std::fabs(low) * 0.1;
      low -= pad;
      high += pad;
    }
  }
};

// Multiples of step inside the axis, computed from an index so that a step
// below the values' precision cannot stall the loop.
std::vector<double> ticks(const Axis& axis, double step) {
  std::vector<double> values;
  // tick_step gives 0 for an empty span and NaN for a negative one; both mean no ticks.
  if (!std::isfinite(step) || step <= 0) return values;
  // The first multiple not below the axis start: low 0.3 with step 0.2 gives index 2, a tick at
  // 0.4. The loop ends after 29 ticks at the latest.
  const double first = std::ceil(axis.low / step);
  for (int i = 0; i <= 4 * kTargetTicks; ++i) {
    const double v = (first + i) * step;
    // The small tolerance keeps a last tick that rounding has put just above the axis end.
    if (v > axis.high + step * 1e-9) break;
    values.push_back(v);
  }
  return values;
}

}  // namespace

// Makes text fit for element content and for quoted attributes. The test on unsigned char matters:
// where char is signed, the bytes of UTF-8 letters are negative and would be dropped as control
// characters. A carriage return is dropped.
std::string xml_escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default:
        // Other control characters are not allowed in XML 1.0 at all.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') escaped += c;
    }
  }
  return escaped;
}

void write_svg(std::ostream& out, const Plot& plot) {
  Axis x{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  Axis y = x;
  for (const PlotSeries& series : plot.series) {
    for (const auto& point : series.points) {
      // A point with one bad coordinate counts for neither axis.
      if (!std::isfinite(point.first) || !std::isfinite(point.second)) continue;
      x.low = std::min(x.low, point.first);
      x.high = std::max(x.high, point.first);
      y.low = std::min(y.low, point.second);
      y.high = std::max(y.high, point.second);
    }
  }
  // x and y are filled together, so an infinite x.low means that there was no finite point at all;
  // an empty plot gets axes from 0 to 1.
  if (!std::isfinite(x.low)) x = y = Axis{0, 1};
  x.widen();
  y.widen();
  // Keeps curves off the top and bottom of the frame: 0 to 10 becomes -0.5 to 10.5. It follows
  // widen, as an empty range would give no padding.
  const double y_pad = (y.high - y.low) * 0.05;
  y.low -= y_pad;
  y.high += y_pad;

  const double plot_width = kWidth - kLeft - kRight, plot_height = kHeight - kTop - kBottom;
  // Maps x.low to the left edge of the plot area and x.high to the right one.
  auto px = [&](double v) { return kLeft + (v - x.low) / (x.high - x.low) * plot_width; };
  // Measured down from y.high because SVG's y axis points downwards.
  auto py = [&](double v) { return kTop + (y.high - v) / (y.high - y.low) * plot_height; };

  // The clip path "area" defined here is what the series group refers to further down.
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << ' ' << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<defs><clipPath id=\"area\"><rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\""
      << plot_width << "\" height=\"" << plot_height << "\"/></clipPath></defs>\n";

  // Grid and tick labels.
  out << "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  const double x_step = tick_step(x.high - x.low), y_step = tick_step(y.high - y.low);
  // Labels are collected and written after the grid group closes; inside it the text would inherit
  // the grey stroke.
  std::string labels;
  for (double v : ticks(x, x_step)) {
    out << "<line x1=\"" << number(px(v)) << "\" y1=\"" << kTop << "\" x2=\"" << number(px(v))
        << "\" y2=\"" << kTop + plot_height << "\"/>\n";
    labels += "<text x=\"" + number(px(v)) + "\" y=\"" + number(kTop + plot_height + 18) +
              "\" text-anchor=\"middle\">" + tick_label(v) + "</text>\n";
  }
  for (double v : ticks(y, y_step)) {
    out << "<line x1=\"" << kLeft << "\" y1=\"" << number(py(v)) << "\" x2=\"" << kLeft + plot_width
        << "\" y2=\"" << number(py(v)) << "\"/>\n";
    // The 4 units lower the baseline so that the digits stand centred on their grid line.
    labels += "<text x=\"" + number(kLeft - 6) + "\" y=\"" + number(py(v) + 4) +
              "\" text-anchor=\"end\">" + tick_label(v) + "</text>\n";
  }
  out << "</g>\n" << labels;
  out << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << plot_width << "\" height=\""
      << plot_height << "\" fill=\"none\" stroke=\"black\"/>\n";

  // Series, clipped to the plot area.
  out << "<g clip-path=\"url(#area)\" fill=\"none\" stroke-width=\"1.5\">\n";
  for (const PlotSeries& series : plot.series) {
    const std::string colour = xml_escape(series.colour);
    if (series.markers) {
      // Markers are separate circles, so a non-finite point is simply left out.
      for (const auto& point : series.points) {
        if (!std::isfinite(point.first) || !std::isfinite(point.second)) continue;
        out << "<circle cx=\"" << number(px(point.first)) << "\" cy=\"" << number(py(point.second))
            << "\" r=\"2.5\" fill=\"" << colour << "\" stroke=\"none\"/>\n";
      }
      continue;
    }
    // Collects the points of one unbroken stretch. A non-finite point ends it, so the curve shows
    // a gap instead of a line across missing data: y values 1, 2, NaN, 3, 4 give two polylines of
    // two points.
    std::string run;
    auto flush = [&] {
      if (!run.empty()) {
        out << "<polyline stroke=\"" << colour << '"' << (series.dashed ? " stroke-dasharray=\"6 4\"" : "")
            << " points=\"" << run << "\"/>\n";
      }
      run.clear();
    };
    for (const auto& point : series.points) {
      if (!std::isfinite(point.first) || !std::isfinite(point.second)) {
        flush();
        continue;
      }
      if (!run.empty()) run += ' ';
      run += number(px(point.first)) + "," + number(py(point.second));
    }
    // Writes the last stretch, which no gap has ended.
    flush();
  }
  out << "</g>\n";

  // Legend, top left inside the plot area.
  double legend_y = kTop + 18;
  // One row per series, 18 units apart, painted over the curves. The circle's centre at kLeft + 22
  // is the middle of the line sample from +10 to +34, so both kinds of symbol line up.
  for (const PlotSeries& series : plot.series) {
    const std::string colour = xml_escape(series.colour);
    if (series.markers) {
      out << "<circle cx=\"" << kLeft + 22 << "\" cy=\"" << legend_y - 4 << "\" r=\"3\" fill=\"" << colour
          << "\"/>\n";
    } else {
      out << "<line x1=\"" << kLeft + 10 << "\" y1=\"" << legend_y - 4 << "\" x2=\"" << kLeft + 34
          << "\" y2=\"" << legend_y - 4 << "\" stroke=\"" << colour << "\" stroke-width=\"2\""
          << (series.dashed ? " stroke-dasharray=\"6 4\"" : "") << "/>\n";
    }
    out << "<text x=\"" << kLeft + 40 << "\" y=\"" << legend_y << "\">" << xml_escape(series.label)
        << "</text>\n";
    legend_y += 18;
  }

  // For the y title the translate moves the origin to the text's centre and the rotation then
  // turns it about that point, so it reads upwards.
  out << "<text x=\"" << kWidth / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"15\">"
      << xml_escape(plot.title) << "</text>\n"
      << "<text x=\"" << kLeft + plot_width / 2 << "\" y=\"" << kHeight - 14
      << "\" text-anchor=\"middle\">" << xml_escape(plot.x_label) << "</text>\n"
      << "<text transform=\"translate(18 " << kTop + plot_height / 2
      << ") rotate(-90)\" text-anchor=\"middle\">" << xml_escape(plot.y_label) << "</text>\n"
      << "</svg>\n";
}

}  // namespace host
}  // namespace quorvex

namespace quorvex {
namespace host {
namespace {

// A panel's plot area is 1000 - 190 - 80 - 24 = 706 wide. kPanelGap has to hold the tick labels
// (16 below the frame), the x title (34 below) and the next panel's title (8 above its frame).
constexpr double kFigureWidth = 1000, kPanelHeight = 260, kLegendWidth = 190;
constexpr double kFigureTop = 44, kPanelGap = 64;

// Powers of ten inside a log axis (the bounds are log10 values).
std::vector<double> log_ticks(const Axis& axis) {
  std::vector<double> out;
  // The tolerance keeps a power that rounding has put just outside the axis: -1 to 2 gives -1, 0,
  // 1, 2. The limit of 40 also ends the loop if e is so large that adding 1 does not change it.
  for (double e = std::ceil(axis.low - 1e-9); e <= axis.high + 1e-9 && out.size() < 40; e += 1) out.push_back(e);
  return out;
}

// Turns the exponent back into the value: 3 is labelled "1000" and 6 "1e+06".
std::string log_tick_label(double exponent) { return tick_label(std::pow(10.0, exponent)); }

// Draws one panel whose plot area starts at height `top`. On a log axis x.low and x.high hold
// log10 values, while points, bands and labels keep their data values until to_x or px converts
// them.
void write_panel(std::ostream& out, const Panel& panel, double top, int index) {
  const double left = kLeft, width = kFigureWidth - kLegendWidth - kLeft - kRight, height = kPanelHeight;
  // Zero and negative values have no logarithm; as NaN they are dropped by the same finite checks
  // as missing data.
  auto to_x = [&](double v) { return panel.log_x ? (v > 0 ? std::log10(v) : std::nan("")) : v; };
  Axis x{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  Axis y = x;
  for (const PlotSeries& series : panel.series) {
    for (const auto& point : series.points) {
      const double px = to_x(point.first);
      if (!std::isfinite(px) || !std::isfinite(point.second)) continue;
      x.low = std::min(x.low, px);
      x.high = std::max(x.high, px);
      y.low = std::min(y.low, point.second);
      y.high = std::max(y.high, point.second);
    }
  }
  if (!std::isfinite(x.low)) x = Axis{0, 1};
  if (!std::isfinite(y.low)) y = Axis{0, 1};
  // A finite bound in the panel replaces the one from the data; a non-finite one means that it is
  // not set.
  if (std::isfinite(panel.y_low)) y.low = panel.y_low;
  if (std::isfinite(panel.y_high)) y.high = panel.y_high;
  // Extends a log axis to whole powers of ten: data from 3 to 500 has logs 0.48 to 2.7 and gets 0
  // to 3. Data at 100 alone would give 2 to 2, so the end is held at least one decade above the
  // start.
  if (panel.log_x) {
    x.low = std::floor(x.low);
    x.high = std::max(std::ceil(x.high), x.low + 1);
  }
  x.widen();
  y.widen();
  // y_low alone decides: if it is set, neither end is padded and the axis starts exactly there; if
  // not, both ends are, a set y_high included.
  if (!std::isfinite(panel.y_low)) {
    const double pad = (y.high - y.low) * 0.05;
    y.low -= pad;
    y.high += pad;
  }
  // Takes a data value and applies to_x itself, so it must not be given a value that is already a
  // logarithm.
  auto px = [&](double v) { return left + (to_x(v) - x.low) / (x.high - x.low) * width; };
  auto py = [&](double v) { return top + (y.high - v) / (y.high - y.low) * height; };
  // Ids are shared by the whole SVG document, so the index keeps the panels' clip paths apart.
  const std::string clip = "panel" + std::to_string(index);
  out << "<defs><clipPath id=\"" << clip << "\"><rect x=\"" << left << "\" y=\"" << number(top) << "\" width=\""
      << number(width) << "\" height=\"" << number(height) << "\"/></clipPath></defs>\n";
  // Bands under everything.
  for (const PlotBand& band : panel.bands) {
    // Cuts the band to the plot area, as it is drawn outside the clipped group. The argument order
    // matters: std::max returns its first argument when the second is NaN, so on a log axis a band
    // that starts at 0 begins at the left edge.
    const double x0 = std::max(left, px(band.x0)), x1 = std::min(left + width, px(band.x1));
    // Drops a band lying outside the axis. One of zero width passes and is drawn 1 unit wide, so
    // that it stays visible.
    if (!(x1 >= x0)) continue;
    out << "<rect x=\"" << number(x0) << "\" y=\"" << number(top) << "\" width=\"" << number(std::max(x1 - x0, 1.0))
        << "\" height=\"" << number(height) << "\" fill=\"#ffe9a8\" opacity=\"0.6\"/>\n";
    if (!band.label.empty()) {
      out << "<text x=\"" << number(x0 + 2) << "\" y=\"" << number(top + 12) << "\" font-size=\"10\" fill=\"#7a5a00\">"
          << xml_escape(band.label) << "</text>\n";
    }
  }
  out << "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  std::string labels;
  const std::vector<double> xt = panel.log_x ? log_ticks(x) : ticks(x, tick_step(x.high - x.low));
  for (double v : xt) {
    // Ticks are already in axis units, logarithms on a log axis; px would take the logarithm a
    // second time.
    const double at = left + (v - x.low) / (x.high - x.low) * width;
    out << "<line x1=\"" << number(at) << "\" y1=\"" << number(top) << "\" x2=\"" << number(at) << "\" y2=\""
        << number(top + height) << "\"/>\n";
    labels += "<text x=\"" + number(at) + "\" y=\"" + number(top + height + 16) + "\" text-anchor=\"middle\">" +
              (panel.log_x ? log_tick_label(v) : tick_label(v)) + "</text>\n";
  }
  for (double v : ticks(y, tick_step(y.high - y.low))) {
    out << "<line x1=\"" << left << "\" y1=\"" << number(py(v)) << "\" x2=\"" << number(left + width) << "\" y2=\""
        << number(py(v)) << "\"/>\n";
    labels += "<text x=\"" + number(left - 6) + "\" y=\"" + number(py(v) + 4) + "\" text-anchor=\"end\">" +
              tick_label(v) + "</text>\n";
  }
  out << "</g>\n" << labels;
  out << "<rect x=\"" << left << "\" y=\"" << number(top) << "\" width=\"" << number(width) << "\" height=\""
      << number(height) << "\" fill=\"none\" stroke=\"black\"/>\n";
  // No stroke is set for the group; each polyline brings its own colour and width.
  out << "<g clip-path=\"url(#" << clip << ")\" fill=\"none\">\n";
  for (const PlotSeries& series : panel.series) {
    const std::string colour = xml_escape(series.colour);
    if (series.markers) {
      for (const auto& point : series.points) {
        if (!std::isfinite(to_x(point.first)) || !std::isfinite(point.second)) continue;
        out << "<circle cx=\"" << number(px(point.first)) << "\" cy=\"" << number(py(point.second)) << "\" r=\"3.5\" fill=\""
            << colour << "\" stroke=\"white\" stroke-width=\"0.8\"/>\n";
      }
      continue;
    }
    // Stretches are split at non-finite points as in the single plot; here a point at x <= 0 on a
    // log axis splits the curve too.
    std::string run;
    auto flush = [&] {
      if (!run.empty()) {
        // The opacity attribute is written only below 1, which is SVG's default.
        out << "<polyline stroke=\"" << colour << "\" stroke-width=\"" << number(series.width) << '"'
            << (series.opacity < 1 ? " stroke-opacity=\"" + number(series.opacity) + "\"" : std::string())
            << (series.dashed ? " stroke-dasharray=\"6 4\"" : "") << " points=\"" << run << "\"/>\n";
      }
      run.clear();
    };
    for (const auto& point : series.points) {
      if (!std::isfinite(to_x(point.first)) || !std::isfinite(point.second)) {
        flush();
        continue;
      }
      if (!run.empty()) run += ' ';
      run += number(px(point.first)) + "," + number(py(point.second));
    }
    flush();
  }
  for (const PlotLabel& label : panel.labels) {
    if (!std::isfinite(to_x(label.x)) || !std::isfinite(label.y)) continue;
    // Places the text right of and above its point. Labels are inside the clipped group, so the
    // height is held at top + 10 or lower, or the text of a point near the top edge would be cut
    // off.
    out << "<text x=\"" << number(px(label.x) + 4) << "\" y=\"" << number(std::max(top + 10, py(label.y) - 6))
        << "\" font-size=\"10\" fill=\"" << xml_escape(label.colour) << "\" stroke=\"none\">" << xml_escape(label.text)
        << "</text>\n";
  }
  out << "</g>\n";
  // The titles lie outside the plot area and so have to follow the end of the clipped group.
  out << "<text x=\"" << number(left + width / 2) << "\" y=\"" << number(top - 8) << "\" text-anchor=\"middle\">"
      << xml_escape(panel.title) << "</text>\n";
  out << "<text x=\"" << number(left + width / 2) << "\" y=\"" << number(top + height + 34)
      << "\" text-anchor=\"middle\">" << xml_escape(panel.x_label) << "</text>\n";
  out << "<text transform=\"translate(18 " << number(top + height / 2) << ") rotate(-90)\" text-anchor=\"middle\">"
      << xml_escape(panel.y_label) << "</text>\n";
}

}  // namespace

void write_svg(std::ostream& out, const Figure& figure) {
  // A figure without panels still gets the height of one, which leaves room for title and legend.
  const std::size_t panels = std::max<std::size_t>(figure.panels.size(), 1);
  // Two panels give 44 + 2 * 324 + 10 = 702.
  const double height = kFigureTop + static_cast<double>(panels) * (kPanelHeight + kPanelGap) + 10;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kFigureWidth << "\" height=\"" << number(height)
      << "\" viewBox=\"0 0 " << kFigureWidth << ' ' << number(height) << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out << "<text x=\"" << kFigureWidth / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">"
      << xml_escape(figure.title) << "</text>\n";
  for (std::size_t i = 0; i < figure.panels.size(); ++i) {
    // Plot areas start at 60, 384, 708 and so on, one panel height plus one gap apart.
    write_panel(out, figure.panels[i], kFigureTop + 16 + static_cast<double>(i) * (kPanelHeight + kPanelGap),
                static_cast<int>(i));
  }
  // The legend, right of the panels.
  const double lx = kFigureWidth - kLegendWidth + 10;
  // The legend starts at x = 820, right of the plot areas, which end at 786. Its height does not
  // count towards the figure's height.
  double ly = kFigureTop + 30;
  // The entries come from the figure and are not gathered from the panels, so a series drawn in
  // several panels can be listed once.
  for (const PlotSeries& entry : figure.legend) {
    const std::string colour = xml_escape(entry.colour);
    if (entry.markers) {
      out << "<circle cx=\"" << lx + 12 << "\" cy=\"" << ly - 4 << "\" r=\"3.5\" fill=\"" << colour << "\"/>\n";
    } else {
      out << "<line x1=\"" << lx << "\" y1=\"" << ly - 4 << "\" x2=\"" << lx + 24 << "\" y2=\"" << ly - 4
          << "\" stroke=\"" << colour << "\" stroke-width=\"" << number(entry.width) << '"'
          << (entry.opacity < 1 ? " stroke-opacity=\"" + number(entry.opacity) + "\"" : std::string())
          << (entry.dashed ? " stroke-dasharray=\"6 4\"" : "") << "/>\n";
    }
    out << "<text x=\"" << lx + 30 << "\" y=\"" << ly << "\">" << xml_escape(entry.label) << "</text>\n";
    ly += 18;
  }
  out << "</svg>\n";
}

}  // namespace host
}  // namespace quorvex
