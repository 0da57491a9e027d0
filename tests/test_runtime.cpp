// The runtime: ware selection, tensor placement in the pools, pool allocation,
// operator grouping and the preparation rule of execute.
#include "runner/runtime.h"

#include "runner/ops/op_base.h"
#include "support/core_fixtures.h"

#include <quorvex/runner.h>

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quorvex;
using quorvex::runtime::Runtime;

namespace {

constexpr DeviceType kGna2 = DeviceType::GNA2;
constexpr DeviceType kDnnl = DeviceType::DNNL;

// One letter per dimension; the suites here do not convert.
DeviceTensor desc(DeviceType device, std::vector<std::int32_t> shape, DataType type, std::int32_t offset) {
  // Keeps the last letters of "ntfc", one per dimension: {32} gives "c", {2, 3} gives "fc", four
  // dimensions give the whole tag. The min keeps the subtraction from wrapping for longer shapes,
  // which also get only four letters.
  const std::string tag = std::string("ntfc").substr(4 - std::min<std::size_t>(shape.size(), 4));
  return test::descriptor(device, tag, std::move(shape), type, offset);
}

// Accelerator tensors hold two bytes per element, and their tensor_bytes can exceed that: {2, 3}
// has 12 raw bytes but occupies 64. Offsets in the tests below must leave room for the larger
// number.
DeviceTensor gna2_desc(std::vector<std::int32_t> shape, std::int32_t offset = 0) {
  return desc(kGna2, std::move(shape), DataType::Int16, offset);
}

// CPU tensors hold four bytes per element, so {4} occupies 16 bytes.
DeviceTensor dnnl_desc(std::vector<std::int32_t> shape, std::int32_t offset = 0) {
  return desc(kDnnl, std::move(shape), DataType::Float32, offset);
}

using test::expect_error;

// A DNNL runtime with a 256-byte pool on each side.
struct PlacedRuntime : ::testing::Test {
  Runtime rt{"r", "DNNL"};
  // The pools must exist before a test declares tensors, because add_tensor checks each placed
  // side against its pool's size.
  void SetUp() override { rt.alloc_memory(256, 256); }
};

}  // namespace

// hw_consistency is a static member shared by all runtimes, so it is read right after each
// construction, before the next ware overwrites it.
TEST(RuntimeWare, EachWareSetsItsConsistencyTargetAndMode) {
  struct WareCase {
    const char* ware;
    Gna2DeviceVersion hw_consistency;
    Gna2AccelerationMode mode;
  };
  // AUTO and DNNL agree in both numbers; among the values checked in the loop only the stored ware
  // name tells them apart.
  const WareCase cases[] = {{"GNA_HW", 0x30, 2}, {"GNA_SW", 0, 1}, {"AUTO", 0, 0}, {"DNNL", 0, 0}};
  for (const WareCase& c : cases) {
    SCOPED_TRACE(c.ware);
    Runtime rt("r", c.ware);
    EXPECT_EQ(runtime::Gna2Runtime::hw_consistency.load(), c.hw_consistency);
    EXPECT_EQ(runtime::acceleration_mode_of(c.ware), c.mode);
    EXPECT_EQ(rt.m_gna2_runtime->gna2_ware, c.ware);
    EXPECT_EQ(rt.m_execute_device, static_cast<DeviceType>(3));
    EXPECT_FALSE(rt.m_concreted);
    EXPECT_TRUE(bool(rt.m_dnnl_runtime->engine));
    EXPECT_TRUE(bool(rt.m_dnnl_runtime->stream));
    EXPECT_EQ(rt.info(), "runtime:\n");
  }
  // The allocation tests further down build on this: with use_gna false the accelerator pool comes
  // from the heap.
  EXPECT_FALSE(Runtime("r", "DNNL").m_gna2_runtime->use_gna);
}

TEST(RuntimeWare, UnknownWareIsRejected) {
  // Names match exactly: another case, a trailing blank and an empty name are all refused, and the
  // message repeats the name as given.
  for (const char* ware : {"XYZ", "dnnl", "GNA_SW ", ""}) {
    expect_error<std::invalid_argument>([&] { Runtime("r", ware); }, std::string("unknown gna2_ware: ") + ware);
    expect_error<std::invalid_argument>([&] { runtime::acceleration_mode_of(ware); },
                                        std::string("unknown gna2_ware: ") + ware);
  }
}

