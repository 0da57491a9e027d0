// The importer of models over maps (see map_import.h): readers per op type
// into nodes over (C, H, W) values, the folds a PyTorch export needs
// (BatchNormalization and activations into the convolution before them),
// a float64 reference, and the lowering on the graph builder's 2-D calls.
#include "map_import.h"

#include <quorvex/quantisation.h>

#include "fold.h"

#include <quorvex/describe.h>

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

using builder::Act;

constexpr const char* kMeasureWare = "GNA_SW";
constexpr std::int64_t kMaxElements = std::int64_t{1} << 24;
// Largest map: its rows along H (each a frame of its own in frame mode) and values.
constexpr int kMaxFrames = 512;
constexpr std::int64_t kMaxValueElements = std::int64_t{1} << 22;
// Most multiply-adds one node may take in the float reference.
constexpr double kMaxNodeWork = 1e9;

enum class Kind { Conv, Act, MaxPool, AvgPool, Mean, MeanH, MeanW, MaxW, Add, Gemm, Norm, Pad };

struct MValue {
  std::string name;
  int c = 0;
  int h = 1;
  bool flat = false;  // (1, C x H x W) after a Flatten
  int tail = 0;       // zeros after the flattened values (a Pad)
};

struct MNode {
  Kind kind = Kind::Conv;
  std::string node, op_type;
  std::vector<int> in;
  int out = -1;
  int oc = 0, ic = 0, kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, group = 1;
  int h0 = 0, w0 = 0, h1 = 0, w1 = 0;
  std::vector<double> weights, bias;  // Conv: [o][i / group][kh][kw]; Gemm: [o][n]
  Act act = Act::Identity;
  double slope = 0.0, cmin = 0.0, cmax = 0.0;
  std::vector<double> na, nb;  // Norm: y = na x + nb per channel
  bool dead = false;
};

struct MNet {
  std::vector<MValue> values;
  std::vector<MNode> nodes;
  int input = -1;
  int input_w = 0;  // the model's W (0: dynamic)
  std::vector<int> outputs;
  bool input_3d = false;  // (1, H, W) unsqueezed, or (1, C, L)
  std::map<int, int> alias;  // a flattened value -> the value it shows
};

[[noreturn]] void refuse_node(const ::onnx::NodeProto& node, const std::string& what) {
  const std::string name = !node.name().empty() ? node.name() : node.output_size() > 0 ? node.output(0) : std::string();
  throw ImportError("node '" + name + "' (" + node.op_type() + "): " + what);
}
[[noreturn]] void refuse_node(const MNode& node, const std::string& what) {
  throw ImportError("node '" + node.node + "' (" + node.op_type + "): " + what);
}

std::vector<std::int64_t> ints_attr(const ::onnx::NodeProto& node, const std::string& name) {
  const ::onnx::AttributeProto* a = find_attribute(node, name);
  if (a == nullptr) return {};
  return {a->ints().begin(), a->ints().end()};
}

float float_attr(const ::onnx::NodeProto& node, const std::string& name, float fallback) {
  const ::onnx::AttributeProto* a = find_attribute(node, name);
  return a == nullptr ? fallback : a->f();
}

// Reads the graph into nodes over maps.
class MapParser {
 public:
  MapParser(const ::onnx::ModelProto& model, const ImportOptions& options) : m_model(model), m_options(options) {}

  MNet run() {
    const ::onnx::GraphProto& g = m_model.graph();
    for (const auto& op : m_model.opset_import())
      if (op.domain().empty() || op.domain() == "ai.onnx") m_opset = static_cast<int>(op.version());
    for (const auto& init : g.initializer()) m_consts[init.name()] = constant(init);
    std::map<std::string, int> consumers;
    for (const auto& n : g.node())
      for (const auto& i : n.input()) ++consumers[i];
    for (const auto& in : g.input()) {
      if (m_consts.count(in.name())) continue;
      if (m_net.input >= 0) throw ImportError("one graph input is needed; '" + in.name() + "' is another");
      const auto& dims = in.type().tensor_type().shape().dim();
      std::vector<std::int64_t> shape;
      for (const auto& d : dims) shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
      MValue v;
      v.name = in.name();
      if (shape.size() == 4 && shape[0] == 1 && shape[1] > 0 && shape[2] > 0) {
        v.c = static_cast<int>(shape[1]);
        v.h = static_cast<int>(shape[2]);
        m_net.input_w = static_cast<int>(shape[3]);
      } else if (shape.size() == 3 && shape[0] == 1 && shape[1] > 0) {
        // (1, H, W) that an Unsqueeze at axis 1 makes (1, 1, H, W), or (1, C, L).
        m_net.input_3d = true;
        v.c = static_cast<int>(shape[1]);
        v.h = 1;
        m_net.input_w = static_cast<int>(shape[2]);
        for (const auto& n : g.node())
          if (n.op_type() == "Unsqueeze" && n.input_size() > 0 && n.input(0) == in.name()) {
            v.h = v.c;
            v.c = 1;
          }
      } else {
        throw ImportError("graph input '" + in.name() + "': a shape (1, C, H, W), (1, H, W) or (1, C, L) is needed, got " +
                          dims_text(shape));
      }
      if (m_net.input_w > 0 && m_options.length > 0 && m_options.length != m_net.input_w)
        throw ImportError("length " + std::to_string(m_options.length) + ": the model's time axis is static (" +
                          std::to_string(m_net.input_w) + ")");
      if (m_net.input_w <= 0) m_net.input_w = m_options.length > 0 ? m_options.length : 0;
      if (v.h > kMaxFrames || static_cast<std::int64_t>(v.c) * v.h * std::max(m_net.input_w, 1) > kMaxValueElements)
        throw ImportError("graph input '" + in.name() + "': " + dims_text(shape) + " is larger than a map this importer takes (" +
                          std::to_string(kMaxFrames) + " rows of H, " + std::to_string(kMaxValueElements) + " values)");
      m_net.input = add_value(v);
    }
    if (m_net.input < 0) throw ImportError("the graph has no input");
    // A refused node is named, and the walk goes on with its output taken
    // as its input's shape, so that every node it cannot take is named at once.
    std::vector<std::string> faults;
    for (const auto& n : g.node()) {
      try {
        read(n);
      } catch (const ImportError& e) {
        faults.push_back(e.what());
        int shape_of = -1;
        for (const auto& i : n.input())
          if (shape_of < 0 && m_values.count(i) != 0) shape_of = m_values[i];
        if (shape_of >= 0)
          for (const auto& o : n.output()) {
            MValue copy = m_net.values[static_cast<std::size_t>(shape_of)];
            copy.name = o;
            add_value(copy);
          }
      }
    }
    if (!faults.empty()) {
      std::string all;
      for (const std::string& f : faults) all += (all.empty() ? "" : "\n") + f;
      throw ImportError(all);
    }
    if (g.output_size() == 0) throw ImportError("graph: no output");
    for (const auto& o : g.output()) {
      const auto found = m_values.find(o.name());
      if (found == m_values.end()) throw ImportError("graph output '" + o.name() + "' is not computed at run time");
      m_net.outputs.push_back(found->second);
    }
    fold();
    m_net.alias = m_alias;
    return m_net;
  }

 private:
  Array constant(const ::onnx::TensorProto& t) {
    try {
      return tensor_to_array(t);
    } catch (const std::exception& e) {
      throw ImportError("initializer '" + t.name() + "': " + e.what());
    }
  }

  int add_value(MValue v) {
    m_net.values.push_back(v);
    const int index = static_cast<int>(m_net.values.size()) - 1;
    m_values[v.name] = index;
    return index;
  }

  int value_of(const ::onnx::NodeProto& n, int i) {
    const auto found = m_values.find(n.input(i));
    if (found == m_values.end()) refuse_node(n, "input '" + n.input(i) + "' is not a run-time tensor of the map");
    return found->second;
  }

  const Array* const_of(const ::onnx::NodeProto& n, int i) {
    if (i >= n.input_size() || n.input(i).empty()) return nullptr;
    const auto found = m_consts.find(n.input(i));
    return found == m_consts.end() ? nullptr : &found->second;
  }

  const Array& needed_const(const ::onnx::NodeProto& n, int i, const char* what) {
    const Array* a = const_of(n, i);
    if (a == nullptr) refuse_node(n, std::string(what) + " must be a constant");
    return *a;
  }

  MNode node_of(const ::onnx::NodeProto& n, Kind kind) {
    MNode m;
    m.kind = kind;
    m.node = n.name().empty() ? n.output(0) : n.name();
    m.op_type = n.op_type();
    return m;
  }

