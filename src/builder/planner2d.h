// The 2-D declarations' shared steps (conv2d, pool2d, mean): a friend of
// GraphBuilder, so that the element-wise Adds, which the public calls do not
// offer, can be planned on its state. Every public call that uses these runs
// them on a copy of the builder and keeps the copy only when all succeeded.
#pragma once

#include "builder/builder_state.h"

#include <string>
#include <vector>

namespace quorvex {
namespace builder {

struct FrameShape {
  int positions = 1;
  int channels = 1;
  float scale = 0.0f;
};

// One frame tap of a kernel: its index along frames and the frame it reads.
struct FrameTap {
  int a = 0;
  Tensor frame;
};

// One input of an element-wise sum: positions [position, position + n) of a
// one-frame tensor, times a weight per (logical) channel.
struct Operand {
  std::string tensor;
  int position = 0;
  float scale = 0.0f;
  std::vector<float> weight;
};

// Name of frame k of a map made by `name`.
std::string frame_name(const std::string& name, int k);

struct Planner2d {
  static BuilderState& state(GraphBuilder& b) { return checked(b.m_state); }
  static const BuilderState& state(const GraphBuilder& b) { return checked(b.m_state); }

  static FrameShape shape_of(const GraphBuilder& b, const std::string& op, const Map& map);
  static FrameShape shape_of(const GraphBuilder& b, const std::string& op, const Tensor& frame);
  static void check(const std::string& name, const Conv2d& c, int in_channels);
  static float partial_scale(const Conv2d& c);
  static bool depthwise(const Conv2d& c, int in_channels);
  static Tensor padded_frame(GraphBuilder& b, const std::string& name, const Tensor& frame, int before, int after);
  // A frame of one position widened to a multiple of 32 channels (the copy
  // history() and the convolutions widen it by), so that shifted views of
  // its delayed copies start at 64-byte boundaries; others as they are.
  static Tensor aligned_frame(GraphBuilder& b, const Tensor& frame);
  // The output frame `out` of a kernel from its frame taps.
  static Tensor combine_taps(GraphBuilder& b, const std::string& out, const std::vector<FrameTap>& taps,
                             const Conv2d& c, const FrameShape& shape);
  static Map conv2d_frames(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                           const FrameShape& shape);
  // conv2d over a map whose positions are every S-th of its frames'.
  static Map conv2d_strided(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                            const FrameShape& shape);
  // conv2d of dilated position taps over a map of position_stride 1
  // (element-wise, not depthwise): 1-tap convolutions over shifted views.
  static Map conv2d_dilated(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                            const FrameShape& shape);
  // How position_taps reads a map: out_frames x out_positions outputs, pads
  // and position taps `unit` and `tap_step` physical positions apart, 1-tap
  // convolutions at conv_stride; check_views refuses frames whose shifted
  // views would not start at 64-byte boundaries.
  struct PositionTaps {
    int out_frames = 0, out_positions = 0, unit = 1, tap_step = 1, conv_stride = 1;
    bool check_views = false;
  };
  // The kernel as 1-tap convolutions over shifted views of each padded
  // frame, summed (with the bias and the activation) by Adds.
  static Map position_taps(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                           const FrameShape& shape, const PositionTaps& taps);
  // The same kernel with its position taps dense (zeros between them);
  // refused when its span exceeds the `positions` and pads it reads.
  static Conv2d dense_positions(const std::string& name, const Conv2d& c, int in_channels, int positions);
  // The map's own positions (Map::positions with a stride, else the frames').
  static int logical_positions(const Map& map, const FrameShape& shape);
  // The frame taps of a stream kernel: the frame itself and links of a
  // delay chain name + ".hist".
  static std::vector<FrameTap> stream_taps(GraphBuilder& b, const std::string& name, const Tensor& frame,
                                           int kernel_frames, int dilation);

  // Accelerator-only: sum of weighted operands (+ bias per channel) into
  // `out`, n positions each (the positions of `out`: those of the first
  // operand's source minus its largest position offset), through a chain of
  // Adds at `partial_scale`, the last one at `out_scale` with `act` in its
  // table when the table has three segments (Identity, Relu, Clip), else
  // followed by an activation step.
  static Tensor weighted_sum(GraphBuilder& b, const std::string& out, const std::vector<Operand>& terms,
                             const std::vector<float>& bias, float partial_scale, float out_scale, const ActSpec& act);
  static Tensor weighted_sum(GraphBuilder& b, const std::string& out, const std::vector<Operand>& terms,
                             const std::vector<float>& bias, int positions, float partial_scale, float out_scale,
                             const ActSpec& act);
  // Pooling over given frame taps (frame or stream mode).
  static Tensor pool_taps(GraphBuilder& b, const std::string& out, const std::vector<FrameTap>& taps,
                          const Pool2d& pool, const FrameShape& shape);
  static void check(const std::string& name, const Pool2d& pool);
  // One accelerator Add: act(w0 x o0 + bias + w1 x o1) into `out` of
  // `positions` positions at `out_scale`; the act must give a three-segment
  // table.
  static Tensor weighted_add(GraphBuilder& b, const std::string& out, const Operand& o0, const Operand& o1,
                             const std::vector<float>& bias, int positions, float out_scale, const ActSpec& act);
  // The element-wise maximum of the operands (unit weights; each at the
  // position offset it names, `positions` positions), at `scale`: with
  // `elementwise` accelerator-only Adds over views, otherwise convolutions
  // and Adds that both wares run (operands then at position 0, whole
  // tensors).
  static Tensor max_of(GraphBuilder& b, const std::string& out, const std::vector<Operand>& terms, int positions,
                       float scale, bool elementwise);
  // A 1 x 1 convolution with one weight per channel (diagonal), kernel
  // `kernel` taking tap `tap`, stride `stride`: selections and negations.
  static Tensor diagonal_conv(GraphBuilder& b, const std::string& out, const Tensor& src, float weight, int kernel,
                              int tap, int stride, float out_scale, Act act = Act::Identity);
};

}  // namespace builder
}  // namespace quorvex
