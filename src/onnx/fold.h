// Constant folding: the shape and index arithmetic that exporters emit around
// Pad (PyTorch 1.13's F.pad: Constant, ConstantOfShape, Concat, Reshape,
// Slice with step -1, Transpose, Cast), plus Shape, Gather, Unsqueeze,
// Squeeze and element-wise arithmetic on constants, evaluated at import.
#pragma once

#include "ir.h"

#include <onnx/onnx_pb.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {

// A fault of one node; the parser adds the node's name and op type.
class NodeFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest constant the importer materialises, in elements.
constexpr std::int64_t kMaxConstantElements = std::int64_t{1} << 24;

// A TensorProto as an Array (float, double, int32, int64, int16, int8, uint8,
// bool); throws NodeFault for other types or a size that does not match.
Array tensor_to_array(const ::onnx::TensorProto& tensor);

// Whether `op_type` is folded when every input is a constant.
bool is_foldable(const std::string& op_type);

// Evaluates one node on constant inputs (absent optional inputs are null).
Array fold_node(const ::onnx::NodeProto& node, const std::vector<const Array*>& inputs, int opset);

// Attribute helpers shared with the parser.
const ::onnx::AttributeProto* find_attribute(const ::onnx::NodeProto& node, const std::string& name);
std::int64_t int_attribute(const ::onnx::NodeProto& node, const std::string& name, std::int64_t fallback);
float float_attribute(const ::onnx::NodeProto& node, const std::string& name, float fallback);
std::vector<std::int64_t> ints_attribute(const ::onnx::NodeProto& node, const std::string& name);
std::string string_attribute(const ::onnx::NodeProto& node, const std::string& name, const std::string& fallback);

}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
