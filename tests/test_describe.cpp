// The public description of a runner and of a model file's stored graph:
// tensors and operators in declaration order with every argument, what the
// runtime lowered and placed, the accelerator groups, and what it leaves out.
#include <quorvex/describe.h>

#include "../examples/kws_graph.h"
#include "support/core_fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

// The shape holds 1 * 1 * 2 * 16 = 32 values, and the two byte sizes below are worked out from it
// by hand, 32 * 2 = 64 and 32 * 4 = 128, so all three must change together.
const std::vector<std::int32_t> kShape{1, 1, 2, 16};
constexpr std::int32_t kGna2Bytes = 64;   // 32 int16 values
constexpr std::int32_t kDnnlBytes = 128;  // 32 floats
constexpr float kScale = 64.0f;
// A marker in a list of start steps, not a step itself. The -1 in the expected group lists is a
// separate thing: it says that an operator belongs to no accelerator group.
constexpr int kCpuOnly = -1;

std::string tensor(std::size_t i) { return "t" + std::to_string(i); }

// A chain t0 -> t1 -> ... of Pad1D copies, one per start step given; an entry
// of kCpuOnly puts an Add (t + t) there, which has no accelerator lowering
// without its weights.
std::unique_ptr<Runner> chain(const std::vector<int>& steps) {
  auto runner = Runner::create("chain", "GNA_SW");
  // Each operator writes the tensor after the one it reads, so n operators need n + 1 tensors.
  // Five steps give six tensors, and pools of 6 * 64 = 384 and 6 * 128 = 768 bytes.
  const auto count = static_cast<std::int32_t>(steps.size() + 1);
  runner->alloc_memory(static_cast<std::uint32_t>(count * kGna2Bytes), static_cast<std::uint32_t>(count * kDnnlBytes));
  for (std::int32_t i = 0; i < count; ++i) {
    // Tensors lie back to back in both pools without overlap: t2 starts at byte 128 of the GNA
    // pool and at byte 256 of the DNNL pool.
    runner->add_tensor(tensor(i),
                       descriptor(DeviceType::GNA2, "ntfc", kShape, DataType::Int16, i * kGna2Bytes, kScale),
                       descriptor(DeviceType::DNNL, "ntfc", kShape, DataType::Float32, i * kDnnlBytes, kScale));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string name = "op" + std::to_string(i);
    if (steps[i] == kCpuOnly) {
      // The Add is declared with start step 0 wherever it stands in the chain. The five "-" names
      // fill the tensor arguments it goes without, the weights among them.
      runner->add_operator_Add(name, 0, tensor(i), tensor(i), tensor(i + 1), "-", "-", "-", "-", "-");
    } else {
      // Zero padding on both sides keeps the shape, which is why one shape can serve the whole
      // chain.
      runner->add_operator_Pad1D(name, steps[i], tensor(i), tensor(i + 1), 'f', {0, 0});
    }
  }
  return runner;
}

// Keeps the declaration order, so a result can be compared index by index with the list of start
// steps it came from.
std::vector<std::int32_t> groups(const RunnerDescription& description) {
  std::vector<std::int32_t> result;
  for (const OperatorDescription& op : description.operators) result.push_back(op.gna2_group);
  return result;
}

struct GroupCase {
  const char* what;
  std::vector<int> steps;
  std::vector<std::int32_t> groups;  // before and after an execution on GNA2
};

TEST(DescribeGroups, ConsecutiveAcceleratorOperatorsOfOneStartStepShareAGroup) {
  // Groups are numbered by the order in which they open, not by start step: {3, 0} gives groups 0
  // and 1. In {0, kCpuOnly, 0} both copies have start step 0, but the Add between them closes
  // group 0, so the last copy opens group 1.
  const std::array<GroupCase, 4> cases = {{
      {"one group per run of equal start steps", {0, 0, 1, 1, 2}, {0, 0, 1, 1, 2}},
      {"a CPU operator closes a group", {0, 0, kCpuOnly, 1, 1}, {0, 0, -1, 1, 1}},
      {"a CPU operator splits one start step", {0, kCpuOnly, 0}, {0, -1, 1}},
      {"a later start step opens a group", {3, 0}, {0, 1}},
  }};
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = chain(c.steps);
    // Groups are already known before anything runs, while the execute device of each operator is
    // still NONE.
    const RunnerDescription before = describe(*runner);
    EXPECT_EQ(groups(before), c.groups);
    for (const OperatorDescription& op : before.operators) EXPECT_EQ(op.execute_device, DeviceType::NONE);

    // Asking for GNA2 is not a demand on each operator: the Add, which has no lowering for it, is
    // expected to run on DNNL while its neighbours run on the accelerator.
    runner->execute(DeviceType::GNA2);
    const RunnerDescription placed = describe(*runner);
    EXPECT_EQ(groups(placed), c.groups);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(placed.operators[i].execute_device, c.steps[i] == kCpuOnly ? DeviceType::DNNL : DeviceType::GNA2);
    }

    // On the CPU nothing forms a group.
    runner->execute(DeviceType::DNNL);
    // A description is a snapshot, so it is taken again after each execution. This one follows the
    // latest run, and the groups seen earlier give way to -1.
    const RunnerDescription on_cpu = describe(*runner);
    EXPECT_EQ(groups(on_cpu), std::vector<std::int32_t>(c.steps.size(), -1));
    for (const OperatorDescription& op : on_cpu.operators) EXPECT_EQ(op.execute_device, DeviceType::DNNL);
  }
}

