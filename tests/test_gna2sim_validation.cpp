// Model creation: every record fault gives an error status and the model
// error that names it. Each case breaks one thing in an otherwise valid
// model of four operations (convolution, affine, copy, transpose).
#include <gna2sim/gna2_api.h>
#include <gna2sim/gna2sim_control.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Each test lays a small valid model out in one device block, hands it to Gna2ModelCreate and
// checks the status and the recorded model error. The fixture opens the simulated device and
// allocates the block, ValidModel places its operands there, and a row of kCases then makes one
// change before creation. The operations point into their Records, so a changed tensor, shape or
// parameter reaches the library without rebuilding anything. Expected errors are plain
// Gna2ModelError values that expect_model_error compares field by field. Further tests cover the
// unbroken model, faults of the model or device itself, and an operand in a freed block.
constexpr uint32_t kPoolBytes = 8192;

// Backing storage for one operation. A Gna2Operation holds pointers to its operand list and
// parameters, so what they point at has to live here for as long as the operation is used. Copying
// or moving a Records after make would leave the operation pointing into the old object.
struct Records {
  Gna2Tensor tensors[5]{};
  const Gna2Tensor* operands[5]{};
  Gna2Shape shape{};
  int32_t bias_mode = 0;
  void* parameters[2]{};

  // Fills the first operand_count operand pointers and leaves the rest null. Both parameter slots
  // are set whatever parameter_count says, and the count alone tells the library how many to read.
  // Raising the transpose's count from 0 to 1 therefore breaks only the count, because the slot
  // behind it is not null.
  Gna2Operation make(Gna2OperationType type, uint32_t operand_count, uint32_t parameter_count) {
    for (uint32_t i = 0; i < operand_count; ++i) operands[i] = &tensors[i];
    parameters[0] = &shape;
    parameters[1] = &bias_mode;
    return Gna2Operation{type, operands, operand_count, parameters, parameter_count};
  }
};

// Four valid operations over one device block. The convolution reads 8
// values with 4 filters of 2 taps (7 positions) through a 2-segment PWL.
struct ValidModel {
  // The operations share the input at offset 0, and the affine reuses the filter and bias areas as
  // its weights and biases, which is fine because these are only read. Every output has a region
  // of its own, at 1024, 5120, 6144 and 7168, so no output overlaps another operand until a case
  // moves it.
  explicit ValidModel(uint8_t* pool) : pool(pool) {
    Records& conv = records[0];
    conv.tensors[0] = Gna2TensorInit2D(1, 8, Gna2DataTypeInt16, pool);
    // Stride 1 gives (8 - 2) / 1 + 1 = 7 positions for each of the 4 filters. At 2 bytes a value
    // the output takes 1 * 7 * 4 * 2 = 56 bytes, from offset 1024 to 1080, well clear of the
    // filters at 2048.
    conv.tensors[1] = Gna2TensorInit3D(1, 7, 4, Gna2DataTypeInt16, pool + 1024);
    conv.tensors[2] = Gna2TensorInit2D(4, 2, Gna2DataTypeInt16, pool + 2048);
    conv.tensors[3] = Gna2TensorInit1D(4, Gna2DataTypeInt32, pool + 3072);
    conv.tensors[4] = Gna2TensorInitActivation(2, reinterpret_cast<Gna2PwlSegment*>(pool + 4096));
    conv.shape = Gna2ShapeInit1D(1);
    operations[0] = conv.make(Gna2OperationTypeConvolution, 5, 2);

    Records& affine = records[1];
    affine.tensors[0] = Gna2TensorInit2D(4, 1, Gna2DataTypeInt16, pool);
    affine.tensors[1] = Gna2TensorInit2D(4, 1, Gna2DataTypeInt32, pool + 5120);
    affine.tensors[2] = Gna2TensorInit1D(4, Gna2DataTypeInt16, pool + 2048);
    affine.tensors[3] = Gna2TensorInit1D(4, Gna2DataTypeInt32, pool + 3072);
    // With no activation the affine output is declared as 32 bits, unlike the convolution's 16-bit
    // output behind its PWL. The table's two PWL cases check that pairing on the convolution.
    affine.tensors[4] = Gna2TensorInitDisabled();
    operations[1] = affine.make(Gna2OperationTypeElementWiseAffine, 5, 0);

    Records& copy = records[2];
    copy.tensors[0] = Gna2TensorInit2D(1, 8, Gna2DataTypeInt16, pool);
    // The output is wider than the 8 columns copied. A copy shape of 9 columns thus exceeds the
    // input alone, so that case has a single cause.
    copy.tensors[1] = Gna2TensorInit2D(1, 16, Gna2DataTypeInt16, pool + 6144);
    copy.shape = Gna2ShapeInit2D(1, 8);
    operations[2] = copy.make(Gna2OperationTypeCopy, 2, 1);

    Records& transpose = records[3];
    transpose.tensors[0] = Gna2TensorInit2D(2, 4, Gna2DataTypeInt16, pool);
    transpose.tensors[1] = Gna2TensorInit2D(4, 2, Gna2DataTypeInt16, pool + 7168);
    operations[3] = transpose.make(Gna2OperationTypeTranspose, 2, 0);
  }

