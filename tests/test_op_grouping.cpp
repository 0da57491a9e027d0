// How the runtime groups accelerator operators into models: owners, one
// request per group and execution, device fall-back, re-preparation and step
// execution, counted on the software device.
#include "runner/ops/op_base.h"

#include "support/op_harness.h"

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

// Holds 1 * 1 * 2 * 16 = 32 elements, the count the tests pass to grid_values().
const std::vector<std::int32_t> kShape{1, 1, 2, 16};
constexpr float kScale = 64.0f;

// A chain t0 -> t1 -> ... of accelerator copies (Pad1D without padding),
// one per start step given; an entry of -1 puts a CPU-only Add (t + t) there.
class Chain : public ::testing::Test {
 protected:
  // The simulator's counters are global, so they are reset before the harness exists; several
  // tests compare absolute counts and would otherwise see calls from earlier tests.
  void SetUp() override {
    gna2sim::reset();
    h = std::make_unique<Harness>("GNA_SW");
    ASSERT_TRUE(h->uses_gna()) << "the software device is not in use";
  }

  // Declares one tensor more than there are steps, since operator i reads tensor i and writes
  // tensor i + 1. A CPU-only entry gets start step 0 whatever its neighbours have.
  void build(const std::vector<int>& steps) {
    for (std::size_t i = 0; i <= steps.size(); ++i)
      h->declare(tensor(i), gna2(kShape, "ntfc"), cpu(kShape, "ntfc"), kScale);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] < 0) {
        h->rt().add_operator_Add("op" + std::to_string(i), 0, tensor(i), tensor(i), tensor(i + 1),
                                 "-", "-", "-", "-", "-");
      } else {
        h->rt().add_operator_Pad1D("op" + std::to_string(i), steps[i], tensor(i), tensor(i + 1),
                                   'f', {0, 0});
      }
    }
  }
  static std::string tensor(std::size_t i) { return "t" + std::to_string(i); }
  runtime::op::Operator& op(std::size_t i) { return *h->rt().m_operators[i]; }
  // An owner is an operator that holds the operations of a whole group. The expected lists below
  // show it to be the last member of its group.
  std::vector<std::size_t> owners() {
    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < h->rt().m_operators.size(); ++i)
      if (!op(i).m_gna2_model_operations.empty()) result.push_back(i);
    return result;
  }
  static std::uint64_t requests() { return gna2sim::call_count("Gna2RequestEnqueue"); }

  // Held by pointer so that a test can destroy the runtime early and then check what is still live
  // in the simulator.
  std::unique_ptr<Harness> h;
};