  int push(MNode m, const ::onnx::NodeProto& n, MValue out) {
    // In a stream W is time: a node over all of it has no output until the end.
    if (m_options.mode == Mode::Stream &&
        (m.kind == Kind::Mean || m.kind == Kind::MeanW || m.kind == Kind::MaxW || m.kind == Kind::Gemm))
      refuse_node(n, "over the whole time axis: not causal (import in frame mode)");
    out.name = n.output(0);
    m.out = add_value(out);
    m_net.nodes.push_back(std::move(m));
    return m_net.nodes.back().out;
  }

  // 2-D window attributes: kernel, strides, pads, dilations for a rank-1 (W
  // only) or rank-2 (H, W) window.
  void window(const ::onnx::NodeProto& n, MNode& m, const std::vector<std::int64_t>& kernel) {
    const ::onnx::AttributeProto* pad_mode = find_attribute(n, "auto_pad");
    if (pad_mode != nullptr && pad_mode->s() != "NOTSET" && pad_mode->s() != "VALID")
      refuse_node(n, "auto_pad " + pad_mode->s() + " (give explicit pads)");
    if (int_attribute(n, "ceil_mode", 0) != 0) refuse_node(n, "ceil_mode 1");
    const std::vector<std::int64_t> strides = ints_attr(n, "strides"), pads = ints_attr(n, "pads"),
                                     dilations = ints_attr(n, "dilations");
    if (kernel.size() == 2) {
      m.kh = static_cast<int>(kernel[0]);
      m.kw = static_cast<int>(kernel[1]);
      if (strides.size() == 2) m.sh = static_cast<int>(strides[0]), m.sw = static_cast<int>(strides[1]);
      if (dilations.size() == 2) m.dh = static_cast<int>(dilations[0]), m.dw = static_cast<int>(dilations[1]);
      if (pads.size() == 4)
        m.h0 = static_cast<int>(pads[0]), m.w0 = static_cast<int>(pads[1]), m.h1 = static_cast<int>(pads[2]),
        m.w1 = static_cast<int>(pads[3]);
    } else if (kernel.size() == 1) {
      m.kw = static_cast<int>(kernel[0]);
      if (strides.size() == 1) m.sw = static_cast<int>(strides[0]);
      if (dilations.size() == 1) m.dw = static_cast<int>(dilations[0]);
      if (pads.size() == 2) m.w0 = static_cast<int>(pads[0]), m.w1 = static_cast<int>(pads[1]);
    } else {
      refuse_node(n, "a window over 1 or 2 axes is needed");
    }
    for (int v : {m.kh, m.kw, m.sh, m.sw, m.dh, m.dw})
      if (v < 1 || v > 4096) refuse_node(n, "kernel, stride and dilation must be 1 to 4096");
    for (int v : {m.h0, m.w0, m.h1, m.w1})
      if (v < 0 || v > 4096) refuse_node(n, "pads must be 0 to 4096");
  }

