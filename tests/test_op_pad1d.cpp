// Pad1D: copy mode and time history on both devices, and its error table.
#include "runner/ops/pad1d.h"

#include "support/op_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quorvex {
namespace test {
namespace {

using Shape = std::vector<std::int32_t>;
constexpr float kScale = 64.0f;  // grid values k / 64 quantise exactly
// At scale 64 this is -448, a whole number, so the marker survives the conversion to Int16 and
// back without rounding and can be compared for equality.
constexpr float kUntouched = -7.0f;

// The product is kept in 64 bits, and an empty shape counts as one element.
std::int64_t count(const Shape& shape) {
  std::int64_t n = 1;
  for (auto size : shape) n *= size;
  return n;
}

// Destination index of source element `index` when the source sits at
// `before` positions into axis `axis` (ntfc shapes, row-major).
std::int64_t placed_index(const Shape& src, const Shape& dst, std::size_t axis, int before,
                          std::int64_t index) {
  // Row-major coordinates are peeled off from the innermost axis outwards, shifted, and folded
  // again with the destination's sizes. For {1, 1, 4, 8} into {1, 1, 7, 8} with 2 positions before
  // on axis 2, index 11 is coordinate (0, 0, 1, 3), moves to (0, 0, 3, 3) and comes out as 3 * 8 +
  // 3 = 27.
  std::array<std::int64_t, 4> coord{};
  // The test comes before the decrement, so the body sees 3, 2, 1, 0 and the unsigned counter
  // never indexes below zero.
  for (std::size_t i = 4; i-- > 0;) {
    coord[i] = index % src[i];
    index /= src[i];
  }
  // The shifted coordinate must stay below dst[axis]. Past it, the fold below would silently carry
  // into the next outer axis.
  coord[axis] += before;
  std::int64_t out = 0;
  for (std::size_t i = 0; i < 4; ++i) out = out * dst[i] + coord[i];
  return out;
}

// `paddings` is {before, after}. The destination's size along `axis` is before + source + after,
// and the other sizes are equal.
struct CopyCase {
  const char* what;
  char axis;
  std::vector<int> paddings;
  Shape src, dst;
};

// All axes ahead of the padded one have size 1, so each source lands as a single unbroken block.
// In the first case that is 2 * 8 = 16 untouched elements, 32 copied ones and 8 more untouched.
// Keep the array size in step with the rows: a missing row would become an empty case with a null
// description.
const std::array<CopyCase, 4> kCopyCases{{
    {"frequency, both sides", 'f', {2, 1}, {1, 1, 4, 8}, {1, 1, 7, 8}},
    {"channels, before only", 'c', {4, 0}, {1, 1, 1, 16}, {1, 1, 1, 20}},
    {"channels, after only", 'c', {0, 3}, {1, 1, 1, 16}, {1, 1, 1, 19}},
    {"no padding", 'f', {0, 0}, {1, 1, 3, 8}, {1, 1, 3, 8}},
}};

// Both devices get the same shape and letter order, so one element index is valid on either side
// and the tests need no transposition.
void declare_pair(Harness& h, const Shape& src, const Shape& dst) {
  h.declare("src", gna2(src, "ntfc"), cpu(src, "ntfc"), kScale);
  h.declare("dst", gna2(dst, "ntfc"), cpu(dst, "ntfc"), kScale);
}

TEST(Pad1D, CopyPlacesTheSourceAndLeavesThePaddingOnBothDevices) {
  for (const char* ware : kWares) {
    for (const CopyCase& c : kCopyCases) {
      SCOPED_TRACE(std::string(ware) + ": " + c.what);
      Harness h(ware);
      declare_pair(h, c.src, c.dst);
      h.rt().add_operator_Pad1D("pad", 0, "src", "dst", c.axis, c.paddings);
      const std::vector<float> source = grid_values(count(c.src), kScale, 1);
      h.write("src", source);
      h.write("dst", std::vector<float>(count(c.dst), kUntouched));
      // Moves the marker values over to the accelerator's side, so that the padding compared below
      // has been through the buffer the copy writes to.
      if (h.uses_gna()) h.tensor("dst").on_device(DeviceType::GNA2);

      const DeviceType device = h.uses_gna() ? DeviceType::GNA2 : DeviceType::DNNL;
      h.rt().execute(device);
      // The tensor must name the device that wrote it, or a later read would start from the stale
      // side.
      EXPECT_EQ(h.tensor("dst").m_current_device, device);

      // Starting from markers everywhere catches both a misplaced source and padding that the
      // operator cleared or overwrote.
      std::vector<float> expected(count(c.dst), kUntouched);
      // The letter's position is its axis number, 'f' giving 2 and 'c' giving 3. This holds
      // because declare_pair uses this very layout.
      const std::size_t axis = std::string("ntfc").find(c.axis);
      for (std::int64_t i = 0; i < count(c.src); ++i)
        expected[placed_index(c.src, c.dst, axis, c.paddings[0], i)] = source[i];
      EXPECT_EQ(h.read("dst"), expected);
    }
  }
}

// The destination itself is the history: its t axis holds 3 earlier frames and the current one, so
// its contents have to persist from one execution to the next.
TEST(Pad1D, TimeHistoryKeepsTheLastFramesOldestFirst) {
  const Shape src{1, 1, 10, 16}, dst{1, 4, 10, 16};
  const std::int64_t frame = count(src);
  for (const char* ware : kWares) {
    SCOPED_TRACE(ware);
    Harness h(ware);
    declare_pair(h, src, dst);
    h.rt().add_operator_Pad1D("history", 0, "src", "dst", 't', {3, 0});
    if (h.uses_gna()) {
      // One operation per slot of the destination, paddings[0] + 1 = 4. With no history the same
      // rule gives the single copy checked further down.
      EXPECT_EQ(h.rt().m_operators[0]->m_gna2_operations.size(), 4u);
    }
    const DeviceType device = h.uses_gna() ? DeviceType::GNA2 : DeviceType::DNNL;
    std::vector<std::vector<float>> sources;
    // Steps 0 to 2 still show zeroed slots, step 3 is the first with four real frames, and from
    // step 4 on the oldest frame has to drop out.
    for (int step = 0; step < 7; ++step) {
      sources.push_back(grid_values(frame, kScale, 100 + step));
      h.write("src", sources.back());
      h.rt().execute(step, device);
      const std::vector<float> history = h.read("dst");
      for (int slot = 0; slot < 4; ++slot) {
        // The newest frame sits in slot 3. At step 1 the slots stand for steps -2, -1, 0 and 1, at
        // step 5 for steps 2 to 5.
        const int source_step = step - 3 + slot;
        // With n = 1, t is the outermost axis that varies, so a slot is a contiguous run of 160
        // elements; slot 2 covers 320 up to 480.
        const std::vector<float> got(history.begin() + slot * frame,
                                     history.begin() + (slot + 1) * frame);
        // Frames older than the stream are the zeroed pool.
        const std::vector<float> want =
            source_step < 0 ? std::vector<float>(frame, 0.0f) : sources[source_step];
        EXPECT_EQ(got, want) << "step " << step << " slot " << slot;
      }
    }
  }
}

TEST(Pad1D, HistoryContinuesAcrossADeviceChange) {
  const Shape src{1, 1, 2, 16}, dst{1, 3, 2, 16};
  const std::int64_t frame = count(src);
  Harness h("GNA_SW");
  declare_pair(h, src, dst);
  h.rt().add_operator_Pad1D("history", 0, "src", "dst", 't', {2, 0});
  std::vector<std::vector<float>> sources;
  // The order crosses from accelerator to CPU and back again, so the history must be carried over
  // in both directions.
  const DeviceType devices[] = {DeviceType::GNA2, DeviceType::GNA2, DeviceType::DNNL,
                                DeviceType::GNA2, DeviceType::DNNL};
  for (DeviceType device : devices) {
    sources.push_back(grid_values(frame, kScale, static_cast<int>(sources.size())));
    h.write("src", sources.back());
    h.rt().execute(device);
  }
  std::vector<float> expected;
  // Of five sources the last three remain, k = 2, 3, 4. They were run on the CPU, the accelerator
  // and the CPU, so the final history mixes frames from both devices.
  for (std::size_t k = sources.size() - 3; k < sources.size(); ++k)
    expected.insert(expected.end(), sources[k].begin(), sources[k].end());
  EXPECT_EQ(h.read("dst"), expected);
}

TEST(Pad1D, TimeModeWithoutHistoryIsOneCopy) {
  Harness h("GNA_SW");
  declare_pair(h, {1, 1, 2, 16}, {1, 1, 2, 16});
  h.rt().add_operator_Pad1D("now", 0, "src", "dst", 't', {0, 0});
  const auto& op = *h.rt().m_operators[0];
  if (h.uses_gna()) {
    // Asserted rather than expected, because the next line indexes the first operation.
    ASSERT_EQ(op.m_gna2_operations.size(), 1u);
    EXPECT_EQ(op.m_gna2_operations[0].Type, Gna2OperationTypeCopy);
  }
  const std::vector<float> source = grid_values(32, kScale, 3);
  h.write("src", source);
  h.rt().execute(DeviceType::GNA2);
  EXPECT_EQ(h.read("dst"), source);
}

// The four sides are given separately so that a case can break one of them, or leave out a device
// with none(). `text` omits the "operator [p]: " prefix, which the test adds, and is matched
// exactly, including the number after the file name.
struct ErrorCase {
  const char* what;
  char axis;
  std::vector<int> paddings;
  Side src_gna2, src_cpu, dst_gna2, dst_cpu;
  const char* text;
};

// The type can be overridden for the case where source and destination types differ. The CPU
// helper below has no such parameter, so cases with another CPU type spell out a Side.
Side g(Shape shape, std::string layout = "ntfc", DataType type = DataType::Int16) {
  return gna2(std::move(shape), std::move(layout), type);
}
Side c(Shape shape, std::string layout = "ntfc") { return cpu(std::move(shape), std::move(layout)); }

const std::vector<ErrorCase>& error_cases() {
  // Each case has to satisfy the checks that come before the one it names. "sizes off the rule"
  // declares 6 where 1 + 4 = 5 is due, whereas "batch before the axis" has the right size, 2 + 4 +
  // 1 = 7, and fails only because n = 2 would split the copy into two blocks.
  static const std::vector<ErrorCase> cases{
      {"one padding", 'f', {1}, g({1, 1, 4, 8}), c({1, 1, 4, 8}), g({1, 1, 5, 8}),
       c({1, 1, 5, 8}), "paddings.size() not paired\nrunner/ops/pad1d:32"},
      {"negative", 'f', {1, -1}, g({1, 1, 4, 8}), c({1, 1, 4, 8}), g({1, 1, 4, 8}),
       c({1, 1, 4, 8}), "paddings < 0\nrunner/ops/pad1d:37"},
      {"future", 't', {2, 1}, g({1, 1, 4, 8}), c({1, 1, 4, 8}), g({1, 4, 4, 8}),
       c({1, 4, 4, 8}), "time pad1d could not see the future\nrunner/ops/pad1d:43"},
      {"types differ", 'f', {1, 0}, g({1, 1, 4, 8}), c({1, 1, 4, 8}),
       g({1, 1, 5, 8}, "ntfc", DataType::Int32), c({1, 1, 5, 8}),
       "src or dst data_type.size() not matched\nrunner/ops/pad1d:96"},
      {"no accelerator copies", 'f', {1, 0}, none(), c({1, 1, 4, 8}), none(), c({1, 1, 5, 8}),
       "data_type not Int16\nrunner/ops/pad1d:100"},
      {"ranks differ", 'f', {1, 0}, g({1, 1, 4, 8}), c({1, 1, 4, 8}), g({1, 5, 8}, "tfc"), none(),
       "src or dst shape.size() not matched\nrunner/ops/pad1d:104"},
      {"letters differ", 'f', {1, 0}, g({1, 1, 4, 8}), c({1, 1, 4, 8}), g({1, 1, 5, 8}, "ntfx"),
       c({1, 1, 5, 8}, "ntfx"), "src or dst layout_tags not matched\nrunner/ops/pad1d:113"},
      {"sizes off the rule", 'f', {1, 0}, g({1, 1, 4, 8}), c({1, 1, 4, 8}), g({1, 1, 6, 8}),
       c({1, 1, 6, 8}), "src or dst shapes not matched\nrunner/ops/pad1d:121"},
      {"batch before the axis", 'f', {2, 1}, g({2, 1, 4, 8}), c({2, 1, 4, 8}), g({2, 1, 7, 8}),
       c({2, 1, 7, 8}), "only simple copy pad1d allow for GNA2\nrunner/ops/pad1d:134"},
      {"time frame of two", 't', {1, 0}, g({1, 2, 4, 8}), c({1, 2, 4, 8}), g({1, 3, 4, 8}),
       c({1, 3, 4, 8}), "time pad1d not yet supports src.shape[t] > 1\nrunner/ops/pad1d:140"},
      // The live tensor ties each CPU side to its accelerator side, so of
      // the CPU checks only the type and letter-order ones can still fail.
      {"cpu types differ", 'f', {1, 0}, g({1, 1, 4, 8}), Side{{1, 1, 4, 8}, "ntfc", DataType::Int16},
       g({1, 1, 5, 8}), c({1, 1, 5, 8}),
       "src or dst data_type.size() not matched\nrunner/ops/pad1d:209"},
      {"cpu not float", 'f', {1, 0}, g({1, 1, 4, 8}), Side{{1, 1, 4, 8}, "ntfc", DataType::Int16},
       g({1, 1, 5, 8}), Side{{1, 1, 5, 8}, "ntfc", DataType::Int16},
       "data_type not Float32\nrunner/ops/pad1d:213"},
      {"cpu letters differ", 'f', {1, 0}, g({1, 1, 4, 8}), c({1, 1, 4, 8}, "ntfc"),
       g({1, 1, 5, 8}), c({1, 1, 8, 5}, "ntcf"),
       "src or dst layout_tags not matched\nrunner/ops/pad1d:226"},
      {"axis not in the layout", 'x', {1, 0}, g({1, 1, 4, 8}), c({1, 1, 4, 8}), g({1, 1, 4, 8}),
       c({1, 1, 4, 8}), "axis not in layout_tag: x"},
  };
  return cases;
}

// The same text is expected on both wares, so the accelerator's shape and type rules apply even
// when the runtime is the CPU one.
TEST(Pad1D, RejectsWhatNeitherDeviceCanPad) {
  for (const char* ware : kWares) {
    for (const ErrorCase& e : error_cases()) {
      SCOPED_TRACE(std::string(ware) + ": " + e.what);
      Harness h(ware);
      h.declare("src", e.src_gna2, e.src_cpu, kScale);
      h.declare("dst", e.dst_gna2, e.dst_cpu, kScale);
      EXPECT_EQ(error_text([&] { h.rt().add_operator_Pad1D("p", 0, "src", "dst", e.axis, e.paddings); }),
                std::string("operator [p]: ") + e.text);
      // A rejected operator must leave no entry behind, or a later execute would reach it.
      EXPECT_TRUE(h.rt().m_operators.empty());
    }
  }
}

TEST(Pad1D, MissingTensorsAndBadDevices) {
  Harness h("DNNL");
  declare_pair(h, {1, 1, 4, 8}, {1, 1, 5, 8});
  EXPECT_EQ(error_text([&] { h.rt().add_operator_Pad1D("p", 0, "src", "nope", 'f', {1, 0}); }),
            "tensor [nope]: not exists\nrunner/runtime:320");
  // The failed lookup must not create the entry, as indexing a map with a missing key would.
  EXPECT_EQ(h.rt().m_tensors.count("nope"), 0u);
  // The name used in the failed attempt is accepted here, so the failure has not reserved it.
  h.rt().add_operator_Pad1D("p", 0, "src", "dst", 'f', {1, 0});
  auto& op = *h.rt().m_operators[0];
  EXPECT_EQ(op.info(), "");
  for (DeviceType device : {DeviceType::NONE, static_cast<DeviceType>(3)}) {
    // Calls the operator directly, which tests its own device check rather than one in the
    // runtime's execute.
    EXPECT_EQ(error_text([&] { op.execute_on(device); }),
              "operator [p]: not support for the device\nrunner/ops/pad1d:84");
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvex
