// The operator base: device choice, step gating, profiling and the lowering
// helpers, on a stand-in operator that records what it is asked to run.
#include "runner/ops/op_base.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {
namespace {

constexpr DeviceType kNone = DeviceType::NONE;
constexpr DeviceType kGna2 = DeviceType::GNA2;
constexpr DeviceType kDnnl = DeviceType::DNNL;
// Both devices in one value; the enum has no name for it that these tests use, hence the cast.
constexpr DeviceType kBoth = static_cast<DeviceType>(3);

// Sets its prepared devices directly instead of lowering anything, and notes each device it is
// asked to run, so the tests see the base's decisions alone. Its accelerator runtime is made for
// the DNNL ware and has no worker.
class RecordingOp : public Operator {
 public:
  RecordingOp(DeviceType prepared, int start_step, std::shared_ptr<DnnlRuntime> dnnl)
      : Operator("rec", start_step, std::make_shared<Gna2Runtime>("DNNL"), std::move(dnnl)) {
    m_prepared_devices = prepared;
  }
  void execute_on(DeviceType device) override { runs.push_back(device); }
  void reset() override {}
  const std::string info() const override { return std::string(); }
  using Operator::make_dnnl_memory;

  std::vector<DeviceType> runs;
};

// The engine must exist before the stream that is made on it. mem_base is left to the test that
// needs a pool.
std::shared_ptr<DnnlRuntime> cpu_context() {
  auto dnnl = std::make_shared<DnnlRuntime>();
  dnnl->engine = dnnl::engine(dnnl::engine::kind::cpu, 0);
  dnnl->stream = dnnl::stream(dnnl->engine);
  return dnnl;
}

struct ChoiceCase {
  DeviceType prepared;
  DeviceType requested;
  DeviceType chosen;
};

// The accelerator wins whenever it is both prepared and requested. If the request and the prepared
// devices share nothing, the request is dropped and a prepared device is taken, the accelerator
// first: with both prepared and none requested it is GNA2.
TEST(OperatorBase, ChoosesGna2FirstAndFallsBackToAPreparedDevice) {
  const std::array<ChoiceCase, 9> cases{{
      {kBoth, kGna2, kGna2},
      {kBoth, kBoth, kGna2},
      {kBoth, kDnnl, kDnnl},
      {kDnnl, kGna2, kDnnl},  // cannot serve the request: falls back
      {kDnnl, kBoth, kDnnl},
      {kGna2, kDnnl, kGna2},
      {kGna2, kNone, kGna2},
      {kDnnl, kNone, kDnnl},
      {kBoth, kNone, kGna2},
  }};
  for (const ChoiceCase& c : cases) {
    // A new operator for each case, so an earlier choice cannot pass for the current one.
    RecordingOp op(c.prepared, 0, cpu_context());
    EXPECT_EQ(op.set_m_execute_device(c.requested), c.chosen)
        << "prepared " << int(c.prepared) << " requested " << int(c.requested);
    EXPECT_EQ(op.m_execute_device, c.chosen);
  }
}

TEST(OperatorBase, NoPreparedDeviceIsAnErrorNamingTheOperator) {
  RecordingOp op(kNone, 0, cpu_context());
  // Set beforehand so that the last check can tell an untouched choice from one the failed call
  // cleared.
  op.m_execute_device = kDnnl;
  try {
    op.set_m_execute_device(kBoth);
    FAIL() << "no error";
  } catch (const RuntimeException& error) {
    EXPECT_STREQ(error.what(), "operator [rec]: no devices to execute\nrunner/ops/op_base:134");
  }
  EXPECT_EQ(op.m_execute_device, kDnnl);
}

// With start step 5, step 4 is skipped while steps 5 and 9 run. The overload without a step is not
// gated, which makes three runs, all on the CPU although GNA2 was requested.
TEST(OperatorBase, RunsFromItsStartStepOnTheChosenDevice) {
  RecordingOp op(kDnnl, 5, cpu_context());
  op.set_m_execute_device(kGna2);
  op.execute(4, kGna2, Gna2AccelerationModeSoftware);
  EXPECT_TRUE(op.runs.empty());
  op.execute(5, kGna2, Gna2AccelerationModeSoftware);
  op.execute(9, kGna2, Gna2AccelerationModeSoftware);
  // The device argument is not consulted: the chosen device runs.
  op.execute(kGna2, Gna2AccelerationModeSoftware);
  EXPECT_EQ(op.runs, (std::vector<DeviceType>{kDnnl, kDnnl, kDnnl}));
}

TEST(OperatorBase, ProfileCountsTimedExecutions) {
  RecordingOp op(kDnnl, 0, cpu_context());
  op.set_m_execute_device(kDnnl);
  op.profile();
  op.profile();
  EXPECT_EQ(op.m_profile_count, 2);
  EXPECT_GE(op.m_profile_total_us, 0);
  EXPECT_EQ(op.runs.size(), 2u);
}

TEST(OperatorBase, ModelsNeedAWorker) {
  // A context without the accelerator has no worker: the call must fail,
  // not wait for one.
  RecordingOp op(kGna2, 0, cpu_context());
  std::vector<Gna2Operation> operations(1);
  EXPECT_THROW(op.create_gna2_model_and_req(operations), std::runtime_error);
  // The failed call must leave no half-made model behind: no operations and the id still 0.
  EXPECT_TRUE(op.m_gna2_model_operations.empty());
  EXPECT_EQ(op.m_gna2_model_id, 0u);
}

// The caller's one record stays in front and the operator's two follow, 1 + 2 = 3. The accelerator
// runs records in list order, so a merge must not reorder them.
TEST(OperatorBase, MergeAppendsTheOperatorsRecordsInOrder) {
  RecordingOp op(kGna2, 0, cpu_context());
  op.m_gna2_operations.resize(2);
  op.m_gna2_operations[0].Type = Gna2OperationTypeCopy;
  op.m_gna2_operations[1].Type = Gna2OperationTypeTranspose;
  std::vector<Gna2Operation> pending(1);
  op.merge_gna2_operations(pending);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[1].Type, Gna2OperationTypeCopy);
  EXPECT_EQ(pending[2].Type, Gna2OperationTypeTranspose);
}

