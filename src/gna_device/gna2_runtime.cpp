// Placeholder until the worker lands: no runtime uses the device.
#include "gna_device/gna2_runtime.h"
#include "gna_device/gna_device.h"

#include <cstdlib>
#include <stdexcept>

namespace quorvex {
GNADeviceHelper::~GNADeviceHelper() = default;
namespace runtime {

std::mutex Gna2Runtime::func_mutex;
std::mutex Gna2Runtime::g_mutex;
std::condition_variable Gna2Runtime::g_cond_var;
std::deque<Gna2Runtime::Task> Gna2Runtime::task_queue;
std::thread Gna2Runtime::gna2_worker_thread;
std::atomic<int> Gna2Runtime::gna2_runtime_count{0};
std::atomic<Gna2DeviceVersion> Gna2Runtime::hw_consistency{0};
std::unique_ptr<GNADeviceHelper> Gna2Runtime::device;

Gna2Runtime::Gna2Runtime(std::string ware) : use_gna(false), gna2_ware(std::move(ware)) {}
Gna2Runtime::~Gna2Runtime() { std::free(mem_base); }
void Gna2Runtime::post_task(Task) { throw std::logic_error("Gna2Runtime::post_task: not built yet"); }
GNADeviceHelper& Gna2Runtime::helper() { throw std::logic_error("Gna2Runtime::helper: not built yet"); }
void Gna2Runtime::gna2_worker() {}

}  // namespace runtime
}  // namespace quorvex
