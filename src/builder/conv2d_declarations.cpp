// 2-D convolutions over maps of frames. A frame-mode map is one tensor per
// frame; a 2-D kernel is one 1-D convolution along positions per frame tap
// (the model's own multiply-adds: no weights between the taps along frames),
// the taps of an output frame summed by Adds. In stream mode the frame taps
// are the links of one delay chain. A depthwise kernel can instead be a chain
// of the accelerator's element-wise Adds over shifted views (elementwise.cpp
// holds that primitive).
#include "builder/builder_state.h"
#include "builder/planner2d.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

constexpr const char* kNoFrames = "the map has no frames";
constexpr const char* kFramesDiffer = "the map's frames differ in positions, channels or scale";
// The text stops inside the bracket: the caller appends the tensor's name and then its own ending,
// such as "] has 4 frames". Keep the open bracket when rewording; kNotInput is completed the same
// way.
constexpr const char* kNotOneFrame = "takes frames of one time step; tensor [";
constexpr const char* kStreamStride =
    "a stream runs at the frame rate: stride_frames must be 1 (multiply the dilation_frames of the later "
    "kernels by the stride instead)";
// Raised where not one frame tap of an output frame lands on a frame of the map. The kernel
// fitting the padded map does not exclude this: with kernel_frames 1 and pad_frames_before 1,
// output frame 0 reads frame -1 alone.
constexpr const char* kOnlyPadding = "an output frame would see padding only";
constexpr const char* kPositionsDoNotFit = "the map's positions do not fit its frames";
constexpr const char* kNotInput = "frames() takes a graph input; tensor [";
// The CPU's selection weights where the input arrives, over all its frames.
constexpr double kMaxSelectionWeights = 67108864.0;

// The initialiser is positional, so its order has to follow the field order of ActSpec. The
// parameters are all floats, and a reordering there would still compile while swapping, say,
// clip_min and negative_slope.
ActSpec act_spec(const Conv2d& c) {
  return ActSpec{c.activation, c.negative_slope, c.clip_min, c.clip_max, c.elu_alpha, c.hard_alpha, c.hard_beta};
}

// The same parameters as act_spec, in the form GraphBuilder::activation takes. A parameter added
// to Conv2d has to be carried here, in act_spec and in the copies into Conv made by combine_taps
// and gathered_conv.
ActParams act_params(const Conv2d& c) {
  ActParams p;
  p.negative_slope = c.negative_slope;
  p.clip_min = c.clip_min;
  p.clip_max = c.clip_max;
  p.elu_alpha = c.elu_alpha;
  p.hard_alpha = c.hard_alpha;
  p.hard_beta = c.hard_beta;
  return p;
}

}  // namespace

// Names output frame k: frame_name("c1", 2) gives "c1.t2". Declaring and looking up both go
// through it: frames() commits its tensors first and then fetches their handles by building the
// same names again.
std::string frame_name(const std::string& name, int k) { return name + ".t" + std::to_string(k); }

// Takes the shape of frame 0 and requires the others to match it, because the callers go on to use
// one shape for the whole map. The positions returned are those the tensors declare; for a strided
// map, logical_positions gives the count the kernel works on.
FrameShape Planner2d::shape_of(const GraphBuilder& b, const std::string& op, const Map& map) {
  const BuilderState& st = state(b);
  if (map.frames.empty()) refuse(operator_prefix(op), kNoFrames);
  FrameShape shape;
  for (std::size_t k = 0; k < map.frames.size(); ++k) {
    const FrameShape one = shape_of(b, op, map.frames[k]);
    if (k == 0) shape = one;
    // The scale is compared exactly, with no tolerance: the planner later works with frame 0's
    // shape as if it were that of every frame.
    if (one.positions != shape.positions || one.channels != shape.channels || one.scale != shape.scale)
      refuse(operator_prefix(op), kFramesDiffer);
  }
  // A stride of positions must name positions inside the frames.
  if (map.position_stride < 1) refuse(operator_prefix(op), "the map's position_stride must be at least 1");
  // The last logical position sits at (positions - 1) x position_stride, so 4 positions at stride
  // 3 need frames of at least 3 x 3 + 1 = 10. The product is formed in 64 bits to keep large
  // settings from overflowing. At stride 1 map.positions is not consulted.
  if (map.position_stride > 1 &&
      (map.positions < 1 || static_cast<long long>(map.positions - 1) * map.position_stride + 1 > shape.positions))
    refuse(operator_prefix(op), kPositionsDoNotFit);
  (void)st;
  return shape;
}

// Accepts a tensor of one time step and reports its logical channels, without the padded ones,
// together with the scale of its accelerator descriptor. Unknown names and constants are already
// refused by source_tensor.
FrameShape Planner2d::shape_of(const GraphBuilder& b, const std::string& op, const Tensor& frame) {
  const PlannedTensor& t = source_tensor(state(b), op, frame);
  if (t.dims.frames != 1)
    refuse(operator_prefix(op), std::string(kNotOneFrame) + t.name + "] has " + std::to_string(t.dims.frames) +
                                    " frames");
  return FrameShape{t.dims.positions, t.dims.channels, t.gna2.scale_factor};
}

// Checks the settings by themselves, before anything is declared; whether the kernel fits the map
// is left to the callers, which know the padded sizes. It has to run before dense_positions and
// the planners, since they divide by groups and the strides and index the weights without further
// checks.
void Planner2d::check(const std::string& name, const Conv2d& c, int in_channels) {
  const std::string prefix = operator_prefix(name);
  if (c.out_channels < 1) refuse(prefix, "out_channels must be at least 1");
  // The test for groups below 1 comes first so that the two remainders never divide by zero. Both
  // channel counts must divide evenly, because the grouped loops later use in / groups and out /
  // groups as exact block sizes.
  if (c.groups < 1 || in_channels % c.groups != 0 || c.out_channels % c.groups != 0)
    refuse(prefix, "groups must be at least 1 and divide in_channels (" + std::to_string(in_channels) +
                       ") and out_channels");
  if (c.kernel_frames < 1 || c.kernel_positions < 1) refuse(prefix, "kernels must be at least 1");
  if (c.stride_frames < 1 || c.stride_positions < 1) refuse(prefix, "strides must be at least 1");
  if (c.dilation_frames < 1) refuse(prefix, "dilation_frames must be at least 1");
  if (c.dilation_positions < 1) refuse(prefix, "dilation_positions must be at least 1");
  if (c.pad_frames_before < 0 || c.pad_frames_after < 0 || c.pad_positions_before < 0 || c.pad_positions_after < 0)
    refuse(prefix, "paddings must not be negative");
  // The expected order is output channel, input channel within the group, frame tap, position tap,
  // the last running fastest. A depthwise 3 x 3 kernel on 8 channels therefore holds 8 x 1 x 3 x 3
  // = 72 values. The factors are widened to size_t before multiplying.
  const std::size_t expected = static_cast<std::size_t>(c.out_channels) *
                               static_cast<std::size_t>(in_channels / c.groups) *
                               static_cast<std::size_t>(c.kernel_frames) * static_cast<std::size_t>(c.kernel_positions);
  if (c.weights.size() != expected) {
    std::ostringstream text;
    text << "weights must hold out_channels x in_channels / groups x kernel_frames x kernel_positions values ("
         << expected << "), got " << c.weights.size();
    refuse(prefix, text.str());
  }
  if (!c.bias.empty() && c.bias.size() != static_cast<std::size_t>(c.out_channels))
    refuse(prefix, "bias must be empty or hold out_channels values");
  check_scale(prefix, "out_scale", c.out_scale);
  if (c.partial_scale.is_set()) check_scale(prefix, "partial_scale", c.partial_scale);
}

