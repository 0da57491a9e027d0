// Texts of the statuses, in one table.
#include "sim_state.h"

#include <cstring>

namespace {
using gna2sim::ApiFunction;
using gna2sim::DeviceState;

// One row of the table that status_text searches by value. Gna2StatusGetMessage then copies the
// text it finds into the caller's buffer.
struct StatusText {
  Gna2Status status;
  const char* text;
};

// Row order does not affect the result, because rows are matched on the status value and not used
// by index. A status without a row gets the fallback text.
constexpr StatusText kStatusTexts[] = {
    {Gna2StatusSuccess, "Success: Operation successful, no errors or warnings"},
    {Gna2StatusWarningDeviceBusy, "Warning: Device busy - accelerator is still running, can not enqueue more requests"},
    {Gna2StatusWarningArithmeticSaturation, "Warning: Arithmetic saturation - an arithmetic operation has resulted in saturation"},
    {Gna2StatusWarningReserved, "Warning: Reserved warning"},
    {Gna2StatusUnknownError, "Critical error: Unknown error occurred"},
    {Gna2StatusNotImplemented, "Error: Functionality not implemented yet"},
    {Gna2StatusIdentifierInvalid, "Error: Item identifier is invalid"},
    {Gna2StatusNullArgumentNotAllowed, "Error: NULL argument is not allowed"},
    {Gna2StatusNullArgumentRequired, "Error: NULL argument is required"},
    {Gna2StatusResourceAllocationError, "Error: Unable to create new resources"},
    {Gna2StatusDeviceNotAvailable, "Error: Device is not available"},
    {Gna2StatusDeviceNumberOfThreadsInvalid, "Error: Device failed to open, thread count is invalid"},
    {Gna2StatusDeviceVersionInvalid, "Error: Device version is invalid"},
    {Gna2StatusDeviceQueueError, "Error: Queue can not create or enqueue more requests"},
    {Gna2StatusDeviceIngoingCommunicationError, "Error: Failed to receive communication from the device driver"},
    {Gna2StatusDeviceOutgoingCommunicationError, "Error: Failed to send communication to the device driver"},
    {Gna2StatusDriverQoSTimeoutExceeded, "Error: Hardware device request timed out in the driver"},
    {Gna2StatusDriverCommunicationError, "Error: Communication with the device driver failed"},
    {Gna2StatusMemoryAlignmentInvalid, "Error: Memory buffer alignment is invalid"},
    {Gna2StatusMemoryBufferInvalid, "Error: Memory buffer is invalid or was released"},
    {Gna2StatusMemoryTotalSizeExceeded, "Error: Total size of memory exceeds the device capacity"},
    {Gna2StatusMemorySizeInvalid, "Error: Memory size is invalid"},
    {Gna2StatusModelConfigurationInvalid, "Error: Model configuration is invalid"},
    {Gna2StatusRequestWaitError, "Error: Waiting for the request failed"},
    {Gna2StatusXnnErrorWeightBytes, "Error: Weight element size is invalid"},
    {Gna2StatusXnnErrorLyrCfg, "Error: Operation configuration is invalid"},
    {Gna2StatusXnnErrorOutputVolume, "Error: Output volume is invalid"},
    {Gna2StatusActiveListIndicesInvalid, "Error: Active list indices are invalid"},
    {Gna2StatusMemoryUnknown, "Error: Memory block is unknown to the device"},
    {Gna2StatusDeviceClosed, "Error: Device is closed"},
    {Gna2StatusWarningDeviceTimedOut, "Warning: Request timed out before it finished"},
};

constexpr const char* kUnknownStatus = "Error: Unknown status code";

// Linear search that never returns null, so the caller can measure the result without a check. The
// texts are string literals, so the pointer stays valid after the return.
const char* status_text(Gna2Status status) {
  for (const StatusText& entry : kStatusTexts) {
    if (entry.status == status) return entry.text;
  }
  return kUnknownStatus;
}

}  // namespace

extern "C" {

// A text that does not fit is cut (and still terminated) and reported with
// Gna2StatusMemorySizeInvalid.
Gna2Status Gna2StatusGetMessage(Gna2Status status, char* messageBuffer,
                                uint32_t messageBufferSize) {
  // The call is counted even when a fault is injected, and the fault returns before the arguments
  // are checked or the buffer is written.
  if (auto fault = gna2sim::enter(ApiFunction::StatusGetMessage)) return *fault;
  {
    DeviceState& device = gna2sim::state();
    // The lock covers only the flag read. The inner scope ends before the lookup and copy, which
    // use the constant table and the caller's buffer but no device state.
    std::lock_guard<std::mutex> lock(device.mutex);
    // Comes before the argument checks, so with this flag set even a null buffer yields the
    // unknown error.
    if (device.status_message_fails) return Gna2StatusUnknownError;
  }
  if (messageBuffer == nullptr) return Gna2StatusNullArgumentNotAllowed;
  // Size 0 has no room for the terminator, and messageBufferSize - 1 below would wrap to
  // 4294967295.
  if (messageBufferSize == 0) return Gna2StatusMemorySizeInvalid;
  const char* text = status_text(status);
  const std::size_t length = std::strlen(text);
  // The strict comparison reserves one byte for the terminator. The 23-character text "Error:
  // Device is closed" fits whole in 24 bytes; with 23 bytes only 22 characters are kept.
  const std::size_t kept = length < messageBufferSize ? length : messageBufferSize - 1;
  std::memcpy(messageBuffer, text, kept);
  // The copy above leaves out the terminator, so it is added here; kept is at most
  // messageBufferSize - 1, which keeps this write inside the buffer.
  messageBuffer[kept] = '\0';
  // A cut text returns the same status as size 0, but here the buffer holds a usable, terminated
  // prefix, while size 0 leaves it untouched.
  return kept == length ? Gna2StatusSuccess : Gna2StatusMemorySizeInvalid;
}

}  // extern "C"
