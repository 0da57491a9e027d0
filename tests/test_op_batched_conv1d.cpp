// BatchedConv1D on both devices against a double-precision reference (the
// accelerator also bit for bit against its integer model), its records and
// its errors.
#include "runner/ops/batched_conv1d.h"

#include "support/gna_reference.h"
#include "support/op_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

using Shape = std::vector<std::int32_t>;

constexpr float kInScale = 256.0f;
constexpr float kWeightScale = 256.0f;
// A product of an input and a weight step carries both scales, 256 * 256 = 65536. Accumulators and
// biases use this scale so they can be added without shifting.
constexpr float kAccScale = kInScale * kWeightScale;
constexpr float kOutScale = 256.0f;
constexpr int kPwlShiftCode = 1;
// Together with the shift code this slope must bring accumulators at 65536 down to outputs at 256,
// a factor of 1/256. Change one of the scales and both table constants have to follow.
constexpr std::int16_t kPwlSlope = 256;

// The window covers the whole time axis, so time is also the kernel length, and each frequency is
// convolved on its own with the same filters.
struct Dims {
  int time, frequencies, channels, filters;
};

// Declares the seven tensors of a time convolution in the layouts a host
// uses: ntfc on the accelerator, ncft on the CPU, and the accelerator-order
// weights as a copy of the weights that the live tensor reorders.
void declare_tensors(Harness& h, const Dims& d, DataType dst_type, bool with_pwl = true,
                     bool with_transposed = true) {
  // For {4, 10, 32, 8} the source is {1, 4, 10, 32}, the destination {1, 1, 10, 8}, the weights
  // {8, 4, 1, 32} and their accelerator-order copy {8, 1, 32, 4}. The destination's time is 1
  // because the window uses up all four steps.
  const Shape src{1, d.time, d.frequencies, d.channels};
  const Shape dst{1, 1, d.frequencies, d.filters};
  const Shape weights{d.filters, d.time, 1, d.channels};
  const Shape weights_transposed{d.filters, 1, d.channels, d.time};
  // 32-bit outputs are the raw accumulators and keep their scale; 16-bit outputs have been through
  // the table.
  const float dst_scale = dst_type == DataType::Int32 ? kAccScale : kOutScale;
  h.declare("src", gna2(src, "ntfc"), cpu(reorder_shape(src, "ntfc", "ncft"), "ncft"), kInScale);
  h.declare("dst", gna2(dst, "ntfc", dst_type), cpu(reorder_shape(dst, "ntfc", "ncft"), "ncft"),
            dst_scale);
  h.declare("w", gna2(weights, "otfi"), cpu(reorder_shape(weights, "otfi", "oift"), "oift"),
            kWeightScale);
  h.declare("b", gna2({d.filters}, "c", DataType::Int32), cpu({d.filters}, "c"), kAccScale);
  if (with_transposed) {
    h.declare("wt", gna2(weights_transposed, "ofit"),
              cpu(reorder_shape(weights_transposed, "ofit", "oift"), "oift"), kWeightScale);
    // Holds the source with time moved last, so that the values of one frequency lie together.
    // Only the accelerator needs it, so it has no CPU copy.
    h.declare("st", gna2({1, d.frequencies, d.channels, d.time}, "nfct"), none(), kInScale);
  }
  if (with_pwl) h.declare_pwl("pwl", linear_pwl(kPwlShiftCode, kPwlSlope, false));
}

// Stride 1 and no padding are what the accelerator lowering accepts; the error cases pass others.
void add_op(Harness& h, std::uint8_t activation_type, int stride = 1,
            std::vector<int> paddings = {0, 0}) {
  Activation activation;
  activation.type = activation_type;
  h.rt().add_operator_BatchedConv1D("bconv", 0, "src", "dst", "w", "b", "pwl", "st", "wt", stride,
                                    paddings, activation);
}

struct ShapeCase {
  const char* what;
  Dims dims;
  std::uint8_t activation;
  DataType dst_type;
};

// The windows stay within the 8 steps the accelerator's transpose takes, with 8 itself as the
// limit case. The last case writes 32-bit accumulators, the only type that goes with no
// activation.
const std::vector<ShapeCase> kCases{
    {"window 4, relu", {4, 10, 32, 8}, Activation::RELU, DataType::Int16},
    {"window 8, identity", {8, 3, 32, 4}, Activation::IDENTITY, DataType::Int16},
    {"window 1, 64 channels", {1, 5, 64, 8}, Activation::RELU, DataType::Int16},
    {"accumulators out", {2, 4, 32, 12}, Activation::NONE, DataType::Int32},
};

