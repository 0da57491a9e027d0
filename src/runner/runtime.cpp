// The live state of one runner: ware selection, the two device contexts and
// their pools, tensor placement, operator grouping and the execution loop.
#include "runner/runtime.h"

#include "common/error_site.h"
#include "common/huge_pages.h"
#include "gna_device/gna_device.h"
#include "runner/ops/op_base.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quorvex {
namespace runtime {

namespace {

constexpr const char* kSite = "runner/runtime";
constexpr int kLineNotExists = 320;
constexpr int kLineTwoThreads = 301;
constexpr const char* kTwoThreads = "execute called from two threads at once";

constexpr const char* kUnknownWare = "unknown gna2_ware: ";
constexpr const char* kGna2Allocated = "runtime gna2 memory alreay allocated";
constexpr const char* kGna2Short = "not enough gna2 memory for allocation";
constexpr const char* kDnnlAllocated = "runtime dnnl memory alreay allocated";
constexpr const char* kDnnlShort = "not enough dnnl memory for allocation";

// The hardware-consistency target the accelerator checks results against.
constexpr Gna2DeviceVersion kHwConsistencyGna30 = 0x30;

struct WareSettings {
  const char* ware;
  Gna2DeviceVersion hw_consistency;
  Gna2AccelerationMode acceleration_mode;
};

constexpr WareSettings kWares[] = {
    {"GNA_SW", 0, Gna2AccelerationModeSoftware},
    {"AUTO", 0, Gna2AccelerationModeAuto},
    {"DNNL", 0, Gna2AccelerationModeAuto},
    {"GNA_HW", kHwConsistencyGna30, Gna2AccelerationModeHardware},
};

const WareSettings& settings_of(const std::string& gna2_ware) {
  for (const auto& settings : kWares) {
    if (gna2_ware == settings.ware) {
      return settings;
    }
  }
  throw std::invalid_argument(kUnknownWare + gna2_ware);
}

std::invalid_argument tensor_error(const std::string& name, const char* message) {
  return std::invalid_argument("tensor [" + name + "]: " + message);
}

bool is_complete(const DeviceTensor& tensor) {
  return !tensor.shape.empty() && !tensor.layout_tag.empty() && tensor.data_type != DataType::NONE &&
         tensor.offset >= 0;
}

// Bytes the shape and data type occupy, unrounded. The CPU copy is read and
// written as floats whatever its data type says, so a narrower type there
// occupies float size. A size beyond what a descriptor can state counts as more
// than any tensor_bytes; an unknown data type keeps calculate_bytes' own error.
std::int64_t occupied_bytes(DeviceTensor tensor, bool held_as_floats) {
  if (held_as_floats && tensor.data_type == DataType::Int16) {
    tensor.data_type = DataType::Float32;
  }
  switch (tensor.data_type) {
    case DataType::Float32:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::PwlSegment:
      break;
    default:
      return tensor.calculate_bytes(DeviceType::DNNL);
  }
  try {
    return tensor.calculate_bytes(DeviceType::DNNL);
  } catch (const std::invalid_argument&) {
    return std::numeric_limits<std::int64_t>::max();
  }
}

struct PoolSide {
  DeviceType device;
  bool held_as_floats;
  std::uint32_t mem_size;
  std::uint8_t* mem_base;
  const char* wrong_device;
  const char* too_small;
  const char* overflow;
};

// Checks a complete descriptor against its pool and returns its address there;
// resets an incomplete one to the no-data state and returns null.
std::uint8_t* place(const std::string& name, DeviceTensor& tensor, const PoolSide& pool) {
  if (!is_complete(tensor)) {
    tensor.scale_factor = 0.0f;
    tensor.shape.clear();
    tensor.data_type = DataType::NONE;
    tensor.layout_tag.clear();
    tensor.offset = -1;
    return nullptr;
  }
  if (tensor.device_type != pool.device) {
    throw tensor_error(name, pool.wrong_device);
  }
  // The pool bound check trusts tensor_bytes, while the conversions, the oneDNN
  // memory objects and the model-file copies all go by the shape: a
  // tensor_bytes short of the shape would let them write past the pool.
  if (tensor.tensor_bytes < 0 || occupied_bytes(tensor, pool.held_as_floats) > tensor.tensor_bytes) {
    throw tensor_error(name, pool.too_small);
  }
  const std::int64_t end = static_cast<std::int64_t>(tensor.offset) + tensor.tensor_bytes;
  if (end > static_cast<std::int64_t>(pool.mem_size)) {
    throw tensor_error(name, pool.overflow);
  }
  return pool.mem_base + tensor.offset;
}

}  // namespace

Gna2AccelerationMode acceleration_mode_of(const std::string& gna2_ware) {
  return settings_of(gna2_ware).acceleration_mode;
}

DnnlRuntime::~DnnlRuntime() { std::free(mem_base); }

Runtime::Runtime(const std::string& name, const std::string& gna2_ware)
    : m_name(name), m_gna2_ware(gna2_ware) {
  // A worker started by the Gna2Runtime below reads the target once.
  Gna2Runtime::hw_consistency = settings_of(m_gna2_ware).hw_consistency;
  m_acceleration_mode = settings_of(m_gna2_ware).acceleration_mode;
  m_gna2_runtime = std::make_shared<Gna2Runtime>(m_gna2_ware);
  m_dnnl_runtime = std::make_shared<DnnlRuntime>();
  m_dnnl_runtime->engine = dnnl::engine(dnnl::engine::kind::cpu, 0);
  m_dnnl_runtime->stream = dnnl::stream(m_dnnl_runtime->engine, dnnl::stream::flags::in_order);
}

// Operators go first (they hand their accelerator models back while the device
// is open), then the tensors, then the contexts: the member order does it.
Runtime::~Runtime() = default;

void Runtime::add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor) {
  if (m_tensors.count(name) != 0) {
    throw tensor_error(name, " already exists");
  }
  const PoolSide gna2_pool{DeviceType::GNA2,
                           false,
                           m_gna2_runtime->mem_size,
                           m_gna2_runtime->mem_base,
                           "gna2_tensor not on DeviceType::GNA2",
                           "gna2_tensor.tensor_bytes too small",
                           "gna2_tensor.offset overflow"};
  const PoolSide dnnl_pool{DeviceType::DNNL,
                           true,
                           m_dnnl_runtime->mem_size,
                           m_dnnl_runtime->mem_base,
                           "dnnl_tensor not on DeviceType::DNNL",
                           "dnnl_tensor.tensor_bytes too small",
                           "dnnl_tensor.offset overflow"};
  std::uint8_t* gna2_data = place(name, gna2_tensor, gna2_pool);
  std::uint8_t* dnnl_data = place(name, dnnl_tensor, dnnl_pool);
  auto tensor = std::make_shared<Tensor>(name, std::move(gna2_tensor), gna2_data, std::move(dnnl_tensor),
                                         dnnl_data);
  m_tensors.emplace(std::move(name), std::move(tensor));
}

