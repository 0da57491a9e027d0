// Graph inputs and outputs (quorvex::graph_io) and the stream reset
// (quorvex::reset) through the public headers.
#include <quorvex/describe.h>
#include <quorvex/runner.h>
#include <quorvex/stream.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quorvex;
using Shape = std::vector<std::int32_t>;

constexpr float kScale = 64.0f;  // values k / 64 quantise exactly
const Shape kFrame{1, 1, 4, 8};
const Shape kHistory{1, 3, 4, 8};
constexpr std::size_t kFrameElements = 32;

DeviceTensor descriptor(DeviceType device, const Shape& shape, std::int32_t& offset) {
  DeviceTensor t;
  t.device_type = device;
  t.shape = shape;
  t.data_type = device == DeviceType::GNA2 ? DataType::Int16 : DataType::Float32;
  t.layout_tag = {'n', 't', 'f', 'c'};
  t.scale_factor = kScale;
  t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
  t.tensor_bytes = t.calculate_bytes(device);
  t.offset = offset;
  offset += (t.tensor_bytes + 63) / 64 * 64;
  return t;
}

// in -> history (Pad1D along t, three frames) -> hist; "delay" copies
// "late" (= 2 in) into "delayed" before "late" is written in the same step,
// a one-step delay by declaration order; sum = delayed + in. The state is
// hist and late/delayed; "in" is the graph's one input, hist and sum its
// outputs.
std::unique_ptr<Runner> streaming_graph(const std::string& ware) {
  auto runner = Runner::create("stream", ware);
  runner->alloc_memory(4096, 4096);
  std::int32_t gna2 = 0, dnnl = 0;
  for (const char* name : {"in", "late", "delayed", "sum"}) {
    runner->add_tensor(name, descriptor(DeviceType::GNA2, kFrame, gna2), descriptor(DeviceType::DNNL, kFrame, dnnl));
  }
  runner->add_tensor("hist", descriptor(DeviceType::GNA2, kHistory, gna2), descriptor(DeviceType::DNNL, kHistory, dnnl));
  runner->add_operator_Pad1D("history", 0, "in", "hist", 't', {2, 0});
  runner->add_operator_Pad1D("delay", 0, "late", "delayed", 'f', {0, 0});
  runner->add_operator_Add("late_sum", 0, "in", "in", "late", "", "", "", "", "");
  runner->add_operator_Add("sum", 0, "delayed", "in", "sum", "", "", "", "", "");
  return runner;
}

// The "hist" and "sum" tensors after each of `steps` steps, frames k / 64 from `seed`.
std::vector<float> stream(Runner& runner, DeviceType device, int steps, int seed) {
  std::vector<float> result;
  for (int step = 0; step < steps; ++step) {
    auto* in = reinterpret_cast<float*>(runner.get_tensor_data_ptr("in", DeviceType::DNNL));
    for (std::size_t i = 0; i < kFrameElements; ++i) {
      in[i] = static_cast<float>(static_cast<int>((i * 7 + static_cast<std::size_t>(step * 13 + seed)) % 41) - 20) /
              kScale;
    }
    runner.set_tensor_current_device("in", DeviceType::DNNL);
    runner.execute(step, device);
    for (const char* name : {"hist", "sum"}) {
      runner.tensor_on_device(name, DeviceType::DNNL);
      const auto* data = reinterpret_cast<const float*>(runner.get_tensor_data_ptr(name, DeviceType::DNNL));
      result.insert(result.end(), data, data + (name[0] == 'h' ? 3 : 1) * kFrameElements);
    }
  }
  return result;
}

