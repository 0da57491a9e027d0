// What the rules on constant factors and terms (Bias and Scale nodes:
// y = x * factor + term) share.
#pragma once

#include "../ir.h"

namespace quorvex {
namespace onnx {
namespace detail {

// (C, 1) or (1, C, 1) against (1, C, L); (N,) or (1, N) against a Gemm's
// (1, N) and against a (1, L, N) after a Transpose.
inline bool per_channel(const Array& c, const Value& v) {
  if (c.count() == 1) return true;
  if (c.count() != static_cast<std::size_t>(v.channels)) return false;
  std::vector<std::int64_t> trimmed = c.dims;
  if (v.flat || v.transposed) {
    // The channels are the last axis: (N,), (1, N), (1, 1, N).
    while (trimmed.size() > 1 && trimmed.front() == 1) trimmed.erase(trimmed.begin());
    return (v.transposed || v.length == 1) && trimmed.size() == 1;
  }
  while (trimmed.size() > 2 && trimmed.front() == 1) trimmed.erase(trimmed.begin());
  return trimmed.size() == 2 && trimmed[1] == 1;
}

// Whether node's constant is one a convolution's weights or bias can take.
inline bool per_channel_node(const Net& net, const Layer& node) {
  return per_channel(node.constant, net.values[static_cast<std::size_t>(node.inputs[0])]);
}

// Element i of a scalar-or-per-channel list.
inline double at(const std::vector<double>& v, std::size_t i) { return v[v.size() == 1 ? 0 : i]; }

inline bool shifts(const Layer& node) {
  for (double t : node.term) {
    if (t != 0.0) return true;
  }
  return false;
}

inline bool unit_factor(const Layer& node) {
  for (double f : node.factor) {
    if (f != 1.0) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
