// The live tensor: descriptor checks, stride tables and conversions.
#include "runner/tensor.h"

#include "support/core_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quorvex;
using quorvex::runtime::Tensor;

namespace {

constexpr DeviceType kGna2 = DeviceType::GNA2;
constexpr DeviceType kDnnl = DeviceType::DNNL;
// The value 3 has both device bits set, meaning the CPU and accelerator copies hold the same data.
// It is made by a cast, as a set of devices rather than one device.
constexpr DeviceType kBoth = static_cast<DeviceType>(3);

// The default scale of 1 lets tests about layout compare integers and floats directly, with no
// factor between them.
DeviceTensor desc(DeviceType device, const std::string& tag, std::vector<std::int32_t> shape,
                  DataType type, float scale = 1.0f) {
  return test::descriptor(device, tag, std::move(shape), type, 0, scale);
}

// A tensor with both copies in buffers of its own, poisoned so that a missed
// write shows.
struct DualTensor {
  // The pools are declared before the tensor because members are built in that order and the
  // tensor's constructor takes pointers into both. The tensor works on these buffers directly, so
  // a pool that reallocates leaves it with a stale pointer until that pointer is set again.
  std::vector<std::uint8_t> gna2_pool;
  std::vector<std::uint8_t> dnnl_pool;
  std::unique_ptr<Tensor> tensor;

  DualTensor(const DeviceTensor& gna2, const DeviceTensor& dnnl)
      : gna2_pool(static_cast<std::size_t>(gna2.tensor_bytes), 0xA5),
        dnnl_pool(static_cast<std::size_t>(dnnl.tensor_bytes), 0xA5),
        tensor(std::make_unique<Tensor>("x", gna2, gna2_pool.data(), dnnl, dnnl_pool.data())) {}

  // Copies raw bytes to the start of a pool with no bounds check, so the values must fit. It does
  // not touch m_current_device; a test has to mark the written copy as the current one itself
  // before it asks for a conversion.
  template <class T>
  void write(std::vector<std::uint8_t>& pool, const std::vector<T>& values) {
    std::memcpy(pool.data(), values.data(), values.size() * sizeof(T));
  }
  // The caller passes the element count because a pool may be longer than its data, for instance
  // through padding. T must be the type stored in that copy, as the bytes are reinterpreted
  // without a check.
  template <class T>
  std::vector<T> read(const std::vector<std::uint8_t>& pool, std::size_t count) const {
    std::vector<T> values(count);
    std::memcpy(values.data(), pool.data(), count * sizeof(T));
    return values;
  }
};

// The expected text includes the newline and the file:line site that RuntimeException appends to
// its message, so these tests also pin down which check raised the error.
void expect_runtime_error(const std::function<void()>& action, const std::string& text) {
  test::expect_error<RuntimeException>(action, text);
}

}  // namespace

// Both layouts describe n=1, t=4, f=1, c=8 and differ only in the order of the last two letters,
// so the strides can be followed by hand.
TEST(TensorTables, FourDimensionalPermutation) {
  const DualTensor t(desc(kGna2, "ntfc", {1, 4, 1, 8}, DataType::Int16),
                     desc(kDnnl, "ntcf", {1, 4, 8, 1}, DataType::Float32));
  const Tensor& x = *t.tensor;
  // A stride is the product of the dimensions after it: for {1, 4, 1, 8} that gives 4*1*8=32,
  // 1*8=8, 8 and 1.
  EXPECT_EQ(x.m_gna2_strides, (std::vector<std::int32_t>{32, 8, 8, 1}));
  EXPECT_EQ(x.m_dnnl_strides, (std::vector<std::int32_t>{32, 8, 1, 1}));
  // The cross tables follow one side's dimension order but hold the other side's strides. Here n,
  // t, f, c look up their DNNL strides 32, 8, 1, 1; the next table goes n, t, c, f and finds the
  // GNA2 strides 32, 8, 1, 8.
  EXPECT_EQ(x.m_gna2_to_dnnl_strides, (std::vector<std::int32_t>{32, 8, 1, 1}));
  EXPECT_EQ(x.m_dnnl_to_gna2_strides, (std::vector<std::int32_t>{32, 8, 1, 8}));
  EXPECT_EQ(x.m_gna2_shape, (std::vector<std::int32_t>{1, 4, 1, 8}));
  EXPECT_EQ(x.m_dnnl_shape, (std::vector<std::int32_t>{1, 4, 8, 1}));
  // A new tensor with two copies counts as current on both devices, so a test that wants a
  // conversion must first narrow the current set.
  EXPECT_EQ(x.m_current_device, kBoth);
}

