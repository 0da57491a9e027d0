// Add on both devices against a double-precision reference (the accelerator
// also bit for bit against its two affine steps), and its errors.
#include "runner/ops/add.h"

#include "support/gna_reference.h"
#include "support/op_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

using Shape = std::vector<std::int32_t>;

// The accelerator's tensors of an Add over n elements: weights that bring
// both sources to the destination's scale, a zero bias, the intermediate and
// the identity table.
void declare_accelerator_tensors(Harness& h, int n, float w0, float w1,
                                 const std::vector<Gna2PwlSegment>& table = identity_pwl()) {
  h.declare("w0", gna2({n}, "c"), cpu({n}, "c"), 1.0f);
  h.declare("b0", gna2({n}, "c", DataType::Int32), cpu({n}, "c"), 1.0f);
  h.declare("w1", gna2({n}, "c"), cpu({n}, "c"), 1.0f);
  // b1 has no CPU copy and is never written here: the first affine step fills it and the second
  // takes it as its bias, hence the 32 bits.
  h.declare("b1", gna2({n}, "c", DataType::Int32), none());
  h.declare_pwl("pwl", table);
  // Every element gets the same weight. The tensor's scale is 1, so the stored integer is the
  // factor itself.
  h.write("w0", std::vector<float>(n, w0));
  h.write("b0", std::vector<float>(n, 0.0f));
  h.write("w1", std::vector<float>(n, w1));
}

// The names are fixed, so a test leaves a tensor out or spoils it by what it declares before this
// call.
void add_op(Harness& h) {
  h.rt().add_operator_Add("add", 0, "src0", "src1", "dst", "w0", "b0", "w1", "b1", "pwl");
}

// The scales are integer steps per unit: at scale 128 the grid value k = 200 is the float 1.5625.
struct AddCase {
  const char* what;
  Shape shape;
  float scale0, scale1, dst_scale;
  int range;  // grid values k / scale with |k| <= range
};

// The second case needs weights 256 / 128 = 2 and 256 / 64 = 4, so its largest sum is 200 * 2 +
// 200 * 4 = 1200 steps and fits 16 bits. In the third, sums can reach 60000 and pass the 16-bit
// limit of 32767.
const std::vector<AddCase> kCases{
    {"same scales", {1, 1, 8, 16}, 256, 256, 256, 200},
    {"rescaled sources", {1, 1, 4, 8}, 128, 64, 256, 200},
    {"saturating sum", {1, 2, 3, 8}, 1, 1, 1, 30000},
};

TEST(Add, MatchesTheReferenceOnBothDevices) {
  for (const char* ware : kWares) {
    for (const AddCase& c : kCases) {
      SCOPED_TRACE(std::string(ware) + ": " + c.what);
      Harness h(ware);
      h.declare("src0", gna2(c.shape, "ntfc"), cpu(c.shape, "ntfc"), c.scale0);
      h.declare("src1", gna2(c.shape, "ntfc"), cpu(c.shape, "ntfc"), c.scale1);
      h.declare("dst", gna2(c.shape, "ntfc"), cpu(c.shape, "ntfc"), c.dst_scale);
      const int n = c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3];
      // A source step times dst_scale / source scale is a destination step, so both products can
      // be added directly. The ratios must be whole numbers, as the weights are stored as
      // integers.
      declare_accelerator_tensors(h, n, c.dst_scale / c.scale0, c.dst_scale / c.scale1);
      const auto a = grid_values(n, c.scale0, 21, c.range);
      const auto b = grid_values(n, c.scale1, 22, c.range);
      h.write("src0", a);
      h.write("src1", b);
      add_op(h);
      const bool on_gna2 = h.uses_gna();
      h.rt().execute(on_gna2 ? DeviceType::GNA2 : DeviceType::DNNL);

      // On the accelerator the integers are recomputed from the quantised tensors and compared
      // first; the floats are then checked on either device.
      std::vector<float> expected(n);
      if (on_gna2) {
        const auto x0 = h.read_int16("src0"), x1 = h.read_int16("src1");
        const auto w0 = h.read_int16("w0"), w1 = h.read_int16("w1");
        const auto b0 = h.read_int32("b0");
        std::vector<std::int32_t> b1(n), acc(n);
        for (int i = 0; i < n; ++i) {
          // First step: source 0 times its weight plus the zero bias, kept in b1. The 64-bit
          // product lets sat32 clamp a sum that 32-bit arithmetic would overflow.
          b1[i] = sat32(std::int64_t{w0[i]} * x0[i] + b0[i]);
          // Second step: source 1 times its weight on top of b1, which gives the whole sum before
          // the table.
          acc[i] = sat32(std::int64_t{w1[i]} * x1[i] + b1[i]);
        }
        // Checking the intermediate alone tells a fault of the first step from one of the second
        // step or the table.
        EXPECT_EQ(h.read_int32("b1"), b1);
        const auto dst = apply_pwl(identity_pwl(), acc);
        EXPECT_EQ(h.read_int16("dst"), dst);
        EXPECT_EQ(h.tensor("b1").m_current_device, DeviceType::GNA2);
        // The identity table saturates where 16 bits end.
        for (int i = 0; i < n; ++i) {
          const double sum = double(a[i]) + double(b[i]);
          // Clamped in destination steps, then turned back into a float. At scale 1, 20000 + 20000
          // gives 32767, and -20000 - 20000 gives -32768.
          expected[i] = static_cast<float>(std::min(32767.0, std::max(-32768.0, sum * c.dst_scale)) /
                                           c.dst_scale);
        }
      } else {
        // The CPU adds floats, so the saturating case is expected unclamped here: 20000 + 20000
        // stays 40000.
        for (int i = 0; i < n; ++i) expected[i] = static_cast<float>(double(a[i]) + double(b[i]));
      }
      // Grid inputs are exact on both devices, so is their sum.
      EXPECT_EQ(h.read("dst"), expected);
    }
  }
}

