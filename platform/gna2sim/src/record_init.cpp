// Record initialisers: pure functions that fill tensor and shape records.
#include <gna2sim/gna2_api.h>

#include "sim_state.h"

#include <cstring>

namespace {
using gna2sim::ApiFunction;
using gna2sim::count_call;

// The tensor initialisers below all build their record here: each packs its sizes into a local
// array and passes the matching count. The record is returned by value and keeps the data pointer
// as given, so the buffer stays the caller's. Callers must keep dims within the capacity of
// Shape.Dimensions.
Gna2Tensor make_tensor(uint32_t dims, const uint32_t* sizes, Gna2DataType type, void* data) {
  Gna2Tensor t;
  // Dimensions past dims and fields not assigned below stay zero: sizes 3 and 5 with dims 2 give
  // 3, 5, then zeros.
  std::memset(&t, 0, sizeof t);
  t.Shape.NumberOfDimensions = dims;
  for (uint32_t i = 0; i < dims; ++i) t.Shape.Dimensions[i] = sizes[i];
  t.Mode = Gna2TensorModeDefault;
  t.Type = type;
  t.Data = data;
  return t;
}
}  // namespace

extern "C" {

Gna2Tensor Gna2TensorInit1D(uint32_t x, Gna2DataType type, void* data) {
  count_call(ApiFunction::TensorInit1D);
  const uint32_t s[] = {x};
  return make_tensor(1, s, type, data);
}

Gna2Tensor Gna2TensorInit2D(uint32_t x, uint32_t y, Gna2DataType type, void* data) {
  count_call(ApiFunction::TensorInit2D);
  const uint32_t s[] = {x, y};
  return make_tensor(2, s, type, data);
}

Gna2Tensor Gna2TensorInit3D(uint32_t x, uint32_t y, uint32_t z, Gna2DataType type, void* data) {
  count_call(ApiFunction::TensorInit3D);
  const uint32_t s[] = {x, y, z};
  return make_tensor(3, s, type, data);
}

Gna2Tensor Gna2TensorInitActivation(uint32_t numberOfSegments, Gna2PwlSegment* segments) {
  count_call(ApiFunction::TensorInitActivation);
  // The single dimension counts segments, not bytes.
  const uint32_t s[] = {numberOfSegments};
  return make_tensor(1, s, Gna2DataTypePwlSegment, segments);
}

Gna2Tensor Gna2TensorInitDisabled(void) {
  count_call(ApiFunction::TensorInitDisabled);
  // With dims 0 the copy loop never runs, so the null sizes pointer is not read.
  Gna2Tensor t = make_tensor(0, nullptr, Gna2DataTypeNone, nullptr);
  // Must follow make_tensor, which sets the default mode.
  t.Mode = Gna2TensorModeDisabled;
  return t;
}

Gna2Shape Gna2ShapeInit1D(uint32_t x) {
  count_call(ApiFunction::ShapeInit1D);
  Gna2Shape s;
  // Clears the dimensions beyond the first, which are not assigned below.
  std::memset(&s, 0, sizeof s);
  s.NumberOfDimensions = 1;
  s.Dimensions[0] = x;
  return s;
}

Gna2Shape Gna2ShapeInit2D(uint32_t x, uint32_t y) {
  count_call(ApiFunction::ShapeInit2D);
  Gna2Shape s;
  std::memset(&s, 0, sizeof s);
  s.NumberOfDimensions = 2;
  s.Dimensions[0] = x;
  s.Dimensions[1] = y;
  return s;
}

}  // extern "C"
