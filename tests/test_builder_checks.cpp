// The builder's bookkeeping: quantisation and rounding of constants, the
// Add's rescaling weights, placement in the two pools, the tensor I/O order.
#include "support/builder_fixtures.h"

#include <quorvex/builder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

using test::unit_conv;

// Weights and biases as the accelerator receives them: lrintf(value x
// scale), ties to even, the bias at input scale x weight scale.
struct QuantCase {
  const char* name;
  float weight, weight_scale, bias;
  std::int32_t want_weight, want_bias;
};

constexpr float kIn = 4096.0f;

const QuantCase kQuantCases[] = {
    {"plain", 0.3f, 16384.0f, 0.25f, 4915, 16777216},
    {"tie_rounds_to_even_up", 1.5f, 1.0f, 0.0f, 2, 0},
    {"tie_rounds_to_even_down", 2.5f, 1.0f, 0.0f, 2, 0},
    {"negative_tie", -2.5f, 1.0f, -0.5f / kIn, -2, 0},
    {"largest_16_bit", 32767.0f / 16384.0f, 16384.0f, -1.0f, 32767, -67108864},
    {"smallest_16_bit", -2.0f, 16384.0f, 0.0f, -32768, 0},
};

void PrintTo(const QuantCase& q, std::ostream* os) { *os << q.name; }

class Quantisation : public ::testing::TestWithParam<QuantCase> {};

TEST_P(Quantisation, ConstantsReachTheAcceleratorRounded) {
  const QuantCase& q = GetParam();
  GraphBuilder b("q");
  Conv c = unit_conv(32, 4, q.weight, q.bias);
  c.weight_scale = q.weight_scale;
  b.conv1d("c", b.input("x", {1, 1, 32}, kIn), c);
  auto runner = b.build("DNNL");
  for (std::int32_t w : read_tensor_int(*runner, "c.w")) ASSERT_EQ(w, q.want_weight);
  for (std::int32_t v : read_tensor_int(*runner, "c.b")) ASSERT_EQ(v, q.want_bias);
  // The CPU keeps the floats as given.
  for (float w : read_tensor(*runner, "c.w")) ASSERT_EQ(w, q.weight);
}

INSTANTIATE_TEST_SUITE_P(Cases, Quantisation, ::testing::ValuesIn(kQuantCases),
                         [](const ::testing::TestParamInfo<QuantCase>& i) { return std::string(i.param.name); });

// The automatic weight scale keeps every weight in 16 bits, every output's
// worst-case accumulator (bias included) in 32 bits, not far below that
// bound, and input x weight scale a power-of-two multiple of the output
// scale.
TEST(AutomaticWeightScale, BoundsTheAccumulatorAndKeepsThePowerOfTwoRatio) {
  struct Row {
    int in_channels;
    float weight, bias, out_scale;
  };
  for (const Row& r : {Row{32, 0.5f, 0.0f, 4096.0f}, Row{32, 0.001f, 0.0f, 1000.0f}, Row{64, 3.0f, 0.5f, 300.0f},
                       Row{32, 0.01f, 40.0f, 4096.0f}}) {
    SCOPED_TRACE(r.weight);
    GraphBuilder b("auto");
    Conv c = unit_conv(r.in_channels, 4, r.weight, r.bias);
    c.weights[0] = -r.weight * 2;  // one larger weight decides max |w| for output 0
    c.out_scale = r.out_scale;
    b.conv1d("c", b.input("x", {1, 1, r.in_channels}, kIn), c);
    auto runner = b.build("DNNL");
    const DeviceTensor& w = runner->get_tensor_device_tensor("c.w", DeviceType::GNA2);
    const std::vector<std::int32_t> q = read_tensor_int(*runner, "c.w");
    const std::vector<std::int32_t> qb = read_tensor_int(*runner, "c.b");
    long long worst = 0;
    for (int o = 0; o < 4; ++o) {
      long long acc = std::llabs(qb[static_cast<std::size_t>(o)]);
      for (int i = 0; i < r.in_channels; ++i) acc += 32768LL * std::llabs(q[static_cast<std::size_t>(o * r.in_channels + i)]);
      worst = std::max(worst, acc);
    }
    EXPECT_LE(worst, std::numeric_limits<std::int32_t>::max());
    EXPECT_GT(worst, std::numeric_limits<std::int32_t>::max() / 4) << "scale far below its bound";
    const double ratio = double(kIn) * w.scale_factor / r.out_scale;
    EXPECT_NEAR(std::log2(ratio), std::nearbyint(std::log2(ratio)), 1e-6);
  }
}

// The Add's integer weights and the accumulator scale they imply.
struct AddCase {
  const char* name;
  float scale0, scale1, out_scale;
  std::int32_t w0, w1;
  float acc_scale;
};