  void read(const ::onnx::NodeProto& n) {
    const std::string& op = n.op_type();
    if (n.output_size() < 1) refuse_node(n, "no output");
    if (op == "Constant") {
      const ::onnx::AttributeProto* v = find_attribute(n, "value");
      if (v == nullptr) refuse_node(n, "only a tensor value is read");
      m_consts[n.output(0)] = constant(v->t());
      return;
    }
    bool all_const = n.input_size() > 0;
    for (const auto& i : n.input()) all_const = all_const && (i.empty() || m_consts.count(i) != 0);
    if (all_const && is_foldable(op)) {
      std::vector<const Array*> inputs;
      for (int i = 0; i < n.input_size(); ++i) inputs.push_back(const_of(n, i));
      try {
        m_consts[n.output(0)] = fold_node(n, inputs, m_opset);
      } catch (const std::exception& e) {
        refuse_node(n, e.what());
      }
      return;
    }
    if (n.input_size() < 1) refuse_node(n, "no input");
    if (op == "Softmax" || op == "LogSoftmax") refuse_node(n, "export the logits; apply softmax on the host");
    if (op == "Identity" || op == "Dropout" || op == "Unsqueeze") {
      const int v = value_of(n, 0);
      if (op == "Unsqueeze" && !(v == m_net.input && m_net.input_3d && m_net.values[static_cast<std::size_t>(v)].c == 1))
        refuse_node(n, "only the (1, H, W) input is unsqueezed (to (1, 1, H, W))");
      m_values[n.output(0)] = v;
      return;
    }
    const int x = value_of(n, 0);
    const MValue& xv = m_net.values[static_cast<std::size_t>(x)];
    if (xv.flat && op != "Gemm" && op != "Relu" && op != "Flatten" && op != "Reshape" && op != "Squeeze" && op != "Pad")
      refuse_node(n, "a flattened tensor is read by Gemm (or an activation) only");
    MValue out = xv;
    if (op == "Conv") {
      MNode m = node_of(n, Kind::Conv);
      const Array& w = needed_const(n, 1, "the weights");
      if (w.dims.size() != 4 && w.dims.size() != 3) refuse_node(n, "weights of rank 3 or 4 are needed");
      std::vector<std::int64_t> kernel(w.dims.begin() + 2, w.dims.end());
      if (kernel.size() == 2 && xv.h == 1 && m_net.input_3d && xv.c != 1) refuse_node(n, "a 2-D kernel on a 1-D input");
      window(n, m, kernel);
      m.group = static_cast<int>(int_attribute(n, "group", 1));
      m.oc = static_cast<int>(w.dims[0]);
      m.ic = xv.c;
      if (m.group < 1 || xv.c % m.group != 0 || m.oc % m.group != 0 || w.dims[1] * m.group != xv.c)
        refuse_node(n, "weights " + dims_text(w.dims) + " do not fit " + std::to_string(xv.c) + " input channels in " +
                           std::to_string(m.group) + " groups");
      if (w.count() > static_cast<std::size_t>(kMaxElements)) refuse_node(n, "too many weights");
      for (std::size_t i = 0; i < w.count(); ++i) m.weights.push_back(w.real(i));
      if (const Array* b = const_of(n, 2)) {
        if (b->count() != static_cast<std::size_t>(m.oc)) refuse_node(n, "a bias per output channel is needed");
        for (std::size_t i = 0; i < b->count(); ++i) m.bias.push_back(b->real(i));
      } else if (n.input_size() > 2 && !n.input(2).empty()) {
        refuse_node(n, "the bias must be a constant");
      }
      m.in = {x};
      out.c = m.oc;
      out.h = (xv.h + m.h0 + m.h1 - ((m.kh - 1) * m.dh + 1)) / m.sh + 1;
      if (out.h < 1) refuse_node(n, "the kernel is larger than the padded input along H");
      push(std::move(m), n, out);
    } else if (op == "BatchNormalization") {
      MNode m = node_of(n, Kind::Norm);
      const Array &scale = needed_const(n, 1, "scale"), &bias = needed_const(n, 2, "B"), &mean = needed_const(n, 3, "mean"),
                  &var = needed_const(n, 4, "var");
      const double eps = float_attr(n, "epsilon", 1e-5f);
      if (scale.count() != static_cast<std::size_t>(xv.c) || bias.count() != scale.count() || mean.count() != scale.count() ||
          var.count() != scale.count())
        refuse_node(n, "one parameter per channel is needed");
      for (int c = 0; c < xv.c; ++c) {
        const double a = scale.real(static_cast<std::size_t>(c)) / std::sqrt(var.real(static_cast<std::size_t>(c)) + eps);
        m.na.push_back(a);
        m.nb.push_back(bias.real(static_cast<std::size_t>(c)) - mean.real(static_cast<std::size_t>(c)) * a);
      }
      m.in = {x};
      push(std::move(m), n, out);
    } else if (op == "Pad" && xv.flat) {
      // Zeros after a flattened vector (PyTorch's F.pad to a Linear's width):
      // the Gemm that reads it drops the weights they would meet.
      const Array& pads = needed_const(n, 1, "the pads");
      if (pads.count() != 4 || pads.real(0) != 0.0 || pads.real(1) != 0.0 || pads.real(2) != 0.0 || pads.real(3) < 0.0 ||
          pads.real(3) > static_cast<double>(kMaxElements))
        refuse_node(n, "only zeros after a flattened tensor are read");
      if (const Array* value = const_of(n, 2))
        if (value->count() > 0 && value->real(0) != 0.0) refuse_node(n, "only zero padding is read");
      out.tail += static_cast<int>(pads.real(3));
      m_values[n.output(0)] = add_value(out);
      m_alias[m_values[n.output(0)]] = x;
    } else if (op == "Pad") {
      // Zeros along H and W, taken into the Conv or AveragePool that reads it.
      MNode m = node_of(n, Kind::Pad);
      const ::onnx::AttributeProto* mode = find_attribute(n, "mode");
      if (mode != nullptr && mode->s() != "constant") refuse_node(n, "only zero padding is read");
      if (const Array* value = const_of(n, 2))
        if (value->count() > 0 && value->real(0) != 0.0) refuse_node(n, "only zero padding is read");
      const Array& pads = needed_const(n, 1, "the pads");
      const std::size_t rank = pads.count() / 2;
      if (rank != 3 && rank != 4) refuse_node(n, "pads of a rank-3 or rank-4 tensor are needed");
      for (std::size_t i = 0; i < 2; ++i)
        if (pads.real(i) != 0.0 || pads.real(rank + i) != 0.0) refuse_node(n, "padding along the batch or the channels");
      for (std::size_t i = 0; i < pads.count(); ++i)
        if (pads.real(i) < 0.0 || pads.real(i) > 4096.0) refuse_node(n, "pads must be 0 to 4096");
      if (rank == 4) {
        m.h0 = static_cast<int>(pads.real(2));
        m.h1 = static_cast<int>(pads.real(6));
      }
      m.w0 = static_cast<int>(pads.real(rank - 1));
      m.w1 = static_cast<int>(pads.real(2 * rank - 1));
      m.in = {x};
      out.h = xv.h + m.h0 + m.h1;
      push(std::move(m), n, out);
    } else if (op == "Relu" || op == "LeakyRelu" || op == "Clip") {
      MNode m = node_of(n, Kind::Act);
      m.act = Act::Relu;
      if (op == "LeakyRelu") {
        m.act = Act::LeakyRelu;
        m.slope = float_attr(n, "alpha", 0.01f);
      } else if (op == "Clip") {
        const Array* lo = const_of(n, 1);
        const Array* hi = const_of(n, 2);
        m.cmin = lo ? lo->real(0) : float_attr(n, "min", -std::numeric_limits<float>::infinity());
        m.cmax = hi ? hi->real(0) : float_attr(n, "max", std::numeric_limits<float>::infinity());
        if (m.cmin == 0.0 && std::isinf(m.cmax)) {
          m.act = Act::Relu;
        } else {
          m.act = Act::Clip;
        }
      }
      m.in = {x};
      push(std::move(m), n, out);
    } else if (op == "MaxPool" || op == "AveragePool") {
      MNode m = node_of(n, op == "MaxPool" ? Kind::MaxPool : Kind::AvgPool);
      window(n, m, ints_attr(n, "kernel_shape"));
      if (m.dh != 1 || m.dw != 1) refuse_node(n, "dilated pooling");
      if (op == "MaxPool" && (m.h0 || m.h1 || m.w0 || m.w1)) refuse_node(n, "a padded MaxPool");
      if (op == "MaxPool" && n.output_size() > 1 && !n.output(1).empty()) refuse_node(n, "indices are not computed");
      if (op == "AveragePool" && (m.h0 || m.h1 || m.w0 || m.w1) && int_attribute(n, "count_include_pad", 0) == 0)
        refuse_node(n, "padding that the average does not count (count_include_pad 0)");
      m.oc = m.ic = xv.c;
      m.in = {x};
      out.h = (xv.h + m.h0 + m.h1 - m.kh) / m.sh + 1;
      if (out.h < 1) refuse_node(n, "the window is larger than the input along H");
      push(std::move(m), n, out);
    } else if (op == "GlobalAveragePool" || op == "ReduceMean") {
      if (op == "ReduceMean") {
        std::vector<std::int64_t> axes = ints_attr(n, "axes");
        std::set<std::int64_t> spatial;
        const int rank = m_net.input_3d && xv.h == 1 ? 3 : 4;
        for (std::int64_t a : axes) spatial.insert(a < 0 ? a + rank : a);
        const std::set<std::int64_t> all = rank == 3 ? std::set<std::int64_t>{2} : std::set<std::int64_t>{2, 3};
        const bool keep = int_attribute(n, "keepdims", 1) != 0;
        if (rank == 4 && keep && (spatial == std::set<std::int64_t>{2} || spatial == std::set<std::int64_t>{3})) {
          // A mean over H (frequency) or W (time) alone.
          MNode m = node_of(n, *spatial.begin() == 2 ? Kind::MeanH : Kind::MeanW);
          m.in = {x};
          if (m.kind == Kind::MeanH) out.h = 1;
          push(std::move(m), n, out);
          return;
        }
        if (spatial != all) refuse_node(n, "a mean over every axis after the channels, over H or over W is needed");
        if (!keep) out.flat = true;
      }
      MNode m = node_of(n, Kind::Mean);
      m.in = {x};
      out.h = 1;
      push(std::move(m), n, out);
    } else if (op == "ReduceMax") {
      std::vector<std::int64_t> axes = ints_attr(n, "axes");
      const int rank = m_net.input_3d && xv.h == 1 ? 3 : 4;
      if (axes.size() != 1 || (axes[0] < 0 ? axes[0] + rank : axes[0]) != rank - 1)
        refuse_node(n, "a maximum over the last axis (time) is needed");
      MNode m = node_of(n, Kind::MaxW);
      m.in = {x};
      if (int_attribute(n, "keepdims", 1) == 0) out.flat = true;
      push(std::move(m), n, out);
    } else if (op == "Add") {
      if (n.input_size() != 2 || m_values.count(n.input(1)) == 0) refuse_node(n, "a sum of two run-time tensors is needed");
      const int y = value_of(n, 1);
      const MValue& yv = m_net.values[static_cast<std::size_t>(y)];
      // One row of H broadcast over the other's rows: frame mode only (there
      // rows are frames; in a stream they are positions of one frame).
      const bool broadcast = yv.c == xv.c && yv.flat == xv.flat && !xv.flat && (yv.h == 1 || xv.h == 1) &&
                             m_options.mode == Mode::Frame;
      if (yv.c != xv.c || (yv.h != xv.h && !broadcast) || yv.flat != xv.flat)
        refuse_node(n, m_options.mode == Mode::Stream && yv.c == xv.c && (yv.h == 1 || xv.h == 1)
                           ? "a broadcast over H in stream mode (frame mode broadcasts it)"
                           : "the two tensors' shapes differ");
      MNode m = node_of(n, Kind::Add);
      m.in = xv.h >= yv.h ? std::vector<int>{x, y} : std::vector<int>{y, x};
      out.h = std::max(xv.h, yv.h);
      push(std::move(m), n, out);
    } else if (op == "Flatten" || op == "Reshape" || op == "Squeeze") {
      // (1, C, H, W) -> (1, C x H x W): the values stay in their order.
      if (op == "Flatten" && int_attribute(n, "axis", 1) != 1) refuse_node(n, "only axis 1 is flattened");
      if (op == "Reshape") {
        const Array& shape = needed_const(n, 1, "the shape");
        if (shape.count() != 2 || shape.real(0) != 1) refuse_node(n, "only a reshape to (1, N) is read");
      }
      out.flat = true;
      m_values[n.output(0)] = add_value(out);
      m_alias[m_values[n.output(0)]] = x;
    } else if (op == "Gemm") {
      MNode m = node_of(n, Kind::Gemm);
      const Array& b = needed_const(n, 1, "B");
      const bool trans = int_attribute(n, "transB", 0) != 0;
      if (int_attribute(n, "transA", 0) != 0 || float_attr(n, "alpha", 1.0f) != 1.0f || float_attr(n, "beta", 1.0f) != 1.0f)
        refuse_node(n, "only transB, unit alpha and beta are read");
      if (!xv.flat) refuse_node(n, "a Gemm reads a flattened tensor");
      if (b.dims.size() != 2) refuse_node(n, "B of rank 2 is needed");
      const std::int64_t rows = trans ? b.dims[0] : b.dims[1], cols = trans ? b.dims[1] : b.dims[0];
      m.oc = static_cast<int>(rows);
      m.ic = static_cast<int>(cols);
      for (std::int64_t o = 0; o < rows; ++o)
        for (std::int64_t i = 0; i < cols; ++i)
          m.weights.push_back(b.real(static_cast<std::size_t>(trans ? o * cols + i : i * rows + o)));
      if (xv.tail >= m.ic) refuse_node(n, "B meets the padding zeros alone");
      if (xv.tail > 0) {
        // The last `tail` columns multiply zeros: drop them.
        std::vector<double> kept;
        const int used = m.ic - xv.tail;
        for (int o = 0; o < m.oc; ++o)
          for (int i = 0; i < used; ++i) kept.push_back(m.weights[static_cast<std::size_t>(o) * m.ic + i]);
        m.weights = std::move(kept);
        m.ic = used;
      }
      if (const Array* c = const_of(n, 2)) {
        if (c->count() != static_cast<std::size_t>(rows)) refuse_node(n, "a bias per output is needed");
        for (std::size_t i = 0; i < c->count(); ++i) m.bias.push_back(c->real(i));
      }
      m.in = {root(x)};
      out.tail = 0;
      out.c = m.oc;
      out.h = 1;
      out.flat = true;
      push(std::move(m), n, out);
    } else {
      refuse_node(n, "operator not supported in a model over maps");
    }
  }

