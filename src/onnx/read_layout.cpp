// ONNX readers of layout: If, Slice, Split, Concat, Flatten, Reshape,
// Squeeze, Unsqueeze, Transpose and Shape.
#include "parser.h"

#include <algorithm>

namespace quorvex {
namespace onnx {
namespace detail {

namespace {

// If branches inside If branches, at most.
constexpr int kMaxBranchDepth = 8;

}  // namespace

// If with a condition known at import (PyTorch's Shape / Equal / If
// around a dynamic axis, whose shapes are known once L is): the branch it
// takes is read as part of the graph.
void Parser::if_node(const ::onnx::NodeProto& node, const Inputs& inputs) {
  // The lines after each check rely on refuse_node not returning: this one guards the dereference
  // of entries[0] just below, and the next guards that of its constant.
  if (inputs.entries.empty() || !inputs.entries[0]) refuse_node(node, "no condition");
  if (!inputs.entries[0]->constant) {
    refuse_node(node, "a condition computed at run time; only one known once the shapes are (a constant) is supported");
  }
  // The flag travels with a constant from shape_of and through the copy at the end of this method,
  // so a condition that is constant but rests on an assumed length is still caught here.
  if (inputs.entries[0]->stand_in_length) {
    refuse_node(node, "a condition on the shapes of a stream whose time axis is dynamic; stream mode has no length to "
                      "decide it by");
  }
  // The shape of the condition is free, so (), (1) and (1, 1) all pass as long as there is one
  // element; real(0) then reads it, and any non-zero value takes then_branch.
  const Array& cond = *inputs.entries[0]->constant;
  if (cond.count() != 1) refuse_node(node, "a condition of shape " + dims_text(cond.dims) + "; one value is needed");
  const char* taken = cond.real(0) != 0.0 ? "then_branch" : "else_branch";
  const ::onnx::AttributeProto* branch = find_attribute(node, taken);
  if (!branch || !branch->has_g()) refuse_node(node, std::string("no ") + taken);
  const ::onnx::GraphProto& graph = branch->g();
  // Branch outputs are matched to the node's outputs by position in the loop below, which indexes
  // both lists with the same i, so the counts must agree first.
  if (graph.output_size() != node.output_size()) {
    refuse_node(node, std::string(taken) + " of " + std::to_string(graph.output_size()) + " outputs for " +
                          std::to_string(node.output_size()));
  }
  // The counter goes up before the test, so eight nested branches are read and the ninth is
  // refused. It must come down again after the nodes are visited, or Ifs that merely follow one
  // another would add up to the limit.
  if (++m_branch_depth > kMaxBranchDepth) refuse_node(node, "branches nested deeper than " + std::to_string(kMaxBranchDepth));
  // The branch's initializers join the same table as the graph's, where a repeated name replaces
  // the earlier one. The table holds pointers into the model, so the GraphProto has to outlive it.
  for (const auto& init : graph.initializer()) m_initializers[init.name()] = &init;
  // The inner nodes write their results to the same m_env as the outer ones. That lets them read
  // outer tensors by name, and lets the loop below find the branch's outputs by name.
  for (const auto& inner : graph.node()) visit(inner);
  --m_branch_depth;
  for (int i = 0; i < node.output_size(); ++i) {
    const std::string& out = node.output(i);
    const auto it = m_env.find(graph.output(i).name());
    if (it == m_env.end()) refuse_node(node, "output '" + graph.output(i).name() + "' of " + taken + " is computed by no node");
    // An empty name marks an optional output that is left out; nothing is bound for it, though the
    // branch's own output must still exist.
    if (out.empty()) continue;
    if (m_env.count(out)) refuse_node(node, "output '" + out + "' is produced twice");
    Entry entry;
    // A constant result stays a constant under its outer name, so a Reshape or another If can use
    // it at import. Its stand_in_length goes along, or a later condition would lose the mark.
    if (it->second.constant) {
      entry.constant = it->second.constant;
      entry.stand_in_length = it->second.stand_in_length;
    } else {
      // A run-time result gets a new value that copies shape and flags from the inner one. With
      // alias set and producer -1, it names the same tensor and no layer is added.
      Value v = value(it->second.value);
      v.name = out;
      v.alias = it->second.value;
      v.producer = -1;
      entry.value = add_value(std::move(v));
    }
    m_env[out] = std::move(entry);
  }
}

// The axis of `v`'s channels in its ONNX shape, normalised from `axis`;
// refused for another axis.
void Parser::need_channel_axis(const ::onnx::NodeProto& node, const Value& v, std::int64_t axis) {
  const auto rank = static_cast<std::int64_t>(v.onnx_shape.size());
  // A negative axis counts from the end: for (1, C, L), axis -2 becomes 1 and matches the
  // channels; for the transposed (1, L, C), axis -1 becomes 2.
  const std::int64_t at = axis < 0 ? axis + rank : axis;
  // A flat tensor has its C x L values on one axis, so that axis stands for the channels when L is
  // 1; with a longer L there is no axis of channels alone, hence the -1.
  const std::int64_t channels = v.flat ? (v.length == 1 ? 1 : -1) : v.transposed ? 2 : 1;
  if (at != channels) {
    refuse_node(node, "axis " + std::to_string(axis) + " of a tensor of shape " + dims_text(v.onnx_shape) +
                          "; only the channel axis is supported");
  }
}

// A 1 x 1 convolution that copies channels [first, first + count) of
// `src` to channels [offset, offset + count) of `channels` outputs, named
// `name`: the layout rules fold it into a convolution next to it.
int Parser::layout_layer(const ::onnx::NodeProto& node, int src, int first, int count, int channels, int offset,
                         const std::string& name) {
  const Value& in = value(src);
  // The weight matrix is dense, channels x in.channels, so its cost is checked before it is
  // allocated below. The product is taken in 64 bits.
  check_work(node_layer(node), std::int64_t{channels} * in.channels, in.length);
  Layer layer;
  layer.kind = LayerKind::Conv;
  layer.layout = true;
  layer.node = node_name(node);
  layer.op_type = node.op_type();
  layer.inputs = {src};
  layer.out_channels = channels;
  layer.in_channels = in.channels;
  layer.kernel = 1;
  layer.weights.assign(static_cast<std::size_t>(channels) * static_cast<std::size_t>(in.channels), 0.0f);
  for (int k = 0; k < count; ++k) {
    // Weights are stored one output row after another. With 4 input channels, first 2, count 2 and
    // offset 1, the ones land at 1 * 4 + 2 = 6 and 2 * 4 + 3 = 11: input 2 goes to output 1 and
    // input 3 to output 2. Rows left at zero yield zero channels, which concat relies on when it
    // sums its parts.
    layer.weights[static_cast<std::size_t>(offset + k) * static_cast<std::size_t>(in.channels) + static_cast<std::size_t>(first + k)] = 1.0f;
  }
  layer.bias.assign(static_cast<std::size_t>(channels), 0.0f);
  // These are copied out because `in` refers to an element of m_net.values and new_value adds to
  // that list; `in` must not be read after that call.
  const bool flat = in.flat, transposed = in.transposed;
  std::vector<std::int64_t> shape = in.onnx_shape;
  const int length = in.length;
  const int id = add_layer(std::move(layer));
  const int out = new_value(node, channels, length, flat, id);
  Value& v = m_net.values[static_cast<std::size_t>(out)];
  // The caller's name replaces the one new_value set, since split and concat make several layers
  // for one node and each value needs its own name.
  v.name = name;
  // The channels are at index 1 of (1, C, L), and last in both (1, L, C) and a flat (1, C).
  shape[shape.size() == 3 && !transposed ? 1 : shape.size() - 1] = channels;
  v.onnx_shape = shape;
  v.transposed = transposed;
  m_net.layers[static_cast<std::size_t>(id)].output = out;
  return out;
}

// Slice of a run-time tensor along its channels (step 1, every other axis
// whole): a selection of channels.
void Parser::slice(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const Value& in = value(src);
  const Array* starts = constant_input(node, inputs, 1, "starts", true);
  const Array* ends = constant_input(node, inputs, 2, "ends", true);
  const Array* axes = constant_input(node, inputs, 3, "axes", false);
  const Array* steps = constant_input(node, inputs, 4, "steps", false);
  // The loop below indexes all four lists with one k and reads their `ints`, so equal lengths and
  // integer data are needed. Missing axes or steps are allowed.
  if (!starts->integer || !ends->integer || starts->count() != ends->count() || (axes && (!axes->integer || axes->count() != starts->count())) ||
      (steps && (!steps->integer || steps->count() != starts->count()))) {
    refuse_node(node, "starts, ends, axes and steps that are not integer lists of one length");
  }
  // These defaults select all channels, so a slice that cuts nothing still becomes a copying layer
  // over the full range.
  int first = 0, last = in.channels;
  const auto rank = static_cast<std::int64_t>(in.onnx_shape.size());
  for (std::size_t k = 0; k < starts->count(); ++k) {
    // Without an axes input, entry k of starts and ends applies to axis k.
    const std::int64_t axis = axes ? axes->ints[k] : static_cast<std::int64_t>(k);
    const std::int64_t at = axis < 0 ? axis + rank : axis;
    if (at < 0 || at >= rank) refuse_node(node, "axis " + std::to_string(axis) + " outside the tensor's rank");
    const std::int64_t size = in.onnx_shape[static_cast<std::size_t>(at)];
    // Negative bounds count from the end, and the result is then held within 0 and size. On an
    // axis of 8, a start of -3 gives 5, a start of -20 gives 0, and a very large end gives 8.
    auto clamp = [size](std::int64_t v) { return std::clamp<std::int64_t>(v < 0 ? v + size : v, 0, size); };
    const std::int64_t b = clamp(starts->ints[k]), e = clamp(ends->ints[k]);
    const std::int64_t step = steps ? steps->ints[k] : 1;
    // This test comes before the channel check so that an uncut time or batch axis may be listed;
    // an axis that is really cut must be the channel axis.
    if (b == 0 && e == size && step == 1) continue;  // the whole axis
    need_channel_axis(node, in, axis);
    if (step != 1) refuse_node(node, "step " + std::to_string(step) + " along the channels; only step 1 is supported");
    if (e <= b) refuse_node(node, "an empty slice of the channels");
    first = static_cast<int>(b);
    last = static_cast<int>(e);
  }
  // For starts 2 and ends 6 of 8 channels, this copies 4 channels from input channel 2 to a
  // 4-channel output at offset 0.
  bind(node, layout_layer(node, src, first, last - first, last - first, 0, node.output(0)));
}

// Split along the channels: one selection per output.
void Parser::split(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const Value& in = value(src);
  need_channel_axis(node, in, int_attribute(node, "axis", 0));
  std::vector<std::int64_t> sizes = ints_attribute(node, "split");
  // Sizes may come as an attribute or as a constant second input; the input wins when both are
  // there.
  if (const Array* a = constant_input(node, inputs, 1, "split", false)) sizes = a->integer ? a->ints : std::vector<std::int64_t>{};
  const int parts = node.output_size();
  if (sizes.empty()) {
    // With no sizes the channels are shared equally: 12 channels over 3 outputs give 4 each, and
    // over 5 outputs are refused.
    if (parts < 1 || in.channels % parts != 0) refuse_node(node, std::to_string(in.channels) + " channels in " + std::to_string(parts) + " equal parts");
    sizes.assign(static_cast<std::size_t>(parts), in.channels / parts);
  }
  std::int64_t sum = 0;
  // A size out of range counts as one more than all the channels. As every addend is positive, the
  // sum then cannot match: {-2, 10} of 8 channels gives 9 + 9 = 18, although the plain sum is 8.
  // Sizes that pass therefore fit the casts to int below.
  for (std::int64_t n : sizes) sum += n < 1 || n > in.channels ? in.channels + 1 : n;
  if (static_cast<int>(sizes.size()) != parts || sum != in.channels) {
    refuse_node(node, "split " + dims_text(sizes) + " of " + std::to_string(in.channels) + " channels into " + std::to_string(parts) + " outputs");
  }
  // The loop uses nothing from `in`, a reference into the list of values that layout_layer adds
  // to.
  int first = 0;
  for (int k = 0; k < parts; ++k) {
    const int count = static_cast<int>(sizes[static_cast<std::size_t>(k)]);
    if (!node.output(k).empty()) {
      if (m_env.count(node.output(k))) refuse_node(node, "output '" + node.output(k) + "' is produced twice");
      m_env[node.output(k)].value = layout_layer(node, src, first, count, count, 0, node.output(k));
    }
    // The offset advances for an unnamed output too, so the outputs after it still start at their
    // own channels.
    first += count;
  }
}

// Concat along the channels of run-time tensors: each placed among the
// output's channels, the placements summed (exact: each output channel
// has one source).
void Parser::concat(const ::onnx::NodeProto& node, const Inputs& inputs) {
  if (inputs.entries.empty()) refuse_node(node, "no inputs");
  std::vector<int> parts;
  for (std::size_t k = 0; k < inputs.entries.size(); ++k) parts.push_back(dynamic_input(node, inputs, k));
  const Value& first = value(parts[0]);
  need_channel_axis(node, first, int_attribute(node, "axis", 0));
  int total = 0;
  for (int p : parts) {
    const Value& v = value(p);
    // The parts are later summed element by element, so their lengths and axis orders must agree;
    // their channel counts may differ.
    if (v.length != first.length || v.flat != first.flat || v.transposed != first.transposed) {
      refuse_node(node, "parts of shapes " + dims_text(first.onnx_shape) + " and " + dims_text(v.onnx_shape) + "; parts of one length are needed");
    }
    total += v.channels;
  }
  // A single part needs no placement. This is also the last use of `first`, a reference that the
  // layers added below could invalidate.
  if (parts.size() == 1) {
    bind(node, alias_of(node, parts[0], first.flat));
    return;
  }
  const std::string& name = node.output(0);
  // A sum of -1 means that no part has been placed yet; the first placed part starts the chain
  // without an Add.
  int offset = 0, sum = -1;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const int channels = value(parts[k]).channels;
    // Parts of 3 and 5 channels both become 8-channel tensors, the first at offset 0 and the
    // second at offset 3, with zeros elsewhere.
    const int placed = layout_layer(node, parts[k], 0, channels, total, offset, name + "/part" + std::to_string(k));
    offset += channels;
    if (sum < 0) {
      sum = placed;
      continue;
    }
    Layer add;
    add.kind = LayerKind::Add;
    add.node = node_name(node);
    add.op_type = node.op_type();
    add.inputs = {sum, placed};
    const Value& shape_of_sum = value(placed);
    const bool flat = shape_of_sum.flat, transposed = shape_of_sum.transposed;
    const std::vector<std::int64_t> shape = shape_of_sum.onnx_shape;
    const int length = shape_of_sum.length;
    const int id = add_layer(std::move(add));
    sum = new_value(node, total, length, flat, id);
    Value& v = m_net.values[static_cast<std::size_t>(sum)];
    // The last Add takes the node's output name and the earlier ones a /sum suffix: three parts
    // give part0, part1, sum1, part2 and then the output.
    v.name = k + 1 == parts.size() ? name : name + "/sum" + std::to_string(k);
    v.onnx_shape = shape;
    v.transposed = transposed;
    m_net.layers[static_cast<std::size_t>(id)].output = sum;
  }
  bind(node, sum);
}

// Flatten, Reshape, Squeeze and Unsqueeze of a run-time tensor: taken
// where they only relabel it (the same values in the same order): the
// same shape, a flattening to (1, C x L) before a Gemm (frame mode), a
// flat (1, N) back to (1, N, 1), and a (1, C, L) with C or L of 1 as
// (1, L, C).
void Parser::relabel(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const Value& in = value(src);
  const std::string& op = node.op_type();
  const std::int64_t total = std::int64_t{in.channels} * in.length;
  const std::vector<std::int64_t>& now = in.onnx_shape;
  const auto rank = static_cast<std::int64_t>(now.size());
  std::vector<std::int64_t> target;
  if (op == "Flatten") {
    const std::int64_t axis = int_attribute(node, "axis", 1);
    // For a rank-3 tensor the accepted axes are 1 and its negative form, -2.
    if (axis != 1 && axis != 1 - rank) refuse_node(node, "axis " + std::to_string(axis) + "; only axis 1 (batch kept) is supported");
    target = {1, total};
  } else if (op == "Reshape") {
    const Array* shape = constant_input(node, inputs, 1, "shape", true);
    // `asked` keeps the request as written for the error message, while `target` is rewritten
    // below.
    const std::vector<std::int64_t> asked = shape->integer ? shape->ints : std::vector<std::int64_t>{};
    target = asked;
    const bool allow_zero = int_attribute(node, "allowzero", 0) != 0;
    int inferred = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < target.size(); ++i) {
      // A 0 copies the input's size at the same position, unless allowzero is set; a 0 that
      // remains is refused by the test for sizes below 1.
      if (target[i] == 0 && !allow_zero && i < now.size()) target[i] = now[i];
      if (target[i] == -1 && inferred < 0) {
        inferred = static_cast<int>(i);
      } else if (target[i] < 1 || target[i] > total || known > total / target[i]) {
        known = -1;
        break;
      } else {
        known *= target[i];
      }
    }
    // For (1, 64, 2) and a request of (0, -1, 2), total is 128 and known is 2, so the -1 becomes
    // 64. A remainder is refused on the next line.
    if (known > 0 && inferred >= 0 && total % known == 0) target[static_cast<std::size_t>(inferred)] = total / known;
    if (known <= 0 || (inferred >= 0 && total % known != 0) || element_count(target, total) != total) {
      refuse_node(node, "shape " + dims_text(asked) + " for a tensor of shape " + dims_text(now) + " of " +
                            std::to_string(total) + " values");
    }
  } else {
    std::vector<std::int64_t> axes = ints_attribute(node, "axes");
    // From opset 13 the axes are an input and no longer an attribute. Squeeze may leave them out,
    // which means every axis of size 1.
    if (m_opset >= 13) {
      const Array* a = constant_input(node, inputs, 1, "axes", op == "Unsqueeze");
      axes = a && a->integer ? a->ints : std::vector<std::int64_t>{};
    }
    // Squeeze axes refer to the input's rank, Unsqueeze axes to the output's. Negative axes are
    // resolved against that rank, and one named twice is refused.
    const std::int64_t out_rank = op == "Squeeze" ? rank : rank + static_cast<std::int64_t>(axes.size());
    std::vector<bool> marked(static_cast<std::size_t>(out_rank), false);
    for (std::int64_t axis : axes) {
      const std::int64_t at = axis < 0 ? axis + out_rank : axis;
      if (at < 0 || at >= out_rank || marked[static_cast<std::size_t>(at)]) {
        refuse_node(node, "axes " + dims_text(axes) + " for a tensor of shape " + dims_text(now));
      }
      marked[static_cast<std::size_t>(at)] = true;
    }
    if (op == "Squeeze") {
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (axes.empty() ? now[i] == 1 : marked[i]) {
          if (now[i] != 1) refuse_node(node, "squeeze of axis " + std::to_string(i) + " of size " + std::to_string(now[i]));
          continue;
        }
        target.push_back(now[i]);
      }
    } else {
      std::size_t next = 0;
      // Marked places get a 1 and the others take the input's sizes in order: (1, 8) with axis 2
      // gives (1, 8, 1). As the marks are distinct, exactly rank places remain for now[next++].
      for (std::size_t i = 0; i < marked.size(); ++i) target.push_back(marked[i] ? 1 : now[next++]);
    }
  }
  // The three-axis shape this tensor has in its current order, used to recognise both the return
  // from a flat shape and a swap of its last two axes.
  const std::vector<std::int64_t> unflat = in.transposed ? std::vector<std::int64_t>{1, in.length, in.channels}
                                                         : std::vector<std::int64_t>{1, in.channels, in.length};
  Value v = value(src);
  v.name = node.output(0);
  v.alias = src;
  v.producer = -1;
  if (target == now) {
    // The same shape: a new name for the same tensor.
  } else if (!in.transposed && target == std::vector<std::int64_t>{1, total}) {
    // Flattening joins all the frames into one vector, which a stream can take just for a length
    // of 1.
    if (m_mode == Mode::Stream && in.length > 1) refuse_node(node, kFrameOnly);
    v.flat = true;
  } else if (in.flat && target == unflat) {
    v.flat = false;
  } else if (!in.flat && (in.channels == 1 || in.length == 1) && target.size() == 3 && target[0] == 1 &&
             target[1] == unflat[2] && target[2] == unflat[1]) {
    // Swapping two axes keeps the order of the values when one of them has size 1: (1, 8, 1) and
    // (1, 1, 8) list the same eight. Only the flag changes; channels and length stay.
    v.transposed = !in.transposed;
  } else {
    refuse_node(node, "shape " + dims_text(target) + " from " + dims_text(now) +
                          "; only a reshape that relabels the values in their order (the same shape, a flattening "
                          "to (1, " + std::to_string(total) + ") in frame mode) is supported");
  }
  v.onnx_shape = target;
  bind(node, add_value(std::move(v)));
}

