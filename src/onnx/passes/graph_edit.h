// The graph edits the rules share: finding the layer a node can be absorbed
// into, and absorbing it, in one place.
#pragma once

#include "../ir.h"

namespace quorvex {
namespace onnx {
namespace detail {

// The Conv (or Gemm) computing `v` with no activation yet, when nothing but
// one node reads `v` (not through an alias): the layer a node after it may
// become part of. Null otherwise.
Layer* bare_conv_producer(Net& net, int v);
// The same for a layer of any of `kinds` (kind_bit()s, passes.h).
Layer* bare_producer(Net& net, int v, unsigned kinds);

// `node` (one input, an output of its shape) has become part of the layer
// computing its input: that value takes the node's output name, shape and
// readers, and the node is dead.
void absorb_into_producer(Net& net, Layer& node);
// The activation node `node` fused into `layer`: the layer takes its kind and
// parameters, and `node` is absorbed into it.
void fuse_activation_into(Net& net, Layer& node, Layer& layer);

// `node` has become part of `consumer`, its only reader (directly or through
// an alias such as a Flatten): the consumer, or the alias, reads the node's
// input instead, and the node is dead.
void absorb_into_consumer(Net& net, Layer& node, Layer& consumer);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
