/*
 * Evaluates ONNX nodes whose inputs are already known, so that shape arithmetic and other constant
 * parts of a graph become plain arrays. is_foldable tells which operators can be computed, and
 * fold_node sends such a node to the function for its operator. Values are held as 64-bit integers
 * or as doubles, with tensor_to_array turning stored tensors into that form. Operators that move
 * elements mostly compute a list of source positions and leave the copying to gather_elements.
 * Shapes pass through checked_count before results are built from them, which bounds memory and
 * keeps index arithmetic from overflowing. What cannot be folded is reported by throwing
 * NodeFault.
 */
#include "fold.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace quorvex {
namespace onnx {
namespace detail {
namespace {

// The number is written out in the text, so it has to be kept in step with kMaxConstantElements,
// which the checks use.
constexpr const char* kTooLarge = "constant of more than 16777216 elements";
constexpr const char* kNegativeDim = "constant with a negative dimension";

// The codes are those of ONNX's TensorProto data types and must not be renumbered, since they are
// compared with values read from the model. The gaps at 8 and 10 are strings and half-precision
// floats.
enum ElemType : int {
  kFloat = 1, kUint8 = 2, kInt8 = 3, kUint16 = 4, kInt16 = 5, kInt32 = 6, kInt64 = 7,
  kBool = 9, kDouble = 11,
};

// Row-major strides, the last axis moving fastest: {2, 3, 4} gives {12, 4, 1}. An axis of size 0
// makes the strides before it 0; the loops that divide by strides run once per output element and
// so not at all for an empty output.
std::vector<std::int64_t> strides_of(const std::vector<std::int64_t>& dims) {
  std::vector<std::int64_t> strides(dims.size(), 1);
  for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  return strides;
}

// An array of `dims` whose element i is element `source[i]` of `from`.
Array gather_elements(const Array& from, std::vector<std::int64_t> dims, const std::vector<std::size_t>& source) {
  // The positions are not checked here: the caller must have kept them within `from` and must pass
  // as many as `dims` holds.
  Array out;
  out.dims = std::move(dims);
  out.integer = from.integer;
  if (from.integer) {
    out.ints.reserve(source.size());
    for (std::size_t s : source) out.ints.push_back(from.ints[s]);
  } else {
    out.reals.reserve(source.size());
    for (std::size_t s : source) out.reals.push_back(from.reals[s]);
  }
  return out;
}

// Product of dims[from, to); the whole shape was checked against the
// element limit before, so no part of it can overflow.
std::int64_t span_count(const std::vector<std::int64_t>& dims, std::int64_t from, std::int64_t to) {
  // An empty range gives 1, so an operator on axis 0 still makes one outer pass, and one on the
  // last axis has an inner block of one element.
  std::int64_t count = 1;
  for (std::int64_t i = from; i < to; ++i) count *= dims[static_cast<std::size_t>(i)];
  return count;
}

// Negative dimensions are looked for first because element_count answers -1 both for them and for
// a shape over the limit, and the two deserve different messages. Call this before allocating
// anything of the shape's size.
std::int64_t checked_count(const std::vector<std::int64_t>& dims) {
  for (std::int64_t d : dims) {
    if (d < 0) throw NodeFault(kNegativeDim);
  }
  const std::int64_t count = element_count(dims, kMaxConstantElements);
  if (count < 0) throw NodeFault(kTooLarge);
  return count;
}

// An input can be absent in two ways, by a list that ends early or by a null entry; both are
// refused here. `what` serves the message alone.
const Array& need(const std::vector<const Array*>& inputs, std::size_t index, const char* what) {
  if (index >= inputs.size() || inputs[index] == nullptr) throw NodeFault(std::string("missing input: ") + what);
  return *inputs[index];
}

// A scalar is accepted as well as a list and gives a single entry.
std::vector<std::int64_t> int_list(const Array& array, const char* what) {
  if (!array.integer) throw NodeFault(std::string(what) + " is not an integer tensor");
  if (array.dims.size() > 1) throw NodeFault(std::string(what) + " is not a list");
  return array.ints;
}

// Maps an axis counted from the end to one counted from the front: at rank 3, -1 becomes 2, while
// 3 and -4 are refused. The result can therefore index the dimensions directly. At rank 0 no axis
// is valid.
std::int64_t normalise_axis(std::int64_t axis, std::size_t rank, bool inclusive = false) {
  const auto r = static_cast<std::int64_t>(rank) + (inclusive ? 1 : 0);
  if (axis < -r || axis >= r) throw NodeFault("axis " + std::to_string(axis) + " outside rank " + std::to_string(rank));
  return axis < 0 ? axis + r : axis;
}

// The caller has to see that the values fit the dimensions. Empty `dims` with one value make a
// scalar.
Array make_ints(std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
  Array a;
  a.dims = std::move(dims);
  a.integer = true;
  a.ints = std::move(values);
  return a;
}

Array fold_constant(const ::onnx::NodeProto& node) {
  if (const auto* a = find_attribute(node, "value")) {
    // Protobuf would hand out an empty default tensor for an unset field, so its presence is
    // tested first.
    if (!a->has_t()) throw NodeFault("attribute value holds no tensor");
    return tensor_to_array(a->t());
  }
  if (const auto* a = find_attribute(node, "value_float")) {
    // `dims` stays empty, which makes this a scalar, unlike the one-dimensional list made from
    // value_floats.
    Array out;
    out.reals = {a->f()};
    return out;
  }
  if (const auto* a = find_attribute(node, "value_floats")) {
    Array out;
    out.dims = {a->floats_size()};
    out.reals.assign(a->floats().begin(), a->floats().end());
    return out;
  }
  if (const auto* a = find_attribute(node, "value_int")) return make_ints({}, {a->i()});
  if (const auto* a = find_attribute(node, "value_ints")) {
    return make_ints({a->ints_size()}, std::vector<std::int64_t>(a->ints().begin(), a->ints().end()));
  }
  throw NodeFault("no value attribute (sparse and string constants are not supported)");
}

Array fold_constant_of_shape(const ::onnx::NodeProto& node, const Array& shape) {
  std::vector<std::int64_t> dims = int_list(shape, "shape");
  // Counted before the fill is allocated, as a few numbers in `shape` can ask for any amount of
  // memory. An empty shape counts as 1 and gives a scalar.
  const std::int64_t count = checked_count(dims);
  Array fill;
  // Without a value attribute the result is real zeros; otherwise the attribute's tensor sets both
  // the number and the type.
  fill.reals = {0.0};
  if (const auto* a = find_attribute(node, "value")) {
    fill = tensor_to_array(a->t());
    if (fill.count() != 1) throw NodeFault("value is not a single element");
  }
  Array out;
  out.dims = std::move(dims);
  out.integer = fill.integer;
  if (fill.integer) out.ints.assign(static_cast<std::size_t>(count), fill.ints[0]);
  else out.reals.assign(static_cast<std::size_t>(count), fill.reals[0]);
  return out;
}

// Needs the dimensions of `data` but not its elements. With rank 4, start 1 and end -1, the end
// becomes 3 and the result lists dimensions 1 and 2.
Array fold_shape(const ::onnx::NodeProto& node, const Array& data) {
  const auto rank = static_cast<std::int64_t>(data.dims.size());
  std::int64_t start = int_attribute(node, "start", 0);
  std::int64_t end = int_attribute(node, "end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<std::int64_t>(start, 0, rank);
  // Using `start` as the lower bound turns a reversed range into an empty list; otherwise the
  // iterators below would be out of order.
  end = std::clamp<std::int64_t>(end, start, rank);
  std::vector<std::int64_t> dims(data.dims.begin() + start, data.dims.begin() + end);
  return make_ints({static_cast<std::int64_t>(dims.size())}, dims);
}

Array fold_gather(const ::onnx::NodeProto& node, const Array& data, const Array& indices) {
  if (!indices.integer) throw NodeFault("indices are not integers");
  if (data.dims.empty()) throw NodeFault("gather from a scalar");
  const std::int64_t axis = normalise_axis(int_attribute(node, "axis", 0), data.dims.size());
  const std::int64_t axis_size = data.dims[static_cast<std::size_t>(axis)];
  // The indices' shape takes the place of the gathered axis: data {3, 4} with indices {2} on axis
  // 0 gives {2, 4}. A scalar index removes the axis, which is how a single dimension is picked out
  // of a shape.
  std::vector<std::int64_t> dims(data.dims.begin(), data.dims.begin() + axis);
  dims.insert(dims.end(), indices.dims.begin(), indices.dims.end());
  dims.insert(dims.end(), data.dims.begin() + axis + 1, data.dims.end());
  // Indices may repeat, so the result can be far larger than the data and has to be checked on its
  // own.
  checked_count(dims);
  const std::int64_t outer = span_count(data.dims, 0, axis);
  const std::int64_t inner = span_count(data.dims, axis + 1, static_cast<std::int64_t>(data.dims.size()));
  std::vector<std::size_t> source;
  // Positions are built in output order. For data {2, 3, 4} on axis 1, o = 1, index 2 and i = 3
  // give (1 * 3 + 2) * 4 + 3 = 23, the last element.
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t index : indices.ints) {
      if (index < -axis_size || index >= axis_size) throw NodeFault("index " + std::to_string(index) + " out of range");
      if (index < 0) index += axis_size;
      for (std::int64_t i = 0; i < inner; ++i)
        source.push_back(static_cast<std::size_t>((o * axis_size + index) * inner + i));
    }
  }
  return gather_elements(data, dims, source);
}

Array fold_concat(const ::onnx::NodeProto& node, const std::vector<const Array*>& inputs) {
  if (inputs.empty()) throw NodeFault("no inputs");
  const Array& first = need(inputs, 0, "0");
  if (first.dims.empty()) throw NodeFault("concatenation of scalars");
  const std::int64_t axis = normalise_axis(int_attribute(node, "axis", 0), first.dims.size());
  std::vector<std::int64_t> dims = first.dims;
  // Starts at 0 because the loop adds the size of every part, the first one included.
  dims[static_cast<std::size_t>(axis)] = 0;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const Array& in = need(inputs, k, "part");
    // Types have to agree too, since an Array keeps its values either in `ints` or in `reals`.
    if (in.dims.size() != first.dims.size() || in.integer != first.integer) throw NodeFault("parts of different rank or type");
    for (std::size_t d = 0; d < dims.size(); ++d) {
      if (static_cast<std::int64_t>(d) != axis && in.dims[d] != first.dims[d]) throw NodeFault("parts of different shapes");
    }
    dims[static_cast<std::size_t>(axis)] += in.dims[static_cast<std::size_t>(axis)];
  }
  checked_count(dims);
  const std::int64_t outer = span_count(first.dims, 0, axis);
  Array out;
  out.dims = dims;
  out.integer = first.integer;
  // Each outer pass takes one block from every part in turn. Joining {2, 1} and {2, 3} on axis 1
  // copies 1, 3, 1 and 3 elements. The parts were checked for null above, so they are dereferenced
  // freely here.
  for (std::int64_t o = 0; o < outer; ++o) {
    for (const Array* in : inputs) {
      const std::int64_t block = span_count(in->dims, axis, static_cast<std::int64_t>(in->dims.size()));
      for (std::int64_t i = 0; i < block; ++i) {
        const auto s = static_cast<std::size_t>(o * block + i);
        if (in->integer) out.ints.push_back(in->ints[s]);
        else out.reals.push_back(in->reals[s]);
      }
    }
  }
  return out;
}

// Resolves the 0 and -1 entries to real sizes, then keeps the elements as they are, since
// row-major order does not depend on the shape. Data {2, 3, 4} with shape {0, -1} becomes {2, 12}.
Array fold_reshape(const ::onnx::NodeProto& node, const Array& data, const Array& shape) {
  std::vector<std::int64_t> dims = int_list(shape, "shape");
  const bool allow_zero = int_attribute(node, "allowzero", 0) != 0;
  int inferred = -1;
  std::int64_t known = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 0 && !allow_zero) {
      if (i >= data.dims.size()) throw NodeFault("shape copies a dimension the data lacks");
      dims[i] = data.dims[i];
    }
    // Left out of the product, because its size follows from the other entries once they are all
    // known.
    if (dims[i] == -1) {
      if (inferred >= 0) throw NodeFault("shape with two -1 entries");
      inferred = static_cast<int>(i);
      continue;
    }
    if (dims[i] < 0) throw NodeFault("shape with a negative entry");
    // Dividing the limit tests the product before it is formed, so the multiplication below cannot
    // overflow. The test for 0 guards the division.
    if (dims[i] != 0 && known > kMaxConstantElements / dims[i]) throw NodeFault(kTooLarge);
    known *= dims[i];
  }
  const auto count = static_cast<std::int64_t>(data.count());
  if (inferred >= 0) {
    // 24 elements in {2, -1, 3} have known = 6 and so infer 4. A known product of 0 would divide
    // by zero and could not settle the size anyway.
    if (known == 0 || count % known != 0) throw NodeFault("shape does not divide the element count");
    dims[static_cast<std::size_t>(inferred)] = count / known;
  } else if (known != count) {
    throw NodeFault("shape " + dims_text(dims) + " does not hold " + std::to_string(count) + " elements");
  }
  Array out = data;
  out.dims = dims;
  return out;
}