TEST(GraphIo, InputsAndOutputsFollowFromTheOperators) {
  auto runner = streaming_graph("DNNL");
  const GraphIo io = graph_io(*runner);
  ASSERT_EQ(io.inputs.size(), 1u);
  EXPECT_EQ(io.inputs[0].name, "in");
  EXPECT_EQ(io.inputs[0].shape, (std::vector<std::int64_t>{1, 1, 4, 8}));
  EXPECT_EQ(io.inputs[0].data_type, DataType::Float32);
  ASSERT_EQ(io.outputs.size(), 2u);
  EXPECT_EQ(io.outputs[0].name, "hist");
  EXPECT_EQ(io.outputs[0].shape, (std::vector<std::int64_t>{1, 3, 4, 8}));
  EXPECT_EQ(io.outputs[1].name, "sum");

  // A model file's description gives the same.
  std::stringstream file;
  runner->save(file);
  const GraphIo stored = graph_io(describe_model(file));
  ASSERT_EQ(stored.inputs.size(), 1u);
  EXPECT_EQ(stored.inputs[0].name, "in");
  ASSERT_EQ(stored.outputs.size(), 2u);
  EXPECT_EQ(stored.outputs[1].name, "sum");
}

TEST(GraphIo, AnImportedModelsRecordsGiveTheOnnxNamesAndShapes) {
  auto runner = streaming_graph("DNNL");
  // As the ONNX import records them: zero-byte CPU tensors, the ONNX shape
  // followed by a 0. "delayed" is recorded as a second output although an
  // operator reads it; "hist" is not recorded, so not listed.
  auto record = [&](const std::string& name, Shape shape) {
    DeviceTensor t;
    t.device_type = DeviceType::DNNL;
    shape.push_back(0);
    t.shape = shape;
    t.data_type = DataType::Float32;
    t.layout_tag.assign(shape.size(), 'x');
    t.offset = 0;
    runner->add_tensor(name, DeviceTensor{}, t);
  };
  record("onnx.input:in", {1, 8, 4});
  record("onnx.output:sum", {1, 8, 4});
  record("onnx.output:delayed", {1, 8, 4});
  record("onnx.output:gone", {1});  // no such tensor: not listed
  const GraphIo io = graph_io(*runner);
  ASSERT_EQ(io.inputs.size(), 1u);
  EXPECT_EQ(io.inputs[0].shape, (std::vector<std::int64_t>{1, 8, 4}));
  ASSERT_EQ(io.outputs.size(), 2u);
  EXPECT_EQ(io.outputs[0].name, "sum");
  EXPECT_EQ(io.outputs[1].name, "delayed");
  EXPECT_EQ(io.outputs[1].shape, (std::vector<std::int64_t>{1, 8, 4}));
}

class Reset : public ::testing::TestWithParam<const char*> {};

// The same frames after a reset give what they gave from the start, while
// continuing the stream gives something else (the history and the delay
// carry over), on both devices.
TEST_P(Reset, StartsTheStreamAfreshAfterTheBuildAndAfterALoad) {
  const std::string ware = GetParam();
  const DeviceType device = ware == "DNNL" ? DeviceType::DNNL : DeviceType::GNA2;
  auto built = streaming_graph(ware);
  reset(*built);  // nothing executed yet: nothing to do
  const std::vector<float> first = stream(*built, device, 3, 1);
  EXPECT_NE(stream(*built, device, 3, 1), first);
  reset(*built);
  EXPECT_EQ(stream(*built, device, 3, 1), first);

  // A file saved mid-stream holds that stream's state; a reset after the
  // load returns to it, without reading the file again.
  std::stringstream file;
  built->save(file);
  const std::vector<float> expected = stream(*built, device, 3, 5);
  auto loaded = Runner::create("loaded", ware);
  loaded->load(file);
  const std::vector<float> once = stream(*loaded, device, 3, 5);
  EXPECT_EQ(once, expected);
  EXPECT_NE(stream(*loaded, device, 3, 5), once);
  reset(*loaded);
  EXPECT_EQ(stream(*loaded, device, 3, 5), once);
}

INSTANTIATE_TEST_SUITE_P(Wares, Reset, ::testing::Values("DNNL", "GNA_SW"));

}  // namespace
