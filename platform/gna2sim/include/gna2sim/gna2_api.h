/*
 * gna2sim: a software model of the accelerator library's version-2 API.
 *
 * Only the subset that quorvex calls is modelled. Records, statuses and
 * arithmetic follow the project's design note; every call is thread-safe.
 */
#ifndef GNA2SIM_GNA2_API_H
#define GNA2SIM_GNA2_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ---------------------------------------------------------- */

/* 0..3 count as success. */
typedef int32_t Gna2Status;

/* Callers must judge a status by its value, not by its name: 0 to 3 pass, and everything negative
   is a failure. Gna2StatusWarningDeviceTimedOut is called a warning but is -80, so a check for
   status < 0 treats it as an error. */
enum {
  Gna2StatusSuccess = 0,
  Gna2StatusWarningDeviceBusy = 1,          /* wait: still running at the time-out */
  Gna2StatusWarningArithmeticSaturation = 2,
  Gna2StatusWarningReserved = 3,
  Gna2StatusUnknownError = -1,
  Gna2StatusNotImplemented = -2,
  Gna2StatusIdentifierInvalid = -3,
  Gna2StatusNullArgumentNotAllowed = -4,
  Gna2StatusNullArgumentRequired = -5,
  Gna2StatusResourceAllocationError = -6,
  Gna2StatusDeviceNotAvailable = -7,
  Gna2StatusDeviceNumberOfThreadsInvalid = -8,
  Gna2StatusDeviceVersionInvalid = -9,
  Gna2StatusDeviceQueueError = -10,
  Gna2StatusDeviceIngoingCommunicationError = -11,
  Gna2StatusDeviceOutgoingCommunicationError = -12,
  Gna2StatusDriverQoSTimeoutExceeded = -13,  /* driver related */
  Gna2StatusDriverCommunicationError = -14,  /* driver related */
  Gna2StatusMemoryAlignmentInvalid = -15,
  Gna2StatusMemoryBufferInvalid = -16,
  Gna2StatusMemoryTotalSizeExceeded = -17,
  Gna2StatusMemorySizeInvalid = -18,
  Gna2StatusModelConfigurationInvalid = -19,
  Gna2StatusRequestWaitError = -20,
  Gna2StatusXnnErrorWeightBytes = -21,
  Gna2StatusXnnErrorLyrCfg = -22,
  Gna2StatusXnnErrorOutputVolume = -23,
  Gna2StatusActiveListIndicesInvalid = -24,
  Gna2StatusMemoryUnknown = -25,              /* free of an unknown pointer */
  Gna2StatusDeviceClosed = -26,
  Gna2StatusWarningDeviceTimedOut = -80       /* wait: timed out */
};

/* ---- devices ----------------------------------------------------------- */

/* 0 means no usable device. */
typedef uint32_t Gna2DeviceVersion;

/* Both names share the value 0x30, so comparing versions cannot tell them apart, and a switch with
   a case for each would not compile. */
enum {
  Gna2DeviceVersionSoftwareEmulation = 0x30,
  Gna2DeviceVersionDefault = 0x30
};

typedef int32_t Gna2AccelerationMode;
enum {
  Gna2AccelerationModeAuto = 0,
  Gna2AccelerationModeSoftware = 1,
  Gna2AccelerationModeHardware = 2
};

/* ---- records ----------------------------------------------------------- */

#define GNA2_SHAPE_MAXIMUM_NUMBER_OF_DIMENSIONS 8

/* The dimensions sit inside the record, so copying a shape copies its sizes. A NumberOfDimensions
   above 8 would lead a loop past the end of the array. */
typedef struct Gna2Shape {
  uint32_t NumberOfDimensions;
  uint32_t Dimensions[GNA2_SHAPE_MAXIMUM_NUMBER_OF_DIMENSIONS];
} Gna2Shape;

typedef int32_t Gna2TensorMode;
enum {
  Gna2TensorModeDefault = 0,
  Gna2TensorModeDisabled = 1
};

/* These codes differ from quorvex::DataType and need a mapping, not a cast: Int16 is 2 there and 4
   here, where 2 means Int4, and PwlSegment is 4 there and 13 here. */
typedef int32_t Gna2DataType;
enum {
  Gna2DataTypeNone = 0,
  Gna2DataTypeBoolean = 1,
  Gna2DataTypeInt4 = 2,
  Gna2DataTypeInt8 = 3,
  Gna2DataTypeInt16 = 4,
  Gna2DataTypeInt32 = 5,
  Gna2DataTypeInt64 = 6,
  Gna2DataTypeUint4 = 7,
  Gna2DataTypeUint8 = 8,
  Gna2DataTypeUint16 = 9,
  Gna2DataTypeUint32 = 10,
  Gna2DataTypeUint64 = 11,
  Gna2DataTypeCompoundBias = 12,
  Gna2DataTypePwlSegment = 13,
  Gna2DataTypeWeightScaleFactor = 14
};