// The defaults form a valid Add: 128 is the element count of the {1, 1, 8, 16} tensors and {3} the
// shape of a three-segment table. An empty CPU shape means the same shape as on the accelerator.
struct ErrorCase {
  const char* text;
  Shape src0_g, src1_g, dst_g;  // accelerator shapes (CPU copies follow when 4-D)
  int w0 = 128, b0 = 128, w1 = 128;
  Shape pwl{3};
  Shape src1_c{}, dst_c{};  // CPU shapes when they differ from the accelerator's
  DataType b1_type = DataType::Int32;
};

// Each case starts again from a valid declaration and spoils one thing, so the expected text can
// only come from that check. A new case must pass the checks that run before the one it is after.
std::vector<ErrorCase> error_cases() {
  const Shape s{1, 1, 8, 16};
  std::vector<ErrorCase> cases;
  auto base = [&](const char* text) {
    ErrorCase e;
    e.text = text;
    e.src0_g = e.src1_g = e.dst_g = s;
    return e;
  };
  ErrorCase e = base("src0 src1 elems not matched\nrunner/ops/add:89");
  // 64 elements against the 128 of src0.
  e.src1_g = {1, 1, 8, 8};
  e.src1_c = {1, 1, 8, 8};
  cases.push_back(e);
  e = base("src0 dst elems not matched\nrunner/ops/add:93");
  e.dst_g = e.dst_c = {1, 1, 4, 16};
  cases.push_back(e);
  e = base("dst w0 elems not matched\nrunner/ops/add:97");
  e.w0 = 64;
  cases.push_back(e);
  e = base("dst b0 elems not matched\nrunner/ops/add:101");
  // One element short is enough: the counts must be equal, not merely close or large enough.
  e.b0 = 127;
  cases.push_back(e);
  e = base("dst w1 elems not matched\nrunner/ops/add:105");
  e.w1 = 1;
  cases.push_back(e);
  e = base("not a valid pwl shape\nrunner/ops/add:111");
  // Still three segments, but in two dimensions: the rank is refused here, not the count.
  e.pwl = {3, 1};
  cases.push_back(e);
  e = base("currently only supports Identity activation\nrunner/ops/add:115");
  // No segment is ever written in these cases, so the table is judged by its shape: five segments
  // are not taken for an identity.
  e.pwl = {5};
  cases.push_back(e);
  // The intermediate receives n 32-bit values.
  e = base("b1 region cannot hold src0 elems of int32");
  // 128 values of 16 bits are 256 bytes, while the intermediate needs 128 * 4 = 512.
  e.b1_type = DataType::Int16;
  cases.push_back(e);
  // Flat on the accelerator is fine; the CPU sum wants three equal 4-D shapes.
  e = base("src0, src1 shape sizes not matched\nrunner/ops/add:172");
  // 1 * 128 keeps the element count, so the accelerator's checks pass and the rank is what
  // differs.
  e.src1_g = e.src1_c = {1, 128};
  cases.push_back(e);
  e = base("src0, dst shape sizes not matched\nrunner/ops/add:176");
  e.dst_g = e.dst_c = {1, 128};
  cases.push_back(e);
  e = base("currently only supports 4 dims\nrunner/ops/add:181");
  // All three tensors become 3-D together; if only one did, the rank comparison before this check
  // would refuse it.
  e.src0_g = e.src1_g = e.dst_g = {1, 8, 16};
  cases.push_back(e);
  e = base("currently only supports elementwise add\nrunner/ops/add:190");
  // Same rank and the same 128 elements, but 16 x 8 against 8 x 16, which an elementwise sum
  // cannot pair.
  e.src1_g = e.src1_c = {1, 1, 16, 8};
  cases.push_back(e);
  return cases;
}

