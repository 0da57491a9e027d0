// The graph builder on arbitrary declarations: an input picks a CPU layout,
// an input tensor, then a sequence of builder calls (convolutions along f
// and over time windows, pads, histories, delays, sums, standalone
// activations) with arbitrary sizes, weights and scales, extreme ones
// included; whatever was accepted is built on both wares and streamed for a
// few steps. Every call must end in success or a std::exception, with no
// sanitizer report.
#include <quorvex/builder.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace quorvex;
using namespace quorvex::builder;

// These limits bound the work of one input: the largest convolution along f holds 64 x 64 x 9 =
// 36864 weights.
constexpr int kMaxCalls = 8;
constexpr int kMaxChannels = 64;
constexpr int kMaxPositions = 16;
constexpr int kMaxKernel = 9;
constexpr int kSteps = 3;

// Swallows only std::exception; anything else thrown escapes and ends the fuzz run.
template <class Action>
void attempt(Action action) {
  try {
    action();
  } catch (const std::exception&) {
  }
}

// Mostly ordinary scales, sometimes an edge: tiny, huge, zero, negative.
float scale(FuzzedDataProvider& in) {
  // Draws 4 to 7 all reach the default, so half of the scales are whole numbers from 1 to 32768.
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return in.ConsumeFloatingPoint<float>();
    case 1: return 1e-30f;
    case 2: return 3e38f;
    case 3: return 0.0f;
    default: return static_cast<float>(in.ConsumeIntegralInRange(1, 1 << 15));
  }
}

// One draw in sixteen is any finite float; the others are thousandths within -1 to 1, so a drawn
// 250 gives 0.25.
float value(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeFloatingPoint<float>();
  return static_cast<float>(in.ConsumeIntegralInRange(-1000, 1000)) / 1000.0f;
}

Act act(FuzzedDataProvider& in) {
  // The cast stays within the enumeration only while Log is its highest value; an activation
  // numbered above Log would never be drawn.
  return static_cast<Act>(in.ConsumeIntegralInRange(0, static_cast<int>(Act::Log)));
}

Conv conv(FuzzedDataProvider& in, const Tensor& src, bool over_time) {
  Conv c;
  c.out_channels = in.ConsumeIntegralInRange(0, kMaxChannels);
  // A window convolution takes the source's frame count as its kernel, so it spans the whole
  // history; along f the kernel may also be 0.
  c.kernel = over_time ? src.dims.frames : in.ConsumeIntegralInRange(0, kMaxKernel);
  c.stride = in.ConsumeIntegralInRange(0, 3);
  const int in_channels = src.dims.channels > 0 ? src.dims.channels : 1;
  // Out channels x in channels x kernel, with a kernel of 0 counted as 1: 8 out, 32 in and kernel
  // 3 need 768 weights.
  std::size_t count = static_cast<std::size_t>(c.out_channels) * static_cast<std::size_t>(in_channels) *
                      static_cast<std::size_t>(c.kernel > 0 ? c.kernel : 1);
  if (in.ConsumeBool()) count += in.ConsumeIntegralInRange<std::size_t>(0, 2);  // sometimes the wrong count
  c.weights.resize(count);
  // Two extreme draws can multiply to infinity, so weights need not be finite.
  const float magnitude = value(in);
  for (float& w : c.weights) w = magnitude * value(in);
  if (in.ConsumeBool()) {
    c.bias.resize(static_cast<std::size_t>(c.out_channels));
    for (float& b : c.bias) b = value(in);
  }
  c.activation = act(in);
  c.negative_slope = in.ConsumeBool() ? 0.0f : value(in);
  if (c.activation == Act::Clip && in.ConsumeBool()) {
    // The two bounds are drawn independently, so the minimum may lie above the maximum.
    c.clip_min = value(in);
    c.clip_max = value(in);
  }
  c.out_scale = scale(in);
  if (in.ConsumeBool()) c.weight_scale = scale(in);
  return c;
}

// An exception from the write or the execution leaves the loop and ends this ware's run in the
// caller's attempt.
void stream(Runner& runner, const std::vector<Tensor>& tensors, DeviceType device, FuzzedDataProvider& in) {
  const Tensor& x = tensors.front();
  const std::size_t elems = static_cast<std::size_t>(x.dims.frames) * static_cast<std::size_t>(x.dims.positions) *
                            static_cast<std::size_t>(x.dims.channels);
  for (int step = 0; step < kSteps; ++step) {
    std::vector<float> frame(elems);
    for (float& v : frame) v = value(in) * 4.0f;
    write_tensor(runner, x.name, frame);
    runner.execute(step, device);
    // Each read has its own attempt, so one refused tensor does not keep the others from being
    // read.
    for (const Tensor& t : tensors) attempt([&] { read_tensor(runner, t.name); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  GraphBuilder b("fuzz", in.ConsumeBool() ? CpuLayout::nctf : CpuLayout::ncft);
  std::vector<Tensor> tensors;
  attempt([&] {
    tensors.push_back(b.input("x", {1, in.ConsumeIntegralInRange(1, kMaxPositions),
                                    in.ConsumeIntegralInRange(1, kMaxChannels)},
                              scale(in)));
  });
  if (tensors.empty()) return 0;

  const int calls = in.ConsumeIntegralInRange(0, kMaxCalls);
  for (int i = 0; i < calls; ++i) {
    // The call index makes the name, so a failed call leaves a gap (t0, t2) and no name repeats.
    const std::string name = "t" + std::to_string(i);
    // Copies, because push_back may move the vector's elements. Both picks may be the same tensor,
    // and any earlier result can be reused, so graphs can branch.
    const Tensor src = tensors[in.ConsumeIntegralInRange<std::size_t>(0, tensors.size() - 1)];
    const Tensor other = tensors[in.ConsumeIntegralInRange<std::size_t>(0, tensors.size() - 1)];
    attempt([&] {
      switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0: tensors.push_back(b.conv1d(name, src, conv(in, src, false))); break;
        case 1: tensors.push_back(b.window_conv(name, src, conv(in, src, true))); break;
        case 2:
          tensors.push_back(b.pad(name, src, in.ConsumeIntegralInRange(-1, 4), in.ConsumeIntegralInRange(0, 4)));
          break;
        case 3: tensors.push_back(b.history(name, src, in.ConsumeIntegralInRange(0, kMaxKernel))); break;
        case 4: tensors.push_back(b.delay(name, src, in.ConsumeIntegralInRange(0, 4))); break;
        case 5: tensors.push_back(b.add(name, src, other, {scale(in)})); break;
        case 6: tensors.push_back(b.activation(name, src, act(in), scale(in), value(in))); break;
      }
    });
  }

  // Both wares are built from the same declarations, but the second stream draws from the bytes
  // the first one left, so their frames can differ.
  attempt([&] {
    auto runner = b.build("DNNL");
    stream(*runner, tensors, DeviceType::DNNL, in);
  });
  attempt([&] {
    auto runner = b.build("GNA_SW");
    stream(*runner, tensors, DeviceType::GNA2, in);
  });
  return 0;
}
