// Model files: save and load of a model whose two pools hold 64 MiB, from a
// file path and from a file stream, against writing and reading the same
// bytes directly (fwrite / fread for a path, ostream::write / istream::read
// for a stream). Then the example's speech model (1 MB, 294 tensors, many
// small fields): its load from a path and from a file stream against
// fread of its bytes into fresh memory plus building the runner from those
// bytes in memory, the goal being at most 1.5 x that sum.
#include "chain_graph.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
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

// A saved model and its bytes, for the reads and the raw writes.
struct SavedModel {
  std::string path;
  std::vector<char> bytes;
  explicit SavedModel(const char* what) : path(scratch_path(what)) {
    large_model("GNA_SW")->save(path);
    bytes = file_bytes(path);
  }
  ~SavedModel() { std::remove(path.c_str()); }
  SavedModel(const SavedModel&) = delete;
  SavedModel& operator=(const SavedModel&) = delete;
};

// Saves: the runner's save to a path or to a file stream, against writing the
// file's bytes with fwrite or ostream::write.
void BM_SavePath(benchmark::State& state) {
  auto runner = large_model("GNA_SW");
  const std::string path = scratch_path("save_path");
  for (auto _ : state) {
    runner->save(path);
  }
  set_bytes(state, file_bytes(path).size());
  std::remove(path.c_str());
}

void BM_SaveStream(benchmark::State& state) {
  auto runner = large_model("GNA_SW");
  const std::string path = scratch_path("save_stream");
  for (auto _ : state) {
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    runner->save(os);
    os.close();
  }
  set_bytes(state, file_bytes(path).size());
  std::remove(path.c_str());
}

void BM_RawFwrite(benchmark::State& state) {
  const SavedModel model("model_fw");
  const std::string path = scratch_path("raw_fwrite");
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(model.bytes.data(), 1, model.bytes.size(), file) != model.bytes.size()) {
      state.SkipWithError("fwrite failed");
    }
    if (file != nullptr) std::fclose(file);
  }
  set_bytes(state, model.bytes.size());
  std::remove(path.c_str());
}

void BM_RawStreamWrite(benchmark::State& state) {
  const SavedModel model("model_sw");
  const std::string path = scratch_path("raw_stream_write");
  for (auto _ : state) {
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    os.write(model.bytes.data(), static_cast<std::streamsize>(model.bytes.size()));
    os.close();
  }
  set_bytes(state, model.bytes.size());
  std::remove(path.c_str());
}

// Loads: the runner's load from a path or from a file stream, against reading
// the file's bytes with fread or istream::read into a buffer.
void BM_LoadPath(benchmark::State& state) {
  const SavedModel model("model_lp");
  auto runner = quorvex::Runner::create("large", "GNA_SW");
  for (auto _ : state) {
    runner->load(model.path);
  }
  set_bytes(state, model.bytes.size());
}

void BM_LoadStream(benchmark::State& state) {
  const SavedModel model("model_ls");
  auto runner = quorvex::Runner::create("large", "GNA_SW");
  for (auto _ : state) {
    std::ifstream is(model.path, std::ios::binary);
    runner->load(is);
  }
  set_bytes(state, model.bytes.size());
}

void BM_RawFread(benchmark::State& state) {
  const SavedModel model("model_fr");
  std::vector<char> bytes(model.bytes.size());
  for (auto _ : state) {
    std::FILE* file = std::fopen(model.path.c_str(), "rb");
    if (file == nullptr || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      state.SkipWithError("fread failed");
    }
    if (file != nullptr) std::fclose(file);
    benchmark::DoNotOptimize(bytes.data());
  }
  set_bytes(state, bytes.size());
}

