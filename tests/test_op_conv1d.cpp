// Conv1D on both devices against a double-precision reference (the
// accelerator also bit for bit against its integer model), and its errors.
#include "runner/ops/conv1d.h"

#include "support/gna_reference.h"
#include "support/op_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

using Shape = std::vector<std::int32_t>;

constexpr float kInScale = 256.0f;      // inputs and weights: k / 256, |k| <= 200
constexpr float kWeightScale = 256.0f;
// The product of two values at scale 256 has scale 65536, which is the unit of the accumulators.
// For example 0.5 * 0.5 is 128 * 128 = 16384, and 16384 / 65536 = 0.25.
constexpr float kAccScale = kInScale * kWeightScale;
// The table divides an accumulator by 256, so the output scale must be 65536 / 256. The
// accumulator 16384 becomes 64, which still reads as 0.25. Changing the slope or the shift code
// means changing this scale too.
constexpr float kOutScale = 256.0f;     // PWL slope 256 at shift 16: acc / 256
constexpr int kPwlShiftCode = 1;
constexpr std::int16_t kPwlSlope = 256;

// The stride counts positions along the frequency axis, not elements. The kernel must not exceed
// the frequencies, or the position count derived from them is meaningless.
struct ConvCase {
  const char* what;
  int frequencies, channels, filters, kernel, stride;
  std::uint8_t activation;
  DataType dst_type;
};

// The activation and the destination type go together: NONE is paired with Int32, the other
// activations with Int16, since the operator refuses a mixed pair. The cases give 4, 6, 4, 3 and 1
// output positions.
const std::vector<ConvCase> kCases{
    {"pointwise, relu", 4, 32, 8, 1, 1, Activation::RELU, DataType::Int16},
    {"kernel 3, identity", 8, 32, 4, 3, 1, Activation::IDENTITY, DataType::Int16},
    {"stride 2, 64 channels", 9, 64, 8, 3, 2, Activation::RELU, DataType::Int16},
    {"accumulators out, no activation", 4, 32, 8, 2, 1, Activation::NONE, DataType::Int32},
    {"whole frame kernel", 5, 32, 12, 5, 1, Activation::IDENTITY, DataType::Int16},
};

// Keeps the unrounded float values in the accelerator's axis order, so that the reference loop can
// index them directly, whatever layout the CPU copy has.
struct Declared {
  Shape src_shape, dst_shape;  // accelerator (ntfc) shapes
  std::vector<float> x, w, b;  // x [f][c], w [c'][k][c], b [c']
  int positions;
};

// Declares the tensors, fills the inputs and adds the one operator, in that order, because adding
// the operator looks its tensors up by name. The caller only has to execute and compare.
Declared declare_case(Harness& h, const ConvCase& c) {
  Declared d;
  // Counts the windows that fit without padding; the integer division drops an incomplete last
  // step. Nine frequencies, kernel 3 and stride 2 give 6 / 2 + 1 = 4.
  d.positions = (c.frequencies - c.kernel) / c.stride + 1;
  d.src_shape = {1, 1, c.frequencies, c.channels};
  d.dst_shape = {1, 1, d.positions, c.filters};
  const Shape weights{c.filters, 1, c.kernel, c.channels};
  // An Int32 destination receives the accumulators themselves, with no table in between, so it
  // keeps their scale.
  const float dst_scale = c.dst_type == DataType::Int32 ? kAccScale : kOutScale;
  // Both sides describe the same tensor with its axes permuted: {1, 1, 9, 64} in ntfc is {1, 64,
  // 1, 9} in nctf.
  h.declare("src", gna2(d.src_shape, "ntfc"), cpu(reorder_shape(d.src_shape, "ntfc", "nctf"), "nctf"),
            kInScale);
  h.declare("dst", gna2(d.dst_shape, "ntfc", c.dst_type),
            cpu(reorder_shape(d.dst_shape, "ntfc", "nctf"), "nctf"), dst_scale);
  h.declare("w", gna2(weights, "otfi"), cpu(reorder_shape(weights, "otfi", "oitf"), "oitf"),
            kWeightScale);
  // The bias has the accumulator's scale because it is added to the products before the table is
  // applied.
  h.declare("b", gna2({c.filters}, "c", DataType::Int32), cpu({c.filters}, "c"), kAccScale);
  // The table is declared for the NONE case as well, where the comparison below does not use it.
  h.declare_pwl("pwl", linear_pwl(kPwlShiftCode, kPwlSlope, c.activation == Activation::RELU));

  d.x = grid_values(static_cast<std::size_t>(c.frequencies * c.channels), kInScale, 1);
  d.w = grid_values(static_cast<std::size_t>(c.filters * c.kernel * c.channels), kWeightScale, 2);
  // These values lie on the 1/256 grid although the tensor's scale is 65536, so a bias k / 256 is
  // stored as the integer 256 * k.
  d.b = grid_values(static_cast<std::size_t>(c.filters), kInScale, 3);
  // The harness is given values in the CPU layout, hence the reorder here and the reverse one
  // after reading the destination.
  h.write("src", reorder(d.x, d.src_shape, "ntfc", "nctf"));
  h.write("w", reorder(d.w, weights, "otfi", "oitf"));
  h.write("b", d.b);

  Activation activation;
  activation.type = c.activation;
  h.rt().add_operator_Conv1D("conv", 0, "src", "dst", "w", "b", "pwl", c.stride, {0, 0},
                             activation);
  return d;
}

