// Graphs made by the builder, run on both wares, against a float reference
// computed here from the same weights; streaming graphs step by step.
#include "runner/ops/op_base.h"
#include "runner/runner_impl.h"

#include <quorvex/builder.h>
#include <quorvex/describe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

using Values = std::vector<float>;

// A fixed pseudo-random walk in [-magnitude, magnitude).
Values walk(std::size_t count, float magnitude, std::uint32_t seed) {
  Values v(count);
  // Unsigned overflow wraps the seed modulo 2^32, so the same seed gives the same values on any
  // platform. The shift drops the low byte, whose bits repeat quickly in such a generator, and
  // leaves 24 bits that a float holds exactly.
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    // The 24-bit value divided by 2^23 lies in [0, 2), so subtracting 1 centres it: 0 gives
    // -magnitude, 8388608 gives 0 and 16777215 falls just short of magnitude.
    x = magnitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

float apply(Act act, double v) {
  switch (act) {
    case Act::Identity: return static_cast<float>(v);
    case Act::Relu: return static_cast<float>(std::max(v, 0.0));
    case Act::Sigmoid: return static_cast<float>(1.0 / (1.0 + std::exp(-v)));
    case Act::Tanh: return static_cast<float>(std::tanh(v));
    case Act::LeakyRelu: return static_cast<float>(v < 0.0 ? 0.1 * v : v);  // cases use slope 0.1
    case Act::Clip: return static_cast<float>(std::min(std::max(v, 0.0), 6.0));
    case Act::Abs: return static_cast<float>(std::fabs(v));
    case Act::Sign: return static_cast<float>(v > 0.0 ? 1.0 : v < 0.0 ? -1.0 : 0.0);
    case Act::Softsign: return static_cast<float>(v / (1.0 + std::fabs(v)));
    case Act::Exp: return static_cast<float>(std::exp(v));
    case Act::Log: return static_cast<float>(std::log(v));
    case Act::PRelu: return static_cast<float>(v < 0.0 ? 0.1 * v : v);  // cases use slope 0.1
    case Act::HardSigmoid: return static_cast<float>(std::min(std::max(0.2 * v + 0.5, 0.0), 1.0));
    case Act::HardSwish: return static_cast<float>(v * std::min(std::max(v / 6.0 + 0.5, 0.0), 1.0));
    case Act::Silu: return static_cast<float>(v / (1.0 + std::exp(-v)));
    case Act::Gelu: return static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
    case Act::Elu: return static_cast<float>(v > 0.0 ? v : std::expm1(v));  // cases use alpha 1
    case Act::Softplus: return static_cast<float>(std::log1p(std::exp(v)));
    case Act::Mish: return static_cast<float>(v * std::tanh(std::log1p(std::exp(v))));
  }
  return 0.0f;
}

// Reference kernels on logical (c, f) frames.
Values conv_ref(const Values& x, int channels, int positions, const Conv& conv) {
  // Counts the places where the whole kernel fits, with no implied padding: 9 positions, kernel 3
  // and stride 2 give (9 - 3) / 2 + 1 = 4. A kernel as long as the frame gives 1. The kernel must
  // not exceed the positions.
  const int out_positions = (positions - conv.kernel) / conv.stride + 1;
  Values y(static_cast<std::size_t>(conv.out_channels * out_positions));
  for (int o = 0; o < conv.out_channels; ++o)
    for (int p = 0; p < out_positions; ++p) {
      // An empty bias means no bias; otherwise it holds one value per output channel.
      double acc = conv.bias.empty() ? 0.0 : conv.bias[o];
      // Weights are ordered output channel, input channel, kernel position, with the last
      // innermost. With 32 channels and kernel 3, output 1, input 2, position 0 is at (1 * 32 + 2)
      // * 3 = 102. The frame has channels outermost, so its index steps by `positions`.
      for (int i = 0; i < channels; ++i)
        for (int j = 0; j < conv.kernel; ++j)
          acc += double(conv.weights[(o * channels + i) * conv.kernel + j]) * x[i * positions + p * conv.stride + j];
      y[o * out_positions + p] = apply(conv.activation, acc);
    }
  return y;
}

Values pad_ref(const Values& x, int channels, int positions, int before, int after) {
  const int out = positions + before + after;
  // The zero fill is the padding itself; the loop below writes just the original positions,
  // shifted by `before`. For 7 positions padded by 1 and 1, a channel takes 9 slots and its data
  // fills slots 1 to 7.
  Values y(static_cast<std::size_t>(channels * out), 0.0f);
  for (int c = 0; c < channels; ++c)
    for (int p = 0; p < positions; ++p) y[c * out + before + p] = x[c * positions + p];
  return y;
}

// Adds in real values, so the scales of the two sources play no part here. `b` must be at least as
// long as `a`, whose size bounds the loop.
Values add_ref(const Values& a, const Values& b) {
  Values y(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) y[i] = a[i] + b[i];
  return y;
}

// A convolution over the last `conv.kernel` frames (oldest first), each
// position on its own.
Values window_ref(const std::vector<Values>& frames, int channels, int positions, const Conv& conv) {
  // The output keeps the frame's positions because the kernel runs along time; `conv.stride` is
  // not read.
  Values y(static_cast<std::size_t>(conv.out_channels * positions));
  const int k = conv.kernel;
  for (int o = 0; o < conv.out_channels; ++o)
    for (int p = 0; p < positions; ++p) {
      double acc = conv.bias.empty() ? 0.0 : conv.bias[o];
      for (int t = 0; t < k; ++t) {
        // Weight index 0 belongs to the oldest frame. With k = 3, t = 0, 1, 2 reads the frames of
        // ages 2, 1, 0, where 0 is the newest.
        const int age = k - 1 - t;  // frames ago
        // Frames from before the stream began count as zeros, which is what the graph's history
        // must hold at its start. At step 0 with k = 3, just t = 2 contributes.
        if (age >= static_cast<int>(frames.size())) continue;
        const Values& frame = frames[frames.size() - 1 - static_cast<std::size_t>(age)];
        for (int i = 0; i < channels; ++i)
          acc += double(conv.weights[(o * channels + i) * k + t]) * frame[i * positions + p];
      }
      y[o * positions + p] = apply(conv.activation, acc);
    }
  return y;
}

// Leaves `weight_scale` unset, so the builder derives it from the weights. The bias takes the next
// seed, which is why callers should space their seeds by at least 2 to keep the sequences from
// starting alike.
Conv make_conv(int in_channels, int out_channels, int kernel, int stride, Act act, float out_scale,
               std::uint32_t seed, float magnitude = 0.1f) {
  Conv c;
  c.out_channels = out_channels;
  c.kernel = kernel;
  c.stride = stride;
  c.weights = walk(static_cast<std::size_t>(out_channels * in_channels * kernel), magnitude, seed);
  c.bias = walk(static_cast<std::size_t>(out_channels), 0.1f, seed + 1);
  c.activation = act;
  c.out_scale = out_scale;
  return c;
}

// One graph: how to build it, how to compute its output from the input
// frames so far (oldest first), and which operators lower for the
// accelerator ('g') and which for the CPU only ('c'), in declaration order.
struct GraphCase {
  const char* name;
  std::function<void(GraphBuilder&)> build;  // input "x", output "y"
  std::function<Values(const std::vector<Values>&)> reference;
  int channels, positions;  // of x
  const char* lowered;
  bool cpu_ware = true;  // false for a graph the CPU ware does not run
  CpuLayout layout = CpuLayout::nctf;
  int steps = 1;
  double accuracy = 0.01;  // of the largest output, on the accelerator
};

// Inputs stay within 1.5 in magnitude, so they reach at most 6144 at this scale, well inside 16
// bits.
constexpr float kScale = 4096.0f;

const Conv kConvA = make_conv(32, 8, 3, 1, Act::Identity, 2048.0f, 10);
const Conv kConvStrided = make_conv(32, 16, 3, 2, Act::Relu, 4096.0f, 20);
// Kernel 6 spans all positions of its 6-position input, leaving one output position.
const Conv kGemm = make_conv(32, 12, 6, 1, Act::Identity, 1024.0f, 30, 0.05f);
const Conv kBranch1 = make_conv(32, 32, 1, 1, Act::Identity, 4096.0f, 40);
// An output scale of 3000 against 4096 in the other branch is no integer ratio, so the Add that
// joins them has to rescale its inputs.
const Conv kBranch2 = make_conv(32, 32, 1, 1, Act::Relu, 3000.0f, 50);
// A sigmoid stays below 1, so 32767 uses the full positive range of a 16-bit output.
const Conv kSigmoid = make_conv(32, 8, 1, 1, Act::Sigmoid, 32767.0f, 60, 0.3f);
// 16 input channels are not a multiple of 32, which the accelerator needs, so this convolution is
// expected on the CPU.
const Conv kNarrow = make_conv(16, 6, 3, 1, Act::Relu, 4096.0f, 70);
const Conv kWindow = make_conv(32, 8, 3, 1, Act::Relu, 4096.0f, 80);
// Widens 16 channels to 32 on the CPU, so that a following convolution can run on the accelerator.
const Conv kNarrowToWide = make_conv(16, 32, 1, 1, Act::Identity, 4096.0f, 90, 0.3f);

// Channel counts the accelerator does not take as they are: padded inside
// the graph.
const Conv kWindow40To48 = make_conv(40, 48, 3, 1, Act::Relu, 4096.0f, 110);
const Conv kHead48To10 = make_conv(48, 10, 1, 1, Act::Identity, 4096.0f, 120, 0.2f);
const Conv kFrame40To48 = make_conv(40, 48, 3, 1, Act::Relu, 4096.0f, 130);
const Conv kFrame48To48 = make_conv(48, 48, 3, 1, Act::Relu, 4096.0f, 140, 0.05f);
const Conv kFrame48To16 = make_conv(48, 16, 1, 1, Act::Identity, 4096.0f, 150, 0.1f);
const Conv kTanh24To16 = make_conv(24, 16, 1, 1, Act::Tanh, 32767.0f, 160, 0.3f);
const Conv kGemm24To10 = make_conv(24, 10, 6, 1, Act::Relu, 4096.0f, 170, 0.05f);
const Conv kWindow24To16 = make_conv(24, 16, 1, 1, Act::Relu, 4096.0f, 175, 0.2f);
const Conv kSigmoid40To10a = make_conv(40, 10, 1, 1, Act::Sigmoid, 16384.0f, 180, 0.3f);
const Conv kSigmoid40To10b = make_conv(40, 10, 1, 1, Act::Sigmoid, 16384.0f, 190, 0.3f);
const Conv kSum10To8 = make_conv(10, 8, 1, 1, Act::Identity, 4096.0f, 200, 0.5f);
const Conv kSigmoidWindow16To4 = make_conv(16, 4, 2, 1, Act::Sigmoid, 32767.0f, 205, 0.3f);
const Conv kWindow9 = make_conv(32, 8, 9, 1, Act::Tanh, 32767.0f, 204, 0.1f);
const Conv kSilu = make_conv(32, 8, 1, 1, Act::Silu, 8192.0f, 206, 0.3f);
const Conv kGelu = make_conv(32, 8, 1, 1, Act::Gelu, 8192.0f, 207, 0.3f);
const Conv kMish = make_conv(32, 32, 1, 1, Act::Mish, 8192.0f, 208, 0.3f);

// Slopes per channel: 32 in [-0.5, 1], and the same with some above 1.
const std::vector<float> kSlopes32 = [] {
  Values v = walk(32, 0.75f, 209);
  for (float& a : v) a += 0.25f;
  return v;
}();
const std::vector<float> kSteepSlopes32 = [] {
  Values v = walk(32, 1.5f, 210);
  for (float& a : v) a += 1.0f;
  return v;
}();

// PRelu of logical (c, f) values with one slope per channel.
Values prelu_ref(const Values& x, int positions, const std::vector<float>& slopes) {
  Values y(x);
  for (std::size_t i = 0; i < y.size(); ++i)
    if (y[i] < 0.0f) y[i] = static_cast<float>(double(slopes[i / static_cast<std::size_t>(positions)]) * y[i]);
  return y;
}

Values act_ref(const Values& x, Act act) {
  Values y(x);
  for (float& v : y) v = apply(act, v);
  return y;
}

// The 40 -> 48 -> 48 residual frame network with a 16-channel head.
void frame_resnet(GraphBuilder& b) {
  const Tensor x = b.input("x", {1, 8, 40}, kScale);
  const Tensor c1 = b.conv1d("c1", b.pad("p1", x, 1, 1), kFrame40To48);
  const Tensor c2 = b.conv1d("c2", b.pad("p2", c1, 1, 1), kFrame48To48);
  const Tensor s = b.add("s", c1, c2, {Scale::for_range(8.0f)});
  b.conv1d("y", s, kFrame48To16);
}

Values frame_resnet_ref(const Values& x) {
  const Values c1 = conv_ref(pad_ref(x, 40, 8, 1, 1), 40, 10, kFrame40To48);
  const Values c2 = conv_ref(pad_ref(c1, 48, 8, 1, 1), 48, 10, kFrame48To48);
  return conv_ref(add_ref(c1, c2), 48, 8, kFrame48To16);
}

// Two sigmoid branches, whose padded channels hold 0.5, summed and read by
// a convolution whose zero weight columns must make them irrelevant.
void sigmoid_sum(GraphBuilder& b) {
  const Tensor x = b.input("x", {1, 1, 40}, kScale);
  const Tensor s = b.add("s", b.conv1d("a", x, kSigmoid40To10a), b.conv1d("b", x, kSigmoid40To10b),
                         {Scale::for_range(2.0f)});
  b.conv1d("y", s, kSum10To8);
}

Values sigmoid_sum_ref(const Values& x) {
  return conv_ref(add_ref(conv_ref(x, 40, 1, kSigmoid40To10a), conv_ref(x, 40, 1, kSigmoid40To10b)), 10, 1,
                  kSum10To8);
}

const Conv kFrame32To48 = make_conv(32, 48, 3, 1, Act::Relu, 4096.0f, 210);
const Conv kWindow32To48 = make_conv(32, 48, 3, 1, Act::Relu, 4096.0f, 220);
const Conv kPositions48To8 = make_conv(48, 8, 1, 1, Act::Identity, 4096.0f, 230, 0.2f);

const GraphCase kCases[] = {
    // The first convolution needs no padding; the second needs its source
    // wide, so the first one's filter bank is padded after the fact instead
    // of a widening on the CPU.
    {"frame_32_48_48_repadded",
     [](GraphBuilder& b) {
       const Tensor c1 = b.conv1d("c1", b.input("x", {1, 8, 32}, kScale), kFrame32To48);
       b.conv1d("y", c1, kFrame48To48);
       b.set_outputs({"y"});
     },
     [](const std::vector<Values>& f) {
       return conv_ref(conv_ref(f.back(), 32, 8, kFrame32To48), 48, 6, kFrame48To48);
     },
     32, 8, "ggg"},
    // The same for a window convolution over frames of several positions.
    {"stream_window_32_48_repadded",
     [](GraphBuilder& b) {
       const Tensor w = b.window_conv("w", b.history("h", b.input("x", {1, 4, 32}, kScale), 3), kWindow32To48);
       b.conv1d("y", w, kPositions48To8);
       b.set_outputs({"y"});
     },
     [](const std::vector<Values>& f) { return conv_ref(window_ref(f, 32, 4, kWindow32To48), 48, 4, kPositions48To8); },
     32, 4, "gggg", true, CpuLayout::nctf, 4},
    // Widened by a copy (x.wide), windowed, convolved; the window's 48
    // channels widened by a copy for the head, whose 10 filters are padded
    // to 32 and cropped back by two copies.
    {"stream_40_48_10",
     [](GraphBuilder& b) {
       const Tensor w = b.window_conv("w", b.history("h", b.input("x", {1, 1, 40}, kScale), 3), kWindow40To48);
       b.conv1d("y", w, kHead48To10);
     },
     [](const std::vector<Values>& f) { return conv_ref(window_ref(f, 40, 1, kWindow40To48), 48, 1, kHead48To10); },
     40, 1, "ggggggg", true, CpuLayout::nctf, 5},
    // The input of several positions is widened exactly on the CPU (the one
    // "c"); every convolution of the model runs on the accelerator.
    {"frame_40_48_residual",
     [](GraphBuilder& b) {
       frame_resnet(b);
       b.set_outputs({"y"});
     },
     [](const std::vector<Values>& f) { return frame_resnet_ref(f.back()); }, 40, 8, "gcgggggg"},
    // Without set_outputs every padded model tensor is cropped (c1, c2, s).
    {"frame_40_48_residual_all_cropped", frame_resnet,
     [](const std::vector<Values>& f) { return frame_resnet_ref(f.back()); }, 40, 8, "gcgggggggggg"},
    {"stream_24_tanh_then_sigmoid",
     [](GraphBuilder& b) {
       const Tensor c = b.conv1d("c", b.input("x", {1, 1, 24}, kScale), kTanh24To16);
       b.activation("y", c, Act::Sigmoid, 32767.0f);
     },
     [](const std::vector<Values>& f) { return act_ref(conv_ref(f.back(), 24, 1, kTanh24To16), Act::Sigmoid); },
     24, 1, "gggg", true, CpuLayout::nctf, 1, 0.03},
    // A window of one frame (a kernel of 1 along time, as a stream model's
    // 1 x 1 convolution is) is widened by a copy like conv1d's source.
    {"stream_window_of_one_frame_24_16",
     [](GraphBuilder& b) { b.window_conv("y", b.input("x", {1, 1, 24}, kScale), kWindow24To16); },
     [](const std::vector<Values>& f) { return window_ref(f, 24, 1, kWindow24To16); }, 24, 1, "gg", true,
     CpuLayout::ncft, 2},
    {"frame_gemm_24_to_10",
     [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 6, 24}, kScale), kGemm24To10); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 24, 6, kGemm24To10); }, 24, 6, "cggg"},
    {"sigmoid_branches_summed", sigmoid_sum,
     [](const std::vector<Values>& f) { return sigmoid_sum_ref(f.back()); }, 40, 1, "ggggggggggg", true,
     CpuLayout::nctf, 2, 0.02},
    {"clip_symmetric",
     [](GraphBuilder& b) {
       b.activation("y", b.input("x", {1, 4, 32}, kScale), Act::Clip, 16384.0f, 0.0f, -1.0f, 1.0f);
     },
     [](const std::vector<Values>& f) {
       Values y = f.back();
       for (float& v : y) v = std::min(std::max(v, -1.0f), 1.0f);
       return y;
     },
     32, 4, "g"},
    // A window of several positions of 16 channels is not widened on the
    // accelerator: its sigmoid runs on the CPU.
    {"sigmoid_window_of_narrow_positions",
     [](GraphBuilder& b) {
       b.window_conv("y", b.history("h", b.input("x", {1, 3, 16}, kScale), 2), kSigmoidWindow16To4);
     },
     [](const std::vector<Values>& f) { return window_ref(f, 16, 3, kSigmoidWindow16To4); }, 16, 3, "gc", true,
     CpuLayout::nctf, 3, 0.02},
    // A window above the accelerator's 8 frames runs on the CPU, with its activation.
    {"stream_window_of_nine_frames",
     [](GraphBuilder& b) { b.window_conv("y", b.history("h", b.input("x", {1, 2, 32}, kScale), 9), kWindow9); },
     [](const std::vector<Values>& f) { return window_ref(f, 32, 2, kWindow9); }, 32, 2, "gc", true,
     CpuLayout::nctf, 11},
    {"leaky_relu_both_wares",
     [](GraphBuilder& b) {
       b.activation("y", b.input("x", {1, 4, 24}, kScale), Act::LeakyRelu, 4096.0f, 0.1f);
     },
     [](const std::vector<Values>& f) { return act_ref(f.back(), Act::LeakyRelu); }, 24, 4, "cgg"},
    {"abs_and_softsign",
     [](GraphBuilder& b) {
       const Tensor a = b.activation("a", b.input("x", {1, 1, 32}, kScale), Act::Abs, 8192.0f);
       b.activation("y", a, Act::Softsign, 32767.0f);
     },
     [](const std::vector<Values>& f) { return act_ref(act_ref(f.back(), Act::Abs), Act::Softsign); }, 32, 1, "gg",
     true, CpuLayout::nctf, 1, 0.02},
    {"sign",
     [](GraphBuilder& b) { b.activation("y", b.input("x", {1, 1, 32}, kScale), Act::Sign, 16384.0f); },
     [](const std::vector<Values>& f) { return act_ref(f.back(), Act::Sign); }, 32, 1, "g"},
    {"log_of_exp",
     [](GraphBuilder& b) {
       const Tensor e = b.activation("e", b.input("x", {1, 1, 32}, kScale), Act::Exp, 32767.0f / 5.0f);
       b.activation("y", e, Act::Log, 16384.0f);
     },
     [](const std::vector<Values>& f) { return f.back(); }, 32, 1, "gg", true, CpuLayout::nctf, 1, 0.03},
    // The kinds fitted against the accelerator's arithmetic, each after a
    // convolution (whose output spans about +-3) on both wares.
    {"silu", [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 4, 32}, kScale), kSilu); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 32, 4, kSilu); }, 32, 4, "g", true,
     CpuLayout::nctf, 1, 0.005},
    {"gelu", [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 4, 32}, kScale), kGelu); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 32, 4, kGelu); }, 32, 4, "g", true,
     CpuLayout::nctf, 1, 0.005},
    {"mish_then_elu",
     [](GraphBuilder& b) {
       const Tensor m = b.conv1d("m", b.input("x", {1, 1, 32}, kScale), kMish);
       b.activation("y", m, Act::Elu, 8192.0f, ActParams{});
     },
     [](const std::vector<Values>& f) { return act_ref(conv_ref(f.back(), 32, 1, kMish), Act::Elu); }, 32, 1, "gg",
     true, CpuLayout::nctf, 1, 0.005},
    {"softplus_hard_swish_hard_sigmoid",
     [](GraphBuilder& b) {
       const Tensor x = b.input("x", {1, 4, 32}, kScale);
       const Tensor p = b.activation("p", x, Act::Softplus, 8192.0f, ActParams{});
       const Tensor h = b.activation("h", p, Act::HardSwish, 8192.0f, ActParams{});
       b.activation("y", h, Act::HardSigmoid, 32767.0f, ActParams{});
     },
     [](const std::vector<Values>& f) {
       return act_ref(act_ref(act_ref(f.back(), Act::Softplus), Act::HardSwish), Act::HardSigmoid);
     },
     32, 4, "ggg", true, CpuLayout::nctf, 1, 0.005},
    {"prelu_shared",
     [](GraphBuilder& b) { b.prelu("y", b.input("x", {1, 4, 24}, kScale), {0.1f}, Scale(4096.0f)); },
     [](const std::vector<Values>& f) { return act_ref(f.back(), Act::PRelu); }, 24, 4, "cgg"},
    // One slope per channel, all at most 1: a convolution and an Add.
    {"prelu_per_channel",
     [](GraphBuilder& b) { b.prelu("y", b.input("x", {1, 4, 32}, kScale), kSlopes32, Scale(4096.0f)); },
     [](const std::vector<Values>& f) { return prelu_ref(f.back(), 4, kSlopes32); }, 32, 4, "gg"},
    // A slope above 1: relu(-x), its scaling, and the Add.
    {"prelu_per_channel_steep",
     [](GraphBuilder& b) { b.prelu("y", b.input("x", {1, 1, 32}, kScale), kSteepSlopes32, Scale(2048.0f)); },
     [](const std::vector<Values>& f) { return prelu_ref(f.back(), 1, kSteepSlopes32); }, 32, 1, "ggg"},
    {"conv_identity",
     [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 6, 32}, kScale), kConvA); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 32, 6, kConvA); }, 32, 6, "g"},
    {"padded_strided_relu",
     [](GraphBuilder& b) { b.conv1d("y", b.pad("p", b.input("x", {1, 7, 32}, kScale), 1, 1), kConvStrided); },
     [](const std::vector<Values>& f) { return conv_ref(pad_ref(f.back(), 32, 7, 1, 1), 32, 9, kConvStrided); }, 32,
     7, "gg"},
    {"gemm_over_frame",
     [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 6, 32}, kScale), kGemm); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 32, 6, kGemm); }, 32, 6, "g"},
    {"residual_add_of_two_scales",
     [](GraphBuilder& b) {
       Tensor x = b.input("x", {1, 4, 32}, kScale);
       b.add("y", b.conv1d("c1", x, kBranch1), b.conv1d("c2", x, kBranch2), {Scale::for_range(4.0f)});
     },
     [](const std::vector<Values>& f) {
       return add_ref(conv_ref(f.back(), 32, 4, kBranch1), conv_ref(f.back(), 32, 4, kBranch2));
     },
     32, 4, "ggg"},
    {"standalone_relu",
     [](GraphBuilder& b) { b.activation("y", b.input("x", {1, 4, 32}, kScale), Act::Relu, 8192.0f); },
     [](const std::vector<Values>& f) {
       Values y = f.back();
       for (float& v : y) v = std::max(v, 0.0f);
       return y;
     },
     32, 4, "g"},
    {"sigmoid_on_accelerator",
     [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 4, 32}, kScale), kSigmoid); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 32, 4, kSigmoid); }, 32, 4, "g", true,
     // The sigmoid's table is fitted within 2^-11; the rounding of the inputs and weights adds to it.
     CpuLayout::nctf, 1, 0.02},
    {"narrow_channels_widened_on_cpu_cropped_on_cpu",
     [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 5, 16}, kScale), kNarrow); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 16, 5, kNarrow); }, 16, 5, "cgc"},
    {"ncft_conv",
     [](GraphBuilder& b) { b.conv1d("y", b.input("x", {1, 6, 32}, kScale), kConvA); },
     [](const std::vector<Values>& f) { return conv_ref(f.back(), 32, 6, kConvA); }, 32, 6, "g", true,
     CpuLayout::ncft},
    {"stream_window",
     [](GraphBuilder& b) { b.window_conv("y", b.history("h", b.input("x", {1, 2, 32}, kScale), 3), kWindow); },
     [](const std::vector<Values>& f) { return window_ref(f, 32, 2, kWindow); }, 32, 2, "gg", true,
     CpuLayout::nctf, 6},
    {"stream_window_ncft",
     [](GraphBuilder& b) { b.window_conv("y", b.history("h", b.input("x", {1, 2, 32}, kScale), 3), kWindow); },
     [](const std::vector<Values>& f) { return window_ref(f, 32, 2, kWindow); }, 32, 2, "gg", true,
     CpuLayout::ncft, 6},
    {"delay_two_frames_plus_now",
     [](GraphBuilder& b) {
       Tensor x = b.input("x", {1, 3, 32}, kScale);
       b.add("y", x, b.delay("d", x, 2), {kScale / 2});
     },
     [](const std::vector<Values>& f) {
       return f.size() > 2 ? add_ref(f.back(), f[f.size() - 3]) : f.back();
     },
     32, 3, "gggg", true, CpuLayout::nctf, 5},
    {"cpu_only_conv_feeding_accelerator_conv",
     [](GraphBuilder& b) { b.conv1d("y", b.conv1d("c", b.input("x", {1, 5, 16}, kScale), kNarrowToWide), kConvA); },
     [](const std::vector<Values>& f) { return conv_ref(conv_ref(f.back(), 16, 5, kNarrowToWide), 32, 5, kConvA); },
     16, 5, "cggg"},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class BuiltGraph : public ::testing::TestWithParam<GraphCase> {};