  // The result borrows the operations array, so it must not outlive this object. Changes made to
  // the operations after the call are still seen through it.
  Gna2Model model() { return Gna2Model{4, operations}; }

  uint8_t* pool;
  Records records[4];
  Gna2Operation operations[4];
};

// One row of the fault table: how to spoil a fresh ValidModel and the error that must come back.
struct Case {
  // Becomes part of the generated test name, so it has to be unique and made of characters
  // GoogleTest accepts there.
  const char* name;
  // Runs once the pool is allocated, which lets a row compute addresses from m.pool that are
  // unknown when the table is built. Counts, types and array pointers are changed in m.operations,
  // which holds its own copy of them; tensors and parameter values are changed in m.records.
  std::function<void(ValidModel&)> breaks;
  Gna2ModelError expected;
};

// Builds an expected error in the order item, operation, operand, parameter, dimension. An index
// of -1 says that this level does not apply: a bad stride has operand -1 and parameter 0, a bad
// tensor has an operand index and parameter -1.
Gna2ModelError error(Gna2ItemType item, int32_t operation, int32_t operand, int32_t parameter,
                     int32_t dimension, Gna2ErrorType reason, int64_t value) {
  return Gna2ModelError{{item, operation, operand, parameter, dimension}, reason, value};
}

int64_t address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Ordinary static memory that the device did not allocate. At 128 bytes it is larger than the 16
// the input needs, so only its location is at fault, and its fixed address can be written into the
// table.
int16_t g_host_array[64];