// Checks each case in two ways: on the accelerator the stored integers must equal the integer
// model exactly, and on either device the float output must lie within an error bound worked out
// for each output element.
TEST(Conv1D, MatchesTheReferenceOnBothDevices) {
  for (const char* ware : kWares) {
    for (const ConvCase& c : kCases) {
      SCOPED_TRACE(std::string(ware) + ": " + c.what);
      Harness h(ware);
      const Declared d = declare_case(h, c);
      const bool on_gna2 = h.uses_gna();
      h.rt().execute(on_gna2 ? DeviceType::GNA2 : DeviceType::DNNL);
      // A second run over the same inputs gives the same result.
      h.rt().execute(on_gna2 ? DeviceType::GNA2 : DeviceType::DNNL);

      if (on_gna2) {
        const auto& op = static_cast<const runtime::op::Conv1D&>(*h.rt().m_operators[0]);
        // The device steps over a flattened row of elements, so one position is worth all its
        // channels: stride 2 over 64 channels is 128.
        EXPECT_EQ(op.m_gna2_stride.Dimensions[0], static_cast<std::uint32_t>(c.stride * c.channels));
        // Bit for bit: the integer model over the quantised inputs.
        const std::vector<std::int32_t> acc =
            convolve(h.read_int16("src"), h.read_int16("w"), h.read_int32("b"), c.filters,
                     c.kernel * c.channels, c.stride * c.channels);
        if (c.dst_type == DataType::Int32) {
          EXPECT_EQ(h.read_int32("dst"), acc);
        } else {
          // Must be built with the same arguments as the table in declare_case, or the model and
          // the device would apply different functions.
          const auto table = linear_pwl(kPwlShiftCode, kPwlSlope, c.activation == Activation::RELU);
          EXPECT_EQ(h.read_int16("dst"), apply_pwl(table, acc));
        }
      }

      // Back to the accelerator's order, so that position p and filter k are found at p * filters
      // + k.
      const std::vector<float> got = reorder(h.read("dst"), reorder_shape(d.dst_shape, "ntfc", "nctf"),
                                             "nctf", "ntfc");
      for (int p = 0; p < d.positions; ++p) {
        for (int k = 0; k < c.filters; ++k) {
          double ref = d.b[k];
          // Sums absolute values, so that terms which cancel in the reference do not shrink the
          // tolerance of the float comparison.
          double magnitude = std::fabs(ref);
          double bound_quant = 0.5 / kAccScale;  // the bias
          for (int j = 0; j < c.kernel; ++j) {
            for (int ch = 0; ch < c.channels; ++ch) {
              // The window for position p starts at p * stride, and channels vary fastest. With
              // stride 2 and 64 channels, p = 1 and j = 0 start at element 128.
              const double x = d.x[(p * c.stride + j) * c.channels + ch];
              const double w = d.w[(k * c.kernel + j) * c.channels + ch];
              ref += x * w;
              magnitude += std::fabs(x * w);
              // If x and w are each off by at most e = 0.5 / 256, their product is off by at most
              // |w| * e + |x| * e + e * e, where e * e is 0.25 / 65536. The sum over the window is
              // a worst case that counts on no cancellation.
              bound_quant += std::fabs(w) * 0.5 / kInScale + std::fabs(x) * 0.5 / kWeightScale +
                             0.25 / kAccScale;
            }
          }
          // Clamping comes after the whole sum, as in the operator. It cannot widen the distance
          // between two values, so the bound stays valid.
          if (c.activation == Activation::RELU && ref < 0) ref = 0;
          const double value = got[p * c.filters + k];
          if (on_gna2) {
            // Inputs rounded to nearest, the table's shift rounds down.
            const double bound = bound_quant + (c.dst_type == DataType::Int16 ? 1.0 / kOutScale : 0);
            EXPECT_NEAR(value, ref, bound) << "position " << p << " filter " << k;
          } else {
            // Float rounding grows with the size of the terms; the constant keeps the tolerance
            // above zero when they are all tiny.
            EXPECT_NEAR(value, ref, 1e-6 * magnitude + 1e-7) << "position " << p << " filter " << k;
          }
        }
      }
    }
  }
}