// The scale of the intermediate sums. Without an explicit setting it is half the output's: an
// out_scale of 512 gives partials at 256, where the same integers reach twice the real range,
// leaving room for partial sums larger than the final output.
float Planner2d::partial_scale(const Conv2d& c) {
  return c.partial_scale.is_set() ? c.partial_scale.value : c.out_scale.value / 2.0f;
}

// Needs one output per input channel. A kernel with a channel multiplier, such as 8 groups with 16
// outputs, does not count and takes the general convolution route.
bool Planner2d::depthwise(const Conv2d& c, int in_channels) {
  return c.groups == in_channels && c.out_channels == in_channels;
}

// Without padding the frame itself is returned and no operator is planned, so a tensor called
// `name` exists only when there is something to pad. Callers must use the returned handle instead
// of looking the name up.
Tensor Planner2d::padded_frame(GraphBuilder& b, const std::string& name, const Tensor& frame, int before, int after) {
  if (before == 0 && after == 0) return frame;
  return b.pad(name, frame, before, after);
}

// Widens only a frame of one time step and one position. Other frames come back unchanged, and
// combine_taps then decides by their declared width whether the element-wise route is open.
Tensor Planner2d::aligned_frame(GraphBuilder& b, const Tensor& frame) {
  BuilderState& st = state(b);
  const PlannedTensor& s = st.tensors[st.index.at(frame.name)];
  if (s.dims.frames != 1 || s.dims.positions != 1 || s.physical.channels % kGnaInputChannelGroup == 0) return frame;
  Declaration d;
  // widened_source returns the name of an existing widened copy where there is one, and otherwise
  // plans the copy into d. The commit can grow the tensor list that s refers into, so s is not
  // touched after it and the result is looked up by name.
  const std::string wide = widened_source(st, s, d);
  commit(st, std::move(d));
  return handle_of(st.tensors[st.index.at(wide)]);
}

// Turns the taps of one output frame into the tensor `out` by one of three routes: an element-wise
// weighted sum over shifted views, a single convolution that does everything, or one convolution
// per tap followed by a chain of sums. Callers pass at least one tap, with positions already
// padded and position dilation already expanded.
Tensor Planner2d::combine_taps(GraphBuilder& b, const std::string& out, const std::vector<FrameTap>& taps,
                               const Conv2d& c, const FrameShape& shape) {
  const int in = shape.channels;
  // Shifted views start at 64-byte boundaries only: frames of a multiple of
  // 32 declared channels.
  bool aligned = true;
  for (const FrameTap& tap : taps)
    aligned = aligned && state(b).tensors[state(b).index.at(tap.frame.name)].physical.channels % kGnaInputChannelGroup == 0;
  // A sum of taps is read by further operators: a frame of several
  // positions that is not a multiple of 32 channels wide could not be
  // widened on the accelerator afterwards (a sum has no filter bank to pad
  // later), so the convolutions declare their outputs wide from here on. A
  // single tap's convolution is padded later if a reader needs it.
  if (c.out_channels % kGnaInputChannelGroup != 0 && taps.size() > 1) state(b).pads_channels = true;
  // The element-wise route multiplies each channel by its own weight, so it needs a depthwise
  // kernel. It also needs a position stride of 1 and aligned frames, since each position tap is a
  // view shifted by whole positions. If one condition fails, the convolutions below compute the
  // kernel instead.
  if (c.elementwise && depthwise(c, in) && c.stride_positions == 1 && aligned) {
    std::vector<Operand> terms;
    for (const FrameTap& tap : taps)
      for (int p = 0; p < c.kernel_positions; ++p) {
        // One operand per pair of frame tap and position tap, so a 3 x 3 kernel with all its frame
        // taps present makes 9 terms. `position` is where the shifted view starts.
        Operand o;
        o.tensor = tap.frame.name;
        o.position = p;
        o.scale = tap.frame.scale;
        o.weight.resize(static_cast<std::size_t>(in));
        // A depthwise kernel has one input channel per group, so that dimension drops out of the
        // index. With 2 frame taps and 3 position taps, channel 1, tap 1, position 2 is at (1 x 2
        // + 1) x 3 + 2 = 11. The index uses tap.a, the tap's place in the kernel, because taps
        // over padding frames are missing from the list.
        for (int ch = 0; ch < in; ++ch)
          o.weight[static_cast<std::size_t>(ch)] =
              c.weights[(static_cast<std::size_t>(ch) * c.kernel_frames + tap.a) * c.kernel_positions + p];
        terms.push_back(std::move(o));
      }
    const ActSpec act = act_spec(c);
    return weighted_sum(b, out, terms, c.bias, partial_scale(c), c.out_scale.value, act);
  }

  const int per_group_in = in / c.groups, per_group_out = c.out_channels / c.groups;
  const bool single = taps.size() == 1;
  std::vector<Tensor> parts;
  for (std::size_t t = 0; t < taps.size(); ++t) {
    const FrameTap& tap = taps[t];
    Conv conv;
    conv.out_channels = c.out_channels;
    conv.kernel = c.kernel_positions;
    conv.stride = c.stride_positions;
    // The convolution gets a full, ungrouped filter bank that starts at zero. The loops below fill
    // in only the blocks belonging to a group, so the channels of other groups contribute nothing.
    conv.weights.assign(static_cast<std::size_t>(c.out_channels) * static_cast<std::size_t>(in) *
                            static_cast<std::size_t>(c.kernel_positions),
                        0.0f);
    // A grouped kernel is block-diagonal over the frame's channels.
    for (int o = 0; o < c.out_channels; ++o) {
      // With 4 inputs, 8 outputs and 2 groups, filter 5 belongs to group 5 / 4 = 1 and reads input
      // channels 1 x 2 + 0 and 1 x 2 + 1, that is 2 and 3.
      const int g = o / per_group_out;
      for (int i = 0; i < per_group_in; ++i)
        for (int p = 0; p < c.kernel_positions; ++p)
          conv.weights[(static_cast<std::size_t>(o) * in + static_cast<std::size_t>(g * per_group_in + i)) *
                           c.kernel_positions +
                       p] = c.weights[((static_cast<std::size_t>(o) * per_group_in + i) * c.kernel_frames + tap.a) *
                                          c.kernel_positions +
                                      p];
    }
    // The parts are summed, so the bias may enter only once. It goes with the first tap present,
    // which need not be kernel tap 0 when the leading taps fall on padding.
    if (t == 0) conv.bias = c.bias;
    // A single tap applies the activation inside its convolution. Several taps must stay linear
    // until they are summed, because activating each part and then adding gives another result
    // than activating the sum.
    conv.activation = single ? c.activation : Act::Identity;
    conv.negative_slope = c.negative_slope;
    conv.clip_min = c.clip_min;
    conv.clip_max = c.clip_max;
    conv.elu_alpha = c.elu_alpha;
    conv.hard_alpha = c.hard_alpha;
    conv.hard_beta = c.hard_beta;
    // A lone convolution writes the final output and takes its scale; the parts of a longer sum
    // are kept at the partial scale.
    conv.out_scale = single ? c.out_scale : Scale(partial_scale(c));
    // Parts are named after the kernel tap and not after their place in the list: if tap 0 falls
    // on padding, the first part is "out.1".
    parts.push_back(b.conv1d(single ? out : out + "." + std::to_string(tap.a), tap.frame, conv));
  }
  if (single) return parts[0];
  Tensor acc = parts[0];
  const bool identity = c.activation == Act::Identity;
  // On the accelerator alone, the last sum applies a Relu or Clip in its
  // own table instead of a 1 x 1 activation step after it.
  const bool fused = c.elementwise && (c.activation == Act::Clip || (c.activation == Act::Relu && c.negative_slope == 0.0f));
  // Here there are at least two parts, so the loop always reaches a last sum, and in the fused
  // case it returns from there.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (last && fused) {
      // Unit weights for each channel make weighted_add a plain sum of the two tensors. The bias
      // passed is empty, since the first convolution has already added it.
      auto operand = [](const Tensor& t) {
        Operand o;
        o.tensor = t.name;
        o.scale = t.scale;
        o.weight.assign(static_cast<std::size_t>(t.dims.channels), 1.0f);
        return o;
      };
      return weighted_add(b, out, operand(acc), operand(parts[i]), {}, acc.dims.positions, c.out_scale.value,
                          act_spec(c));
    }
    AddSpec sum_settings;
    // The tensor `out` must be written by the final step. Three taps with Identity give "out.s1"
    // and then `out` at the output scale; with Sigmoid they give "out.s1" and "out.s2" at the
    // partial scale, and the activation step after the loop writes `out`.
    sum_settings.out_scale = last && identity ? c.out_scale : Scale(partial_scale(c));
    acc = b.add(last && identity ? out : out + ".s" + std::to_string(i), acc, parts[i], sum_settings);
  }
  if (!identity) acc = b.activation(out, acc, c.activation, c.out_scale, act_params(c));
  return acc;
}

