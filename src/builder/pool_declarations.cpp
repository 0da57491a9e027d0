// Pooling over maps of frames and over streams, the mean over a map and the
// maximum over its frames. Average pooling is a depthwise convolution; the
// maximum is a + relu(b - a), taken pairwise.
#include "builder/planner2d.h"

#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

// Turns pooling and averaging requests into declarations on a GraphBuilder. The pool2d overloads
// validate the request with Planner2d::check; averages then go to conv2d with a uniform kernel,
// while maxima gather the frames under the kernel as taps and pass them to pool_taps. The mean and
// max reductions build their operand lists or convolutions directly. Functions that declare
// several operators work on a copy of the builder and move it back at the end, so an exception on
// the way leaves the original as it was. Results keep the source's scale unless mean is given
// another one.
constexpr const char* kMaxPadding = "Max pooling takes no padding";
constexpr const char* kStridedSource =
    "reads a map of strided positions (Map::position_stride); conv2d, mean and mean_over_positions read those";

// One group per channel keeps the channels apart, so each needs only kernel_frames x
// kernel_positions weights. All weights are equal: a 2 x 3 kernel gives 1/6 each. The divisor is
// the full kernel size even where the kernel overlaps padding.
Conv2d average_kernel(const Pool2d& pool, int channels, float scale) {
  Conv2d c;
  c.out_channels = channels;
  c.groups = channels;
  c.kernel_frames = pool.kernel_frames;
  c.kernel_positions = pool.kernel_positions;
  c.stride_frames = pool.stride_frames;
  c.stride_positions = pool.stride_positions;
  c.dilation_frames = pool.dilation_frames;
  c.pad_frames_before = pool.pad_frames_before;
  c.pad_frames_after = pool.pad_frames_after;
  c.pad_positions_before = pool.pad_positions_before;
  c.pad_positions_after = pool.pad_positions_after;
  c.weights.assign(static_cast<std::size_t>(channels) * pool.kernel_frames * pool.kernel_positions,
                   1.0f / static_cast<float>(pool.kernel_frames * pool.kernel_positions));
  c.out_scale = Scale(scale);
  // Averages stay within the source's range: partial sums too.
  c.partial_scale = Scale(scale);
  c.elementwise = pool.elementwise;
  return c;
}

}  // namespace

// Runs before any size is computed, because the callers divide by the strides and count kernel
// taps. It looks at the request alone; whether the kernel fits the source is tested by the
// callers.
void Planner2d::check(const std::string& name, const Pool2d& p) {
  const std::string prefix = operator_prefix(name);
  if (p.kernel_frames < 1 || p.kernel_positions < 1) refuse(prefix, "kernels must be at least 1");
  if (p.stride_frames < 1 || p.stride_positions < 1) refuse(prefix, "strides must be at least 1");
  if (p.dilation_frames < 1) refuse(prefix, "dilation_frames must be at least 1");
  if (p.pad_frames_before < 0 || p.pad_frames_after < 0 || p.pad_positions_before < 0 || p.pad_positions_after < 0)
    refuse(prefix, "paddings must not be negative");
  if (p.kind == PoolKind::Max &&
      (p.pad_frames_before != 0 || p.pad_frames_after != 0 || p.pad_positions_before != 0 || p.pad_positions_after != 0))
    refuse(prefix, kMaxPadding);
}

// Needs kernel_positions no larger than shape.positions, which both callers test first; otherwise
// the position counts below would not be positive.
Tensor Planner2d::pool_taps(GraphBuilder& b, const std::string& out, const std::vector<FrameTap>& taps,
                            const Pool2d& pool, const FrameShape& shape) {
  // Max: every (frame, position) tap; at stride 1 along positions the taps
  // are shifted views (element-wise) or selections by convolutions.
  const bool strided = pool.stride_positions != 1;
  // Positions at which the kernel fits at stride 1: 10 positions and a kernel of 3 give 8.
  const int full = shape.positions - pool.kernel_positions + 1;
  std::vector<Operand> terms;
  for (const FrameTap& tap : taps)
    for (int p = 0; p < pool.kernel_positions; ++p) {
      Operand o;
      o.scale = shape.scale;
      // Element-wise terms name the source frame itself with an offset, so no operator is declared
      // per tap. Otherwise each tap gets its own convolution, whose name carries tap.a and p to
      // stay unique, as in ".sel1_2".
      if (pool.elementwise) {
        o.tensor = tap.frame.name;
        o.position = p;
      } else {
        o.tensor = diagonal_conv(b, out + ".sel" + std::to_string(tap.a) + "_" + std::to_string(p), tap.frame, 1.0f,
                                 pool.kernel_positions, p, pool.stride_positions, shape.scale)
                       .name;
      }
      terms.push_back(o);
    }
  if (!pool.elementwise) {
    // The selecting convolutions have already applied the stride, so the terms are this short: 10
    // positions, kernel 3 and stride 2 give 7 / 2 + 1 = 4.
    const int positions = (shape.positions - pool.kernel_positions) / pool.stride_positions + 1;
    return max_of(b, out, terms, positions, shape.scale, false);
  }
  // With keep_positions the stride-1 maximum is returned whole, and the map overload of pool2d
  // records the stride beside it instead of dropping positions.
  if (!strided || pool.keep_positions) return max_of(b, out, terms, full, shape.scale, true);
  // Every stride-th position of the stride-1 maximum.
  const Tensor all = max_of(b, out + ".all", terms, full, shape.scale, true);
  // A kernel of 1 at offset 0 picks positions 0, stride, 2 x stride and so on. From 8 positions at
  // stride 2 it keeps 0, 2, 4 and 6, the same 4 that the convolution path yields.
  return diagonal_conv(b, out, all, 1.0f, 1, 0, pool.stride_positions, shape.scale);
}

