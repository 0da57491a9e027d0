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

// Shown as the Python class's docstring.
constexpr char kBuilderDoc[] =
    "GraphBuilder(name, cpu_layout='nctf'): declares a streaming graph in logical terms and does\n"
    "the bookkeeping of a hand-assembled one: both devices' descriptors and places in the pools,\n"
    "quantised weights and biases, PWL tables, Add's rescaling. Tensors have dims (frames,\n"
    "positions, channels); scales are floats (integer = real * scale) or\n"
    "quorvex.builder.scale_for_range(max_abs). build(ware) makes a new quorvex.Runner.\n"
    "Refused declarations raise ValueError with the builder's text and change nothing.";

// Looks the name up by an exact, case-sensitive match. conv1d, window_conv, the conv2d family,
// activation and add_activation all come through here, so one new row in the table makes a name
// known to each of them.
Act act_of(const std::string& name) {
  static const std::pair<const char*, Act> kNames[] = {
      {"identity", Act::Identity},  {"relu", Act::Relu},
      {"sigmoid", Act::Sigmoid},    {"tanh", Act::Tanh},
      {"leaky_relu", Act::LeakyRelu}, {"clip", Act::Clip},
      {"abs", Act::Abs},            {"sign", Act::Sign},
      {"softsign", Act::Softsign},  {"exp", Act::Exp},
      {"log", Act::Log},            {"prelu", Act::PRelu},
      {"hard_sigmoid", Act::HardSigmoid}, {"hard_swish", Act::HardSwish},
      {"silu", Act::Silu},          {"gelu", Act::Gelu},
      {"elu", Act::Elu},            {"softplus", Act::Softplus},
      {"mish", Act::Mish}};
  std::string known;
  for (const auto& entry : kNames) {
    if (name == entry.first) return entry.second;
    // The list of names grows as the scan goes on, so it is complete exactly when no row matched
    // and the message below needs it.
    known += std::string(known.empty() ? "'" : ", '") + entry.first + "'";
  }
  throw std::invalid_argument("activation: expected one of " + known + ", got '" + name + "'");
}

// The parameters of every kind, from the keyword arguments of one call.
builder::ActParams act_params_of(const py::object& negative_slope, const py::object& clip_min,
                                 const py::object& clip_max, const py::object& elu_alpha,
                                 const py::object& hard_alpha, const py::object& hard_beta) {
  // All six values are converted whatever the activation is, so a clip_min of the wrong type
  // raises even with "relu". Which of them an activation uses is left to the builder.
  builder::ActParams p;
  p.negative_slope = float_arg(negative_slope, "negative_slope");
  p.clip_min = float_arg(clip_min, "clip_min");
  p.clip_max = float_arg(clip_max, "clip_max");
  p.elu_alpha = float_arg(elu_alpha, "elu_alpha");
  p.hard_alpha = float_arg(hard_alpha, "hard_alpha");
  p.hard_beta = float_arg(hard_beta, "hard_beta");
  return p;
}

// Matches exactly, in lower case; there is no folding of case as there is for wares.
CpuLayout layout_of(const std::string& name) {
  if (name == "nctf") return CpuLayout::nctf;
  if (name == "ncft") return CpuLayout::ncft;
  throw std::invalid_argument("cpu_layout: expected 'nctf' or 'ncft', got '" + name + "'");
}

const char* role_name(Role role) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a Role is added. The return after it answers for a value outside the listed ones.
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


// (frames, positions, channels): a sequence of three integers.
Dims dims_arg(const py::handle& value, const char* name) {
  // Each item must be an integer that fits in 32 bits, and a failure names the parameter, not the
  // position in the tuple.
  const std::vector<int> dims = ints_arg(value, name);
  // Only the count is checked here; zero or negative dims go on to the builder.
  if (dims.size() != 3) {
    throw std::invalid_argument(std::string(name) + ": (frames, positions, channels), got " +
                                std::to_string(dims.size()) + " numbers");
  }
  return {dims[0], dims[1], dims[2]};
}

// Returns a reference into the Python object, not a copy. It holds as long as that object lives,
// which for an argument of a bound call is until the call returns. The explicit type test replaces
// pybind11's cast error with one that names the parameter.
const Handle& handle_arg(const py::handle& value, const char* name) {
  if (!py::isinstance<Handle>(value)) wrong_type(name, "quorvex.builder.Tensor", value);
  return value.cast<const Handle&>();
}

// The reference points at the caller's own Runner object, so work done through its session is seen
// by whoever else holds that Runner.
PyRunner& runner_arg(const py::handle& value, const char* name) {
  if (!py::isinstance<PyRunner>(value)) wrong_type(name, "quorvex.Runner", value);
  return value.cast<PyRunner&>();
}
DimsTuple tuple_of(const Dims& dims) { return {dims.frames, dims.positions, dims.channels}; }

Scale scale_of(const py::object& value, const char* name) {
  // None gives a default Scale, which leaves the choice to the builder: for partial_scale that is
  // half of out_scale, for mean the source's scale. add and the conv2d family read out_scale with
  // float_arg instead, so None is a TypeError there.
  if (value.is_none()) return Scale();
  return Scale(float_arg(value, name));
}

// Big-endian and float64 arrays are converted with a warning, as run() does.
std::vector<float> floats_of(const py::object& value, const char* what) {
  // None becomes an empty vector, which is how a missing bias reaches the builder. The same
  // happens to weights or slopes given as None, and judging that is left to the builder.
  if (value.is_none()) return {};
  py::array given = py::array::ensure(value);
  // A list such as [1.0, None] does not fail in numpy but becomes an array of objects, so that
  // kind is refused together with a failed conversion.
  if (!given || given.dtype().kind() == 'O') {
    PyErr_Clear();
    wrong_type(what, "an array of floats", value);
  }
  // Must come before the cast below: forcecast would also narrow float64, but without the warning.
  // Integer arrays are not touched here and are cast to float32 silently.
  given = host_order_array(given, what, /*narrow_float64=*/true);
  const auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(given);
  // An array of text such as ["a"] passes the first test, because its kind is not 'O', and fails
  // here when numpy cannot read it as numbers. The error is then a ValueError instead of a
  // TypeError.
  if (!array) {
    PyErr_Clear();
    throw std::invalid_argument(std::string(what) + ": an array of floats");
  }
  // The shape is dropped and the values are laid out in C order, last axis fastest. Weights of
  // shape (8, 4, 3) become 96 floats in which the first 12 belong to output channel 0. Nothing
  // here compares the shape with the channels or kernel given, so transposed weights have the same
  // length and look alike from here on.
  return std::vector<float>(array.data(), array.data() + array.size());
}