// A valid declaration that each error case bends in one place.
struct ConvDecl {
  // The defaults describe a kernel of 1 over 4 positions, from 32 channels to 8. A case that
  // changes a shape has to change the accelerator and the CPU side together, unless the mismatch
  // is what it tests.
  Side src_g = gna2({1, 1, 4, 32}, "ntfc");
  Side src_c = cpu({1, 32, 1, 4}, "nctf");
  Side dst_g = gna2({1, 1, 4, 8}, "ntfc");
  Side dst_c = cpu({1, 8, 1, 4}, "nctf");
  Side w_g = gna2({8, 1, 1, 32}, "otfi");
  Side w_c = cpu({8, 32, 1, 1}, "oitf");
  Side b_g = gna2({8}, "c", DataType::Int32);
  Side b_c = cpu({8}, "c");
  // When false, no tensor named "pwl" exists, although add_conv still passes that name.
  bool pwl = true;
  bool pwl_filled = true;
  std::uint8_t activation = Activation::RELU;
  std::vector<int> paddings{0, 0};
};

// All scales are 1 because the tests that use this look at checks, lowering and errors, not at
// output values.
void declare(Harness& h, const ConvDecl& d) {
  h.declare("src", d.src_g, d.src_c, 1.0f);
  h.declare("dst", d.dst_g, d.dst_c, 1.0f);
  h.declare("w", d.w_g, d.w_c, 1.0f);
  h.declare("b", d.b_g, d.b_c, 1.0f);
  if (d.pwl) {
    // The unfilled table is declared with three value-initialised segments, so the tensor exists
    // but its content counts as empty. That separates this error from the one for a missing table.
    h.declare_pwl("pwl", d.pwl_filled ? identity_pwl() : std::vector<Gna2PwlSegment>(3));
  }
}

void add_conv(Harness& h, const ConvDecl& d, int stride = 1) {
  Activation activation;
  activation.type = d.activation;
  h.rt().add_operator_Conv1D("conv", 0, "src", "dst", "w", "b", "pwl", stride, d.paddings,
                             activation);
}

// The text is everything after the "operator [conv]: " prefix and is compared whole, including the
// second line that some messages have.
struct ErrorCase {
  const char* text;
  ConvDecl decl;
};

std::vector<ErrorCase> error_cases() {
  std::vector<ErrorCase> cases;
  // Each case starts from a fresh valid declaration, so bends do not add up and the expected error
  // has a single cause.
  auto with = [&](const char* text, auto&& bend) {
    ConvDecl d;
    bend(d);
    cases.push_back({text, d});
  };
  with("src or dst shape.size() not 4", [](ConvDecl& d) {
    d.src_g = gna2({1, 4, 32}, "tfc");
    d.src_c = none();
  });
  // The shape still has four dimensions, so the size check passes and the tag check is the one
  // that fires.
  with("src or dst layout_tag not ntfc", [](ConvDecl& d) {
    d.dst_g = gna2({1, 1, 8, 4}, "ntcf");
    d.dst_c = cpu({1, 8, 1, 4}, "nctf");
  });
  with("act NONE only supports int32 dst type", [](ConvDecl& d) { d.activation = Activation::NONE; });
  with("activation only supports int16 dst type",
       [](ConvDecl& d) { d.dst_g = gna2({1, 1, 4, 8}, "ntfc", DataType::Int32); });
  with("no pwl for int16 dst type", [](ConvDecl& d) { d.pwl = false; });
  // The weights span 3 in both t and f here. The next case spans 3 in t only and gets a different
  // message.
  with("not supports for conv2d\nrunner/ops/conv1d:111", [](ConvDecl& d) {
    d.w_g = gna2({8, 3, 3, 32}, "otfi");
    d.w_c = cpu({8, 32, 3, 3}, "oitf");
  });
  with("should use batched_conv1d\nrunner/ops/conv1d:115", [](ConvDecl& d) {
    d.w_g = gna2({8, 3, 1, 32}, "otfi");
    d.w_c = cpu({8, 32, 3, 1}, "oitf");
  });
  with("empty pwls to create operator\nrunner/ops/conv1d:148",
       [](ConvDecl& d) { d.pwl_filled = false; });
  // Fails because CPU weights are declared. The same activation is accepted in device_cases, where
  // the CPU weights are left out.
  with("not support for this activation\nrunner/ops/conv1d:210",
       [](ConvDecl& d) { d.activation = Activation::SIGMOID; });
  with("paddings size() not matched", [](ConvDecl& d) { d.paddings = {0}; });
  return cases;
}