// Transpose (1, C, L) <-> (1, L, C): the same tensor, read per frame by
// a MatMul (a 1 x 1 convolution), constants of the last axis, activations
// and Adds, until a Transpose back.
void Parser::transpose(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  const Value& in = value(src);
  const std::vector<std::int64_t> perm = ints_attribute(node, "perm");
  // A missing perm reads as an empty list and is refused as well; in ONNX it would reverse all the
  // axes, the batch included.
  if (in.flat || in.onnx_shape.size() != 3 || perm != std::vector<std::int64_t>{0, 2, 1}) {
    refuse_node(node, "perm " + dims_text(perm) + " of a tensor of shape " + dims_text(in.onnx_shape) +
                          "; only (1, C, L) <-> (1, L, C) (perm (0, 2, 1)) is supported");
  }
  Value v = value(src);
  v.name = node.output(0);
  v.alias = src;
  v.producer = -1;
  // No data moves: channels and length keep their meaning, and the flag with the swapped shape
  // tells later readers which axis is which. (1, 16, 100) becomes (1, 100, 16), and a second
  // Transpose restores both.
  v.transposed = !in.transposed;
  v.onnx_shape = {1, in.onnx_shape[2], in.onnx_shape[1]};
  bind(node, add_value(std::move(v)));
}

// Turns the shape of a run-time tensor into a constant by folding the node over an Array that has
// dims but no data. Reshape targets and If conditions computed from it can then be settled at
// import.
void Parser::shape_of(const ::onnx::NodeProto& node, const Inputs& inputs) {
  const int src = dynamic_input(node, inputs, 0);
  Array data;
  data.dims = value(src).onnx_shape;  // only the dims are read
  // The read is counted on the source value because no layer records that its shape was used.
  ++m_net.values[static_cast<std::size_t>(src)].shape_reads;
  Entry entry;
  try {
    entry.constant = fold_node(node, {&data}, m_opset);
  } catch (const NodeFault& fault) {
    refuse_node(node, fault.what());
  }
  // The mark tells if_node that a condition computed from this shape may rest on an assumed
  // length.
  entry.stand_in_length = m_stand_in_length;
  m_env[node.output(0)] = std::move(entry);
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
