// A small keyword-spotting-shaped streaming graph over a test harness: a
// time history of frames, a convolution over the window, a convolution
// along frequency, padding back to the frame and a skip-path sum.
#pragma once

#include "support/op_harness.h"

#include <vector>

namespace quorvex {
namespace test {

struct StreamGraph {
  static constexpr int kFrequencies = 10;
  static constexpr int kChannels = 32;
  static constexpr int kWindow = 4;
  static constexpr int kKernel = 3;
  static constexpr int kFrameElems = kFrequencies * kChannels;

  // Declares every tensor and the five operators, with fixed weights.
  static void build(Harness& h);
  // The frame fed at `step`, in the CPU order of "x" (ncft).
  static std::vector<float> frame(int step);
};

}  // namespace test
}  // namespace quorvex