Array fold_slice(const std::vector<const Array*>& inputs) {
  const Array& data = need(inputs, 0, "data");
  const std::vector<std::int64_t> starts = int_list(need(inputs, 1, "starts"), "starts");
  const std::vector<std::int64_t> ends = int_list(need(inputs, 2, "ends"), "ends");
  std::vector<std::int64_t> axes(starts.size());
  // Without an axes input, entry k applies to axis k.
  std::iota(axes.begin(), axes.end(), 0);
  if (inputs.size() > 3 && inputs[3] != nullptr) axes = int_list(*inputs[3], "axes");
  std::vector<std::int64_t> steps(starts.size(), 1);
  if (inputs.size() > 4 && inputs[4] != nullptr) steps = int_list(*inputs[4], "steps");
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    throw NodeFault("starts, ends, axes and steps of different lengths");
  const std::size_t rank = data.dims.size();
  // Axes that are not named keep these defaults: start at 0, step 1, full size.
  std::vector<std::int64_t> first(rank, 0), step(rank, 1), dims = data.dims;
  std::vector<bool> seen(rank, false);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const auto axis = static_cast<std::size_t>(normalise_axis(axes[k], rank));
    // A second entry for the same axis would overwrite the first one's start, step and size.
    if (seen[axis]) throw NodeFault("an axis sliced twice");
    seen[axis] = true;
    const std::int64_t size = data.dims[axis];
    if (steps[k] == 0) throw NodeFault("slice step 0");
    const std::int64_t s = steps[k];
    // Clamp in the way the operator defines, without overflowing on INT64 bounds.
    auto clamp_index = [&](std::int64_t v, bool forward) {
      // Backward slices use -1 as the stop just before element 0; without it they could not reach
      // that element. For size 5 and step -1, a start of 100 becomes 4 and an end of -100 becomes
      // -1, which selects all 5.
      if (v < 0) v = (v < -size) ? (forward ? 0 : -1) : v + size;
      if (forward) return std::clamp<std::int64_t>(v, 0, size);
      return std::clamp<std::int64_t>(v, -1, size - 1);
    };
    const std::int64_t b = clamp_index(starts[k], s > 0);
    const std::int64_t e = clamp_index(ends[k], s > 0);
    // Counted without forming e - b + s, which overflows for steps near
    // INT64_MAX (and -INT64_MIN does not exist).
    std::int64_t n = 0;
    // Rounds the count up: from 1 to 8 by 3 gives (8 - 1 - 1) / 3 + 1 = 3, the elements 1, 4 and
    // 7. Empty and reversed ranges leave n at 0.
    if (s > 0 && e > b) n = (e - b - 1) / s + 1;
    if (s < 0 && b > e) n = (b - e - 1) / (s == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -s) + 1;
    first[axis] = b;
    step[axis] = s;
    dims[axis] = n;
  }
  const std::int64_t count = checked_count(dims);
  const std::vector<std::int64_t> in_strides = strides_of(data.dims);
  const std::vector<std::int64_t> out_strides = strides_of(dims);
  std::vector<std::size_t> source(static_cast<std::size_t>(count));
  // Splits each output position into one index per axis, then maps every index to its place in the
  // input. With start 1 and step 3, index 2 reads element 7 of that axis.
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t rest = i, offset = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      const std::int64_t index = rest / out_strides[d];
      rest %= out_strides[d];
      offset += (first[d] + index * step[d]) * in_strides[d];
    }
    source[static_cast<std::size_t>(i)] = static_cast<std::size_t>(offset);
  }
  return gather_elements(data, dims, source);
}