TEST(BatchedConv1D, MatchesTheReferenceOnBothDevices) {
  for (const char* ware : kWares) {
    for (const ShapeCase& c : kCases) {
      SCOPED_TRACE(std::string(ware) + ": " + c.what);
      const Dims& d = c.dims;
      Harness h(ware);
      declare_tensors(h, d, c.dst_type);
      // The table realises the activation on the accelerator.
      const auto table = linear_pwl(kPwlShiftCode, kPwlSlope, c.activation == Activation::RELU);
      // Replaces the table declare_tensors wrote, which has no ReLU. It must come before add_op,
      // which reads the table when it creates the operator, and may not have more segments than
      // were declared.
      std::memcpy(h.tensor("pwl").m_gna2_data, table.data(), table.size() * sizeof table[0]);

      const Shape src{1, d.time, d.frequencies, d.channels};
      const Shape weights{d.filters, d.time, 1, d.channels};
      // The reference keeps x in t, f, c order and w in filter, t, c order; the calls to reorder
      // below turn them into the CPU layouts.
      const auto x = grid_values(static_cast<std::size_t>(d.time * d.frequencies * d.channels),
                                 kInScale, 11);
      const auto w = grid_values(static_cast<std::size_t>(d.filters * d.time * d.channels),
                                 kWeightScale, 12);
      // Bias values are multiples of 1/256, which the finer accumulator scale of 65536 holds
      // exactly.
      const auto b = grid_values(static_cast<std::size_t>(d.filters), kInScale, 13);
      h.write("src", reorder(x, src, "ntfc", "ncft"));
      h.write("w", reorder(w, weights, "otfi", "oift"));
      h.write("wt", reorder(w, weights, "otfi", "oift"));  // the same floats, accelerator order
      h.write("b", b);
      add_op(h, c.activation);

      const bool on_gna2 = h.uses_gna();
      h.rt().execute(on_gna2 ? DeviceType::GNA2 : DeviceType::DNNL);

      if (on_gna2) {
        // Transpose t x (f c) into (f c) x t, then one convolution per f.
        const auto src_q = h.read_int16("src");
        // The values one frequency gives a filter: 32 channels times 4 steps are 128.
        const int block = d.channels * d.time;
        std::vector<std::int16_t> transposed(src_q.size());
        for (int t = 0; t < d.time; ++t)
          for (int fc = 0; fc < d.frequencies * d.channels; ++fc)
            transposed[fc * d.time + t] = src_q[t * d.frequencies * d.channels + fc];
        const auto wt_q = h.read_int16("wt");
        const auto b_q = h.read_int32("b");
        std::vector<std::int32_t> acc;
        for (int f = 0; f < d.frequencies; ++f) {
          // After the transpose, frequency f owns the values from f * block up to (f + 1) * block.
          const std::vector<std::int16_t> input(transposed.begin() + f * block,
                                                transposed.begin() + (f + 1) * block);
          // The kernel is as long as the input, so it has one position and each filter gives one
          // accumulator.
          const auto out = convolve(input, wt_q, b_q, d.filters, block, d.channels);
          // Appending in order of frequency gives f x filters, the order of the destination on the
          // accelerator.
          acc.insert(acc.end(), out.begin(), out.end());
        }
        if (c.dst_type == DataType::Int32) {
          // Without an activation there is no table, so the accumulators themselves are the
          // output.
          EXPECT_EQ(h.read_int32("dst"), acc);
        } else {
          EXPECT_EQ(h.read_int16("dst"), apply_pwl(table, acc));
        }
      }

      const Shape dst{1, 1, d.frequencies, d.filters};
      // Read back in the CPU layout and turned to ntfc, where filter k of frequency f is at f *
      // filters + k.
      const auto got = reorder(h.read("dst"), reorder_shape(dst, "ntfc", "ncft"), "ncft", "ntfc");
      for (int f = 0; f < d.frequencies; ++f) {
        for (int k = 0; k < d.filters; ++k) {
          // The bound starts with half an accumulator step for rounding the bias. The magnitude
          // adds absolute values, so it stays large where terms cancel in the result.
          double ref = b[k], magnitude = std::fabs(ref), bound = 0.5 / kAccScale;
          for (int t = 0; t < d.time; ++t) {
            for (int ch = 0; ch < d.channels; ++ch) {
              const double xv = x[(t * d.frequencies + f) * d.channels + ch];
              const double wv = w[(k * d.time + t) * d.channels + ch];
              ref += xv * wv;
              magnitude += std::fabs(xv * wv);
              // Rounding moves each factor by at most half a step. The product is then off by |w|
              // times the input's half step, |x| times the weight's half step, and the two half
              // steps multiplied: 0.5 / 256 * 0.5 / 256 = 0.25 / 65536.
              bound += std::fabs(wv) * 0.5 / kInScale + std::fabs(xv) * 0.5 / kWeightScale +
                       0.25 / kAccScale;
            }
          }
          // Clamping the reference keeps the bound valid, as cutting two values at zero never
          // moves them further apart.
          if (c.activation == Activation::RELU && ref < 0) ref = 0;
          const double value = got[f * d.filters + k];
          if (on_gna2) {
            // The table rounds to 16 bits, which may cost one more output step of 1/256. Raw
            // accumulators lose nothing more.
            bound += c.dst_type == DataType::Int16 ? 1.0 / kOutScale : 0.0;
            EXPECT_NEAR(value, ref, bound) << "f " << f << " filter " << k;
          } else {
            // The tolerance follows the sum of the absolute terms, not the result: float sums that
            // cancel to nearly zero still carry the rounding of their large terms.
            EXPECT_NEAR(value, ref, 1e-6 * magnitude + 1e-7) << "f " << f << " filter " << k;
          }
        }
      }
    }
  }
}