// Reads the devices prepared at build time, so it needs no execution first. The bits are masked
// because an operator may be prepared for several devices; one with the accelerator bit counts as
// 'g'.
void expect_lowering(Runner& runner, const std::string& lowered) {
  auto& runtime = dynamic_cast<RunnerImpl&>(runner).runtime();
  std::string got;
  for (auto& op : runtime.m_operators)
    got += (op->m_prepared_devices & DeviceType::GNA2) == DeviceType::GNA2 ? 'g' : 'c';
  EXPECT_EQ(got, lowered);
}

TEST_P(BuiltGraph, MatchesTheFloatReferenceOnBothWares) {
  const GraphCase& c = GetParam();
  GraphBuilder b(c.name, c.layout);
  c.build(b);
  // Taken from the builder, since the accelerator's rounding error is measured in steps of 1 /
  // scale.
  const float out_scale = b.tensor("y").scale;
  struct Ware {
    const char* ware;
    DeviceType device;
  };
  for (const Ware& w : {Ware{"GNA_SW", DeviceType::GNA2}, Ware{"DNNL", DeviceType::DNNL}}) {
    if (!c.cpu_ware && w.device == DeviceType::DNNL) continue;
    SCOPED_TRACE(w.ware);
    // A new runner per ware starts with empty histories, so `frames` restarts with it.
    auto runner = b.build(w.ware);
    if (w.device == DeviceType::GNA2) expect_lowering(*runner, c.lowered);
    std::vector<Values> frames;
    double largest = 0.0;
    for (int step = 0; step < c.steps; ++step) {
      // The seed depends on the step alone: frames differ along the stream, yet both wares see the
      // same ones.
      frames.push_back(walk(static_cast<std::size_t>(c.channels * c.positions), 1.5f, 100 + step));
      write_tensor(*runner, "x", frames.back());
      runner->execute(step, w.device);
      const Values got = read_tensor(*runner, "y");
      const Values want = c.reference(frames);
      // Fatal, because the loop below indexes both vectors by the size of `want`.
      ASSERT_EQ(got.size(), want.size());
      // Runs over the steps so far, so the tolerance can grow but not shrink. With largest 2,
      // accuracy 0.01 and output scale 4096, the accelerator may differ by 0.02 + 8 / 4096, about
      // 0.022; the CPU by 0.0003.
      for (float v : want) largest = std::max(largest, double(std::fabs(v)));
      // The accelerator rounds the input, the weights and the output to
      // their scales; a handful of output steps covers all three.
      const double tolerance = w.device == DeviceType::DNNL ? 1e-4 * (1.0 + largest)
                                                           : c.accuracy * largest + 8.0 / out_scale;
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance) << "step " << step << " at " << i << " / " << want.size();
    }
    EXPECT_GT(largest, 0.1);  // the comparison says something only with values
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, BuiltGraph, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

// A built graph saved and loaded gives the same outputs, bit for bit.
TEST(BuiltGraphFile, SavedModelReproducesTheBuiltOne) {
  GraphBuilder b("file");
  Tensor x = b.input("x", {1, 4, 32}, kScale);
  b.add("y", b.conv1d("c1", x, kBranch1), b.conv1d("c2", x, kBranch2), {Scale::for_range(4.0f)});
  auto built = b.build("GNA_SW");
  // Saved before either runner executes, so both start from the same state.
  std::stringstream file;
  built->save(file);
  auto loaded = Runner::create("file", "GNA_SW");
  loaded->load(file);
  for (int step = 0; step < 3; ++step) {
    const Values frame = walk(32 * 4, 1.0f, 7 + step);
    for (Runner* r : {built.get(), loaded.get()}) {
      write_tensor(*r, "x", frame);
      r->execute(DeviceType::GNA2);
    }
    // Compares the accelerator's integers, where equality is exact and needs no tolerance.
    EXPECT_EQ(read_tensor_int(*built, "y"), read_tensor_int(*loaded, "y")) << "step " << step;
  }
}

// A padded graph built for the accelerator, saved and loaded on the CPU
// ware, computes the model there too (the input's widening and the crops
// are ordinary operators of both devices); loaded on GNA_SW it repeats the
// built runner bit for bit.
TEST(PaddedGraphFile, LoadsOnEitherWare) {
  GraphBuilder b("padded");
  frame_resnet(b);
  b.set_outputs({"y"});
  auto built = b.build("GNA_SW");
  std::stringstream file;
  built->save(file);
  const std::string bytes = file.str();
  auto on_cpu = Runner::create("padded", "DNNL");
  std::stringstream cpu_file(bytes);
  on_cpu->load(cpu_file);
  auto on_gna = Runner::create("padded", "GNA_SW");
  std::stringstream gna_file(bytes);
  on_gna->load(gna_file);
  for (int step = 0; step < 2; ++step) {
    const Values frame = walk(40 * 8, 1.5f, 300 + step);
    const Values want = frame_resnet_ref(frame);
    write_tensor(*on_cpu, "x", frame);
    on_cpu->execute(DeviceType::DNNL);
    const Values got = read_tensor(*on_cpu, "y");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << "step " << step << " at " << i;
    for (Runner* r : {built.get(), on_gna.get()}) {
      write_tensor(*r, "x", frame);
      r->execute(DeviceType::GNA2);
    }
    EXPECT_EQ(read_tensor_int(*built, "y"), read_tensor_int(*on_gna, "y")) << "step " << step;
  }
}

// A graph with table activations built for the accelerator, saved and
// loaded on the CPU ware, runs there with the exact functions.
TEST(TableGraphFile, LoadsOnTheCpuWare) {
  GraphBuilder b("tables");
  const Tensor c = b.conv1d("c", b.input("x", {1, 1, 24}, kScale), kTanh24To16);
  b.activation("y", c, Act::Sigmoid, 32767.0f);
  std::stringstream file;
  b.build("GNA_SW")->save(file);
  auto on_cpu = Runner::create("tables", "DNNL");
  on_cpu->load(file);
  const Values frame = walk(24, 1.5f, 500);
  write_tensor(*on_cpu, "x", frame);
  on_cpu->execute(DeviceType::DNNL);
  const Values got = read_tensor(*on_cpu, "y");
  const Values want = act_ref(conv_ref(frame, 24, 1, kTanh24To16), Act::Sigmoid);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
}

// A build for the CPU ware declares the model's own convolutions: no
// widening copies or identity convolutions, no crops, no zero filters or
// columns; the accelerator's build of the same graph has them.
TEST(CpuWareBuild, LeavesTheAcceleratorsPaddingOut) {
  GraphBuilder b("padded");
  frame_resnet(b);
  b.set_outputs({"y"});
  auto cpu = b.build("DNNL");
  EXPECT_EQ(cpu->get_operator_names(), (std::vector<std::string>{"p1", "c1", "p2", "c2", "s", "y"}));
  EXPECT_EQ(cpu->get_tensor_device_tensor("c1.w", DeviceType::DNNL).shape, (std::vector<std::int32_t>{48, 40, 1, 3}));
  EXPECT_EQ(cpu->get_tensor_device_tensor("y", DeviceType::DNNL).shape, (std::vector<std::int32_t>{1, 16, 1, 8}));
  EXPECT_GT(b.build("GNA_SW")->get_operator_names().size(), 6u);
  for (int step = 0; step < 2; ++step) {
    const Values frame = walk(40 * 8, 1.5f, 400 + step);
    write_tensor(*cpu, "x", frame);
    cpu->execute(DeviceType::DNNL);
    const Values got = read_tensor(*cpu, "y"), want = frame_resnet_ref(frame);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
  }
}

// The builder's other tensors of its own stay in the CPU plan: input_conv2d
// gathers kernel windows into a wider tensor (not a widening of its source),
// and the CPU build computes what the accelerator's does.
TEST(CpuWareBuild, KeepsTheGatheredInputOfAnInputConvolution) {
  GraphBuilder b("gather");
  const Tensor x = b.input("x", {4, 6, 2}, Scale::for_range(1.0f));
  Conv2d c;
  c.out_channels = 8;
  c.kernel_frames = c.kernel_positions = 3;
  c.pad_frames_before = c.pad_frames_after = c.pad_positions_before = c.pad_positions_after = 1;
  c.weights = walk(8 * 2 * 3 * 3, 0.3f, 600);
  c.out_scale = Scale::for_range(4.0f);
  const Map y = b.input_conv2d("y", x, c);
  const Values frame = walk(4 * 6 * 2, 1.0f, 601);
  std::vector<Values> outputs;
  for (const char* ware : {"GNA_SW", "DNNL"}) {
    auto runner = b.build(ware);
    write_tensor(*runner, x, frame);
    runner->execute(std::string(ware) == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2);
    Values all;
    for (const Tensor& t : y.frames) {
      const Values v = read_tensor(*runner, t);
      all.insert(all.end(), v.begin(), v.end());
    }
    outputs.push_back(all);
  }
  ASSERT_EQ(outputs[0].size(), outputs[1].size());
  double largest = 0.0;
  for (float v : outputs[1]) largest = std::max(largest, double(std::fabs(v)));
  EXPECT_GT(largest, 0.1);
  for (std::size_t i = 0; i < outputs[0].size(); ++i) EXPECT_NEAR(outputs[0][i], outputs[1][i], 0.01 * largest) << i;
}

// The crop's copies follow the result to the device it is current on: an
// accelerator-only producer with the copies run on the CPU still gives the
// model's values (a view read without its source's conversion would give
// the stale CPU copy, zeros).
TEST(PaddedGraph, CropFollowsTheProducersDevice) {
  GraphBuilder b("crop");
  sigmoid_sum(b);
  auto runner = b.build("GNA_SW");
  // The sigmoids made accelerator-only: they run there while the rest runs on the CPU.
  for (auto& op : dynamic_cast<RunnerImpl&>(*runner).runtime().m_operators)
    if (op->m_name == "a" || op->m_name == "b") op->m_prepared_devices = DeviceType::GNA2;
  const Values frame = walk(40, 1.5f, 77);
  write_tensor(*runner, "x", frame);
  runner->execute(DeviceType::DNNL);
  const Values got = read_tensor(*runner, "a");
  const Values want = conv_ref(frame, 40, 1, kSigmoid40To10a);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.02) << i;
}

