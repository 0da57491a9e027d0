/*
 * Finds the layer a node can be folded into and rewires the net once it has been. Folding backward
 * keeps the producer's output value and moves the node's readers to it; folding forward points the
 * consumer at the node's input. Either way the node is only marked dead, so references to layers
 * stay usable during a rewrite.
 */
#include "graph_edit.h"

#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {

Layer* bare_producer(Net& net, int v, unsigned kinds) {
  Layer* layer = net.producer(v);
  // The layer's output is about to change meaning, so a single use is required, and a value that
  // is itself an alias is turned down.
  if (!layer || (kinds & kind_bit(layer->kind)) == 0 || net.uses(v) != 1 || layer->act != Act::None ||
      net.values[static_cast<std::size_t>(v)].alias >= 0) {
    return nullptr;
  }
  return layer;
}

Layer* bare_conv_producer(Net& net, int v) { return bare_producer(net, v, kind_bit(LayerKind::Conv)); }

void fuse_activation_into(Net& net, Layer& node, Layer& layer) {
  layer.act = node.act;
  layer.negative_slope = node.negative_slope;
  layer.clip_min = node.clip_min;
  layer.clip_max = node.clip_max;
  layer.act_alpha = node.act_alpha;
  layer.act_beta = node.act_beta;
  absorb_into_producer(net, node);
}

void absorb_into_producer(Net& net, Layer& node) {
  const int src = node.inputs[0];
  Value& in = net.values[static_cast<std::size_t>(src)];
  const Value& out = net.values[static_cast<std::size_t>(node.output)];
  // The length is not copied, so a node absorbed this way must keep it.
  in.name = out.name;
  in.channels = out.channels;
  in.onnx_shape = out.onnx_shape;
  in.flat = out.flat;
  in.transposed = out.transposed;
  in.rows = out.rows;
  in.tail = out.tail;
  net.replace_uses(node.output, src);
  node.dead = true;
}

void absorb_into_consumer(Net& net, Layer& node, Layer& consumer) {
  const int src = node.inputs[0];
  const Value& in = net.values[static_cast<std::size_t>(src)];
  for (int& i : consumer.inputs) {
    if (i == node.output) i = src;
  }
  // A consumer may read through an alias, which must then follow the input's length too: after a
  // mean over 50 positions is folded, the alias has length 50.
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