// Builds each output frame from the source frames its kernel touches. Padding along frames needs
// no zero tensors, as those taps are left out of the sum; padding along positions is made in the
// frames themselves, before they are read.
Map Planner2d::conv2d_frames(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                             const FrameShape& shape) {
  const int frames = static_cast<int>(src.frames.size());
  // The frames covered from the first tap to the last: 3 taps at dilation 2 span 5.
  const int span = (c.kernel_frames - 1) * c.dilation_frames + 1;
  const int padded_frames = frames + c.pad_frames_before + c.pad_frames_after;
  const int padded_positions = shape.positions + c.pad_positions_before + c.pad_positions_after;
  if (span > padded_frames || c.kernel_positions > padded_positions)
    refuse(operator_prefix(name), "the kernel is larger than the padded map");
  // The division rounds down, so trailing frames that do not fill a stride are unused. 10 frames
  // padded by 1 on both sides make 12; a span of 3 at stride 2 gives (12 - 3) / 2 + 1 = 5 output
  // frames.
  const int out_frames = (padded_frames - span) / c.stride_frames + 1;
  // Padded frames are made on first use and shared by all output frames that read them. Without
  // `made`, overlapping kernels would declare the same ".p<j>" tensor again.
  std::vector<Tensor> padded(static_cast<std::size_t>(frames));
  std::vector<bool> made(static_cast<std::size_t>(frames), false);
  Map out;
  for (int k = 0; k < out_frames; ++k) {
    std::vector<FrameTap> taps;
    for (int a = 0; a < c.kernel_frames; ++a) {
      // The source frame under tap a of output k. With stride 2, dilation 1 and one frame of
      // padding before, output 0 reads frames -1, 0 and 1, and output 1 reads 1, 2 and 3; frame -1
      // is skipped as padding.
      const int j = k * c.stride_frames + a * c.dilation_frames - c.pad_frames_before;
      if (j < 0 || j >= frames) continue;  // a zero frame adds nothing
      if (!made[static_cast<std::size_t>(j)]) {
        padded[static_cast<std::size_t>(j)] = padded_frame(b, name + ".p" + std::to_string(j), src.frames[static_cast<std::size_t>(j)],
                                                           c.pad_positions_before, c.pad_positions_after);
        made[static_cast<std::size_t>(j)] = true;
      }
      taps.push_back(FrameTap{a, padded[static_cast<std::size_t>(j)]});
    }
    if (taps.empty()) refuse(operator_prefix(name), kOnlyPadding);
    out.frames.push_back(combine_taps(b, frame_name(name, k), taps, c, shape));
  }
  return out;
}

// The number of positions the kernel sees: the map's own count when its positions are strided,
// otherwise the frames' full extent. At stride 1 map.positions may be left unset.
int Planner2d::logical_positions(const Map& map, const FrameShape& shape) {
  return map.position_stride > 1 ? map.positions : shape.positions;
}

// Reads a map whose logical positions lie position_stride apart inside its frames, without packing
// them together first. Kernel, stride and paddings are given in logical positions; the
// PositionTaps filled in below convert them to positions of the frames.
Map Planner2d::conv2d_strided(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                              const FrameShape& shape) {
  const std::string prefix = operator_prefix(name);
  const int stride = src.position_stride, logical = src.positions;
  if (!c.elementwise) refuse(prefix, "a map of strided positions is read element-wise only (Conv2d::elementwise)");
  if (logical < 1 || (logical - 1) * stride + 1 > shape.positions) refuse(prefix, kPositionsDoNotFit);
  const BuilderState& st = state(b);
  if (st.tensors[st.index.at(src.frames[0].name)].physical.channels % kGnaInputChannelGroup != 0)
    refuse(prefix, "a map of strided positions needs frames of a multiple of 32 channels");
  const int frames = static_cast<int>(src.frames.size());
  const int span = (c.kernel_frames - 1) * c.dilation_frames + 1;
  const int padded_frames = frames + c.pad_frames_before + c.pad_frames_after;
  const int padded_logical = logical + c.pad_positions_before + c.pad_positions_after;
  if (span > padded_frames || c.kernel_positions > padded_logical)
    refuse(prefix, "the kernel is larger than the padded map");
  // Each kernel position p reads physical positions (q x stride_positions +
  // p) x stride of the frame padded by the pads times the stride: a 1-tap
  // convolution at stride stride_positions x stride on a view starting at p x stride.
  PositionTaps taps;
  // For 4 logical positions at stride 3, a 3-position kernel, stride 1 and pads of 1 and 1: the
  // padded logical length is 6, giving 4 output positions. The 10-position frame is padded by 3 on
  // each side to 16, and the views start at 0, 3 and 6, each 10 long, so the last one ends exactly
  // at 16.
  taps.out_frames = (padded_frames - span) / c.stride_frames + 1;
  taps.out_positions = (padded_logical - c.kernel_positions) / c.stride_positions + 1;
  taps.unit = stride;
  taps.tap_step = stride;
  taps.conv_stride = c.stride_positions * stride;
  return position_taps(b, name, src, c, shape, taps);
}