TEST(Conv1D, RejectsDeclarationsTheSameWayOnEveryWare) {
  for (const char* ware : kWares) {
    for (const ErrorCase& e : error_cases()) {
      SCOPED_TRACE(std::string(ware) + ": " + e.text);
      Harness h(ware);
      declare(h, e.decl);
      EXPECT_EQ(error_text([&] { add_conv(h, e.decl); }), std::string("operator [conv]: ") + e.text);
      // A rejected declaration must leave no half-built operator behind in the runtime.
      EXPECT_TRUE(h.rt().m_operators.empty());
    }
  }
}

TEST(Conv1D, MissingTensorsAreRejectedBeforeAnyLowering) {
  Harness h("DNNL");
  ConvDecl d;
  declare(h, d);
  EXPECT_EQ(error_text([&] {
              h.rt().add_operator_Conv1D("conv", 0, "src", "dst", "w", "nope", "pwl", 1, {0, 0},
                                         Activation{});
            }),
            "tensor [nope]: not exists\nrunner/runtime:320");
  // The failed lookup must not create an entry under the missing name.
  EXPECT_EQ(h.rt().m_tensors.count("nope"), 0u);
  // The same harness is used again: after the failure a valid operator can still be added, and it
  // takes index 0.
  add_conv(h, d);
  auto& op = *h.rt().m_operators[0];
  EXPECT_EQ(op.info(), "");
  // Calls the operator directly, without the runtime's fall-back to a prepared device, so a device
  // it was not lowered for is an error.
  for (DeviceType device : {DeviceType::NONE, DeviceType::GNA2, static_cast<DeviceType>(3)}) {
    EXPECT_EQ(error_text([&] { op.execute_on(device); }),
              "operator [conv]: not support for the device\nrunner/ops/conv1d:60");
  }
}

// Unlike an ErrorCase, each of these declarations is accepted; what varies is the set of devices
// the operator is lowered for.
struct DeviceCase {
  const char* what;
  ConvDecl decl;
  DeviceType prepared_on_gna;  // what a ware with the accelerator lowers for
};

std::vector<DeviceCase> device_cases() {
  std::vector<DeviceCase> cases;
  auto with = [&](const char* what, DeviceType prepared, auto&& bend) {
    ConvDecl d;
    bend(d);
    cases.push_back({what, d, prepared});
  };
  const DeviceType both = DeviceType::GNA2 | DeviceType::DNNL;
  with("both", both, [](ConvDecl&) {});
  with("bias without an accelerator copy", DeviceType::DNNL, [](ConvDecl& d) { d.b_g = none(); });
  with("16 source channels", DeviceType::DNNL, [](ConvDecl& d) {
    d.src_g = gna2({1, 1, 4, 16}, "ntfc");
    d.src_c = cpu({1, 16, 1, 4}, "nctf");
    d.w_g = gna2({8, 1, 1, 16}, "otfi");
    d.w_c = cpu({8, 16, 1, 1}, "oitf");
  });
  // The filter count appears in the destination, the weights and the bias, so all three change
  // together and the shapes stay consistent.
  with("6 destination channels", DeviceType::DNNL, [](ConvDecl& d) {
    d.dst_g = gna2({1, 1, 4, 6}, "ntfc");
    d.dst_c = cpu({1, 6, 1, 4}, "nctf");
    d.w_g = gna2({6, 1, 1, 32}, "otfi");
    d.w_c = cpu({6, 32, 1, 1}, "oitf");
    d.b_g = gna2({6}, "c", DataType::Int32);
    d.b_c = cpu({6}, "c");
  });
  with("a table-only activation without CPU weights", DeviceType::GNA2, [](ConvDecl& d) {
    d.activation = Activation::SIGMOID;
    d.w_c = none();
  });
  return cases;
}