// Takes the last letters of the full layout: two dimensions give "fc", three give "tfc". A shape
// of more than four dimensions would wrap the unsigned subtraction and make substr throw.
std::string layout_of(const Shape& shape) { return std::string("ntfc").substr(4 - shape.size()); }

TEST(Add, RejectsDeclarationsTheSameWayOnEveryWare) {
  for (const char* ware : kWares) {
    for (const ErrorCase& e : error_cases()) {
      SCOPED_TRACE(std::string(ware) + ": " + e.text);
      Harness h(ware);
      auto both = [&](const char* name, const Shape& g, const Shape& c) {
        // Most cases leave the CPU shape empty and so use the accelerator's.
        const Shape& on_cpu = c.empty() ? g : c;
        h.declare(name, gna2(g, layout_of(g)), cpu(on_cpu, layout_of(on_cpu)));
      };
      both("src0", e.src0_g, {});
      both("src1", e.src1_g, e.src1_c);
      both("dst", e.dst_g, e.dst_c);
      h.declare("w0", gna2({e.w0}, "c"), none());
      h.declare("b0", gna2({e.b0}, "c", DataType::Int32), none());
      h.declare("w1", gna2({e.w1}, "c"), none());
      h.declare("b1", gna2({128}, "c", e.b1_type), none());
      h.declare("pwl", gna2(e.pwl, e.pwl.size() == 1 ? "p" : "pq", DataType::PwlSegment), none());
      EXPECT_EQ(error_text([&] { add_op(h); }), std::string("operator [add]: ") + e.text);
      // A refused operator must not stay in the runtime, where a later execute would run it.
      EXPECT_TRUE(h.rt().m_operators.empty());
    }
  }
}

// Takes away one accelerator tensor at a time. The add must still be accepted, prepared for the
// CPU alone, and serve a request for the accelerator there.
TEST(Add, WithoutItsAcceleratorTensorsItRunsOnTheCpu) {
  const Shape s{1, 1, 2, 8};
  for (const char* missing : {"w0", "b0", "w1", "b1", "pwl"}) {
    SCOPED_TRACE(missing);
    Harness h("GNA_SW");
    h.declare("src0", gna2(s, "ntfc"), cpu(s, "ntfc"));
    h.declare("src1", gna2(s, "ntfc"), cpu(s, "ntfc"));
    h.declare("dst", gna2(s, "ntfc"), cpu(s, "ntfc"));
    for (const char* name : {"w0", "b0", "w1", "b1"}) {
      // 16 elements match the 2 x 8 sources, so the absent tensor is the only thing that can keep
      // the accelerator out.
      if (std::string(name) != missing) h.declare(name, gna2({16}, "c", DataType::Int32), none());
    }
    if (std::string("pwl") != missing) h.declare_pwl("pwl", identity_pwl());
    add_op(h);
    EXPECT_EQ(h.rt().m_operators[0]->m_prepared_devices, DeviceType::DNNL);
    // Looking for an optional tensor must not leave an entry under its name.
    EXPECT_EQ(h.rt().m_tensors.count(missing), 0u);
    h.write("src0", std::vector<float>(16, 1.5f));
    h.write("src1", std::vector<float>(16, 2.0f));
    h.rt().execute(DeviceType::GNA2);  // falls back to the CPU
    EXPECT_EQ(h.read("dst"), std::vector<float>(16, 3.5f));
  }
}

// The failed call must leave the runtime usable: once src1 is declared, the same add succeeds on
// the same harness.
TEST(Add, MissingSourcesAreRejectedBeforeAnyLowering) {
  Harness h("DNNL");
  const Shape s{1, 1, 2, 8};
  h.declare("src0", gna2(s, "ntfc"), cpu(s, "ntfc"));
  h.declare("dst", gna2(s, "ntfc"), cpu(s, "ntfc"));
  EXPECT_EQ(error_text([&] { add_op(h); }), "tensor [src1]: not exists\nrunner/runtime:320");
  EXPECT_EQ(h.rt().m_tensors.count("src1"), 0u);
  h.declare("src1", gna2(s, "ntfc"), cpu(s, "ntfc"));
  add_op(h);
  auto& op = *h.rt().m_operators[0];
  EXPECT_EQ(op.info(), "");
  // Lowered for the CPU only: the accelerator is no device it can run on.
  for (DeviceType device : {DeviceType::NONE, DeviceType::GNA2, static_cast<DeviceType>(3)}) {
    // The combined value 3 is refused too, although the CPU is prepared: execute_on wants one
    // device and leaves the choice to its caller.
    EXPECT_EQ(error_text([&] { op.execute_on(device); }),
              "operator [add]: not support for the device\nrunner/ops/add:69");
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
