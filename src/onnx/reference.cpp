/*
 * Evaluates a parsed and folded net in floating point, one layer after another in list order. Each
 * layer reads its inputs from a table of values indexed like the net's, builds its output apart
 * and moves it into the table, after which aliases of it are filled in. Layers must therefore come
 * after the layers they read from. Convolutions apply their activation themselves and also record
 * the accumulator ranges met on the way. Layer kinds that the passes should have folded end the
 * run with an exception.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvex {
namespace onnx {
namespace detail {
const char* act_name(Act act) {
  switch (act) {
    case Act::None: return "Identity";
    case Act::Relu: return "Relu";
    case Act::Sigmoid: return "Sigmoid";
    case Act::Tanh: return "Tanh";
    case Act::Clip: return "Clip";
    case Act::Abs: return "Abs";
    case Act::Sign: return "Sign";
    case Act::Softsign: return "Softsign";
    case Act::Exp: return "Exp";
    case Act::Log: return "Log";
    case Act::Silu: return "SiLU";
    case Act::HardSwish: return "HardSwish";
    case Act::Mish: return "Mish";
    case Act::Gelu: return "GELU";
    case Act::Elu: return "Elu";
    case Act::Softplus: return "Softplus";
    case Act::Erf: return "Erf";
  }
  return "unknown";
}

// Looks at the kind alone, so a Relu with a nonzero negative_slope counts as well.
bool runs_on_cpu(Act act) { return act == Act::None || act == Act::Relu; }

// Applies one activation to one number. Parameters matter only to some kinds: negative_slope to
// Relu, the clip bounds to Clip, alpha to HardSwish and Elu, beta to HardSwish. None falls out of
// the switch and returns x unchanged.
double activate(Act act, double x, double negative_slope, double clip_min, double clip_max, double alpha, double beta) {
  switch (act) {
    // A slope of 0 gives the plain Relu; with 0.1, an x of -2 gives -0.2.
    case Act::Relu: return x >= 0.0 ? x : x * negative_slope;
    case Act::Sigmoid: return 1.0 / (1.0 + std::exp(-x));
    case Act::Tanh: return std::tanh(x);
    case Act::Clip: return std::min(std::max(x, clip_min), clip_max);
    case Act::Abs: return std::fabs(x);
    case Act::Sign: return x > 0.0 ? 1.0 : x < 0.0 ? -1.0 : 0.0;
    case Act::Softsign: return x / (1.0 + std::fabs(x));
    case Act::Exp: return std::exp(x);
    case Act::Log: return std::log(x);
    case Act::Silu: return x / (1.0 + std::exp(-x));
    case Act::HardSwish: return x * std::min(std::max(alpha * x + beta, 0.0), 1.0);
    // The tanh argument is softplus, written so that exp never sees a positive number: at x = 1000
    // it gives 0 + 1000, where log(1 + exp(x)) would overflow. Softplus below uses the same form.
    case Act::Mish: return x * std::tanh(std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0));
    case Act::Gelu: return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    // expm1 keeps the digits that exp(x) - 1 would lose for x close to 0.
    case Act::Elu: return x >= 0.0 ? x : alpha * std::expm1(x);
    case Act::Softplus: return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0);
    case Act::Erf: return std::erf(x);
    case Act::None: break;
  }
  return x;
}

double activate(const Layer& layer, double x) {
  return activate(layer.act, x, layer.negative_slope, layer.clip_min, layer.clip_max, layer.act_alpha, layer.act_beta);
}

// Expects `input` to hold channels x length floats. A length of 0 in the table marks a value not
// computed yet. Throws std::invalid_argument when a convolution has no output position, when its
// activation gives a non-finite result, or when a layer is left unfolded.
Evaluation evaluate(const Net& net, const std::vector<float>& input, int length) {
  Evaluation e;
  e.values.resize(net.values.size());
  e.lengths.assign(net.values.size(), 0);
  e.acc_min.assign(net.layers.size(), 0.0f);
  e.acc_max.assign(net.layers.size(), 0.0f);
  e.part_max.resize(net.layers.size());
  e.running_max.resize(net.layers.size());
  e.values[static_cast<std::size_t>(net.input)] = input;
  e.lengths[static_cast<std::size_t>(net.input)] = length;
  // Alias values follow their source as soon as it is known.
  auto resolve_aliases = [&] {
    for (std::size_t v = 0; v < net.values.size(); ++v) {
      const int a = net.values[v].alias;
      // Copies only when the source is known and the alias is not, so repeated calls do not copy
      // an alias twice.
      if (a >= 0 && e.lengths[v] == 0 && e.lengths[static_cast<std::size_t>(a)] > 0) {
        e.values[v] = e.values[static_cast<std::size_t>(a)];
        e.lengths[v] = e.lengths[static_cast<std::size_t>(a)];
      }
    }
  };
  resolve_aliases();
  for (std::size_t l = 0; l < net.layers.size(); ++l) {
    const Layer& layer = net.layers[l];
    const auto src = static_cast<std::size_t>(layer.inputs[0]);
    const std::vector<float>& x = e.values[src];
    const int in_len = e.lengths[src];
    // Channels follow from the size: 12 floats at length 4 are 3 channels. The max avoids a
    // division by zero.
    const int in_channels = static_cast<int>(x.size()) / std::max(in_len, 1);
    std::vector<float> y;
    int out_len = in_len;
    switch (layer.kind) {
      case LayerKind::Conv: {
        out_len = conv_output_length(in_len, layer.kernel, layer.stride, layer.pad_left, layer.pad_right);
        if (out_len < 1) throw std::invalid_argument("sequence shorter than the kernel of " + layer.node);
        y.assign(static_cast<std::size_t>(layer.out_channels) * static_cast<std::size_t>(out_len), 0.0f);
        double lo = 0.0, hi = 0.0;
        bool first = true;
        const std::vector<TapRange> ranges = window_parts(layer);
        const int parts = static_cast<int>(ranges.size());
        // Part of each tap; the zero taps between parts add nothing anywhere.
        std::vector<std::size_t> part_of(static_cast<std::size_t>(layer.kernel), 0);
        for (std::size_t j = 0; j < ranges.size(); ++j) {
          // Ranges are half open: with parts [0, 8) and [8, 12), tap 9 belongs to part 1.
          for (int k = ranges[j].first; k < ranges[j].last; ++k) part_of[static_cast<std::size_t>(k)] = j;
        }
        std::vector<double> part(static_cast<std::size_t>(parts));
        if (parts > 1) {
          // For unsplit kernels both lists stay empty, which tells them apart from split ones.
          e.part_max[l].assign(static_cast<std::size_t>(parts), 0.0f);
          e.running_max[l].assign(static_cast<std::size_t>(parts), 0.0f);
        }
        for (int o = 0; o < layer.out_channels; ++o) {
          for (int p = 0; p < out_len; ++p) {
            std::fill(part.begin(), part.end(), 0.0);
            // The bias starts off the last part, so it counts in that part's magnitude and joins
            // the running sum only at the final step.
            part.back() = layer.bias[static_cast<std::size_t>(o)];
            for (int c = 0; c < in_channels; ++c) {
              for (int k = 0; k < layer.kernel; ++k) {
                // Input position under tap k. With stride 2 and pad_left 1, p = 3 and k = 2 read
                // sample 7, while p = 0 and k = 0 give -1; positions outside the input are
                // skipped, which equals zero padding.
                const int at = p * layer.stride + k - layer.pad_left;
                if (at < 0 || at >= in_len) continue;
                part[part_of[static_cast<std::size_t>(k)]] +=
                    static_cast<double>(layer.weights[(static_cast<std::size_t>(o) * static_cast<std::size_t>(in_channels) + static_cast<std::size_t>(c)) * static_cast<std::size_t>(layer.kernel) + static_cast<std::size_t>(k)]) *
                    x[static_cast<std::size_t>(c) * static_cast<std::size_t>(in_len) + static_cast<std::size_t>(at)];
              }
            }
            double acc = 0.0;
            for (std::size_t j = 0; j < part.size(); ++j) {
              acc += part[j];
              if (parts > 1) {
                e.part_max[l][j] = std::max(e.part_max[l][j], static_cast<float>(std::fabs(part[j])));
                e.running_max[l][j] = std::max(e.running_max[l][j], static_cast<float>(std::fabs(acc)));
              }
            }
            // The first accumulator seeds both extremes, so sums of 3 and 5 give the range 3 to 5
            // and not 0 to 5.
            lo = first ? acc : std::min(lo, acc);
            hi = first ? acc : std::max(hi, acc);
            first = false;
            // The range above is taken before this step. The check below tests the value as float:
            // exp(100) is about 2.7e43, finite as double but infinite as float.
            const double a = activate(layer, acc);
            // Log of 0 or less, or Exp past float's range: the model's own
            // output is not finite, so no scale can hold it.
            if (!std::isfinite(static_cast<float>(a))) {
              throw std::invalid_argument("node '" + layer.node + "' (" + layer.op_type + "): its " +
                                          act_name(layer.act) + " of " + std::to_string(acc) + " is not finite");
            }
            y[static_cast<std::size_t>(o) * static_cast<std::size_t>(out_len) + static_cast<std::size_t>(p)] = static_cast<float>(a);
          }
        }
        e.acc_min[l] = static_cast<float>(lo);
        e.acc_max[l] = static_cast<float>(hi);
        break;
      }
      case LayerKind::PRelu: {
        y = x;
        const std::size_t per_channel = static_cast<std::size_t>(std::max(in_len, 1));
        for (std::size_t i = 0; i < y.size(); ++i) {
          // Channels lie one after another, so the quotient is the channel: at length 4, element 9
          // uses factor 2.
          if (y[i] < 0.0f) y[i] = static_cast<float>(y[i] * layer.factor[i / per_channel]);
        }
        break;
      }
      case LayerKind::Add: {
        const std::vector<float>& b = e.values[static_cast<std::size_t>(layer.inputs[1])];
        y = x;
        // Adds element by element without broadcasting, so the second input must hold at least as
        // many values as the first.
        for (std::size_t i = 0; i < y.size(); ++i) y[i] += b[i];
        break;
      }
      case LayerKind::Pad: {
        out_len = in_len + layer.pad_left + layer.pad_right;
        y.assign(static_cast<std::size_t>(in_channels) * static_cast<std::size_t>(out_len), 0.0f);
        for (int c = 0; c < in_channels; ++c) {
          for (int p = 0; p < in_len; ++p) {
            // Each channel moves right by pad_left within its longer row; the zeros from assign
            // remain as padding. Length 3 with pads 2 and 1 gives 6, and sample 0 lands at 2.
            y[static_cast<std::size_t>(c) * static_cast<std::size_t>(out_len) + static_cast<std::size_t>(p + layer.pad_left)] =
                x[static_cast<std::size_t>(c) * static_cast<std::size_t>(in_len) + static_cast<std::size_t>(p)];
          }
        }
        break;
      }
      case LayerKind::BatchNorm:  // folded before evaluation
      case LayerKind::Bias:
      case LayerKind::Act:
      case LayerKind::Scale:
      case LayerKind::Mean:
      case LayerKind::MaxPool:  // kinds of nets over maps (map_reference.cpp)
      case LayerKind::AvgPool:
      case LayerKind::MeanRows:
      case LayerKind::MeanTime:
      case LayerKind::MaxTime:
      case LayerKind::Gemm:
        // A Mean that was not folded into a following layer also ends here.
        throw std::invalid_argument("layer " + layer.node + " left unfolded by the passes");
    }
    const auto out = static_cast<std::size_t>(layer.output);
    // Stored only now because `x` refers into this same table. The length must be set before
    // aliases are resolved, since it is what marks the value as known.
    e.values[out] = std::move(y);
    e.lengths[out] = out_len;
    resolve_aliases();
  }
  return e;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