TEST(Describe, TensorsCarryTheirDescriptorsAndCurrentDevices) {
  auto runner = chain({0});
  // The device is set by hand so that the test knows its value. The loop below merely compares two
  // ways of reading it, which could agree on a wrong answer; the last check pins t0 to DNNL.
  runner->set_tensor_current_device("t0", DeviceType::DNNL);
  const RunnerDescription description = describe(*runner);
  EXPECT_TRUE(description.live);
  EXPECT_EQ(description.name, "chain");
  EXPECT_EQ(description.ware, "GNA_SW");
  // One operator makes two tensors, so the pools are 2 * 64 = 128 and 2 * 128 = 256 bytes.
  EXPECT_EQ(description.gna2_pool_bytes, 2u * kGna2Bytes);
  EXPECT_EQ(description.dnnl_pool_bytes, 2u * kDnnlBytes);
  ASSERT_EQ(description.tensors.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const TensorDescription& t = description.tensors[i];
    EXPECT_EQ(t.name, tensor(i));
    EXPECT_EQ(t.gna2.offset, static_cast<std::int32_t>(i) * kGna2Bytes);
    EXPECT_EQ(t.gna2.data_type, DataType::Int16);
    EXPECT_EQ(t.gna2.scale_factor, kScale);
    EXPECT_EQ(t.dnnl.offset, static_cast<std::int32_t>(i) * kDnnlBytes);
    EXPECT_EQ(t.dnnl.shape, kShape);
    EXPECT_EQ(t.current_device, runner->get_tensor_current_device(tensor(i)));
  }
  EXPECT_EQ(description.tensors[0].current_device, DeviceType::DNNL);
}

// The kinds with every argument, on the example programs' graph.
TEST(Describe, OperatorsCarryKindArgumentsAndLowerings) {
  auto runner = kws::build("GNA_SW");
  const RunnerDescription description = describe(*runner);
  ASSERT_EQ(description.operators.size(), 5u);
  const OperatorDescription& history = description.operators[0];
  EXPECT_EQ(history.name, "history");
  EXPECT_EQ(history.kind, "quorvex::graph::Pad1D");
  ASSERT_TRUE(history.axis.has_value());
  EXPECT_EQ(*history.axis, 't');
  EXPECT_EQ(history.paddings, (std::vector<std::int32_t>{kws::kWindow - 1, 0}));
  // An argument that the kind does not take is an empty optional, which keeps it apart from a real
  // value such as zero. Pad1D has an axis but no stride or activation; the convolution below is
  // the reverse.
  EXPECT_FALSE(history.stride.has_value());
  EXPECT_FALSE(history.activation.has_value());
  ASSERT_EQ(history.tensors.size(), 2u);
  EXPECT_EQ(history.tensors[0].role, "src");
  EXPECT_EQ(history.tensors[0].tensor, "x");

  const OperatorDescription& window = description.operators[1];
  EXPECT_EQ(window.kind, "quorvex::graph::BatchedConv1D");
  // Roles and names are gathered into whole lists, so a missing, extra or reordered argument fails
  // the comparison too.
  std::vector<std::string> roles, names;
  for (const TensorArgument& argument : window.tensors) {
    roles.push_back(argument.role);
    names.push_back(argument.tensor);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"src", "dst", "weights", "bias", "pwl", "src_transposed",
                                             "weights_transposed"}));
  EXPECT_EQ(names, (std::vector<std::string>{"hist", "h1", "w1", "b1", "relu", "h1t", "w1t"}));
  // Comparing the optional directly with 1 also fails when it is empty, so no separate check for a
  // value is needed.
  EXPECT_EQ(window.stride, 1);
  EXPECT_EQ(window.paddings, (std::vector<std::int32_t>{0, 0}));
  ASSERT_TRUE(window.activation.has_value());
  EXPECT_EQ(window.activation->type, Activation::RELU);
  EXPECT_FALSE(window.axis.has_value());

  EXPECT_EQ(description.operators[2].kind, "quorvex::graph::Conv1D");
  EXPECT_EQ(description.operators[2].activation->type, Activation::IDENTITY);
  const OperatorDescription& skip = description.operators[4];
  EXPECT_EQ(skip.kind, "quorvex::graph::Add");
  EXPECT_EQ(skip.tensors.size(), 8u);
  EXPECT_EQ(skip.tensors[7].role, "pwl");
  EXPECT_EQ(skip.tensors[7].tensor, "unit");
  for (const OperatorDescription& op : description.operators) {
    // The field combines devices as flags: on GNA_SW each operator of this graph is lowered for
    // both.
    EXPECT_EQ(op.lowered_for, DeviceType::GNA2 | DeviceType::DNNL) << op.name;
    EXPECT_EQ(op.gna2_group, 0) << op.name;
  }

  // Without the accelerator nothing is lowered for it.
  const RunnerDescription on_cpu = describe(*kws::build("DNNL"));
  // The runner was a temporary and is gone by now, so this loop also relies on the description
  // holding its own data instead of pointing into the runner.
  for (const OperatorDescription& op : on_cpu.operators) {
    EXPECT_EQ(op.lowered_for, DeviceType::DNNL) << op.name;
    EXPECT_EQ(op.gna2_group, -1) << op.name;
  }
}

