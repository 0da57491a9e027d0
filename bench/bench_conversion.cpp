// Conversions of the live tensor (on_device both ways) against memcpy of the
// same float buffer: tensors whose two layouts have the same order, and
// tensors whose layouts reorder the dimensions.
#include "runner/tensor.h"
#include "runner/tensor_convert.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using quorvex::DataType;
using quorvex::DeviceTensor;
using quorvex::DeviceType;
using quorvex::runtime::Tensor;
namespace convert = quorvex::runtime::convert;
using Shape = std::vector<std::int32_t>;

constexpr float kScale = 4096.0f;
constexpr std::size_t kPoolSlack = 64;

DeviceTensor descriptor(DeviceType device, const std::string& tag, Shape shape, DataType type) {
  DeviceTensor t;
  t.device_type = device;
  t.shape = std::move(shape);
  t.data_type = type;
  t.layout_tag.assign(tag.begin(), tag.end());
  t.scale_factor = kScale;
  t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
  t.tensor_bytes = t.calculate_bytes(device);
  t.offset = 0;
  return t;
}

// The shapes: 4096 elements each, as a frame history of 8 x 16 x 32.
struct Layout {
  const char* gna2_tag;
  Shape gna2_shape;
  const char* cpu_tag;
  Shape cpu_shape;
};
const Layout kSameOrder{"ntfc", {1, 8, 16, 32}, "ntfc", {1, 8, 16, 32}};
const Layout kReorder{"ntfc", {1, 8, 16, 32}, "ncft", {1, 32, 16, 8}};
const Layout kTranspose{"tc", {64, 64}, "ct", {64, 64}};
constexpr std::size_t kElements = 4096;

// A pool-like block: page-aligned, as both pools are. (glibc's memcpy is
// many times slower on this machine when the destination is not 32-byte
// aligned, so the baseline keeps the alignment the pools give.)
struct Block {
  std::uint8_t* data;
  explicit Block(std::size_t bytes) : data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, bytes))) {
    std::memset(data, 0, bytes);
  }
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

// A tensor over two blocks, the CPU copy holding values inside 16 bits.
struct Fixture {
  Block gna2_pool{kElements * 4 + kPoolSlack};
  Block dnnl_pool{kElements * 4 + kPoolSlack};
  std::unique_ptr<Tensor> tensor;

  Fixture(const Layout& layout, DataType type) {
    tensor = std::make_unique<Tensor>("x", descriptor(DeviceType::GNA2, layout.gna2_tag, layout.gna2_shape, type),
                                      gna2_pool.data,
                                      descriptor(DeviceType::DNNL, layout.cpu_tag, layout.cpu_shape, DataType::Float32),
                                      dnnl_pool.data);
    std::mt19937 random(42);
    std::uniform_real_distribution<float> values(-7.0f, 7.0f);
    std::vector<float> floats(kElements);
    for (float& v : floats) v = values(random);
    std::memcpy(dnnl_pool.data, floats.data(), kElements * sizeof(float));
    tensor->m_current_device = DeviceType::DNNL;
    tensor->on_device(DeviceType::GNA2);
  }
};

void BM_Memcpy(benchmark::State& state) {
  Block src(kElements * sizeof(float)), dst(kElements * sizeof(float));
  for (auto _ : state) {
    std::memcpy(dst.data, src.data, kElements * sizeof(float));
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kElements * sizeof(float)));
}

// Converts towards `device` on every iteration: the other copy is made the
// only current one first.
void convert_loop(benchmark::State& state, const Layout& layout, DataType type, DeviceType device,
                  const convert::Kernels* kernels) {
  Fixture f(layout, type);
  convert::force_kernels(kernels);
  const DeviceType other = device == DeviceType::GNA2 ? DeviceType::DNNL : DeviceType::GNA2;
  for (auto _ : state) {
    f.tensor->m_current_device = other;
    f.tensor->on_device(device);
    benchmark::ClobberMemory();
  }
  convert::force_kernels(nullptr);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kElements));
  state.SetLabel(kernels != nullptr ? kernels->name : convert::active_kernels().name);
}

