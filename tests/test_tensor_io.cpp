// <quorvex/tensor_io.h> alone serves a host that runs a model file: it reads
// and writes tensors by name without the graph builder's header (this file
// includes nothing else of the builder), under quorvex:: and builder:: alike.
#include <quorvex/runner.h>
#include <quorvex/tensor_io.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using namespace quorvex;

DeviceTensor descriptor(DeviceType device, DataType type, int offset) {
  DeviceTensor t;
  t.device_type = device;
  t.shape = {1, 1, 1, 4};
  t.data_type = type;
  t.layout_tag = {'n', 't', 'f', 'c'};
  t.scale_factor = 64.0f;
  t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
  t.tensor_bytes = t.calculate_bytes(device);
  t.offset = offset;
  return t;
}

TEST(TensorIo, ReadsAndWritesALoadedModelsTensorsByName) {
  auto built = Runner::create("io", "GNA_SW");
  built->alloc_memory(64, 64);
  built->add_tensor("x", descriptor(DeviceType::GNA2, DataType::Int16, 0), descriptor(DeviceType::DNNL, DataType::Float32, 0));
  std::stringstream file;
  built->save(file);
  auto runner = Runner::create("io", "GNA_SW");
  runner->load(file);

  const std::vector<float> values = {0.5f, -1.0f, 2.0f, 0.25f};
  write_tensor(*runner, "x", values);
  EXPECT_EQ(read_tensor(*runner, "x"), values);
  runner->tensor_on_device("x", DeviceType::GNA2);
  EXPECT_EQ(builder::read_tensor_int(*runner, "x"), (std::vector<std::int32_t>{32, -64, 128, 16}));
  EXPECT_THROW(write_tensor(*runner, "x", {1.0f}), std::invalid_argument);
}

}  // namespace