TEST_F(PlacedRuntime, TensorsPointIntoThePools) {
  // The two offsets differ, so a pointer computed from the other side's offset would show.
  rt.add_tensor("both", gna2_desc({2, 3}, 64), dnnl_desc({2, 3}, 8));
  // A reference to the stored tensor, so the change made through the runtime below is visible in
  // it without a second lookup.
  const runtime::Tensor& t = *rt.m_tensors.at("both");
  EXPECT_EQ(t.m_gna2_data, rt.m_gna2_runtime->mem_base + 64);
  EXPECT_EQ(t.m_dnnl_data, rt.m_dnnl_runtime->mem_base + 8);
  EXPECT_EQ(rt.get_tensor_current_device("both"), static_cast<DeviceType>(3));
  rt.set_tensor_current_device("both", DeviceType::NONE);
  EXPECT_EQ(t.m_current_device, DeviceType::NONE);
}

TEST_F(PlacedRuntime, IncompleteDescriptorIsResetAndHasNoData) {
  DeviceTensor no_tag = gna2_desc({2, 3}, 0);
  // A missing layout tag alone makes the accelerator side incomplete. The shape and type are still
  // valid here, so the checks below show that they are cleared and not merely absent.
  no_tag.layout_tag.clear();
  // Set to a nonzero value so that the reset to 0 can be told from an untouched default.
  no_tag.scale_factor = 3.0f;
  rt.add_tensor("cpu", no_tag, dnnl_desc({2, 3}));
  const runtime::Tensor& t = *rt.m_tensors.at("cpu");
  EXPECT_EQ(t.m_gna2_data, nullptr);
  EXPECT_TRUE(t.m_gna2_tensor.shape.empty());
  EXPECT_EQ(t.m_gna2_tensor.data_type, DataType::NONE);
  EXPECT_EQ(t.m_gna2_tensor.scale_factor, 0.0f);
  EXPECT_EQ(t.m_gna2_tensor.offset, -1);
  // Kept as declared.
  EXPECT_EQ(t.m_gna2_tensor.device_type, kGna2);
  // Six Int16 elements make 12 raw bytes. The byte counts survive the reset, so they do not show
  // whether a side has data; the null data pointer does.
  EXPECT_EQ(t.m_gna2_tensor.raw_bytes, 12);
  EXPECT_EQ(t.m_gna2_tensor.tensor_bytes, 64);
  EXPECT_EQ(t.m_current_device, kDnnl);
}

TEST_F(PlacedRuntime, BoundCheckAcceptsTheLastByteOnly) {
  // 32 Int16 elements occupy 64 bytes, and 192 + 64 = 256 ends exactly at the pool's end. On the
  // CPU side 240 + 16 = 256 does the same. One byte further, at 193 or 241, the end is 257 and the
  // tensor is refused.
  rt.add_tensor("gna2_end", gna2_desc({32}, 192), DeviceTensor{});
  rt.add_tensor("dnnl_end", DeviceTensor{}, dnnl_desc({4}, 240));
  expect_error<std::invalid_argument>([&] { rt.add_tensor("g", gna2_desc({32}, 193), DeviceTensor{}); },
                                      "tensor [g]: gna2_tensor.offset overflow");
  expect_error<std::invalid_argument>([&] { rt.add_tensor("d", DeviceTensor{}, dnnl_desc({4}, 241)); },
                                      "tensor [d]: dnnl_tensor.offset overflow");
  // offset + tensor_bytes is computed without wrap-around.
  DeviceTensor huge = dnnl_desc({4}, 0x7FFFFFF0);
  // 0x7FFFFFF0 + 16 is 2^31, one more than a signed 32-bit integer holds. A wrapped sum would be
  // negative and pass as below 256.
  expect_error<std::invalid_argument>([&] { rt.add_tensor("w", DeviceTensor{}, huge); },
                                      "tensor [w]: dnnl_tensor.offset overflow");
  // Only the two accepted tensors are stored; a refused declaration leaves no entry behind.
  EXPECT_EQ(rt.m_tensors.size(), 2u);
}

