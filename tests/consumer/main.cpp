// A host program built against the installed package only.
#include <quorvex/quorvex.h>

#include "kws_graph.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int fail(const std::string& why) {
  std::cerr << "consumer: " << why << "\n";
  return 1;
}

std::string saved(const quorvex::Runner& runner) {
  std::ostringstream out(std::ios::binary);
  runner.save(out);
  return out.str();
}

}  // namespace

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
  if (info::get_version() != "1.5.1455") return fail("version");

  // The library's exceptions cross the boundary as their own types.
  try {
    runner->get_tensor_data_ptr("missing", DeviceType::DNNL);
    return fail("no error for a missing tensor");
  } catch (const RuntimeException& e) {
    if (std::string(e.what()).rfind("tensor [missing]: not exists\n", 0) != 0) return fail(e.what());
  }

  // A model with all four operator kinds, saved, loaded into a new runner and
  // saved again through the library: the same bytes, with the model file's
  // type names.
  auto model = kws::build("DNNL");
  const std::string first = saved(*model);
  for (const char* type_name : {"quorvex::graph::Add", "quorvex::graph::Conv1D",
                                "quorvex::graph::BatchedConv1D", "quorvex::graph::Pad1D"})
    if (first.find(type_name) == std::string::npos) return fail(std::string("no type name ") + type_name);
  auto loaded = Runner::create("copy", "DNNL");
  std::istringstream in(first, std::ios::binary);
  loaded->load(in);
  if (saved(*loaded) != first) return fail("load and save changed the model's bytes");
  std::vector<float> x, y;
  kws::step(*loaded, 0, DeviceType::DNNL, x, y);
  std::cout << "model round trip " << first.size() << " bytes\n";
  return 0;
}