// Fills the Conv for conv1d and window_conv, which differ only in the stride: window_conv passes
// 1. The integers arrive already checked, while arrays, activation and scales are converted here,
// so this needs the GIL.
builder::Conv conv_of(int out_channels, int kernel, int stride, const py::object& weights, const py::object& bias,
                      const std::string& activation, const builder::ActParams& params,
                      const py::object& out_scale, const py::object& weight_scale) {
  builder::Conv conv;
  conv.out_channels = out_channels;
  conv.kernel = kernel;
  conv.stride = stride;
  conv.weights = floats_of(weights, "weights");
  conv.bias = floats_of(bias, "bias");
  conv.activation = act_of(activation);
  // Conv has its own fields for the activation parameters, so they are copied one by one; a
  // parameter added to ActParams has to be added here and in conv2d_of too.
  conv.negative_slope = params.negative_slope;
  conv.clip_min = params.clip_min;
  conv.clip_max = params.clip_max;
  conv.elu_alpha = params.elu_alpha;
  conv.hard_alpha = params.hard_alpha;
  conv.hard_beta = params.hard_beta;
  conv.out_scale = scale_of(out_scale, "out_scale");
  conv.weight_scale = scale_of(weight_scale, "weight_scale");
  return conv;
}

// Builder calls quantise and design tables: without the GIL.
template <class Action>
auto released(Action&& action) {
  // The action must not touch a Python object, so callers convert their arguments first and build
  // Python results afterwards. The result is returned by value, and the GIL is taken again as this
  // scope ends. That also happens when the action throws, so pybind11 translates the exception
  // with the GIL held.
  py::gil_scoped_release release;
  return action();
}


// The 2-D calls: feature maps (quorvex.builder.Map), conv2d, input_conv2d,
// pool2d, the means and maxima over a map, add_activation and the
// multiply-add count.
using builder::Conv2d;
using builder::Map;
using builder::Pool2d;
using builder::PoolKind;
using Arg = const py::object&;

// With position_stride 2 and positions 3, the map's positions are numbers 0, 2 and 4 of each
// frame, and the others are passed over.
constexpr char kMapDoc[] =
    "Map(frames, position_stride=1, positions=0): a 2-D feature map, `frames` along one axis, each\n"
    "frame a quorvex.builder.Tensor (1, positions, channels) of its own. position_stride > 1 (from an\n"
    "element-wise pool2d with keep_positions) says that the map's `positions` are every\n"
    "position_stride-th position of its frames.";

// def_conv2d appends this to the text of each method it makes, so it describes only what those
// methods have in common.
constexpr char kConv2dDoc[] =
    "weights: (out_channels, in_channels / groups, kernel_frames, kernel_positions) floats; bias:\n"
    "out_channels floats or None. Pads are zero frames (frame mode) and positions. activation and its\n"
    "parameters as conv1d's; partial_scale: the scale of the partial sums of several frame taps\n"
    "(None: out_scale / 2); elementwise: a depthwise kernel as the accelerator's Adds (accelerator only).\n"
    "dilation_positions: spacing of the position taps (with elementwise, in frame mode, a 1-tap\n"
    "convolution per tap over a shifted view, summed by the accelerator's Adds; otherwise a dense kernel).";

// Like handle_arg, this returns a reference into the Python object; the callers copy the Map
// before they release the GIL.
const Map& map_arg(const py::handle& value, const char* name) {
  if (!py::isinstance<Map>(value)) wrong_type(name, "quorvex.builder.Map", value);
  return value.cast<const Map&>();
}

Map make_map(Arg frames, Arg position_stride, Arg positions) {
  // A str counts as a sequence, so it is ruled out by name; otherwise the error would come from
  // its first character.
  if (py::isinstance<py::str>(frames) || !py::isinstance<py::sequence>(frames))
    wrong_type("frames", "a sequence of quorvex.builder.Tensor", frames);
  Map map;
  // Each handle is copied into the map, so later changes to the caller's list do not reach it. An
  // empty list gives a map without frames, which is not refused here.
  for (const py::handle item : py::reinterpret_borrow<py::sequence>(frames)) map.frames.push_back(handle_arg(item, "frames"));
  // Both numbers are stored as given, with no check here that they agree with each other or with
  // the dims of the frames.
  map.position_stride = int32_arg(position_stride, "position_stride");
  map.positions = int32_arg(positions, "positions");
  return map;
}

// An exact match, like act_of; "avg" or "Max" raises ValueError.
PoolKind pool_kind_of(const std::string& name) {
  if (name == "max") return PoolKind::Max;
  if (name == "average") return PoolKind::Average;
  throw std::invalid_argument("kind: expected 'max' or 'average', got '" + name + "'");
}