TEST(BatchedConv1D, OneTransposeAndOneConvolutionPerFrequency) {
  Harness h("GNA_SW");
  declare_tensors(h, {4, 10, 32, 8}, DataType::Int16);
  add_op(h, Activation::RELU);
  const auto& op = static_cast<const runtime::op::BatchedConv1D&>(*h.rt().m_operators[0]);
  // One transpose plus one convolution for each of the 10 frequencies.
  ASSERT_EQ(op.m_gna2_operations.size(), 11u);
  EXPECT_EQ(op.m_gna2_operations[0].Type, Gna2OperationTypeTranspose);
  const auto* transposed = h.tensor("st").m_gna2_data;
  const auto* dst = h.tensor("dst").m_gna2_data;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(op.m_gna2_operations[i + 1].Type, Gna2OperationTypeConvolution);
    // Offsets are in bytes: 2 per value times 32 * 4 = 128 values per frequency, so frequency 3
    // starts at 768.
    EXPECT_EQ(op.m_gna2_batch_inputs[i].Data, transposed + 2 * i * 128) << i;
    // Each convolution writes 8 filter outputs of 2 bytes, so frequency 3 writes from byte 48 on
    // and the outputs lie without gaps.
    EXPECT_EQ(op.m_gna2_batch_outputs[i].Data, dst + 2 * i * 8) << i;
  }
}

// The defaults describe a valid operator. An empty weights shape or a zero dst_frequencies means
// that the value from dims stands.
struct ErrorCase {
  const char* text;
  Dims dims;
  std::uint8_t activation = Activation::RELU;
  DataType dst_type = DataType::Int16;
  int stride = 1;
  std::vector<int> paddings{0, 0};
  Shape weights{};  // replaces the weights' accelerator shape when set
  bool with_pwl = true;
  bool filled_pwl = true;
  bool three_dim_source = false;
  int dst_frequencies = 0;  // replaces f in the destination's shape when set
};

std::vector<ErrorCase> error_cases() {
  // The count must cover the highest index set below; an entry without a text would be compared
  // against a null pointer.
  std::vector<ErrorCase> cases(13);
  const Dims base{4, 10, 32, 8};
  for (auto& c : cases) c.dims = base;
  cases[0].text = "paddings size() not matched\nrunner/ops/batched_conv1d:44";
  cases[0].paddings = {0, 0, 0};
  cases[1].text = "act NONE only supports int32 dst type";
  cases[1].activation = Activation::NONE;
  cases[2].text = "activation only supports int16 dst type";
  cases[2].dst_type = DataType::Int32;
  cases[3].text = "no pwl for int16 dst type";
  cases[3].with_pwl = false;
  cases[4].text = "not supports for conv2d\nrunner/ops/batched_conv1d:133";
  // A kernel 3 wide in frequency would be a 2-D convolution; the lowering takes width 1 only.
  cases[4].weights = {8, 4, 3, 32};
  cases[5].text = "could not batched_conv1d for transpose\nrunner/ops/batched_conv1d:137";
  // A window of 3 steps over a source of 4 leaves more than one position, but the transposed form
  // computes a single one.
  cases[5].weights = {8, 3, 1, 32};
  cases[6].text = "not yet supports batched_conv1d without transpose\nrunner/ops/batched_conv1d:141";
  cases[6].stride = 2;
  cases[7].text = "not support for paddings for GNA2\nrunner/ops/batched_conv1d:145";
  cases[7].paddings = {1, 0};
  cases[8].text = "could not batched_conv1d for transpose > 8\nrunner/ops/batched_conv1d:151";
  // Nine time steps, one more than the transpose takes.
  cases[8].dims = {9, 10, 32, 8};
  cases[9].text = "empty pwls to create operator\nrunner/ops/batched_conv1d:189";
  // The table is declared with three segments that are all zero, so its shape is fine and its
  // content is what is refused.
  cases[9].filled_pwl = false;
  cases[10].text = "not support for this activation\nrunner/ops/batched_conv1d:260";
  cases[10].activation = Activation::SIGMOID;
  cases[11].text = "src or dst shape.size() not 4";
  cases[11].three_dim_source = true;
  cases[12].text = "dst region cannot hold f x c' outputs";
  // 5 x 8 = 40 outputs fit, while the 10 frequencies of the source produce 80.
  cases[12].dst_frequencies = 5;
  return cases;
}

