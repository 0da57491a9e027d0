// The maps' reader per ONNX operator (see map_read.h): each node into a
// node over (C, H, W) values, or a constant, or an alias of its input.
#include "map_read.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {
namespace maps {

// Converts one ONNX node, and relies on the nodes that feed it having been read before. Nodes
// whose inputs are all constants are evaluated at once into m_consts; nodes that merely rename a
// value map the new name to the old index. The rest start from a copy of the input's shape, adjust
// it and go through push(), which adds the node and its output value. Flatten-like nodes and a Pad
// of a flat vector add a value but no node, and record in m_alias which value they show, so that a
// later Gemm can walk back to the map with root(). What cannot be expressed exactly is refused by
// name.
void MapParser::read(const ::onnx::NodeProto& n) {
  const std::string& op = n.op_type();
  if (n.output_size() < 1) refuse_node(n, "no output");
  if (op == "Constant") {
    const ::onnx::AttributeProto* v = find_attribute(n, "value");
    if (v == nullptr) refuse_node(n, "only a tensor value is read");
    m_consts[n.output(0)] = constant(v->t());
    return;
  }
  bool all_const = n.input_size() > 0;
  // An empty name is an omitted optional input and does not stop folding. A node without inputs
  // never counts as constant here.
  for (const auto& i : n.input()) all_const = all_const && (i.empty() || m_consts.count(i) != 0);
  if (all_const && is_foldable(op)) {
    std::vector<const Array*> inputs;
    for (int i = 0; i < n.input_size(); ++i) inputs.push_back(const_of(n, i));
    try {
      // The result joins the constants, so chains of shape arithmetic fold one node at a time as
      // the walk reaches them.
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
    // run() has already given this input c = 1 and the rows as h, so the Unsqueeze changes nothing
    // and the new name can share the index.
    if (op == "Unsqueeze" && !(v == m_net.input && m_net.input_3d && m_net.values[static_cast<std::size_t>(v)].c == 1))
      refuse_node(n, "only the (1, H, W) input is unsqueezed (to (1, 1, H, W))");
    m_values[n.output(0)] = v;
    return;
  }
  const int x = value_of(n, 0);
  // A reference into m_net.values, which push() and add_value() grow. Each branch must finish
  // reading xv before it calls either of them.
  const MValue& xv = m_net.values[static_cast<std::size_t>(x)];
  if (xv.flat && op != "Gemm" && op != "Relu" && op != "Flatten" && op != "Reshape" && op != "Squeeze" && op != "Pad")
    refuse_node(n, "a flattened tensor is read by Gemm (or an activation) only");
  // Operators that keep the shape pass this copy on as it is; the others change c, h, flat or tail
  // first. push() sets the name.
  MValue out = xv;
  if (op == "Conv") {
    MNode m = node_of(n, Kind::Conv);
    const Array& w = needed_const(n, 1, "the weights");
    if (w.dims.size() != 4 && w.dims.size() != 3) refuse_node(n, "weights of rank 3 or 4 are needed");
    // Weights are laid out as outputs, inputs per group, then the kernel axes, so rank 3 leaves a
    // kernel over W and rank 4 one over H and W.
    std::vector<std::int64_t> kernel(w.dims.begin() + 2, w.dims.end());
    if (kernel.size() == 2 && xv.h == 1 && m_net.input_3d && xv.c != 1) refuse_node(n, "a 2-D kernel on a 1-D input");
    window(n, m, kernel);
    m.group = static_cast<int>(int_attribute(n, "group", 1));
    m.oc = static_cast<int>(w.dims[0]);
    m.ic = xv.c;
    // The second weight dimension counts input channels per group: with 16 input channels in 4
    // groups it must be 4. The test on the group count comes first, so the remainders never divide
    // by zero.
    if (m.group < 1 || xv.c % m.group != 0 || m.oc % m.group != 0 || w.dims[1] * m.group != xv.c)
      refuse_node(n, "weights " + dims_text(w.dims) + " do not fit " + std::to_string(xv.c) + " input channels in " +
                         std::to_string(m.group) + " groups");
    if (w.count() > static_cast<std::size_t>(kMaxElements)) refuse_node(n, "too many weights");
    for (std::size_t i = 0; i < w.count(); ++i) m.weights.push_back(w.real(i));
    // An omitted bias leaves m.bias empty, which fold() fills with zeros if it needs one. A bias
    // that is present but computed at run time is refused.
    if (const Array* b = const_of(n, 2)) {
      if (b->count() != static_cast<std::size_t>(m.oc)) refuse_node(n, "a bias per output channel is needed");
      for (std::size_t i = 0; i < b->count(); ++i) m.bias.push_back(b->real(i));
    } else if (n.input_size() > 2 && !n.input(2).empty()) {
      refuse_node(n, "the bias must be a constant");
    }
    m.in = {x};
    out.c = m.oc;
    // A dilated kernel spans (kh - 1) * dh + 1 rows. For 40 rows, pads 1 and 1, kernel 3, dilation
    // 1 and stride 2: (42 - 3) / 2 + 1 = 20. No output width is computed here.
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
      // scale * (x - mean) / sqrt(var + eps) + B is rewritten as a * x + b, the form fold() merges
      // into a Conv. With scale 2, var 4, mean 3, B 1 and eps left aside, a is 1 and b is 1 - 3 =
      // -2.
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
    // The pads of a (1, N) tensor are batch begin, N begin, batch end, N end, so the last one
    // alone may be nonzero. The upper limit keeps the conversion to int in range.
    if (pads.count() != 4 || pads.real(0) != 0.0 || pads.real(1) != 0.0 || pads.real(2) != 0.0 || pads.real(3) < 0.0 ||
        pads.real(3) > static_cast<double>(kMaxElements))
      refuse_node(n, "only zeros after a flattened tensor are read");
    if (const Array* value = const_of(n, 2))
      if (value->count() > 0 && value->real(0) != 0.0) refuse_node(n, "only zero padding is read");
    // Added and not assigned, so two Pads in a row count together: 3 and then 5 zeros give a tail
    // of 8.
    out.tail += static_cast<int>(pads.real(3));
    m_values[n.output(0)] = add_value(out);
    // The padded vector is a value of its own because its tail differs, but its data is still that
    // of x.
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
    // Begins fill the first half and ends the second, so axis i has its pads at i and rank + i.
    // Axes 0 and 1 are the batch and the channels.
    for (std::size_t i = 0; i < 2; ++i)
      if (pads.real(i) != 0.0 || pads.real(rank + i) != 0.0) refuse_node(n, "padding along the batch or the channels");
    for (std::size_t i = 0; i < pads.count(); ++i)
      if (pads.real(i) < 0.0 || pads.real(i) > 4096.0) refuse_node(n, "pads must be 0 to 4096");
    if (rank == 4) {
      m.h0 = static_cast<int>(pads.real(2));
      m.h1 = static_cast<int>(pads.real(6));
    }
    // W is the last axis in both ranks: entries 3 and 7 for rank 4, entries 2 and 5 for rank 3.
    m.w0 = static_cast<int>(pads.real(rank - 1));
    m.w1 = static_cast<int>(pads.real(2 * rank - 1));
    m.in = {x};
    // The height includes the padding, so the reader's own output height comes out right before
    // fold() moves the pads into it.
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
      // Clip carries its bounds as inputs or as attributes, depending on the opset. A bound given
      // in neither way is infinite.
      m.cmin = lo ? lo->real(0) : float_attr(n, "min", -std::numeric_limits<float>::infinity());
      m.cmax = hi ? hi->real(0) : float_attr(n, "max", std::numeric_limits<float>::infinity());
      // A lower bound of 0 with no upper one is exactly a Relu; bounds of 0 and 6 stay a Clip.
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
    // A missing kernel_shape arrives as an empty list, which window() refuses.
    window(n, m, ints_attr(n, "kernel_shape"));
    if (m.dh != 1 || m.dw != 1) refuse_node(n, "dilated pooling");
    if (op == "MaxPool" && (m.h0 || m.h1 || m.w0 || m.w1)) refuse_node(n, "a padded MaxPool");
    if (op == "MaxPool" && n.output_size() > 1 && !n.output(1).empty()) refuse_node(n, "indices are not computed");
    // The attribute defaults to 0 in ONNX, so a padded AveragePool that does not mention it is
    // refused as well. Counted padding is what lets fold() add a Pad's zeros to the window's own
    // pads.
    if (op == "AveragePool" && (m.h0 || m.h1 || m.w0 || m.w1) && int_attribute(n, "count_include_pad", 0) == 0)
      refuse_node(n, "padding that the average does not count (count_include_pad 0)");
    m.oc = m.ic = xv.c;
    m.in = {x};
    // The same arithmetic as for Conv without a dilation term, since dilated pooling was refused
    // above.
    out.h = (xv.h + m.h0 + m.h1 - m.kh) / m.sh + 1;
    if (out.h < 1) refuse_node(n, "the window is larger than the input along H");
    push(std::move(m), n, out);
  } else if (op == "GlobalAveragePool" || op == "ReduceMean") {
    if (op == "ReduceMean") {
      std::vector<std::int64_t> axes = ints_attr(n, "axes");
      std::set<std::int64_t> spatial;
      const int rank = m_net.input_3d && xv.h == 1 ? 3 : 4;
      // Negative axes count from the end: with rank 4, -1 becomes 3 and -2 becomes 2. The set
      // makes the order of the axes irrelevant.
      for (std::int64_t a : axes) spatial.insert(a < 0 ? a + rank : a);
      const std::set<std::int64_t> all = rank == 3 ? std::set<std::int64_t>{2} : std::set<std::int64_t>{2, 3};
      const bool keep = int_attribute(n, "keepdims", 1) != 0;
      // A mean over one axis is taken only with keepdims, so the result is still a map of four
      // axes. MeanH leaves one row; MeanW keeps h as it is.
      if (rank == 4 && keep && (spatial == std::set<std::int64_t>{2} || spatial == std::set<std::int64_t>{3})) {
        // A mean over H (frequency) or W (time) alone.
        MNode m = node_of(n, *spatial.begin() == 2 ? Kind::MeanH : Kind::MeanW);
        m.in = {x};
        if (m.kind == Kind::MeanH) out.h = 1;
        push(std::move(m), n, out);
        return;
      }
      // Missing axes give an empty set, which ends here too.
      if (spatial != all) refuse_node(n, "a mean over every axis after the channels, over H or over W is needed");
      // Without keepdims the result is already (1, C), so a Gemm can read it with no Flatten
      // between.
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
    // A constant as second operand is not in m_values and is refused here; one as first operand
    // was already refused by value_of() above.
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
    // The taller operand goes first, so a broadcast row is always the second input: heights 1 and
    // 40 are stored as the 40-row value, then the 1-row value, with 40 rows out.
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
    // c and h keep the map's sizes; flat alone marks the new view. No node is added, and the alias
    // leads back to the map.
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
    // Here rows are outputs and cols are inputs, whichever way B is stored: a 10 x 64 B with
    // transB and a 64 x 10 B without it both give 10 outputs and 64 inputs.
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
      // With 64 inputs and a tail of 16, the first 48 weights of each output are kept. m.ic must
      // hold the old width until the copy is done, because it is the stride between outputs.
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
    // The node reads the underlying map and not its flattened view; root() follows as many aliases
    // as there are, and returns x itself if there is none.
    m.in = {root(x)};
    // The padding is used up by the dropped columns. Left set, it would make a following Gemm drop
    // columns that meet real values.
    out.tail = 0;
    out.c = m.oc;
    out.h = 1;
    out.flat = true;
    push(std::move(m), n, out);
  } else {
    refuse_node(n, "operator not supported in a model over maps");
  }
}

}  // namespace maps
}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