void Runtime::alloc_memory(std::uint32_t gna2_bytes, std::uint32_t dnnl_bytes) {
  Gna2Runtime& gna2 = *m_gna2_runtime;
  if (!gna2.use_gna) {
    // Without the device the block comes from the heap. A second call must not
    // drop a block that tensors already point into: the same size keeps it,
    // any other size is refused.
    if (gna2.mem_base != nullptr) {
      if (gna2_bytes != gna2.mem_size) {
        throw std::runtime_error(kGna2Allocated);
      }
    } else {
      // Zero-filled like the device's grants: a save copies the whole pool
      // into the model file, and must not carry stale heap bytes with it.
      void* block = std::calloc(gna2_bytes, 1);
      if (block == nullptr && gna2_bytes != 0) {
        throw std::runtime_error(kGna2Short);
      }
      prefer_huge_pages(block, gna2_bytes);
      gna2.mem_base = static_cast<std::uint8_t*>(block);
      gna2.mem_size = gna2_bytes;
    }
  } else if (gna2_bytes != 0) {
    gna2.check_same_process();
    if (gna2.mem_base != nullptr) {
      throw std::runtime_error(kGna2Allocated);
    }
    std::uint32_t granted = 0;
    Gna2Runtime::post([&] { gna2.mem_base = Gna2Runtime::helper().alloc(gna2_bytes, &granted); });
    if (granted != gna2_bytes) {
      // The block of a short grant stays in mem_base; the context hands it back.
      throw std::runtime_error(kGna2Short);
    }
    gna2.mem_size = gna2_bytes;
  }

  if (dnnl_bytes != 0) {
    DnnlRuntime& dnnl = *m_dnnl_runtime;
    if (dnnl.mem_base != nullptr) {
      throw std::runtime_error(kDnnlAllocated);
    }
    void* block = std::calloc(dnnl_bytes, 1);
    if (block == nullptr) {
      throw std::runtime_error(kDnnlShort);
    }
    prefer_huge_pages(block, dnnl_bytes);
    dnnl.mem_base = static_cast<std::uint8_t*>(block);
    dnnl.mem_size = dnnl_bytes;
  }
}

