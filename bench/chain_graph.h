// Graphs the runtime benchmarks run besides the example programs' streaming
// graph (examples/kws_graph.h): chains of N small convolutions, declared
// through the public runner with the same plan.
#pragma once

#include "../examples/kws_graph.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

using quorvex::Activation;
using quorvex::DataType;
using quorvex::DeviceType;

// `count` 1 x 1 convolutions of a 4 x 32 frame, one after another. With
// `group_per_operator` each starts at its own step, which closes the
// accelerator group at every operator: one request per operator instead of
// one for the chain.
struct ChainGraph {
  static constexpr int kFrequencies = 4;
  static constexpr int kChannels = 32;
  static constexpr float kActScale = 4096.0f;
  static constexpr float kWeightScale = 16384.0f;

  static std::unique_ptr<quorvex::Runner> build(const std::string& ware, int count, bool group_per_operator) {
    const int f = kFrequencies, c = kChannels;
    kws::Plan plan;
    for (int i = 0; i <= count; ++i) plan.tensor("t" + std::to_string(i), {1, 1, f, c}, "ntfc", "ncft", kActScale);
    plan.tensor("w", {c, 1, 1, c}, "otfi", "oift", kWeightScale);
    plan.tensor("b", {c}, "c", "c", kActScale * kWeightScale, DataType::Int32);
    plan.pwl("identity", quorvex::pwl::kActIdentity, kActScale * kWeightScale, kActScale);
    auto runner = quorvex::Runner::create("chain", ware);
    plan.declare(*runner);
    kws::write(*runner, "w", kws::to_cpu_order(kws::weights(static_cast<std::size_t>(c * c), 0.05f, 7), c, 1, 1, c));
    kws::write(*runner, "b", std::vector<float>(c, 0.0f));
    Activation identity;
    identity.type = Activation::IDENTITY;
    for (int i = 0; i < count; ++i) {
      runner->add_operator_Conv1D("conv" + std::to_string(i), group_per_operator ? i : 0, "t" + std::to_string(i),
                                  "t" + std::to_string(i + 1), "w", "b", "identity", 1, {0, 0}, identity);
    }
    return runner;
  }

  static std::vector<float> frame(int step) {
    return kws::weights(static_cast<std::size_t>(kFrequencies * kChannels), 0.5f, 100 + static_cast<std::uint32_t>(step));
  }
};

}  // namespace bench