Conv2d conv2d_of(Arg out_channels, Arg weights, Arg bias, Arg groups, Arg kernel_frames, Arg kernel_positions,
                 Arg stride_frames, Arg stride_positions, Arg dilation_frames, Arg dilation_positions,
                 Arg pad_frames_before, Arg pad_frames_after, Arg pad_positions_before, Arg pad_positions_after,
                 Arg activation, Arg negative_slope, Arg clip_min, Arg clip_max, Arg elu_alpha, Arg hard_alpha,
                 Arg hard_beta, Arg out_scale, Arg partial_scale, Arg elementwise) {
  // The fields are converted one after another, so with several bad arguments the error names the
  // first in this order. This ends before the builder is called, and a refused argument therefore
  // leaves the graph as it was.
  Conv2d c;
  c.out_channels = int32_arg(out_channels, "out_channels");
  c.weights = floats_of(weights, "weights");
  c.bias = floats_of(bias, "bias");
  c.groups = int32_arg(groups, "groups");
  c.kernel_frames = int32_arg(kernel_frames, "kernel_frames");
  c.kernel_positions = int32_arg(kernel_positions, "kernel_positions");
  c.stride_frames = int32_arg(stride_frames, "stride_frames");
  c.stride_positions = int32_arg(stride_positions, "stride_positions");
  c.dilation_frames = int32_arg(dilation_frames, "dilation_frames");
  c.dilation_positions = int32_arg(dilation_positions, "dilation_positions");
  c.pad_frames_before = int32_arg(pad_frames_before, "pad_frames_before");
  c.pad_frames_after = int32_arg(pad_frames_after, "pad_frames_after");
  c.pad_positions_before = int32_arg(pad_positions_before, "pad_positions_before");
  c.pad_positions_after = int32_arg(pad_positions_after, "pad_positions_after");
  c.activation = act_of(str_arg(activation, "activation"));
  const builder::ActParams p = act_params_of(negative_slope, clip_min, clip_max, elu_alpha, hard_alpha, hard_beta);
  c.negative_slope = p.negative_slope;
  c.clip_min = p.clip_min;
  c.clip_max = p.clip_max;
  c.elu_alpha = p.elu_alpha;
  c.hard_alpha = p.hard_alpha;
  c.hard_beta = p.hard_beta;
  // A required scale: None is refused here, while partial_scale on the next line accepts it.
  c.out_scale = Scale(float_arg(out_scale, "out_scale"));
  c.partial_scale = scale_of(partial_scale, "partial_scale");
  c.elementwise = bool_arg(elementwise, "elementwise");
  return c;
}

// One method taking a Conv2d's fields as keywords after (name, <src_name>):
// call(builder, name, src, conv) returns the Python result.
template <class Call>
void def_conv2d(py::class_<GraphBuilder>& cls, const char* method, const char* src_name, Call call,
                const std::string& doc) {
  // The lambda captures call by value because pybind11 keeps it for the life of the module, long
  // after def_conv2d has returned. It returns py::object since the result may be a Map or a
  // Tensor, depending on the call. The parameters are untyped objects so that the converters in
  // args.h, not pybind11, report a wrong type.
  cls.def(
      method,
      [call](GraphBuilder& g, Arg name, Arg src, Arg out_channels, Arg weights, Arg bias, Arg groups,
             Arg kernel_frames, Arg kernel_positions, Arg stride_frames, Arg stride_positions, Arg dilation_frames,
             Arg dilation_positions, Arg pad_frames_before, Arg pad_frames_after, Arg pad_positions_before,
             Arg pad_positions_after, Arg activation, Arg negative_slope, Arg clip_min, Arg clip_max, Arg elu_alpha, Arg hard_alpha,
             Arg hard_beta, Arg out_scale, Arg partial_scale, Arg elementwise) -> py::object {
        const std::string op = str_arg(name, "name");
        // Done before call looks at the source, so a bad setting is reported ahead of a src of the
        // wrong type.
        const Conv2d conv =
            conv2d_of(out_channels, weights, bias, groups, kernel_frames, kernel_positions, stride_frames,
                      stride_positions, dilation_frames, dilation_positions, pad_frames_before, pad_frames_after,
                      pad_positions_before, pad_positions_after, activation, negative_slope, clip_min, clip_max, elu_alpha, hard_alpha,
                      hard_beta, out_scale, partial_scale, elementwise);
        return call(g, op, src, conv);
      },
      py::arg("name"), py::arg(src_name), py::kw_only(), py::arg("out_channels"), py::arg("weights"),
      py::arg("bias") = py::none(), py::arg("groups") = 1, py::arg("kernel_frames") = 1,
      py::arg("kernel_positions") = 1, py::arg("stride_frames") = 1, py::arg("stride_positions") = 1,
      py::arg("dilation_frames") = 1, py::arg("dilation_positions") = 1, py::arg("pad_frames_before") = 0,
      py::arg("pad_frames_after") = 0, py::arg("pad_positions_before") = 0, py::arg("pad_positions_after") = 0,
      py::arg("activation") = "identity",
      py::arg("negative_slope") = 0.0f, py::arg("clip_min") = 0.0f, py::arg("clip_max") = 6.0f,
      py::arg("elu_alpha") = 1.0, py::arg("hard_alpha") = 0.2, py::arg("hard_beta") = 0.5, py::arg("out_scale"),
      py::arg("partial_scale") = py::none(), py::arg("elementwise") = false, (doc + "\n" + kConv2dDoc).c_str());
}