Array fold_transpose(const ::onnx::NodeProto& node, const Array& data) {
  const std::size_t rank = data.dims.size();
  std::vector<std::int64_t> perm = ints_attribute(node, "perm");
  // Without perm the axes are reversed, as the operator defines.
  if (perm.empty()) {
    for (std::size_t i = rank; i-- > 0;) perm.push_back(static_cast<std::int64_t>(i));
  }
  if (perm.size() != rank) throw NodeFault("perm of another rank than the data");
  std::vector<bool> used(rank, false);
  std::vector<std::int64_t> dims(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // With the length already equal to the rank, entries in range and free of repeats are enough
    // to make a permutation. The range tests come first so that `used` is not indexed out of
    // bounds.
    if (perm[i] < 0 || perm[i] >= static_cast<std::int64_t>(rank) || used[static_cast<std::size_t>(perm[i])])
      throw NodeFault("perm is not a permutation");
    used[static_cast<std::size_t>(perm[i])] = true;
    dims[i] = data.dims[static_cast<std::size_t>(perm[i])];
  }
  const auto count = static_cast<std::int64_t>(data.count());
  const std::vector<std::int64_t> in_strides = strides_of(data.dims);
  const std::vector<std::int64_t> out_strides = strides_of(dims);
  std::vector<std::size_t> source(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t rest = i, offset = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      // Output axis d walks along input axis perm[d], hence the input's stride for that axis.
      // Turning {2, 3} into {3, 2}, output element 1 has indices 0 and 1 and reads input position
      // 0 * 1 + 1 * 3 = 3.
      offset += (rest / out_strides[d]) * in_strides[static_cast<std::size_t>(perm[d])];
      rest %= out_strides[d];
    }
    source[static_cast<std::size_t>(i)] = static_cast<std::size_t>(offset);
  }
  return gather_elements(data, dims, source);
}