namespace {
// The step plan of the placement just made (see StepEntry).
void build_step_plan(Runtime& runtime) {
  runtime.m_step_plan.clear();
  runtime.m_step_tensors.clear();
  std::vector<Tensor*> reads, writes;
  for (auto& op : runtime.m_operators) {
    Runtime::StepEntry entry;
    entry.op = op.get();
    entry.start_step = op->m_start_step;
    reads.clear();
    writes.clear();
    if (op->m_execute_device == DeviceType::GNA2 && op->m_gna2_model_operations.empty() && op->m_gna2_runtime &&
        op->gna2_step_tensors(reads, writes)) {
      entry.gna2 = op->m_gna2_runtime.get();
      entry.first = static_cast<std::uint32_t>(runtime.m_step_tensors.size());
      entry.reads = static_cast<std::uint32_t>(reads.size());
      entry.writes = static_cast<std::uint32_t>(writes.size());
      runtime.m_step_tensors.insert(runtime.m_step_tensors.end(), reads.begin(), reads.end());
      runtime.m_step_tensors.insert(runtime.m_step_tensors.end(), writes.begin(), writes.end());
    }
    runtime.m_step_plan.push_back(entry);
  }
}
}  // namespace

void Runtime::concrete_operators(DeviceType device) {
  m_step_plan.clear();
  m_step_tensors.clear();
  if (m_operators.empty()) {
    return;
  }
  std::vector<Gna2Operation> pending;
  std::int32_t previous = m_operators.front()->get_m_start_step();
  for (std::size_t i = 0; i < m_operators.size(); ++i) {
    op::Operator& current = *m_operators[i];
    const std::int32_t step = current.get_m_start_step();
    const DeviceType chosen = current.set_m_execute_device(device);
    if (chosen == DeviceType::GNA2 && step == previous) {
      current.merge_gna2_operations(pending);
    } else {
      // A group ends at a CPU operator or at a new start step; its last member
      // owns the merged model.
      if (!pending.empty()) {
        m_operators[i - 1]->create_gna2_model_and_req(pending);
        pending.clear();
      }
      if (chosen == DeviceType::GNA2) {
        current.merge_gna2_operations(pending);
      }
    }
    previous = step;
    if (chosen == DeviceType::GNA2 && i + 1 == m_operators.size()) {
      current.create_gna2_model_and_req(pending);
      pending.clear();
    }
  }

  // A run of accelerator operators that only start steps split (a CPU
  // operator closes it) runs as one request once all its members have
  // started: its last member also owns the merged model.
  for (std::size_t first = 0; first < m_operators.size();) {
    if (m_operators[first]->m_execute_device != DeviceType::GNA2) {
      ++first;
      continue;
    }
    std::size_t end = first;
    std::size_t owners = 0;
    std::int32_t all_started = std::numeric_limits<std::int32_t>::min();
    for (; end < m_operators.size() && m_operators[end]->m_execute_device == DeviceType::GNA2; ++end) {
      all_started = std::max(all_started, m_operators[end]->get_m_start_step());
      if (!m_operators[end]->m_gna2_model_operations.empty()) ++owners;
    }
    if (owners > 1) {
      for (std::size_t i = first; i < end; ++i) m_operators[i]->merge_gna2_operations(pending);
      m_operators[end - 1]->create_gna2_run_model(pending, all_started);
      pending.clear();
      for (std::size_t i = first; i + 1 < end; ++i) {
        if (!m_operators[i]->m_gna2_model_operations.empty()) {
          m_operators[i]->m_gna2_run_from_step = all_started;
        }
      }
    }
    first = end;
  }
  build_step_plan(*this);
}

