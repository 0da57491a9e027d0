// quorvex.pwl: the 16-bit PWL table design for Python.
#include "args.h"
#include "bindings.h"

#include "pwl_table.h"

#include <quorvex/pwl.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quorvex {
namespace python {
namespace {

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

constexpr char kGnaSlopeDoc[] =
    "gna_slope(slope, in_scale, out_scale) -> GnaSlope\n\n"
    "The slope in integer units (slope * out_scale / in_scale) and the largest slope scale\n"
    "2^(8 * index + 8) under which it fits in 16 bits.";

float parameter(const py::kwargs& params, const char* name, float fallback) {
  return params.contains(name) ? float_arg(params[name], name) : fallback;
}

host::PwlRequest make_request(const std::string& kind, float in_scale, float out_scale, const py::kwargs& params) {
  const host::PwlKindInfo* info = host::find_pwl_kind(kind);
  if (info == nullptr) {
    std::string known;
    for (const host::PwlKindInfo& entry : host::pwl_kinds()) known += (known.empty() ? "" : ", ") + std::string(entry.name);
    throw std::invalid_argument("kind: unknown kind '" + kind + "' (one of " + known + ")");
  }
  if (!std::isfinite(in_scale) || !std::isfinite(out_scale) || !(in_scale > 0) || !(out_scale > 0)) {
    throw std::invalid_argument("in_scale and out_scale must be positive single-precision numbers");
  }
  host::PwlRequest request;
  request.activation.type = info->kind;
  request.fitted = info->fitted;
  request.in_scale = in_scale;
  request.out_scale = out_scale;
  std::vector<std::string> accepted;
  switch (info->kind) {
    case pwl::kActRelu:
    case pwl::kActLeakyRelu:
      accepted = {"negative_slope"};
      request.activation.args.lrelu.negative_slope =
          parameter(params, "negative_slope", info->kind == pwl::kActRelu ? 0.0f : 0.01f);
      break;
    case pwl::kActPow:
      accepted = {"exponent", "scale", "offset"};
      if (!params.contains("exponent")) throw std::invalid_argument("pow: the exponent parameter is required");
      request.activation.args.pow.exponent = parameter(params, "exponent", 0.0f);
      request.activation.args.pow.scale = parameter(params, "scale", 1.0f);
      request.activation.args.pow.offset = parameter(params, "offset", 0.0f);
      break;
    default: break;
  }
  if (info->fitted == static_cast<int>(pwl::FittedFunction::Elu)) {
    accepted = {"alpha"};
    request.alpha = parameter(params, "alpha", 1.0f);
  }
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
    py::gil_scoped_release release;
    segments = host::design_segments(request);
  }
  py::array table(segment_dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(segments.size())});
  if (!segments.empty()) std::memcpy(table.mutable_data(), segments.data(), segments.size() * sizeof segments[0]);
  return table;
}

}  // namespace

py::dtype segment_dtype() {
  py::list fields;
  fields.append(py::make_tuple("x_base", "<i4"));
  fields.append(py::make_tuple("y_base", "<i2"));
  fields.append(py::make_tuple("slope", "<i2"));
  return py::dtype::from_args(fields);
}

void bind_pwl(py::module_& m) {
  py::module_ pwl_module = m.def_submodule("pwl", "Piecewise-linear activation tables for the accelerator.");
  py::class_<pwl::pwl_gna_slope_scale_t>(pwl_module, "GnaSlope", "A slope in the accelerator's scaled form.")
      .def_readonly("slope", &pwl::pwl_gna_slope_scale_t::slope, "slope * out_scale / in_scale")
      .def_readonly("scale", &pwl::pwl_gna_slope_scale_t::scale, "2^(8 * scale_index + 8)")
      .def_readonly("scale_index", &pwl::pwl_gna_slope_scale_t::scale_index, "0 to 3: the low bits of x_base")
      .def("__repr__", [](const pwl::pwl_gna_slope_scale_t& s) {
        return "GnaSlope(slope=" + py::repr(py::float_(s.slope)).cast<std::string>() +
               ", scale=" + std::to_string(s.scale) + ", scale_index=" + std::to_string(s.scale_index) + ")";
      });
  pwl_module.def("design", &design, py::arg("kind"), py::arg("in_scale"), py::arg("out_scale"), kDesignDoc);
  pwl_module.def(
      "gna_slope",
      [](const py::object& slope, const py::object& in_scale, const py::object& out_scale) {
        return pwl::gna_slope(float_arg(slope, "slope"), float_arg(in_scale, "in_scale"),
                              float_arg(out_scale, "out_scale"));
      },
      py::arg("slope"), py::arg("in_scale"), py::arg("out_scale"), kGnaSlopeDoc);
  pwl_module.attr("SEGMENT_DTYPE") = segment_dtype();
}

}  // namespace python
}  // namespace quorvex
