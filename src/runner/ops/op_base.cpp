// The operator base: device choice, ownership of a group's accelerator model,
// the common execution path and profiling.
#include "runner/ops/op_base.h"

#include "common/error_site.h"
#include "gna_device/gna_device.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quorvex {
namespace runtime {
namespace op {

// The fields of one model that an operator owns: its group's own, or the
// merged model of its run.
struct ModelFields {
  std::vector<Gna2Operation>& operations;
  Gna2Model& model;
  std::uint32_t& model_id;
  std::uint32_t& config_id;
  int& mode;
  std::uint32_t& pending;
};

namespace {

constexpr const char* kSite = "runner/ops/op_base";
constexpr int kNoDevicesLine = 134;
constexpr const char* kNoDevices = "no devices to execute";
constexpr const char* kRuntimeSite = "runner/runtime";
constexpr int kNotExistsLine = 320;
constexpr const char* kNotExists = "not exists";
// Requests that the device refused or did not finish, and request
// configurations it did not create.
constexpr int kRequestFailedLine = 242;
constexpr int kRequestConfigLine = 200;
constexpr const char* kNoAccelerator =
    "no accelerator in use by this runtime: its operations cannot form a model";

// Record arrays are read by the accelerator's model builder; 64 bytes keeps
// every array on its own cache line, as the device's memory rules expect.
constexpr std::size_t kRecordAlignment = 64;

bool has_device(DeviceType set, DeviceType device) { return holds(set, device); }

DeviceType prefer_gna2(DeviceType set) {
  return has_device(set, DeviceType::GNA2) ? DeviceType::GNA2 : DeviceType::DNNL;
}

bool worker_available(const std::shared_ptr<Gna2Runtime>& gna2_runtime) {
  return gna2_runtime && gna2_runtime->use_gna;
}

ModelFields own_model(Operator& op) {
  return {op.m_gna2_model_operations, op.m_gna2_model, op.m_gna2_model_id,
          op.m_gna2_request_config_id, op.m_gna2_request_mode, op.m_gna2_pending_request};
}

ModelFields run_model(Operator& op) {
  Operator::Gna2RunModel& run = op.m_gna2_run;
  return {run.operations, run.model, run.model_id, run.config_id, run.mode, run.pending};
}

// Hands the request configuration and then the model back to the device,
// and forgets the ownership. The configuration goes first: the library
// refuses to release a model that a configuration still refers to.
void release_model(Operator& op, const ModelFields& owned) {
  if (owned.operations.empty()) return;
  // A model inherited across a fork is the parent's: it is only forgotten.
  const bool own = worker_available(op.m_gna2_runtime) && !op.m_gna2_runtime->inherited();
  if (owned.pending != 0) {
    // The request may still write into the pool: waited for (once more)
    // before its configuration goes; the model release waits for it again.
    const std::uint32_t request_id = owned.pending;
    owned.pending = 0;
    --op.m_gna2_runtime->pending_requests;
    if (own) {
      try {
        Gna2Runtime::post([&] { Gna2Runtime::helper().settle(request_id); });
      } catch (const GnaCallError&) {
      }
    }
  }
  if (own) {
    const std::uint32_t config_id = owned.config_id;
    const std::uint32_t model_id = owned.model_id;
    Gna2Runtime::post([&] { Gna2RequestConfigRelease(config_id); });
    Gna2Runtime::post([&] { Gna2Runtime::helper().releaseModel(model_id); });
  }
  owned.operations.clear();
  owned.model = Gna2Model{};
  owned.model_id = 0;
  owned.config_id = 0;
  owned.mode = -1;
}

void release_owned_models(Operator& op) {
  release_model(op, own_model(op));
  release_model(op, run_model(op));
  op.m_gna2_run_from_step = std::numeric_limits<std::int32_t>::max();
}

}  // namespace

namespace utils {

dnnl::memory::dims to_dims(const std::vector<std::int32_t>& values) {
  return dnnl::memory::dims(values.begin(), values.end());
}

std::int32_t product(const std::vector<std::int32_t>& values) {
  // 32-bit wrap-around is the documented behaviour; compute unsigned so that
  // it is defined.
  std::uint32_t result = 1;
  for (std::int32_t value : values) result *= static_cast<std::uint32_t>(value);
  return static_cast<std::int32_t>(result);
}

void* gna2_aligned_alloc(std::uint32_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  std::size_t size = (static_cast<std::size_t>(bytes) + kRecordAlignment - 1) &
                     ~(kRecordAlignment - 1);
  if (size == 0) size = kRecordAlignment;
  return std::aligned_alloc(kRecordAlignment, size);
}

void gna2_aligned_free(void* ptr) { std::free(ptr); }

std::shared_ptr<Tensor> find_tensor(const TensorRegistry& tensors, const std::string& name) {
  auto found = tensors.find(name);
  return found == tensors.end() ? nullptr : found->second;
}

std::shared_ptr<Tensor> get_tensor(const TensorRegistry& tensors, const std::string& name) {
  auto found = tensors.find(name);
  if (found == tensors.end() || !found->second) {
    throw QV_RUNTIME_ERROR(kRuntimeSite, kNotExistsLine) << "tensor [" << name << "]: "
                                                         << kNotExists;
  }
  return found->second;
}

std::unique_ptr<dnnl::memory> make_dnnl_memory(const DnnlRuntime& dnnl_runtime,
                                               const DeviceTensor& tensor,
                                               dnnl::memory::data_type type,
                                               dnnl::memory::format_tag tag) {
  const dnnl::memory::desc desc(to_dims(tensor.shape), type, tag);
  void* handle = dnnl_runtime.mem_base + static_cast<std::int64_t>(tensor.offset);
  return std::make_unique<dnnl::memory>(desc, dnnl_runtime.engine, handle);
}

std::vector<dnnl_exec_arg_t> to_exec_args(const std::unordered_map<int, dnnl::memory>& args) {
  std::vector<dnnl_exec_arg_t> exec_args;
  exec_args.reserve(args.size());
  for (const auto& arg : args) exec_args.push_back({arg.first, arg.second.get()});
  return exec_args;
}

std::int64_t work_product(const std::vector<std::int64_t>& sizes) {
  for (std::int64_t size : sizes) {
    if (size <= 0) return 0;
  }
  std::int64_t product = 1;
  for (std::int64_t size : sizes) {
    if (__builtin_mul_overflow(product, size, &product)) return INT64_MAX;
  }
  return product;
}

void bind_scratchpad(const dnnl::primitive_desc_base& pd, const dnnl::engine& engine,
                     std::unordered_map<int, dnnl::memory>& args) {
  const dnnl::memory::desc desc = pd.scratchpad_desc();
  if (desc.get_size() == 0) return;
  args.insert_or_assign(DNNL_ARG_SCRATCHPAD, dnnl::memory(desc, engine));
}

}  // namespace utils

Operator::Operator(std::string name, int start_step, std::shared_ptr<Gna2Runtime> gna2_runtime,
                   std::shared_ptr<DnnlRuntime> dnnl_runtime)
    : m_name(std::move(name)),
      m_start_step(start_step),
      m_gna2_runtime(std::move(gna2_runtime)),
      m_dnnl_runtime(std::move(dnnl_runtime)) {}

Operator::~Operator() {
  for (Gna2Operation& operation : m_gna2_operations) {
    if (operation.Operands != nullptr) utils::gna2_aligned_free(operation.Operands);
    if (operation.Parameters != nullptr) utils::gna2_aligned_free(operation.Parameters);
    operation.Operands = nullptr;
    operation.Parameters = nullptr;
    operation.Type = Gna2OperationTypeNone;
    operation.NumberOfOperands = 0;
    operation.NumberOfParameters = 0;
  }
  // A destructor cannot report; a failed release only leaks a device id,
  // which the device drops when it is closed.
  try {
    release_owned_models(*this);
  } catch (...) {
  }
}

std::int32_t Operator::get_m_start_step() { return m_start_step; }

const std::string Operator::id() const { return m_name; }

void Operator::merge_gna2_operations(std::vector<Gna2Operation>& operations) {
  operations.insert(operations.end(), m_gna2_operations.begin(), m_gna2_operations.end());
}

void Operator::create_gna2_model_and_req(std::vector<Gna2Operation>& operations) {
  // A model of an earlier grouping would otherwise stay on the device.
  release_model(*this, own_model(*this));
  create_model(own_model(*this), operations);
}

void Operator::create_gna2_run_model(std::vector<Gna2Operation>& operations,
                                     std::int32_t from_step) {
  release_model(*this, run_model(*this));
  create_model(run_model(*this), operations);
  m_gna2_run_from_step = from_step;
}

void Operator::create_model(const ModelFields& owned, std::vector<Gna2Operation>& operations) {
  // Only a context with a worker can create models; posting elsewhere would
  // wait for a thread that does not exist.
  if (!worker_available(m_gna2_runtime)) {
    throw std::runtime_error("operator [" + m_name + "]: " + kNoAccelerator);
  }
  m_gna2_runtime->check_same_process();

  owned.operations = operations;
  owned.model.NumberOfOperations = static_cast<std::uint32_t>(owned.operations.size());
  owned.model.Operations = owned.operations.data();

  // On a rejected model the operator must not look like an owner: its
  // execute would submit a request that does not exist.
  try {
    Gna2Model model = owned.model;
    std::uint32_t model_id = 0;
    Gna2Runtime::post([&] { model_id = Gna2Runtime::helper().createModel(model); });
    owned.model_id = model_id;
  } catch (...) {
    owned.operations.clear();
    owned.model = Gna2Model{};
    owned.model_id = 0;
    throw;
  }
  // The configuration gets the ware's mode once, here; a configuration the
  // device did not make (or whose mode it refused) leaves nothing behind.
  const Gna2AccelerationMode mode = acceleration_mode_of(m_gna2_runtime->gna2_ware);
  try {
    std::uint32_t config_id = 0;
    const std::uint32_t model_id = owned.model_id;
    Gna2Runtime::post(
        [&] { config_id = Gna2Runtime::helper().createRequestConfig(model_id, mode); });
    owned.config_id = config_id;
    owned.mode = mode;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    const std::uint32_t model_id = owned.model_id;
    owned.operations.clear();
    owned.model = Gna2Model{};
    owned.model_id = 0;
    Gna2Runtime::post([&] { Gna2Runtime::helper().releaseModel(model_id); });
    try {
      std::rethrow_exception(error);
    } catch (const GnaCallError& refused) {
      throw request_error(kRequestConfigLine, refused);
    }
  }
}

RuntimeException Operator::request_error(int site_line, const GnaCallError& error) const {
  RuntimeException thrown = QV_RUNTIME_ERROR(kSite, site_line);
  thrown << "operator [" << m_name << "]: " << error.what();
  return thrown;
}

void Operator::settle_pending_request() {
  settle(own_model(*this));
  settle(run_model(*this));
}

void Operator::settle(const ModelFields& owned) {
  if (owned.pending == 0) return;
  m_gna2_runtime->check_same_process();
  const std::uint32_t request_id = owned.pending;
  try {
    Gna2Runtime::post([&] { Gna2Runtime::helper().settle(request_id); });
  } catch (const GnaCallError& error) {
    throw request_error(kRequestFailedLine, error);
  }
  owned.pending = 0;
  --m_gna2_runtime->pending_requests;
}

void Operator::run_request(const ModelFields& owned, Gna2AccelerationMode mode) {
  settle(owned);
  const std::uint32_t config_id = owned.config_id;
  // The mode is the configuration's until another one is asked for
  // (profile asks for the automatic choice).
  const bool set_mode = owned.mode != static_cast<int>(mode);
  bool mode_set = false;
  try {
    m_gna2_runtime->post_request([&] {
      GNADeviceHelper& helper = Gna2Runtime::helper();
      if (set_mode) {
        helper.setAccelerationMode(config_id, mode);
        mode_set = true;
      }
      helper.runRequest(config_id);
    });
  } catch (const GnaCallError& error) {
    if (mode_set) owned.mode = mode;
    if (error.request_id != 0) {
      // Timed out or still running: it may still write into the pool.
      owned.pending = error.request_id;
      ++m_gna2_runtime->pending_requests;
    }
    throw request_error(kRequestFailedLine, error);
  }
  if (set_mode) owned.mode = mode;
}

DeviceType Operator::set_m_execute_device(DeviceType requested) {
  const DeviceType common = m_prepared_devices & requested;
  DeviceType chosen;
  if (common != DeviceType::NONE) {
    chosen = prefer_gna2(common);
  } else if (m_prepared_devices == DeviceType::NONE) {
    throw QV_RUNTIME_ERROR(kSite, kNoDevicesLine) << "operator [" << m_name << "]: " << kNoDevices;
  } else {
    chosen = prefer_gna2(m_prepared_devices);
  }
  // Placement starts a new grouping: whatever this operator owned in the
  // last one is handed back, so that a member which is no longer an owner
  // does not go on submitting a stale model.
  release_owned_models(*this);
  m_execute_device = chosen;
  return chosen;
}

void Operator::execute(std::int32_t step, DeviceType device, Gna2AccelerationMode mode) {
  if (step < m_start_step) return;
  m_step_in_progress = step;
  try {
    execute(device, mode);
  } catch (...) {
    m_step_in_progress = kEveryOperatorRuns;
    throw;
  }
  m_step_in_progress = kEveryOperatorRuns;
}

void Operator::execute(DeviceType, Gna2AccelerationMode mode) {
  // Before any input is converted: a runner inherited across a fork fails
  // as a whole, not halfway through a step.
  if (m_execute_device == DeviceType::GNA2) m_gna2_runtime->check_same_process();
  execute_on(m_execute_device);
  if (m_execute_device == DeviceType::GNA2 && !m_gna2_model_operations.empty()) {
    // Once every member of the run has started, the run's last member
    // submits all of it as one request, and the other owners none.
    const bool in_run = m_gna2_run_from_step != kEveryOperatorRuns;
    if (!in_run || m_step_in_progress < m_gna2_run_from_step) {
      run_request(own_model(*this), mode);
    } else if (!m_gna2_run.operations.empty()) {
      run_request(run_model(*this), mode);
    }
  }
}

bool Operator::gna2_step_tensors(std::vector<Tensor*>&, std::vector<Tensor*>&) { return false; }

void Operator::profile() {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using clock = std::chrono::steady_clock;
  const auto start_us = duration_cast<microseconds>(clock::now().time_since_epoch()).count();
  execute(DeviceType::GNA2 | DeviceType::DNNL, Gna2AccelerationModeAuto);
  const auto end_us = duration_cast<microseconds>(clock::now().time_since_epoch()).count();
  m_profile_count += 1;
  m_profile_total_us = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(m_profile_total_us) +
      (static_cast<std::uint32_t>(end_us) - static_cast<std::uint32_t>(start_us)));
}

std::unique_ptr<dnnl::memory> Operator::make_dnnl_memory(DeviceTensor tensor,
                                                         dnnl::memory::data_type type,
                                                         dnnl::memory::format_tag tag) {
  return utils::make_dnnl_memory(*m_dnnl_runtime, tensor, type, tag);
}

std::uint8_t* Operator::gna2_address(const DeviceTensor& tensor) const {
  return m_gna2_runtime->mem_base + static_cast<std::int64_t>(tensor.offset);
}

std::uint8_t* Operator::dnnl_address(const DeviceTensor& tensor) const {
  return m_dnnl_runtime->mem_base + static_cast<std::int64_t>(tensor.offset);
}

void Operator::run_dnnl(const dnnl::primitive& primitive,
                        const std::vector<dnnl_exec_arg_t>& args) {
  const CpuThreadScope threads(m_dnnl_threads);
  dnnl::error::wrap_c_api(dnnl_primitive_execute(primitive.get(), m_dnnl_runtime->stream.get(),
                                                 static_cast<int>(args.size()), args.data()),
                          "could not execute a primitive");
  m_dnnl_runtime->stream.wait();
}

void Operator::mark_gna2_prepared() {
  if (worker_available(m_gna2_runtime)) m_prepared_devices |= DeviceType::GNA2;
}

std::invalid_argument Operator::invalid_argument(const char* message) const {
  return std::invalid_argument("operator [" + m_name + "]: " + message);
}

RuntimeException Operator::runtime_error(const char* site_file, int site_line,
                                         const char* message) const {
  RuntimeException error = QV_RUNTIME_ERROR(site_file, site_line);
  error << "operator [" << m_name << "]: " << message;
  return error;
}

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
