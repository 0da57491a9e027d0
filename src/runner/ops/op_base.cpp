// Placeholder until the operators land.
#include "runner/ops/op_base.h"

#include <stdexcept>

namespace quorvex {
namespace runtime {
namespace op {

Operator::Operator(std::string name, int start_step, std::shared_ptr<Gna2Runtime> gna2_runtime,
                   std::shared_ptr<DnnlRuntime> dnnl_runtime)
    : m_name(std::move(name)),
      m_start_step(start_step),
      m_gna2_runtime(std::move(gna2_runtime)),
      m_dnnl_runtime(std::move(dnnl_runtime)) {}
Operator::~Operator() = default;
std::int32_t Operator::get_m_start_step() { return m_start_step; }
void Operator::create_gna2_model_and_req(std::vector<Gna2Operation>&) {
  throw std::logic_error("create_gna2_model_and_req: not built yet");
}
void Operator::merge_gna2_operations(std::vector<Gna2Operation>&) {}
DeviceType Operator::set_m_execute_device(DeviceType) {
  throw std::logic_error("set_m_execute_device: not built yet");
}
void Operator::execute(std::int32_t, DeviceType, Gna2AccelerationMode) {}
void Operator::execute(DeviceType, Gna2AccelerationMode) {}
void Operator::profile() {}
const std::string Operator::id() const { return m_name; }

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
