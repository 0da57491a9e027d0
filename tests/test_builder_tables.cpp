// The accuracy of the builder's activation tables on whole graphs: chains of
// convolutions with saturating activations built with the builder and run
// on the accelerator's software ware, against the same graph in double
// precision, as a signal-to-noise ratio over many frames.
#include <quorvex/builder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

using Values = std::vector<float>;

// Fills the vector from a linear congruential generator whose 32-bit state wraps around, so a
// given seed yields the same values on every run. The top 24 bits of the state, which a float
// holds exactly, are mapped to [-1, 1) and scaled: 0 gives -magnitude and 8388608 gives 0.
Values walk(std::size_t count, float magnitude, std::uint32_t seed) {
  Values v(count);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = magnitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

double apply(const Conv& c, double v) {
  switch (c.activation) {
    case Act::LeakyRelu: return v < 0.0 ? c.negative_slope * v : v;
    case Act::Clip: return std::min(std::max(v, double(c.clip_min)), double(c.clip_max));
    case Act::Tanh: return std::tanh(v);
    case Act::Sigmoid: return 1.0 / (1.0 + std::exp(-v));
    // An activation without a case above is treated as the identity, so a chain using a new one
    // needs its case here or the reference will be wrong without notice.
    default: return v;
  }
}

// A 1 x 1 convolution of a (c, f) frame of `positions` in double precision.
std::vector<double> conv_ref(const std::vector<double>& x, int channels, int positions, const Conv& c) {
  std::vector<double> y(static_cast<std::size_t>(c.out_channels * positions));
  for (int o = 0; o < c.out_channels; ++o)
    for (int p = 0; p < positions; ++p) {
      // Reads one bias per output channel, so the layer must have them; layer() fills them in.
      double acc = c.bias[o];
      for (int i = 0; i < channels; ++i) acc += double(c.weights[o * channels + i]) * x[i * positions + p];
      y[o * positions + p] = apply(c, acc);
    }
  return y;
}

Conv layer(int in, int out, Act act, float out_scale, std::uint32_t seed, float magnitude) {
  Conv c;
  c.out_channels = out;
  c.weights = walk(static_cast<std::size_t>(in * out), magnitude, seed);
  // The next seed keeps the biases from repeating the pattern of the first weights.
  c.bias = walk(static_cast<std::size_t>(out), 0.2f, seed + 1);
  c.activation = act;
  c.out_scale = out_scale;
  return c;
}

struct ChainCase {
  const char* name;
  std::vector<Conv> layers;  // each 32 channels in
};

// conv_ref is given kChannels as the input count of every layer, so each layer must also have 32
// outputs to feed the next.
constexpr int kChannels = 32, kPositions = 8, kFrames = 40;
// The accelerator's table bound for saturating chains.
constexpr double kChainSqnrDb = 45.0;

std::vector<ChainCase> chains() {
  Conv leaky = layer(32, 32, Act::LeakyRelu, Scale::for_range(6.0f).value, 11, 0.35f);
  leaky.negative_slope = 0.1f;
  Conv clip = layer(32, 32, Act::Clip, Scale::for_range(3.0f).value, 12, 0.3f);
  clip.clip_min = -1.0f;
  clip.clip_max = 3.0f;
  // Tanh and sigmoid stay within -1 and 1, so a scale of 32767 uses the full 16-bit range without
  // overflow.
  const Conv tanh = layer(32, 32, Act::Tanh, 32767.0f, 13, 0.3f);
  const Conv tanh2 = layer(32, 32, Act::Tanh, 32767.0f, 14, 0.4f);
  const Conv sigmoid = layer(32, 32, Act::Sigmoid, 32767.0f, 15, 0.6f);
  return {{"leaky_relu_clip_tanh", {leaky, clip, tanh}},
          {"tanh_tanh_sigmoid", {tanh, tanh2, sigmoid}}};
}

class TableChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(TableChain, KeepsTheSqnrOnTheAccelerator) {
  const ChainCase& c = GetParam();
  GraphBuilder b(c.name);
  Tensor t = b.input("x", {1, kPositions, kChannels}, Scale::for_range(2.0f));
  // t moves on to each layer's output, so after the loop it names the tensor to read back.
  for (std::size_t i = 0; i < c.layers.size(); ++i) t = b.conv1d("c" + std::to_string(i), t, c.layers[i]);
  auto runner = b.build("GNA_SW");
  // Summed over all 40 frames of 256 values, giving one ratio for the whole run, not a mean of
  // per-frame ratios.
  double signal = 0.0, noise = 0.0;
  for (int frame = 0; frame < kFrames; ++frame) {
    // The magnitude matches the range of 2 that x's scale was chosen for, and every frame has its
    // own seed.
    const Values x = walk(kChannels * kPositions, 2.0f, 1000 + frame);
    write_tensor(*runner, "x", x);
    runner->execute(DeviceType::GNA2);
    const Values got = read_tensor(*runner, t.name);
    std::vector<double> want(x.begin(), x.end());
    // The reference feeds its own double results forward, so the noise includes the errors passed
    // on from earlier layers. Values are compared index by index, so the runner's order must match
    // conv_ref's channel-first one.
    for (const Conv& l : c.layers) want = conv_ref(want, kChannels, kPositions, l);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      signal += want[i] * want[i];
      noise += (got[i] - want[i]) * (got[i] - want[i]);
    }
  }
  // The floor avoids a division by zero if the output matches exactly. The 45 dB bound allows
  // noise energy of about 1/31600 of the signal's.
  const double sqnr = 10.0 * std::log10(signal / std::max(noise, 1e-30));
  std::printf("[ chain    ] %-22s SQNR %.1f dB on GNA_SW\n", c.name, sqnr);
  EXPECT_GE(sqnr, kChainSqnrDb);
}

INSTANTIATE_TEST_SUITE_P(Chains, TableChain, ::testing::ValuesIn(chains()),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace builder
}  // namespace quorvex
