// quorvex.pwl: the 16-bit PWL table design for Python.
#include "args.h"
#include "bindings.h"

#include "pwl_plot.h"
#include "pwl_table.h"

#include <quorvex/pwl.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace quorvex {
namespace python {
namespace {

// The defaults named in this text are set in make_request, so the two have to change together.
constexpr char kDesignDoc[] =
    "design(kind, in_scale, out_scale, **params) -> numpy structured array\n\n"
    "The accelerator's segment table of one activation for a layer whose input is quantised\n"
    "with in_scale and whose 16-bit output with out_scale (integer = real * scale). kind is a\n"
    "name as `quorvex pwl --kind` takes it ('sigmoid', 'tanh', 'relu', 'leaky_relu', 'identity',\n"
    "'kaldi_lstm_clipping', 'exp', 'log', 'sign', 'abs', 'neg_log', 'neg_half_log', 'softsign',\n"
    "'pow', and the graph builder's fitted tables 'sigmoid_fitted', 'tanh_fitted', 'silu', 'gelu',\n"
    "'elu', 'softplus', 'mish', 'hard_swish'). params: negative_slope for relu (default 0) and\n"
    "leaky_relu (default 0.01); exponent (required), scale (1) and offset (0) for pow; alpha (1) for elu. The result has the fields x_base\n"
    "(int32), y_base and slope (int16), 8 bytes per segment: the bytes of a PWL tensor.";

// By this rule a slope of 0.25 with equal scales gives index 1: 0.25 * 2^16 is 16384 and fits in a
// signed 16-bit number, while 0.25 * 2^24 is 4194304 and does not.
constexpr char kGnaSlopeDoc[] =
    "gna_slope(slope, in_scale, out_scale) -> GnaSlope\n\n"
    "The slope in integer units (slope * out_scale / in_scale) and the largest slope scale\n"
    "2^(8 * index + 8) under which it fits in 16 bits.";

// The fallback stands in only for a missing keyword. A keyword passed as None is present and goes
// to float_arg.
float parameter(const py::kwargs& params, const char* name, float fallback) {
  return params.contains(name) ? float_arg(params[name], name) : fallback;
}

// Both design() and measured() build their request here, so they accept the same kinds, scales and
// parameters.
host::PwlRequest make_request(const std::string& kind, float in_scale, float out_scale, const py::kwargs& params) {
  const host::PwlKindInfo* info = host::find_pwl_kind(kind);
  if (info == nullptr) {
    std::string known;
    // The names come from the table that find_pwl_kind's entries belong to, so a new kind shows up
    // in the message by itself.
    for (const host::PwlKindInfo& entry : host::pwl_kinds()) known += (known.empty() ? "" : ", ") + std::string(entry.name);
    throw std::invalid_argument("kind: unknown kind '" + kind + "' (one of " + known + ")");
  }
  // Zero has to be refused as well as negative numbers, since the slope in integer units is slope
  // * out_scale / in_scale. Writing the test as !(x > 0) would turn away NaN even without
  // isfinite; infinity needs isfinite.
  if (!std::isfinite(in_scale) || !std::isfinite(out_scale) || !(in_scale > 0) || !(out_scale > 0)) {
    throw std::invalid_argument("in_scale and out_scale must be positive single-precision numbers");
  }
  host::PwlRequest request;
  request.activation.type = info->kind;
  request.fitted = info->fitted;
  request.in_scale = in_scale;
  request.out_scale = out_scale;
  // Collects the keywords that the chosen kind understands. It stays empty for kinds without
  // parameters, and the loop at the end then refuses whatever was passed.
  std::vector<std::string> accepted;
  switch (info->kind) {
    case pwl::kActRelu:
    case pwl::kActLeakyRelu:
      accepted = {"negative_slope"};
      // The two kinds share the lrelu arguments and differ only in the default: 0 for relu, 0.01
      // for leaky_relu.
      request.activation.args.lrelu.negative_slope =
          parameter(params, "negative_slope", info->kind == pwl::kActRelu ? 0.0f : 0.01f);
      break;
    case pwl::kActPow:
      accepted = {"exponent", "scale", "offset"};
      if (!params.contains("exponent")) throw std::invalid_argument("pow: the exponent parameter is required");
      // The fallback of 0 is never used, because a missing exponent has just been refused.
      request.activation.args.pow.exponent = parameter(params, "exponent", 0.0f);
      request.activation.args.pow.scale = parameter(params, "scale", 1.0f);
      request.activation.args.pow.offset = parameter(params, "offset", 0.0f);
      break;
    default: break;
  }
  // Stands outside the switch because a fitted table is told apart by `fitted` and not by the
  // activation type. The slope of 'elu' goes into request.alpha and not into activation.args.
  if (info->fitted == static_cast<int>(pwl::FittedFunction::Elu)) {
    accepted = {"alpha"};
    request.alpha = parameter(params, "alpha", 1.0f);
  }
  // Without this check a misspelt keyword would be ignored: negative_slop=0.1 for leaky_relu would
  // quietly design with 0.01. It also refuses range=(low, high) in design(), which has no such
  // parameter and so receives it among params; measure() binds it by name.
  for (const auto& item : params) {
    const std::string key = py::str(item.first);
    bool known = false;
    for (const std::string& name : accepted) known = known || key == name;
    if (!known) throw std::invalid_argument(std::string("kind ") + info->name + " takes no parameter '" + key + "'");
  }
  return request;
}

py::array design(const py::object& kind, const py::object& in_scale, const py::object& out_scale,
                 const py::kwargs& params) {
  const host::PwlRequest request = make_request(str_arg(kind, "kind"), float_arg(in_scale, "in_scale"),
                                                float_arg(out_scale, "out_scale"), params);
  std::vector<pwl::_pwl_segment_t> segments;
  {
    // The request holds only C++ values, so the design can run without the GIL. The inner scope
    // has to end before the numpy array is created, which needs the GIL again.
    py::gil_scoped_release release;
    segments = host::design_segments(request);
  }
  py::array table(segment_dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(segments.size())});
  // The copy is valid only while _pwl_segment_t has the layout of segment_dtype(): three segments
  // are 24 bytes. The guard is there because data() of an empty vector may be null, which memcpy
  // must not get even for zero bytes.
  if (!segments.empty()) std::memcpy(table.mutable_data(), segments.data(), segments.size() * sizeof segments[0]);
  return table;
}

// A segment table as the accelerator reads it: any array of SEGMENT_DTYPE
// (or with its field names and kinds).
std::vector<pwl::_pwl_segment_t> segments_arg(const py::object& table) {
  py::array array = py::array::ensure(table);
  if (!array) {
    PyErr_Clear();
    wrong_type("table", "an array of quorvex.pwl.SEGMENT_DTYPE", table);
  }
  // Only structured arrays have field names. They are converted to the exact 8-byte rows, whatever
  // byte order or padding they came with. A plain array is left as it is and fails the dtype test
  // that follows.
  if (!array.dtype().attr("names").is_none()) {
    array = py::array::ensure(array.attr("astype")(segment_dtype()), py::array::c_style);
  }
  if (!array || !array.dtype().equal(segment_dtype())) {
    PyErr_Clear();
    throw std::invalid_argument("table: an array of quorvex.pwl.SEGMENT_DTYPE (x_base, y_base, slope), got dtype " +
                                py::str(py::reinterpret_borrow<py::object>(table).attr("dtype")).cast<std::string>());
  }
  // Rows of segments in two or more dimensions are refused rather than flattened, and an empty
  // table never reaches the evaluator.
  if (array.ndim() != 1 || array.size() == 0) {
    throw std::invalid_argument("table: one row of segments, at least one");
  }
  std::vector<pwl::_pwl_segment_t> segments(static_cast<std::size_t>(array.size()));
  // One flat copy is enough: the segment dtype has field names, so an array that passed the dtype
  // test also went through the contiguous conversion above. The copy leaves the evaluator
  // independent of the caller's array.
  std::memcpy(segments.data(), array.data(), segments.size() * sizeof segments[0]);
  return segments;
}

py::object evaluate(const py::object& table, const py::object& x, const py::object& in_scale,
                    const py::object& out_scale) {
  const host::PwlEvaluator evaluator(segments_arg(table));
  // True when exactly one of the two is None. A single scale would leave open whether x is real or
  // integer.
  if (in_scale.is_none() != out_scale.is_none()) {
    throw std::invalid_argument("in_scale and out_scale: both (real inputs and outputs) or neither (integers)");
  }
  if (in_scale.is_none()) {
    // Read as 64-bit on purpose, so that 2147483648 is seen and refused in the loop. A direct cast
    // to int32 would wrap it to -2147483648.
    const auto inputs = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(x);
    if (!inputs) {
      PyErr_Clear();
      wrong_type("x", "integers (the accelerator's int32 inputs)", x);
    }
    // Takes the shape of x. Both arrays are contiguous in row order, so one flat index names the
    // same element in each, whatever the number of dimensions.
    py::array_t<std::int16_t> out(std::vector<py::ssize_t>(inputs.shape(), inputs.shape() + inputs.ndim()));
    const std::int64_t* in = inputs.data();
    std::int16_t* y = out.mutable_data();
    for (py::ssize_t i = 0; i < inputs.size(); ++i) {
      // One value out of range ends the whole call; the results computed so far are dropped with
      // `out`.
      if (in[i] < std::numeric_limits<std::int32_t>::min() || in[i] > std::numeric_limits<std::int32_t>::max()) {
        throw ArgumentRangeError("x: " + std::to_string(in[i]) + " is outside the accelerator's int32 inputs");
      }
      y[i] = evaluator(static_cast<std::int32_t>(in[i]));
    }
    return std::move(out);
  }
  // The table is already designed, so only the two scales are filled in for table_output.
  host::PwlRequest request;
  request.in_scale = float_arg(in_scale, "in_scale");
  request.out_scale = float_arg(out_scale, "out_scale");
  // The same rule as in make_request, repeated because this path does not go through it.
  if (!std::isfinite(request.in_scale) || !std::isfinite(request.out_scale) || !(request.in_scale > 0) ||
      !(request.out_scale > 0)) {
    throw std::invalid_argument("in_scale and out_scale must be positive single-precision numbers");
  }
  const auto inputs = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x);
  if (!inputs) {
    PyErr_Clear();
    wrong_type("x", "real numbers", x);
  }
  py::array_t<double> out(std::vector<py::ssize_t>(inputs.shape(), inputs.shape() + inputs.ndim()));
  for (py::ssize_t i = 0; i < inputs.size(); ++i) {
    out.mutable_data()[i] = host::table_output(evaluator, request, inputs.data()[i]);
  }
  return std::move(out);
}