  int root(int v) const {
    auto found = m_alias.find(v);
    while (found != m_alias.end()) {
      v = found->second;
      found = m_alias.find(v);
    }
    return v;
  }

  // The reader of a node's output when it is the only one.
  MNode* sole_reader(int value) {
    MNode* reader = nullptr;
    int count = 0;
    for (MNode& m : m_net.nodes)
      if (!m.dead)
        for (int i : m.in)
          if (i == value) ++count, reader = &m;
    for (int o : m_net.outputs) count += o == value ? 1 : 0;
    return count == 1 ? reader : nullptr;
  }

  void replace(int from, int to) {
    for (MNode& m : m_net.nodes)
      for (int& i : m.in)
        if (i == from) i = to;
    for (int& o : m_net.outputs)
      if (o == from) o = to;
    for (auto& a : m_alias)
      if (a.second == from) a.second = to;
  }

  // Pads into the Conv or AveragePool after them; BatchNormalization and
  // activations into the Conv or Gemm before them.
  void fold() {
    for (MNode& m : m_net.nodes) {
      if (m.kind != Kind::Pad) continue;
      MNode* next = sole_reader(m.out);
      if (next == nullptr || (next->kind != Kind::Conv && next->kind != Kind::AvgPool))
        refuse_node(m, "a Pad that no single Conv or AveragePool reads");
      next->h0 += m.h0;
      next->h1 += m.h1;
      next->w0 += m.w0;
      next->w1 += m.w1;
      m.dead = true;
      replace(m.out, m.in[0]);
    }
    for (MNode& m : m_net.nodes) {
      if (m.dead || (m.kind != Kind::Conv && m.kind != Kind::Gemm)) continue;
      for (;;) {
        MNode* next = sole_reader(m.out);
        if (next == nullptr) break;
        if (next->kind == Kind::Norm && m.kind == Kind::Conv && m.act == Act::Identity) {
          const std::size_t per_out = m.weights.size() / static_cast<std::size_t>(m.oc);
          if (m.bias.empty()) m.bias.assign(static_cast<std::size_t>(m.oc), 0.0);
          for (int o = 0; o < m.oc; ++o) {
            for (std::size_t j = 0; j < per_out; ++j) m.weights[o * per_out + j] *= next->na[static_cast<std::size_t>(o)];
            m.bias[static_cast<std::size_t>(o)] =
                m.bias[static_cast<std::size_t>(o)] * next->na[static_cast<std::size_t>(o)] + next->nb[static_cast<std::size_t>(o)];
          }
        } else if (next->kind == Kind::Act && m.act == Act::Identity) {
          m.act = next->act;
          m.slope = next->slope;
          m.cmin = next->cmin;
          m.cmax = next->cmax;
        } else {
          break;
        }
        next->dead = true;
        const int old_out = m.out;
        m.out = next->out;
        (void)old_out;
      }
    }
    for (const MNode& m : m_net.nodes)
      if (!m.dead && m.kind == Kind::Norm) refuse_node(m, "a BatchNormalization that follows no Conv");
  }

  const ::onnx::ModelProto& m_model;
  const ImportOptions& m_options;
  int m_opset = 13;
  MNet m_net;
  std::map<std::string, Array> m_consts;
  std::map<std::string, int> m_values;
  std::map<int, int> m_alias;  // a flattened value -> the map it shows
};

// A value at run time: c x h x w in that order, or flat.
struct Map3 {
  int c = 0, h = 1, w = 1;
  std::vector<double> v;
  double at(int ch, int y, int x) const {
    if (y < 0 || y >= h || x < 0 || x >= w) return 0.0;
    return v[(static_cast<std::size_t>(ch) * h + y) * w + x];
  }
};

double act_of(const MNode& m, double x) {
  switch (m.act) {
    case Act::Relu: return std::max(x, 0.0);
    case Act::LeakyRelu: return x < 0.0 ? m.slope * x : x;
    case Act::Clip: return std::min(std::max(x, m.cmin), m.cmax);
    default: return x;
  }
}

struct Evaluation {
  std::vector<Map3> values;
  std::vector<double> acc_max;  // per node: largest |pre-activation| of a Conv or Gemm
};

Evaluation evaluate(const MNet& net, const std::vector<int>& alias_root, Map3 input) {
  Evaluation e;
  e.values.resize(net.values.size());
  e.acc_max.assign(net.nodes.size(), 0.0);
  e.values[static_cast<std::size_t>(net.input)] = std::move(input);
  for (std::size_t k = 0; k < net.nodes.size(); ++k) {
    const MNode& m = net.nodes[k];
    if (m.dead) continue;
    const Map3& x = e.values[static_cast<std::size_t>(alias_root[static_cast<std::size_t>(m.in[0])])];
    Map3 y;
    y.c = x.c;
    y.h = x.h;
    y.w = x.w;
    switch (m.kind) {
      case Kind::Conv:
      case Kind::AvgPool:
      case Kind::MaxPool: {
        const bool conv = m.kind == Kind::Conv;
        y.c = conv ? m.oc : x.c;
        y.h = (x.h + m.h0 + m.h1 - ((m.kh - 1) * m.dh + 1)) / m.sh + 1;
        y.w = (x.w + m.w0 + m.w1 - ((m.kw - 1) * m.dw + 1)) / m.sw + 1;
        if (y.w < 1 || y.h < 1) throw ImportError("node '" + m.node + "' (" + m.op_type + "): the kernel is larger than the input");
        if (static_cast<double>(y.c) * y.h * y.w > static_cast<double>(kMaxValueElements) ||
            static_cast<double>(y.c) * y.h * y.w * (conv ? m.ic / m.group : 1) * m.kh * m.kw > kMaxNodeWork)
          throw ImportError("node '" + m.node + "' (" + m.op_type + "): larger than this importer takes");
        y.v.assign(static_cast<std::size_t>(y.c) * y.h * y.w, 0.0);
        const int ipg = conv ? m.ic / m.group : 1, opg = conv ? m.oc / m.group : 1;
        for (int o = 0; o < y.c; ++o)
          for (int a = 0; a < y.h; ++a)
            for (int b = 0; b < y.w; ++b) {
              double acc = conv && !m.bias.empty() ? m.bias[static_cast<std::size_t>(o)] : 0.0;
              double best = -std::numeric_limits<double>::infinity();
              for (int i = 0; i < ipg; ++i)
                for (int p = 0; p < m.kh; ++p)
                  for (int q = 0; q < m.kw; ++q) {
                    const double v = x.at(conv ? o / opg * ipg + i : o, a * m.sh + p * m.dh - m.h0, b * m.sw + q * m.dw - m.w0);
                    if (conv)
                      acc += m.weights[((static_cast<std::size_t>(o) * ipg + i) * m.kh + p) * m.kw + q] * v;
                    else
                      acc += v, best = std::max(best, v);
                  }
              double r = acc;
              if (m.kind == Kind::AvgPool) r = acc / (m.kh * m.kw);
              if (m.kind == Kind::MaxPool) r = best;
              if (conv) {
                e.acc_max[k] = std::max(e.acc_max[k], std::fabs(acc));
                r = act_of(m, acc);
              }
              y.v[(static_cast<std::size_t>(o) * y.h + a) * y.w + b] = r;
            }
        break;
      }
      case Kind::Act:
        y.v = x.v;
        for (double& v : y.v) v = act_of(m, v);
        break;
      case Kind::Mean:
      case Kind::MaxW: {
        const bool mean = m.kind == Kind::Mean;
        y.h = mean ? 1 : x.h;
        y.w = 1;
        y.v.assign(static_cast<std::size_t>(y.c) * y.h, mean ? 0.0 : -std::numeric_limits<double>::infinity());
        for (int c = 0; c < x.c; ++c)
          for (int a = 0; a < x.h; ++a)
            for (int b = 0; b < x.w; ++b) {
              double& t = y.v[static_cast<std::size_t>(c) * y.h + (mean ? 0 : a)];
              t = mean ? t + x.at(c, a, b) / (x.h * x.w) : std::max(t, x.at(c, a, b));
            }
        break;
      }
      case Kind::Add: {
        const Map3& z = e.values[static_cast<std::size_t>(alias_root[static_cast<std::size_t>(m.in[1])])];
        y.v = x.v;
        for (int c = 0; c < x.c; ++c)
          for (int a = 0; a < x.h; ++a)
            for (int b = 0; b < x.w; ++b) y.v[(static_cast<std::size_t>(c) * x.h + a) * x.w + b] += z.at(c, z.h == 1 ? 0 : a, b);
        break;
      }
      case Kind::MeanH:
      case Kind::MeanW: {
        const bool over_h = m.kind == Kind::MeanH;
        y.h = over_h ? 1 : x.h;
        y.w = over_h ? x.w : 1;
        y.v.assign(static_cast<std::size_t>(y.c) * y.h * y.w, 0.0);
        for (int c = 0; c < x.c; ++c)
          for (int a = 0; a < x.h; ++a)
            for (int b = 0; b < x.w; ++b)
              y.v[(static_cast<std::size_t>(c) * y.h + (over_h ? 0 : a)) * y.w + (over_h ? b : 0)] +=
                  x.at(c, a, b) / (over_h ? x.h : x.w);
        break;
      }
      case Kind::Gemm: {
        if (static_cast<std::size_t>(m.ic) != x.v.size())
          throw ImportError("node '" + m.node + "' (Gemm): B takes " + std::to_string(m.ic) + " values, the input has " +
                            std::to_string(x.v.size()));
        y.c = m.oc;
        y.h = y.w = 1;
        y.v.assign(static_cast<std::size_t>(m.oc), 0.0);
        for (int o = 0; o < m.oc; ++o) {
          double acc = m.bias.empty() ? 0.0 : m.bias[static_cast<std::size_t>(o)];
          for (int i = 0; i < m.ic; ++i) acc += m.weights[static_cast<std::size_t>(o) * m.ic + i] * x.v[static_cast<std::size_t>(i)];
          e.acc_max[k] = std::max(e.acc_max[k], std::fabs(acc));
          y.v[static_cast<std::size_t>(o)] = act_of(m, acc);
        }
        break;
      }
      case Kind::Norm:
      case Kind::Pad: break;
    }
    e.values[static_cast<std::size_t>(m.out)] = std::move(y);
  }
  return e;
}