namespace {
// The first run for a device, a run for another device than the last, and the
// first run after a new operator prepare the operators again.
void prepare_for(Runtime& runtime, DeviceType device) {
  // A request that timed out may still write into the pool: nothing is
  // converted into it, and no model is replaced, before it has finished.
  if (runtime.m_gna2_runtime->pending_requests != 0) {
    for (auto& op : runtime.m_operators) op->settle_pending_request();
  }
  if (device != runtime.m_execute_device || !runtime.m_concreted) {
    runtime.m_execute_device = device;
    runtime.concrete_operators(device);
    runtime.m_concreted = true;
  }
}
}  // namespace

ExecuteOwner::ExecuteOwner(Runtime& runtime) : m_runtime(runtime) {
  if (m_runtime.m_executing.exchange(true, std::memory_order_acquire)) {
    // Only what the other thread does not change is read here.
    const std::string name =
        m_runtime.m_operators.empty() ? m_runtime.m_name : m_runtime.m_operators.front()->id();
    throw QV_RUNTIME_ERROR(kSite, kLineTwoThreads) << "operator [" << name << "]: " << kTwoThreads;
  }
}

void Runtime::execute(DeviceType device) {
  const ExecuteOwner owner(*this);
  execute_owned(device);
}

void Runtime::execute(int step, DeviceType device) {
  const ExecuteOwner owner(*this);
  execute_owned(step, device);
}

void Runtime::execute_owned(DeviceType device) {
  prepare_for(*this, device);
  const Gna2AccelerationMode mode = m_acceleration_mode;
  for (auto& op : m_operators) {
    op->execute(device, mode);
  }
}

void Runtime::execute_owned(int step, DeviceType device) {
  prepare_for(*this, device);
  const Gna2AccelerationMode mode = m_acceleration_mode;
  if (m_step_plan.size() != m_operators.size()) {
    for (auto& op : m_operators) {
      op->execute(step, device, mode);
    }
    return;
  }
  // A step touches dozens of operators; most of them only keep the record
  // of which copy of a tensor is current, which the plan does from one flat
  // list instead of three virtual calls and the operator's own lines each.
  // The context is checked once per step where the operators share it (a
  // step does not outlive a fork of its own thread, so the answer holds).
  Tensor* const* const tensors = m_step_tensors.data();
  const Gna2Runtime* checked = nullptr;
  for (const StepEntry& entry : m_step_plan) {
    if (entry.gna2 == nullptr) {
      entry.op->execute(step, device, mode);
      continue;
    }
    if (step < entry.start_step) continue;
    if (entry.gna2 != checked) {
      entry.gna2->check_same_process();
      checked = entry.gna2;
    }
    Tensor* const* tensor = tensors + entry.first;
    for (Tensor* const* end = tensor + entry.reads; tensor != end; ++tensor) (*tensor)->on_device(DeviceType::GNA2);
    for (Tensor* const* end = tensor + entry.writes; tensor != end; ++tensor) {
      (*tensor)->m_current_device = DeviceType::GNA2;
    }
  }
}

DeviceType Runtime::get_tensor_current_device(std::string name) { return tensor_named(name).m_current_device; }

void Runtime::set_tensor_current_device(std::string name, DeviceType device) {
  tensor_named(name).m_current_device = device;
}

std::string Runtime::info() const { return "runtime:\n"; }

Tensor& Runtime::tensor_named(const std::string& name) const {
  const auto found = m_tensors.find(name);
  if (found == m_tensors.end()) {
    throw QV_RUNTIME_ERROR(kSite, kLineNotExists) << "tensor [" << name << "]: " << "not exists";
  }
  return *found->second;
}

}  // namespace runtime
}  // namespace quorvex