TEST_F(Chain, OneModelPerRunOfEqualStartSteps) {
  build({0, 0, 1, 1, 2});
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(owners(), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(op(1).m_gna2_model.NumberOfOperations, 2u);
  EXPECT_EQ(op(3).m_gna2_model.NumberOfOperations, 2u);
  EXPECT_EQ(op(4).m_gna2_model.NumberOfOperations, 1u);
  // The run's last member also owns the run merged, for the steps at which
  // every member has started; no other operator owns a merged model.
  EXPECT_EQ(op(4).m_gna2_run.model.NumberOfOperations, 5u);
  EXPECT_EQ(op(4).m_gna2_run_from_step, 2);
  EXPECT_EQ(op(1).m_gna2_run_from_step, 2);
  EXPECT_EQ(op(3).m_gna2_run_from_step, 2);
  EXPECT_TRUE(op(1).m_gna2_run.operations.empty());
  EXPECT_TRUE(op(3).m_gna2_run.operations.empty());
  EXPECT_EQ(gna2sim::live_models(), 4u);
  EXPECT_EQ(gna2sim::live_request_configs(), 4u);
}

// A CPU operator closes a run: groups on either side are not merged, and a
// run of one group has no merged model.
TEST_F(Chain, OnlyGroupsThatOneRunHoldsAreMerged) {
  build({0, 1, -1, 1, 1});
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(owners(), (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_EQ(op(1).m_gna2_run.model.NumberOfOperations, 2u);
  EXPECT_TRUE(op(4).m_gna2_run.operations.empty());
  EXPECT_EQ(op(4).m_gna2_run_from_step, runtime::op::Operator::kEveryOperatorRuns);
  const auto before = requests();
  h->rt().execute(0, DeviceType::GNA2);
  EXPECT_EQ(requests() - before, 1u);  // op0's group
  h->rt().execute(1, DeviceType::GNA2);
  EXPECT_EQ(requests() - before, 3u);  // the merged run, then op4's group
}

TEST_F(Chain, OneRequestPerGroupAndExecution) {
  build({0, 0, 1, 1, 2});
  const auto input = grid_values(32, kScale, 5);
  h->write("t0", input);
  const auto before = requests();
  // A whole-graph execution runs every operator: one request for the run.
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(requests() - before, 1u);
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(requests() - before, 2u);
  EXPECT_EQ(gna2sim::call_count("Gna2ModelCreate"), 4u);  // prepared once
  EXPECT_EQ(h->read("t5"), input);
}

TEST_F(Chain, ACpuOperatorClosesAGroup) {
  build({0, 0, -1, 1, 1});
  const auto input = grid_values(32, kScale, 6);
  h->write("t0", input);
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(owners(), (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(op(2).m_execute_device, DeviceType::DNNL);
  std::vector<float> doubled;
  for (float v : input) doubled.push_back(2 * v);
  EXPECT_EQ(h->read("t5"), doubled);
}

// Both accelerator operators start at step 0, but the CPU result between them has to be ready
// before the second runs, so they cannot share a model.
TEST_F(Chain, ACpuOperatorSplitsOneStartStep) {
  build({0, -1, 0});
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(owners(), (std::vector<std::size_t>{0, 2}));
}

TEST_F(Chain, StepsRunOnlyTheOperatorsThatHaveStarted) {
  build({0, 0, 1, 1, 2});
  const auto input = grid_values(32, kScale, 8);
  h->write("t0", input);
  h->rt().execute(0, DeviceType::GNA2);
  EXPECT_EQ(requests(), 1u);
  h->rt().execute(1, DeviceType::GNA2);
  EXPECT_EQ(requests(), 3u);
  // Every member has started: the run is one request.
  h->rt().execute(2, DeviceType::GNA2);
  EXPECT_EQ(requests(), 4u);
  EXPECT_EQ(h->read("t5"), input);
  h->rt().execute(3, DeviceType::GNA2);
  EXPECT_EQ(requests(), 5u);
}

// Which copy of each tensor is current after a step: the inputs of the
// operators that ran are made current on the accelerator as well, their
// outputs are current there only, and the operators that have not started
// leave theirs as they were.
TEST_F(Chain, AStepKeepsTheCurrentCopiesOfTheOperatorsThatRan) {
  build({0, 0, 1, 1, 2});
  h->write("t0", grid_values(32, kScale, 8));
  runtime::Runtime& rt = h->rt();
  rt.set_tensor_current_device("t0", DeviceType::DNNL);
  for (const char* name : {"t1", "t2", "t3", "t4", "t5"}) rt.set_tensor_current_device(name, DeviceType::DNNL);
  rt.execute(0, DeviceType::GNA2);
  EXPECT_EQ(rt.get_tensor_current_device("t0"), DeviceType::GNA2 | DeviceType::DNNL);
  EXPECT_EQ(rt.get_tensor_current_device("t1"), DeviceType::GNA2);
  EXPECT_EQ(rt.get_tensor_current_device("t2"), DeviceType::GNA2);
  EXPECT_EQ(rt.get_tensor_current_device("t3"), DeviceType::DNNL);
  EXPECT_EQ(rt.get_tensor_current_device("t5"), DeviceType::DNNL);
  // A copy the host made current on the CPU alone is made current again.
  rt.set_tensor_current_device("t1", DeviceType::DNNL);
  rt.execute(1, DeviceType::GNA2);
  EXPECT_EQ(rt.get_tensor_current_device("t1"), DeviceType::GNA2);
  EXPECT_EQ(rt.get_tensor_current_device("t4"), DeviceType::GNA2);
  EXPECT_EQ(rt.get_tensor_current_device("t5"), DeviceType::DNNL);
  rt.execute(2, DeviceType::GNA2);
  EXPECT_EQ(rt.get_tensor_current_device("t5"), DeviceType::GNA2);
}

TEST_F(Chain, ANewGroupingReleasesTheOldModels) {
  build({0, 0, 1, 1, 2});
  const auto input = grid_values(32, kScale, 7);
  h->write("t0", input);
  h->rt().execute(DeviceType::GNA2);
  h->rt().execute(DeviceType::DNNL);  // another device: prepared again, all on the CPU
  EXPECT_TRUE(owners().empty());
  EXPECT_EQ(gna2sim::live_models(), 0u);
  EXPECT_EQ(gna2sim::live_request_configs(), 0u);
  EXPECT_EQ(h->tensor("t5").m_current_device, DeviceType::DNNL);
  EXPECT_EQ(h->read("t5"), input);

  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(gna2sim::live_models(), 4u);
  // A new operator since the last run: the step-2 group grows by one member.
  h->declare("t6", gna2(kShape, "ntfc"), cpu(kShape, "ntfc"), kScale);
  h->rt().add_operator_Pad1D("op5", 2, "t5", "t6", 'f', {0, 0});
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(owners(), (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(gna2sim::live_models(), 4u);
  EXPECT_TRUE(op(4).m_gna2_run.operations.empty()) << "the old run's model is released";
  EXPECT_EQ(h->read("t6"), input);

  h.reset();
  EXPECT_EQ(gna2sim::live_models(), 0u);
  EXPECT_EQ(gna2sim::live_request_configs(), 0u);
}

TEST_F(Chain, OperatorsFallBackToADeviceTheyWereLoweredFor) {
  build({0, -1, 0});
  h->rt().execute(DeviceType::DNNL);
  EXPECT_EQ(op(0).m_execute_device, DeviceType::DNNL);
  EXPECT_EQ(op(1).m_execute_device, DeviceType::DNNL);
  // The device is chosen again for this run, so operator 0 returns to the accelerator after its
  // CPU run.
  h->rt().execute(DeviceType::GNA2);
  EXPECT_EQ(op(0).m_execute_device, DeviceType::GNA2);
  EXPECT_EQ(op(1).m_execute_device, DeviceType::DNNL);  // CPU only: falls back
}

TEST(Grouping, ACpuWareRunsEverythingOnTheCpu) {
  Harness h("DNNL");
  h.declare("a", gna2(kShape, "ntfc"), cpu(kShape, "ntfc"), kScale);
  h.declare("b", gna2(kShape, "ntfc"), cpu(kShape, "ntfc"), kScale);
  h.rt().add_operator_Pad1D("copy", 0, "a", "b", 'f', {0, 0});
  auto& op = *h.rt().m_operators[0];
  // Asking for GNA2 below is no error: the operator is prepared for the CPU alone and runs there.
  EXPECT_EQ(op.m_prepared_devices, DeviceType::DNNL);
  EXPECT_EQ(op.m_gna2_operations.size(), 1u);  // lowered and checked all the same
  const auto input = grid_values(32, kScale, 8);
  h.write("a", input);
  h.rt().execute(DeviceType::GNA2);
  EXPECT_EQ(op.m_execute_device, DeviceType::DNNL);
  EXPECT_EQ(h.read("b"), input);
}

}  // namespace
}  // namespace test
}  // namespace quorvex
