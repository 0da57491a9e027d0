// Small convolutions for the builder's tests.
#pragma once

#include <quorvex/builder.h>

#include <vector>

namespace quorvex {
namespace builder {
namespace test {

// A 1-tap convolution with every weight and bias the same.
inline Conv unit_conv(int in_channels, int out_channels, float weight, float bias) {
  Conv c;
  c.out_channels = out_channels;
  c.weights.assign(static_cast<std::size_t>(in_channels * out_channels), weight);
  c.bias.assign(static_cast<std::size_t>(out_channels), bias);
  c.out_scale = 4096.0f;
  return c;
}

// A convolution of `kernel` taps, weights 0.01, zero biases.
inline Conv conv_of(int in_channels, int out_channels, int kernel) {
  Conv c = unit_conv(in_channels, out_channels, 0.01f, 0.0f);
  c.kernel = kernel;
  c.weights.assign(static_cast<std::size_t>(in_channels * out_channels * kernel), 0.01f);
  return c;
}

}  // namespace test
}  // namespace builder
}  // namespace quorvex