float activation_scale(double max_abs) { return builder::quantisation::activation_scale(max_abs); }

builder::Conv2d conv_spec(const MNode& m) {
  builder::Conv2d c;
  c.out_channels = m.oc;
  c.groups = m.group;
  c.kernel_frames = m.kh;
  c.kernel_positions = m.kw;
  c.stride_frames = m.sh;
  c.stride_positions = m.sw;
  c.dilation_frames = m.dh;
  c.pad_frames_before = m.h0;
  c.pad_frames_after = m.h1;
  c.pad_positions_before = m.w0;
  c.pad_positions_after = m.w1;
  c.weights.assign(m.weights.begin(), m.weights.end());
  c.bias.assign(m.bias.begin(), m.bias.end());
  c.activation = m.act;
  c.negative_slope = static_cast<float>(m.slope);
  c.clip_min = static_cast<float>(m.cmin);
  c.clip_max = static_cast<float>(m.cmax);
  return c;
}

// The same kernel with frames and positions swapped (stream mode: W is time).
builder::Conv2d transposed(const MNode& m) {
  builder::Conv2d c = conv_spec(m);
  std::swap(c.kernel_frames, c.kernel_positions);
  std::swap(c.stride_frames, c.stride_positions);
  c.dilation_frames = m.dw;
  c.pad_frames_before = m.w0;
  c.pad_frames_after = m.w1;
  c.pad_positions_before = m.h0;
  c.pad_positions_after = m.h1;
  const int ipg = m.ic / m.group;
  for (int o = 0; o < m.oc; ++o)
    for (int i = 0; i < ipg; ++i)
      for (int p = 0; p < m.kh; ++p)
        for (int q = 0; q < m.kw; ++q)
          c.weights[((static_cast<std::size_t>(o) * ipg + i) * m.kw + q) * m.kh + p] =
              static_cast<float>(m.weights[((static_cast<std::size_t>(o) * ipg + i) * m.kh + p) * m.kw + q]);
  return c;
}

// A stream value: its tensor, and where the model's times lie in the steps:
// time tau is at step tau x rate + delay; from model time `valid` on it is
// the whole-sequence model's (before, the left padding differs), and `exact`
// when the steps before its delay hold zeros (the graph input's).
struct StreamValue {
  builder::Tensor tensor;
  int rate = 1;
  int delay = 0;
  int valid = 0;
  bool exact = false;
};

std::string frame_name(const std::string& name, std::size_t k) { return name + ".t" + std::to_string(k); }

int ceil_div(int a, int b) { return a <= 0 ? 0 : (a + b - 1) / b; }

class MapLowering {
 public:
  MapLowering(const MNet& net, const std::vector<int>& alias_root, const ImportOptions& options,
              const std::vector<double>& value_max, const std::vector<double>& acc_max, bool accelerator)
      : m_net(net), m_root(alias_root), m_options(options), m_value_max(value_max), m_acc_max(acc_max),
        m_accelerator(accelerator) {}

  MapImport run() {
    // Readers of each value, for an activation that the accelerator's Add
    // takes into its own table.
    for (const MNode& m : m_net.nodes)
      if (!m.dead)
        for (int i : m.in) ++m_readers[m_root[static_cast<std::size_t>(i)]];
    for (int o : m_net.outputs) ++m_readers[m_root[static_cast<std::size_t>(o)]];
    MapImport out;
    builder::GraphBuilder& b = out.graph;
    const MValue& in = m_net.values[static_cast<std::size_t>(m_net.input)];
    const bool frame = m_options.mode == Mode::Frame;
    const int w = m_net.input_w;
    if (frame && w <= 0) throw ImportError("the input's W (time) axis is dynamic: give the frame length (--length)");
    const builder::Tensor x =
        b.input(in.name, frame ? builder::Dims{in.h, w, in.c} : builder::Dims{1, in.h, in.c}, scale_of(m_net.input));
    out.input.name = in.name;
    if (m_net.input_3d)
      out.input.shape = frame ? std::vector<std::int64_t>{1, in.h == 1 ? in.c : in.h, w}
                              : std::vector<std::int64_t>{1, in.h == 1 ? in.c : in.h};
    else
      out.input.shape = frame ? std::vector<std::int64_t>{1, in.c, in.h, w} : std::vector<std::int64_t>{1, in.c, in.h};
    m_input = x;
    for (const MNode& m : m_net.nodes)
      if (!m.dead) frame ? lower_frame(b, m) : lower_stream(b, m);

    std::vector<std::string> names;
    for (int o : m_net.outputs) {
      const int v = m_root[static_cast<std::size_t>(o)];
      const std::string& onnx_name = m_net.values[static_cast<std::size_t>(o)].name;
      builder::Tensor t;
      if (frame) {
        const builder::Map& map = m_maps.at(v);
        if (map.frames.size() != 1)
          throw ImportError("graph output '" + onnx_name + "': an output of " + std::to_string(map.frames.size()) +
                            " frames (H > 1) is not read; flatten it through a Gemm or pool it");
        t = map.frames[0];
      } else {
        const StreamValue& s = m_streams.at(v);
        t = s.tensor;
        out.report.delay = s.delay;
        out.report.rate = s.rate;
        out.report.warm_up = s.valid * s.rate + s.delay;
      }
      if (t.name != onnx_name) {
        b.rename_tensor(t.name, onnx_name);
        t = b.tensor(onnx_name);
      }
      names.push_back(onnx_name);
      IoTensor io;
      io.name = onnx_name;
      const MValue& ov = m_net.values[static_cast<std::size_t>(o)];
      if (ov.flat)
        io.shape = {1, t.dims.channels * t.dims.positions};
      else
        io.shape = frame ? std::vector<std::int64_t>{1, t.dims.channels, 1, t.dims.positions}
                         : std::vector<std::int64_t>{1, t.dims.channels, t.dims.positions};
      if (m_net.input_3d && !ov.flat && frame) io.shape = {1, t.dims.channels, t.dims.positions};
      if (m_net.input_3d && !ov.flat && !frame && t.dims.positions == 1) io.shape = {1, t.dims.channels};
      out.outputs.push_back(io);
    }
    b.set_outputs(names);
    out.report.mode = m_options.mode;
    for (std::size_t v = 0; v < m_net.values.size(); ++v) {
      if (m_root[v] != static_cast<int>(v) || m_scales.count(static_cast<int>(v)) == 0) continue;
      TensorReport t;
      t.name = m_net.values[v].name;
      t.scale = m_scales.at(static_cast<int>(v));
      t.observed_min = static_cast<float>(-m_value_max[v]);
      t.observed_max = static_cast<float>(m_value_max[v]);
      t.headroom_db = m_value_max[v] > 0.0 ? static_cast<float>(20.0 * std::log10(builder::quantisation::kInt16Max / (m_value_max[v] * t.scale)))
                                           : std::numeric_limits<float>::infinity();
      out.report.tensors.push_back(t);
    }
    return out;
  }

