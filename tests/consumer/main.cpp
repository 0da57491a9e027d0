// A host program built against the installed package only.
#include <quorvex/quorvex.h>

#include <cstring>
#include <iostream>

int main() {
  using namespace quorvex;
  auto runner = Runner::create("consumer", "DNNL");
  runner->alloc_memory(0, 64);
  DeviceTensor cpu;
  cpu.device_type = DeviceType::DNNL;
  cpu.shape = {1, 1, 1, 4};
  cpu.data_type = DataType::Float32;
  cpu.layout_tag = {'n', 't', 'f', 'c'};
  cpu.raw_bytes = cpu.calculate_bytes(DeviceType::DNNL);
  cpu.tensor_bytes = cpu.raw_bytes;
  cpu.offset = 0;
  runner->add_tensor("x", DeviceTensor{}, cpu);
  float values[4] = {1, 2, 3, 4};
  std::memcpy(runner->get_tensor_data_ptr("x", DeviceType::DNNL), values, sizeof values);
  runner->execute(DeviceType::DNNL);
  std::cout << "quorvex " << info::get_version() << " tensors "
            << runner->get_tensor_names().size() << "\n";
  return info::get_version() == "1.5.1455" ? 0 : 1;
}