Map GraphBuilder::pool2d(const std::string& name, const Map& src, const Pool2d& pool) {
  const FrameShape shape = Planner2d::shape_of(*this, name, src);
  Planner2d::check(name, pool);
  // The kernel steps over neighbouring stored positions, which in such a map are not neighbouring
  // logical ones.
  if (src.position_stride > 1) refuse(operator_prefix(name), kStridedSource);
  // At stride 1 there is nothing to skip, so the output is then an ordinary map.
  const bool keep = pool.keep_positions && pool.elementwise && pool.stride_positions > 1;
  if (pool.keep_positions && !pool.elementwise) refuse(operator_prefix(name), "keep_positions needs elementwise");
  if (pool.kind == PoolKind::Average) {
    Pool2d every = pool;
    // Every position is computed and the stride is only noted on the result, so a reader must step
    // by position_stride to find the wanted ones.
    if (keep) every.stride_positions = 1;
    Map out = conv2d(name, src, average_kernel(every, shape.channels, shape.scale));
    if (keep) {
      out.position_stride = pool.stride_positions;
      // Counts the logical positions, not the stored ones: 10 positions padded by 1 on both sides,
      // with kernel 3 and stride 2, give 9 / 2 + 1 = 5.
      out.positions = (shape.positions + pool.pad_positions_before + pool.pad_positions_after - pool.kernel_positions) /
                          pool.stride_positions + 1;
    }
    return out;
  }
  const int frames = static_cast<int>(src.frames.size());
  // Frames from the first tap to the last, both included: 3 taps at dilation 2 span 5 frames.
  const int span = (pool.kernel_frames - 1) * pool.dilation_frames + 1;
  // Must come before out_frames is computed. Integer division rounds towards zero, so a span one
  // frame too long at stride 2 would give -1 / 2 + 1 = 1 output and read past the last frame.
  if (span > frames || pool.kernel_positions > shape.positions)
    refuse(operator_prefix(name), "the kernel is larger than the map");
  GraphBuilder trial(*this);
  Map out;
  // Only whole kernels count: 10 frames, span 5 and stride 2 give 3 outputs, whose first taps are
  // frames 0, 2 and 4.
  const int out_frames = (frames - span) / pool.stride_frames + 1;
  for (int k = 0; k < out_frames; ++k) {
    std::vector<FrameTap> taps;
    for (int a = 0; a < pool.kernel_frames; ++a)
      taps.push_back(FrameTap{a, src.frames[static_cast<std::size_t>(k * pool.stride_frames + a * pool.dilation_frames)]});
    out.frames.push_back(Planner2d::pool_taps(trial, frame_name(name, k), taps, pool, shape));
  }
  if (keep) {
    out.position_stride = pool.stride_positions;
    out.positions = (shape.positions - pool.kernel_positions) / pool.stride_positions + 1;
  }
  *this = std::move(trial);
  return out;
}

Tensor GraphBuilder::pool2d(const std::string& name, const Tensor& frame, const Pool2d& pool) {
  const FrameShape shape = Planner2d::shape_of(*this, name, frame);
  Planner2d::check(name, pool);
  if (pool.stride_frames != 1)
    refuse(operator_prefix(name),
           "a stream runs at the frame rate: stride_frames must be 1 (multiply the dilation_frames of the later "
           "kernels by the stride instead)");
  if (pool.kind == PoolKind::Average) {
    Pool2d causal = pool;
    // Frame padding belongs to a map with a beginning and an end, so it is dropped for a stream.
    // Position padding is kept.
    causal.pad_frames_before = causal.pad_frames_after = 0;
    return conv2d(name, frame, average_kernel(causal, shape.channels, shape.scale));
  }
  if (pool.kernel_positions > shape.positions) refuse(operator_prefix(name), "the kernel is larger than the frame");
  GraphBuilder trial(*this);
  // The taps are taken on the copy as well, so whatever they declare is discarded along with it if
  // the maximum is refused.
  const std::vector<FrameTap> taps = Planner2d::stream_taps(trial, name, frame, pool.kernel_frames, pool.dilation_frames);
  const Tensor out = Planner2d::pool_taps(trial, name, taps, pool, shape);
  *this = std::move(trial);
  return out;
}