// describe() tells which convolutions run on the accelerator: all of the
// model's, while the builder's own (named after their tensor: ".wide",
// ".crop") say where they run as well.
TEST(PaddedGraph, DescribeTellsWhereEachConvolutionRuns) {
  GraphBuilder b("count");
  frame_resnet(b);
  b.set_outputs({"y"});
  EXPECT_EQ(b.declared_dims("y"), (Dims{1, 8, 16}));   // cropped at build()
  EXPECT_EQ(b.declared_dims("c1"), (Dims{1, 8, 64}));  // read by c2 and the sum only
  auto runner = b.build("GNA_SW");
  EXPECT_EQ(describe(*runner).tensors.size(), b.tensors().size());
  std::string on_gna2, on_cpu;
  for (const OperatorDescription& op : describe(*runner).operators) {
    if (op.kind != "quorvex::graph::Conv1D") continue;
    ((op.lowered_for & DeviceType::GNA2) == DeviceType::GNA2 ? on_gna2 : on_cpu) += op.name + " ";
  }
  EXPECT_EQ(on_gna2, "c1 c2 y y.crop ");
  EXPECT_EQ(on_cpu, "p1.wide ");
}

// added_steps() lists what build() adds for the accelerator's channel rules
// as data: the widening of a padded source of several positions (an
// identity convolution on the CPU), the crop of an output of several
// positions (one on the accelerator, 16 channels being a multiple of 4), and
// for an output of one position the whole-frame copy and the crop reading
// it; a one-position source is widened by a copy on the accelerator. Where
// each step runs agrees with the built runner; a DNNL build has
// none of them.
TEST(PaddedGraph, AddedStepsAreReportedAsData) {
  struct Want {
    const char* name;
    StepKind kind;
    const char* source;
    int in, out;
    bool identity_conv, on_cpu;
    std::int64_t macs;
  };
  struct Case {
    std::function<void(GraphBuilder&)> make;
    std::vector<Want> steps;
  };
  const Case cases[] = {
      {[](GraphBuilder& b) { frame_resnet(b); b.set_outputs({"y"}); },
       {{"p1.wide", StepKind::Widen, "p1", 40, 64, true, true, 40 * 64 * 10},
        {"y.crop", StepKind::Crop, "y.wide", 32, 16, true, false, 32 * 16 * 8}}},
      {[](GraphBuilder& b) { sigmoid_sum(b); b.set_outputs({"y", "a"}); },
       {{"x.wide", StepKind::Widen, "x", 40, 64, false, false, 0},
        {"a.copy", StepKind::Copy, "a.wide", 32, 32, false, false, 0},
        {"a.crop", StepKind::Crop, "a.view", 10, 10, false, false, 0}}},
      // Steps a host named: a unit step, each link of a delay chain (newest
      // first, as declared), and a copy whose operator was renamed after.
      {[](GraphBuilder& b) {
         const Tensor x = b.input("x", {1, 1, 32}, kScale);
         b.note_added_step(b.activation("x.unit", x, Act::Identity, Scale(kScale)).name, StepKind::Unit, "unit");
         b.note_added_step(b.delay("late", x, 2).name, StepKind::Delay, "aligns");
         b.note_added_step(b.pad("y", b.tensor("late"), 0, 0).name, StepKind::Copy, "renamed");
         b.rename_operator("y", "y.copy_of_late");
       },
       {{"x.unit", StepKind::Unit, "x", 32, 32, true, false, 32 * 32},
        {"late", StepKind::Delay, "late.d2", 32, 32, false, false, 0},
        {"late.d2", StepKind::Delay, "late.d1", 32, 32, false, false, 0},
        {"late.d1", StepKind::Delay, "x", 32, 32, false, false, 0},
        {"y.copy_of_late", StepKind::Copy, "late", 32, 32, false, false, 0}}},
  };
  for (const Case& c : cases) {
    GraphBuilder b("steps");
    c.make(b);
    const std::vector<AddedStep> steps = b.added_steps();
    std::string names;
    for (const AddedStep& step : steps) names += step.name + " ";
    ASSERT_EQ(steps.size(), c.steps.size()) << names;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].name);
      const Want& w = c.steps[i];
      EXPECT_EQ(steps[i].name, w.name);
      EXPECT_EQ(steps[i].kind, w.kind);
      EXPECT_EQ(steps[i].source, w.source);
      EXPECT_EQ(steps[i].in_channels, w.in);
      EXPECT_EQ(steps[i].out_channels, w.out);
      EXPECT_EQ(steps[i].identity_conv, w.identity_conv);
      EXPECT_EQ(steps[i].on_cpu, w.on_cpu);
      EXPECT_EQ(steps[i].multiply_adds, w.macs);
      EXPECT_FALSE(steps[i].reason.empty());
    }
    const RunnerDescription built = describe(*b.build("GNA_SW"));
    for (const AddedStep& step : steps) {
      bool found = false;
      for (const OperatorDescription& op : built.operators) {
        if (op.name != step.name) continue;
        found = true;
        EXPECT_EQ(step.on_cpu, (op.lowered_for & DeviceType::GNA2) != DeviceType::GNA2) << step.name;
      }
      EXPECT_TRUE(found) << step.name;
    }
    for (const OperatorDescription& op : describe(*b.build("DNNL")).operators) {
      for (const AddedStep& step : steps) {
        if (step.kind == StepKind::Widen) {
          EXPECT_NE(op.name, step.name);
        }
      }
    }
  }
}