// The expected value is usually the offending number itself, but for a tensor that runs past the
// block it is the tensor's size in bytes. Filters take 4 * 2 * 2 = 16 bytes and only 8 remain;
// 1000 PWL segments of 8 bytes take 8000 from offset 4096. Where two records disagree, the row
// fixes which one is blamed: stride 2 gives (8 - 2) / 2 + 1 = 4 positions, yet the error names the
// output's 7. An output moved to 2040 ends at 2096 and so covers the filters at 2048.
const Case kCases[] = {
    {"UnknownOperationType", [](ValidModel& m) { m.operations[0].Type = Gna2OperationTypeGmm; },
     error(Gna2ItemTypeOperationType, 0, -1, -1, -1, Gna2ErrorTypeNotInSet, 5)},
    {"TooFewOperands", [](ValidModel& m) { m.operations[0].NumberOfOperands = 3; },
     error(Gna2ItemTypeOperationNumberOfOperands, 0, -1, -1, -1, Gna2ErrorTypeBelowRange, 3)},
    {"TooManyOperands", [](ValidModel& m) { m.operations[2].NumberOfOperands = 3; },
     error(Gna2ItemTypeOperationNumberOfOperands, 2, -1, -1, -1, Gna2ErrorTypeAboveRange, 3)},
    {"NullOperandArray", [](ValidModel& m) { m.operations[1].Operands = nullptr; },
     error(Gna2ItemTypeOperationOperands, 1, -1, -1, -1, Gna2ErrorTypeNullNotAllowed, 0)},
    {"NoStrideParameter", [](ValidModel& m) { m.operations[0].NumberOfParameters = 0; },
     error(Gna2ItemTypeOperationNumberOfParameters, 0, -1, -1, -1, Gna2ErrorTypeBelowRange, 0)},
    {"TransposeWithParameter", [](ValidModel& m) { m.operations[3].NumberOfParameters = 1; },
     error(Gna2ItemTypeOperationNumberOfParameters, 3, -1, -1, -1, Gna2ErrorTypeAboveRange, 1)},
    {"NullParameterArray", [](ValidModel& m) { m.operations[2].Parameters = nullptr; },
     error(Gna2ItemTypeOperationParameters, 2, -1, -1, -1, Gna2ErrorTypeNullNotAllowed, 0)},
    {"NullInputOperand", [](ValidModel& m) { m.records[0].operands[0] = nullptr; },
     error(Gna2ItemTypeOperationOperands, 0, 0, -1, -1, Gna2ErrorTypeNullNotAllowed, 0)},
    {"DisabledFilters", [](ValidModel& m) { m.records[0].tensors[2].Mode = Gna2TensorModeDisabled; },
     error(Gna2ItemTypeOperandMode, 0, 2, -1, -1, Gna2ErrorTypeNotEqual, 1)},
    {"InputOf32Bits", [](ValidModel& m) { m.records[0].tensors[0].Type = Gna2DataTypeInt32; },
     error(Gna2ItemTypeOperandType, 0, 0, -1, -1, Gna2ErrorTypeNotInSet, 5)},
    {"InputRank3", [](ValidModel& m) { m.records[0].tensors[0].Shape.NumberOfDimensions = 3; },
     error(Gna2ItemTypeShapeNumberOfDimensions, 0, 0, -1, -1, Gna2ErrorTypeNotEqual, 3)},
    {"InputOfTwoRows", [](ValidModel& m) { m.records[0].tensors[0].Shape.Dimensions[0] = 2; },
     error(Gna2ItemTypeShapeDimensions, 0, 0, -1, 0, Gna2ErrorTypeNotEqual, 2)},
    {"ZeroOutputPositions", [](ValidModel& m) { m.records[0].tensors[1].Shape.Dimensions[1] = 0; },
     error(Gna2ItemTypeShapeDimensions, 0, 1, -1, 1, Gna2ErrorTypeNotGtZero, 0)},
    {"NullInputData", [](ValidModel& m) { m.records[0].tensors[0].Data = nullptr; },
     error(Gna2ItemTypeOperandData, 0, 0, -1, -1, Gna2ErrorTypeNullNotAllowed, 0)},
    {"MisalignedBiases", [](ValidModel& m) { m.records[0].tensors[3].Data = m.pool + 3074; },
     error(Gna2ItemTypeOperandData, 0, 3, -1, -1, Gna2ErrorTypeNotAligned, 0)},
    {"InputOutsideDeviceMemory", [](ValidModel& m) { m.records[0].tensors[0].Data = g_host_array; },
     error(Gna2ItemTypeOperandData, 0, 0, -1, -1, Gna2ErrorTypeArgumentInvalid, address(g_host_array))},
    {"FiltersPastTheBlockEnd", [](ValidModel& m) { m.records[0].tensors[2].Data = m.pool + kPoolBytes - 8; },
     error(Gna2ItemTypeOperandData, 0, 2, -1, -1, Gna2ErrorTypeAboveRange, 16)},
    {"PwlPastTheBlockEnd", [](ValidModel& m) { m.records[0].tensors[4].Shape.Dimensions[0] = 1000; },
     error(Gna2ItemTypeOperandData, 0, 4, -1, -1, Gna2ErrorTypeAboveRange, 8000)},
    {"Output32BitsWithPwl", [](ValidModel& m) { m.records[0].tensors[1].Type = Gna2DataTypeInt32; },
     error(Gna2ItemTypeOperandType, 0, 1, -1, -1, Gna2ErrorTypeNotInSet, 5)},
    {"Output16BitsWithoutPwl", [](ValidModel& m) { m.records[0].tensors[4] = Gna2TensorInitDisabled(); },
     error(Gna2ItemTypeOperandType, 0, 1, -1, -1, Gna2ErrorTypeNotInSet, 4)},
    {"ActivationModeUnknown", [](ValidModel& m) { m.records[0].tensors[4].Mode = 7; },
     error(Gna2ItemTypeOperandMode, 0, 4, -1, -1, Gna2ErrorTypeNotInSet, 7)},
    {"ActivationOf16Bits", [](ValidModel& m) { m.records[0].tensors[4].Type = Gna2DataTypeInt16; },
     error(Gna2ItemTypeOperandType, 0, 4, -1, -1, Gna2ErrorTypeNotInSet, 4)},
    {"PwlWithoutSegments", [](ValidModel& m) { m.records[0].tensors[4].Shape.Dimensions[0] = 0; },
     error(Gna2ItemTypeShapeDimensions, 0, 4, -1, 0, Gna2ErrorTypeNotGtZero, 0)},
    {"NullStride", [](ValidModel& m) { m.records[0].parameters[0] = nullptr; },
     error(Gna2ItemTypeParameter, 0, -1, 0, -1, Gna2ErrorTypeNullNotAllowed, 0)},
    {"StrideOfRank2", [](ValidModel& m) { m.records[0].shape = Gna2ShapeInit2D(1, 1); },
     error(Gna2ItemTypeShapeNumberOfDimensions, 0, -1, 0, -1, Gna2ErrorTypeNotEqual, 2)},
    {"StrideZero", [](ValidModel& m) { m.records[0].shape = Gna2ShapeInit1D(0); },
     error(Gna2ItemTypeShapeDimensions, 0, -1, 0, 0, Gna2ErrorTypeNotGtZero, 0)},
    {"BiasModeOne", [](ValidModel& m) { m.records[0].bias_mode = 1; },
     error(Gna2ItemTypeParameter, 0, -1, 1, -1, Gna2ErrorTypeNotInSet, 1)},
    {"FilterCountNotMultipleOf4", [](ValidModel& m) { m.records[0].tensors[2].Shape.Dimensions[0] = 6; },
     error(Gna2ItemTypeShapeDimensions, 0, 2, -1, 0, Gna2ErrorTypeNotMultiplicity, 6)},
    {"FilterLongerThanInput", [](ValidModel& m) { m.records[0].tensors[2].Shape.Dimensions[1] = 9; },
     error(Gna2ItemTypeShapeDimensions, 0, 2, -1, 1, Gna2ErrorTypeAboveRange, 9)},
    {"BiasCountDiffers", [](ValidModel& m) { m.records[0].tensors[3].Shape.Dimensions[0] = 8; },
     error(Gna2ItemTypeShapeDimensions, 0, 3, -1, 0, Gna2ErrorTypeNotEqual, 8)},
    {"OutputPositionsDiffer", [](ValidModel& m) { m.records[0].shape = Gna2ShapeInit1D(2); },
     error(Gna2ItemTypeShapeDimensions, 0, 1, -1, 1, Gna2ErrorTypeNotEqual, 7)},
    {"OutputOverlapsFilters", [](ValidModel& m) { m.records[0].tensors[1].Data = m.pool + 2048 - 8; },
     error(Gna2ItemTypeOperandData, 0, 1, -1, -1, Gna2ErrorTypeArgumentInvalid, 0)},
    {"AffineWeightCountDiffers", [](ValidModel& m) { m.records[1].tensors[2].Shape.Dimensions[0] = 3; },
     error(Gna2ItemTypeShapeDimensions, 1, 2, -1, 0, Gna2ErrorTypeNotEqual, 3)},
    {"AffineOutputColumnsDiffer", [](ValidModel& m) { m.records[1].tensors[1].Shape.Dimensions[1] = 2; },
     error(Gna2ItemTypeShapeDimensions, 1, 1, -1, 1, Gna2ErrorTypeNotEqual, 2)},
    {"CopyMoreColumnsThanTheInput", [](ValidModel& m) { m.records[2].shape = Gna2ShapeInit2D(1, 9); },
     error(Gna2ItemTypeShapeDimensions, 2, -1, 0, 1, Gna2ErrorTypeAboveRange, 9)},
    {"CopyMoreRowsThanTheOutput", [](ValidModel& m) { m.records[2].shape = Gna2ShapeInit2D(2, 8); },
     error(Gna2ItemTypeShapeDimensions, 2, -1, 0, 0, Gna2ErrorTypeAboveRange, 2)},
    {"CopyOfMixedTypes", [](ValidModel& m) { m.records[2].tensors[1].Type = Gna2DataTypeInt32; },
     error(Gna2ItemTypeOperandType, 2, 1, -1, -1, Gna2ErrorTypeNotEqual, 5)},
    {"TransposeOutputNotSwapped", [](ValidModel& m) { m.records[3].tensors[1].Shape = Gna2ShapeInit2D(2, 4); },
     error(Gna2ItemTypeShapeDimensions, 3, 1, -1, 0, Gna2ErrorTypeNotEqual, 2)},
    {"TransposeInPlace", [](ValidModel& m) { m.records[3].tensors[1].Data = m.pool; },
     error(Gna2ItemTypeOperandData, 3, 1, -1, -1, Gna2ErrorTypeArgumentInvalid, 0)},
};