const AddCase kAddCases[] = {
    {"equal_scales_unit_weights", 4096.0f, 4096.0f, 4096.0f, 1, 1, 4096.0f},
    {"output_half_scale", 4096.0f, 4096.0f, 2048.0f, 1, 1, 4096.0f},
    {"integer_ratio_exact", 4096.0f, 1024.0f, 4096.0f, 1, 4, 4096.0f},
    {"non_integer_ratio", 4096.0f, 3000.0f, 8192.0f, 16384, 22370, 67108864.0f},
};

void PrintTo(const AddCase& a, std::ostream* os) { *os << a.name; }

class AddRescaling : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddRescaling, WeightsAndIntermediateScale) {
  const AddCase& a = GetParam();
  GraphBuilder b("add");
  b.add("y", b.input("a", {1, 1, 32}, a.scale0), b.input("b", {1, 1, 32}, a.scale1), {a.out_scale});
  auto runner = b.build("DNNL");
  EXPECT_EQ(read_tensor_int(*runner, "y.w0")[0], a.w0);
  EXPECT_EQ(read_tensor_int(*runner, "y.w1")[0], a.w1);
  EXPECT_EQ(runner->get_tensor_device_tensor("y.b1", DeviceType::GNA2).scale_factor, a.acc_scale);
  EXPECT_EQ(runner->get_tensor_device_tensor("y.pwl", DeviceType::GNA2).shape[0], 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddRescaling, ::testing::ValuesIn(kAddCases),
                         [](const ::testing::TestParamInfo<AddCase>& i) { return std::string(i.param.name); });

// Every tensor on each device starts at a 64-byte boundary, inside the
// pool, without overlapping another; the runner holds the same descriptors.
TEST(Placement, AlignedInsideThePoolsAndDisjoint) {
  GraphBuilder b("place");
  // 3 x 32 16-bit values: 192 bytes, so the 64-byte rounding pads nothing
  // here but does for the 4 x 8 outputs below.
  Tensor x = b.input("x", {1, 3, 32}, kIn);
  Tensor h = b.history("h", x, 3);
  Conv w = unit_conv(32, 8, 0.01f, 0.0f);
  w.kernel = 3;
  w.weights.assign(8 * 32 * 3, 0.01f);
  Tensor y = b.window_conv("wc", h, w);
  b.add("s", y, b.conv1d("c", x, unit_conv(32, 8, 0.01f, 0.0f)), {kIn});
  auto runner = b.build("GNA_SW");
  struct Span {
    std::int64_t begin, end;
  };
  std::vector<Span> gna2, dnnl;
  for (const TensorInfo& t : b.tensors()) {
    SCOPED_TRACE(t.name);
    for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
      const DeviceTensor& planned = device == DeviceType::GNA2 ? t.gna2 : t.dnnl;
      if (planned.offset < 0) continue;
      const DeviceTensor& declared = runner->get_tensor_device_tensor(t.name, device);
      EXPECT_EQ(declared.offset, planned.offset);
      EXPECT_EQ(declared.tensor_bytes, planned.tensor_bytes);
      EXPECT_EQ(planned.offset % 64, 0);
      const std::uint32_t pool = device == DeviceType::GNA2 ? b.gna2_bytes() : b.dnnl_bytes();
      EXPECT_LE(std::uint32_t(planned.offset + planned.tensor_bytes), pool);
      EXPECT_GE(planned.tensor_bytes, planned.raw_bytes);
      (device == DeviceType::GNA2 ? gna2 : dnnl).push_back({planned.offset, planned.offset + planned.tensor_bytes});
    }
  }
  for (auto* spans : {&gna2, &dnnl}) {
    std::sort(spans->begin(), spans->end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans->size(); ++i) EXPECT_LE((*spans)[i - 1].end, (*spans)[i].begin);
  }
}

// write_tensor and read_tensor use (c, t, f) order whatever the CPU layout;
// read_tensor_int gives the accelerator's rounding of the same values.
TEST(TensorIo, LogicalOrderOnBothLayouts) {
  for (CpuLayout layout : {CpuLayout::nctf, CpuLayout::ncft}) {
    GraphBuilder b("io", layout);
    b.input("x", {2, 3, 4}, 2.0f);
    auto runner = b.build("DNNL");
    std::vector<float> values(24);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.75f - 8.0f;
    write_tensor(*runner, "x", values);
    EXPECT_EQ(read_tensor(*runner, "x"), values);
    const std::vector<std::int32_t> q = read_tensor_int(*runner, "x");
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(q[i], std::lrintf(values[i] * 2.0f)) << i;
    // The accelerator copy is ntfc: channels innermost.
    const auto* raw = reinterpret_cast<const std::int16_t*>(runner->get_tensor_data_ptr("x", DeviceType::GNA2));
    EXPECT_EQ(raw[1], q[6]);  // t 0, f 0, c 1 is logical (c 1, t 0, f 0)
  }
}

}  // namespace
}  // namespace builder
}  // namespace quorvex
