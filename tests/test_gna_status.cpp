// The readable report of a failing model creation: the status texts, the four
// lookup tables with their fallbacks, and the index lines that must never read
// outside the model.
#include "gna_device/gna_device.h"
#include "gna_device/gna_device_internal.h"

#include <quorvex/types.h>

#include <gna2sim/gna2sim_control.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace {

// The tests compare complete report texts, assembled from this prefix, the library's own status
// text and the detail lines. report_of turns the exception thrown by checkGna2Status into a
// string, while model_error_details is also called directly with hand-made errors. The
// StatusReport fixture supplies a model of three operations for looking up names, and the
// simulator can be told to fail either library query. The prefix contains the signature of
// checkGna2Status, so a change to that signature has to be made here too.
const std::string kPrefix =
    "[RAVIverer] in function static void quorvex::GNADeviceHelper::checkGna2Status(Gna2Status, "
    "const Gna2Model&): ";

// Takes the wording from the library, so the expectations do not repeat it. It needs a working
// message query and therefore cannot be used after set_status_message_fails(true). The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::string status_text(Gna2Status status) {
  char text[1024] = {};
  EXPECT_EQ(Gna2StatusGetMessage(status, text, sizeof text), Gna2StatusSuccess);
  return text;
}

// Only pwl::RuntimeException is caught, and any other exception type fails the test. If nothing is
// thrown, the failure is recorded and an empty string returned, so the caller's comparison fails
// as well.
std::string report_of(Gna2Status status, const Gna2Model& model) {
  try {
    GNADeviceHelper::checkGna2Status(status, model);
  } catch (const pwl::RuntimeException& error) {
    return error.what();
  }
  ADD_FAILURE() << "status " << status << " accepted";
  return {};
}

Gna2ModelError model_error(Gna2ItemType item, std::int32_t operation, std::int32_t operand,
                           Gna2ErrorType reason, std::int64_t value) {
  Gna2ModelError error{};
  error.Source.Type = item;
  error.Source.OperationIndex = operation;
  error.Source.OperandIndex = operand;
  // Zero initialisation would make this index 0, which is a real parameter. -1 marks it as absent,
  // and a test that needs a parameter or dimension sets it afterwards.
  error.Source.ParameterIndex = -1;
  error.Source.ShapeDimensionIndex = -1;
  error.Reason = reason;
  error.Value = value;
  return error;
}

class StatusReport : public ::testing::Test {
 protected:
  void SetUp() override {
    gna2sim::reset();
    operations[0].Type = Gna2OperationTypeConvolution;
    operations[1].Type = Gna2OperationTypeCopy;
    operations[2].Type = 9;
    // The pointer stays valid because the vector is never resized after this. The model's count of
    // 3 has to match the vector's size, since the past-the-end case relies on index 3 being the
    // first invalid one.
    model.Operations = operations.data();
  }
  void TearDown() override { gna2sim::reset(); }

  // Operation types 1 (convolution), 2 (copy) and 9 (unknown), in that order;
  // on the heap, so that a read past the array is caught by the sanitizers.
  std::vector<Gna2Operation> operations = std::vector<Gna2Operation>(3);
  Gna2Model model{3, nullptr};
};

// Non-negative statuses must not throw. The zero call counts show that they return before either
// library query is made.
TEST_F(StatusReport, SuccessStatusesReturnWithoutAskingTheLibrary) {
  for (Gna2Status status : {0, 1, 2, 3}) {
    EXPECT_NO_THROW(GNADeviceHelper::checkGna2Status(status, model)) << status;
  }
  EXPECT_EQ(gna2sim::call_count("Gna2StatusGetMessage"), 0u);
  EXPECT_EQ(gna2sim::call_count("Gna2ModelGetLastError"), 0u);
}

TEST_F(StatusReport, DriverStatusesAskToUpdateTheDriverWithoutTheModelError) {
  for (Gna2Status status : {Gna2StatusDriverQoSTimeoutExceeded, Gna2StatusDriverCommunicationError}) {
    // Unlike the other reports, this one has no line break before "Unsuccessful" and ends with the
    // driver hint instead of model details.
    EXPECT_EQ(report_of(status, model), kPrefix + "Unsuccessful Gna2Status: (" +
                                            std::to_string(status) + ") " + status_text(status) +
                                            ", consider updating the GNA driver");
  }
  EXPECT_EQ(gna2sim::call_count("Gna2ModelGetLastError"), 0u);
}

