// The builder's bookkeeping: quantisation and rounding of constants, the
// Add's rescaling weights, placement in the two pools, the tensor I/O
// order, and the refusals with their texts.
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

Conv unit_conv(int in_channels, int out_channels, float weight, float bias) {
  Conv c;
  c.out_channels = out_channels;
  c.weights.assign(static_cast<std::size_t>(in_channels * out_channels), weight);
  c.bias.assign(static_cast<std::size_t>(out_channels), bias);
  c.out_scale = 4096.0f;
  return c;
}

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
// worst-case sum in 32 bits, and input x weight scale a power-of-two
// multiple of the output scale.
TEST(AutomaticWeightScale, BoundsTheAccumulatorAndKeepsThePowerOfTwoRatio) {
  struct Row {
    int in_channels;
    float weight;
    float out_scale;
  };
  for (const Row& r : {Row{32, 0.5f, 4096.0f}, Row{32, 0.001f, 1000.0f}, Row{64, 3.0f, 300.0f}}) {
    GraphBuilder b("auto");
    Conv c = unit_conv(r.in_channels, 4, r.weight, 0.0f);
    c.weights[0] = -r.weight * 2;  // one larger weight decides max |w| for output 0
    c.out_scale = r.out_scale;
    b.conv1d("c", b.input("x", {1, 1, r.in_channels}, kIn), c);
    auto runner = b.build("DNNL");
    const DeviceTensor& w = runner->get_tensor_device_tensor("c.w", DeviceType::GNA2);
    const std::vector<std::int32_t> q = read_tensor_int(*runner, "c.w");
    long long worst_row = 0;
    for (int o = 0; o < 4; ++o) {
      long long row = 0;
      for (int i = 0; i < r.in_channels; ++i) row += std::llabs(q[static_cast<std::size_t>(o * r.in_channels + i)]);
      worst_row = std::max(worst_row, row);
    }
    EXPECT_LE(worst_row * 32768, std::numeric_limits<std::int32_t>::max()) << r.weight;
    EXPECT_GT(worst_row * 32768 * 2, std::numeric_limits<std::int32_t>::max() / 2) << "scale far below its bound";
    const double ratio = double(kIn) * w.scale_factor / r.out_scale;
    EXPECT_NEAR(std::log2(ratio), std::nearbyint(std::log2(ratio)), 1e-6) << r.weight;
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

// Each refused call names the tensor or operator and leaves the builder as
// it was.
struct Refusal {
  const char* name;
  std::function<void(GraphBuilder&)> call;
  const char* text;
};

Conv conv_of(int in_channels, int out_channels, int kernel) {
  Conv c = unit_conv(in_channels, out_channels, 0.01f, 0.0f);
  c.kernel = kernel;
  c.weights.assign(static_cast<std::size_t>(in_channels * out_channels * kernel), 0.01f);
  return c;
}

const Refusal kRefusals[] = {
    {"duplicate_tensor", [](GraphBuilder& b) { b.input("x", {1, 4, 32}, 1.0f); }, "tensor [x]: already declared"},
    {"empty_name", [](GraphBuilder& b) { b.input("", {1, 4, 32}, 1.0f); }, "tensor []: a name must not be empty"},
    {"unset_scale", [](GraphBuilder& b) { b.input("z", {1, 4, 32}, Scale()); },
     "tensor [z]: scale must be set, finite and above 0 (got 0)"},
    {"zero_dims", [](GraphBuilder& b) { b.input("z", {1, 0, 32}, 1.0f); },
     "tensor [z]: every dimension must be at least 1 (got 1 x 0 x 32)"},
    {"unknown_source", [](GraphBuilder& b) { b.conv1d("c", Tensor{"nope", {}, 0}, conv_of(32, 4, 1)); },
     "operator [c]: source tensor [nope] not declared"},
    {"constant_as_source", [](GraphBuilder& b) { b.conv1d("c", b.tensor("c0.w"), conv_of(32, 4, 1)); },
     "operator [c]: source tensor [c0.w] is a constant or scratch tensor, not an activation"},
    {"weight_count",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       c.weights.pop_back();
       b.conv1d("c", b.tensor("x"), c);
     },
     "operator [c]: weights must hold out_channels x in_channels x kernel values (128), got 127"},
    {"kernel_past_frame", [](GraphBuilder& b) { b.conv1d("c", b.tensor("x"), conv_of(32, 4, 5)); },
     "operator [c]: kernel must be at least 1 and at most the source's positions"},
    {"unset_out_scale",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       c.out_scale = Scale();
       b.conv1d("c", b.tensor("x"), c);
     },
     "operator [c]: out_scale must be set, finite and above 0 (got 0)"},
    {"weight_past_16_bits",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       c.weights[3] = 3.0f;
       c.weight_scale = 16384.0f;
       b.conv1d("c", b.tensor("x"), c);
     },
     "tensor [c.w]: value 3 at index 3 times scale 16384 does not fit 16 bits"},
    {"weight_not_finite",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       c.weights[1] = std::nanf("");
       c.weight_scale = 16384.0f;
       b.conv1d("c", b.tensor("x"), c);
     },
     "tensor [c.w]: value is not finite at index 1"},
    {"sigmoid_on_narrow_channels",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 6, 1);
       c.activation = Act::Sigmoid;
       b.conv1d("c", b.tensor("x"), c);
     },
     "operator [c]: Sigmoid and Tanh run on the accelerator only, which takes input channels in "
     "multiples of 32 and output channels in multiples of 4"},
    {"conv1d_on_window", [](GraphBuilder& b) { b.conv1d("c", b.history("h", b.tensor("x"), 2), conv_of(32, 4, 1)); },
     "operator [c]: conv1d takes a source of one frame; tensor [h] has 2 frames (window_conv convolves "
     "along time)"},
    {"window_kernel_differs", [](GraphBuilder& b) { b.window_conv("c", b.history("h", b.tensor("x"), 3), conv_of(32, 4, 2)); },
     "operator [c]: kernel must equal the window's frames"},
    {"window_above_eight",
     [](GraphBuilder& b) { b.window_conv("c", b.history("h", b.tensor("x"), 9), conv_of(32, 4, 9)); },
     "operator [c]: a window above 8 frames exceeds the accelerator's transpose"},
    {"add_dims_differ", [](GraphBuilder& b) { b.add("s", b.tensor("x"), b.tensor("c0"), {1.0f}); },
     "operator [s]: the two sources' dims differ (1 x 4 x 32 and 1 x 4 x 4)"},
    {"add_scales_too_far_apart",
     [](GraphBuilder& b) { b.add("s", b.tensor("x"), b.input("tiny", {1, 4, 32}, 1e-6f), {4096.0f}); },
     "operator [s]: the inputs' and output's scales admit no 16-bit rescaling weights (each input's weight "
     "is accumulator scale / input scale, the accumulator at most 65535 and at least 1/64 times the output "
     "scale)"},
    {"negative_pad", [](GraphBuilder& b) { b.pad("p", b.tensor("x"), -1, 0); },
     "operator [p]: paddings must not be negative"},
    {"history_of_no_frames", [](GraphBuilder& b) { b.history("h", b.tensor("x"), 0); },
     "operator [h]: frames must be at least 1"},
    {"output_named_like_a_constant", [](GraphBuilder& b) { b.pad("c0.b", b.tensor("x"), 1, 1); },
     "tensor [c0.b]: already declared"},
    {"zero_stride",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       c.stride = 0;
       b.conv1d("c", b.tensor("x"), c);
     },
     "operator [c]: stride must be at least 1"},
    {"rename_unknown_tensor", [](GraphBuilder& b) { b.rename_tensor("nope", "x2"); }, "tensor [nope]: not declared"},
    {"rename_onto_a_taken_name", [](GraphBuilder& b) { b.rename_tensor("x", "c0.b"); },
     "tensor [c0.b]: already declared"},
    {"rename_unknown_operator", [](GraphBuilder& b) { b.rename_operator("nope", "n"); },
     "operator [nope]: not declared"},
    {"rename_operator_onto_a_taken_name",
     [](GraphBuilder& b) {
       b.pad("p", b.tensor("x"), 1, 1);
       b.rename_operator("p", "c0");
     },
     "operator [c0]: already declared"},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, NamesTheCulpritAndChangesNothing) {
  GraphBuilder b("refusals");
  Tensor x = b.input("x", {1, 4, 32}, 4096.0f);
  b.conv1d("c0", x, conv_of(32, 4, 1));
  const std::size_t tensors = b.tensors().size();
  const std::uint32_t gna2 = b.gna2_bytes(), dnnl = b.dnnl_bytes();
  try {
    GetParam().call(b);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), GetParam().text);
  }
  // Tensors made on the way to the refused call (a history, an input) stay;
  // the refused declaration itself adds nothing.
  const std::vector<TensorInfo> after = b.tensors();
  std::size_t operators = 1;
  for (std::size_t i = tensors; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].name == "h" || after[i].name == "tiny" || after[i].name == "p") << after[i].name;
    operators += after[i].name == "h" || after[i].name == "p" ? 1 : 0;
  }
  if (after.size() == tensors) {
    EXPECT_EQ(b.gna2_bytes(), gna2);
    EXPECT_EQ(b.dnnl_bytes(), dnnl);
  }
  auto runner = b.build("GNA_SW");  // still builds
  EXPECT_EQ(runner->get_operator_names().size(), operators);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// Renamed tensors and operators reach the runner under their new names,