// Rewrites a kernel dilated along positions as an equivalent dense one with zeros between the
// taps: weights w0 w1 w2 at dilation 2 become w0 0 w1 0 w2. The planners that follow then need to
// handle dilation along frames only. The weights must already have passed check, as they are read
// by computed index.
Conv2d Planner2d::dense_positions(const std::string& name, const Conv2d& c, int in_channels, int positions) {
  if (c.dilation_positions == 1) return c;
  const long long padded = static_cast<long long>(positions) + c.pad_positions_before + c.pad_positions_after;
  // Done in 64 bits and before the int span is computed, so an oversized dilation is refused here
  // and does not overflow below.
  if (static_cast<long long>(c.kernel_positions - 1) * c.dilation_positions + 1 > padded)
    refuse(operator_prefix(name), "the dilated kernel is larger than the padded map");
  Conv2d dense = c;
  const int d = c.dilation_positions, k = c.kernel_positions, span = (k - 1) * d + 1;
  // Positions run fastest in the weight order, so the kernel is a list of rows of k values, one
  // per output channel, group input and frame tap. Each row can be stretched to `span` values
  // independently of the rest.
  const std::size_t rows = static_cast<std::size_t>(c.out_channels) * static_cast<std::size_t>(in_channels / c.groups) *
                           static_cast<std::size_t>(c.kernel_frames);
  dense.kernel_positions = span;
  dense.dilation_positions = 1;
  dense.weights.assign(rows * static_cast<std::size_t>(span), 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (int p = 0; p < k; ++p)
      dense.weights[r * static_cast<std::size_t>(span) + static_cast<std::size_t>(p * d)] =
          c.weights[r * static_cast<std::size_t>(k) + static_cast<std::size_t>(p)];
  return dense;
}

// Keeps the position dilation by reading one shifted view per position tap, where dense_positions
// would lengthen the kernel with zeros. conv2d comes here for element-wise kernels that are
// dilated along positions and not depthwise.
Map Planner2d::conv2d_dilated(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                              const FrameShape& shape) {
  const std::string prefix = operator_prefix(name);
  const int frames = static_cast<int>(src.frames.size());
  const int span = (c.kernel_frames - 1) * c.dilation_frames + 1;
  const int padded_frames = frames + c.pad_frames_before + c.pad_frames_after;
  const int padded_positions = shape.positions + c.pad_positions_before + c.pad_positions_after;
  if (span > padded_frames ||
      static_cast<long long>(c.kernel_positions - 1) * c.dilation_positions + 1 > padded_positions)
    refuse(prefix, "the kernel is larger than the padded map");
  const int span_positions = (c.kernel_positions - 1) * c.dilation_positions + 1;
  // Position tap p reads positions q x stride_positions + p x dilation of
  // the padded frame: a 1-tap convolution at stride_positions on a view
  // starting at p x dilation.
  PositionTaps taps;
  // 10 positions padded by 2 and 2, a 3-tap kernel at dilation 2 and stride 1: the span is 5,
  // giving 14 - 5 + 1 = 10 output positions. The views start at 0, 2 and 4, and the last covers
  // positions 4 to 13, the end of the padded frame. `unit` is 1 because the pads already count
  // positions of the frames.
  taps.out_frames = (padded_frames - span) / c.stride_frames + 1;
  taps.out_positions = (padded_positions - span_positions) / c.stride_positions + 1;
  taps.unit = 1;
  taps.tap_step = c.dilation_positions;
  taps.conv_stride = c.stride_positions;
  taps.check_views = true;
  return position_taps(b, name, src, c, shape, taps);
}

// Shared by the strided and dilated routes. Each pair of frame tap and position tap becomes a
// shifted view, a 1-tap convolution on it and a unit-weight term; weighted_sum then adds the terms
// and applies the activation. The caller must have checked that the kernel fits, because the view
// sizes come directly from `taps`.
Map Planner2d::position_taps(GraphBuilder& b, const std::string& name, const Map& src, const Conv2d& c,
                             const FrameShape& shape, const PositionTaps& taps) {
  const std::string prefix = operator_prefix(name);
  const int frames = static_cast<int>(src.frames.size());
  const int in = shape.channels, ipg = in / c.groups, opg = c.out_channels / c.groups;
  // A view reaches just to the position the last output reads: 4 outputs at a convolution stride
  // of 3 need 3 x 3 + 1 = 10 positions. A longer view could run past the end of the padded frame
  // for the last taps.
  const int view_positions = (taps.out_positions - 1) * taps.conv_stride + 1;
  if (c.out_channels % kGnaInputChannelGroup != 0) state(b).pads_channels = true;  // sums, as in combine_taps
  std::vector<Tensor> padded(static_cast<std::size_t>(frames));
  std::vector<bool> made(static_cast<std::size_t>(frames), false);
  Map out;
  for (int k = 0; k < taps.out_frames; ++k) {
    const std::string out_name = frame_name(name, k);
    std::vector<Operand> parts;
    for (int a = 0; a < c.kernel_frames; ++a) {
      const int j = k * c.stride_frames + a * c.dilation_frames - c.pad_frames_before;
      if (j < 0 || j >= frames) continue;
      if (!made[static_cast<std::size_t>(j)]) {
        // Pads are multiplied by `unit`, since a logical position of a strided map takes up `unit`
        // positions of the frame. Each source frame is padded once, as in conv2d_frames.
        padded[static_cast<std::size_t>(j)] =
            padded_frame(b, name + ".p" + std::to_string(j), src.frames[static_cast<std::size_t>(j)],
                         c.pad_positions_before * taps.unit, c.pad_positions_after * taps.unit);
        made[static_cast<std::size_t>(j)] = true;
      }
      const Tensor& frame = padded[static_cast<std::size_t>(j)];
      for (int p = 0; p < c.kernel_positions; ++p) {
        BuilderState& mut = state(b);
        // Copied, not referenced: committing the view appends to the tensor list, which may move
        // its elements while this record is still in use.
        const PlannedTensor target = mut.tensors[mut.index.at(frame.name)];
        // Shifted views start at 64-byte boundaries only.
        if (taps.check_views && target.physical.channels % kGnaInputChannelGroup != 0)
          refuse(prefix, "dilated position taps read shifted views of frames of a multiple of 32 channels; tensor [" +
                             target.name + "] has " + std::to_string(target.physical.channels));
        const std::string view = out_name + ".v" + std::to_string(a) + "_" + std::to_string(p);
        // The view declares the target's physical channel count, not just the logical one, so that
        // its rows have the same length as the rows of the tensor it lies over.
        PlannedTensor v = activation_tensor(mut, view, Role::Activation, Dims{1, view_positions, in},
                                            target.gna2.scale_factor, target.physical.channels);
        v.alias_of = target.name;
        // The view's offset in bytes, at two bytes per value. Tap 1 with a step of 2 positions and
        // 32 declared channels starts at 1 x 2 x 32 x 2 = 128; since 32 channels fill 64 bytes,
        // whole positions stay on 64-byte boundaries.
        v.alias_gna2_bytes = p * taps.tap_step * target.physical.channels * 2;
        v.internal = true;
        Declaration d;
        d.tensors.push_back(std::move(v));
        // The view has to be committed before the convolution below, which obtains its handle by
        // name through b.tensor.
        commit(mut, std::move(d));
        Conv conv;
        conv.out_channels = c.out_channels;
        conv.kernel = 1;
        conv.stride = taps.conv_stride;
        conv.weights.assign(static_cast<std::size_t>(c.out_channels) * static_cast<std::size_t>(in), 0.0f);
        // The same block-diagonal layout as in combine_taps, with the position tap fixed at p
        // because the view's start already accounts for it. o / opg is an integer division giving
        // the group, which is then multiplied by the inputs per group.
        for (int o = 0; o < c.out_channels; ++o)
          for (int i = 0; i < ipg; ++i)
            conv.weights[static_cast<std::size_t>(o) * in + static_cast<std::size_t>(o / opg * ipg + i)] =
                c.weights[((static_cast<std::size_t>(o) * ipg + i) * c.kernel_frames + a) * c.kernel_positions + p];
        // `parts` is still empty only for the first convolution of this output frame, so the bias
        // is added once even when leading frame taps are skipped.
        if (parts.empty()) conv.bias = c.bias;
        conv.out_scale = Scale(partial_scale(c));
        const Tensor part = b.conv1d(out_name + "." + std::to_string(a) + "_" + std::to_string(p), b.tensor(view), conv);
        Operand o;
        o.tensor = part.name;
        o.scale = part.scale;
        o.weight.assign(static_cast<std::size_t>(c.out_channels), 1.0f);
        parts.push_back(std::move(o));
      }
    }
    if (parts.empty()) refuse(prefix, kOnlyPadding);
    // The bias argument is empty because the first part carries it. The activation and the output
    // scale enter only here; the convolutions are linear and at the partial scale, even when there
    // is just one term.
    out.frames.push_back(weighted_sum(b, out_name, parts, {}, taps.out_positions, partial_scale(c), c.out_scale.value,
                                      act_spec(c)));
  }
  return out;
}

// Supplies the frame taps of a stream, oldest first, from one delay chain, so the history is
// stored once however many taps read it. A kernel of one frame tap needs no chain and reads the
// frame directly.
std::vector<FrameTap> Planner2d::stream_taps(GraphBuilder& b, const std::string& name, const Tensor& frame,
                                              int kernel_frames, int dilation) {
  const int depth = (kernel_frames - 1) * dilation;
  std::vector<FrameTap> taps;
  if (depth > 0) b.delay(name + ".hist", frame, depth);
  for (int a = 0; a < kernel_frames; ++a) {
    // Tap a (oldest first) sees the frame of (kernel_frames - 1 - a) x
    // dilation steps ago: link ".d<k>" of the chain holds k - 1 steps ago.
    const int ago = (kernel_frames - 1 - a) * dilation;
    // With 3 taps at dilation 2 the depth is 4: tap 0 reads ".hist" (4 steps ago), tap 1 reads
    // ".hist.d3" (2 steps ago) and tap 2 the current frame. The oldest tap carries the chain's own
    // name and not a ".d" suffix, hence the separate case.
    const Tensor t = ago == 0 ? frame : ago == depth ? b.tensor(name + ".hist")
                                                     : b.tensor(name + ".hist.d" + std::to_string(ago + 1));
    taps.push_back(FrameTap{a, t});
  }
  return taps;
}

namespace {

// A CPU-only convolution `name` of `src` into the tensor `name` with unit
// selection weights `w` (no accelerator copy) and `out_channels` zero biases:
// exact, at the source's scale.
void plan_selection(Declaration& d, const std::string& name, const std::string& src, PlannedTensor w,
                    int out_channels, int stride, std::vector<int> paddings) {
  PlannedTensor bias;
  bias.name = name + ".b";
  bias.role = Role::Bias;
  // Only the CPU descriptor is filled in. The accelerator's stays without a shape, so on_gna2() is
  // false for this constant.
  bias.dnnl = make_descriptor(DeviceType::DNNL, {out_channels}, "c", DataType::Float32, 1.0f);
  bias.dnnl_values.assign(static_cast<std::size_t>(out_channels), 0.0f);
  PlannedOp op;
  op.kind = OpKind::Conv1D;
  op.name = name;
  op.src = src;
  op.dst = name;
  // The names are read before w and bias are moved into the declaration below; after the moves
  // their strings could no longer be relied on.
  op.weights = w.name;
  op.bias = bias.name;
  op.stride = stride;
  op.paddings = std::move(paddings);
  op.activation.type = Activation::IDENTITY;
  d.tensors.push_back(std::move(w));
  d.tensors.push_back(std::move(bias));
  d.ops.push_back(std::move(op));
}

}  // namespace

// Splits an input of several time steps into a map of one-step tensors, one selecting convolution
// per frame. All of them go into a single declaration, so either every frame is committed or none
// is.
Map GraphBuilder::frames(const std::string& name, const Tensor& input) {
  BuilderState& st = checked(m_state);
  const PlannedTensor& s = source_tensor(st, name, input);
  if (s.role != Role::Input) refuse(operator_prefix(name), std::string(kNotInput) + s.name + "] is not one");
  const int count = s.dims.frames, channels = s.dims.channels;
  // A frame of 40 channels is declared 64 wide. The size check below is done in double because the
  // product could exceed an int, and it counts the frames twice: once for the number of selections
  // and once for the kernel length of each.
  const int wide = round_up(channels, kGnaInputChannelGroup);
  // Each frame's selection holds wide x channels x frames weights.
  if (static_cast<double>(wide) * channels * count * count > kMaxSelectionWeights)
    refuse(operator_prefix(name), "the input has too many frames and channels to split into frames");
  const PlannedTensor source = s;
  Declaration d;
  Map out;
  for (int k = 0; k < count; ++k) {
    // On the CPU, a convolution whose kernel spans every frame and selects
    // frame k, channel by channel: exact (unit weights, the input's scale),
    // and it writes the frame widened, which the accelerator then takes.
    const std::string frame = frame_name(name, k);
    d.tensors.push_back(activation_tensor(st, frame, Role::Activation, Dims{1, s.dims.positions, channels},
                                          source.gna2.scale_factor, wide));
    PlannedTensor w;
    w.name = frame + ".w";
    w.role = Role::Weights;
    // The layout decides which kernel axis runs over the frames. The other axis has length 1, so
    // the flat order of the values is the same in both cases and the fill below needs no
    // distinction.
    const bool nctf = st.cpu_layout == CpuLayout::nctf;
    w.dnnl = make_descriptor(DeviceType::DNNL,
                             nctf ? std::vector<std::int32_t>{wide, channels, count, 1}
                                  : std::vector<std::int32_t>{wide, channels, 1, count},
                             nctf ? "oitf" : "oift", DataType::Float32, 1.0f);
    w.dnnl_values.assign(static_cast<std::size_t>(wide) * channels * count, 0.0f);
    // Filter c takes input channel c at frame k: with 2 channels and 3 frames, the 1 for channel 1
    // of frame 1 is at (1 x 2 + 1) x 3 + 1 = 10. Filters from `channels` up to `wide` stay zero,
    // which makes the padded channels zero.
    for (int c = 0; c < channels; ++c)
      w.dnnl_values[(static_cast<std::size_t>(c) * channels + c) * count + k] = 1.0f;
    plan_selection(d, frame, source.name, std::move(w), wide, 1, {0, 0});
  }
  commit(st, std::move(d));
  for (int k = 0; k < count; ++k) out.frames.push_back(tensor(frame_name(name, k)));
  return out;
}

namespace {

// The CPU step where the input arrives: frame `row0 + a x row_step` (a <
// frame_taps, rows outside the input give zeros) and positions p <
// position_taps of each output position (stride, paddings) gathered into
// channels (a, p, c), widened to a multiple of 32. One convolution with unit
// selection weights and no accelerator copy of them.
Tensor plan_gather(BuilderState& st, const PlannedTensor& input, const std::string& name, int row0, int row_step,
                   int frame_taps, int position_taps, int stride, int pad_before, int pad_after) {
  if (st.cpu_layout != CpuLayout::nctf) refuse(operator_prefix(name), "input_conv2d needs CpuLayout::nctf");
  const int frames = input.dims.frames, channels = input.dims.channels;
  // Each output position holds its whole kernel window as channels. 3 frame taps, 3 position taps
  // and 2 input channels make 18, declared as 32.
  const int gathered = frame_taps * position_taps * channels;
  const int wide = round_up(gathered, kGnaInputChannelGroup);
  // 40 positions padded by 1 and 1, read by 3 taps at stride 2, give (42 - 3) / 2 + 1 = 20 output
  // positions.
  const int positions = (input.dims.positions + pad_before + pad_after - position_taps) / stride + 1;
  if (positions < 1) refuse(operator_prefix(name), "the kernel is larger than the padded input");
  Declaration d;
  PlannedTensor dst = activation_tensor(st, name, Role::Activation, Dims{1, positions, gathered},
                                        input.gna2.scale_factor, wide);
  dst.internal = true;
  d.tensors.push_back(std::move(dst));
  PlannedTensor w;
  w.name = name + ".w";
  w.role = Role::Weights;
  // The kernel is as long as the input has frames, so it fits at one place along time and the
  // result has a single frame. Which rows it actually takes is decided by where the ones are put
  // below.
  w.dnnl = make_descriptor(DeviceType::DNNL, {wide, channels, frames, position_taps}, "oitf", DataType::Float32, 1.0f);
  w.dnnl_values.assign(static_cast<std::size_t>(wide) * channels * frames * position_taps, 0.0f);
  for (int a = 0; a < frame_taps; ++a) {
    const int row = row0 + a * row_step;
    if (row < 0 || row >= frames) continue;  // zero padding: a zero channel
    for (int p = 0; p < position_taps; ++p)
      for (int c = 0; c < channels; ++c) {
        // The channel order (a, p, c) is a contract with gathered_conv, which reads the same
        // index. With 3 position taps and 2 channels, a = 1, p = 2, c = 1 lands in channel (1 x 3
        // + 2) x 2 + 1 = 11. Changing the order in one place only would pair weights with the
        // wrong samples.
        const std::size_t j = static_cast<std::size_t>((a * position_taps + p) * channels + c);
        w.dnnl_values[((j * channels + static_cast<std::size_t>(c)) * frames + static_cast<std::size_t>(row)) *
                          position_taps +
                      static_cast<std::size_t>(p)] = 1.0f;
      }
  }
  plan_selection(d, name, input.name, std::move(w), wide, stride, {pad_before, pad_after});
  commit(st, std::move(d));
  return handle_of(st.tensors[st.index.at(name)]);
}

// The kernel over gathered channels (a, p, c) as one tap along positions;
// frame taps beyond `frame_taps` (stream mode) stay taps.
Conv gathered_conv(const Conv2d& c, int in_channels, int first_tap, int frame_taps) {
  // Since plan_gather has turned the kernel window into channels, a kernel of length 1 computes
  // the full 2-D product. Input channels outside a filter's group keep weight zero at each
  // gathered tap.
  Conv conv;
  conv.out_channels = c.out_channels;
  conv.kernel = 1;
  const int ipg = in_channels / c.groups, opg = c.out_channels / c.groups;
  const int gathered = frame_taps * c.kernel_positions * in_channels;
  conv.weights.assign(static_cast<std::size_t>(c.out_channels) * static_cast<std::size_t>(gathered), 0.0f);
  for (int o = 0; o < c.out_channels; ++o)
    for (int i = 0; i < ipg; ++i)
      for (int a = 0; a < frame_taps; ++a)
        for (int p = 0; p < c.kernel_positions; ++p) {
          const int ch = o / opg * ipg + i;
          // The left index is the gathered channel order of plan_gather, the right one the Conv2d
          // weight order. first_tap shifts the choice of frame taps: a stream passes one tap at a
          // time with frame_taps 1, a map passes 0 and all taps together.
          conv.weights[static_cast<std::size_t>(o) * gathered + static_cast<std::size_t>((a * c.kernel_positions + p) * in_channels + ch)] =
              c.weights[((static_cast<std::size_t>(o) * ipg + i) * c.kernel_frames + first_tap + a) * c.kernel_positions + p];
        }
  // Bias, activation and output scale are copied as for a complete kernel. A caller that uses the
  // result as one part of a sum has to override them, as input_conv2d_stream does.
  conv.bias = c.bias;
  conv.activation = c.activation;
  conv.negative_slope = c.negative_slope;
  conv.clip_min = c.clip_min;
  conv.clip_max = c.clip_max;
  conv.elu_alpha = c.elu_alpha;
  conv.hard_alpha = c.hard_alpha;
  conv.hard_beta = c.hard_beta;
  conv.out_scale = c.out_scale;
  return conv;
}

// Conv2d::on_cpu: the CPU convolution `name` of the input's frames row0 + a
// x row_step (a < frame_taps, rows outside the input adding nothing) with
// the kernel's frame taps first_tap + a, its bias (when `with_bias`) and
// activation (when `with_act`), into an activation tensor at `scale` that
// the accelerator reads. No accelerator copy of its weights.
Tensor plan_input_conv(BuilderState& st, const PlannedTensor& input, const std::string& name, const Conv2d& c, int row0,
                       int row_step, int first_tap, int frame_taps, float scale, bool with_bias, bool with_act) {
  if (st.cpu_layout != CpuLayout::nctf) refuse(operator_prefix(name), "input_conv2d needs CpuLayout::nctf");
  // A Relu with a negative slope is not plain and is refused below, because the operator is
  // declared with either RELU or IDENTITY and no slope is passed on.
  const bool relu = c.activation == Act::Relu && c.negative_slope == 0.0f;
  if (c.groups != 1 || (c.activation != Act::Identity && !relu))
    refuse(operator_prefix(name), "on_cpu takes groups 1 and an Identity or Relu activation");
  const int frames = input.dims.frames, channels = input.dims.channels;
  const int wide = round_up(c.out_channels, kGnaInputChannelGroup);
  const int kp = c.kernel_positions;
  const int positions = (input.dims.positions + c.pad_positions_before + c.pad_positions_after - kp) / c.stride_positions + 1;
  if (positions < 1) refuse(operator_prefix(name), "the kernel is larger than the padded input");
  Declaration d;
  PlannedTensor dst = activation_tensor(st, name, Role::Activation, Dims{1, positions, c.out_channels}, scale, wide);
  d.tensors.push_back(std::move(dst));
  PlannedTensor w;
  w.name = name + ".w";
  w.role = Role::Weights;
  // Like the gathering convolution, the kernel covers all input frames, here holding the real
  // weights at the rows the taps read. Rows without a tap stay zero, and so do the filters beyond
  // out_channels, whose bias is zero as well; the padded channels therefore come out as zero.
  w.dnnl = make_descriptor(DeviceType::DNNL, {wide, channels, frames, kp}, "oitf", DataType::Float32, 1.0f);
  w.dnnl_values.assign(static_cast<std::size_t>(wide) * channels * frames * kp, 0.0f);
  for (int a = 0; a < frame_taps; ++a) {
    const int row = row0 + a * row_step;
    if (row < 0 || row >= frames) continue;  // zero padding
    for (int o = 0; o < c.out_channels; ++o)
      for (int i = 0; i < channels; ++i)
        for (int p = 0; p < kp; ++p)
          w.dnnl_values[((static_cast<std::size_t>(o) * channels + i) * frames + row) * kp + p] =
              c.weights[((static_cast<std::size_t>(o) * channels + i) * c.kernel_frames + first_tap + a) * kp + p];
  }
  PlannedTensor bias;
  bias.name = name + ".b";
  bias.role = Role::Bias;
  bias.dnnl = make_descriptor(DeviceType::DNNL, {wide}, "c", DataType::Float32, 1.0f);
  bias.dnnl_values.assign(static_cast<std::size_t>(wide), 0.0f);
  // An empty c.bias copies nothing and leaves the zeros. A tap that is one of several passes
  // with_bias false unless it is the one chosen to carry the bias.
  if (with_bias)
    for (std::size_t o = 0; o < c.bias.size(); ++o) bias.dnnl_values[o] = c.bias[o];
  PlannedOp op;
  op.kind = OpKind::Conv1D;
  op.name = name;
  op.src = input.name;
  op.dst = name;
  op.weights = w.name;
  op.bias = bias.name;
  op.stride = c.stride_positions;
  op.paddings = {c.pad_positions_before, c.pad_positions_after};
  // `type` is what the runtime is told and `act` the builder's own kind for the same operator;
  // both depend on the same condition and must stay in agreement.
  op.activation.type = with_act && relu ? Activation::RELU : Activation::IDENTITY;
  op.act = with_act && relu ? Act::Relu : Act::Identity;
  d.tensors.push_back(std::move(w));
  d.tensors.push_back(std::move(bias));
  d.ops.push_back(std::move(op));
  commit(st, std::move(d));
  return handle_of(st.tensors[st.index.at(name)]);
}

}  // namespace

// Applies a kernel directly to a graph input of several frames. With on_cpu each output frame is
// one CPU convolution; otherwise the CPU gathers each kernel window into channels and a 1-tap
// convolution per output frame does the multiply-adds.
Map GraphBuilder::input_conv2d(const std::string& name, const Tensor& input, const Conv2d& conv_in) {
  BuilderState& st = checked(m_state);
  const PlannedTensor& s = source_tensor(st, name, input);
  if (s.role != Role::Input) refuse(operator_prefix(name), std::string(kNotInput) + s.name + "] is not one");
  Planner2d::check(name, conv_in, s.dims.channels);
  const Conv2d conv = Planner2d::dense_positions(name, conv_in, s.dims.channels, s.dims.positions);
  const int span = (conv.kernel_frames - 1) * conv.dilation_frames + 1;
  const int padded = s.dims.frames + conv.pad_frames_before + conv.pad_frames_after;
  if (span > padded || conv.kernel_positions > s.dims.positions + conv.pad_positions_before + conv.pad_positions_after)
    refuse(operator_prefix(name), "the kernel is larger than the padded map");
  const int out_frames = (padded - span) / conv.stride_frames + 1;
  // Bounds the selection weights of all the gatherings together: widened window channels x input
  // channels x input frames x position taps, for each output frame. The test applies to the on_cpu
  // route too.
  const int gathered_channels = round_up(conv.kernel_frames * conv.kernel_positions * s.dims.channels, kGnaInputChannelGroup);
  if (static_cast<double>(gathered_channels) * s.dims.channels * s.dims.frames * conv.kernel_positions * out_frames >
      kMaxSelectionWeights)
    refuse(operator_prefix(name), "the input's kernel windows are too many to gather");
  const PlannedTensor source = s;
  // Declarations go to the trial, which replaces *this only once all of them have succeeded; a
  // refusal part-way throws before that assignment. The later functions follow the same pattern.
  GraphBuilder trial(*this);
  if (conv.on_cpu) {
    Map out;
    // Output frame k starts at input row k x stride_frames - pad_frames_before, which may be
    // negative; such rows are skipped in plan_input_conv. Each convolution covers all frame taps,
    // so it carries both the bias and the activation and no sums follow.
    for (int k = 0; k < out_frames; ++k)
      out.frames.push_back(plan_input_conv(Planner2d::state(trial), source, frame_name(name, k), conv,
                                           k * conv.stride_frames - conv.pad_frames_before, conv.dilation_frames, 0,
                                           conv.kernel_frames, conv.out_scale.value, true, true));
    *this = std::move(trial);
    return out;
  }
  // Every gathering first: the CPU's steps come before the accelerator's.
  std::vector<Tensor> gathered;
  for (int k = 0; k < out_frames; ++k)
    gathered.push_back(plan_gather(Planner2d::state(trial), source, name + ".g" + std::to_string(k),
                                   k * conv.stride_frames - conv.pad_frames_before, conv.dilation_frames,
                                   conv.kernel_frames, conv.kernel_positions, conv.stride_positions,
                                   conv.pad_positions_before, conv.pad_positions_after));
  Map out;
  // All frame taps are already among the gathered channels, so each output frame needs one
  // convolution and no Adds, and the activation and output scale apply directly.
  for (int k = 0; k < out_frames; ++k)
    out.frames.push_back(trial.conv1d(frame_name(name, k), gathered[static_cast<std::size_t>(k)],
                                      gathered_conv(conv, source.dims.channels, 0, conv.kernel_frames)));
  *this = std::move(trial);
  return out;
}

// The streaming counterpart of input_conv2d: each step brings one frame, and earlier frames come
// from delay chains. The frame paddings take no part here; only those along positions are applied.
Tensor GraphBuilder::input_conv2d_stream(const std::string& name, const Tensor& input, const Conv2d& conv_in) {
  BuilderState& st = checked(m_state);
  const PlannedTensor& s = source_tensor(st, name, input);
  if (s.role != Role::Input) refuse(operator_prefix(name), std::string(kNotInput) + s.name + "] is not one");
  if (s.dims.frames != 1) refuse(operator_prefix(name), std::string(kNotOneFrame) + s.name + "] has several frames");
  Planner2d::check(name, conv_in, s.dims.channels);
  const Conv2d conv = Planner2d::dense_positions(name, conv_in, s.dims.channels, s.dims.positions);
  if (conv.stride_frames != 1) refuse(operator_prefix(name), kStreamStride);
  const PlannedTensor source = s;
  GraphBuilder trial(*this);
  if (conv.on_cpu) {
    // Each frame tap's partial result on the CPU (every CPU step first),
    // then delayed by its age and summed on the accelerator, the activation
    // in the last Add's table.
    const bool single = conv.kernel_frames == 1;
    const float partial = Planner2d::partial_scale(conv);
    std::vector<Tensor> parts;
    // One CPU convolution per frame tap, each reading the current frame (row 0). The last tap
    // carries the bias, so it is added once, and the activation is applied here only when there is
    // nothing to sum.
    for (int a = 0; a < conv.kernel_frames; ++a)
      parts.push_back(plan_input_conv(Planner2d::state(trial), source, single ? name : name + ".p" + std::to_string(a), conv, 0,
                                      1, a, 1, single ? conv.out_scale.value : partial, a + 1 == conv.kernel_frames, single));
    // Delaying a tap's result replaces delaying its input. With 3 taps at dilation 2, part 0 is
    // delayed by 4 steps and part 1 by 2, while the last part is used at once, so the loop stops
    // before it.
    for (int a = 0; a + 1 < conv.kernel_frames; ++a) {
      const int ago = (conv.kernel_frames - 1 - a) * conv.dilation_frames;
      const std::string hist = name + ".p" + std::to_string(a) + ".hist";
      trial.delay(hist, parts[static_cast<std::size_t>(a)], ago);
      parts[static_cast<std::size_t>(a)] = trial.tensor(hist);
    }
    Tensor acc = parts[0];
    // With a single tap the loop does not run, and the convolution has already written `name` with
    // its activation and final scale.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (i + 1 < parts.size()) {
        AddSpec sum_settings;
        sum_settings.out_scale = Scale(partial);
        acc = trial.add(name + ".s" + std::to_string(i), acc, parts[i], sum_settings);
      } else if (conv.activation == Act::Identity) {
        AddSpec sum_settings;
        sum_settings.out_scale = conv.out_scale;
        acc = trial.add(name, acc, parts[i], sum_settings);
      } else {
        // Relu can be written out here because plan_input_conv has refused anything but Identity
        // and a plain Relu.
        acc = trial.add_activation(name, acc, parts[i], conv.out_scale, Act::Relu);
      }
    }
    *this = std::move(trial);
    return acc;
  }
  // Only the position taps are gathered, from the one frame of this step. The frame taps remain
  // separate and read the delayed gatherings, so the CPU runs one selection per step whatever the
  // kernel's length in frames.
  const Tensor g = plan_gather(Planner2d::state(trial), source, name + ".g", 0, 1, 1, conv.kernel_positions,
                               conv.stride_positions, conv.pad_positions_before, conv.pad_positions_after);
  const int depth = (conv.kernel_frames - 1) * conv.dilation_frames;
  if (depth > 0) trial.delay(name + ".hist", g, depth);
  std::vector<Tensor> parts;
  const bool single = conv.kernel_frames == 1;
  const float partial = Planner2d::partial_scale(conv);
  for (int a = 0; a < conv.kernel_frames; ++a) {
    const int ago = (conv.kernel_frames - 1 - a) * conv.dilation_frames;
    const Tensor tap = ago == 0 ? g : ago == depth ? trial.tensor(name + ".hist")
                                                   : trial.tensor(name + ".hist.d" + std::to_string(ago + 1));
    Conv c = gathered_conv(conv, source.dims.channels, a, 1);
    // gathered_conv copies the bias for each tap; keeping it for tap 0 alone adds it once to the
    // sum.
    if (a != 0) c.bias.clear();
    // Parts of a sum stay linear and at the partial scale; a single tap keeps the activation and
    // output scale that gathered_conv set.
    if (!single) {
      c.activation = Act::Identity;
      c.out_scale = Scale(partial);
    }
    parts.push_back(trial.conv1d(single ? name : name + "." + std::to_string(a), tap, c));
  }
  Tensor acc = parts[0];
  const bool identity = conv.activation == Act::Identity;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    AddSpec sum_settings;
    sum_settings.out_scale = last && identity ? conv.out_scale : Scale(partial);
    acc = trial.add(last && identity ? name : name + ".s" + std::to_string(i), acc, parts[i], sum_settings);
  }
  // The sums wrote only ".s<i>" tensors in this case, leaving `name` free for the activation. A
  // single tap is excluded because its convolution has applied the activation already.
  if (!single && !identity)
    acc = trial.activation(name, acc, conv.activation, conv.out_scale, act_params(conv));
  *this = std::move(trial);
  return acc;
}