// The common part of measure() and _plot_svg(). It returns a pure C++ result; turning that into
// Python objects is left to design_dict.
host::PwlDesign measured(const py::object& kind, const py::object& in_scale, const py::object& out_scale,
                         const py::object& range, const py::kwargs& params) {
  const host::PwlRequest request = make_request(str_arg(kind, "kind"), float_arg(in_scale, "in_scale"),
                                                float_arg(out_scale, "out_scale"), params);
  // Low and high both 0 stand for "no range given". A caller's range cannot be mistaken for that,
  // because low must be strictly below high.
  double low = 0, high = 0;
  if (!range.is_none()) {
    const std::vector<float> bounds = floats_arg(range, "range");
    if (bounds.size() != 2 || !std::isfinite(bounds[0]) || !std::isfinite(bounds[1]) || !(bounds[0] < bounds[1])) {
      throw std::invalid_argument("range: (low, high), two finite numbers with low below high");
    }
    // The bounds were read in single precision and are widened here, so a low of 0.1 is measured
    // from about 0.1000000015.
    low = bounds[0];
    high = bounds[1];
  }
  // Holds until the function returns, so no Python object may be used from here on. The caller has
  // the GIL back when it receives the design.
  py::gil_scoped_release release;
  return host::design_pwl(request, low, high);
}

