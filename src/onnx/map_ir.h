// The form the maps' lowering takes a net read over maps in (see
// map_import.h): values over (C, H, W), the nodes over them, and what its
// float reference (map_reference.cpp) and lowering (map_lower.cpp) share.
#pragma once

#include "map_import.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvex {
namespace onnx {
namespace detail {
namespace maps {

using builder::Act;

constexpr std::int64_t kMaxElements = std::int64_t{1} << 24;
// Largest map: its rows along H (each a frame of its own in frame mode) and values.
constexpr int kMaxFrames = 512;
constexpr std::int64_t kMaxValueElements = std::int64_t{1} << 22;
// Most multiply-adds one node may take in the float reference.
constexpr double kMaxNodeWork = 1e9;

enum class Kind { Conv, Act, MaxPool, AvgPool, Mean, MeanH, MeanW, MaxW, Add, Gemm };

struct MValue {
  std::string name;   // the ONNX tensor's name
  int c = 0;          // channels
  int h = 1;          // rows along H (W, time, is the net's input_w)
  bool flat = false;  // (1, C x H x W) after a Flatten
  int tail = 0;       // zeros after the flattened values (a Pad)
};

struct MNode {
  Kind kind = Kind::Conv;            // what the node computes
  std::string node;                  // the ONNX node's name (its first output's when it has none)
  std::string op_type;               // the ONNX operator it was read from
  std::vector<int> in;               // the values it reads (indices into MNet::values)
  int out = -1;                      // the value it writes
  int oc = 0;                        // output channels (Gemm: outputs; pools: the channels)
  int ic = 0;                        // input channels (Gemm: the values it reads)
  int kh = 1;                        // kernel along H
  int kw = 1;                        // kernel along W
  int sh = 1;                        // stride along H
  int sw = 1;                        // stride along W
  int dh = 1;                        // dilation along H
  int dw = 1;                        // dilation along W
  int group = 1;                     // the Conv's groups
  int h0 = 0;                        // zeros before H
  int w0 = 0;                        // zeros before W
  int h1 = 0;                        // zeros after H
  int w1 = 0;                        // zeros after W
  std::vector<double> weights;       // Conv: [o][i / group][kh][kw]; Gemm: [o][n]
  std::vector<double> bias;          // one per output channel, or none
  Act act = Act::Identity;           // the activation applied to the result
  double slope = 0.0;                // LeakyRelu's negative slope
  double cmin = 0.0;                 // Clip's lower bound
  double cmax = 0.0;                 // Clip's upper bound
  bool dead = false;                 // neither evaluated nor lowered
};

struct MNet {
  std::vector<MValue> values;  // every value, indexed by the nodes
  std::vector<MNode> nodes;    // in the graph's order
  int input = -1;              // the graph input's value
  int input_w = 0;             // the model's W (0: dynamic)
  std::vector<int> outputs;    // the graph outputs' values
  bool input_3d = false;       // (1, H, W) unsqueezed, or (1, C, L)
  std::map<int, int> alias;    // a flattened value -> the value it shows
};

// A value at run time: c x h x w in that order, or flat.
struct Map3 {
  int c = 0;              // channels
  int h = 1;              // rows along H
  int w = 1;              // positions along W
  std::vector<double> v;  // c x h x w values
  double at(int ch, int y, int x) const {
    if (y < 0 || y >= h || x < 0 || x >= w) return 0.0;
    return v[(static_cast<std::size_t>(ch) * h + y) * w + x];
  }
};

struct Evaluation {
  std::vector<Map3> values;     // per value of the net (an alias's stays empty)
  std::vector<double> acc_max;  // per node: largest |pre-activation| of a Conv or Gemm
};

[[noreturn]] void refuse_node(const MNode& node, const std::string& what);

// A net read over maps, after the rules, in this form.
MNet lowering_form(const Net& read);

// The float64 reference of the net on one input.
Evaluation evaluate(const MNet& net, const std::vector<int>& alias_root, Map3 input);

// Per value, the value it shows (itself unless flattened).
std::vector<int> alias_roots(const MNet& net);

// The net on the graph builder, with the scales the reference's ranges give.
MapImport lower_map(const MNet& net, const std::vector<int>& alias_root, const ImportOptions& options,
                    const std::vector<double>& value_max, const std::vector<double>& acc_max, bool accelerator);

}  // namespace maps
}  // namespace detail
}  // namespace onnx
}  // namespace quorvex