// Checks the kernel against the map, then picks a planner: shifted views for a dilated
// element-wise kernel, strided reading for a map of strided positions, and one convolution or view
// per tap for the rest.
Map GraphBuilder::conv2d(const std::string& name, const Map& src, const Conv2d& conv_in) {
  const FrameShape shape = Planner2d::shape_of(*this, name, src);
  Planner2d::check(name, conv_in, shape.channels);
  // Dilation is kept for the view route only on a dense map and a kernel that is not depthwise. In
  // the other cases dense_positions writes it out as zeros first, so the planners below see
  // dilation_positions 1.
  const bool dilated = conv_in.dilation_positions > 1 && conv_in.elementwise && src.position_stride == 1 &&
                       !Planner2d::depthwise(conv_in, shape.channels);
  const Conv2d conv =
      dilated ? conv_in
              : Planner2d::dense_positions(name, conv_in, shape.channels, Planner2d::logical_positions(src, shape));
  GraphBuilder trial(*this);
  if (dilated) {
    // Shifted views start at 64-byte boundaries: a frame its convolution
    // wrote narrow is written wide instead, where it can be.
    for (const Tensor& frame : src.frames) repad_producer(checked(trial.m_state), frame.name);
    Map out = Planner2d::conv2d_dilated(trial, name, src, conv, shape);
    *this = std::move(trial);
    return out;
  }
  // The element-wise path reads its taps through shifted views, which start
  // at 64-byte boundaries only: a frame of several positions that its
  // convolution wrote narrow is written wide instead, where it can be.
  if (conv.elementwise && Planner2d::depthwise(conv, shape.channels) && src.position_stride == 1)
    for (const Tensor& frame : src.frames) repad_producer(checked(trial.m_state), frame.name);
  Map out = src.position_stride > 1 ? Planner2d::conv2d_strided(trial, name, src, conv, shape)
                                    : Planner2d::conv2d_frames(trial, name, src, conv, shape);
  *this = std::move(trial);
  return out;
}