TEST(Describe, RejectedDeclarationsAreLeftOut) {
  auto runner = chain({0});
  // The name t0 is already taken by the chain. The second declaration must throw and leave the
  // first one in place.
  EXPECT_THROW(runner->add_tensor("t0", descriptor(DeviceType::GNA2, "ntfc", kShape, DataType::Int16, 0),
                                  DeviceTensor{}),
               std::exception);
  EXPECT_ANY_THROW(runner->add_operator_Pad1D("bad", 0, "missing", "t1", 'f', {0, 0}));
  // A valid declaration after the two failures shows that the runner still accepts operators. It
  // must land directly behind op0, with no gap left by "bad".
  runner->add_operator_Pad1D("again", 0, "t1", "t0", 'f', {0, 0});
  const RunnerDescription description = describe(*runner);
  ASSERT_EQ(description.tensors.size(), 2u);
  EXPECT_EQ(description.tensors[0].dnnl.offset, 0);  // the first declaration's
  ASSERT_EQ(description.operators.size(), 2u);
  EXPECT_EQ(description.operators[0].name, "op0");
  EXPECT_EQ(description.operators[1].name, "again");
  EXPECT_EQ(description.operators[1].tensors[0].tensor, "t1");
}

// Compares what a model file keeps of an operator. Lowering and group differ between stored and
// live descriptions, so the caller checks them itself. A failed ASSERT here leaves this helper,
// not the calling test.
void expect_same_declarations(const OperatorDescription& stored, const OperatorDescription& live) {
  EXPECT_EQ(stored.name, live.name);
  EXPECT_EQ(stored.kind, live.kind);
  EXPECT_EQ(stored.start_step, live.start_step);
  ASSERT_EQ(stored.tensors.size(), live.tensors.size());
  for (std::size_t i = 0; i < stored.tensors.size(); ++i) {
    EXPECT_EQ(stored.tensors[i].role, live.tensors[i].role);
    EXPECT_EQ(stored.tensors[i].tensor, live.tensors[i].tensor);
  }
  EXPECT_EQ(stored.stride, live.stride);
  EXPECT_EQ(stored.paddings, live.paddings);
  EXPECT_EQ(stored.axis, live.axis);
  // Once both sides are known to agree on having an activation, testing one of them is enough
  // before dereferencing both.
  ASSERT_EQ(stored.activation.has_value(), live.activation.has_value());
  if (stored.activation) {
    EXPECT_EQ(stored.activation->type, live.activation->type);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(stored.activation->params[i], live.activation->params[i]);
    EXPECT_EQ(stored.activation->aux, live.activation->aux);
  }
}

