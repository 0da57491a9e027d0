// Core value types: descriptor byte sizes, device bit set and exception texts.
#include <quorvex/types.h>

#include "common/error_site.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quorvex;

namespace {

constexpr DeviceType kNone = DeviceType::NONE;
constexpr DeviceType kGna2 = DeviceType::GNA2;
constexpr DeviceType kDnnl = DeviceType::DNNL;
constexpr DeviceType kBoth = static_cast<DeviceType>(3);

// When error is set, the call must throw and expected is ignored.
struct BytesCase {
  const char* what;
  std::vector<std::int32_t> shape;
  DataType type;
  DeviceType device;
  int expected;        // when error is empty
  std::string error;   // full what() of the std::invalid_argument
};

// The table is a function-local static, built on the first call, and the returned reference stays
// valid for the rest of the program.
const std::vector<BytesCase>& bytes_cases() {
  // Bytes are the product of the dimensions and the element size, rounded up to a multiple of 64
  // for exactly GNA2: ten 8-byte segments give 80 on DNNL and 128 on GNA2. Raw bytes must fit 32
  // unsigned bits and the final size a signed int. So 0x7FFFFFFF int16 values pass the first limit
  // with 4294967294 and fail the second, and 0x3FFFFFE1 values give 0x7FFFFFC2, which fits on DNNL
  // but rounds up to 2147483648 on GNA2.
  static const std::vector<BytesCase> cases = {
      {"empty shape ignores data type", {}, DataType::NONE, kGna2, 0, ""},
      {"empty shape on DNNL", {}, DataType::NONE, kDnnl, 0, ""},
      {"zero dimension", {4, 0, 3}, DataType::Int16, kGna2, 0, ""},
      {"one int16 on DNNL", {1, 1, 1, 1}, DataType::Int16, kDnnl, 2, ""},
      {"one int16 on GNA2 rounds to 64", {1, 1, 1, 1}, DataType::Int16, kGna2, 64, ""},
      {"pwl segments on DNNL", {10}, DataType::PwlSegment, kDnnl, 80, ""},
      {"pwl segments on GNA2", {10}, DataType::PwlSegment, kGna2, 128, ""},
      {"float32", {3, 5}, DataType::Float32, kDnnl, 60, ""},
      {"int32 multiple of 64 stays", {16}, DataType::Int32, kGna2, 64, ""},
      {"device 0 does not round", {1}, DataType::Int16, kNone, 2, ""},
      {"device 3 does not round", {1}, DataType::Int16, kBoth, 2, ""},
      {"even number of negative dims", {-2, -3}, DataType::Int16, kGna2, 64, ""},
      {"no data type", {2}, DataType::NONE, kDnnl, 0, "device tensor: not supported data type"},
      {"unknown data type", {2}, static_cast<DataType>(9), kGna2, 0, "device tensor: not supported data type"},
      {"odd number of negative dims", {-1, 4}, DataType::Int16, kDnnl, 0, "device tensor: raw_bytes overflow-8"},
      {"raw bytes 2^32", {0x40000000}, DataType::Int32, kDnnl, 0, "device tensor: raw_bytes overflow4294967296"},
      {"largest raw bytes fail tensor bytes on DNNL", {0x7FFFFFFF}, DataType::Int16, kDnnl, 0,
       "device tensor: tensor_bytes overflow4294967294"},
      {"largest raw bytes fail tensor bytes on GNA2", {0x7FFFFFFF}, DataType::Int16, kGna2, 0,
       "device tensor: tensor_bytes overflow4294967296"},
      {"0x7FFFFFC0 on DNNL", {0x3FFFFFE0}, DataType::Int16, kDnnl, 0x7FFFFFC0, ""},
      {"0x7FFFFFC0 on GNA2", {0x3FFFFFE0}, DataType::Int16, kGna2, 0x7FFFFFC0, ""},
      {"0x7FFFFFC2 on DNNL", {0x3FFFFFE1}, DataType::Int16, kDnnl, 0x7FFFFFC2, ""},
      {"0x7FFFFFC2 rounds past the limit on GNA2", {0x3FFFFFE1}, DataType::Int16, kGna2, 0,
       "device tensor: tensor_bytes overflow2147483648"},
      {"0x7FFFFFFE on DNNL", {0x3FFFFFFF}, DataType::Int16, kDnnl, 0x7FFFFFFE, ""},
      {"0x7FFFFFFE rounds past the limit on GNA2", {0x3FFFFFFF}, DataType::Int16, kGna2, 0,
       "device tensor: tensor_bytes overflow2147483648"},
  };
  return cases;
}

}  // namespace

