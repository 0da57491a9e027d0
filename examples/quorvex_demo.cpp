// A keyword-spotting-shaped streaming graph, run frame by frame on the
// software accelerator ("GNA_SW") and on the CPU ("DNNL"):
//
//   x (1 frame: 10 frequencies x 32 channels)
//   -> Pad1D on t: the last 4 frames, oldest first           hist
//   -> BatchedConv1D over the window, ReLU                    h1
//   -> Conv1D along frequency (kernel 3), identity            h2
//   -> Pad1D on f back to 10 frequencies                      h3
//   -> Add h1 + h3 (the skip path)                            y
//
// The graph is declared by kws_graph.h, beside this file. Each step prints
// how far the two devices' outputs are apart and how long each execution
// took.
#include "kws_graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kws::DeviceType;
using kws::kActScale;
using kws::kChannels;
using kws::kFrameElems;
using kws::kFrequencies;

constexpr int kSteps = 16;
// Outputs further apart than this many activation steps count as disagreeing.
constexpr float kAgreementSteps = 16.0f;

double microseconds_of(quorvex::Runner& runner, int step, DeviceType device) {
  const auto start = std::chrono::steady_clock::now();
  runner.execute(step, device);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

int main() {
  std::printf("quorvex %s: keyword-spotting-shaped stream, %d frames of %d x %d\n",
              quorvex::info::get_version().c_str(), kSteps, kFrequencies, kChannels);
  auto accelerator = kws::build("GNA_SW");
  auto host = kws::build("DNNL");
  std::printf("operators:");
  for (const std::string& name : accelerator->get_operator_names()) std::printf(" %s", name.c_str());
  std::printf("\n\nstep  GNA_SW us   DNNL us   max |y|   max diff   (agree within %.4f)\n",
              kAgreementSteps / kActScale);

  double gna2_total = 0, dnnl_total = 0, worst_overall = 0;
  int disagreeing = 0;
  for (int step = 0; step < kSteps; ++step) {
    const std::vector<float> x = kws::frame(step);
    kws::write(*accelerator, "x", x);
    kws::write(*host, "x", x);
    const double gna2_us = microseconds_of(*accelerator, step, DeviceType::GNA2);
    const double dnnl_us = microseconds_of(*host, step, DeviceType::DNNL);
    // The first step also prepares the operators (models, requests).
    if (step > 0) {
      gna2_total += gna2_us;
      dnnl_total += dnnl_us;
    }
    const auto on_gna2 = kws::read(*accelerator, "y", kFrameElems);
    const auto on_cpu = kws::read(*host, "y", kFrameElems);
    double worst = 0, largest = 0;
    for (int i = 0; i < kFrameElems; ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(on_gna2[i]) - on_cpu[i]));
      largest = std::max(largest, std::fabs(static_cast<double>(on_cpu[i])));
    }
    const bool agree = worst <= kAgreementSteps / kActScale;
    disagreeing += agree ? 0 : 1;
    worst_overall = std::max(worst_overall, worst);
    std::printf("%4d  %9.1f  %8.1f  %8.4f  %9.6f   %s\n", step, gna2_us, dnnl_us, largest, worst,
                agree ? "agree" : "DISAGREE");
  }
  std::printf("\nmean per step after the first: GNA_SW %.1f us, DNNL %.1f us\n",
              gna2_total / (kSteps - 1), dnnl_total / (kSteps - 1));
  std::printf("largest difference %.6f (%.1f activation steps of 1/%g): %s\n", worst_overall,
              worst_overall * kActScale, kActScale,
              disagreeing == 0 ? "the devices agree" : "the devices DISAGREE");
  return disagreeing == 0 ? 0 : 1;
}