// The streaming form on a single frame: its result is the output for the current step, with the
// older frame taps taken from a delay chain. As in input_conv2d_stream, the frame paddings are not
// applied.
Tensor GraphBuilder::conv2d(const std::string& name, const Tensor& frame, const Conv2d& conv_in) {
  const FrameShape shape = Planner2d::shape_of(*this, name, frame);
  Planner2d::check(name, conv_in, shape.channels);
  const Conv2d conv = Planner2d::dense_positions(name, conv_in, shape.channels, shape.positions);
  if (conv.stride_frames != 1) refuse(operator_prefix(name), kStreamStride);
  if (conv.kernel_positions > shape.positions + conv.pad_positions_before + conv.pad_positions_after)
    refuse(operator_prefix(name), "the kernel is larger than the padded frame");
  GraphBuilder trial(*this);
  // Padding comes before the delay, so the history holds padded frames and each step pads one
  // frame once. Padding after it would need a separate copy for each tap.
  Tensor padded = Planner2d::padded_frame(trial, name + ".p", frame, conv.pad_positions_before,
                                          conv.pad_positions_after);
  // The element-wise path reads its taps through shifted views: a frame of
  // one position is widened first (one copy per step), so that a depthwise
  // kernel of any channel count takes it.
  if (conv.elementwise && Planner2d::depthwise(conv, shape.channels)) padded = Planner2d::aligned_frame(trial, padded);
  // The taps must be made from the padded and possibly widened tensor: the chain then stores
  // frames in the form combine_taps tests for alignment and reads through views.
  const std::vector<FrameTap> taps =
      Planner2d::stream_taps(trial, name, padded, conv.kernel_frames, conv.dilation_frames);
  const Tensor out = Planner2d::combine_taps(trial, name, taps, conv, shape);
  *this = std::move(trial);
  return out;
}

}  // namespace builder
}  // namespace quorvex