TEST(Conv1D, LeavesOutTheDevicesItCannotServe) {
  for (const char* ware : kWares) {
    for (const DeviceCase& c : device_cases()) {
      SCOPED_TRACE(std::string(ware) + ": " + c.what);
      Harness h(ware);
      declare(h, c.decl);
      add_conv(h, c.decl);
      // Without the accelerator in use the checks ran, but only the CPU
      // lowering counts.
      const DeviceType expected =
          h.uses_gna() ? c.prepared_on_gna : (c.prepared_on_gna & DeviceType::DNNL);
      // For the table-only activation on a CPU ware, the mask GNA2 & DNNL leaves no device at all,
      // yet adding the operator still succeeds.
      EXPECT_EQ(h.rt().m_operators[0]->m_prepared_devices, expected);
    }
  }
}

// A stride whose element count passes 32 bits (2^27 + 1 positions of 32
// channels) once wrapped into a stride of one position, and was undefined
// arithmetic. It stays the largest stride there is: one output position,
// which is what such a stride gives, on both devices.
TEST(Conv1D, AStrideBeyondTheDeviceRangeGivesOnePosition) {
  // Times 32 channels this is 2^32 + 32 elements, whose low 32 bits are just 32. The position
  // count is (4 - 1) / stride + 1 = 1, which is why the destination is declared with one position.
  constexpr int kHugeStride = (1 << 27) + 1;
  for (const char* ware : kWares) {
    SCOPED_TRACE(ware);
    Harness h(ware);
    ConvDecl d;
    d.dst_g = gna2({1, 1, 1, 8}, "ntfc");
    d.dst_c = cpu({1, 8, 1, 1}, "nctf");
    declare(h, d);
    add_conv(h, d, kHugeStride);
    const auto& conv = static_cast<const runtime::op::Conv1D&>(*h.rt().m_operators[0]);
    if (h.uses_gna()) {
      // The element count is held at the largest 32-bit value instead of wrapping.
      EXPECT_EQ(conv.m_gna2_stride.Dimensions[0], 0xFFFFFFFFu);
      EXPECT_EQ(error_text([&] { h.rt().execute(DeviceType::GNA2); }), "(no error)");
    }
    EXPECT_EQ(error_text([&] { h.rt().execute(DeviceType::DNNL); }), "(no error)");
  }
}

// Every kind the CPU knows is its exact float function there, through
// oneDNN's post-operations or the library's own loop, on the output of a
// unit convolution, against the function in double precision.
struct CpuKindCase {
  const char* what;
  std::uint8_t type;
  std::vector<float> params;
  double (*function)(double x, const std::vector<float>& params);
};

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// LOG is not in the table because it needs positive inputs; the test adds it and shifts the input
// for it.
const CpuKindCase kCpuKinds[] = {
    {"identity", Activation::IDENTITY, {}, [](double x, const std::vector<float>&) { return x; }},
    {"leaky relu", Activation::RELU, {0.2f}, [](double x, const std::vector<float>& p) { return x > 0 ? x : p[0] * x; }},
    {"tanh", Activation::TANH, {}, [](double x, const std::vector<float>&) { return std::tanh(x); }},
    {"clip", Activation::CLIP, {-1.5f, 0.5f},
     [](double x, const std::vector<float>& p) { return std::min(std::max(x, double(p[0])), double(p[1])); }},
    {"abs", Activation::ABS, {}, [](double x, const std::vector<float>&) { return std::fabs(x); }},
    {"sign", Activation::SIGN, {},
     [](double x, const std::vector<float>&) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; }},
    {"softsign", Activation::SOFTSIGN, {}, [](double x, const std::vector<float>&) { return x / (1 + std::fabs(x)); }},
    {"exp", Activation::EXP, {}, [](double x, const std::vector<float>&) { return std::exp(x); }},
    {"logistic", Activation::LOGISTIC, {}, [](double x, const std::vector<float>&) { return logistic(x); }},
    {"hard sigmoid", Activation::HARD_SIGMOID, {0.2f, 0.5f},
     [](double x, const std::vector<float>& p) { return std::min(std::max(p[0] * x + p[1], 0.0), 1.0); }},
    {"hard swish", Activation::HARD_SWISH, {},
     [](double x, const std::vector<float>&) { return x * std::min(std::max(x / 6 + 0.5, 0.0), 1.0); }},
    {"silu", Activation::SILU, {}, [](double x, const std::vector<float>&) { return x * logistic(x); }},
    {"gelu", Activation::GELU, {},
     [](double x, const std::vector<float>&) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
    {"elu", Activation::ELU, {0.7f},
     [](double x, const std::vector<float>& p) { return x > 0 ? x : p[0] * (std::exp(x) - 1); }},
    {"softplus", Activation::SOFTPLUS, {}, [](double x, const std::vector<float>&) { return std::log1p(std::exp(x)); }},
    {"mish", Activation::MISH, {},
     [](double x, const std::vector<float>&) { return x * std::tanh(std::log1p(std::exp(x))); }},
};

