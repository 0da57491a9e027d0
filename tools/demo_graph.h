// The graph of `quorvex demo`: a keyword-spotting-shaped stream that uses all
// four operators, declared through the public runner interface only.
//
//   x     one frame: 10 frequencies x 32 channels
//   hist  Pad1D along time: the last 4 frames, oldest first
//   h1    BatchedConv1D over the whole window, ReLU
//   h2    Conv1D along frequency (kernel 3), identity
//   h3    Pad1D along frequency back to 10 positions
//   y     Add h1 + h3 (a skip path)
//
// The accelerator's activations are PWL tables designed with
// pwl::PwlDesignOpt16; weights are a fixed pseudo-random walk, so every
// build holds the same values.
#pragma once

#include <quorvex/runner.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvex {
namespace cli {

struct DemoGraph {
  static constexpr int kFrequencies = 10;
  static constexpr int kChannels = 32;
  static constexpr int kFrameElements = kFrequencies * kChannels;
  // One step of the activations' quantisation: 1 / 4096.
  static constexpr float kActivationScale = 4096.0f;
  static constexpr const char* kInput = "x";
  static constexpr const char* kOutput = "y";
};

// A runner of `ware` holding the declared and filled demo graph.
std::unique_ptr<Runner> build_demo_graph(const std::string& ware);

// The input frame of `step` in the CPU order of x (channels outermost).
std::vector<float> demo_frame(int step);

}  // namespace cli
}  // namespace quorvex