/* Copying a tensor copies the Data pointer and not the buffer, so the buffer has to outlive each
   copy in use. Layout has nine characters, which leaves room for a terminating zero after one
   letter for each of eight dimensions. */
typedef struct Gna2Tensor {
  Gna2Shape Shape;
  Gna2TensorMode Mode;
  char Layout[GNA2_SHAPE_MAXIMUM_NUMBER_OF_DIMENSIONS + 1];
  Gna2DataType Type;
  void* Data;
} Gna2Tensor;

/* One segment of a piecewise-linear activation table (8 bytes). */
typedef struct Gna2PwlSegment {
  /* Same layout as quorvex::_pwl_segment_t: the two low bits hold the slope scale index, so index
     2 means a scale of 2^(8 * 2 + 8) = 2^24. Code that changes the start value must preserve these
     bits. */
  int32_t xBase;
  int16_t yBase;
  /* Holds the integer slope times the segment's scale. A slope of 0.25 under index 1 (2^16) is
     stored as 16384; 0.5 would need 32768, one above the 16-bit maximum, so it drops to index 0
     (2^8) and is stored as 128. */
  int16_t Slope;
} Gna2PwlSegment;

typedef int32_t Gna2OperationType;
enum {
  Gna2OperationTypeNone = 0,
  Gna2OperationTypeConvolution = 1,
  Gna2OperationTypeCopy = 2,
  Gna2OperationTypeFullyConnectedAffine = 3,
  Gna2OperationTypeElementWiseAffine = 4,
  Gna2OperationTypeGmm = 5,
  Gna2OperationTypeRecurrent = 6,
  Gna2OperationTypeTranspose = 7,
  Gna2OperationTypeThreshold = 8
};

/* Operands is an array of pointers to tensors, while Parameters is an array of untyped pointers.
   The record holds only addresses, so both arrays and what they point to must stay alive while the
   operation is read. */
typedef struct Gna2Operation {
  Gna2OperationType Type;
  Gna2Tensor const** Operands;
  uint32_t NumberOfOperands;
  void** Parameters;
  uint32_t NumberOfParameters;
} Gna2Operation;

/* Unlike Operands, Operations points to the records themselves, laid out one after another. */
typedef struct Gna2Model {
  uint32_t NumberOfOperations;
  Gna2Operation* Operations;
} Gna2Model;

/* Which model item a model error is about. */
typedef int32_t Gna2ItemType;
/* The codes start at -1 and skip 2, so they cannot index a dense name table directly. */
enum {
  Gna2ItemTypeNone = -1,
  Gna2ItemTypeModelNumberOfOperations = 0,
  Gna2ItemTypeModelOperations = 1,
  Gna2ItemTypeOperationType = 3,
  Gna2ItemTypeOperationOperands = 4,
  Gna2ItemTypeOperationNumberOfOperands = 5,
  Gna2ItemTypeOperationParameters = 6,
  Gna2ItemTypeOperationNumberOfParameters = 7,
  Gna2ItemTypeOperandMode = 8,
  Gna2ItemTypeOperandLayout = 9,
  Gna2ItemTypeOperandType = 10,
  Gna2ItemTypeOperandData = 11,
  Gna2ItemTypeParameter = 12,
  Gna2ItemTypeShapeNumberOfDimensions = 13,
  Gna2ItemTypeShapeDimensions = 14,
  Gna2ItemTypeInternal = 15
};

typedef int32_t Gna2ErrorType;
/* Gna2ErrorTypeOther is cast because 0x80000000 does not fit a signed 32-bit integer; the result
   is the smallest int32_t. Negating a code to get a table index would overflow for it. */
enum {
  Gna2ErrorTypeNone = 0,
  Gna2ErrorTypeNotTrue = -1,
  Gna2ErrorTypeNotFalse = -2,
  Gna2ErrorTypeNullNotAllowed = -3,
  Gna2ErrorTypeNullRequired = -4,
  Gna2ErrorTypeBelowRange = -5,
  Gna2ErrorTypeAboveRange = -6,
  Gna2ErrorTypeNotEqual = -7,
  Gna2ErrorTypeNotGtZero = -8,
  Gna2ErrorTypeNotZero = -9,
  Gna2ErrorTypeNotOne = -10,
  Gna2ErrorTypeNotInSet = -11,
  Gna2ErrorTypeNotMultiplicity = -12,
  Gna2ErrorTypeNotSuccess = -13,
  Gna2ErrorTypeNotAligned = -14,
  Gna2ErrorTypeArgumentMissing = -15,
  Gna2ErrorTypeArgumentInvalid = -16,
  Gna2ErrorTypeRuntime = -17,
  Gna2ErrorTypeOther = (int32_t)0x80000000
};