// Serves both TEST_P and TEST_F. Only the TEST_P body may call GetParam, since the plain tests
// have no parameter.
class Gna2SimValidation : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Starts from a clean simulator, so that the live_models checks count only what the current
    // test creates. A failed ASSERT below skips the test body, and pool is then never used while
    // null.
    gna2sim::reset();
    ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
    uint32_t granted = 0;
    void* memory = nullptr;
    ASSERT_EQ(Gna2MemoryAlloc(kPoolBytes, &granted, &memory), Gna2StatusSuccess);
    pool = static_cast<uint8_t*>(memory);
  }
  // Tests leave their block, and the accepted model, for this reset to clear.
  void TearDown() override { gna2sim::reset(); }

  uint8_t* pool = nullptr;
};

// Must run before another model creation or a device close, because it asks the library for its
// last error. A failing ASSERT leaves only this helper, and the calling test carries on.
void expect_model_error(const Gna2ModelError& expected) {
  Gna2ModelError actual{};
  ASSERT_EQ(Gna2ModelGetLastError(&actual), Gna2StatusSuccess);
  EXPECT_EQ(actual.Source.Type, expected.Source.Type);
  EXPECT_EQ(actual.Source.OperationIndex, expected.Source.OperationIndex);
  EXPECT_EQ(actual.Source.OperandIndex, expected.Source.OperandIndex);
  EXPECT_EQ(actual.Source.ParameterIndex, expected.Source.ParameterIndex);
  EXPECT_EQ(actual.Source.ShapeDimensionIndex, expected.Source.ShapeDimensionIndex);
  EXPECT_EQ(actual.Reason, expected.Reason);
  // Addresses of device blocks vary: a value of 0 in the table means "any".
  if (expected.Value != 0 || expected.Reason == Gna2ErrorTypeNotGtZero) {
    // A NotGtZero error is compared even at 0, because 0 is then the offending value. StrideZero
    // gets here with 0, while NullStride skips the comparison.
    EXPECT_EQ(actual.Value, expected.Value);
  }
}