Array fold_cast(const ::onnx::NodeProto& node, const Array& data) {
  const std::int64_t to = int_attribute(node, "to", 0);
  Array out;
  out.dims = data.dims;
  if (to == kFloat || to == kDouble) {
    for (std::size_t i = 0; i < data.count(); ++i) {
      const double v = data.real(i);
      // Values are stored as doubles, so the pass through float is what applies the rounding to
      // single precision.
      out.reals.push_back(to == kFloat ? static_cast<double>(static_cast<float>(v)) : v);
    }
    return out;
  }
  if (to == kInt64 || to == kInt32 || to == kInt16 || to == kInt8) {
    out.integer = true;
    if (data.integer) {
      out.ints = data.ints;
      return out;
    }
    for (double v : data.reals) {
      // Converting a double that does not fit is undefined in C++, as is converting NaN or
      // infinity, so these are refused first. The bound lies just below 2^63, about 9.22e18. The
      // conversion drops the fraction: -2.7 becomes -2.
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) throw NodeFault("cast of a value outside the integer range");
      out.ints.push_back(static_cast<std::int64_t>(v));
    }
    return out;
  }
  throw NodeFault("cast to element type " + std::to_string(to) + " is not supported");
}

Array fold_unsqueeze(const ::onnx::NodeProto& node, const std::vector<const Array*>& inputs, int opset) {
  const Array& data = need(inputs, 0, "data");
  // ONNX moved the axes from an attribute to an input at opset 13, here as in fold_squeeze.
  std::vector<std::int64_t> axes = opset >= 13 ? int_list(need(inputs, 1, "axes"), "axes") : ints_attribute(node, "axes");
  // The axes refer to the result, so they are normalised against its rank. Data {3, 4} with axes 0
  // and -1 has rank 4 and becomes {1, 3, 4, 1}.
  const std::size_t rank = data.dims.size() + axes.size();
  std::vector<bool> inserted(rank, false);
  for (std::int64_t a : axes) {
    const auto axis = static_cast<std::size_t>(normalise_axis(a, rank));
    // Refusing repeats also keeps `next` in range: exactly as many places stay free as the data
    // has dimensions.
    if (inserted[axis]) throw NodeFault("an axis inserted twice");
    inserted[axis] = true;
  }
  Array out = data;
  out.dims.clear();
  std::size_t next = 0;
  for (std::size_t i = 0; i < rank; ++i) out.dims.push_back(inserted[i] ? 1 : data.dims[next++]);
  return out;
}