 private:
  // The input as a map of frames (widened on the CPU where it arrives),
  // made when a node other than an input convolution reads it.
  const builder::Map& map_of(builder::GraphBuilder& b, int v) {
    if (v == m_net.input && m_maps.count(v) == 0) m_maps[v] = b.frames(m_input.name + ".map", m_input);
    return m_maps.at(v);
  }
  const StreamValue& stream_of(builder::GraphBuilder& b, int v) {
    if (v == m_net.input && m_streams.count(v) == 0) {
      StreamValue s;
      // A frame of one position is widened by the accelerator's copies where
      // a convolution reads it; a frame of several positions on the CPU.
      s.tensor = m_input.dims.positions == 1 ? m_input : b.frames(m_input.name + ".map", m_input).frames[0];
      s.exact = true;
      m_streams[v] = s;
    }
    return m_streams.at(v);
  }
  // A convolution of the input gathers its kernel windows into channels
  // where that takes fewer multiply-adds than widening the input's channels
  // to 32 for every tap.
  bool gathers(const MNode& m, bool frame) const {
    if (in(m, 0) != m_net.input) return false;
    const int c = m_net.values[static_cast<std::size_t>(m_net.input)].c;
    const int taps = frame ? m.kh * m.kw : m.kh;
    const auto up = [](int v) { return (v + 31) / 32 * 32; };
    return taps > 1 && up(c * taps) < up(c) * taps;
  }

  // The Relu or Clip that alone reads an Add's output, which the
  // accelerator's Add applies itself; null otherwise (and on the CPU).
  const MNode* fused_act(const MNode& add) {
    if (!m_accelerator || m_readers[add.out] != 1) return nullptr;
    for (const MNode& m : m_net.nodes)
      if (!m.dead && m.kind == Kind::Act && in(m, 0) == add.out &&
          (m.act == Act::Clip || (m.act == Act::Relu && m.slope == 0.0))) {
        m_fused.insert(&m);
        return &m;
      }
    return nullptr;
  }

  // Whether the one reader of `value` takes a map of strided positions.
  bool reads_strided(int value) {
    if (m_readers[value] != 1) return false;
    for (const MNode& m : m_net.nodes)
      if (!m.dead && in(m, 0) == value)
        return (m.kind == Kind::Conv && m.dw == 1 && !gathers(m, true)) || m.kind == Kind::Mean || m.kind == Kind::MeanW;
    return false;
  }

  float scale_of(int v) {
    v = m_root[static_cast<std::size_t>(v)];
    const auto found = m_scales.find(v);
    if (found != m_scales.end()) return found->second;
    const float s = activation_scale(m_value_max[static_cast<std::size_t>(v)]);
    m_scales[v] = s;
    return s;
  }

  std::size_t node_index(const MNode& m) const { return static_cast<std::size_t>(&m - m_net.nodes.data()); }

  float partial_of(const MNode& m) const { return activation_scale(2.0 * m_acc_max[node_index(m)]); }

  int in(const MNode& m, int i) const { return m_root[static_cast<std::size_t>(m.in[static_cast<std::size_t>(i)])]; }

  void lower_frame(builder::GraphBuilder& b, const MNode& m) {
    const std::string& name = m_net.values[static_cast<std::size_t>(m.out)].name;
    builder::Map y;
    if (m_fused.count(&m) != 0) {
      m_maps[m.out] = m_maps.at(in(m, 0));
      return;
    }
    if (m.kind == Kind::Conv) {
      if (m.dw != 1) refuse_node(m, "dilation along W in frame mode (import in stream mode)");
      builder::Conv2d c = conv_spec(m);
      c.out_scale = scale_of(m.out);
      c.partial_scale = partial_of(m);
      c.elementwise = m_accelerator;
      m_maps[m.out] = gathers(m, true) ? b.input_conv2d(name, m_input, c) : b.conv2d(name, map_of(b, in(m, 0)), c);
      return;
    }
    const builder::Map& x = map_of(b, in(m, 0));
    switch (m.kind) {
      case Kind::Conv: break;
      case Kind::MaxPool:
      case Kind::AvgPool: {
        builder::Pool2d p = pool_spec(m, false);
        // A Conv or mean that alone reads a pooling strided along W reads
        // the positions it needs from the pooling's every position: no
        // selection of every stride-th one.
        p.keep_positions = m_accelerator && m.sw > 1 && reads_strided(m.out);
        y = b.pool2d(name, x, p);
        m_scales[m.out] = x.frames[0].scale;
        break;
      }
      case Kind::Mean:
        m_scales[m.out] = x.frames[0].scale;
        y.frames.push_back(b.mean(name, x, builder::Scale(), m_accelerator));
        break;
      case Kind::MeanH:
        m_scales[m.out] = x.frames[0].scale;
        y.frames.push_back(b.mean_over_frames(name, x, m_accelerator));
        break;
      case Kind::MeanW:
        m_scales[m.out] = x.frames[0].scale;
        y = b.mean_over_positions(name, x, m_accelerator);
        break;
      case Kind::MaxW: {
        builder::Pool2d p;
        p.kind = builder::PoolKind::Max;
        p.kernel_positions = x.frames[0].dims.positions;
        p.elementwise = m_accelerator;
        m_scales[m.out] = x.frames[0].scale;
        y = b.pool2d(name, x, p);
        break;
      }
      case Kind::Act:
        for (std::size_t k = 0; k < x.frames.size(); ++k)
          y.frames.push_back(b.activation(frame_name(name, k), x.frames[k], m.act, scale_of(m.out),
                                          static_cast<float>(m.slope), static_cast<float>(m.cmin), static_cast<float>(m.cmax)));
        break;
      case Kind::Add: {
        const builder::Map& z = map_of(b, in(m, 1));
        builder::AddSpec sum_settings;
        sum_settings.out_scale = scale_of(m.out);
        const MNode* act = fused_act(m);
        for (std::size_t k = 0; k < x.frames.size(); ++k)
          y.frames.push_back(act != nullptr ? b.add_activation(frame_name(name, k), x.frames[k], z.frames[z.frames.size() == 1 ? 0 : k],
                                                               scale_of(act->out), act->act, static_cast<float>(act->cmin),
                                                               static_cast<float>(act->cmax))
                                            : b.add(frame_name(name, k), x.frames[k], z.frames[z.frames.size() == 1 ? 0 : k], sum_settings));
        break;
      }
      case Kind::Gemm: {
        // The whole map is its kernel: (c, h, w) is ONNX's Flatten order.
        const int frames = static_cast<int>(x.frames.size()), positions = x.frames[0].dims.positions;
        const int channels = x.frames[0].dims.channels;
        if (m.ic != frames * positions * channels)
          refuse_node(m, "B takes " + std::to_string(m.ic) + " values, the input has " +
                             std::to_string(frames * positions * channels));
        builder::Conv2d c;
        c.out_channels = m.oc;
        c.kernel_frames = frames;
        c.kernel_positions = positions;
        c.weights.assign(m.weights.begin(), m.weights.end());
        c.bias.assign(m.bias.begin(), m.bias.end());
        c.activation = m.act;
        c.negative_slope = static_cast<float>(m.slope);
        c.clip_min = static_cast<float>(m.cmin);
        c.clip_max = static_cast<float>(m.cmax);
        c.out_scale = scale_of(m.out);
        c.partial_scale = partial_of(m);
        y = b.conv2d(name, x, c);
        break;
      }
      case Kind::Norm:
      case Kind::Pad: break;
    }
    m_maps[m.out] = y;
  }