Tensor GraphBuilder::mean(const std::string& name, const Map& src, Scale out_scale, bool elementwise) {
  const FrameShape shape = Planner2d::shape_of(*this, name, src);
  if (out_scale.is_set()) check_scale(operator_prefix(name), "out_scale", out_scale);
  const float scale = out_scale.is_set() ? out_scale.value : shape.scale;
  const int frames = static_cast<int>(src.frames.size());
  // Used by the convolution path only, which applies the whole division at once. The element-wise
  // path divides by the frame count first and by the logical position count afterwards.
  const float weight = 1.0f / static_cast<float>(frames * shape.positions);
  const int stride = src.position_stride;
  const int logical = Planner2d::logical_positions(src, shape);
  // The convolution below spans all stored positions and would average in those between the
  // strided ones.
  if (stride > 1 && !elementwise) refuse(operator_prefix(name), "a map of strided positions is averaged element-wise only");
  GraphBuilder trial(*this);
  Tensor result;
  if (elementwise) {
    // Frames first (whole frames), then the positions of their sum.
    std::vector<Operand> terms;
    for (const Tensor& f : src.frames) {
      Operand o;
      o.tensor = f.name;
      o.scale = f.scale;
      o.weight.assign(static_cast<std::size_t>(shape.channels), 1.0f / static_cast<float>(frames));
      terms.push_back(o);
    }
    // With a single position this sum is already the result and takes the final name; otherwise
    // that name is left free for the sum over positions.
    const Tensor over_frames =
        shape.positions == 1 ? Planner2d::weighted_sum(trial, name, terms, {}, shape.positions, scale, scale, ActSpec{})
                             : Planner2d::weighted_sum(trial, name + ".frames", terms, {}, shape.positions, scale,
                                                       scale, ActSpec{});
    result = over_frames;
    if (shape.positions > 1) {
      std::vector<Operand> positions;
      for (int p = 0; p < logical; ++p) {
        Operand o;
        o.tensor = over_frames.name;
        // Steps over stored positions that are not part of the map: stride 2 with 4 logical
        // positions reads 0, 2, 4 and 6, each weighted 1/4.
        o.position = p * stride;
        o.scale = over_frames.scale;
        o.weight.assign(static_cast<std::size_t>(shape.channels), 1.0f / static_cast<float>(logical));
        positions.push_back(o);
      }
      result = Planner2d::weighted_sum(trial, name, positions, {}, 1, scale, scale, ActSpec{});
    }
  } else {
    // Each frame's positions by a convolution spanning them, then a sum over
    // frames.
    std::vector<Tensor> parts;
    for (int k = 0; k < frames; ++k) {
      Conv conv;
      conv.out_channels = shape.channels;
      conv.kernel = shape.positions;
      conv.weights.assign(static_cast<std::size_t>(shape.channels) * shape.channels * shape.positions, 0.0f);
      // Weights are ordered by output channel, input channel, then position, and only the blocks
      // where both channels agree are filled. With 2 channels and 3 positions, channel 0 fills
      // entries 0 to 2 and channel 1 entries 9 to 11; the rest stay 0, so channels do not mix.
      for (int c = 0; c < shape.channels; ++c)
        for (int p = 0; p < shape.positions; ++p)
          conv.weights[(static_cast<std::size_t>(c) * shape.channels + c) * shape.positions + p] = weight;
      conv.out_scale = Scale(scale);
      parts.push_back(
          trial.conv1d(frames == 1 ? name : name + "." + std::to_string(k), src.frames[static_cast<std::size_t>(k)], conv));
    }
    result = parts[0];
    // The parts already carry the full weight, so they are simply added. Three frames give ".0",
    // ".1" and ".2", then ".s1", and the last sum takes the plain name that callers refer to.
    for (std::size_t i = 1; i < parts.size(); ++i) {
      AddSpec sum_settings;
      sum_settings.out_scale = Scale(scale);
      result = trial.add(i + 1 == parts.size() ? name : name + ".s" + std::to_string(i), result, parts[i], sum_settings);
    }
  }
  *this = std::move(trial);
  return result;
}