Array fold_squeeze(const ::onnx::NodeProto& node, const std::vector<const Array*>& inputs, int opset) {
  const Array& data = need(inputs, 0, "data");
  std::vector<std::int64_t> axes;
  if (opset >= 13) {
    if (inputs.size() > 1 && inputs[1] != nullptr) axes = int_list(*inputs[1], "axes");
  } else {
    axes = ints_attribute(node, "axes");
  }
  std::vector<bool> removed(data.dims.size(), false);
  // No axes, or an empty list, removes every dimension of size 1: {1, 3, 1} becomes {3}.
  if (axes.empty()) {
    for (std::size_t i = 0; i < data.dims.size(); ++i) removed[i] = data.dims[i] == 1;
  }
  for (std::int64_t a : axes) {
    const auto axis = static_cast<std::size_t>(normalise_axis(a, data.dims.size()));
    // Removing a larger axis would leave more elements than the new shape holds.
    if (data.dims[axis] != 1) throw NodeFault("squeeze of an axis of size " + std::to_string(data.dims[axis]));
    removed[axis] = true;
  }
  Array out = data;
  out.dims.clear();
  for (std::size_t i = 0; i < data.dims.size(); ++i) {
    if (!removed[i]) out.dims.push_back(data.dims[i]);
  }
  return out;
}