TEST_F(PlacedRuntime, DeclarationErrors) {
  rt.add_tensor("x", gna2_desc({4}), DeviceTensor{});
  DeviceTensor short_gna2 = gna2_desc({40});
  // 40 Int16 elements need 80 bytes, so 79 is one short.
  short_gna2.tensor_bytes = 79;
  // A shape with no elements needs 0 bytes, which still does not admit a negative size.
  DeviceTensor negative_gna2 = gna2_desc({0});
  negative_gna2.tensor_bytes = -64;
  DeviceTensor short_dnnl = dnnl_desc({4});
  // Four floats need 16 bytes, again one more than declared.
  short_dnnl.tensor_bytes = 15;
  // The CPU copy is read and written as floats: an Int16 CPU descriptor sized
  // for 16-bit elements would be overrun by the first conversion.
  DeviceTensor narrow_dnnl = desc(kDnnl, {4}, DataType::Int16, 0);
  DeviceTensor overflowing = gna2_desc({1});
  overflowing.shape = {0x7FFFFFFF, 4};
  // The shape has 0x7FFFFFFF * 4 elements, whose product cut to 32 bits would be -4 and seem to
  // fit. The size must therefore be computed in a wider type, where it exceeds even this
  // tensor_bytes, the largest multiple of 64 a signed 32-bit integer holds.
  overflowing.tensor_bytes = 0x7FFFFFC0;
  DeviceTensor unknown_type = gna2_desc({4});
  // This error arises from the data type itself, so its text names no tensor, unlike the others in
  // the table.
  unknown_type.data_type = static_cast<DataType>(7);

  struct Case {
    const char* what;
    std::string name;
    DeviceTensor gna2;
    DeviceTensor dnnl;
    std::string text;
  };
  // Each row breaks one rule, and the expected text names the side and field at fault. All rows
  // run against the same runtime, so the names differ except for the deliberate duplicate "x". The
  // last row has two sides that are valid alone but disagree in shape, {4} against {5}.
  const Case cases[] = {
      {"duplicate", "x", gna2_desc({4}), DeviceTensor{}, "tensor [x]:  already exists"},
      {"gna2 side on DNNL", "a", desc(kDnnl, {4}, DataType::Int16, 0), DeviceTensor{},
       "tensor [a]: gna2_tensor not on DeviceType::GNA2"},
      {"dnnl side on GNA2", "b", DeviceTensor{}, desc(kGna2, {4}, DataType::Float32, 0),
       "tensor [b]: dnnl_tensor not on DeviceType::DNNL"},
      {"gna2 tensor_bytes short", "c", short_gna2, DeviceTensor{}, "tensor [c]: gna2_tensor.tensor_bytes too small"},
      {"gna2 tensor_bytes negative", "d", negative_gna2, DeviceTensor{},
       "tensor [d]: gna2_tensor.tensor_bytes too small"},
      {"dnnl tensor_bytes short", "e", DeviceTensor{}, short_dnnl, "tensor [e]: dnnl_tensor.tensor_bytes too small"},
      {"int16 on the CPU side", "f", DeviceTensor{}, narrow_dnnl, "tensor [f]: dnnl_tensor.tensor_bytes too small"},
      {"shape beyond any tensor_bytes", "g", overflowing, DeviceTensor{},
       "tensor [g]: gna2_tensor.tensor_bytes too small"},
      {"unknown data type", "h", unknown_type, DeviceTensor{},
       "device tensor: not supported data type"},
      {"live tensor rejects", "i", gna2_desc({4}), dnnl_desc({5}), "tensor [i]: shape not matched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error<std::invalid_argument>([&] { rt.add_tensor(c.name, c.gna2, c.dnnl); }, c.text);
  }
  // Only "x" from the top of the test remains.
  EXPECT_EQ(rt.m_tensors.size(), 1u);
  // The text of a RuntimeException ends with a source position that is part of the expectation.
  // The getter and the setter report the same position for an unknown name. Changing these
  // positions in the runtime means changing them here.
  expect_error<RuntimeException>([&] { rt.add_tensor("empty", DeviceTensor{}, DeviceTensor{}); },
                                 "tensor [empty]: empty tensor on devices\nrunner/tensor:35");
  expect_error<RuntimeException>([&] { rt.get_tensor_current_device("nope"); },
                                 "tensor [nope]: not exists\nrunner/runtime:320");
  expect_error<RuntimeException>([&] { rt.set_tensor_current_device("nope", kGna2); },
                                 "tensor [nope]: not exists\nrunner/runtime:320");
}

TEST(RuntimeAlloc, PlacedTensorBeforeAllocIsRejected) {
  Runtime rt("r", "DNNL");
  // Before any allocation the pool has size 0, so even a single float at offset 0 ends beyond it.
  expect_error<std::invalid_argument>([&] { rt.add_tensor("x", DeviceTensor{}, dnnl_desc({1})); },
                                      "tensor [x]: dnnl_tensor.offset overflow");
}

TEST(RuntimeAlloc, WithoutTheAcceleratorBothPoolsComeFromTheHeap) {
  Runtime rt("r", "DNNL");
  // The two sides treat 0 differently: the accelerator side gets a block of size 0, while the CPU
  // side stays null.
  rt.alloc_memory(0, 0);
  EXPECT_NE(rt.m_gna2_runtime->mem_base, nullptr);  // a block also for 0 bytes
  EXPECT_EQ(rt.m_gna2_runtime->mem_size, 0u);
  EXPECT_EQ(rt.m_dnnl_runtime->mem_base, nullptr);

  Runtime sized("r", "DNNL");
  sized.alloc_memory(128, 96);
  EXPECT_EQ(sized.m_gna2_runtime->mem_size, 128u);
  EXPECT_EQ(sized.m_dnnl_runtime->mem_size, 96u);
  // The CPU pool is handed out zero-filled, checked over its full 96 bytes.
  const std::vector<std::uint8_t> zeros(96, 0);
  EXPECT_EQ(std::memcmp(sized.m_dnnl_runtime->mem_base, zeros.data(), zeros.size()), 0);
}

TEST(RuntimeAlloc, SecondAllocationNeverDropsAPool) {
  Runtime rt("r", "DNNL");
  rt.alloc_memory(128, 64);
  // Tensors keep raw pointers into the pools, so a later call that moved or freed a block would
  // leave them dangling. The saved bases let the test see that neither moves.
  std::uint8_t* const gna2_base = rt.m_gna2_runtime->mem_base;
  std::uint8_t* const dnnl_base = rt.m_dnnl_runtime->mem_base;
  rt.add_tensor("x", gna2_desc({4}), dnnl_desc({4}));

  // The same accelerator size keeps its block; a zero CPU size leaves the pool.
  rt.alloc_memory(128, 0);
  EXPECT_EQ(rt.m_gna2_runtime->mem_base, gna2_base);
  // The accelerator size matches here, so the refusal comes from the CPU side, which accepts no
  // second nonzero size even if it is equal.
  expect_error<std::runtime_error>([&] { rt.alloc_memory(128, 64); }, "runtime dnnl memory alreay allocated");
  // Another accelerator size is refused before anything changes.
  expect_error<std::runtime_error>([&] { rt.alloc_memory(256, 64); }, "runtime gna2 memory alreay allocated");
  // In the refused call both sizes were in conflict and the accelerator error was reported, so
  // that side is checked first and the CPU pool stays as it was.
  EXPECT_EQ(rt.m_gna2_runtime->mem_base, gna2_base);
  EXPECT_EQ(rt.m_gna2_runtime->mem_size, 128u);
  EXPECT_EQ(rt.m_dnnl_runtime->mem_base, dnnl_base);
  EXPECT_EQ(rt.m_dnnl_runtime->mem_size, 64u);
  EXPECT_EQ(rt.m_tensors.at("x")->m_gna2_data, gna2_base);

  // A CPU pool may still be added later when none exists.
  Runtime late("r", "DNNL");
  late.alloc_memory(64, 0);
  // With the heap pool, 0 counts as another size than 64 and is refused. A pool from the device
  // treats 0 as nothing to do, as the next suite shows.
  expect_error<std::runtime_error>([&] { late.alloc_memory(0, 32); }, "runtime gna2 memory alreay allocated");
  late.alloc_memory(64, 32);
  EXPECT_EQ(late.m_dnnl_runtime->mem_size, 32u);
}

// The accelerator pool comes from the device through the worker thread.
struct AcceleratedAlloc : ::testing::Test {
  // The simulator's settings and block count outlive a single test, so they are cleared on both
  // sides of it; a shortfall set in one test would otherwise fail the next allocation elsewhere.
  void SetUp() override { gna2sim::reset(); }
  void TearDown() override { gna2sim::reset(); }
};

TEST_F(AcceleratedAlloc, PoolComesFromTheDeviceOnce) {
  {
    Runtime rt("r", "GNA_SW");
    // The runtime lives in an inner scope so that its destructor has run before the final count of
    // live blocks.
    if (!rt.m_gna2_runtime->use_gna) GTEST_SKIP() << "no accelerator context in this build";
    // Asking the device for 0 bytes allocates nothing, unlike the heap, so the base stays null and
    // a real allocation may still follow.
    rt.alloc_memory(0, 0);
    EXPECT_EQ(rt.m_gna2_runtime->mem_base, nullptr);
    EXPECT_EQ(rt.m_dnnl_runtime->mem_base, nullptr);
    rt.alloc_memory(256, 64);
    EXPECT_NE(rt.m_gna2_runtime->mem_base, nullptr);
    EXPECT_EQ(rt.m_gna2_runtime->mem_size, 256u);
    EXPECT_EQ(gna2sim::live_blocks(), 1u);
    // Even the same size is refused once the device has granted a pool, whereas the heap pool
    // accepts a repeat of its own size.
    expect_error<std::runtime_error>([&] { rt.alloc_memory(256, 0); }, "runtime gna2 memory alreay allocated");
    rt.alloc_memory(0, 0);  // 0 leaves the pool alone
    EXPECT_EQ(rt.m_gna2_runtime->mem_size, 256u);
  }
  // The runtime's destructor gives the block back to the device.
  EXPECT_EQ(gna2sim::live_blocks(), 0u);
}

TEST_F(AcceleratedAlloc, ShortGrantKeepsTheBlockButNoSize) {
  {
    Runtime rt("r", "GNA_SW");
    if (!rt.m_gna2_runtime->use_gna) GTEST_SKIP() << "no accelerator context in this build";
    gna2sim::set_alloc_shortfall(64);
    // The accelerator pool is allocated first, so its failure leaves the CPU pool untouched.
    expect_error<std::runtime_error>([&] { rt.alloc_memory(256, 64); }, "not enough gna2 memory for allocation");
    // The base is kept so that the block can still be released, while the size of 0 stops any
    // tensor from being placed in it. The non-null base also makes a second request fail as
    // already allocated instead of trying again.
    EXPECT_NE(rt.m_gna2_runtime->mem_base, nullptr);
    EXPECT_EQ(rt.m_gna2_runtime->mem_size, 0u);
    EXPECT_EQ(rt.m_dnnl_runtime->mem_base, nullptr);
    // The worker is free again: the next post goes through.
    expect_error<std::runtime_error>([&] { rt.alloc_memory(128, 0); }, "runtime gna2 memory alreay allocated");
  }
  // The block goes back to the device although its recorded size was 0, so the release must not
  // depend on the size.
  EXPECT_EQ(gna2sim::live_blocks(), 0u);
}

namespace {

// Records what the runtime asks of an operator.
struct Journal {
  // Entries are plain text in call order, such as "op1 model" or "op0 prepare" with the requested
  // device. The tests search for the words between blanks, so the wording here and there must stay
  // in step.
  std::vector<std::string> calls;
  std::vector<std::vector<std::int32_t>> models;  // operation types per created model
};

// Stands in for a real operator and always settles on the device planned for it, whatever is
// requested. Its index serves as operation type, which makes the makeup of each model readable.
// The journal is held by reference, and the tests declare it after the runtime, so it is destroyed
// first: a destructor here must not write to it.
class FakeOperator : public runtime::op::Operator {
 public:
  FakeOperator(Runtime& rt, Journal& journal, int index, int start_step, DeviceType device)
      : Operator("op" + std::to_string(index), start_step, rt.m_gna2_runtime, rt.m_dnnl_runtime),
        m_journal(journal),
        m_index(index),
        m_device(device) {}

  DeviceType set_m_execute_device(DeviceType requested) override {
    m_journal.calls.push_back(m_name + " prepare " + std::to_string(int(requested)));
    // The member and the return value agree, so the runtime sees the planned device whichever of
    // the two it consults.
    m_execute_device = m_device;
    return m_device;
  }
  void merge_gna2_operations(std::vector<Gna2Operation>& operations) override {
    Gna2Operation operation{};
    // Only the type is filled in; it is how create_gna2_model_and_req later tells which operators
    // were merged.
    operation.Type = m_index;
    operations.push_back(operation);
  }
  // Called on one operator for a whole group. The types record who is in the group, the journal
  // entry who created the model.
  void create_gna2_model_and_req(std::vector<Gna2Operation>& operations) override {
    std::vector<std::int32_t> types;
    for (const Gna2Operation& operation : operations) types.push_back(operation.Type);
    m_journal.models.push_back(types);
    m_journal.calls.push_back(m_name + " model");
  }
  void execute(std::int32_t step, DeviceType device, Gna2AccelerationMode mode) override {
    m_journal.calls.push_back(m_name + " run step " + std::to_string(step) + " dev " + std::to_string(int(device)) +
                              " mode " + std::to_string(mode));
  }
  void execute(DeviceType device, Gna2AccelerationMode mode) override {
    m_journal.calls.push_back(m_name + " run dev " + std::to_string(int(device)) + " mode " + std::to_string(mode));
  }
  void execute_on(DeviceType) override {}
  void reset() override {}
  const std::string info() const override { return m_name; }

 private:
  Journal& m_journal;
  int m_index;
  DeviceType m_device;
};

struct OpSpec {
  int start_step;
  DeviceType device;
};

// Names and types follow the position in the list, also when operators are added in several calls.
void add_operators(Runtime& rt, Journal& journal, const std::vector<OpSpec>& specs) {
  for (const OpSpec& planned : specs) {
    const int index = static_cast<int>(rt.m_operators.size());
    // Pushing straight into the list bypasses the add_operator_* methods, so m_concreted is not
    // cleared for the test.
    rt.m_operators.push_back(std::make_unique<FakeOperator>(rt, journal, index, planned.start_step, planned.device));
  }
}

}  // namespace

// Neighbouring accelerator operators with the same start step share one model, created by the last
// of them. For steps 0 0 1 1 2 that gives {0, 1}, {2, 3} and {4}, created by op1, op3 and op4. A
// CPU operator joins no model, so its index is absent from the expected lists.
TEST(RuntimeGrouping, GroupsAreRunsOfAcceleratorOperatorsWithOneStartStep) {
  struct GroupCase {
    const char* what;
    std::vector<OpSpec> operators;
    std::vector<std::vector<std::int32_t>> models;
    std::vector<std::string> creators;
  };
  const GroupCase cases[] = {
      {"steps 0 0 1 1 2",
       {{0, kGna2}, {0, kGna2}, {1, kGna2}, {1, kGna2}, {2, kGna2}},
       {{0, 1}, {2, 3}, {4}},
       {"op1 model", "op3 model", "op4 model"}},
      {"CPU operator splits",
       {{0, kGna2}, {0, kGna2}, {0, kDnnl}, {1, kGna2}, {1, kGna2}},
       {{0, 1}, {3, 4}},
       {"op1 model", "op4 model"}},
      {"CPU only", {{0, kDnnl}, {1, kDnnl}}, {}, {}},
      {"single accelerator operator", {{5, kGna2}}, {{0}}, {"op0 model"}},
      {"accelerator then CPU at the end", {{0, kGna2}, {0, kDnnl}}, {{0}}, {"op0 model"}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh runtime per case restarts the indices at 0. The DNNL ware suffices because the fake
    // operators never touch a device.
    Runtime rt("r", "DNNL");
    Journal journal;
    add_operators(rt, journal, c.operators);
    rt.concrete_operators(kGna2);
    EXPECT_EQ(journal.models, c.models);
    std::vector<std::string> creators;
    // The journal also holds the preparation entries, which are skipped here; the order of the
    // model entries is kept.
    for (const std::string& call : journal.calls) {
      if (call.find(" model") != std::string::npos) creators.push_back(call);
    }
    EXPECT_EQ(creators, c.creators);
  }
}

TEST(RuntimeExecute, PreparesOnlyWhenTheDeviceChangesOrOperatorsWereAdded) {
  // GNA_SW is the ware whose acceleration mode is 1, the mode expected in the run entries below.
  Runtime rt("r", "GNA_SW");
  Journal journal;
  add_operators(rt, journal, {{0, kDnnl}, {1, kDnnl}});
  const auto prepares = [&] {
    int count = 0;
    // Each match adds 1. With two operators, one preparation pass raises the count by 2, so the
    // expected totals 2, 4 and 6 stand for one, two and three passes.
    for (const std::string& call : journal.calls) count += call.find(" prepare ") != std::string::npos;
    return count;
  };
  rt.execute(kDnnl);
  rt.execute(kDnnl);
  // The first call prepared both operators; the second, on the same device, prepared none.
  EXPECT_EQ(prepares(), 2);
  EXPECT_EQ(rt.m_execute_device, kDnnl);
  EXPECT_TRUE(rt.m_concreted);
  rt.execute(3, kGna2);
  EXPECT_EQ(prepares(), 4);
  rt.m_concreted = false;  // what every add_operator_* does
  // The device is the same as in the call before, so only the cleared flag can cause this third
  // pass.
  rt.execute(kGna2);
  EXPECT_EQ(prepares(), 6);
  // The last two entries belong to the latest call alone and show that the operators run in list
  // order, after preparation.
  const std::vector<std::string> tail(journal.calls.end() - 2, journal.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"op0 run dev 1 mode 1", "op1 run dev 1 mode 1"}));
  // The overload with a step hands that step on to the operators. Its entry lies before the third
  // pass, hence the search through the whole journal.
  EXPECT_NE(std::find(journal.calls.begin(), journal.calls.end(), "op1 run step 3 dev 1 mode 1"), journal.calls.end());
}