// The memory object must point into the pool at mem_base plus the tensor's offset, here byte 64,
// and not hold a copy. The pool therefore has to outlive it.
TEST(OperatorBase, DnnlMemoryAliasesThePool) {
  auto dnnl = cpu_context();
  std::vector<std::uint8_t> pool(256);
  dnnl->mem_base = pool.data();
  RecordingOp op(kDnnl, 0, dnnl);
  DeviceTensor tensor;
  tensor.shape = {1, 2, 3, 4};
  tensor.offset = 64;
  auto memory = op.make_dnnl_memory(tensor, dnnl::memory::data_type::f32,
                                    dnnl::memory::format_tag::abcd);
  EXPECT_EQ(memory->get_data_handle(), pool.data() + 64);
  EXPECT_EQ(memory->get_desc().dims(), (dnnl::memory::dims{1, 2, 3, 4}));
  dnnl->mem_base = nullptr;  // the pool is the test's
}

TEST(OperatorUtils, ProductAndDims) {
  // The empty product is 1, so a shape without dimensions counts as one element.
  EXPECT_EQ(utils::product({}), 1);
  EXPECT_EQ(utils::product({2, 3, 4}), 24);
  // 65536 * 65536 is 2^32, whose low 32 bits are 0: a count this large is lost without an error.
  EXPECT_EQ(utils::product({65536, 65536}), 0);  // 32-bit arithmetic
  EXPECT_EQ(utils::to_dims({3, -1, 7}), (dnnl::memory::dims{3, -1, 7}));
}

TEST(OperatorUtils, RecordArraysAre64ByteAligned) {
  // Sizes below, at and above 64, so that alignment cannot come from the size being a multiple of
  // it.
  for (std::uint32_t bytes : {1u, 8u, 40u, 64u, 100u}) {
    void* block = utils::gna2_aligned_alloc(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << bytes;
    utils::gna2_aligned_free(block);
  }
  // Freeing null must be harmless, as with std::free.
  utils::gna2_aligned_free(nullptr);
}

// find_tensor answers null for an unknown name and get_tensor throws. Neither may add an entry, or
// a later lookup would find a tensor nobody declared.
TEST(OperatorUtils, LookupsNeverInsert) {
  TensorRegistry tensors;
  EXPECT_EQ(utils::find_tensor(tensors, "x"), nullptr);
  try {
    utils::get_tensor(tensors, "x");
    FAIL() << "no error";
  } catch (const RuntimeException& error) {
    EXPECT_STREQ(error.what(), "tensor [x]: not exists\nrunner/runtime:320");
  }
  EXPECT_TRUE(tensors.empty());
}

}  // namespace
}  // namespace op
}  // namespace runtime
}  // namespace quorvex
