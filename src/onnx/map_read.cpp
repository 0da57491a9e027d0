// The maps' reader (see map_read.h): the graph's input and outputs, the
// window attributes, and the folds a PyTorch export needs (Pads into the
// Conv or AveragePool after them, BatchNormalization and activations into
// the convolution before them).
#include "map_read.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {
namespace maps {

// Turns a loaded ONNX model into an MNet: values indexed by number, and nodes that name their
// inputs and output by those indices. run() collects the constants first, then the one real input,
// then walks the nodes in graph order through read(), which looks names up in m_values and
// m_consts and appends nodes through push(). The graph outputs are resolved before fold() runs,
// because fold() counts them as readers and redirects them. Folded nodes are marked dead and stay
// in the list. Failures are thrown as ImportError with the node's name in the text.
[[noreturn]] void refuse_node(const ::onnx::NodeProto& node, const std::string& what) {
  const std::string name = !node.name().empty() ? node.name() : node.output_size() > 0 ? node.output(0) : std::string();
  throw ImportError("node '" + name + "' (" + node.op_type() + "): " + what);
}
// For nodes already converted, as in fold(), where the protobuf node is no longer at hand.
// node_of() has already put the first output's name into an unnamed node.
[[noreturn]] void refuse_node(const MNode& node, const std::string& what) {
  throw ImportError("node '" + node.node + "' (" + node.op_type + "): " + what);
}

// A missing attribute and an empty list both come back empty, so callers test the size before they
// index.
std::vector<std::int64_t> ints_attr(const ::onnx::NodeProto& node, const std::string& name) {
  const ::onnx::AttributeProto* a = find_attribute(node, name);
  if (a == nullptr) return {};
  return {a->ints().begin(), a->ints().end()};
}

float float_attr(const ::onnx::NodeProto& node, const std::string& name, float fallback) {
  const ::onnx::AttributeProto* a = find_attribute(node, name);
  return a == nullptr ? fallback : a->f();
}

MNet MapParser::run() {
  const ::onnx::GraphProto& g = m_model.graph();
  for (const auto& op : m_model.opset_import())
    if (op.domain().empty() || op.domain() == "ai.onnx") m_opset = static_cast<int>(op.version());
  // Constants must be known before the inputs are scanned: a graph may list its initializers among
  // its inputs too, and the loop below skips those by name.
  for (const auto& init : g.initializer()) m_consts[init.name()] = constant(init);
  std::map<std::string, int> consumers;
  for (const auto& n : g.node())
    for (const auto& i : n.input()) ++consumers[i];
  for (const auto& in : g.input()) {
    if (m_consts.count(in.name())) continue;
    if (m_net.input >= 0) throw ImportError("one graph input is needed; '" + in.name() + "' is another");
    const auto& dims = in.type().tensor_type().shape().dim();
    std::vector<std::int64_t> shape;
    // A symbolic or unknown dimension becomes -1. The tests below accept that for W alone, since
    // the batch must be 1 and C and H must be positive.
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
      // The same three dimensions have two readings, and an Unsqueeze of the input decides. (1,
      // 40, 100) becomes c = 1, h = 40 if there is one, and c = 40, h = 1 if not; W is 100 both
      // ways.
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
    // A dynamic W takes the length from the options; without one it is stored as 0, meaning
    // unknown, and the size check below then counts it as 1.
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
    // An output that folded to a constant lives in m_consts and not in m_values, so it is refused
    // here.
    if (found == m_values.end()) throw ImportError("graph output '" + o.name() + "' is not computed at run time");
    m_net.outputs.push_back(found->second);
  }
  fold();
  // Copied after fold(), since replace() may still redirect alias targets there.
  m_net.alias = m_alias;
  return m_net;
}

// Registers the node's first output as a new value and appends the node that makes it. The mode
// check comes first, so a refused node leaves neither behind. Growing the values vector
// invalidates references into it, so callers must be done with theirs.
int MapParser::push(MNode m, const ::onnx::NodeProto& n, MValue out) {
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
void MapParser::window(const ::onnx::NodeProto& n, MNode& m, const std::vector<std::int64_t>& kernel) {
  // Sizes are taken from explicit pads and rounded down, so padding modes that derive the pads
  // from the input size, and rounding up, are refused.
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
    // ONNX lists all the begins before all the ends: pads (1, 2, 3, 4) give h0 = 1, w0 = 2, h1 =
    // 3, w1 = 4.
    if (pads.size() == 4)
      m.h0 = static_cast<int>(pads[0]), m.w0 = static_cast<int>(pads[1]), m.h1 = static_cast<int>(pads[2]),
      m.w1 = static_cast<int>(pads[3]);
  } else if (kernel.size() == 1) {
    // A rank-1 window lies along W; the H fields keep the values MNode starts with.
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

// The reader of a node's output when it is the only one.
MNode* MapParser::sole_reader(int value) {
  // Uses are counted, not nodes, so an Add of a value to itself counts twice and gives null. Dead
  // nodes do not count.
  MNode* reader = nullptr;
  int count = 0;
  for (MNode& m : m_net.nodes)
    if (!m.dead)
      for (int i : m.in)
        if (i == value) ++count, reader = &m;
  // A graph output is a use as well: a value that one node reads and the graph also returns gives
  // null, so a fold cannot change what the graph returns.
  for (int o : m_net.outputs) count += o == value ? 1 : 0;
  return count == 1 ? reader : nullptr;
}

// Redirects readers, graph outputs and alias targets from one value to another. The node that
// produces `from` is left alone, so the caller must retire it.
void MapParser::replace(int from, int to) {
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
void MapParser::fold() {
  for (MNode& m : m_net.nodes) {
    if (m.kind != Kind::Pad) continue;
    MNode* next = sole_reader(m.out);
    if (next == nullptr || (next->kind != Kind::Conv && next->kind != Kind::AvgPool))
      refuse_node(m, "a Pad that no single Conv or AveragePool reads");
    // The pads add up: a Pad of 2 before a Conv with its own pad of 1 gives 3. The reader's output
    // height was computed from the padded height, so it stays right.
    next->h0 += m.h0;
    next->h1 += m.h1;
    next->w0 += m.w0;
    next->w1 += m.w1;
    m.dead = true;
    replace(m.out, m.in[0]);
  }
  for (MNode& m : m_net.nodes) {
    if (m.dead || (m.kind != Kind::Conv && m.kind != Kind::Gemm)) continue;
    // Each pass absorbs one follower, so Conv, BatchNormalization, Relu collapses in two passes. A
    // second activation, or a normalization after an activation, ends the loop because act is no
    // longer Identity.
    for (;;) {
      MNode* next = sole_reader(m.out);
      if (next == nullptr) break;
      if (next->kind == Kind::Norm && m.kind == Kind::Conv && m.act == Act::Identity) {
        // Weights are stored output channel by output channel, so each channel's scale covers one
        // contiguous block: 16 x 8 x 3 x 3 weights give 72 per output.
        const std::size_t per_out = m.weights.size() / static_cast<std::size_t>(m.oc);
        if (m.bias.empty()) m.bias.assign(static_cast<std::size_t>(m.oc), 0.0);
        for (int o = 0; o < m.oc; ++o) {
          for (std::size_t j = 0; j < per_out; ++j) m.weights[o * per_out + j] *= next->na[static_cast<std::size_t>(o)];
          // na * (w * x + b) + nb equals (na * w) * x + (na * b + nb). With w = 2, b = 1, na =
          // 0.5, nb = 3 the weight becomes 1 and the bias 3.5.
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
      // The convolution now produces the follower's value directly, so that value's readers need
      // no rewriting, and the next pass looks for its reader.
      m.out = next->out;
      (void)old_out;
    }
  }
  // A normalization still alive here could not be merged, for instance because its input has a
  // second reader or comes from a Gemm.
  for (const MNode& m : m_net.nodes)
    if (!m.dead && m.kind == Kind::Norm) refuse_node(m, "a BatchNormalization that follows no Conv");
}

}  // namespace maps
}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
