// 2-D convolutions, pooling and means of the graph builder (frame mode over
// maps of frames, stream mode over delay chains), run on both wares against
// a float64 reference computed here from the same weights.
#include <quorvex/builder.h>
#include <quorvex/describe.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

using Values = std::vector<double>;

// Fills a vector with repeatable noise so that a test sees the same inputs and weights on each
// run. The seed advances by unsigned arithmetic that wraps at 32 bits by definition; its top 24
// bits divided by 2^23 give a value in [0, 2), and subtracting 1 gives [-1, 1) before scaling by
// magnitude. Equal seeds give equal sequences, so callers pass different seeds where data must
// differ.
std::vector<float> walk(std::size_t count, float magnitude, std::uint32_t seed) {
  std::vector<float> v(count);
  for (float& x : v) {
    // The step comes before the value is taken, so the seed itself is never turned into an output.
    seed = seed * 1664525u + 1013904223u;
    x = magnitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

// A map in logical order: x[c][t][p].
struct RefMap {
  // The three sizes must match the length of v, because both accessors compute offsets from frames
  // and positions alone. make_map sets them together.
  int channels = 0, frames = 0, positions = 0;
  Values v;
  // Reads outside the frame or position range return zero, which is how the reference convolution
  // gets its zero padding without building a padded copy. The channel is not checked, so it must
  // be in range.
  double at(int c, int t, int p) const {
    if (t < 0 || t >= frames || p < 0 || p >= positions) return 0.0;
    // Channel is the slowest index and position the fastest. With 7 frames of 9 positions,
    // x[2][3][4] lies at (2 * 7 + 3) * 9 + 4 = 157.
    return v[(static_cast<std::size_t>(c) * frames + t) * positions + p];
  }
  // Gives write access with the same offset as at() but with no range check, so a caller must stay
  // inside the map.
  double& ref(int c, int t, int p) { return v[(static_cast<std::size_t>(c) * frames + t) * positions + p]; }
};

// The values start at zero, which the sizes cast to std::size_t before multiplying keep consistent
// with the offsets used by RefMap.
RefMap make_map(int c, int t, int p) {
  RefMap m;
  m.channels = c;
  m.frames = t;
  m.positions = p;
  m.v.assign(static_cast<std::size_t>(c) * t * p, 0.0);
  return m;
}

// Activations without a case of their own pass through unchanged. A test that compares against
// conv2d_ref may therefore use Relu, Clip or Identity; another activation, such as Sigmoid, would
// need a case here first.
double act_ref(Act act, double v) {
  switch (act) {
    case Act::Relu: return std::max(v, 0.0);
    // Clip bounds the value to [0, 6]: -2 becomes 0, 4 stays 4 and 9 becomes 6.
    case Act::Clip: return std::min(std::max(v, 0.0), 6.0);
    default: return v;
  }
}

// Computes the expected output directly from the definition in float64, one accumulator per output
// element. It takes the same Conv2d that the builder gets, so both sides share weights, strides,
// dilation and padding. It ignores out_scale, elementwise and on_cpu, which lets tests derive the
// scale from its result and set the others freely.
RefMap conv2d_ref(const RefMap& x, const Conv2d& c) {
  // The span is the distance covered by a dilated kernel: 3 taps with dilation 2 touch offsets 0,
  // 2 and 4, a span of 5.
  const int span = (c.kernel_frames - 1) * c.dilation_frames + 1;
  // The division truncates, so a tail too short for another stride is dropped. Seven frames with a
  // kernel of 2 and a stride of 2 give (7 - 2) / 2 + 1 = 3 outputs, starting at frames 0, 2 and 4.
  // The kernel must fit in the padded map for the result to be meaningful.
  const int tf = (x.frames + c.pad_frames_before + c.pad_frames_after - span) / c.stride_frames + 1;
  const int span_p = (c.kernel_positions - 1) * c.dilation_positions + 1;
  const int tp = (x.positions + c.pad_positions_before + c.pad_positions_after - span_p) / c.stride_positions + 1;
  RefMap y = make_map(c.out_channels, tf, tp);
  // Inputs and outputs per group; both channel counts must be multiples of groups. With 32 in, 32
  // out and 4 groups each is 8, so output 13 belongs to group 1 and reads inputs 8 to 15. In a
  // depthwise kernel both are 1.
  const int ipg = x.channels / c.groups, opg = c.out_channels / c.groups;
  for (int o = 0; o < c.out_channels; ++o)
    for (int k = 0; k < tf; ++k)
      for (int q = 0; q < tp; ++q) {
        // A missing bias counts as zero. The averaging kernels built in the pooling tests rely on
        // this, as they set weights and leave the bias empty.
        double acc = c.bias.empty() ? 0.0 : c.bias[static_cast<std::size_t>(o)];
        // Weights are ordered output, input within the group, kernel frame, kernel position. The
        // padding is subtracted from the input index, so with one position of padding the first
        // tap of the first output reads position -1, which at() answers with zero.
        for (int i = 0; i < ipg; ++i)
          for (int a = 0; a < c.kernel_frames; ++a)
            for (int p = 0; p < c.kernel_positions; ++p)
              acc += double(c.weights[((static_cast<std::size_t>(o) * ipg + i) * c.kernel_frames + a) *
                                          c.kernel_positions +
                                      p]) *
                     x.at(o / opg * ipg + i, k * c.stride_frames + a * c.dilation_frames - c.pad_frames_before,
                          q * c.stride_positions + p * c.dilation_positions - c.pad_positions_before);
        y.ref(o, k, q) = act_ref(c.activation, acc);
      }
  return y;
}

// The windows are neither padded nor dilated, and windows that would run past the edge are not
// produced. A 2x2 pooling with stride 2 over 6 frames of 8 positions gives 3 frames of 4
// positions.
RefMap maxpool_ref(const RefMap& x, const Pool2d& pool) {
  const int tf = (x.frames - pool.kernel_frames) / pool.stride_frames + 1;
  const int tp = (x.positions - pool.kernel_positions) / pool.stride_positions + 1;
  RefMap y = make_map(x.channels, tf, tp);
  for (int c = 0; c < x.channels; ++c)
    for (int k = 0; k < tf; ++k)
      for (int q = 0; q < tp; ++q) {
        // The start value lies far below the inputs used here, which come from walk with magnitude
        // 1, so the first element of a window replaces it.
        double m = -1e30;
        for (int a = 0; a < pool.kernel_frames; ++a)
          for (int p = 0; p < pool.kernel_positions; ++p)
            m = std::max(m, x.at(c, k * pool.stride_frames + a, q * pool.stride_positions + p));
        y.ref(c, k, q) = m;
      }
  return y;
}

// Returns 0 for an empty vector. Tests use the result as the peak from which an output scale or an
// error bound is derived.
double max_abs(const Values& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Makes a kernel with random weights and bias and leaves strides, dilation, padding, activation
// and out_scale for the caller to set. The channel counts must be divisible by groups, since
// fan_in starts with an integer division.
Conv2d random_conv(int in, int out, int groups, int kf, int kp, std::uint32_t seed) {
  Conv2d c;
  c.out_channels = out;
  c.groups = groups;
  c.kernel_frames = kf;
  c.kernel_positions = kp;
  const int fan_in = in / groups * kf * kp;
  // Dividing the amplitude by the square root of fan_in keeps the spread of the output sums about
  // the same for small and large kernels. A depthwise 3x3 kernel has a fan_in of 9 and weights
  // within 0.5; a dense 2x3 kernel over 32 channels has 192 and weights within about 0.11.
  c.weights = walk(static_cast<std::size_t>(out) * fan_in, 1.5f / std::sqrt(static_cast<float>(fan_in)), seed);
  // The offset seed makes the bias a different sequence from the weights.
  c.bias = walk(static_cast<std::size_t>(out), 0.1f, seed + 7);
  return c;
}

// Writes the map as the input {T, F, C}; returns its frames.
std::vector<float> as_floats(const Values& v) { return std::vector<float>(v.begin(), v.end()); }

// The outputs of one map, in the reference's order.
RefMap read_map(Runner& runner, const Map& map) {
  // Gathers the separate frame tensors of a map into one RefMap so that its values can be compared
  // index by index with a reference. Call it after execute, with a map that has at least one
  // frame; the sizes come from the first frame and are applied to the others.
  const int frames = static_cast<int>(map.frames.size());
  const int positions = map.frames[0].dims.positions, channels = map.frames[0].dims.channels;
  RefMap y = make_map(channels, frames, positions);
  for (int k = 0; k < frames; ++k) {
    const std::vector<float> f = read_tensor(runner, map.frames[static_cast<std::size_t>(k)]);
    // read_tensor yields one frame with channel slowest and position fastest, so the frame index
    // has to be inserted between the two when storing.
    for (int c = 0; c < channels; ++c)
      for (int p = 0; p < positions; ++p) y.ref(c, k, p) = f[static_cast<std::size_t>(c) * positions + p];
  }
  return y;
}

// Ratio of signal energy to error energy in decibels. The 50 dB that the tests demand means an
// error energy of at most 1e-5 of the signal, or an RMS error of about 0.3 percent. y must hold at
// least as many values as ref, in the same order.
double sqnr_db(const Values& ref, const Values& y) {
  double s = 0.0, e = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    s += ref[i] * ref[i];
    e += (ref[i] - y[i]) * (ref[i] - y[i]);
  }
  // An exact match would divide by zero, so it is reported as 200 dB, well above the threshold in
  // use.
  return e == 0.0 ? 200.0 : 10.0 * std::log10(s / e);
}

// Bounds the largest single error, unlike sqnr_db, which averages over the outputs. The bound
// follows the peak of the reference, with a small constant so that a reference of zeros still
// allows rounding: a peak of 2 permits an error of 2.1e-4.
void expect_close_cpu(const Values& ref, const Values& y, const std::string& what) {
  const double bound = 1e-4 * max_abs(ref) + 1e-5;
  double worst = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(ref[i] - y[i]));
  EXPECT_LE(worst, bound) << what;
}

// Every operator but the CPU steps where the input arrives runs in one
// accelerator group.
void expect_one_group(const Runner& runner, const std::string& what) {
  const RunnerDescription d = describe(runner);
  // This flag is set by the first accelerator operator and never cleared. CPU operators listed
  // before it are accepted as input steps, while one listed after it is a failure, since it would
  // break the accelerator run in two.
  bool past_input = false;
  for (const OperatorDescription& op : d.operators) {
    // A negative group number marks an operator that runs on the CPU.
    if (op.gna2_group < 0) {
      EXPECT_FALSE(past_input) << what << ": operator " << op.name << " runs on the CPU after the input";
      continue;
    }
    past_input = true;
    EXPECT_EQ(op.gna2_group, 0) << what << ": operator " << op.name;
  }
}

struct FrameCase {
  const char* name;
  // The rows of the case table fill these fields by position, so the order here must not change
  // without changing the rows. The names stand for kernel, stride, dilation and padding, each with
  // f for frames or p for positions; padding is applied equally before and after.
  int in_channels, out_channels, groups, kf, kp, sf, sp, df, pf, pp;
  Act act;
  bool elementwise;
  // Last and with a default, so that rows without dilation along positions can leave it out.
  int dp = 1;  // dilation_positions
};

class Conv2dFrames : public ::testing::TestWithParam<FrameCase> {};

// For each case the reference is computed first, because its peak sets the output scale that the
// graph is built with. The graph is then built and run once per ware and its output maps are
// compared with the reference.
TEST_P(Conv2dFrames, MatchesTheFloatModelOnBothWares) {
  const FrameCase k = GetParam();
  const int frames = 7, positions = 9;
  RefMap x = make_map(k.in_channels, frames, positions);
  x.v.assign(x.v.size(), 0.0);
  const std::vector<float> xs = walk(x.v.size(), 1.0f, 11);
  for (std::size_t i = 0; i < xs.size(); ++i) x.v[i] = xs[i];
  Conv2d c = random_conv(k.in_channels, k.out_channels, k.groups, k.kf, k.kp, 5);
  c.stride_frames = k.sf;
  c.stride_positions = k.sp;
  c.dilation_frames = k.df;
  c.dilation_positions = k.dp;
  c.pad_frames_before = c.pad_frames_after = k.pf;
  c.pad_positions_before = c.pad_positions_after = k.pp;
  c.activation = k.act;
  c.elementwise = k.elementwise;
  const RefMap y_ref = conv2d_ref(x, c);
  // The range leaves a quarter of headroom over the reference peak, so that small deviations on
  // the accelerator do not saturate: a peak of 2 gives a range of 2.5.
  c.out_scale = Scale::for_range(static_cast<float>(1.25 * max_abs(y_ref.v)));

  GraphBuilder b(k.name);
  const Tensor in = b.input("x", Dims{frames, positions, k.in_channels}, Scale::for_range(1.0f));
  const Map y = b.conv2d("y", b.frames("x", in), c);
  // This must stop the test on a mismatch, because the comparisons below walk both maps by the
  // size of the reference.
  ASSERT_EQ(y.frames.size(), static_cast<std::size_t>(y_ref.frames));
  std::vector<std::string> outputs;
  for (const Tensor& f : y.frames) outputs.push_back(f.name);
  b.set_outputs(outputs);

  for (const char* ware : {"GNA_SW", "DNNL"}) {
    // A graph with element-wise kernels has no CPU form, so the build itself must be refused.
    // Nothing is run for that pair.
    if (k.elementwise && std::string(ware) == "DNNL") {
      EXPECT_THROW(b.build(ware), std::invalid_argument);
      continue;
    }
    auto runner = b.build(ware);
    // The flat vector is passed in the order channel, frame, position, which is the order of
    // RefMap, although the dimensions are declared as frames, positions, channels.
    write_tensor(*runner, in, as_floats(x.v));
    runner->execute(std::string(ware) == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2);
    const RefMap got = read_map(*runner, y);
    // The CPU result is held to a tight bound on each element. The accelerator works with scaled
    // integers, so it is judged by the ratio of signal to error.
    if (std::string(ware) == "DNNL") {
      expect_close_cpu(y_ref.v, got.v, k.name);
    } else {
      EXPECT_GE(sqnr_db(y_ref.v, got.v), 50.0) << k.name;
      expect_one_group(*runner, k.name);
    }
  }
}

// The case name becomes part of the test name, so it must be unique and contain only letters,
// digits and underscores. Several rows describe the same kernel with elementwise off and on, which
// checks both ways of lowering it against the same arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conv2dFrames,
    ::testing::Values(FrameCase{"one_channel_3x3_padded_relu", 1, 8, 1, 3, 3, 1, 1, 1, 1, 1, Act::Relu, false},
                      FrameCase{"strided_2x3", 32, 16, 1, 2, 3, 2, 2, 1, 0, 0, Act::Identity, false},
                      FrameCase{"grouped_dilated_frames", 32, 32, 4, 3, 1, 1, 1, 2, 2, 0, Act::Relu, false},
                      FrameCase{"depthwise_block_diagonal", 32, 32, 32, 3, 3, 1, 1, 1, 1, 1, Act::Relu, false},
                      FrameCase{"depthwise_elementwise", 32, 32, 32, 3, 3, 1, 1, 1, 1, 1, Act::Relu, true},
                      FrameCase{"depthwise_elementwise_clip", 32, 32, 32, 3, 2, 2, 1, 1, 1, 0, Act::Clip, true},
                      FrameCase{"dilated_positions_dense", 32, 16, 1, 1, 3, 1, 1, 1, 0, 2, Act::Relu, false, 2},
                      FrameCase{"dilated_positions_taps", 32, 16, 1, 1, 3, 1, 1, 1, 0, 2, Act::Relu, true, 2},
                      FrameCase{"dilated_positions_taps_2x2", 32, 8, 2, 2, 2, 1, 2, 1, 1, 3, Act::Identity, true, 3}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// A causal stream: step s's output is the frame-mode output over the frames
// up to s with (kernel - 1) x dilation zero frames before the first. The
// last row is a 1-D depthwise stream of 48 channels read straight from the
// input (one position, not a multiple of 32): widened once per step, it
// takes the element-wise path, so that the Adds perform about the model's
// own multiply-adds.
TEST(Conv2dStream, CausalKernelsMatchTheWholeSequence) {
  struct Case {
    const char* name;
    int channels, out, groups, kf, kp, df, pp;
    bool elementwise;
    int positions = 8;  // 1: the input frame itself, not frames()
  };
  const Case cases[] = {{"regular", 1, 8, 1, 3, 3, 1, 1, false},
                        {"dilated", 32, 16, 1, 2, 3, 2, 0, false},
                        {"depthwise_elementwise", 32, 32, 32, 3, 3, 1, 1, true},
                        {"depthwise_elementwise_48_channels", 48, 48, 48, 5, 1, 2, 0, true, 1}};
  for (const Case& k : cases) {
    const int steps = 12, positions = k.positions;
    RefMap x = make_map(k.channels, steps, positions);
    const std::vector<float> xs = walk(x.v.size(), 1.0f, 3);
    for (std::size_t i = 0; i < xs.size(); ++i) x.v[i] = xs[i];
    Conv2d c = random_conv(k.channels, k.out, k.groups, k.kf, k.kp, 9);
    c.dilation_frames = k.df;
    c.pad_positions_before = c.pad_positions_after = k.pp;
    c.activation = Act::Relu;
    c.elementwise = k.elementwise;
    // The reference sees the whole sequence at once, so it needs explicit zero frames for the
    // history. The streamed kernel c keeps its frame padding unset, because there the delay chain
    // supplies the earlier frames.
    Conv2d whole = c;
    // Padding before but not after keeps the kernel causal and the length unchanged. With 5 taps
    // and dilation 2 it is 8 frames, and 12 + 8 - 9 + 1 gives 12 outputs, one for each step.
    whole.pad_frames_before = (k.kf - 1) * k.df;
    const RefMap y_ref = conv2d_ref(x, whole);
    ASSERT_EQ(y_ref.frames, steps);
    c.out_scale = Scale::for_range(static_cast<float>(1.25 * max_abs(y_ref.v)));

    GraphBuilder b(k.name);
    const Tensor in = b.input("x", Dims{1, positions, k.channels}, Scale::for_range(1.0f));
    // With one position the kernel reads the input tensor directly. Otherwise frames() comes
    // first, and the single frame it yields is the one used.
    const Tensor y = b.conv2d("y", positions == 1 ? in : b.frames("x", in).frames[0], c);
    b.set_outputs({y.name});
    if (positions == 1) {
      // Two products per channel and Add, over the 64 declared channels.
      const MultiplyAdds macs = b.multiply_adds();
      // For 5 taps the limit is 2 * 4 * 64 + 64 * 4 = 768. A block-diagonal form would already
      // need 64 * 64 = 4096 for one tap, so falling back to it cannot pass.
      EXPECT_LE(macs.total, static_cast<std::uint64_t>(2 * (k.kf - 1) * 64 + 64 * 4)) << k.name;
    }
    for (const char* ware : {"GNA_SW", "DNNL"}) {
      const bool cpu = std::string(ware) == "DNNL";
      if (k.elementwise && cpu) continue;
      // The runner is built once per ware and kept for the whole loop, because the delayed frames
      // live in it between steps. A new runner starts without history, which corresponds to the
      // zero frames in the reference.
      auto runner = b.build(ware);
      RefMap got = make_map(k.out, steps, y.dims.positions);
      for (int s = 0; s < steps; ++s) {
        // Cuts step s out of the sequence in channel, position order. Steps must be written and
        // executed in ascending order, or the delays would hold the wrong frames.
        std::vector<float> frame(static_cast<std::size_t>(k.channels) * positions);
        for (int ch = 0; ch < k.channels; ++ch)
          for (int p = 0; p < positions; ++p)
            frame[static_cast<std::size_t>(ch) * positions + p] = static_cast<float>(x.at(ch, s, p));
        write_tensor(*runner, in, frame);
        runner->execute(cpu ? DeviceType::DNNL : DeviceType::GNA2);
        const std::vector<float> out = read_tensor(*runner, y);
        // The output of step s goes into frame s, so that after the last step the collected map
        // can be compared with the whole sequence.
        for (int ch = 0; ch < k.out; ++ch)
          for (int p = 0; p < y.dims.positions; ++p) got.ref(ch, s, p) = out[static_cast<std::size_t>(ch) * y.dims.positions + p];
      }
      if (cpu) {
        expect_close_cpu(y_ref.v, got.v, k.name);
      } else {
        EXPECT_GE(sqnr_db(y_ref.v, got.v), 50.0) << k.name;
        expect_one_group(*runner, k.name);
      }
    }
  }
}

// A first convolution of a one-channel input run whole on the CPU where the
// input arrives (on_cpu): in frame mode one CPU convolution per output frame,
// in a stream one per frame tap, delayed and summed on the accelerator. Both
// match the float model; the accelerator does no multiply-add by a zero
// weight, and a kernel it cannot take whole is refused.
TEST(InputConv2d, OnCpuMatchesTheFloatModel) {
  struct Case {
    const char* name;
    bool stream;
    int kf, kp, df;
    Act act;
  };
  const Case cases[] = {{"frame_relu", false, 3, 3, 1, Act::Relu},
                        {"frame_identity_dilated", false, 2, 3, 2, Act::Identity},
                        {"stream_relu", true, 3, 3, 1, Act::Relu},
                        {"stream_identity_dilated", true, 2, 3, 2, Act::Identity},
                        {"stream_one_tap", true, 1, 3, 1, Act::Relu}};
  for (const Case& k : cases) {
    const int frames = 7, positions = 8, out = 32;
    RefMap x = make_map(1, frames, positions);
    const std::vector<float> xs = walk(x.v.size(), 1.0f, 11);
    for (std::size_t i = 0; i < xs.size(); ++i) x.v[i] = xs[i];
    Conv2d c = random_conv(1, out, 1, k.kf, k.kp, 12);
    c.dilation_frames = k.df;
    c.pad_positions_before = c.pad_positions_after = 1;
    c.activation = k.act;
    Conv2d whole = c;
    if (k.stream) {
      // As in the causal stream test, the reference gets the history as zero frames, while the
      // streamed kernel is left without frame padding.
      whole.pad_frames_before = (k.kf - 1) * k.df;
    } else {
      // In frame mode there is no history to stand in for, so the builder and the reference share
      // one padded frame before the map. Both frame cases have a span of 3, giving 7 + 1 - 3 + 1 =
      // 6 output frames.
      c.pad_frames_before = whole.pad_frames_before = 1;
    }
    const RefMap y_ref = conv2d_ref(x, whole);
    c.out_scale = Scale::for_range(static_cast<float>(1.25 * max_abs(y_ref.v)));
    // Set after the reference is computed, as the place of execution does not change the expected
    // values.
    c.on_cpu = true;
    GraphBuilder b(k.name);
    const Tensor in = b.input("x", k.stream ? Dims{1, positions, 1} : Dims{frames, positions, 1}, Scale::for_range(1.0f));
    std::vector<Tensor> ys;
    if (k.stream) {
      // The stream call returns one tensor and the frame-mode call a map. Holding both as a list
      // of tensors lets the code below name and read them in the same way.
      ys = {b.input_conv2d_stream("y", in, c)};
    } else {
      ys = b.input_conv2d("y", in, c).frames;
    }
    std::vector<std::string> names;
    for (const Tensor& t : ys) names.push_back(t.name);
    b.set_outputs(names);
    // Any convolution done on the accelerator through a widened or block-diagonal kernel would
    // show up here as products with zero weights.
    EXPECT_EQ(b.multiply_adds().zero_weight, 0u) << k.name;
    auto runner = b.build("GNA_SW");
    expect_one_group(*runner, k.name);
    RefMap got = make_map(out, y_ref.frames, ys[0].dims.positions);
    if (k.stream) {
      for (int s = 0; s < frames; ++s) {
        std::vector<float> frame(positions);
        for (int p = 0; p < positions; ++p) frame[static_cast<std::size_t>(p)] = static_cast<float>(x.at(0, s, p));
        write_tensor(*runner, in, frame);
        runner->execute(DeviceType::GNA2);
        const std::vector<float> v = read_tensor(*runner, ys[0]);
        for (int ch = 0; ch < out; ++ch)
          for (int p = 0; p < ys[0].dims.positions; ++p) got.ref(ch, s, p) = v[static_cast<std::size_t>(ch) * ys[0].dims.positions + p];
      }
    } else {
      std::vector<float> input(xs.size());
      // {T, F, C} with one channel: the values in (t, p) order.
      for (int t = 0; t < frames; ++t)
        for (int p = 0; p < positions; ++p) input[static_cast<std::size_t>(t) * positions + p] = static_cast<float>(x.at(0, t, p));
      write_tensor(*runner, in, input);
      runner->execute(DeviceType::GNA2);
      for (std::size_t t = 0; t < ys.size(); ++t) {
        const std::vector<float> v = read_tensor(*runner, ys[t]);
        for (int ch = 0; ch < out; ++ch)
          for (int p = 0; p < ys[t].dims.positions; ++p)
            got.ref(ch, static_cast<int>(t), p) = v[static_cast<std::size_t>(ch) * ys[t].dims.positions + p];
      }
    }
    EXPECT_GE(sqnr_db(y_ref.v, got.v), 50.0) << k.name;
  }
  // Each refusal has a single cause. The kernels have valid weight counts and an output scale, so
  // the first fails for its two groups and the second, which has one group, for its Sigmoid
  // activation.
  GraphBuilder b("refused");
  const Tensor in = b.input("x", Dims{1, 8, 2}, Scale::for_range(1.0f));
  Conv2d c = random_conv(2, 32, 2, 3, 3, 13);
  c.out_scale = Scale::for_range(4.0f);
  c.on_cpu = true;
  EXPECT_THROW(b.input_conv2d_stream("y", in, c), std::invalid_argument);
  c = random_conv(2, 32, 1, 3, 3, 13);
  c.out_scale = Scale::for_range(4.0f);
  c.on_cpu = true;
  c.activation = Act::Sigmoid;
  EXPECT_THROW(b.input_conv2d_stream("y", in, c), std::invalid_argument);
}

// Max and average pooling, the mean over a map and the maximum over frames,
// element-wise (accelerator only) and as convolutions (both wares), after a
// Relu convolution (the pooled map is what a CNN pools).
TEST(Pool2d, PoolsMeansAndMaximaMatchTheFloatModel) {
  const int frames = 6, positions = 8, channels = 32;
  RefMap x = make_map(channels, frames, positions);
  const std::vector<float> xs = walk(x.v.size(), 1.0f, 21);
  for (std::size_t i = 0; i < xs.size(); ++i) x.v[i] = xs[i];
  for (bool elementwise : {false, true}) {
    struct Result {
      std::string name;
      Values ref;
      // The functions capture their Map or Tensor by value and return values in the order of ref,
      // which hides whether an output is a map of frames or a single tensor.
      std::function<Values(Runner&)> read;
    };
    GraphBuilder b("pools");
    const Tensor in = b.input("x", Dims{frames, positions, channels}, Scale::for_range(1.0f));
    const Map m = b.frames("x", in);
    std::vector<Result> results;

    Pool2d max2;
    max2.kind = PoolKind::Max;
    max2.kernel_frames = max2.kernel_positions = 2;
    max2.stride_frames = max2.stride_positions = 2;
    max2.elementwise = elementwise;
    const Map pooled = b.pool2d("max", m, max2);
    results.push_back({"max 2x2 stride 2", maxpool_ref(x, max2).v, [pooled](Runner& r) { return read_map(r, pooled).v; }});

    // Copies the kind and the elementwise flag from max2, then replaces the kernel and strides.
    // Over 6 frames a 3x1 window with stride 1 gives 4 frames of 8 positions.
    Pool2d max31 = max2;
    max31.kernel_frames = 3;
    max31.kernel_positions = 1;
    max31.stride_frames = 1;
    max31.stride_positions = 1;
    const Map pooled31 = b.pool2d("max31", m, max31);
    results.push_back({"max 3x1", maxpool_ref(x, max31).v, [pooled31](Runner& r) { return read_map(r, pooled31).v; }});

    Pool2d avg;
    avg.kind = PoolKind::Average;
    avg.kernel_frames = avg.kernel_positions = 3;
    avg.pad_frames_before = avg.pad_frames_after = avg.pad_positions_before = avg.pad_positions_after = 1;
    avg.elementwise = elementwise;
    // Average pooling is checked against a depthwise convolution with equal weights, which avoids
    // a separate reference routine.
    Conv2d avg_kernel;
    avg_kernel.out_channels = avg_kernel.groups = channels;
    avg_kernel.kernel_frames = avg_kernel.kernel_positions = 3;
    avg_kernel.pad_frames_before = avg_kernel.pad_frames_after = avg_kernel.pad_positions_before =
        avg_kernel.pad_positions_after = 1;
    // The divisor stays 9 at the edges, so padded zeros count as elements. At a corner just 4 real
    // values fall in the window, and their sum is still divided by 9.
    avg_kernel.weights.assign(static_cast<std::size_t>(channels) * 9, 1.0f / 9.0f);
    const Map averaged = b.pool2d("avg", m, avg);
    results.push_back({"average 3x3", conv2d_ref(x, avg_kernel).v, [averaged](Runner& r) { return read_map(r, averaged).v; }});

    const Tensor mean = b.mean("mean", m, Scale(), elementwise);
    Values mean_ref(channels, 0.0);
    for (int c = 0; c < channels; ++c) {
      for (int t = 0; t < frames; ++t)
        for (int p = 0; p < positions; ++p) mean_ref[static_cast<std::size_t>(c)] += x.at(c, t, p);
      // The sum covers 6 * 8 = 48 values per channel. The product is an integer, but the sum is a
      // double, so nothing is truncated.
      mean_ref[static_cast<std::size_t>(c)] /= frames * positions;
    }
    results.push_back({"mean", mean_ref, [mean](Runner& r) {
                         const std::vector<float> v = read_tensor(r, mean);
                         return Values(v.begin(), v.end());
                       }});

    const Map over_positions = b.mean_over_positions("mean_p", m, elementwise);
    // Ordered by channel and then frame, because the result is a map with one value per channel in
    // each frame, and read_map puts channels outermost. The mean over frames is one tensor ordered
    // by channel and then position.
    Values over_positions_ref(static_cast<std::size_t>(channels) * frames, 0.0);
    const Tensor over_frames = b.mean_over_frames("mean_t", m, elementwise);
    Values over_frames_ref(static_cast<std::size_t>(channels) * positions, 0.0);
    for (int c = 0; c < channels; ++c)
      for (int t = 0; t < frames; ++t)
        for (int p = 0; p < positions; ++p) {
          over_positions_ref[static_cast<std::size_t>(c) * frames + t] += x.at(c, t, p) / positions;
          over_frames_ref[static_cast<std::size_t>(c) * positions + p] += x.at(c, t, p) / frames;
        }
    results.push_back({"mean over positions", over_positions_ref,
                       [over_positions](Runner& r) { return read_map(r, over_positions).v; }});
    results.push_back({"mean over frames", over_frames_ref, [over_frames](Runner& r) {
                         const std::vector<float> v = read_tensor(r, over_frames);
                         return Values(v.begin(), v.end());
                       }});

    const Tensor top = b.max_over_frames("top", m, elementwise);
    // Starts far below the inputs, as in maxpool_ref, so that the first frame replaces it even
    // where the values of all frames are negative.
    Values top_ref(static_cast<std::size_t>(channels) * positions, -1e30);
    for (int c = 0; c < channels; ++c)
      for (int p = 0; p < positions; ++p)
        for (int t = 0; t < frames; ++t)
          top_ref[static_cast<std::size_t>(c) * positions + p] =
              std::max(top_ref[static_cast<std::size_t>(c) * positions + p], x.at(c, t, p));
    results.push_back({"max over frames", top_ref, [top](Runner& r) {
                         const std::vector<float> v = read_tensor(r, top);
                         return Values(v.begin(), v.end());
                       }});

    for (const char* ware : {"GNA_SW", "DNNL"}) {
      const bool cpu = std::string(ware) == "DNNL";
      if (elementwise && cpu) {
        EXPECT_THROW(b.build(ware), std::invalid_argument);
        continue;
      }
      auto runner = b.build(ware);
      write_tensor(*runner, in, as_floats(x.v));
      runner->execute(cpu ? DeviceType::DNNL : DeviceType::GNA2);
      for (const Result& r : results) {
        const Values got = r.read(*runner);
        // Both comparisons index the output by the length of the reference, so a size mismatch has
        // to end the test here.
        ASSERT_EQ(got.size(), r.ref.size()) << r.name;
        const std::string what = r.name + (elementwise ? " (element-wise) on " : " on ") + ware;
        if (cpu)
          expect_close_cpu(r.ref, got, what);
        else
          EXPECT_GE(sqnr_db(r.ref, got), 50.0) << what;
      }
      if (!cpu) expect_one_group(*runner, "pools");
    }
  }
}

// A pooling strided along positions that keeps every position, read by a
// padded strided convolution and by the mean: the same values as after a
// pooling that selects every stride-th position.
TEST(Pool2d, KeptPositionsReadByConvolutionAndMean) {
  const int frames = 6, positions = 11, channels = 32;
  RefMap x = make_map(channels, frames, positions);
  const std::vector<float> xs = walk(x.v.size(), 1.0f, 8);
  for (std::size_t i = 0; i < xs.size(); ++i) x.v[i] = xs[i];
  for (PoolKind kind : {PoolKind::Max, PoolKind::Average}) {
    Pool2d pool;
    pool.kind = kind;
    pool.kernel_frames = 1;
    pool.kernel_positions = 3;
    pool.stride_positions = 2;
    pool.elementwise = true;
    // With 11 positions, a window of 3 and a stride of 2, the logical result has (11 - 3) / 2 + 1
    // = 5 positions. Logical position q is found at position 2 * q of the kept frame.
    pool.keep_positions = true;
    RefMap pooled_ref;
    if (kind == PoolKind::Max) {
      pooled_ref = maxpool_ref(x, pool);
    } else {
      Conv2d avg;
      avg.out_channels = avg.groups = channels;
      avg.kernel_positions = 3;
      avg.stride_positions = 2;
      avg.weights.assign(static_cast<std::size_t>(channels) * 3, 1.0f / 3.0f);
      // Average pooling has its reference in a depthwise convolution with weights of 1/3, stride 2
      // and no bias or padding.
      pooled_ref = conv2d_ref(x, avg);
    }
    Conv2d c = random_conv(channels, 16, 1, 2, 3, 4);
    // The strides multiply: this kernel takes every second logical position, which is every fourth
    // one of the kept frame. With one position of padding on each side the output has (5 + 2 - 3)
    // / 2 + 1 = 3 positions.
    c.stride_positions = 2;
    c.pad_positions_before = c.pad_positions_after = 1;
    c.activation = Act::Relu;
    c.elementwise = true;
    const RefMap y_ref = conv2d_ref(pooled_ref, c);
    c.out_scale = Scale::for_range(static_cast<float>(1.25 * max_abs(y_ref.v)));
    Values mean_ref(channels, 0.0);
    for (int ch = 0; ch < channels; ++ch)
      for (int t = 0; t < pooled_ref.frames; ++t)
        for (int p = 0; p < pooled_ref.positions; ++p)
          mean_ref[static_cast<std::size_t>(ch)] += pooled_ref.at(ch, t, p) / (pooled_ref.frames * pooled_ref.positions);

    GraphBuilder b("kept");
    const Tensor in = b.input("x", Dims{frames, positions, channels}, Scale::for_range(1.0f));
    const Map pooled = b.pool2d("pool", b.frames("x", in), pool);
    ASSERT_EQ(pooled.position_stride, 2);
    // positions counts logical positions, not the width of the frame tensors, so it must agree
    // with the reference.
    ASSERT_EQ(pooled.positions, pooled_ref.positions);
    const Map y = b.conv2d("y", pooled, c);
    const Tensor mean = b.mean("mean", pooled, Scale(), true);
    auto runner = b.build("GNA_SW");
    write_tensor(*runner, in, as_floats(x.v));
    runner->execute(DeviceType::GNA2);
    EXPECT_GE(sqnr_db(y_ref.v, read_map(*runner, y).v), 50.0);
    const std::vector<float> m = read_tensor(*runner, mean);
    EXPECT_GE(sqnr_db(mean_ref, Values(m.begin(), m.end())), 50.0);
    expect_one_group(*runner, "kept positions");
    // Calls that do not read strided positions refuse such a map.
    EXPECT_THROW(b.max_over_frames("top", pooled, true), std::invalid_argument);
  }
}

// A depthwise kernel as element-wise Adds performs the model's own
// multiply-adds; as a block-diagonal convolution 31 of 32 are by zeros.
TEST(Conv2dMultiplyAdds, ElementwiseDepthwiseHasNoBlockDiagonalZeros) {
  for (bool elementwise : {false, true}) {
    GraphBuilder b("dw");
    const Tensor in = b.input("x", Dims{4, 8, 32}, Scale::for_range(1.0f));
    const Map m = b.frames("x", in);
    // Counts are taken before and after the call, so the difference holds the cost of this kernel
    // without that of frames().
    const MultiplyAdds before = b.multiply_adds();
    Conv2d c = random_conv(32, 32, 32, 3, 3, 1);
    c.pad_positions_before = c.pad_positions_after = c.pad_frames_before = c.pad_frames_after = 1;
    // A fixed scale is enough, since the graph is counted and never executed.
    c.out_scale = Scale(4096.0f);
    c.elementwise = elementwise;
    b.conv2d("dw", m, c);
    const MultiplyAdds after = b.multiply_adds();
    const double total = static_cast<double>(after.total - before.total);
    const double zero = static_cast<double>(after.zero_weight - before.zero_weight);
    // The model's own: 9 taps (fewer at the map's edges) per output element.
    const double own = 32.0 * 4 * 8 * 9;
    std::printf("[ depthwise ] %s: %.0f multiply-adds (model %.0f), %.1f %% by zero\n",
                elementwise ? "element-wise" : "block-diagonal", total, own, 100.0 * zero / total);
    if (elementwise) {
      EXPECT_LE(zero / total, 0.25);
      // The allowance over the model's own count leaves room for the Adds that join the taps; the
      // block-diagonal form, at about 32 times the count, is far outside it.
      EXPECT_LE(total, 2.5 * own);
    } else {
      EXPECT_GE(zero / total, 0.9);
    }
  }
}

// A dilated kernel along positions as element-wise taps: one 1-tap
// convolution per tap over a shifted view and Adds, none of the dense
// kernel's zero taps between; its source convolution (24 channels) writes
// its frame 32 wide so that the views start at 64-byte boundaries.
TEST(Conv2dMultiplyAdds, DilatedPositionTapsSkipTheZerosBetweenThem) {
  const int positions = 16, in_c = 32, mid = 24, d = 4;
  Conv pw;
  pw.out_channels = mid;
  pw.weights = walk(static_cast<std::size_t>(mid) * in_c, 1.5f / std::sqrt(static_cast<float>(in_c)), 3);
  pw.activation = Act::Relu;
  pw.out_scale = Scale(8192.0f);
  Conv2d c = random_conv(mid, mid, 1, 1, 3, 5);
  c.dilation_positions = d;
  // Padding by d on both sides keeps the width: the span is 2 * 4 + 1 = 9, and 16 + 8 - 9 + 1 = 16
  // positions.
  c.pad_positions_before = c.pad_positions_after = d;
  c.activation = Act::Relu;
  c.out_scale = Scale(4096.0f);
  MultiplyAdds counts[2];
  for (bool elementwise : {false, true}) {
    GraphBuilder b("dilated");
    const Tensor in = b.input("x", Dims{1, positions, in_c}, Scale::for_range(1.0f));
    Map m;
    m.frames.push_back(b.conv1d("h", in, pw));
    // Taken after "h" is added, so whatever the second convolution causes, including extra filters
    // given to "h" afterwards, is part of the difference.
    const MultiplyAdds before = b.multiply_adds();
    c.elementwise = elementwise;
    const Map y = b.conv2d("y", m, c);
    EXPECT_EQ(y.frames[0].dims.positions, positions);
    b.set_outputs({y.frames[0].name});
    const MultiplyAdds after = b.multiply_adds();
    // Index 0 holds the dense form and index 1 the taps, whichever order the loop visits them in.
    counts[elementwise ? 1 : 0] = MultiplyAdds{after.total - before.total, after.zero_weight - before.zero_weight};
    // No widening step: the views read the frame as "h" wrote it.
    if (elementwise) expect_one_group(*b.build("GNA_SW"), "dilated");
  }
  // Dense: 9 taps of which 6 are zeros; taps: 3 convolutions (the 24 -> 32
  // padded channels, and the filters "h" pads for them, their only zeros) and two Adds.
  std::printf("[ dilated  ] dense %llu multiply-adds, %llu by zero; taps %llu, %llu by zero\n",
              static_cast<unsigned long long>(counts[0].total), static_cast<unsigned long long>(counts[0].zero_weight),
              static_cast<unsigned long long>(counts[1].total), static_cast<unsigned long long>(counts[1].zero_weight));
  // Three taps instead of nine would save a factor of three; requiring two leaves room for the
  // Adds and the padded channels.
  EXPECT_LT(2 * counts[1].total, counts[0].total);
  EXPECT_LT(3 * counts[1].zero_weight, counts[0].zero_weight);
}

// An element-wise depthwise kernel over a frame of several positions whose
// convolution wrote it narrow (48 channels, in a graph that pads nothing
// else): that convolution writes it 64 wide instead, so that the shifted
// views start at 64-byte boundaries, and the kernel is Adds of about the
// model's own multiply-adds, not the block-diagonal convolution.
TEST(Conv2dMultiplyAdds, ElementwiseDepthwiseWidensItsSourceConvolution) {
  const int positions = 9, in_c = 32, mid = 48;
  // h is the reference for the output of the first convolution. It serves as the input for the
  // depthwise reference, so errors of both stages show in the final comparison.
  RefMap x = make_map(in_c, 1, positions), h = make_map(mid, 1, positions);
  const std::vector<float> xs = walk(x.v.size(), 1.0f, 11);
  for (std::size_t i = 0; i < xs.size(); ++i) x.v[i] = xs[i];
  Conv pw;
  pw.out_channels = mid;
  pw.kernel = 1;
  pw.weights = walk(static_cast<std::size_t>(mid) * in_c, 1.5f / std::sqrt(static_cast<float>(in_c)), 3);
  pw.bias = walk(static_cast<std::size_t>(mid), 0.1f, 4);
  pw.activation = Act::Relu;
  // Computes the one-tap convolution by hand, since conv2d_ref takes a Conv2d and pw is a Conv.
  // The weights are ordered output, then input.
  for (int o = 0; o < mid; ++o)
    for (int p = 0; p < positions; ++p) {
      double acc = pw.bias[static_cast<std::size_t>(o)];
      for (int i = 0; i < in_c; ++i) acc += double(pw.weights[static_cast<std::size_t>(o) * in_c + i]) * x.at(i, 0, p);
      h.ref(o, 0, p) = std::max(acc, 0.0);
    }
  // Each stage needs a scale from its own reference peak, so h has to be complete before this
  // point, and y_ref before the scale of c.
  pw.out_scale = Scale::for_range(static_cast<float>(1.25 * max_abs(h.v)));
  Conv2d c = random_conv(mid, mid, mid, 1, 3, 5);
  c.pad_positions_before = c.pad_positions_after = 1;
  c.activation = Act::Relu;
  const RefMap y_ref = conv2d_ref(h, c);
  c.out_scale = Scale::for_range(static_cast<float>(1.25 * max_abs(y_ref.v)));
  MultiplyAdds counts[2];
  for (bool elementwise : {false, true}) {
    GraphBuilder b("dw_narrow");
    const Tensor in = b.input("x", Dims{1, positions, in_c}, Scale::for_range(1.0f));
    Map m;
    m.frames.push_back(b.conv1d("h", in, pw));
    c.elementwise = elementwise;
    const Map y = b.conv2d("dw", m, c);
    b.set_outputs({y.frames[0].name});
    // Counts the whole graph, including "h" and any widening of it. The cost of "h" is thus in
    // both totals, which makes the comparisons below stricter.
    counts[elementwise ? 1 : 0] = b.multiply_adds();
    // The block-diagonal form is built for its count alone; its values are covered by the
    // frame-mode cases.
    if (!elementwise) continue;
    auto runner = b.build("GNA_SW");
    expect_one_group(*runner, "dw_narrow");
    write_tensor(*runner, in, as_floats(x.v));
    runner->execute(DeviceType::GNA2);
    EXPECT_GE(sqnr_db(y_ref.v, read_map(*runner, y).v), 50.0);
  }
  // The block-diagonal kernel alone: 64 x 64 x 3 per position, 63 of 64 by zeros.
  EXPECT_LT(2 * counts[1].total, counts[0].total);
  EXPECT_LT(2 * counts[1].zero_weight, counts[0].zero_weight);
}

// A model file with accelerator-only Adds, loaded on the CPU ware, fails at
// its first execution naming the guard, instead of running plain sums.
TEST(Conv2dChecks, ElementwiseModelRefusesToRunOnTheCpu) {
  GraphBuilder b("guarded");
  const Tensor in = b.input("x", Dims{3, 8, 32}, Scale::for_range(1.0f));
  Conv2d c = random_conv(32, 32, 32, 1, 3, 2);
  c.out_scale = Scale(4096.0f);
  c.elementwise = true;
  b.conv2d("dw", b.frames("x", in), c);
  // The process id keeps test processes running at the same time from writing the same file.
  const std::string path = ::testing::TempDir() + "conv2d_guarded_" + std::to_string(::getpid()) + ".qvx";
  b.build("GNA_SW")->save(path);
  std::unique_ptr<Runner> cpu = Runner::create("guarded", "DNNL");
  // Loading is outside the try block, so an exception here fails the test. The refusal has to come
  // from execute.
  cpu->load(path);
  try {
    cpu->execute(DeviceType::DNNL);
    ADD_FAILURE() << "ran on the CPU";
  } catch (const std::exception& e) {
    // Checks the end of the guard's operator name and the reason, so an unrelated failure on the
    // CPU does not pass as the refusal.
    EXPECT_NE(std::string(e.what()).find(".needs_the_accelerator]: no devices to execute"), std::string::npos) << e.what();
  }
  // Reached after a failed check as well, because ADD_FAILURE and EXPECT_NE record the failure and
  // continue.
  std::remove(path.c_str());
}

TEST(Conv2dChecks, RefusalsNameTheOperatorAndLeaveTheBuilderAsItWas) {
  GraphBuilder b("checks");
  const Tensor in = b.input("x", Dims{4, 8, 32}, Scale::for_range(1.0f));
  const Map m = b.frames("x", in);
  // Number of tensors before the refused calls. Comparing with it after each one shows that
  // nothing was declared before the exception was thrown.
  const std::size_t declared = b.tensors().size();
  Conv2d c = random_conv(32, 16, 1, 3, 3, 1);
  c.out_scale = Scale(1024.0f);
  // Expects a call to fail with a message that names the operator and contains the given text. The
  // name "bad" is reused for every attempt, which also depends on a refused call leaving nothing
  // declared under it.
  auto refused = [&](const Conv2d& conv, const std::string& text) {
    try {
      b.conv2d("bad", m, conv);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("operator [bad]: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    EXPECT_EQ(b.tensors().size(), declared);
  };
  Conv2d groups = c;
  // Each case starts from a copy of the valid kernel c and spoils one property, so the message can
  // be tied to that property. Here 3 divides neither 32 inputs nor 16 outputs.
  groups.groups = 3;
  refused(groups, "groups must be at least 1 and divide");
  Conv2d count = c;
  count.weights.pop_back();
  refused(count, "weights must hold");
  Conv2d large = c;
  large.kernel_frames = 5;
  // The weights grow with the kernel, to 16 * 32 * 5 * 3 = 7680, so that the check of their count
  // passes and the size check is reached: 5 frames do not fit in an unpadded map of 4.
  large.weights.assign(16u * 32 * 5 * 3, 0.1f);
  refused(large, "the kernel is larger than the padded map");
  // Dilated position taps: refused before a dense kernel of their span is
  // made, element-wise or not.
  for (bool elementwise : {false, true}) {
    Conv2d dilated = c;
    dilated.elementwise = elementwise;
    dilated.dilation_positions = 0;
    refused(dilated, "dilation_positions must be at least 1");
    dilated.dilation_positions = 4;  // a span of 9 over 8 positions
    refused(dilated, "larger than the padded map");
    // The span would be 2 * 2^30 + 1, more than a 32-bit int can hold. It must be reported as too
    // large and not wrap to a small or negative value that seems to fit.
    dilated.dilation_positions = 1 << 30;
    refused(dilated, "larger than the padded map");
  }
  Conv2d strided = c;
  strided.stride_frames = 2;
  try {
    // A single frame tensor selects the streaming form, which yields one output per step. A stride
    // of 2 along frames would need an output at every second step, hence the message about the
    // frame rate.
    b.conv2d("bad", m.frames[0], strided);
    ADD_FAILURE() << "a strided stream was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("frame rate"), std::string::npos) << e.what();
  }
  EXPECT_EQ(b.tensors().size(), declared);
  EXPECT_THROW(b.frames("f2", m.frames[0]), std::invalid_argument);  // not a graph input
  // A map whose strided positions leave its frames, or whose stride is not a
  // stride, is refused by every call that reads it.
  for (const auto& stride_positions : {std::pair<int, int>{2, 0}, {2, -1}, {2, 5}, {0, 0}, {-2, 0}}) {
    // Works on a copy, so m stays valid for the next pair.
    Map odd = m;
    odd.position_stride = stride_positions.first;
    odd.positions = stride_positions.second;
    const std::string what = std::to_string(odd.position_stride) + ", " + std::to_string(odd.positions);
    EXPECT_THROW(b.mean("bad", odd, Scale(), true), std::invalid_argument) << what;
    EXPECT_THROW(b.mean_over_positions("bad", odd, true), std::invalid_argument) << what;
    EXPECT_THROW(b.max_over_frames("bad", odd, true), std::invalid_argument) << what;
  }
  EXPECT_EQ(b.tensors().size(), declared);
}

}  // namespace
}  // namespace builder
}  // namespace quorvex
