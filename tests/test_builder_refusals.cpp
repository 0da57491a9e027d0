// The builder's refusals: each names the tensor or operator and the rule,
// and leaves the builder as it was; renames keep the links.
#include "support/builder_fixtures.h"

#include <quorvex/builder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex {
namespace builder {
namespace {

using test::conv_of;

// Each refused call names the tensor or operator and leaves the builder as
// it was.
struct Refusal {
  // Becomes the last part of the generated test's name and is what PrintTo prints, so it must be
  // unique in the table and hold only letters, digits and underscores, as googletest requires of
  // parameter names.
  const char* name;
  // Runs against a builder that already holds the input x (1 x 4 x 32, scale 4096) and the
  // convolution c0 with its constants c0.w and c0.b. It may declare helper tensors first, but its
  // last call must be the one that throws.
  std::function<void(GraphBuilder&)> call;
  // Compared with the exception's whole text, not searched for in it, so a reworded message in the
  // builder needs the same change here.
  const char* text;
};

// Every row gets a fresh builder, so rows may reuse names such as c, z and p, and their order does
// not matter. Several texts carry numbers worked out from the call: input_past_the_pools asks for
// 2^20 x 2^12 values, which at 2 bytes each are the 8589934592 bytes named, and pad_past_32_bits
// adds 1 to the largest 32-bit signed value.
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
       // 4 output channels x 32 input channels x kernel 1 need 128 weights; dropping the last one
       // gives the 127 in the text.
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
       // A default Scale holds 0, which the text reports as the value it got.
       c.out_scale = Scale();
       b.conv1d("c", b.tensor("x"), c);
     },
     "operator [c]: out_scale must be set, finite and above 0 (got 0)"},
    {"weight_past_16_bits",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       // 3 x 16384 = 49152, above 32767, the largest signed 16-bit value. The weight scale is
       // fixed by hand in this row, so it cannot be chosen to suit the large weight.
       c.weights[3] = 3.0f;
       c.weight_scale = 16384.0f;
       b.conv1d("c", b.tensor("x"), c);
     },
     "tensor [c.w]: value 3 at index 3 times scale 16384 does not fit 16 bits"},
    {"weight_not_finite",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       // With the weight scale given, the NaN has to be caught when the values are converted, not
       // while a scale is being derived from them; the next row takes that other path.
       c.weights[1] = std::nanf("");
       c.weight_scale = 16384.0f;
       b.conv1d("c", b.tensor("x"), c);
     },
     "tensor [c.w]: value is not finite at index 1"},
    // The automatic weight scale once derived an infinite exponent from such
    // a weight (found by fuzzing).
    {"weight_not_finite_automatic_scale",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       c.weights[2] = -std::numeric_limits<float>::infinity();
       b.conv1d("c", b.tensor("x"), c);
     },
     "tensor [c.w]: value is not finite at index 2"},
    {"bias_not_finite_automatic_scale",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       // One bias per output channel makes the count right, so only the infinite value at index 1
       // is left to refuse.
       c.bias.assign(4, 0.0f);
       c.bias[1] = std::numeric_limits<float>::infinity();
       b.conv1d("c", b.tensor("x"), c);
     },
     "tensor [c.b]: value is not finite at index 1"},
    {"unknown_output", [](GraphBuilder& b) { b.set_outputs({"c0", "nope"}); }, "tensor [nope]: not declared"},
    {"constant_output", [](GraphBuilder& b) { b.set_outputs({"c0.w"}); },
     "tensor [c0.w]: is a constant or scratch tensor, not an activation"},
    {"clip_bounds_reversed",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       c.activation = Act::Clip;
       // Both bounds are finite, so it is only their order that breaks the rule.
       c.clip_min = 1.0f;
       c.clip_max = -1.0f;
       b.conv1d("c", b.tensor("x"), c);
     },
     "operator [c]: Clip needs clip_min below clip_max"},
    {"prelu_slope_count", [](GraphBuilder& b) { b.prelu("q", b.tensor("x"), {0.1f, 0.2f}, 4096.0f); },
     "operator [q]: prelu needs one slope or one per channel (32), got 2"},
    // Its convolution is made before the Add is refused: neither stays.
    {"prelu_onto_a_taken_name", [](GraphBuilder& b) { b.prelu("c0", b.tensor("x"), std::vector<float>(32, 0.2f), 4096.0f); },
     "tensor [c0]: already declared"},
    {"hard_sigmoid_alpha_zero",
     [](GraphBuilder& b) {
       ActParams params;
       params.hard_alpha = 0.0f;
       b.activation("q", b.tensor("x"), Act::HardSigmoid, 4096.0f, params);
     },
     "operator [q]: HardSigmoid needs a finite hard_alpha above 0 and a finite hard_beta"},
    {"conv1d_on_window", [](GraphBuilder& b) { b.conv1d("c", b.history("h", b.tensor("x"), 2), conv_of(32, 4, 1)); },
     "operator [c]: conv1d takes a source of one frame; tensor [h] has 2 frames (window_conv convolves "
     "along time)"},
    {"window_kernel_differs", [](GraphBuilder& b) { b.window_conv("c", b.history("h", b.tensor("x"), 3), conv_of(32, 4, 2)); },
     "operator [c]: kernel must equal the window's frames"},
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
       // The pad is valid and stays in the builder after the refused rename, so the test body has
       // to accept an extra tensor p and count one more operator.
       b.pad("p", b.tensor("x"), 1, 1);
       b.rename_operator("p", "c0");
     },
     "operator [c0]: already declared"},
    {"pad_past_32_bits", [](GraphBuilder& b) { b.pad("p", b.tensor("x"), 0x7FFFFFFF, 1); },
     "operator [p]: paddings too large"},
    {"input_past_the_pools", [](GraphBuilder& b) { b.input("big", {1, 1 << 20, 1 << 12}, 1.0f); },
     "tensor [big]: device tensor: raw_bytes overflow8589934592"},
    {"delay_past_the_pools", [](GraphBuilder& b) { b.delay("d", b.tensor("x"), 1 << 30); },
     "operator [d]: frames too many: the delay's copies would not fit a pool"},
    {"accumulator_scale_overflows",
     [](GraphBuilder& b) {
       Conv c = conv_of(32, 4, 1);
       // 1e38 is itself a finite float, but times the input scale of 4096 it gives about 4.1e41,
       // past the float maximum of about 3.4e38. The product is what must be refused, not the
       // weight scale alone.
       c.weight_scale = 1e38f;
       b.conv1d("c", b.tensor("x"), c);
     },
     "operator [c]: input scale x weight scale (the accumulator's scale) must be finite and above 0"},
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Refusal. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Holds no state; each case builds its own graph in the test body. The instantiated suite is
// called Cases/Refused, so the plain TEST(Refused, ...) cases further down form a separate suite.
class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, NamesTheCulpritAndChangesNothing) {
  GraphBuilder b("refusals");
  // The rows count on these dims: a kernel of 5 exceeds the 4 positions, a convolution to 4
  // channels takes 128 weights, and c0's 1 x 4 x 4 output differs from x in an Add.
  Tensor x = b.input("x", {1, 4, 32}, 4096.0f);
  b.conv1d("c0", x, conv_of(32, 4, 1));
  // Taken after the base graph is complete, so that entries from this index on are those the
  // refused call left behind. This relies on tensors() listing new tensors after the older ones.
  const std::size_t tensors = b.tensors().size();
  const std::uint32_t gna2 = b.gna2_bytes(), dnnl = b.dnnl_bytes();
  try {
    GetParam().call(b);
    // FAIL returns from the test, so the checks below run only after a refusal. An exception of
    // another type is not caught here and fails the test as well.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), GetParam().text);
  }
  // Tensors made on the way to the refused call (a history, an input) stay;
  // the refused declaration itself adds nothing.
  const std::vector<TensorInfo> after = b.tensors();
  // Starts at 1 for c0; the loop adds the helper operators that were accepted before the refusal.
  std::size_t operators = 1;
  for (std::size_t i = tensors; i < after.size(); ++i) {
    // A name outside this list is a leftover of the refused declaration, such as c or c.w from a
    // convolution that was given up half-way.
    EXPECT_TRUE(after[i].name == "h" || after[i].name == "tiny" || after[i].name == "p" || after[i].name == "n") << after[i].name;
    // A history and a pad are operators as well as tensors, while tiny is a plain input and adds
    // none.
    operators += after[i].name == "h" || after[i].name == "p" ? 1 : 0;
  }
  // Accepted helpers rightly take up pool bytes, so the sizes can be compared only when no tensor
  // was added. In prelu_onto_a_taken_name this also shows that the bytes of the withdrawn
  // convolution were given back.
  if (after.size() == tensors) {
    EXPECT_EQ(b.gna2_bytes(), gna2);
    EXPECT_EQ(b.dnnl_bytes(), dnnl);
  }
  auto runner = b.build("GNA_SW");  // still builds
  // Catches an operator that stayed behind without a new tensor to show for it, which the loop
  // above would not see.
  EXPECT_EQ(runner->get_operator_names().size(), operators);
}

