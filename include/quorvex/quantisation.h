// The quantisation policy of the graph builder, for the hosts that choose
// scales for it (the ONNX importer): the 16- and 32-bit limits, the scales
// activations and weights get, the input ranges the builder's searched
// activation tables span, and the channel and window rules of the
// accelerator's convolutions. The builder applies these same values.
#pragma once

#include <cmath>

namespace quorvex {
namespace builder {
namespace quantisation {

// The largest 16-bit activation or weight, the largest 32-bit accumulator.
constexpr double kInt16Max = 32767.0;
constexpr double kInt32Max = 2147483647.0;
// The largest 16-bit magnitude (of the most negative value): the reach of a
// 16-bit tensor, and of the terms of an accumulator.
constexpr double kInt16Magnitude = 32768.0;

// Activations get the largest power-of-two scale that keeps the largest
// magnitude at or below half the 16-bit range (6 to 12 dB of headroom):
// powers of two make an Add's rescaling exact on the accelerator.
constexpr float kActivationTarget = 16384.0f;
// Accumulators stay below 2^30 (at least 6 dB under the 32-bit limit).
constexpr double kAccumulatorTarget = 1073741824.0;

// The input magnitudes the builder's searched tables cover: their
// accumulator's scale must keep these within 32 bits.
constexpr double kSigmoidTableSpan = 10.0;
constexpr double kTanhTableSpan = 5.0;
constexpr double kSoftsignTableSpan = 10.0;

// The accelerator's convolutions take input channels in multiples of 32,
// output channels in multiples of 4, and time windows of at most 8 frames;
// the builder pads (or splits, the host's part) to these.
constexpr int kInputChannelGroup = 32;
constexpr int kOutputChannelGroup = 4;
constexpr int kWindowFrames = 8;

// The largest power of two at or below x (x > 0).
inline double power_of_two_at_most(double x) { return std::exp2(std::floor(std::log2(x))); }

// An activation's scale for its largest magnitude (kActivationTarget for 0
// or a value that is not finite), in single precision and in double.
inline float activation_scale(float max_abs) {
  if (!(max_abs > 0.0f) || !std::isfinite(max_abs)) return kActivationTarget;
  return std::exp2(std::floor(std::log2(kActivationTarget / max_abs)));
}
inline float activation_scale(double max_abs) {
  if (!(max_abs > 0.0) || !std::isfinite(max_abs)) return kActivationTarget;
  return static_cast<float>(power_of_two_at_most(kActivationTarget / max_abs));
}

// A convolution's weight scale: the largest weight at the 16-bit limit, no
// more than keeps the accumulator of `acc_span` (the largest accumulator
// magnitude, or the table's span when larger) at input scale `in_scale`
// within kAccumulatorTarget, rounded down to a power of two (a table's slope,
// output over accumulator scale, is then exact).
inline double weight_scale(double w_max, double acc_span, double in_scale) {
  double scale = w_max > 0.0 ? kInt16Max / w_max : 1.0;
  if (acc_span > 0.0) {
    const double bound = kAccumulatorTarget / (acc_span * in_scale);
    if (bound < scale) scale = bound;
  }
  return power_of_two_at_most(scale);
}

}  // namespace quantisation
}  // namespace builder
}  // namespace quorvex