// Element-wise arithmetic with NumPy broadcasting.
Array fold_arithmetic(const std::string& op, const std::vector<const Array*>& inputs) {
  // The two unary operators are finished first, as they have no second input. For the rest, both
  // shapes are padded to one rank, the result's shape is worked out, and each output position is
  // mapped back to one element of A and one of B.
  const Array& a = need(inputs, 0, "A");
  if (op == "Neg") {
    Array out = a;
    // The smallest integer has no positive counterpart and negating it is undefined, so it stays
    // as it is.
    for (auto& v : out.ints) v = v == std::numeric_limits<std::int64_t>::min() ? v : -v;
    for (auto& v : out.reals) v = -v;
    return out;
  }
  if (op == "Not") {
    Array out;
    out.dims = a.dims;
    // Truth values are kept as integers 0 and 1, here and for the comparisons below.
    out.integer = true;
    for (std::size_t i = 0; i < a.count(); ++i) out.ints.push_back(a.real(i) == 0.0 ? 1 : 0);
    return out;
  }
  const Array& b = need(inputs, 1, "B");
  const std::size_t rank = std::max(a.dims.size(), b.dims.size());
  // Broadcasting lines shapes up at their last axis, so the shorter one gets ones in front: {3}
  // against {2, 3} becomes {1, 3}.
  auto padded = [rank](const std::vector<std::int64_t>& d) {
    std::vector<std::int64_t> p(rank - d.size(), 1);
    p.insert(p.end(), d.begin(), d.end());
    return p;
  };
  const std::vector<std::int64_t> da = padded(a.dims), db = padded(b.dims);
  std::vector<std::int64_t> dims(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    if (da[i] != db[i] && da[i] != 1 && db[i] != 1) throw NodeFault("shapes do not broadcast");
    dims[i] = da[i] == 1 ? db[i] : da[i];
  }
  // Two small inputs can broadcast to a large result: {1000, 1} with {1, 1000} gives a million
  // elements.
  const std::int64_t count = checked_count(dims);
  const std::vector<std::int64_t> sa = strides_of(da), sb = strides_of(db), so = strides_of(dims);
  const bool comparison = op == "Equal" || op == "Less" || op == "Greater" || op == "LessOrEqual" ||
                          op == "GreaterOrEqual" || op == "And" || op == "Or";
  // One real operand is enough to make the arithmetic real; comparisons and logic give integers
  // whatever they compare.
  const bool integer = comparison || (a.integer && b.integer);
  Array out;
  out.dims = dims;
  out.integer = integer;
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t rest = i, ia = 0, ib = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      const std::int64_t index = rest / so[d];
      rest %= so[d];
      // An axis of size 1 adds no offset, so its single element is reused along the whole output
      // axis.
      ia += (da[d] == 1 ? 0 : index) * sa[d];
      ib += (db[d] == 1 ? 0 : index) * sb[d];
    }
    const auto ua = static_cast<std::size_t>(ia), ub = static_cast<std::size_t>(ib);
    if (comparison) {
      // Exact on integers (shapes); doubles otherwise.
      const bool both_int = a.integer && b.integer;
      const int order = both_int ? (a.ints[ua] < b.ints[ub] ? -1 : a.ints[ua] > b.ints[ub] ? 1 : 0)
                                 : (a.real(ua) < b.real(ub) ? -1 : a.real(ua) > b.real(ub) ? 1 : 0);
      const bool x = a.real(ua) != 0.0, y = b.real(ub) != 0.0;
      const bool r = op == "Equal" ? order == 0 : op == "Less" ? order < 0 : op == "Greater" ? order > 0
                     : op == "LessOrEqual" ? order <= 0 : op == "GreaterOrEqual" ? order >= 0
                     : op == "And" ? (x && y) : (x || y);
      out.ints.push_back(r ? 1 : 0);
    } else if (integer) {
      const std::int64_t x = a.ints[ua], y = b.ints[ub];
      std::int64_t r = 0;
      bool overflow = false;
      // The builtins report overflow instead of running into undefined behaviour, so a size too
      // large for 64 bits stops the fold.
      if (op == "Add") overflow = __builtin_add_overflow(x, y, &r);
      else if (op == "Sub") overflow = __builtin_sub_overflow(x, y, &r);
      else if (op == "Mul") overflow = __builtin_mul_overflow(x, y, &r);
      else {
        // Both cases have to be caught before dividing, since either is undefined in C++. What
        // remains is truncated toward zero: -7 / 2 gives -3.
        if (y == 0 || (x == std::numeric_limits<std::int64_t>::min() && y == -1)) throw NodeFault("integer division by zero or overflow");
        r = x / y;
      }
      if (overflow) throw NodeFault("integer overflow");
      out.ints.push_back(r);
    } else {
      const double x = a.real(ua), y = b.real(ub);
      out.reals.push_back(op == "Add" ? x + y : op == "Sub" ? x - y : op == "Mul" ? x * y : x / y);
    }
  }
  return out;
}

// Where(cond, x, y): x where cond holds, else y, with broadcasting.
Array fold_where(const std::vector<const Array*>& inputs) {
  const Array& c = need(inputs, 0, "condition");
  const Array& x = need(inputs, 1, "X");
  const Array& y = need(inputs, 2, "Y");
  // The result has a single type, while its elements can come from either input.
  if (x.integer != y.integer) throw NodeFault("X and Y of different types");
  const std::size_t rank = std::max({c.dims.size(), x.dims.size(), y.dims.size()});
  auto padded = [rank](const std::vector<std::int64_t>& d) {
    std::vector<std::int64_t> p(rank - d.size(), 1);
    p.insert(p.end(), d.begin(), d.end());
    return p;
  };
  // All three inputs broadcast together, the condition included: {2, 1}, {3} and a scalar give {2,
  // 3}.
  const std::vector<std::int64_t> dc = padded(c.dims), dx = padded(x.dims), dy = padded(y.dims);
  std::vector<std::int64_t> dims(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t n = std::max({dc[i], dx[i], dy[i]});
    for (std::int64_t d : {dc[i], dx[i], dy[i]}) {
      if (d != n && d != 1) throw NodeFault("shapes do not broadcast");
    }
    dims[i] = n;
  }
  const std::int64_t count = checked_count(dims);
  const std::vector<std::int64_t> sc = strides_of(dc), sx = strides_of(dx), sy = strides_of(dy), so = strides_of(dims);
  Array out;
  out.dims = dims;
  out.integer = x.integer;
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t rest = i, ic = 0, ix = 0, iy = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      const std::int64_t index = rest / so[d];
      rest %= so[d];
      ic += (dc[d] == 1 ? 0 : index) * sc[d];
      ix += (dx[d] == 1 ? 0 : index) * sx[d];
      iy += (dy[d] == 1 ? 0 : index) * sy[d];
    }
    const bool pick_x = c.real(static_cast<std::size_t>(ic)) != 0.0;
    const Array& from = pick_x ? x : y;
    // Each input has its own offset, so the position must be chosen together with the array it
    // belongs to.
    const auto at = static_cast<std::size_t>(pick_x ? ix : iy);
    if (out.integer) out.ints.push_back(from.ints[at]);
    else out.reals.push_back(from.reals[at]);
  }
  return out;
}

}  // namespace