  builder::Pool2d pool_spec(const MNode& m, bool stream) const {
    builder::Pool2d p;
    p.kind = m.kind == Kind::MaxPool ? builder::PoolKind::Max : builder::PoolKind::Average;
    p.kernel_frames = stream ? m.kw : m.kh;
    p.kernel_positions = stream ? m.kh : m.kw;
    p.stride_frames = stream ? 1 : m.sh;
    p.stride_positions = stream ? m.sh : m.sw;
    p.pad_frames_before = stream ? m.w0 : m.h0;
    p.pad_frames_after = stream ? m.w1 : m.h1;
    p.pad_positions_before = stream ? m.h0 : m.w0;
    p.pad_positions_after = stream ? m.h1 : m.w1;
    p.elementwise = m_accelerator;
    return p;
  }

  void lower_stream(builder::GraphBuilder& b, const MNode& m) {
    const std::string& name = m_net.values[static_cast<std::size_t>(m.out)].name;
    if (m_fused.count(&m) != 0) {
      m_streams[m.out] = m_streams.at(in(m, 0));
      return;
    }
    const StreamValue& x = m_streams.count(in(m, 0)) != 0 || !gathers(m, false) ? stream_of(b, in(m, 0)) : m_gathered;
    StreamValue y;
    switch (m.kind) {
      case Kind::Conv:
      case Kind::MaxPool:
      case Kind::AvgPool: {
        // Along time (W): the kernel's span must not pass the current frame
        // once its left padding is taken as the delay.
        const int span = (m.kw - 1) * m.dw;
        if (m.w0 > span) refuse_node(m, "a left padding longer than the kernel's span is not causal");
        const bool conv = m.kind == Kind::Conv;
        if (conv && m.dh != 1) refuse_node(m, "dilation along H in stream mode (import in frame mode)");
        if (conv) {
          builder::Conv2d c = transposed(m);
          c.stride_frames = 1;
          c.pad_frames_before = c.pad_frames_after = 0;
          c.dilation_frames = m.dw * x.rate;
          c.out_scale = scale_of(m.out);
          c.partial_scale = partial_of(m);
          c.elementwise = m_accelerator;
          y.tensor = gathers(m, false) ? b.input_conv2d_stream(name, m_input, c) : b.conv2d(name, x.tensor, c);
        } else {
          builder::Pool2d p = pool_spec(m, true);
          p.dilation_frames = x.rate;
          m_scales[m.out] = x.tensor.scale;
          y.tensor = b.pool2d(name, x.tensor, p);
        }
        y.rate = x.rate * m.sw;
        y.delay = (span - m.w0) * x.rate + x.delay;
        y.valid = x.exact ? 0 : ceil_div(x.valid + m.w0, m.sw);
        break;
      }
      case Kind::Act:
        y = x;
        y.exact = false;
        y.tensor = b.activation(name, x.tensor, m.act, scale_of(m.out), static_cast<float>(m.slope),
                                static_cast<float>(m.cmin), static_cast<float>(m.cmax));
        break;
      case Kind::Add: {
        StreamValue z = stream_of(b, in(m, 1));
        StreamValue a = x;
        if (a.rate != z.rate) refuse_node(m, "the two branches run at different rates (strides)");
        // The earlier branch waits for the later one.
        if (a.delay < z.delay) std::swap(a, z);
        if (a.delay > z.delay) {
          const int steps = a.delay - z.delay;
          z.tensor = b.delay(name + ".align", z.tensor, steps);
          z.delay = a.delay;
          z.valid = std::max(z.valid, 0);
        }
        builder::AddSpec sum_settings;
        sum_settings.out_scale = scale_of(m.out);
        y = a;
        y.exact = false;
        y.valid = std::max(a.valid, z.valid);
        const MNode* act = fused_act(m);
        y.tensor = act != nullptr ? b.add_activation(name, a.tensor, z.tensor, scale_of(act->out), act->act,
                                                     static_cast<float>(act->cmin), static_cast<float>(act->cmax))
                                  : b.add(name, a.tensor, z.tensor, sum_settings);
        break;
      }
      case Kind::MeanH: {
        // Frequency lies along the positions of each step's frame.
        builder::Map one;
        one.frames.push_back(x.tensor);
        y = x;
        m_scales[m.out] = x.tensor.scale;
        y.tensor = b.mean_over_positions(name, one, m_accelerator).frames[0];
        break;
      }
      case Kind::Mean:
      case Kind::MeanW:
      case Kind::MaxW:
      case Kind::Gemm:
        refuse_node(m, "over the whole time axis: not causal (import in frame mode)");
      case Kind::Norm:
      case Kind::Pad: break;
    }
    m_streams[m.out] = y;
  }

  const MNet& m_net;
  const std::vector<int>& m_root;
  const ImportOptions& m_options;
  const std::vector<double>& m_value_max;
  const std::vector<double>& m_acc_max;
  bool m_accelerator;
  std::map<int, float> m_scales;
  std::map<int, builder::Map> m_maps;
  std::map<int, StreamValue> m_streams;
  builder::Tensor m_input;
  std::map<int, int> m_readers;
  std::set<const MNode*> m_fused;
  // The graph input's stream for a convolution that reads it directly.
  StreamValue m_gathered{builder::Tensor{}, 1, 0, 0, true};
};

std::vector<int> alias_roots(const MNet& net) {
  // Flattened values show the map they were made from: the same values.
  std::vector<int> root(net.values.size());
  for (std::size_t v = 0; v < root.size(); ++v) {
    int r = static_cast<int>(v);
    for (auto found = net.alias.find(r); found != net.alias.end(); found = net.alias.find(r)) r = found->second;
    root[v] = r;
  }
  return root;
}

}  // namespace

bool is_map_model(const void* data, std::size_t size, Mode mode) {
  ::onnx::ModelProto model;
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !model.ParseFromArray(data, static_cast<int>(size)) || !model.has_graph())
    return false;
  const ::onnx::GraphProto& g = model.graph();
  std::set<std::string> inits;
  for (const auto& i : g.initializer()) inits.insert(i.name());
  for (const auto& in : g.input()) {
    if (inits.count(in.name())) continue;
    if (in.type().tensor_type().shape().dim_size() == 4) return true;
    for (const auto& n : g.node())
      if (n.op_type() == "Unsqueeze" && n.input_size() > 0 && n.input(0) == in.name()) return true;
  }
  for (const auto& n : g.node()) {
    if (n.op_type() == "MaxPool" || n.op_type() == "AveragePool" || n.op_type() == "ReduceMax") return true;
    // A strided Conv in a stream: the stream stays at the frame rate here.
    if (mode == Mode::Stream && n.op_type() == "Conv")
      for (const auto& a : n.attribute())
        if (a.name() == "strides")
          for (std::int64_t v : a.ints())
            if (v != 1) return true;
  }
  return false;
}

bool has_dilated_kernels(const void* data, std::size_t size) {
  ::onnx::ModelProto model;
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !model.ParseFromArray(data, static_cast<int>(size)) || !model.has_graph())
    return false;
  for (const auto& n : model.graph().node()) {
    if (n.op_type() != "Conv") continue;
    for (const auto& a : n.attribute()) {
      if (a.name() == "dilations")
        for (std::int64_t v : a.ints())
          if (v > 1) return true;
    }
  }
  return false;
}