// Ranks below four are filled up with trailing dimensions of size 1 and stride 1. The cross
// strides show the transposition: t has stride 5 on GNA2 and 1 on DNNL, while c has 1 on GNA2 and
// 3 on DNNL.
TEST(TensorTables, TwoDimensionalTransposePadsAndConverts) {
  DualTensor t(desc(kGna2, "tc", {3, 5}, DataType::Int16), desc(kDnnl, "ct", {5, 3}, DataType::Float32));
  Tensor& x = *t.tensor;
  const std::vector<std::int32_t> padded_shape_gna2{3, 5, 1, 1};
  EXPECT_EQ(x.m_gna2_shape, padded_shape_gna2);
  EXPECT_EQ(x.m_dnnl_shape, (std::vector<std::int32_t>{5, 3, 1, 1}));
  EXPECT_EQ(x.m_gna2_strides, (std::vector<std::int32_t>{5, 1, 1, 1}));
  EXPECT_EQ(x.m_dnnl_strides, (std::vector<std::int32_t>{3, 1, 1, 1}));
  EXPECT_EQ(x.m_gna2_to_dnnl_strides, (std::vector<std::int32_t>{1, 3, 1, 1}));
  EXPECT_EQ(x.m_dnnl_to_gna2_strides, (std::vector<std::int32_t>{1, 5, 1, 1}));

  std::vector<std::int16_t> accel(15);
  for (int i = 0; i < 15; ++i) accel[i] = static_cast<std::int16_t>(i);  // element (t, c) = 5t + c
  t.write(t.gna2_pool, accel);
  // Without this the tensor would still be current on both devices and on_device would have
  // nothing to convert.
  x.m_current_device = kGna2;
  x.on_device(kDnnl);
  const auto cpu = t.read<float>(t.dnnl_pool, 15);
  for (int c = 0; c < 5; ++c) {
    for (int time = 0; time < 3; ++time) {
      // Element t=2, c=1 holds 5*2+1=11 on the accelerator and must arrive at index 1*3+2=5 of the
      // CPU copy.
      EXPECT_EQ(cpu[c * 3 + time], static_cast<float>(5 * time + c)) << "c " << c << " t " << time;
    }
  }
  // A conversion adds the target device to the current set and keeps the source, since both copies
  // now agree.
  EXPECT_EQ(x.m_current_device, kBoth);

  // Clearing the accelerator copy proves that the values read back below come from the reverse
  // conversion and are not left over from the first write.
  std::memset(t.gna2_pool.data(), 0, t.gna2_pool.size());
  x.m_current_device = kDnnl;
  x.on_device(kGna2);
  EXPECT_EQ(t.read<std::int16_t>(t.gna2_pool, 15), accel);
}

// A missing copy is passed as a default descriptor with a null pointer. With nothing to convert
// to, the padded shapes and cross tables stay empty, and the limit of four dimensions that applies
// to two-device tensors does not hold.
TEST(TensorTables, SingleDeviceTensorTakesAnyRankAndOnlyItsStrides) {
  std::vector<std::uint8_t> pool(64 * 4);
  const Tensor x("x", desc(kGna2, "abcde", {1, 2, 2, 2, 2}, DataType::Int16), pool.data(), DeviceTensor{},
                 nullptr);
  EXPECT_EQ(x.m_gna2_strides, (std::vector<std::int32_t>{16, 8, 4, 2, 1}));
  EXPECT_TRUE(x.m_dnnl_strides.empty());
  EXPECT_TRUE(x.m_gna2_shape.empty());
  EXPECT_TRUE(x.m_gna2_to_dnnl_strides.empty());
  EXPECT_EQ(x.m_current_device, kGna2);
}

struct QuantCase {
  const char* what;
  DataType type;
  float scale;
  float real;
  // Wide enough to hold both the int16 and the int32 results, so one table serves both types.
  std::int64_t quantised;  // as stored in the accelerator copy
};

