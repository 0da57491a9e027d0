// A depthwise-separable block over a 2-D map (3 x 3 depthwise, then 1 x 1
// pointwise, Relu after each) on the accelerator's software ware, lowered two
// ways by the graph builder: the depthwise kernel as chains of element-wise
// Adds over shifted views (Conv2d::elementwise, accelerator only) and as
// block-diagonal convolutions (both wares). Each run reports the
// multiply-adds per execution, the share by weights of 0 and the SQNR
// against a float64 reference next to the time of one execution.
#include <quorvex/builder.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace quorvex;
using namespace quorvex::builder;

constexpr int kChannels = 32, kFrames = 10, kPositions = 12;

std::vector<float> walk(std::size_t count, float magnitude, std::uint32_t seed) {
  std::vector<float> v(count);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = magnitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

struct Block {
  std::vector<float> input, depthwise, pointwise, reference;
};

// x[c][t][p]; depthwise 3 x 3 with zero padding 1, Relu; pointwise, Relu.
Block make_block() {
  Block b;
  b.input = walk(static_cast<std::size_t>(kChannels) * kFrames * kPositions, 1.0f, 3);
  b.depthwise = walk(static_cast<std::size_t>(kChannels) * 9, 0.5f, 5);
  b.pointwise = walk(static_cast<std::size_t>(kChannels) * kChannels, 0.3f, 7);
  auto at = [&](int c, int t, int p) {
    return t < 0 || t >= kFrames || p < 0 || p >= kPositions ? 0.0
                                                            : double(b.input[(static_cast<std::size_t>(c) * kFrames + t) * kPositions + p]);
  };
  std::vector<double> mid(b.input.size());
  for (int c = 0; c < kChannels; ++c)
    for (int t = 0; t < kFrames; ++t)
      for (int p = 0; p < kPositions; ++p) {
        double acc = 0.0;
        for (int a = 0; a < 3; ++a)
          for (int q = 0; q < 3; ++q) acc += double(b.depthwise[static_cast<std::size_t>(c) * 9 + a * 3 + q]) * at(c, t + a - 1, p + q - 1);
        mid[(static_cast<std::size_t>(c) * kFrames + t) * kPositions + p] = std::max(acc, 0.0);
      }
  b.reference.resize(b.input.size());
  for (int o = 0; o < kChannels; ++o)
    for (int i = 0; i < kFrames * kPositions; ++i) {
      double acc = 0.0;
      for (int c = 0; c < kChannels; ++c)
        acc += double(b.pointwise[static_cast<std::size_t>(o) * kChannels + c]) * mid[static_cast<std::size_t>(c) * kFrames * kPositions + i];
      b.reference[static_cast<std::size_t>(o) * kFrames * kPositions + i] = static_cast<float>(std::max(acc, 0.0));
    }
  return b;
}

void BM_DepthwiseSeparable(benchmark::State& state) {
  const bool elementwise = state.range(0) != 0;
  const Block block = make_block();
  GraphBuilder g("ds_block");
  const Tensor x = g.input("x", Dims{kFrames, kPositions, kChannels}, Scale::for_range(1.0f));
  Conv2d dw;
  dw.out_channels = dw.groups = kChannels;
  dw.kernel_frames = dw.kernel_positions = 3;
  dw.pad_frames_before = dw.pad_frames_after = dw.pad_positions_before = dw.pad_positions_after = 1;
  dw.weights = block.depthwise;
  dw.activation = Act::Relu;
  dw.out_scale = Scale(4096.0f);
  dw.elementwise = elementwise;
  const Map mid = g.conv2d("dw", g.frames("x", x), dw);
  Conv2d pw;
  pw.out_channels = kChannels;
  pw.weights = block.pointwise;
  pw.activation = Act::Relu;
  pw.out_scale = Scale(4096.0f);
  const Map y = g.conv2d("pw", mid, pw);
  const MultiplyAdds count = g.multiply_adds();
  std::unique_ptr<Runner> runner = g.build("GNA_SW");
  write_tensor(*runner, x, block.input);
  for (auto _ : state) runner->execute(DeviceType::GNA2);
  double signal = 0.0, noise = 0.0;
  for (int t = 0; t < kFrames; ++t) {
    const std::vector<float> frame = read_tensor(*runner, y.frames[static_cast<std::size_t>(t)]);
    for (int c = 0; c < kChannels; ++c)
      for (int p = 0; p < kPositions; ++p) {
        const double want = block.reference[(static_cast<std::size_t>(c) * kFrames + t) * kPositions + p];
        const double got = frame[static_cast<std::size_t>(c) * kPositions + p];
        signal += want * want;
        noise += (got - want) * (got - want);
      }
  }
  state.SetLabel(elementwise ? "element-wise Adds" : "block-diagonal");
  state.counters["multiply_adds"] = static_cast<double>(count.total);
  state.counters["zero_share_pct"] = 100.0 * static_cast<double>(count.zero_weight) / static_cast<double>(count.total);
  state.counters["sqnr_db"] = noise > 0.0 ? 10.0 * std::log10(signal / noise) : 200.0;
}

BENCHMARK(BM_DepthwiseSeparable)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