// Guards the whole table: if the base model were rejected, a broken case could fail for a reason
// other than its own change.
TEST_F(Gna2SimValidation, TheUnbrokenModelIsAccepted) {
  ValidModel valid(pool);
  const Gna2Model model = valid.model();
  uint32_t id = 0;
  ASSERT_EQ(Gna2ModelCreate(0, &model, &id), Gna2StatusSuccess);
  EXPECT_EQ(gna2sim::live_models(), 1u);
}

TEST_P(Gna2SimValidation, BrokenRecordGivesItsModelError) {
  ValidModel broken(pool);
  GetParam().breaks(broken);
  const Gna2Model model = broken.model();
  // A recognisable start value, which shows that a failed creation leaves the caller's id
  // untouched.
  uint32_t id = 12345;
  EXPECT_EQ(Gna2ModelCreate(0, &model, &id), Gna2StatusModelConfigurationInvalid);
  EXPECT_EQ(id, 12345u);
  EXPECT_EQ(gna2sim::live_models(), 0u);
  expect_model_error(GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, Gna2SimValidation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// These faults lie above any single operation, so every index is -1. The order matters: the device
// is closed near the end, and the checks before it need it open.
TEST_F(Gna2SimValidation, ModelLevelFaults) {
  uint32_t id = 0;
  const Gna2Model none{0, nullptr};
  EXPECT_EQ(Gna2ModelCreate(0, &none, &id), Gna2StatusModelConfigurationInvalid);
  expect_model_error(error(Gna2ItemTypeModelNumberOfOperations, -1, -1, -1, -1, Gna2ErrorTypeNotGtZero, 0));
  const Gna2Model null_operations{2, nullptr};
  EXPECT_EQ(Gna2ModelCreate(0, &null_operations, &id), Gna2StatusModelConfigurationInvalid);
  expect_model_error(error(Gna2ItemTypeModelOperations, -1, -1, -1, -1, Gna2ErrorTypeNullNotAllowed, 0));
  // A null model gets its own status instead of the configuration one, but still records a model
  // error, with no item named.
  EXPECT_EQ(Gna2ModelCreate(0, nullptr, &id), Gna2StatusNullArgumentNotAllowed);
  expect_model_error(error(Gna2ItemTypeNone, -1, -1, -1, -1, Gna2ErrorTypeNullNotAllowed, 0));

  ValidModel valid(pool);
  const Gna2Model model = valid.model();
  EXPECT_EQ(Gna2ModelCreate(1, &model, &id), Gna2StatusDeviceNotAvailable);
  ASSERT_EQ(Gna2DeviceClose(0), Gna2StatusSuccess);
  EXPECT_EQ(Gna2ModelCreate(0, &model, &id), Gna2StatusDeviceClosed);
  Gna2ModelError ignored{};
  // With the device closed the query itself must fail, so there is no model error left to compare.
  EXPECT_LT(Gna2ModelGetLastError(&ignored), 0);
}

TEST_F(Gna2SimValidation, OperandInAFreedBlockIsOutsideDeviceMemory) {
  uint32_t granted = 0;
  void* other = nullptr;
  ASSERT_EQ(Gna2MemoryAlloc(4096, &granted, &other), Gna2StatusSuccess);
  ValidModel valid(pool);
  valid.records[2].tensors[1].Data = other;
  // Only the address is kept, and nothing here reads through it after the free. The main pool
  // stays allocated, which leaves the copy's output as the one operand outside device memory.
  ASSERT_EQ(Gna2MemoryFree(other), Gna2StatusSuccess);
  const Gna2Model model = valid.model();
  uint32_t id = 0;
  EXPECT_EQ(Gna2ModelCreate(0, &model, &id), Gna2StatusModelConfigurationInvalid);
  expect_model_error(error(Gna2ItemTypeOperandData, 2, 1, -1, -1, Gna2ErrorTypeArgumentInvalid, 0));
}

}  // namespace
