// The maps' reader: ONNX nodes into the nodes over maps of map_ir.h.
#pragma once

#include "map_ir.h"

#include "fold.h"

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {
namespace maps {

[[noreturn]] void refuse_node(const ::onnx::NodeProto& node, const std::string& what);

std::vector<std::int64_t> ints_attr(const ::onnx::NodeProto& node, const std::string& name);

float float_attr(const ::onnx::NodeProto& node, const std::string& name, float fallback);

// Reads the graph into nodes over maps.
class MapParser {
 public:
  MapParser(const ::onnx::ModelProto& model, const ImportOptions& options) : m_model(model), m_options(options) {}

  MNet run();

 private:
  Array constant(const ::onnx::TensorProto& t) {
    try {
      return tensor_to_array(t);
    } catch (const std::exception& e) {
      throw ImportError("initializer '" + t.name() + "': " + e.what());
    }
  }

  int add_value(MValue v) {
    m_net.values.push_back(v);
    const int index = static_cast<int>(m_net.values.size()) - 1;
    m_values[v.name] = index;
    return index;
  }

  int value_of(const ::onnx::NodeProto& n, int i) {
    const auto found = m_values.find(n.input(i));
    if (found == m_values.end()) refuse_node(n, "input '" + n.input(i) + "' is not a run-time tensor of the map");
    return found->second;
  }

  const Array* const_of(const ::onnx::NodeProto& n, int i) {
    if (i >= n.input_size() || n.input(i).empty()) return nullptr;
    const auto found = m_consts.find(n.input(i));
    return found == m_consts.end() ? nullptr : &found->second;
  }

  const Array& needed_const(const ::onnx::NodeProto& n, int i, const char* what) {
    const Array* a = const_of(n, i);
    if (a == nullptr) refuse_node(n, std::string(what) + " must be a constant");
    return *a;
  }

  MNode node_of(const ::onnx::NodeProto& n, Kind kind) {
    MNode m;
    m.kind = kind;
    m.node = n.name().empty() ? n.output(0) : n.name();
    m.op_type = n.op_type();
    return m;
  }

  int push(MNode m, const ::onnx::NodeProto& n, MValue out);

  // 2-D window attributes: kernel, strides, pads, dilations for a rank-1 (W
  // only) or rank-2 (H, W) window.
  void window(const ::onnx::NodeProto& n, MNode& m, const std::vector<std::int64_t>& kernel);

  void read(const ::onnx::NodeProto& n);

  int root(int v) const {
    auto found = m_alias.find(v);
    while (found != m_alias.end()) {
      v = found->second;
      found = m_alias.find(v);
    }
    return v;
  }

  // The reader of a node's output when it is the only one.
  MNode* sole_reader(int value);

  void replace(int from, int to);

  // Pads into the Conv or AveragePool after them; BatchNormalization and
  // activations into the Conv or Gemm before them.
  void fold();

  const ::onnx::ModelProto& m_model;
  const ImportOptions& m_options;
  int m_opset = 13;
  MNet m_net;
  std::map<std::string, Array> m_consts;
  std::map<std::string, int> m_values;
  std::map<int, int> m_alias;  // a flattened value -> the map it shows
};

}  // namespace maps
}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