// Adds the 2-D methods to the class object that bind_builder made, so Python sees a single
// GraphBuilder. Map is registered first, which lets the methods below accept and return it. Tensor
// has to be registered by then as well, since a map's frames are returned as Tensor objects.
void bind_map_calls(py::module_& b, py::class_<GraphBuilder>& cls) {
  // pybind11 turns the frames into a new list at each access, so appending to map.frames in Python
  // does not alter the map.
  py::class_<Map>(b, "Map", kMapDoc)
      .def(py::init(&make_map), py::arg("frames"), py::arg("position_stride") = 1, py::arg("positions") = 0)
      .def_property_readonly("frames", [](const Map& m) { return m.frames; }, "The frames, a list of Tensor.")
      .def_readonly("position_stride", &Map::position_stride, "1, or the stride of the map's positions in its frames.")
      .def_readonly("positions", &Map::positions, "With position_stride > 1: the map's positions (0 otherwise).")
      .def("__len__", [](const Map& m) { return m.frames.size(); })
      .def("__repr__", [](const Map& m) {
        std::string out = "Map(" + std::to_string(m.frames.size()) + " frames";
        // front() needs at least one frame; an empty map prints "Map(0 frames)". A strided one
        // prints like "Map(3 frames of 'x.t0' ..., position_stride=2, positions=5)".
        if (!m.frames.empty()) out += " of '" + m.frames.front().name + "' ...";
        if (m.position_stride != 1)
          out += ", position_stride=" + std::to_string(m.position_stride) + ", positions=" + std::to_string(m.positions);
        return out + ")";
      });

  cls.def(
      "frames",
      [](GraphBuilder& g, Arg name, Arg input) {
        const std::string op = str_arg(name, "name");
        // The handle is copied so that the work done without the GIL reads nothing that a Python
        // object owns. The 2-D calls below do the same with their maps.
        const Handle from = handle_arg(input, "input");
        return released([&] { return g.frames(op, from); });
      },
      py::arg("name"), py::arg("input"),
      "The frames of a graph input (T, F, C) as a Map of T frames (1, F, C), frame k named name + '.t<k>'.");

  def_conv2d(
      cls, "conv2d", "src",
      [](GraphBuilder& g, const std::string& op, Arg src, const Conv2d& conv) -> py::object {
        // The kind of source decides the kind of result: a Map gives a Map and a Tensor gives a
        // Tensor. The C++ type of the copy selects the conv2d overload.
        if (py::isinstance<Map>(src)) {
          const Map from = src.cast<const Map&>();
          // py::cast creates a Python object, so it has to stay outside released(), where the GIL
          // is held again.
          return py::cast(released([&] { return g.conv2d(op, from, conv); }));
        }
        if (!py::isinstance<Handle>(src)) wrong_type("src", "quorvex.builder.Map or quorvex.builder.Tensor", src);
        // In this causal form, kernel_frames 3 with dilation_frames 2 reaches back over (3 - 1) *
        // 2 + 1 = 5 executions, of which taps use every second one.
        const Handle from = src.cast<const Handle&>();
        return py::cast(released([&] { return g.conv2d(op, from, conv); }));
      },
      "A 2-D convolution over frames x positions: of a Map (frame mode, a Map of output frames named\n"
      "name + '.t<k>') or of a stream's frame Tensor (1, F, C) (causal over the last\n"
      "(kernel_frames - 1) * dilation_frames + 1 executions; stride_frames 1).");
  def_conv2d(
      cls, "input_conv2d", "input",
      [](GraphBuilder& g, const std::string& op, Arg input, const Conv2d& conv) -> py::object {
        // Only a single Tensor is accepted here; a Map gets a TypeError that names input.
        const Handle from = handle_arg(input, "input");
        return py::cast(released([&] { return g.input_conv2d(op, from, conv); }));
      },
      "conv2d of a graph input (T, F, C) in frame mode, a Map: the CPU gathers each output position's kernel\n"
      "window into channels where the input arrives (cpu_layout 'nctf' only).");
  def_conv2d(
      cls, "input_conv2d_stream", "input",
      [](GraphBuilder& g, const std::string& op, Arg input, const Conv2d& conv) -> py::object {
        // Takes the same fields as input_conv2d but works on one frame per execution, which is why
        // its result is a Tensor and not a Map.
        const Handle from = handle_arg(input, "input");
        return py::cast(released([&] { return g.input_conv2d_stream(op, from, conv); }));
      },
      "conv2d of a stream's graph input (1, F, C), a Tensor: input_conv2d's gathering, the frame taps from a\n"
      "delay chain as in conv2d.");

  cls.def(
      "pool2d",
      [](GraphBuilder& g, Arg name, Arg src, Arg kind, Arg kernel_frames, Arg kernel_positions, Arg stride_frames,
         Arg stride_positions, Arg dilation_frames, Arg pad_frames_before, Arg pad_frames_after,
         Arg pad_positions_before, Arg pad_positions_after, Arg elementwise, Arg keep_positions) -> py::object {
        const std::string op = str_arg(name, "name");
        // The source's type is settled before any setting is read, the reverse of the conv2d
        // methods, so a wrong src is reported first. The flag is kept to choose the overload at
        // the end.
        const bool map = py::isinstance<Map>(src);
        if (!map && !py::isinstance<Handle>(src))
          wrong_type("src", "quorvex.builder.Map or quorvex.builder.Tensor", src);
        Pool2d pool;
        pool.kind = pool_kind_of(str_arg(kind, "kind"));
        // Sizes, strides and pads are checked only for being 32-bit integers. Rules that join
        // several of them, such as pads being for 'average' only, are the builder's to enforce.
        pool.kernel_frames = int32_arg(kernel_frames, "kernel_frames");
        pool.kernel_positions = int32_arg(kernel_positions, "kernel_positions");
        pool.stride_frames = int32_arg(stride_frames, "stride_frames");
        pool.stride_positions = int32_arg(stride_positions, "stride_positions");
        pool.dilation_frames = int32_arg(dilation_frames, "dilation_frames");
        pool.pad_frames_before = int32_arg(pad_frames_before, "pad_frames_before");
        pool.pad_frames_after = int32_arg(pad_frames_after, "pad_frames_after");
        pool.pad_positions_before = int32_arg(pad_positions_before, "pad_positions_before");
        pool.pad_positions_after = int32_arg(pad_positions_after, "pad_positions_after");
        pool.elementwise = bool_arg(elementwise, "elementwise");
        pool.keep_positions = bool_arg(keep_positions, "keep_positions");
        if (map) {
          // Both branches pass the same Pool2d; only the type of the copied source differs, and
          // with it the overload and the type returned.
          const Map from = src.cast<const Map&>();
          return py::cast(released([&] { return g.pool2d(op, from, pool); }));
        }
        const Handle from = src.cast<const Handle&>();
        return py::cast(released([&] { return g.pool2d(op, from, pool); }));
      },
      py::arg("name"), py::arg("src"), py::arg("kind"), py::kw_only(), py::arg("kernel_frames") = 1,
      py::arg("kernel_positions") = 1, py::arg("stride_frames") = 1, py::arg("stride_positions") = 1,
      py::arg("dilation_frames") = 1, py::arg("pad_frames_before") = 0, py::arg("pad_frames_after") = 0,
      py::arg("pad_positions_before") = 0, py::arg("pad_positions_after") = 0, py::arg("elementwise") = false,
      py::arg("keep_positions") = false,
      "Pooling over frames x positions, kind 'max' or 'average' (pads: 'average' only, counted as zeros),\n"
      "of a Map (a Map) or of a stream's frame Tensor (a Tensor, causal). The source's scale.\n"
      "elementwise: the accelerator's Adds (accelerator only); keep_positions: an element-wise pooling\n"
      "strided along positions keeps every position (Map.position_stride) for the conv2d or mean after it.");
  cls.def(
      "mean",
      [](GraphBuilder& g, Arg name, Arg src, Arg out_scale, Arg elementwise) {
        const std::string op = str_arg(name, "name");
        const Map from = map_arg(src, "src");
        // None stays a default Scale, and the mean then keeps the source's scale. A mean lies
        // between the smallest and the largest input, so that scale can hold it; a larger one uses
        // more of the integer range when the means are small.
        const Scale scale = scale_of(out_scale, "out_scale");
        const bool flag = bool_arg(elementwise, "elementwise");
        return released([&] { return g.mean(op, from, scale, flag); });
      },
      py::arg("name"), py::arg("src"), py::kw_only(), py::arg("out_scale") = py::none(),
      py::arg("elementwise") = false,
      "The mean over every frame and position of a Map: a Tensor (1, 1, C), the source's scale unless\n"
      "out_scale is given.");
  // A Map of 10 frames (1, 20, 64) becomes 10 frames of (1, 1, 64) here. mean_over_frames turns
  // the same map into one Tensor (1, 20, 64), and mean reduces it to (1, 1, 64).
  cls.def(
      "mean_over_positions",
      [](GraphBuilder& g, Arg name, Arg src, Arg elementwise) {
        const std::string op = str_arg(name, "name");
        const Map from = map_arg(src, "src");
        const bool flag = bool_arg(elementwise, "elementwise");
        return released([&] { return g.mean_over_positions(op, from, flag); });
      },
      py::arg("name"), py::arg("src"), py::kw_only(), py::arg("elementwise") = false,
      "The mean over the positions of each frame: a Map of frames (1, 1, C), the source's scale.");
  cls.def(
      "mean_over_frames",
      [](GraphBuilder& g, Arg name, Arg src, Arg elementwise) {
        const std::string op = str_arg(name, "name");
        const Map from = map_arg(src, "src");
        const bool flag = bool_arg(elementwise, "elementwise");
        return released([&] { return g.mean_over_frames(op, from, flag); });
      },
      py::arg("name"), py::arg("src"), py::kw_only(), py::arg("elementwise") = false,
      "The mean over the frames of a Map: a Tensor (1, F, C), the source's scale.");
  // The result is one of the inputs, so the source's scale can hold it and no out_scale is taken.
  cls.def(
      "max_over_frames",
      [](GraphBuilder& g, Arg name, Arg src, Arg elementwise) {
        const std::string op = str_arg(name, "name");
        const Map from = map_arg(src, "src");
        const bool flag = bool_arg(elementwise, "elementwise");
        return released([&] { return g.max_over_frames(op, from, flag); });
      },
      py::arg("name"), py::arg("src"), py::kw_only(), py::arg("elementwise") = false,
      "The largest value over the frames of a Map: a Tensor (1, F, C), the source's scale.");
  cls.def(
      "add_activation",
      [](GraphBuilder& g, Arg name, Arg a, Arg b_, Arg act, Arg out_scale, Arg clip_min, Arg clip_max) {
        const std::string op = str_arg(name, "name");
        const Handle first = handle_arg(a, "a"), second = handle_arg(b_, "b");
        // act_of accepts every activation name, so "tanh" gets past this line; the limit to 'relu'
        // and 'clip' is left to the builder.
        const Act kind = act_of(str_arg(act, "act"));
        const float scale = float_arg(out_scale, "out_scale");
        // Read even when act is "relu", so both must be numbers in any case.
        const float low = float_arg(clip_min, "clip_min"), high = float_arg(clip_max, "clip_max");
        return released([&] { return g.add_activation(op, first, second, Scale(scale), kind, low, high); });
      },
      py::arg("name"), py::arg("a"), py::arg("b"), py::arg("act"), py::kw_only(), py::arg("out_scale"),
      py::arg("clip_min") = 0.0f, py::arg("clip_max") = 6.0f,
      "a + b through act ('relu' or 'clip') in the accelerator's Add itself (accelerator only: build('DNNL')\n"
      "refuses the graph).");
  cls.def(
      "multiply_adds",
      [](const GraphBuilder& g) {
        // Counted without the GIL into a plain struct; the dict is filled afterwards, when Python
        // objects may be made again.
        const builder::MultiplyAdds counts = released([&] { return g.multiply_adds(); });
        py::dict out;
        out["total"] = counts.total;
        out["zero_weight"] = counts.zero_weight;
        return out;
      },
      "The accelerator's multiply-adds of the graph as build() declares it: {'total': ..., 'zero_weight': ...}\n"
      "(those by weights of 0).");
  cls.def(
      "added_steps",
      [](const GraphBuilder& g) {
        // The records are gathered as C++ values first, and added_steps_list turns them into dicts
        // once the GIL is back.
        const std::vector<builder::AddedStep> steps = released([&] { return g.added_steps(); });
        return added_steps_list(steps);
      },
      "The steps no call made: what build() adds for the accelerator's channel rules (kind 'widen', 'crop'\n"
      "and the 'copy' a crop reads) and those a host named (an importer's 'unit', 'delay' and 'copy'\n"
      "steps), in declaration order, as dicts: name, kind, source, in_channels, out_channels,\n"
      "identity_conv, on_cpu, reason, multiply_adds.");
}

}  // namespace

