// Two runtimes driven from two host threads share the one accelerator
// worker: their operators' model, request and release posts interleave, and
// each still gets exactly its own results.
#include "support/stream_graph.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvex {
namespace test {
namespace {

using Outputs = std::vector<std::vector<float>>;

Outputs run_stream(int steps) {
  Harness h("GNA_SW");
  StreamGraph::build(h);
  Outputs outputs;
  for (int step = 0; step < steps; ++step) {
    h.write("x", StreamGraph::frame(step));
    h.rt().execute(step, DeviceType::GNA2);
    outputs.push_back(h.read("y"));
    // A change of device prepares again: models released and recreated.
    if (step == steps / 2) h.rt().execute(step, DeviceType::DNNL);
  }
  return outputs;
}

TEST(OperatorThreads, RuntimesOnTwoThreadsShareTheWorker) {
  constexpr int kSteps = 8;
  const Outputs alone = run_stream(kSteps);
  Outputs first, second;
  std::thread a([&] { first = run_stream(kSteps); });
  std::thread b([&] { second = run_stream(kSteps); });
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

}  // namespace
}  // namespace test
}  // namespace quorvex
