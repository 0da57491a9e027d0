// Placeholder until the graph description lands.
#include "runner/graph.h"

#include <stdexcept>

namespace quorvex {
namespace graph {

Tensor::Tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor)
    : m_name(std::move(name)), m_gna2_tensor(std::move(gna2_tensor)), m_dnnl_tensor(std::move(dnnl_tensor)) {}
Operator::Operator(std::string name, std::int32_t start_step) : m_name(std::move(name)), m_start_step(start_step) {}
Operator::~Operator() = default;
Graph::Graph(std::string name, std::string gna2_ware) : m_name(std::move(name)), m_gna2_ware(std::move(gna2_ware)) {}
void Graph::add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor) {
  m_tensors.push_back(std::make_unique<Tensor>(std::move(name), std::move(gna2_tensor), std::move(dnnl_tensor)));
}
void Graph::add_operator_Add(std::string, std::int32_t, std::string, std::string, std::string, std::string,
                             std::string, std::string, std::string, std::string) {}
void Graph::add_operator_Conv1D(std::string, std::int32_t, std::string, std::string, std::string, std::string,
                                std::string, std::int32_t, std::vector<std::int32_t>, Activation) {}
void Graph::add_operator_BatchedConv1D(std::string, std::int32_t, std::string, std::string, std::string,
                                       std::string, std::string, std::string, std::string, std::int32_t,
                                       std::vector<std::int32_t>, Activation) {}
void Graph::add_operator_Pad1D(std::string, std::int32_t, std::string, std::string, char,
                               std::vector<std::int32_t>) {}
std::string Graph::info() const { return "graph:\n"; }
void Graph::rebuild(std::unique_ptr<runtime::Runtime>&, const std::vector<std::uint8_t>&,
                    const std::vector<std::uint8_t>&) const {
  throw std::logic_error("Graph::rebuild: not built yet");
}

}  // namespace graph
}  // namespace quorvex