// Stands outside the unnamed namespace because bindings.h declares it for the module's other
// parts. It creates Python objects, so the caller must hold the GIL.
py::list added_steps_list(const std::vector<builder::AddedStep>& steps) {
  // Indexed by the numeric value of step.kind, so the order has to match the enum's: 0 is "widen"
  // and 4 is "delay". An enumerator added without a name here would read past the end of the
  // array.
  static const char* const kKinds[] = {"widen", "crop", "copy", "unit", "delay"};
  py::list out;
  for (const builder::AddedStep& step : steps) {
    py::dict entry;
    entry["name"] = step.name;
    entry["kind"] = kKinds[static_cast<std::size_t>(step.kind)];
    entry["source"] = step.source;
    entry["in_channels"] = step.in_channels;
    entry["out_channels"] = step.out_channels;
    entry["identity_conv"] = step.identity_conv;
    entry["on_cpu"] = step.on_cpu;
    entry["reason"] = step.reason;
    entry["multiply_adds"] = step.multiply_adds;
    out.append(entry);
  }
  return out;
}

// Registers Tensor, then GraphBuilder, then the Map calls. pybind11 writes its signatures at the
// moment of each def, so a type registered earlier appears there under its Python name. PyRunner,
// which build() returns, is registered elsewhere and must be known by the time build() is called.
void bind_builder(py::module_& m) {
  py::module_ b = m.def_submodule("builder", "The graph builder: streaming graphs in logical terms.");
  // Since integer = real * scale, a max_abs of 2.0 gives 32767 / 2 = 16383.5. The result is a
  // plain float, which can be passed wherever a scale is expected.
  b.def(
      "scale_for_range", [](const py::object& max_abs) { return Scale::for_range(float_arg(max_abs, "max_abs")).value; },
      py::arg("max_abs"), "The scale under which max_abs maps to 32767.");

  // There is no constructor, so Python code gets handles only from the builder's calls. The fields
  // are read-only.
  py::class_<Handle>(b, "Tensor", "Handle of a builder tensor: name, dims (frames, positions, channels), scale.")
      .def_readonly("name", &Handle::name, "The tensor's name in the runner and the model file.")
      .def_property_readonly("dims", [](const Handle& t) { return tuple_of(t.dims); }, "(frames, positions, channels)")
      .def_readonly("scale", &Handle::scale, "Quantisation scale: integer = real * scale.")
      .def("__repr__", [](const Handle& t) {
        // The scale is printed through Python's repr, because std::to_string keeps six decimals
        // and would show a scale of 1e-7 as 0.000000.
        return "Tensor('" + t.name + "', dims=(" + std::to_string(t.dims.frames) + ", " +
               std::to_string(t.dims.positions) + ", " + std::to_string(t.dims.channels) + "), scale=" +
               py::repr(py::float_(t.scale)).cast<std::string>() + ")";
      });

  // Kept in a variable so that bind_map_calls can go on adding methods to the same class.
  py::class_<GraphBuilder> builder_class(b, "GraphBuilder", kBuilderDoc);
  builder_class
      .def(py::init([](const py::object& name, const py::object& cpu_layout) {
             return GraphBuilder(str_arg(name, "name"), layout_of(str_arg(cpu_layout, "cpu_layout")));
           }),
           py::arg("name"), py::arg("cpu_layout") = "nctf")
      .def(
          "input",
          [](GraphBuilder& g, const py::object& name, const py::object& dims, const py::object& scale) {
            // The conversions are arguments of one call, and C++ does not fix their order, so with
            // two bad arguments either may be the one reported. pad, history and delay are written
            // the same way and also keep the GIL.
            return g.input(str_arg(name, "name"), dims_arg(dims, "dims"), Scale(float_arg(scale, "scale")));
          },
          py::arg("name"), py::arg("dims"), py::arg("scale"), "A tensor the host writes before each execution.")
      .def(
          "conv1d",
          [](GraphBuilder& g, const py::object& name, const py::object& src, const py::object& out_channels,
             const py::object& kernel, const py::object& stride, const py::object& weights, const py::object& bias,
             const py::object& activation, const py::object& negative_slope, const py::object& clip_min,
             const py::object& clip_max, const py::object& elu_alpha, const py::object& hard_alpha,
             const py::object& hard_beta, const py::object& out_scale, const py::object& weight_scale) {
            const std::string op = str_arg(name, "name");
            // A reference is enough here, even without the GIL below: pybind11 holds the call's
            // arguments until the call returns, and Python cannot write to a Tensor's fields.
            const Handle& from = handle_arg(src, "src");
            const builder::Conv conv =
                conv_of(int32_arg(out_channels, "out_channels"), int32_arg(kernel, "kernel"),
                        int32_arg(stride, "stride"), weights, bias, str_arg(activation, "activation"),
                        act_params_of(negative_slope, clip_min, clip_max, elu_alpha, hard_alpha, hard_beta),
                        out_scale, weight_scale);
            // By the formula in the doc, 100 positions with kernel 5 and stride 2 give 95 / 2 + 1
            // = 48 positions; the division drops the remainder, so the last position is not
            // covered.
            return released([&] { return g.conv1d(op, from, conv); });
          },
          py::arg("name"), py::arg("src"), py::kw_only(), py::arg("out_channels"), py::arg("kernel") = 1,
          py::arg("stride") = 1, py::arg("weights"), py::arg("bias") = py::none(),
          py::arg("activation") = "identity", py::arg("negative_slope") = 0.0f, py::arg("clip_min") = 0.0f,
          py::arg("clip_max") = 6.0f, py::arg("elu_alpha") = 1.0, py::arg("hard_alpha") = 0.2,
          py::arg("hard_beta") = 0.5, py::arg("out_scale"), py::arg("weight_scale") = py::none(),
          "Convolution along positions: src (1, F, C) -> (1, (F - kernel) / stride + 1, out_channels).\n"
          "weights: (out_channels, in_channels, kernel) floats.")
      .def(
          "window_conv",
          [](GraphBuilder& g, const py::object& name, const py::object& window, const py::object& out_channels,
             const py::object& kernel, const py::object& weights, const py::object& bias, const py::object& activation,
             const py::object& negative_slope, const py::object& clip_min, const py::object& clip_max,
             const py::object& elu_alpha, const py::object& hard_alpha, const py::object& hard_beta,
             const py::object& out_scale, const py::object& weight_scale) {
            const std::string op = str_arg(name, "name");
            const Handle& from = handle_arg(window, "window");
            // The stride is fixed at 1 because the kernel runs over the window's frames and covers
            // them in one step. A window (5, 20, 64) with kernel 5 and 32 output channels gives
            // (1, 20, 32), so the kernel has to equal the frames asked of history().
            const builder::Conv conv =
                conv_of(int32_arg(out_channels, "out_channels"), int32_arg(kernel, "kernel"), 1, weights, bias,
                        str_arg(activation, "activation"),
                        act_params_of(negative_slope, clip_min, clip_max, elu_alpha, hard_alpha, hard_beta),
                        out_scale, weight_scale);
            return released([&] { return g.window_conv(op, from, conv); });
          },
          py::arg("name"), py::arg("window"), py::kw_only(), py::arg("out_channels"), py::arg("kernel"),
          py::arg("weights"), py::arg("bias") = py::none(), py::arg("activation") = "identity",
          py::arg("negative_slope") = 0.0f, py::arg("clip_min") = 0.0f, py::arg("clip_max") = 6.0f,
          py::arg("elu_alpha") = 1.0, py::arg("hard_alpha") = 0.2, py::arg("hard_beta") = 0.5,
          py::arg("out_scale"), py::arg("weight_scale") = py::none(),
          "Convolution over a time window (K, F, C) from history(), kernel K -> (1, F, out_channels).")
      .def(
          "pad",
          [](GraphBuilder& g, const py::object& name, const py::object& src, const py::object& before,
             const py::object& after) {
            // With before 2 and after 1, 20 positions become 23. Negative counts pass the
            // conversion and are left to the builder.
            return g.pad(str_arg(name, "name"), handle_arg(src, "src"), int32_arg(before, "before"),
                         int32_arg(after, "after"));
          },
          py::arg("name"), py::arg("src"), py::arg("before"), py::arg("after"),
          "Zero padding along positions: (1, F, C) -> (1, before + F + after, C).")
      .def(
          "history",
          [](GraphBuilder& g, const py::object& name, const py::object& src, const py::object& frames) {
            // With frames 4, a source (1, 20, 64) gives (4, 20, 64), where frame 3 is the newest.
            // window_conv takes this result as its window.
            return g.history(str_arg(name, "name"), handle_arg(src, "src"), int32_arg(frames, "frames"));
          },
          py::arg("name"), py::arg("src"), py::arg("frames"),
          "The last `frames` source frames, oldest first: (1, F, C) -> (frames, F, C).")
      .def(
          "delay",
          [](GraphBuilder& g, const py::object& name, const py::object& src, const py::object& frames) {
            // Gives one past frame, where history() gives the whole run of recent ones.
            return g.delay(str_arg(name, "name"), handle_arg(src, "src"), int32_arg(frames, "frames"));
          },
          py::arg("name"), py::arg("src"), py::arg("frames"),
          "The source as it was `frames` executions ago (zero before).")
      .def(
          "add",
          [](GraphBuilder& g, const py::object& name, const py::object& a, const py::object& b,
             const py::object& out_scale) {
            const std::string op = str_arg(name, "name");
            const Handle &first = handle_arg(a, "a"), &second = handle_arg(b, "b");
            // Only out_scale can be set from Python; whatever else AddSpec holds keeps its
            // default. The two sources may have different scales, since rescaling them is part of
            // the builder's work.
            builder::AddSpec add_spec;
            add_spec.out_scale = Scale(float_arg(out_scale, "out_scale"));
            return released([&] { return g.add(op, first, second, add_spec); });
          },
          py::arg("name"), py::arg("a"), py::arg("b"), py::kw_only(), py::arg("out_scale"), "a + b, equal dims.")
      .def(
          "activation",
          [](GraphBuilder& g, const py::object& name, const py::object& src, const py::object& act,
             const py::object& out_scale, const py::object& negative_slope, const py::object& clip_min,
             const py::object& clip_max, const py::object& elu_alpha, const py::object& hard_alpha,
             const py::object& hard_beta) {
            const std::string op = str_arg(name, "name");
            const Handle& from = handle_arg(src, "src");
            // Unlike in add_activation, every name in the table is offered here, along with the
            // full set of parameters.
            const Act kind = act_of(str_arg(act, "act"));
            const float scale = float_arg(out_scale, "out_scale");
            const builder::ActParams params =
                act_params_of(negative_slope, clip_min, clip_max, elu_alpha, hard_alpha, hard_beta);
            return released([&] { return g.activation(op, from, kind, Scale(scale), params); });
          },
          py::arg("name"), py::arg("src"), py::arg("act"), py::kw_only(), py::arg("out_scale"),
          py::arg("negative_slope") = 0.0f, py::arg("clip_min") = 0.0f, py::arg("clip_max") = 6.0f,
          py::arg("elu_alpha") = 1.0, py::arg("hard_alpha") = 0.2, py::arg("hard_beta") = 0.5,
          "A standalone activation (a 1 x 1 convolution with unit weights); clip_min and clip_max bound 'clip', "
          "elu_alpha is 'elu''s alpha, hard_alpha and hard_beta 'hard_sigmoid''s.")
      .def(
          "prelu",
          [](GraphBuilder& g, const py::object& name, const py::object& src, const py::object& slopes,
             const py::object& out_scale) {
            const std::string op = str_arg(name, "name");
            const Handle& from = handle_arg(src, "src");
            // For x = -2 and slope 0.25 the sum in the doc is -2 + 0.75 * 2 = -0.5, which is 0.25
            // * x. For a positive x, relu(-x) is 0 and x passes unchanged. A single slope still
            // has to come as an array or list or as a number, which numpy makes an array of one
            // value.
            const std::vector<float> a = floats_of(slopes, "slopes");
            const float scale = float_arg(out_scale, "out_scale");
            return released([&] { return g.prelu(op, from, a, Scale(scale)); });
          },
          py::arg("name"), py::arg("src"), py::arg("slopes"), py::kw_only(), py::arg("out_scale"),
          "PRelu with one slope, or one per channel (x + (1 - a) * relu(-x): 1 x 1 convolutions and an Add).")
      .def(
          "rename_tensor",
          [](GraphBuilder& g, const py::object& old, const py::object& now) {
            // The C++ parameter is called now because new is a keyword; Python callers and error
            // texts use "new".
            g.rename_tensor(str_arg(old, "old"), str_arg(now, "new"));
          },
          py::arg("old"), py::arg("new"),
          "Renames a tensor (handles taken before keep the old name; tensor(new) gives the new one).")
      .def(
          "rename_operator",
          [](GraphBuilder& g, const py::object& old, const py::object& now) {
            // Operators and tensors are renamed separately: an operator starts with the name of
            // its output tensor, and changing one name here does not ask for the other.
            g.rename_operator(str_arg(old, "old"), str_arg(now, "new"));
          },
          py::arg("old"), py::arg("new"), "Renames an operator (named like its output tensor when made).")
      .def(
          "build",
          [](const GraphBuilder& g, const py::object& ware_value) {
            const std::string ware = ware_arg(ware_value, "ware");
            // Each call makes a session of its own, so runners built from the same graph share no
            // library runner and no lock. Nothing else can reach the session until it is returned,
            // which is why build() runs here without taking its mutex.
            auto session = std::make_shared<Session>();
            session->ware = ware;
            session->runner = released([&] { return g.build(ware); });
            // Read back from the finished runner, so the session holds the name the runner
            // reports. This must follow the build, as runner is null before it.
            session->name = describe(*session->runner).name;
            return PyRunner(std::move(session));
          },
          py::arg("ware") = "GNA_SW", "A new quorvex.Runner of `ware` with the graph declared on it.")
      .def(
          "declare",
          [](const GraphBuilder& g, const py::object& runner) {
            // Uses with_declaration where reading and writing tensors use with_runner: a
            // declaration has to move the session's generation, because the kept run plan and the
            // graph's inputs and outputs count as current until it does.
            with_declaration(runner_arg(runner, "runner").session(), [&](Runner& r) { g.declare(r); });
          },
          py::arg("runner"), "The same declarations on a runner that has nothing declared yet.")
      .def(
          "tensors",
          [](const GraphBuilder& g) {
            py::list out;
            // One dict for each tensor, with the role as the lower-case word from role_name.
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
      .def(
          "tensor", [](const GraphBuilder& g, const py::object& name) { return g.tensor(str_arg(name, "name")); },
          py::arg("name"), "The handle of a tensor by name.")
      .def(
          "set_outputs",
          [](GraphBuilder& g, const py::object& names) { g.set_outputs(names_arg(names, "names")); },
          py::arg("names"),
          "The tensors the host reads: build() crops only these to the model's channels (without a call,\n"
          "every padded model tensor of one frame).")
      .def(
          "declared_dims",
          [](const GraphBuilder& g, const py::object& name) { return tuple_of(g.declared_dims(str_arg(name, "name"))); },
          py::arg("name"),
          "(frames, positions, channels) as build() declares the tensor: its own, or with the channels padded.")
      .def_property_readonly("gna2_bytes", &GraphBuilder::gna2_bytes, "Size of the GNA2 pool build() allocates.")
      .def_property_readonly("dnnl_bytes", &GraphBuilder::dnnl_bytes, "Size of the DNNL pool build() allocates.");
  // Comes after Tensor and GraphBuilder are registered, since its methods take and return the one
  // and extend the other.
  bind_map_calls(b, builder_class);

  b.def(
      "write_tensor",
      [](const py::object& runner, const py::object& name, const py::object& values) {
        PyRunner& target = runner_arg(runner, "runner");
        const std::string tensor = str_arg(name, "name");
        // The values are copied into a vector before with_runner is entered, so the array may
        // change or be freed afterwards without effect on the write. Any shape is flattened in C
        // order, and float64 input brings the narrowing warning.
        const std::vector<float> data = floats_of(values, "values");
        with_runner(target.session(), [&](Runner& r) { builder::write_tensor(r, tensor, data); });
      },
      py::arg("runner"), py::arg("name"), py::arg("values"),
      "Writes floats in logical order (channels, frames, positions) into the CPU copy, marked current.");
  b.def(
      "read_tensor",
      [](const py::object& runner, const py::object& name) {
        PyRunner& source = runner_arg(runner, "runner");
        const std::string tensor = str_arg(name, "name");
        // The values come back as a C++ vector, and the numpy array is made only after with_runner
        // has returned.
        std::vector<float> values =
            with_runner(source.session(), [&](Runner& r) { return builder::read_tensor(r, tensor); });
        // The array is 1-D: a tensor of 2 frames, 3 positions and 4 channels gives 24 values,
        // which the caller can reshape to (4, 2, 3).
        py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
      },
      py::arg("runner"), py::arg("name"), "The tensor's floats in logical order (channels, frames, positions).");
  b.def(
      "read_tensor_int",
      [](const py::object& runner, const py::object& name) {
        PyRunner& source = runner_arg(runner, "runner");
        const std::string tensor = str_arg(name, "name");
        // These are the stored integers, not divided by the scale: with scale 500, an entry of
        // 1000 stands for 2.0. Comparing them avoids the rounding of a conversion to float.
        std::vector<std::int32_t> values =
            with_runner(source.session(), [&](Runner& r) { return builder::read_tensor_int(r, tensor); });
        py::array_t<std::int32_t> out(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
      },
      py::arg("runner"), py::arg("name"), "The tensor's integers on the accelerator, widened to int32.");
}

}  // namespace python
}  // namespace quorvex