// The device is taken from the argument; the descriptor's own device_type stays at its default
// throughout.
TEST(Types, CalculateBytesTable) {
  for (const BytesCase& c : bytes_cases()) {
    SCOPED_TRACE(c.what);
    DeviceTensor tensor;
    tensor.shape = c.shape;
    tensor.data_type = c.type;
    if (c.error.empty()) {
      EXPECT_EQ(tensor.calculate_bytes(c.device), c.expected);
      continue;
    }
    try {
      tensor.calculate_bytes(c.device);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // The message ends in the offending number with no space before it, as in "overflow-8" for
      // {-1, 4} int16, where -1*4*2=-8.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(Types, DeviceTypeOperatorsWorkOnTheBitSet) {
  EXPECT_EQ(kGna2 | kDnnl, kBoth);
  EXPECT_EQ(kBoth & kDnnl, kDnnl);
  EXPECT_EQ(kGna2 & kDnnl, kNone);
  DeviceType set = kGna2;
  // Keeps the result of the compound assignment, to check that it yields the updated set and not
  // the old one.
  const DeviceType returned = (set |= kDnnl);
  EXPECT_EQ(set, kBoth);
  EXPECT_EQ(returned, kBoth);
}

// An offset of -1 marks a descriptor that has no place yet, since 0 would be a usable offset.
TEST(Types, DefaultDescriptorHasNoData) {
  const DeviceTensor tensor;
  EXPECT_EQ(tensor.device_type, kNone);
  EXPECT_EQ(tensor.data_type, DataType::NONE);
  EXPECT_EQ(tensor.offset, -1);
  EXPECT_EQ(tensor.raw_bytes, 0);
  EXPECT_EQ(tensor.tensor_bytes, 0);
}

// The site is passed as a literal name and number, so the expected text does not depend on where
// this test stands in its source.
TEST(RuntimeExceptionText, StreamedTextThenFileAndLine) {
  const std::string name = "x";
  RuntimeException e = QV_RUNTIME_ERROR("runner/runtime", 320) << "tensor [" << name << "]: " << "not exists";
  EXPECT_EQ(std::string(e.what()), "tensor [x]: not exists\nrunner/runtime:320");
}

// The site is added to streamed text, and a negative line is printed as it is. With an empty
// message and nothing streamed, what() stays empty and shows no site.
TEST(RuntimeExceptionText, NegativeLineAndEmptyStream) {
  RuntimeException negative = RuntimeException("f", -7, "") << "m";
  EXPECT_EQ(std::string(negative.what()), "m\nf:-7");
  const RuntimeException silent("f", 1, "");
  EXPECT_EQ(std::string(silent.what()), "");
}

// The constructor's message fills the stream but leaves the write position at its start. "XY"
// therefore replaces "ab" of "abcdef" and the tail "cdef" remains.
TEST(RuntimeExceptionText, ConstructorMessageIsOverwrittenByLaterText) {
  RuntimeException e("f", 1, "abcdef");
  e << "XY";
  EXPECT_EQ(std::string(e.what()), "XYcdef\nf:1");
}

// Copies write to one common stream, so "b" also reaches the copy taken before it. The first call
// of what() fixes the text of that one object, and the order of the calls below therefore matters.
TEST(RuntimeExceptionText, CopiesShareTheStreamUntilWhatCaches) {
  RuntimeException original("f", 2, "");
  original << "a";
  RuntimeException before = original;
  original << "b";
  RuntimeException after = original;
  EXPECT_EQ(std::string(before.what()), "ab\nf:2");

  // `before` has cached its text; more text reaches the others but not it.
  after << "c";
  EXPECT_EQ(std::string(before.what()), "ab\nf:2");
  EXPECT_EQ(std::string(original.what()), "abc\nf:2");
  // The original has already cached "abc" here, and the copy takes that cache along, so the later
  // "d" does not show in it.
  const RuntimeException cached_copy = original;
  original << "d";
  EXPECT_EQ(std::string(cached_copy.what()), "abc\nf:2");
}

// Throwing copies the streamed exception into the exception object, and the text and site must
// survive that copy.
TEST(RuntimeExceptionText, ThrownCopyKeepsTheText) {
  try {
    throw QV_RUNTIME_ERROR("runner/tensor", 35) << "tensor [t]: " << std::string("empty tensor on devices");
  } catch (const RuntimeException& e) {
    EXPECT_EQ(std::string(e.what()), "tensor [t]: empty tensor on devices\nrunner/tensor:35");
  }
}

namespace {
// The error is raised in a named function because the message includes the signature of the
// function that raises it.
void raise_pwl_error() { throw QV_PWL_ERROR("pwl/pwl", 141) << "Failed to converge in pivot_search!"; }
}  // namespace

// Compilers spell a signature differently, so the test checks the prefix, the function name and
// the ending instead of the whole text. The message is last: this exception type appends no
// file:line site.
TEST(PwlRuntimeExceptionText, TextAloneWithSignaturePrefix) {
  try {
    raise_pwl_error();
    FAIL() << "no exception";
  } catch (const pwl::RuntimeException& e) {
    const std::string text = e.what();
    const std::string prefix = "[RAVIverer] in function ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_NE(text.find("raise_pwl_error"), std::string::npos);
    const std::string suffix = ": Failed to converge in pivot_search!";
    // Stops the test if the text is too short, since the unsigned subtraction below would
    // otherwise wrap around.
    ASSERT_GE(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  }
}

// Built without the macro, the exception has no signature prefix. As with the other type, streamed
// text overwrites the constructor's message from the start, so "X" turns "abcd" into "Xbcd".
TEST(PwlRuntimeExceptionText, NumbersAndSharedStream) {
  pwl::RuntimeException e("f", 3, "");
  char buffer[] = "buf";
  e << "n=" << -4 << " u=" << 4000000000u << " " << buffer << std::string("!");
  const pwl::RuntimeException copy = e;
  EXPECT_EQ(std::string(copy.what()), "n=-4 u=4000000000 buf!");
  pwl::RuntimeException seeded("f", 3, "abcd");
  seeded << "X";
  EXPECT_EQ(std::string(seeded.what()), "Xbcd");
}
