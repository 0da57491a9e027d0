// evaluate's SVG plots: streams' keyword posteriors (one panel per file)
// and the sweep's false-rejection curves.
#include "evaluate.h"
#include "evaluate_files.h"

#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace quorvex {
namespace host {
namespace {

// Builds the two SVG figures of an evaluation and hands them to write_svg. write_plot makes one
// panel per trace, with the posterior lines, detections, threshold levels and bands for marked
// words; write_curve_plot puts the sweep curves of every series that has any into a single panel.
// Both move the series with this name to the front so that it is drawn beneath the wares, and both
// take line styles from style, which keeps a ware's look tied to its position among the wares.
// Legend entries are copies of a line with the points removed.
constexpr const char* kReferenceWare = "reference";
// The reference under the wares: wide and pale, so that a ware's line that
// agrees with it is still seen on top. Wares in strong colours, dashed
// from the second on.
constexpr const char* kReferenceColour = "#9ecae1";
// The colours repeat after five wares. The sixth is red again but dashed, while the first is
// solid.
const char* const kWareColours[] = {"#d62728", "#2ca02c", "#9467bd", "#8c564b", "#ff7f0e"};

// WARE_INDEX counts wares only, without the reference, and is ignored when REFERENCE is set.
PlotSeries style(const std::string& name, std::size_t ware_index, bool reference) {
  PlotSeries s;
  s.label = name;
  if (reference) {
    s.colour = kReferenceColour;
    s.width = 5;
  } else {
    s.colour = kWareColours[ware_index % 5];
    s.width = 1.5;
    s.dashed = ware_index > 0;
  }
  return s;
}

// Three significant digits, not three decimals: 0.98765 becomes "0.988" and 0.5 stays "0.5".
std::string short_number(double v) {
  std::ostringstream s;
  s.precision(3);
  s << v;
  return s.str();
}

}  // namespace

// For each trace, keyword and detections must be as long as series, because all three are read
// with the same index.
void write_plot(std::ostream& out, const std::vector<Trace>& traces, const std::string& title,
                const EvaluateOptions& options) {
  Figure figure;
  figure.title = title;
  bool any_detection = false, any_mark = false;
  std::vector<std::string> series_names;
  for (const Trace& trace : traces) {
    Panel panel;
    panel.title = base_name(trace.file);
    panel.x_label = "time (s)";
    panel.y_label = "keyword posterior";
    panel.y_low = 0;
    // A little above 1, so that a posterior of 1 is not drawn on the panel's edge.
    panel.y_high = 1.05;
    for (const WordMark& m : trace.marks) {
      PlotBand band;
      band.x0 = m.start;
      band.x1 = m.end;
      // The cast makes a negative keyword a huge index, so it fails this test too and is shown as
      // a number.
      band.label = static_cast<std::size_t>(m.keyword) < options.classes.size()
                       ? options.classes[static_cast<std::size_t>(m.keyword)]
                       : std::to_string(m.keyword);
      panel.bands.push_back(band);
      any_mark = true;
    }
    // The reference first (drawn under), then the wares in order.
    std::vector<std::size_t> order;
    for (std::size_t s = 0; s < trace.series.size(); ++s) {
      // Keeps the order of the trace otherwise: {"GNA_SW", "DNNL", "reference"} gives the indices
      // 2, 0, 1.
      if (trace.series[s] == kReferenceWare) order.insert(order.begin(), s); else order.push_back(s);
    }
    std::size_t ware_index = 0;
    for (std::size_t s : order) {
      const bool reference = trace.series[s] == kReferenceWare;
      // The counter moves on for wares only, so the first ware gets the first colour whether or
      // not there is a reference.
      PlotSeries line = style(trace.series[s], reference ? 0 : ware_index++, reference);
      for (std::size_t t = 0; t < trace.keyword[s].size(); ++t) {
        // The posterior of step t is placed at t times the step length: step 50 at 0.01 s lies at
        // 0.5 s.
        line.points.emplace_back(static_cast<double>(t) * options.step_seconds, trace.keyword[s][t]);
      }
      // A name enters the legend once although each file has a panel of its own. The size test
      // spares the search once as many names are known as this trace has series.
      if (series_names.size() < trace.series.size() && std::find(series_names.begin(), series_names.end(), line.label) == series_names.end()) {
        series_names.push_back(line.label);
        PlotSeries entry = line;
        // The legend needs only the style; keeping the points would copy the whole line into it.
        entry.points.clear();
        figure.legend.push_back(entry);
      }
      panel.series.push_back(line);
      if (!trace.detections[s].empty()) {
        PlotSeries marks;
        marks.label = trace.series[s] + " detections";
        // The pale reference colour suits a wide line but not small markers and text, so a darker
        // blue is used for them.
        marks.colour = reference ? "#1f77b4" : line.colour;
        marks.markers = true;
        for (const Detection& d : trace.detections[s]) {
          marks.points.emplace_back(d.time_s, d.score);
          PlotLabel label;
          label.x = d.time_s;
          label.y = d.score;
          label.text = d.name.empty() ? std::to_string(d.keyword) : d.name;
          label.colour = marks.colour;
          panel.labels.push_back(label);
        }
        panel.series.push_back(marks);
        any_detection = true;
      }
    }
    for (std::size_t k = 0; k < options.thresholds.size(); ++k) {
      // Skips classes without a threshold. The tests for emptiness also protect front() and the
      // size() - 1 below, which would wrap around for a series without steps.
      if (!(options.thresholds[k] > 0) || trace.keyword.empty() || trace.keyword.front().empty()) continue;
      bool seen = false;
      // Classes often share a threshold. For {0.5, 0, 0.5} only the first 0.5 is drawn, as the
      // third would lie exactly on it.
      for (std::size_t j = 0; j < k; ++j) seen = seen || options.thresholds[j] == options.thresholds[k];
      if (seen) continue;
      PlotSeries level;
      level.label = "threshold";
      level.colour = "#7f7f7f";
      level.dashed = true;
      level.width = 1;
      // A level line from time 0 to the last step of the first series.
      level.points = {{0.0, options.thresholds[k]},
                      {static_cast<double>(trace.keyword.front().size() - 1) * options.step_seconds, options.thresholds[k]}};
      panel.series.push_back(level);
    }
    figure.panels.push_back(panel);
  }
  // Detections, thresholds and marked words look alike in each panel, so each kind gets one common
  // legend entry here instead of one per file.
  if (any_detection) {
    PlotSeries entry;
    entry.label = "detection (keyword)";
    entry.colour = "#444444";
    entry.markers = true;
    figure.legend.push_back(entry);
  }
  if (!options.thresholds.empty()) {
    PlotSeries entry;
    entry.label = "threshold";
    entry.colour = "#7f7f7f";
    entry.dashed = true;
    entry.width = 1;
    figure.legend.push_back(entry);
  }
  if (any_mark) {
    PlotSeries entry;
    entry.label = "spoken keyword";
    entry.colour = "#ffe9a8";
    entry.width = 8;
    figure.legend.push_back(entry);
  }
  write_svg(out, figure);
}

// Draws only the first curve of each series, the one over all keywords.
void write_curve_plot(std::ostream& out, const std::vector<SweepCurves>& curves, const std::string& title) {
  Figure figure;
  figure.title = title;
  Panel panel;
  panel.title = "all keywords";
  panel.x_label = "false alarms per hour (log)";
  panel.y_label = "false rejection rate";
  panel.log_x = true;
  panel.y_low = 0;
  panel.y_high = 1;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < curves.size(); ++i) {
    if (curves[i].series == kReferenceWare) order.insert(order.begin(), i); else order.push_back(i);
  }
  bool several_outputs = false;
  // The output's name is added to the labels only when it is needed to tell lines apart. With no
  // curves the loop does not run, so front() is not reached.
  for (const SweepCurves& c : curves) several_outputs = several_outputs || c.output != curves.front().output;
  std::size_t ware_index = 0;
  for (std::size_t i : order) {
    const SweepCurves& c = curves[i];
    // Skipped before the ware counter moves, so a series without curves uses up no colour.
    if (c.curves.empty()) continue;
    const bool reference = c.series == kReferenceWare;
    PlotSeries line = style(c.series + (several_outputs ? " " + c.output : std::string()), reference ? 0 : ware_index++,
                            reference);
    // Zero false alarms cannot sit on a log axis: those points are drawn at
    // a tenth of one alarm over the streams' hours.
    const double floor = c.stream_hours > 0 ? 0.1 / c.stream_hours : 1e-3;
    for (const CurvePoint& p : c.curves.front().points) {
      // A rate with nothing to count on may be NaN or infinite and has no place on the axes.
      if (!std::isfinite(p.fa_per_hour) || !std::isfinite(p.frr)) continue;
      line.points.emplace_back(std::max(p.fa_per_hour, floor), p.frr);
    }
    PlotSeries entry = line;
    entry.points.clear();
    figure.legend.push_back(entry);
    panel.series.push_back(line);
    // The same three rates as the text report's operating points; a rate that the curve does not
    // reach gets no label.
    for (double target : {0.5, 1.0, 2.0}) {
      const CurvePoint* p = at_fa_per_hour(c.curves.front(), target);
      if (!p) continue;
      PlotLabel label;
      // Raised to the same floor as the line's points, so that the label sits on the line.
      label.x = std::max(p->fa_per_hour, floor);
      label.y = p->frr;
      label.text = "t=" + short_number(p->threshold);
      label.colour = line.colour == kReferenceColour ? "#1f77b4" : line.colour;
      panel.labels.push_back(label);
    }
  }
  figure.panels.push_back(panel);
  write_svg(out, figure);
}

}  // namespace host
}  // namespace quorvex
