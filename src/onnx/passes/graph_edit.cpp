#include "graph_edit.h"

namespace quorvex {
namespace onnx {
namespace detail {

Layer* bare_conv_producer(Net& net, int v) {
  Layer* conv = net.producer(v);
  if (!conv || conv->kind != LayerKind::Conv || net.uses(v) != 1 || conv->act != Act::None ||
      net.values[static_cast<std::size_t>(v)].alias >= 0) {
    return nullptr;
  }
  return conv;
}

void absorb_into_producer(Net& net, Layer& node) {
  const int src = node.inputs[0];
  Value& in = net.values[static_cast<std::size_t>(src)];
  const Value& out = net.values[static_cast<std::size_t>(node.output)];
  in.name = out.name;
  in.channels = out.channels;
  in.onnx_shape = out.onnx_shape;
  in.flat = out.flat;
  in.transposed = out.transposed;
  net.replace_uses(node.output, src);
  node.dead = true;
}

void absorb_into_consumer(Net& net, Layer& node, Layer& consumer) {
  const int src = node.inputs[0];
  const Value& in = net.values[static_cast<std::size_t>(src)];
  for (int& i : consumer.inputs) {
    if (i == node.output) i = src;
  }
  for (Value& v : net.values) {
    if (v.alias == node.output) {
      v.alias = src;
      v.length = in.length;
    }
  }
  node.dead = true;
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