TEST(TensorConversion, QuantisationTable) {
  const QuantCase cases[] = {
      {"scale 2048", DataType::Int16, 2048.0f, 0.5f, 1024},
      {"16-bit wrap, no saturation", DataType::Int16, 2048.0f, 20.0f, -24576},
      {"negative wrap", DataType::Int16, 1.0f, -32769.0f, 32767},
      {"tie rounds to even (down)", DataType::Int16, 1.0f, 2.5f, 2},
      {"tie rounds to even (up)", DataType::Int16, 1.0f, 3.5f, 4},
      {"negative tie to even", DataType::Int16, 1.0f, -2.5f, -2},
      {"int32 keeps the full value", DataType::Int32, 2048.0f, 20.0f, 40960},
      {"int32 keeps the low 32 bits", DataType::Int32, 1.0f, 3.0e9f, static_cast<std::int32_t>(3000000000u)},
  };
  for (const QuantCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both descriptors get the same scale because the constructor rejects a pair whose scales
    // differ.
    DualTensor t(desc(kGna2, "c", {1}, c.type, c.scale), desc(kDnnl, "c", {1}, DataType::Float32, c.scale));
    t.write(t.dnnl_pool, std::vector<float>{c.real});
    t.tensor->m_current_device = kDnnl;
    t.tensor->on_device(kGna2);
    // The copy is read with its own signed type before widening, so that wrapped negative values
    // keep their sign.
    const std::int64_t stored = c.type == DataType::Int16 ? t.read<std::int16_t>(t.gna2_pool, 1)[0]
                                                          : t.read<std::int32_t>(t.gna2_pool, 1)[0];
    EXPECT_EQ(stored, c.quantised);
  }
}

TEST(TensorConversion, DequantisesDividingByTheScale) {
  DualTensor t(desc(kGna2, "c", {3}, DataType::Int16, 2048.0f), desc(kDnnl, "c", {3}, DataType::Float32, 2048.0f));
  t.write(t.gna2_pool, std::vector<std::int16_t>{1024, -24576, 1});
  t.tensor->m_current_device = kGna2;
  t.tensor->on_device(kDnnl);
  EXPECT_EQ(t.read<float>(t.dnnl_pool, 3), (std::vector<float>{0.5f, -12.0f, 1.0f / 2048.0f}));

  DualTensor wide(desc(kGna2, "c", {1}, DataType::Int32, 2.0f), desc(kDnnl, "c", {1}, DataType::Float32, 2.0f));
  wide.write(wide.gna2_pool, std::vector<std::int32_t>{-7});
  wide.tensor->m_current_device = kGna2;
  wide.tensor->on_device(kDnnl);
  // The half shows that the division is done in floating point; integer division would give -3.
  EXPECT_EQ(wide.read<float>(wide.dnnl_pool, 1)[0], -3.5f);
}

// Asking for a device that is already current leaves the current set as it was, and the untouched
// poison in the other copy shows that nothing was written there.
TEST(TensorConversion, CurrentCopyIsNotConvertedAgain) {
  DualTensor t(desc(kGna2, "c", {2}, DataType::Int16), desc(kDnnl, "c", {2}, DataType::Float32));
  t.tensor->m_current_device = kDnnl;
  t.tensor->on_device(kDnnl);
  EXPECT_EQ(t.tensor->m_current_device, kDnnl);
  EXPECT_EQ(t.gna2_pool, std::vector<std::uint8_t>(t.gna2_pool.size(), 0xA5));
}

TEST(TensorConversion, ConvertsOnlyTheTensorsElements) {
  // Poison after the data must survive both directions.
  DualTensor t(desc(kGna2, "tc", {2, 3}, DataType::Int16), desc(kDnnl, "ct", {3, 2}, DataType::Float32));
  // Adds 8 poisoned bytes behind the six floats. Growing the vector may move its buffer, which is
  // why the tensor's pointer is set again right after.
  t.dnnl_pool.resize(t.dnnl_pool.size() + 8, 0xA5);
  t.tensor->m_dnnl_data = t.dnnl_pool.data();
  t.tensor->m_current_device = kGna2;
  t.write(t.gna2_pool, std::vector<std::int16_t>{1, 2, 3, 4, 5, 6});
  t.tensor->on_device(kDnnl);
  // Six floats take 24 bytes; in the accelerator copy below, six int16 values take 12. Whatever
  // follows must still be poison.
  for (std::size_t i = 24; i < t.dnnl_pool.size(); ++i) EXPECT_EQ(t.dnnl_pool[i], 0xA5) << i;
  t.tensor->m_current_device = kDnnl;
  t.tensor->on_device(kGna2);
  for (std::size_t i = 12; i < t.gna2_pool.size(); ++i) EXPECT_EQ(t.gna2_pool[i], 0xA5) << i;
}