// Returns -1 for a negative dimension or when the non-zero ones multiply to more than `limit`, 0
// for an empty shape and 1 for a scalar. `limit` must not be negative.
std::int64_t element_count(const std::vector<std::int64_t>& dims, std::int64_t limit) {
  // The non-zero dimensions are held to the limit too, so that no part of a
  // shape (an outer loop count) can be huge while the whole is empty.
  std::int64_t count = 1;
  bool empty = false;
  for (std::int64_t d : dims) {
    if (d < 0) return -1;
    if (d == 0) {
      // Noted rather than returned at once, so that the dimensions after the 0 are still checked.
      empty = true;
      continue;
    }
    // Compares by division so that the product is not formed when it would be too large. With a
    // limit of 16 and {4, 5}, 4 > 16 / 5 = 3 gives -1.
    if (count > limit / d) return -1;
    count *= d;
  }
  return empty ? 0 : count;
}

// The pointer leads into `node` and lasts no longer than it. Only the name is compared, not the
// kind of value the attribute holds.
const ::onnx::AttributeProto* find_attribute(const ::onnx::NodeProto& node, const std::string& name) {
  for (const auto& attribute : node.attribute()) {
    if (attribute.name() == name) return &attribute;
  }
  return nullptr;
}

// The fallback stands for an absent attribute; one that is present wins, even with the value 0.
std::int64_t int_attribute(const ::onnx::NodeProto& node, const std::string& name, std::int64_t fallback) {
  const auto* a = find_attribute(node, name);
  return a ? a->i() : fallback;
}

float float_attribute(const ::onnx::NodeProto& node, const std::string& name, float fallback) {
  const auto* a = find_attribute(node, name);
  return a ? a->f() : fallback;
}

// An absent attribute and an empty list look the same to the caller. Transpose and Squeeze treat
// both as a request for their default.
std::vector<std::int64_t> ints_attribute(const ::onnx::NodeProto& node, const std::string& name) {
  const auto* a = find_attribute(node, name);
  if (!a) return {};
  return {a->ints().begin(), a->ints().end()};
}

std::string string_attribute(const ::onnx::NodeProto& node, const std::string& name, const std::string& fallback) {
  const auto* a = find_attribute(node, name);
  return a ? a->s() : fallback;
}

