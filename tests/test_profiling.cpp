// The library's profiling query of the accelerator ware: the kernel variant
// and the kernel time of requests, as the software accelerator counts them.
#include <quorvex/profiling.h>
#include <quorvex/quorvex.h>

#include <gna2sim/gna2sim_control.h>

#include "../examples/kws_graph.h"

#include <gtest/gtest.h>

namespace {

using quorvex::DeviceType;
namespace profiling = quorvex::profiling;

// The expected name is asked of the simulator rather than written down, because the variant picked
// by default can differ between hosts.
TEST(AcceleratorProfiling, NamesTheVariantTheSoftwareDeviceRuns) {
  EXPECT_EQ(profiling::accelerator_kernel_variant(), gna2sim::active_kernel_variant());
  // An ASSERT, since the comparison with "ref" means nothing when the variant could not be forced.
  ASSERT_TRUE(gna2sim::force_kernel_variant("ref"));
  EXPECT_EQ(profiling::accelerator_kernel_variant(), "ref");
  gna2sim::force_kernel_variant("");
  EXPECT_EQ(profiling::accelerator_kernel_variant(), gna2sim::active_kernel_variant());
}

// Counts grow only while timing is on, hold the requests' arithmetic, and a
// reset zeroes them without switching timing off.
TEST(AcceleratorProfiling, CountsTheRequestsRunWhileTimingIsOn) {
  std::unique_ptr<quorvex::Runner> runner = kws::build("GNA_SW");
  // Kept outside the lambda so that the batches continue one stream: step 0, then 1 and 2, then 3
  // to 5, then 6 to 8.
  int step = 0;
  auto run_steps = [&](int count) {
    for (int i = 0; i < count; ++i, ++step) {
      kws::write(*runner, "x", kws::frame(step));
      runner->execute(step, DeviceType::GNA2);
      runner->tensor_on_device("y", DeviceType::DNNL);
    }
  };
  run_steps(1);
  profiling::set_accelerator_kernel_timing(false);
  // Resetting after timing is off gives a zero baseline, so a count of 0 after two more steps
  // proves that they added nothing.
  profiling::reset_accelerator_kernel_time();
  run_steps(2);
  EXPECT_EQ(profiling::accelerator_kernel_time().requests, 0u);

  profiling::set_accelerator_kernel_timing(true);
  EXPECT_TRUE(profiling::accelerator_kernel_timing());
  run_steps(3);
  const profiling::KernelTime three = profiling::accelerator_kernel_time();
  EXPECT_GT(three.requests, 0u);
  EXPECT_GT(three.nanoseconds, 0u);
  EXPECT_GT(three.multiply_accumulates, 0u);
  EXPECT_EQ(three.multiply_accumulates % three.requests, 0u) << "every step runs the same requests";
  run_steps(3);
  const profiling::KernelTime six = profiling::accelerator_kernel_time();
  // Nothing was reset in between, so this total covers both batches of three steps and must be
  // exactly double. Nanoseconds are left out because elapsed time varies from run to run.
  EXPECT_EQ(six.requests, 2 * three.requests);
  EXPECT_EQ(six.multiply_accumulates, 2 * three.multiply_accumulates);

  profiling::reset_accelerator_kernel_time();
  EXPECT_TRUE(profiling::accelerator_kernel_timing());
  const profiling::KernelTime zero = profiling::accelerator_kernel_time();
  EXPECT_EQ(zero.requests, 0u);
  EXPECT_EQ(zero.nanoseconds, 0u);
  EXPECT_EQ(zero.multiply_accumulates, 0u);
  // The switch belongs to no runner, so leaving it on would carry over into later tests of the
  // process.
  profiling::set_accelerator_kernel_timing(false);
  EXPECT_FALSE(profiling::accelerator_kernel_timing());
}

}  // namespace
