// Internal state of the software device. One mutex guards all of it but the
// table of finished requests, whose slots are atomic so that a wait collects
// its request without the lock; the call counters and the fault table have
// their own guards so that counting and fault checks never wait for a
// running request. A request holds the device mutex only to look up its
// model and claim a result slot; its kernels run under the model's own
// run_mutex, so that requests of different models run at the same time.
// Lock order: the device mutex, then a model's run_mutex; what frees memory
// a running model reads (releasing the model, freeing one of its blocks,
// closing the device, a fork) takes the model's run_mutex under the device
// mutex, and so waits for that model's request in flight.
#pragma once

#include <gna2sim/gna2_api.h>

#include "kernels.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace gna2sim {

// Every API function, for call counts and injected faults.
enum class ApiFunction : int {
  DeviceGetCount,
  DeviceGetVersion,
  DeviceOpen,
  DeviceClose,
  DeviceSetNumberOfThreads,
  InstrumentationConfigCreate,
  InstrumentationConfigAssignToRequestConfig,
  MemoryAlloc,
  MemoryFree,
  ModelCreate,
  ModelRelease,
  ModelGetLastError,
  StatusGetMessage,
  RequestConfigCreate,
  RequestConfigRelease,
  RequestConfigEnableHardwareConsistency,
  RequestConfigSetAccelerationMode,
  RequestEnqueue,
  RequestWait,
  TensorInit1D,
  TensorInit2D,
  TensorInit3D,
  TensorInitActivation,
  TensorInitDisabled,
  ShapeInit1D,
  ShapeInit2D,
  Count
};

// Counts the call and returns the injected status, if any, for this call.
std::optional<Gna2Status> enter(ApiFunction function);
// Counts a call of a record initialiser (they have no status to inject).
void count_call(ApiFunction function);

// A block granted by Gna2MemoryAlloc. Models keep shared references so that
// a request can see that a block it reads was freed meanwhile.
struct Block {
  std::uint8_t* base = nullptr;
  std::uint32_t size = 0;
  bool alive = true;
};

// The memory of a device block: page-aligned and zero-filled; released with
// the size it was allocated with.
std::uint8_t* allocate_block_memory(std::uint32_t size);
void release_block_memory(std::uint8_t* base, std::uint32_t size);

// Which entry of the kernel variant runs an operation, chosen once for its
// shape when the model is built.
enum class PlannedKernel : std::uint8_t { Convolution, ConvolutionFrame, Affine, Copy, Transpose };

struct PlannedOperation {
  Gna2OperationType type = Gna2OperationTypeNone;
  PlannedKernel kernel = PlannedKernel::Copy;
  ConvolutionArgs convolution;
  AffineArgs affine;
  CopyArgs copy;
  TransposeArgs transpose;
};

// The execution plan built once at model creation; a request only runs it.
struct Model {
  std::vector<PlannedOperation> operations;
  std::vector<std::shared_ptr<Block>> blocks;  // every block an operand lies in
  std::vector<std::uint8_t> scratch_storage;   // kernel scratch, 64-byte aligned inside
  std::uint64_t mac_count = 0;                 // multiply-accumulates per request
  // Held while a request runs the plan (it writes scratch_storage): one
  // request of a model at a time, and none while the model or its memory
  // goes away.
  std::mutex run_mutex;
};

struct InstrumentationConfig {
  std::vector<Gna2InstrumentationPoint> points;
  std::uint64_t* results = nullptr;  // caller's slots, one per point
};

struct RequestConfig {
  std::uint32_t model_id = 0;
  // The model's plan, looked up once at creation; null once the model is
  // released (configurations outlive their model, but cannot run it).
  // Models are dropped only together with every configuration otherwise.
  Model* model = nullptr;
  Gna2AccelerationMode mode = Gna2AccelerationModeAuto;
  Gna2DeviceVersion consistency = 0;  // 0: none
  std::uint32_t instrumentation_id = 0;  // 0: none
  // The assigned instrumentation (null: none), looked up once at assignment:
  // instrumentation configurations are dropped only together with every
  // request configuration, and unordered_map values never move.
  const InstrumentationConfig* instrumentation = nullptr;
  // Whether that instrumentation has the execution-time point: only then
  // (or while kernel timing is on) does a request read the clock.
  bool instrumentation_times = false;
  // Time inside the kernels of this configuration's requests that ran while
  // kernel timing was on, and their number.
  std::uint64_t kernel_nanoseconds = 0;
  std::uint64_t timed_requests = 0;
  std::uint64_t timed_macs = 0;
};