TEST(Conv1D, EveryCpuKindIsItsExactFunction) {
  constexpr int kChannels = 4, kPositions = 64;
  std::vector<float> x(kChannels * kPositions), unit(kChannels * kChannels, 0.0f);
  // -6 ... 6 in steps of 1/21, 0 included; and a positive range for the logarithm.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (static_cast<float>(i) - 126.0f) / 21.0f;
  // With a unit matrix as the kernel and a zero bias, each output channel equals its input channel
  // before the activation, so any difference comes from the activation alone.
  for (int c = 0; c < kChannels; ++c) unit[c * kChannels + c] = 1.0f;
  std::vector<CpuKindCase> cases(std::begin(kCpuKinds), std::end(kCpuKinds));
  cases.push_back({"log", Activation::LOG, {}, [](double v, const std::vector<float>&) { return std::log(v); }});
  for (const CpuKindCase& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h("DNNL");
    // Neither accelerator copies nor a "pwl" tensor are declared: the CPU computes these kinds
    // without a table.
    h.declare("src", none(), cpu({1, kChannels, 1, kPositions}, "nctf"));
    h.declare("dst", none(), cpu({1, kChannels, 1, kPositions}, "nctf"));
    h.declare("w", none(), cpu({kChannels, kChannels, 1, 1}, "oitf"));
    h.declare("b", none(), cpu({kChannels}, "c"));
    Activation activation;
    activation.type = c.type;
    for (std::size_t i = 0; i < c.params.size(); ++i) activation.params[i] = c.params[i];
    h.rt().add_operator_Conv1D("conv", 0, "src", "dst", "w", "b", "pwl", 1, {0, 0}, activation);
    // A fresh copy for each case, so that the change made for the logarithm does not reach another
    // kind.
    std::vector<float> input = x;
    if (c.type == Activation::LOG)
      for (float& v : input) v = std::fabs(v) + 1.0f / 64.0f;
    h.write("src", input);
    h.write("w", unit);
    h.write("b", std::vector<float>(kChannels, 0.0f));
    h.rt().execute(DeviceType::DNNL);
    const std::vector<float> got = h.read("dst");
    ASSERT_EQ(got.size(), input.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double want = c.function(input[i], c.params);
      // The tolerance is relative for large results and absolute near zero: exp at the top of the
      // range is about 465 and may be off by about 9e-4, while a result of 0 may be off by 2e-6.
      ASSERT_NEAR(got[i], want, 2e-6 * (1.0 + std::fabs(want))) << "x = " << input[i];
    }
  }
}

// The kinds are refused when the operator is added, before any input is written or anything is
// executed.
TEST(Conv1D, TheCpuStillRejectsUnknownKindsAndKindOne) {
  for (std::uint8_t type : {std::uint8_t{Activation::SIGMOID}, std::uint8_t{Activation::MISH + 1}, std::uint8_t{200}}) {
    SCOPED_TRACE(int(type));
    Harness h("DNNL");
    h.declare("src", none(), cpu({1, 4, 1, 8}, "nctf"));
    h.declare("dst", none(), cpu({1, 4, 1, 8}, "nctf"));
    h.declare("w", none(), cpu({4, 4, 1, 1}, "oitf"));
    h.declare("b", none(), cpu({4}, "c"));
    Activation activation;
    activation.type = type;
    EXPECT_EQ(error_text([&] {
                h.rt().add_operator_Conv1D("conv", 0, "src", "dst", "w", "b", "pwl", 1, {0, 0}, activation);
              }),
              "operator [conv]: not support for this activation\nrunner/ops/conv1d:210");
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