// What `quorvex pwl --json` prints, as a dict.
py::dict design_dict(const host::PwlDesign& design) {
  const host::PwlRequest& request = design.request;
  py::dict out;
  out["kind"] = host::request_kind(request).name;
  // A fitted table is reported as -1, since its activation type does not identify it; `kind` still
  // gives the name.
  out["kind_code"] = request.fitted >= 0 ? -1 : static_cast<int>(request.activation.type);
  out["in_scale"] = static_cast<double>(request.in_scale);
  out["out_scale"] = static_cast<double>(request.out_scale);
  out["range"] = py::make_tuple(design.range_low, design.range_high);
  py::array table(segment_dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(design.segments.size())});
  if (!design.segments.empty()) {
    std::memcpy(table.mutable_data(), design.segments.data(), design.segments.size() * sizeof design.segments[0]);
  }
  out["table"] = table;
  py::dict error;
  error["max"] = design.error.max_error;
  // Turns the real error into steps of the 16-bit output: an error of 0.001 with out_scale 16384
  // is 16.384 steps.
  error["max_output_units"] = design.error.max_error * request.out_scale;
  error["at_input"] = design.error.at_input;
  error["samples"] = design.error.samples;
  error["exhaustive"] = design.error.exhaustive;
  out["error"] = error;
  return out;
}