// and the operators that read a renamed tensor follow it.
TEST(Rename, TensorsAndOperatorsKeepTheirLinks) {
  GraphBuilder b("rename");
  Conv c = conv_of(32, 4, 1);
  c.weights.assign(c.weights.size(), 1.0f / 32);
  b.conv1d("c0", b.input("x", {1, 2, 32}, 4096.0f), c);
  b.rename_tensor("x", "input");
  b.rename_tensor("c0.w", "weights");
  b.rename_operator("c0", "conv");
  auto runner = b.build("GNA_SW");
  EXPECT_EQ(runner->get_operator_names(), std::vector<std::string>{"conv"});
  write_tensor(*runner, "input", std::vector<float>(64, 0.5f));
  runner->execute(DeviceType::GNA2);
  for (float v : read_tensor(*runner, "c0")) EXPECT_NEAR(v, 0.5f, 2.0 / 4096);
  EXPECT_EQ(read_tensor_int(*runner, "weights").size(), 128u);
}

TEST(Refused, StrideNeedsTheNctfLayout) {
  GraphBuilder b("ncft", CpuLayout::ncft);
  Conv c = conv_of(32, 4, 1);
  c.stride = 2;
  EXPECT_THROW(
      {
        try {
          b.conv1d("c", b.input("x", {1, 4, 32}, 1.0f), c);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "operator [c]: a stride other than 1 needs CpuLayout::nctf");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(Refused, AcceleratorOnlyActivationOnTheCpuWare) {
  GraphBuilder b("sigmoid");
  Conv c = conv_of(32, 4, 1);
  c.activation = Act::Sigmoid;
  b.conv1d("s", b.input("x", {1, 4, 32}, 4096.0f), c);
  try {
    b.build("DNNL");
    FAIL() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "operator [s]: its activation runs on the accelerator only, and the DNNL ware has none");
  }
  EXPECT_NO_THROW(b.build("GNA_SW"));
}

TEST(Refused, TensorIoTexts) {
  GraphBuilder b("io");
  b.conv1d("c", b.input("x", {1, 4, 32}, 4096.0f), conv_of(32, 4, 1));
  auto runner = b.build("DNNL");
  struct Row {
    std::function<void()> call;
    const char* text;
  };
  const Row rows[] = {
      {[&] { write_tensor(*runner, "x", std::vector<float>(3)); },
       "tensor [x]: value count differs from the tensor's element count (128, got 3)"},
      {[&] { write_tensor(*runner, "c.pwl", std::vector<float>(3)); }, "tensor [c.pwl]: has no CPU copy to write"},
      {[&] { read_tensor(*runner, "c.pwl"); }, "tensor [c.pwl]: holds no 16- or 32-bit integers"},
      {[] { Scale::for_range(0.0f); }, "Scale::for_range: max_abs must be finite and above 0"},
      {[&] { b.tensor("nope"); }, "tensor [nope]: not declared"},
  };
  for (const Row& r : rows) {
    try {
      r.call();
      ADD_FAILURE() << "accepted: " << r.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

}  // namespace
}  // namespace builder
}  // namespace quorvex