// Reads a tensor from its raw bytes or from the typed field for its element type, and insists that
// the number of values matches the shape exactly. Real types end up as doubles and integer types
// and bool as 64-bit integers.
Array tensor_to_array(const ::onnx::TensorProto& tensor) {
  if (tensor.data_location() == ::onnx::TensorProto::EXTERNAL) throw NodeFault("tensor " + tensor.name() + " has external data");
  Array out;
  out.dims.assign(tensor.dims().begin(), tensor.dims().end());
  const std::int64_t count = checked_count(out.dims);
  const auto n = static_cast<std::size_t>(count);
  const std::string& raw = tensor.raw_data();
  // Presence decides, not length: a tensor without elements may have raw bytes that are present
  // but empty.
  const bool has_raw = tensor.has_raw_data();
  const int type = tensor.data_type();
  auto wrong_size = [&](std::size_t have) {
    return NodeFault("tensor " + tensor.name() + " has " + std::to_string(have) + " values, its shape " +
                     dims_text(out.dims) + " needs " + std::to_string(n));
  };
  // The size is tested before any byte is read, so `convert` can take `width` bytes without
  // checking. ONNX stores raw data in little-endian order and the bytes are copied unchanged,
  // which suits a little-endian host.
  auto from_raw = [&](std::size_t width, auto convert) {
    if (raw.size() != n * width) throw wrong_size(raw.size() / width);
    for (std::size_t i = 0; i < n; ++i) convert(raw.data() + i * width);
  };
  switch (type) {
    case kFloat:
    case kDouble:
      if (has_raw) {
        from_raw(type == kFloat ? 4 : 8, [&](const char* p) {
          if (type == kFloat) {
            float v;
            // Copied rather than read through a cast pointer, since the raw bytes need not be
            // aligned for the type.
            std::memcpy(&v, p, 4);
            out.reals.push_back(v);
          } else {
            double v;
            std::memcpy(&v, p, 8);
            out.reals.push_back(v);
          }
        });
      } else if (type == kFloat) {
        if (static_cast<std::size_t>(tensor.float_data_size()) != n) throw wrong_size(tensor.float_data_size());
        out.reals.assign(tensor.float_data().begin(), tensor.float_data().end());
      } else {
        if (static_cast<std::size_t>(tensor.double_data_size()) != n) throw wrong_size(tensor.double_data_size());
        out.reals.assign(tensor.double_data().begin(), tensor.double_data().end());
      }
      return out;
    case kInt64:
      out.integer = true;
      if (has_raw) {
        from_raw(8, [&](const char* p) {
          std::int64_t v;
          std::memcpy(&v, p, 8);
          out.ints.push_back(v);
        });
      } else {
        if (static_cast<std::size_t>(tensor.int64_data_size()) != n) throw wrong_size(tensor.int64_data_size());
        out.ints.assign(tensor.int64_data().begin(), tensor.int64_data().end());
      }
      return out;
    case kInt32:
    case kInt16:
    case kUint16:
    case kInt8:
    case kUint8:
    case kBool: {
      out.integer = true;
      const std::size_t width = type == kInt32 ? 4 : (type == kInt16 || type == kUint16) ? 2 : 1;
      if (has_raw) {
        from_raw(width, [&](const char* p) {
          std::int64_t v = 0;
          // Going through a variable of the stored width gives the right extension to 64 bits: the
          // byte 0xFF is -1 as int8 and 255 as uint8.
          if (type == kInt32) { std::int32_t x; std::memcpy(&x, p, 4); v = x; }
          else if (type == kInt16) { std::int16_t x; std::memcpy(&x, p, 2); v = x; }
          else if (type == kUint16) { std::uint16_t x; std::memcpy(&x, p, 2); v = x; }
          else if (type == kInt8) { v = static_cast<std::int8_t>(*p); }
          else { v = static_cast<std::uint8_t>(*p); }
          out.ints.push_back(v);
        });
      } else {
        // ONNX keeps all these smaller integer types, and bool, in int32_data when there are no
        // raw bytes.
        if (static_cast<std::size_t>(tensor.int32_data_size()) != n) throw wrong_size(tensor.int32_data_size());
        out.ints.assign(tensor.int32_data().begin(), tensor.int32_data().end());
      }
      return out;
    }
    default:
      throw NodeFault("tensor " + tensor.name() + " of element type " + std::to_string(type) + " is not supported");
  }
}

// This list and the branches of fold_node have to change together. A name added here without a
// branch there falls through to fold_arithmetic, which treats whatever it does not recognise as a
// division.
bool is_foldable(const std::string& op_type) {
  static const char* const kFoldable[] = {"Constant", "ConstantOfShape", "Shape", "Gather", "Concat", "Reshape",
                                          "Slice", "Transpose", "Cast", "Unsqueeze", "Squeeze", "Identity",
                                          "Add", "Sub", "Mul", "Div", "Neg", "Not", "Equal", "Less",
                                          "Greater", "LessOrEqual", "GreaterOrEqual", "And", "Or", "Where"};
  for (const char* name : kFoldable) {
    if (op_type == name) return true;
  }
  return false;
}

// Meant for operators that is_foldable accepts. `opset` matters just to Unsqueeze and Squeeze, and
// inputs that an operator cannot do without go through need(), so a missing one is named in the
// fault.
Array fold_node(const ::onnx::NodeProto& node, const std::vector<const Array*>& inputs, int opset) {
  const std::string& op = node.op_type();
  if (op == "Constant") return fold_constant(node);
  if (op == "ConstantOfShape") return fold_constant_of_shape(node, need(inputs, 0, "shape"));
  if (op == "Shape") return fold_shape(node, need(inputs, 0, "data"));
  if (op == "Gather") return fold_gather(node, need(inputs, 0, "data"), need(inputs, 1, "indices"));
  if (op == "Concat") return fold_concat(node, inputs);
  if (op == "Reshape") return fold_reshape(node, need(inputs, 0, "data"), need(inputs, 1, "shape"));
  if (op == "Slice") return fold_slice(inputs);
  if (op == "Transpose") return fold_transpose(node, need(inputs, 0, "data"));
  if (op == "Cast") return fold_cast(node, need(inputs, 0, "input"));
  if (op == "Unsqueeze") return fold_unsqueeze(node, inputs, opset);
  if (op == "Squeeze") return fold_squeeze(node, inputs, opset);
  if (op == "Identity") return need(inputs, 0, "input");
  if (op == "Where") return fold_where(inputs);
  return fold_arithmetic(op, inputs);
}

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