constexpr char kEvaluateDoc[] =
    "evaluate(table, x, in_scale=None, out_scale=None) -> numpy array\n\n"
    "The table's output under the accelerator's arithmetic: for integer inputs x (the layer's\n"
    "int32 values) the int16 outputs; with in_scale and out_scale, for real inputs the real outputs\n"
    "(x quantised with in_scale, the output divided by out_scale), as `quorvex pwl` measures them.";

constexpr char kMeasureDoc[] =
    "measure(kind, in_scale, out_scale, range=None, **params) -> dict\n\n"
    "The design and its error figures as `quorvex pwl --json` prints them: kind, kind_code,\n"
    "in_scale, out_scale, range (the real input range measured; range=(low, high) chooses it),\n"
    "table (the segments, as design() gives them) and error (max, max_output_units, at_input,\n"
    "samples, exhaustive). params as for design().";

}  // namespace

// The fields lie at offsets 0, 4 and 6, little-endian and without padding, 8 bytes in all.
// design(), design_dict() and segments_arg() copy raw bytes between this layout and
// pwl::_pwl_segment_t, so neither may change alone.
py::dtype segment_dtype() {
  py::list fields;
  fields.append(py::make_tuple("x_base", "<i4"));
  fields.append(py::make_tuple("y_base", "<i2"));
  fields.append(py::make_tuple("slope", "<i2"));
  return py::dtype::from_args(fields);
}

void bind_pwl(py::module_& m) {
  py::module_ pwl_module = m.def_submodule("pwl", "Piecewise-linear activation tables for the accelerator.");
  // The fields are read-only because they belong together: scale follows from scale_index, and
  // both were chosen for this slope.
  py::class_<pwl::pwl_gna_slope_scale_t>(pwl_module, "GnaSlope", "A slope in the accelerator's scaled form.")
      .def_readonly("slope", &pwl::pwl_gna_slope_scale_t::slope, "slope * out_scale / in_scale")
      .def_readonly("scale", &pwl::pwl_gna_slope_scale_t::scale, "2^(8 * scale_index + 8)")
      .def_readonly("scale_index", &pwl::pwl_gna_slope_scale_t::scale_index, "0 to 3: the low bits of x_base")
      .def("__repr__", [](const pwl::pwl_gna_slope_scale_t& s) {
        return "GnaSlope(slope=" + py::repr(py::float_(s.slope)).cast<std::string>() +
               ", scale=" + std::to_string(s.scale) + ", scale_index=" + std::to_string(s.scale_index) + ")";
      });
  // The kind's own parameters are not listed here. pybind11 gathers keywords without a py::arg
  // into params, and make_request checks them.
  pwl_module.def("design", &design, py::arg("kind"), py::arg("in_scale"), py::arg("out_scale"), kDesignDoc);
  pwl_module.def(
      "gna_slope",
      [](const py::object& slope, const py::object& in_scale, const py::object& out_scale) {
        return pwl::gna_slope(float_arg(slope, "slope"), float_arg(in_scale, "in_scale"),
                              float_arg(out_scale, "out_scale"));
      },
      py::arg("slope"), py::arg("in_scale"), py::arg("out_scale"), kGnaSlopeDoc);
  // Built by the function that segments_arg compares with, so an array made with this dtype passes
  // its test.
  pwl_module.attr("SEGMENT_DTYPE") = segment_dtype();
  pwl_module.def("evaluate", &evaluate, py::arg("table"), py::arg("x"), py::arg("in_scale") = py::none(),
                 py::arg("out_scale") = py::none(), kEvaluateDoc);
  pwl_module.def(
      "measure",
      [](const py::object& kind, const py::object& in_scale, const py::object& out_scale, const py::object& range,
         const py::kwargs& params) { return design_dict(measured(kind, in_scale, out_scale, range, params)); },
      py::arg("kind"), py::arg("in_scale"), py::arg("out_scale"), py::arg("range") = py::none(), kMeasureDoc);
  pwl_module.def(
      "_plot_svg",
      [](const py::object& kind, const py::object& in_scale, const py::object& out_scale, const py::object& range,
         const py::kwargs& params) {
        // The design is computed once and then both drawn and described, so the picture and the
        // figures in the dict cannot differ.
        const host::PwlDesign design = measured(kind, in_scale, out_scale, range, params);
        std::ostringstream out;
        host::write_pwl_svg(out, design);
        return py::make_tuple(py::bytes(out.str()), design_dict(design));
      },
      py::arg("kind"), py::arg("in_scale"), py::arg("out_scale"), py::arg("range") = py::none(),
      "The SVG document of `quorvex pwl --svg` and measure()'s dict.");
}

}  // namespace python
}  // namespace quorvex
