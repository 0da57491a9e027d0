// Bookkeeping of the importer's IR that every pass shares.
#include "ir.h"

#include <cmath>

namespace quorvex {
namespace onnx {
namespace detail {

// Gives the passes their error texts, size checks and kernel splitting, and keeps the links
// between layers and values consistent. Those links are indices, held in layer inputs, value
// producers and aliases, and the graph outputs. Passes mark layers dead, the queries here skip
// them, and compact finally removes them and renumbers the producers.
void refuse_layer(const Layer& layer, const std::string& what) {
  throw ImportError("node '" + layer.node + "' (" + layer.op_type + "): " + what);
}

// Written like a Python tuple: one dimension gives "(8,)", two give "(1, 8)".
std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string text = "(";
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + (dims.size() == 1 ? ",)" : ")");
}

// Returns -1 when no window fits or an argument is invalid. The sum is 64-bit so that large pads
// cannot overflow: length 10, kernel 3, stride 2, pads 1 and 0 give (11 - 3) / 2 + 1 = 5.
int conv_output_length(int length, int kernel, int stride, int pad_left, int pad_right) {
  const std::int64_t padded = std::int64_t{length} + pad_left + pad_right;
  if (stride < 1 || kernel < 1 || padded < kernel) return -1;
  return static_cast<int>((padded - kernel) / stride + 1);
}

// Splits a long kernel into half-open tap ranges of at most kWindowTaps. Undilated kernels are cut
// evenly; dilated ones leave out runs of taps that are zero in all channels.
std::vector<TapRange> window_parts(const Layer& layer) {
  const int kernel = layer.kernel;
  if (kernel <= kWindowTaps) return {{0, kernel}};
  std::vector<TapRange> parts;
  if (layer.dilation <= 1) {
    for (int k0 = 0; k0 < kernel; k0 += kWindowTaps) parts.push_back({k0, std::min(kernel, k0 + kWindowTaps)});
    return parts;
  }
  std::vector<bool> used(static_cast<std::size_t>(kernel), false);
  // The tap is the last axis of the weights, so i % kernel finds it whatever the channels.
  for (std::size_t i = 0; i < layer.weights.size(); ++i) {
    if (layer.weights[i] != 0.0f) used[i % static_cast<std::size_t>(kernel)] = true;
  }
  used.back() = true;  // the newest part carries the bias
  for (int k = 0; k < kernel;) {
    if (!used[static_cast<std::size_t>(k)]) {
      ++k;
      continue;
    }
    // Ends the part after its last used tap. With a limit of 4, kernel 10 and taps 0, 2, 7 and 9
    // used, the parts are {0, 3} and {7, 10}.
    int last = k + 1;
    for (int j = k + 1; j < std::min(kernel, k + kWindowTaps); ++j) {
      if (used[static_cast<std::size_t>(j)]) last = j + 1;
    }
    parts.push_back({k, last});
    k = last;
  }
  return parts;
}

// Counts reads, not readers: a layer that takes v twice adds 2.
int Net::uses(int v) const {
  int n = values[static_cast<std::size_t>(v)].shape_reads;
  for (const Layer& layer : layers) {
    if (layer.dead) continue;
    for (int in : layer.inputs) n += in == v ? 1 : 0;
  }
  for (const Value& value : values) n += value.alias == v ? 1 : 0;
  for (int out : outputs) n += out == v ? 1 : 0;
  return n;
}

Layer* Net::producer(int v) {
  const int p = values[static_cast<std::size_t>(v)].producer;
  if (p < 0) return nullptr;
  Layer& layer = layers[static_cast<std::size_t>(p)];
  return layer.dead ? nullptr : &layer;
}

// Looks through an alias to the layer that reads it. Null also when the single use is a graph
// output or a shape read, or when one layer reads v twice.
Layer* Net::sole_consumer(int v) {
  if (uses(v) != 1) return nullptr;
  for (std::size_t a = 0; a < values.size(); ++a) {
    if (values[a].alias == v) return sole_consumer(static_cast<int>(a));
  }
  for (Layer& layer : layers) {
    if (layer.dead) continue;
    for (int in : layer.inputs) {
      if (in == v) return &layer;
    }
  }
  return nullptr;
}

// Shape reads move along with the other uses, so uses(from) is 0 afterwards.
void Net::replace_uses(int from, int to) {
  for (Layer& layer : layers) {
    for (int& in : layer.inputs) in = in == from ? to : in;
  }
  for (Value& value : values) value.alias = value.alias == from ? to : value.alias;
  for (int& out : outputs) out = out == from ? to : out;
  values[static_cast<std::size_t>(to)].shape_reads += values[static_cast<std::size_t>(from)].shape_reads;
  values[static_cast<std::size_t>(from)].shape_reads = 0;
}

// With layer 1 of three dead, renumber is {0, -1, 1}; values the dead layer made end up with no
// producer. Layer pointers and indices taken earlier are no longer valid.
void Net::compact() {
  std::vector<int> renumber(layers.size(), -1);
  std::vector<Layer> kept;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].dead) continue;
    renumber[i] = static_cast<int>(kept.size());
    kept.push_back(std::move(layers[i]));
  }
  layers = std::move(kept);
  for (Value& v : values) {
    if (v.producer >= 0) v.producer = renumber[static_cast<std::size_t>(v.producer)];
  }
}

// The error names node, while the values tested are those of conv.
void check_finite(const Layer& node, const Layer& conv) {
  for (float v : conv.weights) {
    if (!std::isfinite(v)) refuse_layer(node, "weights hold a value that is not finite");
  }
  for (float v : conv.bias) {
    if (!std::isfinite(v)) refuse_layer(node, "bias holds a value that is not finite");
  }
}

void check_work(const Layer& node, std::int64_t weights, std::int64_t positions) {
  // The weight limit is tested first, so the product is formed only for a bounded weight count.
  if (weights > kMaxLayerWeights || weights * positions > kMaxLayerWork) {
    refuse_layer(node, std::to_string(weights) + " weights over " + std::to_string(positions) +
                           " positions exceed the layer sizes supported");
  }
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
