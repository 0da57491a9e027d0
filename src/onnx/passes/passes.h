// The importer's passes over its IR, in the order run_passes() applies
// them after parsing. Each leaves a valid Net (dead layers marked, not yet
// dropped) and refuses, naming the node, what it cannot rewrite; each can be
// run alone on a hand-written Net.
#pragma once

#include "../ir.h"

namespace quorvex {
namespace onnx {
namespace detail {

// BatchNormalization after a Conv whose output it alone takes becomes the
// Conv's weights and bias; anywhere else it is refused.
void fold_batch_norm(Net& net);
void fold_batch_norm(Net& net, Layer& node);
// Constants next to a convolution (Add, Sub: a term; Mul, Div: a factor;
// a chain of them composed): after a Conv or Gemm whose output they alone
// take, they become its weights and bias; on the input of the Conv or Gemm
// that alone reads them, a factor scales its weights per input channel and
// a term (where no zero padding is convolved) adds to its bias. Anywhere
// else they are refused.
void fold_scalars(Net& net);
void fold_scalars(Net& net, Layer& node);
// A mean over L before a Gemm or a 1 x 1 Conv becomes that layer's kernel
// over the whole length, its weights divided by L (frame mode).
void fold_means(Net& net);
void fold_means(Net& net, Layer& node);
// An activation after a Conv whose output it alone takes becomes the Conv's
// own; elsewhere it becomes a standalone step (a unit 1 x 1 convolution).
void fuse_activations(Net& net);
void fuse_activations(Net& net, Layer& node);
// A Pad that feeds only one Conv becomes that Conv's pads.
void merge_pads(Net& net);
// The accelerator takes input channels in multiples of 32 and outputs in
// multiples of 4; the graph builder pads them inside the graph, so this pass
// leaves the IR as it is (the place to pad here if the builder did not).
void pad_channels(Net& net);

// Each pass as a whole walks the graph in order; the one-node forms rewrite
// one layer of their kind. run_passes() merges pads, then folds
// BatchNormalization and biases and fuses activations in one walk in graph
// order, pads channels and drops the dead layers (Net::compact()).
void run_passes(Net& net);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