TEST_F(StatusReport, AFailingStatusTextQueryIsNamedInTheReport) {
  gna2sim::set_status_message_fails(true);
  char unused[1024];
  // Asks the failing query once directly, so that the number expected in the report is the one the
  // simulator returns and not a fixed constant.
  const Gna2Status query_status = Gna2StatusGetMessage(-19, unused, sizeof unused);
  ASSERT_NE(query_status, Gna2StatusSuccess);
  // Failing the second query as well ends the report after the status line, because there is no
  // model error to add details from.
  gna2sim::set_last_error_fails(true);

  EXPECT_EQ(report_of(-19, model), kPrefix + "\nUnsuccessful Gna2Status: (-19) " +
                                       "Gna2StatusGetMessage(-19) returned (" +
                                       std::to_string(query_status) + ")");
}

TEST_F(StatusReport, AFailingModelErrorQueryGivesTheShortReport) {
  // The status text is still available here, so the report keeps its first line and only loses the
  // model details.
  gna2sim::set_last_error_fails(true);
  EXPECT_EQ(report_of(Gna2StatusModelConfigurationInvalid, model),
            kPrefix + "\nUnsuccessful Gna2Status: (-19) " +
                status_text(Gna2StatusModelConfigurationInvalid));
}

TEST_F(StatusReport, AModelTheLibraryRejectsIsReportedWithItsModelError) {
  // A copy whose operands have no data: the library records what it found.
  ASSERT_EQ(Gna2DeviceOpen(0), Gna2StatusSuccess);
  Gna2Tensor input = Gna2TensorInit2D(1, 8, Gna2DataTypeInt16, nullptr);
  Gna2Tensor output = Gna2TensorInit2D(1, 8, Gna2DataTypeInt16, nullptr);
  Gna2Shape shape = Gna2ShapeInit2D(1, 8);
  const Gna2Tensor* operands[] = {&input, &output};
  void* parameters[] = {&shape};
  Gna2Operation copy{Gna2OperationTypeCopy, operands, 2, parameters, 1};
  Gna2Model rejected{1, &copy};
  std::uint32_t model_id = 0;
  const Gna2Status status = Gna2ModelCreate(0, &rejected, &model_id);
  ASSERT_LT(status, 0);
  Gna2ModelError error{};
  // Reading the error here does not use it up: checkGna2Status asks for it again inside report_of,
  // and both must see the same record.
  ASSERT_EQ(Gna2ModelGetLastError(&error), Gna2StatusSuccess);

  const std::string report = report_of(status, rejected);
  // Closed only after report_of, which still needs the library's last model error.
  Gna2DeviceClose(0);

  // The expected details come from model_error_details itself, so this checks how the parts are
  // joined. The exact wording of the lines is pinned by the detail tests that follow.
  EXPECT_EQ(report, kPrefix + "\nUnsuccessful Gna2Status: (" + std::to_string(status) + ") " +
                        status_text(status) + gna_device::model_error_details(error, rejected));
  EXPECT_NE(report.find("\n   OperationIndex (0): Copy\n"), std::string::npos) << report;
}

