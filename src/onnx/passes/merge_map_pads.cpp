/*
 * Moves the padding of a Pad over maps into the one Conv or AvgPool that reads it, then drops the
 * Pad from the path.
 */
#include "graph_edit.h"
#include "passes.h"

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

Layer* window_after(Net& net, const Layer& pad) {
  Layer* next = net.sole_consumer(pad.output);
  if (!next || (next->kind != LayerKind::Conv && next->kind != LayerKind::AvgPool)) return nullptr;
  return next;
}

std::string condition(Net& net, const Layer& pad) {
  if (!window_after(net, pad)) return "a Pad that no single Conv or AveragePool reads";
  return {};
}

void apply(Net& net, Layer& pad) {
  Layer& next = *window_after(net, pad);
  // Added, not assigned, as the reader may have pads of its own: 2 from the Pad and 1 already
  // there give 3.
  next.pad_top += pad.pad_top;
  next.pad_bottom += pad.pad_bottom;
  next.pad_left += pad.pad_left;
  next.pad_right += pad.pad_right;
  absorb_into_consumer(net, pad, next);
}

}  // namespace

const Rule kMergeMapPads = {"merge_map_pads", 0, kind_bit(LayerKind::Pad), condition, apply, NetForm::Maps};

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