// The loop as first written: four levels over the stride tables, lrintf per
// element (a library call that sets errno, so never vectorised).
void BM_LrintfLoopAsWritten(benchmark::State& state) {
  Fixture f(kSameOrder, DataType::Int16);
  const Tensor& t = *f.tensor;
  const std::int32_t* shape = t.m_dnnl_shape.data();
  const std::int32_t* from = t.m_dnnl_strides.data();
  const std::int32_t* to = t.m_dnnl_to_gna2_strides.data();
  for (auto _ : state) {
    for (std::int32_t d0 = 0; d0 < shape[0]; ++d0)
      for (std::int32_t d1 = 0; d1 < shape[1]; ++d1)
        for (std::int32_t d2 = 0; d2 < shape[2]; ++d2)
          for (std::int32_t d3 = 0; d3 < shape[3]; ++d3) {
            float value;
            std::memcpy(&value, t.m_dnnl_data + 4 * (d0 * from[0] + d1 * from[1] + d2 * from[2] + d3 * from[3]), 4);
            const auto q = static_cast<std::int16_t>(static_cast<std::uint16_t>(lrintf(value * kScale)));
            std::memcpy(t.m_gna2_data + 2 * (d0 * to[0] + d1 * to[1] + d2 * to[2] + d3 * to[3]), &q, 2);
          }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kElements));
}

void register_conversions() {
  struct Case {
    const char* name;
    const Layout* layout;
    DataType type;
    DeviceType device;
  };
  const Case cases[] = {
      {"same_order/to_gna2/int16", &kSameOrder, DataType::Int16, DeviceType::GNA2},
      {"same_order/to_dnnl/int16", &kSameOrder, DataType::Int16, DeviceType::DNNL},
      {"same_order/to_gna2/int32", &kSameOrder, DataType::Int32, DeviceType::GNA2},
      {"same_order/to_dnnl/int32", &kSameOrder, DataType::Int32, DeviceType::DNNL},
      {"reorder_ntfc_ncft/to_gna2/int16", &kReorder, DataType::Int16, DeviceType::GNA2},
      {"reorder_ntfc_ncft/to_dnnl/int16", &kReorder, DataType::Int16, DeviceType::DNNL},
      {"reorder_ntfc_ncft/to_gna2/int32", &kReorder, DataType::Int32, DeviceType::GNA2},
      {"reorder_ntfc_ncft/to_dnnl/int32", &kReorder, DataType::Int32, DeviceType::DNNL},
      {"transpose_tc_ct/to_gna2/int16", &kTranspose, DataType::Int16, DeviceType::GNA2},
      {"transpose_tc_ct/to_dnnl/int16", &kTranspose, DataType::Int16, DeviceType::DNNL},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark((std::string("conversion/") + c.name).c_str(),
                                 [c](benchmark::State& state) { convert_loop(state, *c.layout, c.type, c.device, nullptr); });
  }
  // The plain loop the kernels replace, for comparison.
  benchmark::RegisterBenchmark("conversion/scalar/same_order/to_gna2/int16", [](benchmark::State& state) {
    convert_loop(state, kSameOrder, DataType::Int16, DeviceType::GNA2, &convert::scalar_kernels());
  });
  benchmark::RegisterBenchmark("conversion/lrintf_loop_as_written/same_order/to_gna2/int16",
                               BM_LrintfLoopAsWritten);
  benchmark::RegisterBenchmark("conversion/scalar/reorder_ntfc_ncft/to_gna2/int16", [](benchmark::State& state) {
    convert_loop(state, kReorder, DataType::Int16, DeviceType::GNA2, &convert::scalar_kernels());
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("conversion/memcpy_floats", BM_Memcpy);
  register_conversions();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
