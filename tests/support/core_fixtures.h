// Small helpers shared by the core suites: descriptors sized the way a host
// sizes them, and an exact check of an exception's text.
#pragma once

#include <quorvex/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace test {

// A complete descriptor whose raw_bytes and tensor_bytes come from calculate_bytes.
inline DeviceTensor descriptor(DeviceType device, const std::string& tag, std::vector<std::int32_t> shape,
                               DataType type, std::int32_t offset = 0, float scale = 1.0f) {
  DeviceTensor t;
  t.device_type = device;
  t.shape = std::move(shape);
  t.data_type = type;
  t.layout_tag.assign(tag.begin(), tag.end());
  t.scale_factor = scale;
  t.raw_bytes = t.calculate_bytes(DeviceType::DNNL);
  t.tensor_bytes = t.calculate_bytes(device);
  t.offset = offset;
  return t;
}

// `action` must throw an Exception whose what() is exactly `text`.
template <class Exception>
void expect_error(const std::function<void()>& action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

}  // namespace test
}  // namespace quorvex