// note_added_step() takes only a tensor some operator writes, a host's kind
// and a reason; a refused call records nothing.
TEST(PaddedGraph, NotedStepsAreChecked) {
  GraphBuilder b("noted");
  const Tensor x = b.input("x", {1, 1, 32}, kScale);
  b.activation("a", x, Act::Identity, Scale(kScale));
  EXPECT_THROW(b.note_added_step("x", StepKind::Copy, "an input"), std::invalid_argument);
  EXPECT_THROW(b.note_added_step("nothing", StepKind::Copy, "unknown"), std::invalid_argument);
  EXPECT_THROW(b.note_added_step("a", StepKind::Widen, "the builder's kind"), std::invalid_argument);
  EXPECT_THROW(b.note_added_step("a", StepKind::Crop, "the builder's kind"), std::invalid_argument);
  EXPECT_THROW(b.note_added_step("a", StepKind::Unit, ""), std::invalid_argument);
  EXPECT_TRUE(b.added_steps().empty());
}

// Handles and tensor(name) speak in logical channels; a window of padded
// frames is read in them through its handle, and shows its declared
// channels by name.
TEST(PaddedGraph, HandlesKeepTheModelsChannels) {
  GraphBuilder b("dims");
  const Tensor x = b.input("x", {1, 1, 40}, kScale);
  const Tensor h = b.history("h", x, 3);
  b.window_conv("y", h, kWindow40To48);
  EXPECT_EQ(h.dims, (Dims{3, 1, 40}));
  EXPECT_EQ(b.declared_dims("h"), (Dims{3, 1, 64}));
  EXPECT_EQ(b.declared_dims("x"), (Dims{1, 1, 40}));
  EXPECT_THROW(b.declared_dims("y.w"), std::invalid_argument);
  auto runner = b.build("GNA_SW");
  Values frames;
  for (int step = 0; step < 3; ++step) {
    const Values frame = walk(40, 1.0f, 400 + step);
    frames.insert(frames.end(), frame.begin(), frame.end());
    write_tensor(*runner, x, frame);
    runner->execute(step, DeviceType::GNA2);
  }
  const Values logical = read_tensor(*runner, h);
  ASSERT_EQ(logical.size(), 3u * 40u);
  // Logical order is channel-major: (c, t).
  for (int c = 0; c < 40; ++c)
    for (int t = 0; t < 3; ++t)
      EXPECT_NEAR(logical[static_cast<std::size_t>(c * 3 + t)], frames[static_cast<std::size_t>(t * 40 + c)],
                  1.0 / kScale);
  const Values raw = read_tensor(*runner, "h");
  ASSERT_EQ(raw.size(), 3u * 64u);
  for (std::size_t i = logical.size(); i < raw.size(); ++i) EXPECT_EQ(raw[i], 0.0f) << i;
  EXPECT_THROW(read_tensor(*runner, Tensor{"h", {3, 1, 65}, kScale}), std::invalid_argument);
  EXPECT_THROW(write_tensor(*runner, x, Values(41, 0.0f)), std::invalid_argument);
}

}  // namespace
}  // namespace builder
}  // namespace quorvex
