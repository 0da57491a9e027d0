// Core value types: descriptor byte sizes and exception texts.
#include <quorvex/types.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorvex;

TEST(Types, PlaceholderCalculateBytes) {
  DeviceTensor t;
  t.shape = {1, 1, 1, 1};
  t.data_type = DataType::Int16;
  EXPECT_EQ(t.calculate_bytes(DeviceType::DNNL), 2);
  EXPECT_EQ(t.calculate_bytes(DeviceType::GNA2), 64);
}