TEST(DescribeModel, ReadsTheStoredDescriptionAndStopsAtThePoolImages) {
  auto runner = kws::build("GNA_SW");
  // Done before both the save and the live description, so the two record the same current device
  // for x.
  runner->set_tensor_current_device("x", DeviceType::DNNL);
  std::ostringstream out(std::ios::binary);
  runner->save(out);
  // The extra bytes stand for a stream that goes on after the model; reading the description must
  // not depend on the stream ending there.
  const std::string bytes = out.str() + "trailing";
  const RunnerDescription live = describe(*runner);

  std::istringstream in(bytes, std::ios::binary);
  const RunnerDescription stored = describe_model(in);
  EXPECT_FALSE(stored.live);
  EXPECT_EQ(stored.name, live.name);
  EXPECT_EQ(stored.ware, live.ware);
  EXPECT_EQ(stored.gna2_pool_bytes, live.gna2_pool_bytes);
  EXPECT_EQ(stored.dnnl_pool_bytes, live.dnnl_pool_bytes);
  ASSERT_EQ(stored.tensors.size(), live.tensors.size());
  for (std::size_t i = 0; i < stored.tensors.size(); ++i) {
    EXPECT_EQ(stored.tensors[i].name, live.tensors[i].name);
    EXPECT_EQ(stored.tensors[i].current_device, live.tensors[i].current_device);
    EXPECT_EQ(stored.tensors[i].gna2.offset, live.tensors[i].gna2.offset);
  }
  ASSERT_EQ(stored.operators.size(), live.operators.size());
  for (std::size_t i = 0; i < stored.operators.size(); ++i) {
    expect_same_declarations(stored.operators[i], live.operators[i]);
    // Reading a stored graph lowers nothing, so these fields stay at NONE and -1 although the live
    // runner has values for them.
    EXPECT_EQ(stored.operators[i].lowered_for, DeviceType::NONE);
    EXPECT_EQ(stored.operators[i].gna2_group, -1);
  }
  // The GNA image's byte count comes next.
  std::uint64_t image_bytes = 0;
  // The read continues from where describe_model left the stream. Had it consumed one byte too
  // many or too few, these eight bytes would not form the pool size.
  in.read(reinterpret_cast<char*>(&image_bytes), sizeof image_bytes);
  EXPECT_EQ(image_bytes, live.gna2_pool_bytes);
}

TEST(DescribeModel, ACutDescriptionIsTheReadersError) {
  std::ostringstream out(std::ios::binary);
  chain({0})->save(out);
  // Forty bytes end inside the description, so the reader runs out of input before it reaches the
  // pool images.
  std::istringstream in(out.str().substr(0, 40), std::ios::binary);
  try {
    describe_model(in);
    // ADD_FAILURE records the failure without throwing, so the handler below sees nothing but
    // errors from the reader.
    ADD_FAILURE() << "a cut description was read";
  } catch (const std::exception& e) {
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with this prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read ", 0), 0u) << e.what();
  }
}

// A host's own Runner implementation has nothing to describe.
class NotARunner : public Runner {
 public:
  // The stubs exist so that the class can be instantiated. A new pure virtual method in Runner
  // needs a stub here as well, or the test no longer compiles.
  std::string info() const override { return ""; }
  void execute(DeviceType) override {}
  void execute(int, DeviceType) override {}
  void save(std::ostream&) const override {}
  void save(std::string) const override {}
  void load(std::istream&) override {}
  void load(std::string) override {}
  void alloc_memory(std::uint32_t, std::uint32_t) override {}
  void add_tensor(std::string, DeviceTensor, DeviceTensor) override {}
  void add_pwl_tensor(std::string, int, int) override {}
  std::vector<std::string> get_tensor_names() const override { return {}; }
  DeviceType get_tensor_current_device(std::string) override { return DeviceType::NONE; }
  void set_tensor_current_device(std::string, DeviceType) override {}
  void tensor_on_device(std::string, DeviceType) override {}
  const DeviceTensor& get_tensor_device_tensor(std::string, DeviceType) override { return m_none; }
  std::uint8_t* get_tensor_data_ptr(std::string, DeviceType) override { return nullptr; }
  int get_tensor_raw_bytes(std::string, DeviceType) override { return 0; }
  int get_tensor_tensor_bytes(std::string, DeviceType) override { return 0; }
  std::vector<std::string> get_operator_names() const override { return {}; }
  void add_operator_Conv1D(std::string, int, std::string, std::string, std::string, std::string, std::string, int,
                           std::vector<int>, Activation) override {}
  void add_operator_BatchedConv1D(std::string, int, std::string, std::string, std::string, std::string,
                                  std::string, std::string, std::string, int, std::vector<int>,
                                  Activation) override {}
  void add_operator_Pad1D(std::string, int, std::string, std::string, char, std::vector<int>) override {}
  void add_operator_Add(std::string, int, std::string, std::string, std::string, std::string, std::string,
                        std::string, std::string, std::string) override {}

 private:
  // get_tensor_device_tensor returns a reference, so it needs an object that outlives the call.
  DeviceTensor m_none;
};

TEST(Describe, OnlyTheLibrarysRunners) {
  NotARunner host_runner;
  // The argument is a valid Runner by type, so the refusal has to come at run time; both the
  // exception type and its text are checked.
  expect_error<std::invalid_argument>([&] { describe(host_runner); },
                                      "describe: the runner was not made by Runner::create");
}

}  // namespace
}  // namespace test
}  // namespace quorvex