// The lambda replaces googletest's default index suffixes, giving names like
// Cases/Refused.NamesTheCulpritAndChangesNothing/zero_stride that can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// Renamed tensors and operators reach the runner under their new names,
// and the operators that read a renamed tensor follow it.
TEST(Rename, TensorsAndOperatorsKeepTheirLinks) {
  GraphBuilder b("rename");
  Conv c = conv_of(32, 4, 1);
  // With all weights at 1/32, a constant input of 0.5 gives 32 x 0.5 / 32 = 0.5 in every output
  // channel, so the expected result does not depend on the order of channels or positions.
  c.weights.assign(c.weights.size(), 1.0f / 32);
  b.conv1d("c0", b.input("x", {1, 2, 32}, 4096.0f), c);
  // The renames come after c0 has been declared, so its links to the source and the weights
  // already exist and have to be carried over.
  b.rename_tensor("x", "input");
  b.rename_tensor("c0.w", "weights");
  b.rename_operator("c0", "conv");
  auto runner = b.build("GNA_SW");
  EXPECT_EQ(runner->get_operator_names(), std::vector<std::string>{"conv"});
  write_tensor(*runner, "input", std::vector<float>(64, 0.5f));
  runner->execute(DeviceType::GNA2);
  // Renaming the operator leaves its output tensor alone, so the result is still read as c0. The
  // tolerance is two steps of the input's scale.
  for (float v : read_tensor(*runner, "c0")) EXPECT_NEAR(v, 0.5f, 2.0 / 4096);
  EXPECT_EQ(read_tensor_int(*runner, "weights").size(), 128u);
}