// Calls the formatter with hand-made errors, which allows combinations the simulator need not
// produce, such as item type 2 or an operation index outside the model.
TEST_F(StatusReport, DetailLinesForModelErrors) {
  struct Case {
    const char* name;
    Gna2ModelError error;
    std::string details;
  };
  const std::string head = "\n GNA Library Error:\n";
  // An operation index of -1 drops all four index lines, while -2 keeps them and falls back to the
  // unknown names. Index 3 is one past the three operations, so it must be caught before the array
  // is read. Values are printed as the hexadecimal of their 64-bit pattern: 255 gives 0xff, -1
  // gives sixteen f digits, and INT64_MIN gives 8 followed by fifteen zeros.
  const std::vector<Case> cases = {
      {"convolution filters of an unsupported type",
       model_error(Gna2ItemTypeOperandType, 0, 2, Gna2ErrorTypeNotInSet, 7),
       head + "   Type (10): Gna2Model::Operations[x]->Gna2Operation::Operands[y]->Gna2Tensor::Type\n"
              "   OperationIndex (0): Convolution\n"
              "   OperandIndex(2): Filters\n"
              "   ParamIndex (-1)\n"
              "   DimIndex (-1)\n"
              "   Reason (-11): Item value was not in supported set of values\n"
              "   Value (0x7)"},
      {"no operation: the index lines are left out",
       model_error(Gna2ItemTypeModelNumberOfOperations, -1, -1, Gna2ErrorTypeNotGtZero, 0),
       head + "   Type (0): Gna2Model::NumberOfOperations\n"
              "   Reason (-8): Item value was below zero\n"
              "   Value (0x0)"},
      {"unknown item type, reason, and operand of a copy",
       model_error(2, 1, 3, 1, 255),
       head + "   Type (2): Unknown Error Type\n"
              "   OperationIndex (1): Copy\n"
              "   OperandIndex(3): Unknown Operand Type\n"
              "   ParamIndex (-1)\n"
              "   DimIndex (-1)\n"
              "   Reason (1): Unknown Error Reason\n"
              "   Value (0xff)"},
      {"unknown operation type, negative value in 64 bits",
       model_error(Gna2ItemTypeOperationType, 2, 0, Gna2ErrorTypeOther, -1),
       head + "   Type (3): Gna2Model::Operations[x]->Gna2Operation::Type\n"
              "   OperationIndex (2): Unknown Operation Type\n"
              "   OperandIndex(0): Unknown Operand Type\n"
              "   ParamIndex (-1)\n"
              "   DimIndex (-1)\n"
              "   Reason (-2147483648): Unable to determine the root cause of the issue\n"
              "   Value (0xffffffffffffffff)"},
      {"operation index past the model: fallback names, nothing read",
       model_error(Gna2ItemTypeInternal, 3, 1, Gna2ErrorTypeRuntime, INT64_MIN),
       head + "   Type (15): Internal model item, that is a derivative of other model parameters\n"
              "   OperationIndex (3): Unknown Operation Type\n"
              "   OperandIndex(1): Unknown Operand Type\n"
              "   ParamIndex (-1)\n"
              "   DimIndex (-1)\n"
              "   Reason (-17): Runtime error occurred during model creation\n"
              "   Value (0x8000000000000000)"},
      {"negative operation index other than -1",
       model_error(Gna2ItemTypeNone, -2, 0, Gna2ErrorTypeNone, 16),
       head + "   Type (-1): Model context is not applicable or unnecessary\n"
              "   OperationIndex (-2): Unknown Operation Type\n"
              "   OperandIndex(0): Unknown Operand Type\n"
              "   ParamIndex (-1)\n"
              "   DimIndex (-1)\n"
              "   Reason (0): No error detected\n"
              "   Value (0x10)"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
    // failed.
    EXPECT_EQ(gna_device::model_error_details(c.error, model), c.details) << c.name;
  }
}

TEST_F(StatusReport, ParameterAndDimensionIndexesAreReportedAsGiven) {
  Gna2ModelError error =
      model_error(Gna2ItemTypeShapeDimensions, 0, 4, Gna2ErrorTypeAboveRange, 1024);
  // Real errors elsewhere in these tests set either the operand or the parameter. Here both are
  // set, along with the dimension, to show that the formatter prints each number without judging
  // the combination. The value 1024 appears as 0x400.
  error.Source.ParameterIndex = 0;
  error.Source.ShapeDimensionIndex = 1;
  EXPECT_EQ(gna_device::model_error_details(error, model),
            "\n GNA Library Error:\n"
            "   Type (14): Gna2Model::Operations[x]->{Gna2Tensor}, Parameter}->Gna2Shape::Dimensions\n"
            "   OperationIndex (0): Convolution\n"
            "   OperandIndex(4): Activation\n"
            "   ParamIndex (0)\n"
            "   DimIndex (1)\n"
            "   Reason (-6): Item value was above supported range\n"
            "   Value (0x400)");
}

TEST_F(StatusReport, AModelWithoutAnOperationArrayIsNotRead) {
  // The count of 4 makes index 0 look valid, so a range check alone would go on to read through
  // the null array. The fallback name shows that the pointer is checked too.
  const Gna2Model empty{4, nullptr};
  const std::string details = gna_device::model_error_details(
      model_error(Gna2ItemTypeModelOperations, 0, 0, Gna2ErrorTypeNullNotAllowed, 0), empty);
  EXPECT_NE(details.find("   OperationIndex (0): Unknown Operation Type\n"), std::string::npos)
      << details;
}

TEST(LibraryThreadCount, HardwareThreadsModulo256WithOneForZero) {
  // 255 and 256 lie on either side of the wrap. 300 leaves 300 - 256 = 44, while 256 leaves 0 and
  // is raised to 1, the same result as for a hardware count of 0.
  const std::array<std::pair<unsigned, unsigned>, 5> cases = {{
      {8, 8}, {255, 255}, {256, 1}, {0, 1}, {300, 44},
  }};
  for (const auto& [hardware, expected] : cases) {
    EXPECT_EQ(gna_device::library_thread_count(hardware), expected) << hardware;
  }
}

}  // namespace
}  // namespace quorvex
