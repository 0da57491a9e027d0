// quorvex.builder: the graph builder for Python. Dims are (frames, positions,
// channels) tuples, activations and CPU layouts are names, weights numpy
// arrays (out_channels, in_channels, kernel).
#include "args.h"
#include "bindings.h"
#include "runner_access.h"

#include <quorvex/builder.h>
#include <quorvex/describe.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <tuple>

namespace quorvex {
namespace python {
namespace {

using builder::Act;
using builder::CpuLayout;
using builder::Dims;
using builder::GraphBuilder;
using builder::Role;
using builder::Scale;
using Handle = builder::Tensor;
using DimsTuple = std::tuple<int, int, int>;

constexpr char kBuilderDoc[] =
    "GraphBuilder(name, cpu_layout='nctf'): declares a streaming graph in logical terms and does\n"
    "the bookkeeping of a hand-assembled one: both devices' descriptors and places in the pools,\n"
    "quantised weights and biases, PWL tables, Add's rescaling. Tensors have dims (frames,\n"
    "positions, channels); scales are floats (integer = real * scale) or\n"
    "quorvex.builder.scale_for_range(max_abs). build(ware) makes a new quorvex.Runner.\n"
    "Refused declarations raise ValueError with the builder's text and change nothing.";

Act act_of(const std::string& name) {
  if (name == "identity") return Act::Identity;
  if (name == "relu") return Act::Relu;
  if (name == "sigmoid") return Act::Sigmoid;
  if (name == "tanh") return Act::Tanh;
  throw std::invalid_argument("activation: expected 'identity', 'relu', 'sigmoid' or 'tanh', got '" + name + "'");
}

CpuLayout layout_of(const std::string& name) {
  if (name == "nctf") return CpuLayout::nctf;
  if (name == "ncft") return CpuLayout::ncft;
  throw std::invalid_argument("cpu_layout: expected 'nctf' or 'ncft', got '" + name + "'");
}

const char* role_name(Role role) {
  switch (role) {
    case Role::Input: return "input";
    case Role::Activation: return "activation";
    case Role::Weights: return "weights";
    case Role::Bias: return "bias";
    case Role::Pwl: return "pwl";
    case Role::Scratch: return "scratch";
  }
  return "unknown";
}

Dims dims_of(const DimsTuple& dims) { return {std::get<0>(dims), std::get<1>(dims), std::get<2>(dims)}; }
DimsTuple tuple_of(const Dims& dims) { return {dims.frames, dims.positions, dims.channels}; }

Scale scale_of(const py::object& value) {
  if (value.is_none()) return Scale();
  return Scale(value.cast<float>());
}

// Big-endian and float64 arrays are converted with a warning, as run() does.
std::vector<float> floats_of(const py::object& value, const char* what) {
  if (value.is_none()) return {};
  py::array given = py::array::ensure(value);
  if (!given || given.dtype().kind() == 'O') {
    PyErr_Clear();
    wrong_type(what, "an array of floats", value);
  }
  given = host_order_array(given, what, /*narrow_float64=*/true);
  const auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(given);
  if (!array) {
    PyErr_Clear();
    throw std::invalid_argument(std::string(what) + ": an array of floats");
  }
  return std::vector<float>(array.data(), array.data() + array.size());
}

builder::Conv conv_of(int out_channels, int kernel, int stride, const py::object& weights, const py::object& bias,
                      const std::string& activation, float negative_slope, const py::object& out_scale,
                      const py::object& weight_scale) {
  builder::Conv conv;
  conv.out_channels = out_channels;
  conv.kernel = kernel;
  conv.stride = stride;
  conv.weights = floats_of(weights, "weights");
  conv.bias = floats_of(bias, "bias");
  conv.activation = act_of(activation);
  conv.negative_slope = negative_slope;
  conv.out_scale = scale_of(out_scale);
  conv.weight_scale = scale_of(weight_scale);
  return conv;
}

// Builder calls quantise and design tables: without the GIL.
template <class Action>
auto released(Action&& action) {
  py::gil_scoped_release release;
  return action();
}

}  // namespace

void bind_builder(py::module_& m) {
  py::module_ b = m.def_submodule("builder", "The graph builder: streaming graphs in logical terms.");
  b.def("scale_for_range", [](float max_abs) { return Scale::for_range(max_abs).value; }, py::arg("max_abs"),
        "The scale under which max_abs maps to 32767.");

  py::class_<Handle>(b, "Tensor", "Handle of a builder tensor: name, dims (frames, positions, channels), scale.")
      .def_readonly("name", &Handle::name, "The tensor's name in the runner and the model file.")
      .def_property_readonly("dims", [](const Handle& t) { return tuple_of(t.dims); }, "(frames, positions, channels)")
      .def_readonly("scale", &Handle::scale, "Quantisation scale: integer = real * scale.")
      .def("__repr__", [](const Handle& t) {
        return "Tensor('" + t.name + "', dims=(" + std::to_string(t.dims.frames) + ", " +
               std::to_string(t.dims.positions) + ", " + std::to_string(t.dims.channels) + "), scale=" +
               py::repr(py::float_(t.scale)).cast<std::string>() + ")";
      });

  py::class_<GraphBuilder>(b, "GraphBuilder", kBuilderDoc)
      .def(py::init([](const std::string& name, const std::string& cpu_layout) {
             return GraphBuilder(name, layout_of(cpu_layout));
           }),
           py::arg("name"), py::arg("cpu_layout") = "nctf")
      .def(
          "input",
          [](GraphBuilder& g, const std::string& name, const DimsTuple& dims, float scale) {
            return g.input(name, dims_of(dims), Scale(scale));
          },
          py::arg("name"), py::arg("dims"), py::arg("scale"), "A tensor the host writes before each execution.")
      .def(
          "conv1d",
          [](GraphBuilder& g, const std::string& name, const Handle& src, int out_channels, int kernel, int stride,
             const py::object& weights, const py::object& bias, const std::string& activation, float negative_slope,
             const py::object& out_scale, const py::object& weight_scale) {
            const builder::Conv conv = conv_of(out_channels, kernel, stride, weights, bias, activation, negative_slope,
                                               out_scale, weight_scale);
            return released([&] { return g.conv1d(name, src, conv); });
          },
          py::arg("name"), py::arg("src"), py::kw_only(), py::arg("out_channels"), py::arg("kernel") = 1,
          py::arg("stride") = 1, py::arg("weights"), py::arg("bias") = py::none(),
          py::arg("activation") = "identity", py::arg("negative_slope") = 0.0f, py::arg("out_scale"),
          py::arg("weight_scale") = py::none(),
          "Convolution along positions: src (1, F, C) -> (1, (F - kernel) / stride + 1, out_channels).\n"
          "weights: (out_channels, in_channels, kernel) floats.")
      .def(
          "window_conv",
          [](GraphBuilder& g, const std::string& name, const Handle& window, int out_channels, int kernel,
             const py::object& weights, const py::object& bias, const std::string& activation, float negative_slope,
             const py::object& out_scale, const py::object& weight_scale) {
            const builder::Conv conv =
                conv_of(out_channels, kernel, 1, weights, bias, activation, negative_slope, out_scale, weight_scale);
            return released([&] { return g.window_conv(name, window, conv); });
          },
          py::arg("name"), py::arg("window"), py::kw_only(), py::arg("out_channels"), py::arg("kernel"),
          py::arg("weights"), py::arg("bias") = py::none(), py::arg("activation") = "identity",
          py::arg("negative_slope") = 0.0f, py::arg("out_scale"), py::arg("weight_scale") = py::none(),
          "Convolution over a time window (K, F, C) from history(), kernel K -> (1, F, out_channels).")
      .def("pad", &GraphBuilder::pad, py::arg("name"), py::arg("src"), py::arg("before"), py::arg("after"),
           "Zero padding along positions: (1, F, C) -> (1, before + F + after, C).")
      .def("history", &GraphBuilder::history, py::arg("name"), py::arg("src"), py::arg("frames"),
           "The last `frames` source frames, oldest first: (1, F, C) -> (frames, F, C).")
      .def("delay", &GraphBuilder::delay, py::arg("name"), py::arg("src"), py::arg("frames"),
           "The source as it was `frames` executions ago (zero before).")
      .def(
          "add",
          [](GraphBuilder& g, const std::string& name, const Handle& a, const Handle& b, float out_scale) {
            builder::AddSpec add_spec;
            add_spec.out_scale = Scale(out_scale);
            return released([&] { return g.add(name, a, b, add_spec); });
          },
          py::arg("name"), py::arg("a"), py::arg("b"), py::kw_only(), py::arg("out_scale"), "a + b, equal dims.")
      .def(
          "activation",
          [](GraphBuilder& g, const std::string& name, const Handle& src, const std::string& act, float out_scale,
             float negative_slope) {
            return released([&] { return g.activation(name, src, act_of(act), Scale(out_scale), negative_slope); });
          },
          py::arg("name"), py::arg("src"), py::arg("act"), py::kw_only(), py::arg("out_scale"),
          py::arg("negative_slope") = 0.0f, "A standalone activation (a 1 x 1 convolution with unit weights).")
      .def("rename_tensor", &GraphBuilder::rename_tensor, py::arg("old"), py::arg("new"),
           "Renames a tensor (handles taken before keep the old name; tensor(new) gives the new one).")
      .def("rename_operator", &GraphBuilder::rename_operator, py::arg("old"), py::arg("new"),
           "Renames an operator (named like its output tensor when made).")
      .def(
          "build",
          [](const GraphBuilder& g, const std::string& ware) {
            auto session = std::make_shared<Session>();
            session->ware = ware;
            session->runner = released([&] { return g.build(ware); });
            session->name = describe(*session->runner).name;
            return PyRunner(std::move(session));
          },
          py::arg("ware") = "GNA_SW", "A new quorvex.Runner of `ware` with the graph declared on it.")
      .def(
          "declare",
          [](const GraphBuilder& g, PyRunner& runner) {
            with_runner(runner.session(), [&](Runner& r) { g.declare(r); });
          },
          py::arg("runner"), "The same declarations on a runner that has nothing declared yet.")
      .def(
          "tensors",
          [](const GraphBuilder& g) {
            py::list out;
            for (const builder::TensorInfo& info : g.tensors()) {
              py::dict entry;
              entry["name"] = info.name;
              entry["role"] = role_name(info.role);
              entry["gna2"] = info.gna2;
              entry["dnnl"] = info.dnnl;
              out.append(entry);
            }
            return out;
          },
          "Every tensor build() declares: name, role and both descriptors, in declaration order.")
      .def("tensor", &GraphBuilder::tensor, py::arg("name"), "The handle of a tensor by name.")
      .def_property_readonly("gna2_bytes", &GraphBuilder::gna2_bytes, "Size of the GNA2 pool build() allocates.")
      .def_property_readonly("dnnl_bytes", &GraphBuilder::dnnl_bytes, "Size of the DNNL pool build() allocates.");

  b.def(
      "write_tensor",
      [](PyRunner& runner, const std::string& name, const py::object& values) {
        const std::vector<float> data = floats_of(values, "values");
        with_runner(runner.session(), [&](Runner& r) { builder::write_tensor(r, name, data); });
      },
      py::arg("runner"), py::arg("name"), py::arg("values"),
      "Writes floats in logical order (channels, frames, positions) into the CPU copy, marked current.");
  b.def(
      "read_tensor",
      [](PyRunner& runner, const std::string& name) {
        std::vector<float> values = with_runner(runner.session(), [&](Runner& r) { return builder::read_tensor(r, name); });
        py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
      },
      py::arg("runner"), py::arg("name"), "The tensor's floats in logical order (channels, frames, positions).");
  b.def(
      "read_tensor_int",
      [](PyRunner& runner, const std::string& name) {
        std::vector<std::int32_t> values =
            with_runner(runner.session(), [&](Runner& r) { return builder::read_tensor_int(r, name); });
        py::array_t<std::int32_t> out(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
      },
      py::arg("runner"), py::arg("name"), "The tensor's integers on the accelerator, widened to int32.");
}

}  // namespace python
}  // namespace quorvex