MapImport import_map(const void* data, std::size_t size, const ImportOptions& options) {
  ::onnx::ModelProto model;
  if (!model.ParseFromArray(data, static_cast<int>(size))) throw ImportError("not a parsable ONNX model");
  if (!(options.input_range > 0.0f) || !std::isfinite(options.input_range))
    throw ImportError("input range " + std::to_string(options.input_range) + "; a finite value above 0 is needed");
  MNet net = MapParser(model, options).run();
  const std::vector<int> root = alias_roots(net);
  const MValue& in = net.values[static_cast<std::size_t>(net.input)];
  const bool frame = options.mode == Mode::Frame;
  const bool calibrated = !options.calibration.empty() || !options.calibration_shape.empty();

  // The inputs the reference runs on: the calibration samples, or without
  // them one input at the range's bound (an estimate of the ranges only).
  const int frame_w = net.input_w > 0 ? net.input_w : 0;
  const std::size_t per_column = static_cast<std::size_t>(in.c) * static_cast<std::size_t>(in.h);
  std::vector<Map3> samples;
  if (calibrated) {
    std::int64_t count = 1;
    for (std::int64_t d : options.calibration_shape) count *= d;
    if (count != static_cast<std::int64_t>(options.calibration.size()) || count == 0)
      throw ImportError("calibration: shape " + dims_text(options.calibration_shape) + " does not match its " +
                        std::to_string(options.calibration.size()) + " values");
    for (float v : options.calibration)
      if (!std::isfinite(v)) throw ImportError("calibration: a value that is not finite");
    if (frame) {
      const std::size_t each = per_column * static_cast<std::size_t>(frame_w);
      if (each == 0 || options.calibration.size() % each != 0)
        throw ImportError("calibration: frame mode takes (N, " + std::to_string(in.c) + ", " + std::to_string(in.h) + ", " +
                          std::to_string(frame_w) + ") values");
      for (std::size_t n = 0; n < options.calibration.size() / each; ++n) {
        Map3 s;
        s.c = in.c;
        s.h = in.h;
        s.w = frame_w;
        s.v.assign(options.calibration.begin() + static_cast<std::ptrdiff_t>(n * each),
                   options.calibration.begin() + static_cast<std::ptrdiff_t>((n + 1) * each));
        samples.push_back(std::move(s));
      }
    } else {
      // Frames (T, C, H) (size-1 axes allowed): one sequence, W = T.
      if (options.calibration.size() % per_column != 0)
        throw ImportError("calibration: stream mode takes frames (T, 1, " + std::to_string(in.c) +
                          (in.h > 1 ? ", " + std::to_string(in.h) : std::string()) + ")");
      const std::size_t steps = options.calibration.size() / per_column;
      Map3 s;
      s.c = in.c;
      s.h = in.h;
      s.w = static_cast<int>(steps);
      s.v.resize(options.calibration.size());
      for (std::size_t t = 0; t < steps; ++t)
        for (std::size_t j = 0; j < per_column; ++j) s.v[j * steps + t] = options.calibration[t * per_column + j];
      samples.push_back(std::move(s));
    }
  } else {
    Map3 s;
    s.c = in.c;
    s.h = in.h;
    s.w = frame ? frame_w : 32;
    if (s.w <= 0) throw ImportError("the input's W (time) axis is dynamic: give the frame length (--length)");
    s.v.assign(per_column * static_cast<std::size_t>(s.w), static_cast<double>(options.input_range));
    samples.push_back(std::move(s));
  }
  std::vector<Evaluation> reference;
  std::vector<double> value_max(net.values.size(), 0.0), acc_max(net.nodes.size(), 0.0);
  for (const Map3& s : samples) {
    reference.push_back(evaluate(net, root, s));
    for (std::size_t v = 0; v < net.values.size(); ++v)
      for (double x : reference.back().values[v].v) value_max[v] = std::max(value_max[v], std::fabs(x));
    for (std::size_t k = 0; k < net.nodes.size(); ++k) acc_max[k] = std::max(acc_max[k], reference.back().acc_max[k]);
  }
  if (!calibrated) value_max[static_cast<std::size_t>(net.input)] = options.input_range;

  const bool accelerator = options.ware != "DNNL";
  MapImport result;
  try {
    result = MapLowering(net, root, options, value_max, acc_max, accelerator).run();
  } catch (const std::invalid_argument& e) {
    throw ImportError(std::string("the graph builder refused a step: ") + e.what());
  } catch (const std::out_of_range&) {
    throw ImportError("a node reads a value that no earlier node computes");
  }
  result.report.calibrated = calibrated;

  // The model's own multiply-adds, and what the accelerator build performs.
  for (const MNode& m : net.nodes) {
    if (m.dead || (m.kind != Kind::Conv && m.kind != Kind::Gemm)) continue;
    ++result.report.convolutions;
    const Evaluation& e = reference[0];
    const std::size_t outputs = e.values[static_cast<std::size_t>(m.out)].v.size();
    // Per execution: an inference in frame mode, one input frame in a stream.
    result.report.model_multiply_adds += static_cast<double>(outputs) *
                                         static_cast<double>(m.weights.size() / static_cast<std::size_t>(m.oc)) /
                                         (frame ? 1.0 : static_cast<double>(samples[0].w));
  }
  MapImport measured;
  if (!accelerator) {
    try {
      measured = MapLowering(net, root, options, value_max, acc_max, true).run();
    } catch (const std::exception& e) {
      throw ImportError(std::string("the graph builder refused a step of the accelerator's graph: ") + e.what());
    }
  }
  const builder::GraphBuilder& on_accelerator = accelerator ? result.graph : measured.graph;
  const builder::MultiplyAdds count = on_accelerator.multiply_adds();
  result.report.multiply_adds = static_cast<double>(count.total);
  result.report.zero_weight_multiply_adds = static_cast<double>(count.zero_weight);
  std::unique_ptr<Runner> runner = on_accelerator.build(kMeasureWare);
  {
    const RunnerDescription d = describe(*runner);
    bool all = true;
    for (const OperatorDescription& op : d.operators) {
      if ((op.lowered_for & DeviceType::GNA2) == DeviceType::GNA2) continue;
      bool reads_input = false;
      for (const TensorArgument& t : op.tensors) reads_input = reads_input || (t.role == "src" && t.tensor == in.name);
      if (reads_input) {
        result.report.cpu_steps.push_back("builder step [" + op.name +
                                          "] (not a model node): the input's frame (or kernel windows) gathered and widened "
                                          "to a multiple of 32 channels where it arrives");
        continue;
      }
      all = false;
      result.report.cpu_convolutions.push_back("[" + op.name + "]: not lowered for the accelerator");
    }
    result.report.accelerator_convolutions = all ? result.report.convolutions : 0;
    result.report.accelerator_multiply_adds = all ? result.report.multiply_adds : 0.0;
  }

  if (calibrated) {
    const std::vector<IoTensor>& outs = accelerator ? result.outputs : measured.outputs;
    std::vector<double> signal(outs.size(), 0.0), noise(outs.size(), 0.0);
    auto accumulate = [&](std::size_t o, const std::vector<float>& got, const std::vector<double>& want) {
      for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
        signal[o] += want[i] * want[i];
        noise[o] += (got[i] - want[i]) * (got[i] - want[i]);
      }
    };
    if (frame) {
      for (std::size_t n = 0; n < samples.size(); ++n) {
        builder::write_tensor(*runner, in.name, std::vector<float>(samples[n].v.begin(), samples[n].v.end()));
        runner->execute(DeviceType::GNA2);
        for (std::size_t o = 0; o < outs.size(); ++o)
          accumulate(o, builder::read_tensor(*runner, outs[o].name),
                     reference[n].values[static_cast<std::size_t>(root[static_cast<std::size_t>(net.outputs[o])])].v);
      }
    } else {
      const ImportReport& r = accelerator ? result.report : measured.report;
      const Map3& s = samples[0];
      std::vector<float> column(per_column);
      for (int t = 0; t < s.w; ++t) {
        for (std::size_t j = 0; j < per_column; ++j) column[j] = static_cast<float>(s.v[j * static_cast<std::size_t>(s.w) + static_cast<std::size_t>(t)]);
        builder::write_tensor(*runner, in.name, column);
        runner->execute(t, DeviceType::GNA2);
        if (t < r.warm_up || (t - r.delay) % r.rate != 0) continue;
        const int tau = (t - r.delay) / r.rate;
        for (std::size_t o = 0; o < outs.size(); ++o) {
          const Map3& want = reference[0].values[static_cast<std::size_t>(root[static_cast<std::size_t>(net.outputs[o])])];
          if (tau >= want.w) continue;
          const std::vector<float> got = builder::read_tensor(*runner, outs[o].name);
          std::vector<double> column_want(static_cast<std::size_t>(want.c * want.h));
          for (int c = 0; c < want.c; ++c)
            for (int y = 0; y < want.h; ++y) column_want[static_cast<std::size_t>(c * want.h + y)] = want.at(c, y, tau);
          accumulate(o, got, column_want);
        }
      }
    }
    for (std::size_t o = 0; o < outs.size(); ++o) {
      const double db = noise[o] <= 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(signal[o] / noise[o]);
      result.report.outputs.push_back({outs[o].name, db});
    }
  }
  return result;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