// fread into memory newly taken from the system on each iteration, as a load
// must (the runner keeps its pools until the new ones are complete): the
// kernel's zeroing of fresh pages is in this figure and not in fread's above.
void BM_RawFreadFresh(benchmark::State& state) {
  const SavedModel model("model_ff");
  const std::size_t size = model.bytes.size();
  for (auto _ : state) {
    const std::unique_ptr<char[]> bytes(new char[size]);
    std::FILE* file = std::fopen(model.path.c_str(), "rb");
    if (file == nullptr || std::fread(bytes.get(), 1, size, file) != size) {
      state.SkipWithError("fread failed");
    }
    if (file != nullptr) std::fclose(file);
    benchmark::DoNotOptimize(bytes.get());
  }
  set_bytes(state, size);
}

void BM_RawStreamRead(benchmark::State& state) {
  const SavedModel model("model_sr");
  std::vector<char> bytes(model.bytes.size());
  for (auto _ : state) {
    std::ifstream is(model.path, std::ios::binary);
    is.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    benchmark::DoNotOptimize(bytes.data());
  }
  set_bytes(state, bytes.size());
}

// The speech model's file, its bytes, and the runners' ware.
const std::string kSpeechModel = std::string(QUORVEX_TEST_DATA_DIR) + "/evaluate/kws.qvm";

void BM_SpeechLoadPath(benchmark::State& state) {
  auto runner = quorvex::Runner::create("kws", "GNA_SW");
  for (auto _ : state) runner->load(kSpeechModel);
  set_bytes(state, file_bytes(kSpeechModel).size());
}

void BM_SpeechLoadStream(benchmark::State& state) {
  auto runner = quorvex::Runner::create("kws", "GNA_SW");
  for (auto _ : state) {
    std::ifstream is(kSpeechModel, std::ios::binary);
    runner->load(is);
  }
  set_bytes(state, file_bytes(kSpeechModel).size());
}

void BM_SpeechFreadFresh(benchmark::State& state) {
  const std::size_t size = file_bytes(kSpeechModel).size();
  for (auto _ : state) {
    const std::unique_ptr<char[]> bytes(new char[size]);
    std::FILE* file = std::fopen(kSpeechModel.c_str(), "rb");
    if (file == nullptr || std::fread(bytes.get(), 1, size, file) != size) state.SkipWithError("fread failed");
    if (file != nullptr) std::fclose(file);
    benchmark::DoNotOptimize(bytes.get());
  }
  set_bytes(state, size);
}

// The runner built from the file's bytes already in memory.
void BM_SpeechLoadMemory(benchmark::State& state) {
  const std::vector<char> bytes = file_bytes(kSpeechModel);
  const std::string image(bytes.begin(), bytes.end());
  auto runner = quorvex::Runner::create("kws", "GNA_SW");
  for (auto _ : state) {
    std::istringstream is(image);
    runner->load(is);
  }
  set_bytes(state, bytes.size());
}

}  // namespace

#define MODEL_FILE_BENCHMARK(function, name) \
  BENCHMARK(function)->Name("model_file/" name "_64MiB")->Unit(benchmark::kMillisecond)->UseRealTime()
MODEL_FILE_BENCHMARK(BM_RawFwrite, "raw_fwrite");
MODEL_FILE_BENCHMARK(BM_SavePath, "save_path");
MODEL_FILE_BENCHMARK(BM_RawStreamWrite, "raw_stream_write");
MODEL_FILE_BENCHMARK(BM_SaveStream, "save_stream");
MODEL_FILE_BENCHMARK(BM_RawFread, "raw_fread");
MODEL_FILE_BENCHMARK(BM_RawFreadFresh, "raw_fread_fresh_memory");
MODEL_FILE_BENCHMARK(BM_LoadPath, "load_path");
MODEL_FILE_BENCHMARK(BM_RawStreamRead, "raw_stream_read");
MODEL_FILE_BENCHMARK(BM_LoadStream, "load_stream");

BENCHMARK(BM_SpeechFreadFresh)->Name("model_file/speech/fread_fresh_memory")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpeechLoadMemory)->Name("model_file/speech/load_memory")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpeechLoadPath)->Name("model_file/speech/load_path")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpeechLoadStream)->Name("model_file/speech/load_stream")->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