// Covers the failures of on_device: a target without a buffer, an accelerator type that cannot be
// converted, and a device argument that is not one known device.
TEST(TensorConversion, Errors) {
  std::vector<std::uint8_t> pool(256);
  Tensor accel_only("a", desc(kGna2, "c", {4}, DataType::Int16), pool.data(), DeviceTensor{}, nullptr);
  expect_runtime_error([&] { accel_only.on_device(kDnnl); }, "tensor [a]: no buffer on DNNL\nrunner/tensor:156");
  Tensor cpu_only("c", DeviceTensor{}, nullptr, desc(kDnnl, "c", {4}, DataType::Float32), pool.data());
  expect_runtime_error([&] { cpu_only.on_device(kGna2); }, "tensor [c]: no buffer on GNA2\nrunner/tensor:170");

  // Float32 is accepted for the accelerator copy at construction; the type is rejected only when a
  // conversion is needed, with a separate site for each direction.
  DualTensor floats(desc(kGna2, "c", {4}, DataType::Float32), desc(kDnnl, "c", {4}, DataType::Float32));
  Tensor& f = *floats.tensor;
  f.m_current_device = kGna2;
  expect_runtime_error([&] { f.on_device(kDnnl); }, "tensor [x]: not support gna2 data_type\nrunner/tensor:165");
  f.m_current_device = kDnnl;
  expect_runtime_error([&] { f.on_device(kGna2); }, "tensor [x]: not support gna2 data_type\nrunner/tensor:179");
  // A failed conversion leaves the current set unchanged, so the target is not marked as valid.
  EXPECT_EQ(f.m_current_device, kDnnl);

  // NONE and the combined value 3 are turned away up front, while a value outside the two device
  // bits, such as 4, gets past that check and ends in a different error.
  expect_runtime_error([&] { f.on_device(DeviceType::NONE); },
                       "tensor [x]: not supported device type\nrunner/tensor:146");
  expect_runtime_error([&] { f.on_device(kBoth); }, "tensor [x]: not supported device type\nrunner/tensor:146");
  expect_runtime_error([&] { f.on_device(static_cast<DeviceType>(4)); },
                       "tensor [x]: should not arrive here\nrunner/tensor:183");
}

TEST(TensorConversion, SingleDeviceTensorWithOverwrittenCurrentSetDoesNotConvert) {
  // The host may store any current set; the missing copy must not be read.
  std::vector<std::uint8_t> pool(256);
  Tensor accel_only("a", desc(kGna2, "c", {4}, DataType::Int16), pool.data(), DeviceTensor{}, nullptr);
  accel_only.m_current_device = kDnnl;
  expect_runtime_error([&] { accel_only.on_device(kGna2); }, "tensor [a]: no buffer on DNNL\nrunner/tensor:156");
  Tensor cpu_only("c", DeviceTensor{}, nullptr, desc(kDnnl, "c", {4}, DataType::Float32), pool.data());
  cpu_only.m_current_device = kGna2;
  // The absent GNA2 descriptor is default-constructed with data type NONE, so the conversion stops
  // at the type check before it could read through the null pointer.
  expect_runtime_error([&] { cpu_only.on_device(kDnnl); },
                       "tensor [c]: not support gna2 data_type\nrunner/tensor:165");
}

