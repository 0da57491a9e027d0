// Executing prepared operators allocates nothing on the calling thread
// beyond what oneDNN's own primitive execution takes (its argument map), on
// both wares. A replaced global operator new counts the allocations.
#include "runner/cpu_threads.h"
#include "runner/ops/add.h"
#include "runner/ops/batched_conv1d.h"
#include "runner/ops/conv1d.h"

#include "support/allocation_counter.h"
#include "support/stream_graph.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace test {
namespace {

// What oneDNN itself allocates to run one primitive with prebuilt arguments.
long primitive_allocations(runtime::DnnlRuntime& dnnl, const dnnl::primitive& primitive,
                           const std::vector<dnnl_exec_arg_t>& args) {
  return allocations_on_this_thread_of([&] {
    const runtime::CpuThreadScope threads(1);  // as the operators run them
    dnnl_primitive_execute(primitive.get(), dnnl.stream.get(), static_cast<int>(args.size()),
                           args.data());
    dnnl.stream.wait();
  });
}

long dnnl_baseline(Harness& h) {
  auto& dnnl = *h.rt().m_dnnl_runtime;
  long total = 0;
  for (auto& op : h.rt().m_operators) {
    if (auto* conv = dynamic_cast<runtime::op::Conv1D*>(op.get()))
      total += primitive_allocations(dnnl, *conv->m_conv, conv->m_exec_args);
    if (auto* bconv = dynamic_cast<runtime::op::BatchedConv1D*>(op.get()))
      total += primitive_allocations(dnnl, *bconv->m_conv, bconv->m_exec_args);
    if (auto* add = dynamic_cast<runtime::op::Add*>(op.get()))
      total += primitive_allocations(dnnl, *add->m_sum, add->m_exec_args);
  }
  return total;
}

TEST(OperatorExecution, AllocatesNothingOfItsOwn) {
  for (const char* ware : kWares) {
    SCOPED_TRACE(ware);
    Harness h(ware);
    StreamGraph::build(h);
    for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
      if (device == DeviceType::GNA2 && !h.uses_gna()) continue;
      SCOPED_TRACE(device == DeviceType::GNA2 ? "on GNA2" : "on DNNL");
      h.write("x", StreamGraph::frame(0));
      h.rt().execute(device);  // prepares: models, requests
      h.write("x", StreamGraph::frame(1));
      const long expected = device == DeviceType::DNNL ? dnnl_baseline(h) : 0;
      // Inputs written on the CPU move to the device inside execute.
      h.write("x", StreamGraph::frame(2));
      EXPECT_EQ(allocations_on_this_thread_of([&] { h.rt().execute(device); }), expected);
      EXPECT_EQ(allocations_on_this_thread_of([&] { h.rt().execute(3, device); }), expected);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
