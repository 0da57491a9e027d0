// The maps' float64 reference (see map_ir.h): the values the calibration
// scales and the SQNR are measured on.
#include "map_ir.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {
namespace maps {
namespace {

// Runs a net over maps once in double precision, and returns the map each live node makes plus the
// largest absolute sum reached by its convolutions and Gemm nodes. Nodes are computed in stored
// order in a single pass, so a node must come after those whose outputs it reads. Operands are
// found through the table that alias_roots builds, which has to be made beforehand from the same
// net. A node's own activation is applied to the finished sum, after its size is recorded.
double act_of(const MNode& m, double x) {
  switch (m.act) {
    case Act::Relu: return std::max(x, 0.0);
    case Act::LeakyRelu: return x < 0.0 ? m.slope * x : x;
    case Act::Clip: return std::min(std::max(x, m.cmin), m.cmax);
    default: return x;
  }
}

}  // namespace

// A dead node is skipped but keeps its slots: its acc_max stays 0.0 and its output map stays
// empty, so indices still match those of the net.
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
        // Padded size less the dilated kernel's extent, over the stride, plus one. Height 10 with
        // pads 1 and 1, kernel 3, dilation 2 and stride 2 has extent 5, so (12 - 5) / 2 + 1 = 4
        // rows.
        y.h = (x.h + m.h0 + m.h1 - ((m.kh - 1) * m.dh + 1)) / m.sh + 1;
        y.w = (x.w + m.w0 + m.w1 - ((m.kw - 1) * m.dw + 1)) / m.sw + 1;
        if (y.w < 1 || y.h < 1) throw ImportError("node '" + m.node + "' (" + m.op_type + "): the kernel is larger than the input");
        // The products are formed in double, as int could overflow before the comparison. The
        // second one bounds the multiplications: output elements times inputs per group times
        // kernel taps. Both are tested before the output is allocated.
        if (static_cast<double>(y.c) * y.h * y.w > static_cast<double>(kMaxValueElements) ||
            static_cast<double>(y.c) * y.h * y.w * (conv ? m.ic / m.group : 1) * m.kh * m.kw > kMaxNodeWork)
          throw ImportError("node '" + m.node + "' (" + m.op_type + "): larger than this importer takes");
        y.v.assign(static_cast<std::size_t>(y.c) * y.h * y.w, 0.0);
        // Inputs and outputs per group. With ic 4, oc 6 and group 2 these are 2 and 3, so output 4
        // is in group 4 / 3 = 1 and reads input channels 2 and 3.
        const int ipg = conv ? m.ic / m.group : 1, opg = conv ? m.oc / m.group : 1;
        for (int o = 0; o < y.c; ++o)
          for (int a = 0; a < y.h; ++a)
            for (int b = 0; b < y.w; ++b) {
              double acc = conv && !m.bias.empty() ? m.bias[static_cast<std::size_t>(o)] : 0.0;
              // Starts below any finite value, so a window holding only negative values still
              // gives its true maximum.
              double best = -std::numeric_limits<double>::infinity();
              for (int i = 0; i < ipg; ++i)
                for (int p = 0; p < m.kh; ++p)
                  for (int q = 0; q < m.kw; ++q) {
                    // A pool reads its own channel o alone. The leading pads shift the window:
                    // with h0 = 1, the first tap of output row 0 asks x.at for row -1.
                    const double v = x.at(conv ? o / opg * ipg + i : o, a * m.sh + p * m.dh - m.h0, b * m.sw + q * m.dw - m.w0);
                    // Weights lie flat in the order output, input within the group, row, column.
                    // With ipg 2 and a 3x3 kernel, o 1, i 0, p 2, q 1 is at ((1 * 2 + 0) * 3 + 2)
                    // * 3 + 1 = 25.
                    if (conv)
                      acc += m.weights[((static_cast<std::size_t>(o) * ipg + i) * m.kh + p) * m.kw + q] * v;
                    else
                      acc += v, best = std::max(best, v);
                  }
              double r = acc;
              // The divisor is the full kernel size, so taps that fall in the padding count too.
              if (m.kind == Kind::AvgPool) r = acc / (m.kh * m.kw);
              if (m.kind == Kind::MaxPool) r = best;
              if (conv) {
                // Taken before the activation, with the bias included: a sum of -9 counts as 9
                // even where Relu turns it into 0.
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
        // Mean reduces a channel to one value, while MaxW keeps the rows and reduces the width
        // alone.
        y.h = mean ? 1 : x.h;
        y.w = 1;
        y.v.assign(static_cast<std::size_t>(y.c) * y.h, mean ? 0.0 : -std::numeric_limits<double>::infinity());
        for (int c = 0; c < x.c; ++c)
          for (int a = 0; a < x.h; ++a)
            for (int b = 0; b < x.w; ++b) {
              double& t = y.v[static_cast<std::size_t>(c) * y.h + (mean ? 0 : a)];
              // Each term is divided before it is added, so rounding can differ slightly from
              // dividing the total.
              t = mean ? t + x.at(c, a, b) / (x.h * x.w) : std::max(t, x.at(c, a, b));
            }
        break;
      }
      case Kind::Add: {
        // The output takes the first operand's shape. A second operand of height 1 is repeated
        // over the rows; its channels and width are indexed as they are, so they have to match.
        const Map3& z = e.values[static_cast<std::size_t>(alias_root[static_cast<std::size_t>(m.in[1])])];
        y.v = x.v;
        for (int c = 0; c < x.c; ++c)
          for (int a = 0; a < x.h; ++a)
            for (int b = 0; b < x.w; ++b) y.v[(static_cast<std::size_t>(c) * x.h + a) * x.w + b] += z.at(c, z.h == 1 ? 0 : a, b);
        break;
      }
      case Kind::MeanH:
      case Kind::MeanW: {
        // The averaged axis is always indexed 0 in the output, so its terms add up in one cell.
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
        // The input is read as one flat vector in channel, row, column order: 8 channels of 2x3
        // need ic = 48. The loop below indexes x.v up to ic, so the sizes must agree.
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
    }
    e.values[static_cast<std::size_t>(m.out)] = std::move(y);
  }
  return e;
}

std::vector<int> alias_roots(const MNet& net) {
  // Flattened values show the map they were made from: the same values.
  std::vector<int> root(net.values.size());
  for (std::size_t v = 0; v < root.size(); ++v) {
    int r = static_cast<int>(v);
    // Follows chains to their end: with 5 an alias of 3 and 3 of 1, root[5] is 1. A cycle in the
    // alias map would never end.
    for (auto found = net.alias.find(r); found != net.alias.end(); found = net.alias.find(r)) r = found->second;
    root[v] = r;
  }
  return root;
}

}  // namespace maps
}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