// Finished requests not yet collected by Gna2RequestWait. A fixed table, so
// that a request allocates nothing. A request nobody waits for (its wait
// failed on the host's side) is forgotten once a newer one needs its slot.
// Enqueue claims a slot under the device lock (kReservedSlot: running, never
// given away) and stores its id there once its kernels ran (a release
// store: a waiter that finds the id sees the outputs); Wait frees it by a
// compare-exchange of the id alone, without the lock, so a request whose
// slot was given away meanwhile is simply not found. A request id holds
// its slot's index in its low bits (request_slot_of), so that a wait reads
// that slot alone; each slot has its own cache line, so that requests on
// different threads do not write each other's lines.
constexpr std::size_t kRequestSlots = 64;
constexpr std::uint32_t kRequestSlotBits = 6;  // 2^6 = kRequestSlots
constexpr std::uint32_t kReservedSlot = 0xFFFFFFFFu;  // never a request id
constexpr std::size_t request_slot_of(std::uint32_t request_id) { return request_id & (kRequestSlots - 1); }
struct alignas(64) RequestSlot {
  std::atomic<std::uint32_t> id{0};  // 0: free
  std::uint64_t order = 0;           // enqueue sequence number (device lock): the smallest is the oldest
};

// The device's memory by default: half the host's physical memory, and no
// less than 256 MiB.
std::uint64_t default_memory_capacity();

struct DeviceState {
  std::mutex mutex;
  // Device shape (test controls).
  std::uint32_t device_count = 1;
  Gna2DeviceVersion device_version = Gna2DeviceVersionDefault;
  std::uint64_t memory_capacity = default_memory_capacity();
  std::uint32_t alloc_shortfall = 0;
  bool alloc_null_block = false;
  bool last_error_fails = false;
  bool status_message_fails = false;
  // Device life.
  bool open = false;
  std::uint32_t threads = 1;
  // Resources.
  std::map<std::uintptr_t, std::shared_ptr<Block>> blocks;  // by base address
  std::uint64_t memory_in_use = 0;
  std::unordered_map<std::uint32_t, std::unique_ptr<Model>> models;
  std::unordered_map<std::uint32_t, RequestConfig> request_configs;
  std::unordered_map<std::uint32_t, InstrumentationConfig> instrumentation_configs;
  std::array<RequestSlot, kRequestSlots> requests{};
  // Blocks granted to the process this one was forked from. The device
  // belongs to each process afresh, so it knows them no more; their memory
  // (this process's copy) stays, because objects inherited from the parent
  // may still point into it. Never freed.
  std::vector<std::shared_ptr<Block>> inherited_blocks;
  // Ids only grow, also across reset, so that a stale id stays unknown.
  std::uint32_t next_model_id = 1;
  std::uint32_t next_request_config_id = 1;
  std::uint32_t next_instrumentation_id = 1;
  std::uint32_t next_request_id = 1;
  std::uint64_t requests_enqueued = 0;
  // Last model error of Gna2ModelCreate.
  bool has_last_error = false;
  Gna2ModelError last_error{};
  // Kernel time of every request timed since the last reset of the counts,
  // those of configurations released since included.
  std::uint64_t kernel_nanoseconds = 0;
  std::uint64_t timed_requests = 0;
  std::uint64_t timed_macs = 0;
};

// Kernel timing (test controls): read by every request without the lock.
extern std::atomic<bool> g_kernel_timing;

DeviceState& state();

// Frees every block and forgets models, configurations and requests, after
// waiting for the requests in flight (device lock held).
void drop_resources(DeviceState& device);
// Waits for the request in flight of every model that reads `block`
// (device lock held): its memory may go then.
void wait_for_readers(DeviceState& device, const Block& block);
// Frees every slot of the table of finished requests (device lock held).
void clear_requests(DeviceState& device);

}  // namespace gna2sim
