// Model files: save and load of a model whose two pools hold 64 MiB, against
// writing and reading the same bytes to and from the same kind of stream
// (a file) directly.
#include "chain_graph.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using quorvex::DataType;
using quorvex::DeviceType;

constexpr std::uint32_t kPoolBytes = 32u << 20;  // each pool: 64 MiB in all

std::string scratch_path(const char* what) {
  return "/tmp/quorvex_bench_" + std::to_string(getpid()) + "_" + what;
}

// The streaming graph's tensors, with a weight table that fills the pools.
std::unique_ptr<quorvex::Runner> large_model(const std::string& ware) {
  auto runner = quorvex::Runner::create("large", ware);
  runner->alloc_memory(kPoolBytes, kPoolBytes);
  constexpr std::int32_t kElements = kPoolBytes / sizeof(float);
  quorvex::DeviceTensor gna2;
  gna2.device_type = DeviceType::GNA2;
  gna2.shape = {kElements};
  gna2.data_type = DataType::Int16;
  gna2.layout_tag = {'c'};
  gna2.scale_factor = 1024.0f;
  gna2.raw_bytes = gna2.calculate_bytes(DeviceType::GNA2);
  gna2.tensor_bytes = gna2.raw_bytes;
  gna2.offset = 0;
  quorvex::DeviceTensor dnnl = gna2;
  dnnl.device_type = DeviceType::DNNL;
  dnnl.data_type = DataType::Float32;
  dnnl.raw_bytes = dnnl.calculate_bytes(DeviceType::DNNL);
  dnnl.tensor_bytes = dnnl.raw_bytes;
  runner->add_tensor("table", gna2, dnnl);
  kws::write(*runner, "table", kws::weights(kElements, 8.0f, 5));
  runner->tensor_on_device("table", DeviceType::GNA2);
  return runner;
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Save(benchmark::State& state) {
  auto runner = large_model("GNA_SW");
  const std::string path = scratch_path("save");
  for (auto _ : state) {
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    runner->save(os);
    os.close();
  }
  set_bytes(state, file_bytes(path).size());
  std::remove(path.c_str());
}

void BM_RawWrite(benchmark::State& state) {
  const std::string model = scratch_path("model_w");
  large_model("GNA_SW")->save(model);
  const std::vector<char> bytes = file_bytes(model);
  const std::string path = scratch_path("raw");
  for (auto _ : state) {
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    os.close();
  }
  set_bytes(state, bytes.size());
  std::remove(path.c_str());
  std::remove(model.c_str());
}

void BM_Load(benchmark::State& state) {
  const std::string model = scratch_path("model_l");
  large_model("GNA_SW")->save(model);
  auto runner = quorvex::Runner::create("large", "GNA_SW");
  for (auto _ : state) {
    std::ifstream is(model, std::ios::binary);
    runner->load(is);
  }
  set_bytes(state, file_bytes(model).size());
  std::remove(model.c_str());
}

void BM_RawRead(benchmark::State& state) {
  const std::string model = scratch_path("model_r");
  large_model("GNA_SW")->save(model);
  const std::size_t size = file_bytes(model).size();
  std::vector<char> bytes(size);
  for (auto _ : state) {
    std::ifstream is(model, std::ios::binary);
    is.read(bytes.data(), static_cast<std::streamsize>(size));
    benchmark::DoNotOptimize(bytes.data());
  }
  set_bytes(state, size);
  std::remove(model.c_str());
}

}  // namespace

BENCHMARK(BM_RawWrite)->Name("model_file/raw_write_64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save)->Name("model_file/save_64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Name("model_file/raw_read_64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Name("model_file/load_64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
