// .npy files are what the quorvex tool feeds to tensors: outside input. Any
// bytes must parse to an array or fail with npy::Error (no other exception,
// no sanitizer report); an array that parses must serialise to an image that
// parses back to the same array, and that image must serialise to itself.
#include "npy.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using quorvex::npy::Array;

bool same(const Array& a, const Array& b) {
  return a.dtype == b.dtype && a.shape == b.shape && a.data == b.data;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_npy: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Array array;
  try {
    array = quorvex::npy::parse(data, size);
  } catch (const quorvex::npy::Error&) {
    return 0;
  }
  if (array.data.size() != array.element_count() * quorvex::npy::item_size(array.dtype)) {
    fail("the data part does not hold the shape's elements");
  }
  (void)quorvex::npy::shape_text(array.shape);
  const std::vector<std::uint8_t> image = quorvex::npy::serialize(array);
  Array again;
  try {
    again = quorvex::npy::parse(image.data(), image.size());
  } catch (const quorvex::npy::Error&) {
    fail("a serialised array does not parse");
  }
  if (!same(array, again)) fail("a serialised array parses to another array");
  if (quorvex::npy::serialize(again) != image) fail("serialising is not stable");
  return 0;
}