TEST(TensorConstruction, GetDeviceTensor) {
  DualTensor t(desc(kGna2, "c", {2}, DataType::Int16), desc(kDnnl, "c", {2}, DataType::Float32));
  // Comparing addresses checks that the call returns a reference to the tensor's own descriptor
  // and not to a copy.
  EXPECT_EQ(&t.tensor->get_device_tensor(kGna2), &t.tensor->m_gna2_tensor);
  EXPECT_EQ(&t.tensor->get_device_tensor(kDnnl), &t.tensor->m_dnnl_tensor);
  for (DeviceType bad : {DeviceType::NONE, kBoth}) {
    try {
      t.tensor->get_device_tensor(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // This error is a plain std::invalid_argument, so its text ends without a file:line site.
      EXPECT_EQ(std::string(e.what()), "tensor [x]: not supported device type");
    }
  }
}

// One row of the rejection table. Descriptors that contradict each other mostly raise
// std::invalid_argument with bare text; the rows marked runtime_exception expect RuntimeException,
// whose text ends in a site.
struct RejectCase {
  const char* what;
  DeviceTensor gna2;
  DeviceTensor dnnl;
  bool runtime_exception;  // otherwise std::invalid_argument
  std::string text;
};

TEST(TensorConstruction, Rejections) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // These two descriptors have a tag whose length differs from the rank: two letters for three
  // dimensions, and three letters for two.
  DeviceTensor short_tag = desc(kGna2, "nt", {1, 2, 3}, DataType::Int16);
  DeviceTensor short_cpu_tag = desc(kDnnl, "ntf", {1, 2}, DataType::Float32);
  // Several rows isolate one check. NaN differs even from itself, so equal NaN scales still fail.
  // With "tt" against "tc" the accelerator's letters are all found on the CPU, so the reverse
  // lookup of c must fail. The shapes {2, 3} look equal, but "tc" and "ct" assign the sizes to
  // different letters. The last two rows agree in letters and sizes and fail later, on the stride
  // table and the rank limit.
  const RejectCase cases[] = {
      {"gna2 tag length", short_tag, desc(kDnnl, "ntc", {1, 2, 3}, DataType::Float32), false,
       "tensor [x]: gna2.shape and gna2.layout_tag size not matched"},
      {"dnnl tag length", desc(kGna2, "nt", {1, 2}, DataType::Int16), short_cpu_tag, false,
       "tensor [x]: dnnl.shape and dnnl.layout_tag size not matched"},
      {"no device", DeviceTensor{}, DeviceTensor{}, true, "tensor [x]: empty tensor on devices\nrunner/tensor:35"},
      {"scale differs", desc(kGna2, "c", {2}, DataType::Int16, 2.0f), desc(kDnnl, "c", {2}, DataType::Float32, 4.0f),
       false, "tensor [x]: scale factor not matched"},
      {"NaN scale never matches", desc(kGna2, "c", {2}, DataType::Int16, nan),
       desc(kDnnl, "c", {2}, DataType::Float32, nan), false, "tensor [x]: scale factor not matched"},
      {"ranks differ", desc(kGna2, "tc", {2, 2}, DataType::Int16), desc(kDnnl, "c", {2}, DataType::Float32), false,
       "tensor [x]: layout_tag sizes not matched"},
      {"letter missing on the CPU", desc(kGna2, "ntfc", {1, 2, 3, 4}, DataType::Int16),
       desc(kDnnl, "ntfx", {1, 2, 3, 4}, DataType::Float32), false, "tensor [x]: layout_tag not matched"},
      {"repeated accelerator letter hides a CPU letter", desc(kGna2, "tt", {2, 2}, DataType::Int16),
       desc(kDnnl, "tc", {2, 100}, DataType::Float32), false, "tensor [x]: layout_tag not matched"},
      {"sizes differ", desc(kGna2, "tc", {2, 3}, DataType::Int16), desc(kDnnl, "ct", {2, 3}, DataType::Float32),
       false, "tensor [x]: shape not matched"},
      {"letter repeated on both sides", desc(kGna2, "ntt", {1, 2, 2}, DataType::Int16),
       desc(kDnnl, "ntt", {1, 2, 2}, DataType::Float32), true,
       "tensor [x]: not matched m_gna2_to_dnnl_strides size\nrunner/tensor:97"},
      {"five dimensions on both", desc(kGna2, "abcde", {1, 1, 1, 1, 2}, DataType::Int16),
       desc(kDnnl, "abcde", {1, 1, 1, 1, 2}, DataType::Float32), true,
       "tensor [x]: only supports shape.size() <= 4\nrunner/tensor:116"},
  };
  std::vector<std::uint8_t> pool(1024);
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Both copies can share one buffer here because construction is expected to throw before any
      // data is converted.
      Tensor("x", c.gna2, pool.data(), c.dnnl, pool.data());
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeException& e) {
      // Which handler runs shows the type thrown, and the flag must agree with it; a matching text
      // under the wrong type still fails.
      EXPECT_TRUE(c.runtime_exception);
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.runtime_exception);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(TensorConstruction, FloatAcceleratorCopyIsAccepted) {
  const DualTensor t(desc(kGna2, "c", {2}, DataType::Float32), desc(kDnnl, "c", {2}, DataType::Float32));
  EXPECT_EQ(t.tensor->m_current_device, kBoth);
}