TEST(Refused, StrideNeedsTheNctfLayout) {
  GraphBuilder b("ncft", CpuLayout::ncft);
  Conv c = conv_of(32, 4, 1);
  // A valid stride that the default layout would take: kernel 1 fits the 4 positions, so only the
  // ncft layout is left to refuse.
  c.stride = 2;
  EXPECT_THROW(
      {
        try {
          b.conv1d("c", b.input("x", {1, 4, 32}, 1.0f), c);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "operator [c]: a stride other than 1 needs CpuLayout::nctf");
          // Thrown on so that EXPECT_THROW sees it; swallowed here, the exception would make the
          // outer check fail, and without the inner catch the text would go unchecked.
          throw;
        }
      },
      std::invalid_argument);
}

// Every activation has a CPU meaning: a table activation builds for the
// CPU ware as well, its constants with their CPU copies.
TEST(Accepted, TableActivationOnTheCpuWare) {
  GraphBuilder b("sigmoid");
  Conv c = conv_of(32, 4, 1);
  c.activation = Act::Sigmoid;
  b.conv1d("s", b.input("x", {1, 4, 32}, 4096.0f), c);
  // One builder is built twice for different wares, so build() must leave it usable.
  EXPECT_NO_THROW(b.build("DNNL"));
  EXPECT_NO_THROW(b.build("GNA_SW"));
  for (const TensorInfo& t : b.tensors()) {
    // Tables are left out on purpose: a .pwl tensor has no CPU copy, which TensorIoTexts below
    // relies on.
    if (t.role == Role::Weights || t.role == Role::Bias) {
      EXPECT_GE(t.dnnl.offset, 0) << t.name;
    }
  }
}

// build() names a padded output's wide form name + ".wide"; a tensor of
// that name already declared is refused by name, not overwritten.
TEST(Refused, CropNameTaken) {
  GraphBuilder b("crop");
  const Tensor x = b.input("x", {1, 1, 32}, 4096.0f);
  b.input("y.wide", {1, 1, 32}, 4096.0f);
  // Ten output channels make y an output that needs a padded form. The declaration itself is
  // accepted, because the name y.wide is only claimed in build().
  b.conv1d("y", x, conv_of(32, 10, 1));
  try {
    b.build("GNA_SW");
    FAIL() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tensor [y.wide]: already declared; build() names the padded form of an output so");
  }
}

TEST(Refused, TensorIoTexts) {
  GraphBuilder b("io");
  // x holds 1 x 4 x 32 = 128 values, the count that the first row's text expects.
  b.conv1d("c", b.input("x", {1, 4, 32}, 4096.0f), conv_of(32, 4, 1));
  auto runner = b.build("DNNL");
  struct Row {
    // The rows capture the runner and the builder by reference, so they must be called while both
    // are in scope.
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
      // Unlike FAIL, ADD_FAILURE does not return, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted: " << r.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

}  // namespace
}  // namespace builder
}  // namespace quorvex