// Reduces each frame to one position and keeps the number of frames. The element-wise path divides
// by the logical position count, the convolution by the stored one; the two agree because strided
// maps are refused for the convolution.
Map GraphBuilder::mean_over_positions(const std::string& name, const Map& src, bool elementwise) {
  const FrameShape shape = Planner2d::shape_of(*this, name, src);
  const int stride = src.position_stride;
  const int logical = Planner2d::logical_positions(src, shape);
  if (stride > 1 && !elementwise) refuse(operator_prefix(name), "a map of strided positions is averaged element-wise only");
  GraphBuilder trial(*this);
  Map out;
  for (std::size_t k = 0; k < src.frames.size(); ++k) {
    const std::string frame = frame_name(name, static_cast<int>(k));
    const Tensor& f = src.frames[k];
    if (elementwise) {
      std::vector<Operand> positions;
      for (int p = 0; p < logical; ++p) {
        Operand o;
        o.tensor = f.name;
        o.position = p * stride;
        o.scale = f.scale;
        o.weight.assign(static_cast<std::size_t>(shape.channels), 1.0f / static_cast<float>(logical));
        positions.push_back(o);
      }
      out.frames.push_back(Planner2d::weighted_sum(trial, frame, positions, {}, 1, shape.scale, shape.scale, ActSpec{}));
    } else {
      // A convolution spanning the positions, block-diagonal over the channels.
      Conv conv;
      conv.out_channels = shape.channels;
      conv.kernel = shape.positions;
      conv.weights.assign(static_cast<std::size_t>(shape.channels) * shape.channels * shape.positions, 0.0f);
      for (int c = 0; c < shape.channels; ++c)
        for (int p = 0; p < shape.positions; ++p)
          conv.weights[(static_cast<std::size_t>(c) * shape.channels + c) * shape.positions + p] =
              1.0f / static_cast<float>(shape.positions);
      conv.out_scale = Scale(shape.scale);
      out.frames.push_back(trial.conv1d(frame, f, conv));
    }
  }
  *this = std::move(trial);
  return out;
}

Tensor GraphBuilder::mean_over_frames(const std::string& name, const Map& src, bool elementwise) {
  const FrameShape shape = Planner2d::shape_of(*this, name, src);
  if (src.position_stride > 1) refuse(operator_prefix(name), kStridedSource);
  const int frames = static_cast<int>(src.frames.size());
  GraphBuilder trial(*this);
  Tensor result;
  // A single frame needs no sum. Without elementwise it still passes through a convolution of
  // weight 1, so that a tensor called name exists at the map's scale.
  if (elementwise || frames == 1) {
    std::vector<Operand> terms;
    for (const Tensor& f : src.frames) {
      Operand o;
      o.tensor = f.name;
      o.scale = f.scale;
      o.weight.assign(static_cast<std::size_t>(shape.channels), 1.0f / static_cast<float>(frames));
      terms.push_back(o);
    }
    if (elementwise) {
      result = Planner2d::weighted_sum(trial, name, terms, {}, shape.positions, shape.scale, shape.scale, ActSpec{});
    } else {
      result = Planner2d::diagonal_conv(trial, name, src.frames[0], 1.0f, 1, 0, 1, shape.scale);
    }
  } else {
    // Each frame divided by the count (a diagonal 1 x 1 convolution), then summed.
    Tensor acc;
    for (int k = 0; k < frames; ++k) {
      // Dividing before adding keeps the running sum within the range of the source, so the
      // source's scale serves for every partial sum.
      const Tensor part = Planner2d::diagonal_conv(trial, name + "." + std::to_string(k), src.frames[static_cast<std::size_t>(k)],
                                                   1.0f / static_cast<float>(frames), 1, 0, 1, shape.scale);
      if (k == 0) {
        acc = part;
        continue;
      }
      AddSpec sum_settings;
      sum_settings.out_scale = Scale(shape.scale);
      acc = trial.add(k + 1 == frames ? name : name + ".s" + std::to_string(k), acc, part, sum_settings);
    }
    result = acc;
  }
  *this = std::move(trial);
  return result;
}

Tensor GraphBuilder::max_over_frames(const std::string& name, const Map& src, bool elementwise) {
  const FrameShape shape = Planner2d::shape_of(*this, name, src);
  if (src.position_stride > 1) refuse(operator_prefix(name), kStridedSource);
  GraphBuilder trial(*this);
  std::vector<Operand> terms;
  // Each operand carries its own frame's scale, while the maximum is produced at the map's scale.
  // No weights are set, since the values are compared and not averaged.
  for (const Tensor& f : src.frames) {
    Operand o;
    o.tensor = f.name;
    o.scale = f.scale;
    terms.push_back(o);
  }
  const Tensor out = Planner2d::max_of(trial, name, terms, shape.positions, shape.scale, elementwise);
  *this = std::move(trial);
  return out;
}

}  // namespace builder
}  // namespace quorvex