TEST(BatchedConv1D, RejectsDeclarationsTheSameWayOnEveryWare) {
  for (const char* ware : kWares) {
    for (const ErrorCase& e : error_cases()) {
      SCOPED_TRACE(std::string(ware) + ": " + e.text);
      Harness h(ware);
      const Dims& d = e.dims;
      if (e.three_dim_source) {
        h.declare("src", gna2({d.time, d.frequencies, d.channels}, "tfc"), none());
      } else {
        const Shape src{1, d.time, d.frequencies, d.channels};
        h.declare("src", gna2(src, "ntfc"), cpu(reorder_shape(src, "ntfc", "ncft"), "ncft"));
      }
      const Shape dst{1, 1, e.dst_frequencies ? e.dst_frequencies : d.frequencies, d.filters};
      h.declare("dst", gna2(dst, "ntfc", e.dst_type), cpu(reorder_shape(dst, "ntfc", "ncft"), "ncft"));
      // Only a replacement of four dimensions counts; the empty default falls back to the shape
      // dims give.
      const Shape weights = e.weights.size() == 4 ? e.weights : Shape{d.filters, d.time, 1, d.channels};
      h.declare("w", gna2(weights, "otfi"),
                cpu(reorder_shape(weights, "otfi", "oift"), "oift"));
      h.declare("b", gna2({d.filters}, "c", DataType::Int32), cpu({d.filters}, "c"));
      h.declare("wt", gna2({d.filters, 1, d.channels, d.time}, "ofit"), none());
      h.declare("st", gna2({1, d.frequencies, d.channels, d.time}, "nfct"), none());
      if (e.with_pwl)
        h.declare_pwl("pwl", e.filled_pwl ? identity_pwl() : std::vector<Gna2PwlSegment>(3));
      EXPECT_EQ(error_text([&] { add_op(h, e.activation, e.stride, e.paddings); }),
                std::string("operator [bconv]: ") + e.text);
      // A refusal must leave nothing in the runtime's list of operators.
      EXPECT_TRUE(h.rt().m_operators.empty());
    }
  }
}

TEST(BatchedConv1D, WhatTheRegistryLacks) {
  // A declared table makes both accelerator tensors required.
  {
    Harness h("GNA_SW");
    declare_tensors(h, {4, 10, 32, 8}, DataType::Int16, true, false);
    // Neither st nor wt is declared, and the error names st because it is looked up first.
    EXPECT_EQ(error_text([&] { add_op(h, Activation::RELU); }),
              "tensor [st]: not exists\nrunner/runtime:320");
    EXPECT_EQ(h.rt().m_tensors.count("st"), 0u);
  }
  // Without a table, accumulators out still reach the accelerator when its
  // two tensors exist, and without them the operator stays on the CPU.
  for (bool with_transposed : {true, false}) {
    Harness h("GNA_SW");
    declare_tensors(h, {4, 10, 32, 8}, DataType::Int32, false, with_transposed);
    add_op(h, Activation::NONE);
    // The accelerator is expected only if the harness has it; the CPU is prepared either way.
    const DeviceType expected = with_transposed && h.uses_gna()
                                    ? DeviceType::GNA2 | DeviceType::DNNL
                                    : DeviceType::DNNL;
    EXPECT_EQ(h.rt().m_operators[0]->m_prepared_devices, expected) << with_transposed;
  }
  // Sixteen source channels: no accelerator lowering, so none of its
  // activation checks either.
  {
    Harness h("GNA_SW");
    // With 32 channels, no activation on a 16-bit destination is refused. That the add succeeds
    // here shows that the check belongs to the accelerator lowering, which 16 channels skip.
    declare_tensors(h, {4, 10, 16, 8}, DataType::Int16, false);
    add_op(h, Activation::NONE);
    auto& op = *h.rt().m_operators[0];
    EXPECT_EQ(op.m_prepared_devices, DeviceType::DNNL);
    for (DeviceType device : {DeviceType::NONE, DeviceType::GNA2, static_cast<DeviceType>(3)}) {
      // With the CPU alone prepared, no device, the accelerator and the combined value 3 are all
      // refused at execution.
      EXPECT_EQ(error_text([&] { op.execute_on(device); }),
                "operator [bconv]: not support for the device\nrunner/ops/batched_conv1d:71");
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