TEST(RuntimeExecute, EmptyOperatorListDoesNothing) {
  Runtime rt("r", "DNNL");
  rt.execute(kDnnl);
  rt.execute(0, kGna2);
  // The state still advances without operators: the list counts as prepared and the device is that
  // of the last call.
  EXPECT_TRUE(rt.m_concreted);
  EXPECT_EQ(rt.m_execute_device, kGna2);
}

// The software device's memory is the host's: by default half its physical
// memory (never less than 256 MiB), so that accelerator pools of many
// runners together go past the 256 MiB a fixed device would hold.
TEST(RuntimeMemory, AcceleratorPoolsOfManyRunnersGoPast256MiB) {
  // Drops settings left by earlier tests, so that the default capacity is what gets measured.
  gna2sim::reset();
  const std::uint64_t pages = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES));
  const std::uint64_t page_bytes = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Halving the page count before multiplying drops an odd page, and the simulator must round the
  // same way for the equality to hold. With 2097152 pages of 4096 bytes, 8 GiB, the result is 4
  // GiB.
  const std::uint64_t expected = std::max<std::uint64_t>(256ull << 20, pages / 2 * page_bytes);
  EXPECT_EQ(gna2sim::memory_capacity(), expected);
  constexpr std::uint32_t kPool = 100u << 20;  // mapped on its own, never touched here
  // Three pools of 100 MiB make 300 MiB, past the 256 MiB limit; two would still fit below it.
  constexpr int kRunners = 3;
  // Capacity is half the physical memory, so hosts with less than 600 MiB are skipped. The product
  // is formed in 64 bits.
  if (gna2sim::memory_capacity() < std::uint64_t{kPool} * kRunners) GTEST_SKIP() << "a small host";
  std::vector<std::unique_ptr<Runner>> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.push_back(Runner::create("pool" + std::to_string(i), "GNA_SW"));
    ASSERT_NO_THROW(runners.back()->alloc_memory(kPool, 0)) << "runner " << i;
  }
  // The total equals the requested sizes exactly, as no CPU pools were asked for and nothing is
  // added per block.
  EXPECT_EQ(gna2sim::memory_in_use(), std::uint64_t{kPool} * kRunners);
  // Destroying the runners must itself return the pools, so the check comes before the reset.
  runners.clear();
  EXPECT_EQ(gna2sim::memory_in_use(), 0u);
  gna2sim::reset();
}
