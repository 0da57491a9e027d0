// The same streaming graph, run step by step on the software accelerator and
// on the CPU, gives the same answer up to quantisation.
#include "runner/ops/op_base.h"
#include "support/stream_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvex {
namespace test {
namespace {

TEST(StreamGraph, BothDevicesAgreeStepByStep) {
  Harness accelerator("GNA_SW");
  Harness host("DNNL");
  ASSERT_TRUE(accelerator.uses_gna());
  StreamGraph::build(accelerator);
  StreamGraph::build(host);
  double largest = 0;
  for (int step = 0; step < 12; ++step) {
    for (Harness* h : {&accelerator, &host}) h->write("x", StreamGraph::frame(step));
    accelerator.rt().execute(step, DeviceType::GNA2);
    host.rt().execute(step, DeviceType::DNNL);
    if (step == 0) {
      // One model for the whole graph: every operator starts at step 0.
      int owners = 0;
      for (auto& op : accelerator.rt().m_operators)
        owners += op->m_gna2_model_operations.empty() ? 0 : 1;
      EXPECT_EQ(owners, 1);
    }
    const auto on_gna2 = accelerator.read("y");
    const auto on_cpu = host.read("y");
    double worst = 0;
    for (std::size_t i = 0; i < on_cpu.size(); ++i) {
      worst = std::max(worst, std::fabs(double(on_gna2[i]) - on_cpu[i]));
      largest = std::max(largest, std::fabs(double(on_cpu[i])));
    }
    // Two layers of 16-bit activations at scale 256 and weights at 256:
    // a few units of the last place.
    EXPECT_LE(worst, 4.0 / 256) << "step " << step;
  }
  // The comparison means something only if the graph produces values.
  EXPECT_GT(largest, 0.5);
}

}  // namespace
}  // namespace test
}  // namespace quorvex