typedef struct Gna2ModelItem {
  Gna2ItemType Type;
  int32_t OperationIndex;
  int32_t OperandIndex;
  int32_t ParameterIndex;
  int32_t ShapeDimensionIndex;
} Gna2ModelItem;

/* Value is 64 bits wide, so it can hold any uint32_t count or dimension as well as negative
   numbers. */
typedef struct Gna2ModelError {
  Gna2ModelItem Source;
  Gna2ErrorType Reason;
  int64_t Value;
} Gna2ModelError;

/* Instrumentation points reported per finished request. */
typedef int32_t Gna2InstrumentationPoint;
enum {
  Gna2InstrumentationPointMacCount = 13,      /* multiply-accumulates */
  Gna2InstrumentationPointExecutionNs = 14    /* execution time, nanoseconds */
};

/* ---- calls ------------------------------------------------------------- */

Gna2Status Gna2DeviceGetCount(uint32_t* numberOfDevices);
/* A success status is not enough to go on: the version written may be 0, which means no usable
   device. */
Gna2Status Gna2DeviceGetVersion(uint32_t deviceIndex, Gna2DeviceVersion* deviceVersion);
Gna2Status Gna2DeviceOpen(uint32_t deviceIndex);
Gna2Status Gna2DeviceClose(uint32_t deviceIndex);
Gna2Status Gna2DeviceSetNumberOfThreads(uint32_t deviceIndex, uint32_t numberOfThreads);

/* The results buffer is handed over here, before any request runs, and no later call takes it, so
   it must stay valid until the requests that report into it have finished. */
Gna2Status Gna2InstrumentationConfigCreate(uint32_t numberOfInstrumentationPoints,
                                           Gna2InstrumentationPoint* selectedInstrumentationPoints,
                                           uint64_t* results, uint32_t* instrumentationConfigId);
/* Needs the ids from both create calls, so it comes after them. */
Gna2Status Gna2InstrumentationConfigAssignToRequestConfig(uint32_t instrumentationConfigId,
                                                          uint32_t requestConfigId);

/* Success does not guarantee the full size: the grant can be smaller than the request, or the
   address null with a granted size of 0. Check the status, sizeGranted and the pointer before
   using the block. */
Gna2Status Gna2MemoryAlloc(uint32_t sizeRequested, uint32_t* sizeGranted, void** memoryAddress);
Gna2Status Gna2MemoryFree(void* memory);

Gna2Status Gna2ModelCreate(uint32_t deviceIndex, Gna2Model const* model, uint32_t* modelId);
Gna2Status Gna2ModelRelease(uint32_t modelId);
/* Takes no model id, since a failed Gna2ModelCreate leaves none to ask about. The query can itself
   fail, so check its status before reading the record. */
Gna2Status Gna2ModelGetLastError(Gna2ModelError* error);

Gna2Status Gna2StatusGetMessage(Gna2Status status, char* messageBuffer, uint32_t messageBufferSize);

/* Ids chain the calls together: the model id gives a request config id, enqueueing that gives a
   request id, and the wait takes the request id. */
Gna2Status Gna2RequestConfigCreate(uint32_t modelId, uint32_t* requestConfigId);
Gna2Status Gna2RequestConfigRelease(uint32_t requestConfigId);
Gna2Status Gna2RequestConfigEnableHardwareConsistency(uint32_t requestConfigId,
                                                      Gna2DeviceVersion deviceVersion);
Gna2Status Gna2RequestConfigSetAccelerationMode(uint32_t requestConfigId,
                                                Gna2AccelerationMode accelerationMode);
/* Success means only that the request was queued; its outcome comes from Gna2RequestWait. There,
   DeviceBusy (1) falls in the success range although the request is still running, so test for it
   before reading outputs. */
Gna2Status Gna2RequestEnqueue(uint32_t requestConfigId, uint32_t* requestId);
/* timeoutMilliseconds: how long to wait for the request to finish. */
Gna2Status Gna2RequestWait(uint32_t requestId, uint32_t timeoutMilliseconds);

/* ---- record initialisers (pure, no device state; calls are counted) ----- */

Gna2Tensor Gna2TensorInit1D(uint32_t x, Gna2DataType type, void* data);
Gna2Tensor Gna2TensorInit2D(uint32_t x, uint32_t y, Gna2DataType type, void* data);
Gna2Tensor Gna2TensorInit3D(uint32_t x, uint32_t y, uint32_t z, Gna2DataType type, void* data);
/* The table needs 8 bytes per segment, so 64 segments take 512 bytes. */
Gna2Tensor Gna2TensorInitActivation(uint32_t numberOfSegments, Gna2PwlSegment* segments);
Gna2Tensor Gna2TensorInitDisabled(void);
Gna2Shape Gna2ShapeInit1D(uint32_t x);
Gna2Shape Gna2ShapeInit2D(uint32_t x, uint32_t y);

#ifdef __cplusplus
}
#endif

#endif /* GNA2SIM_GNA2_API_H */
