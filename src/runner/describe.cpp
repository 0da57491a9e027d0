// The public description of a runner or of a model file's stored graph.
#include <quorvex/describe.h>

#include "runner/graph.h"
#include "runner/graph_serialize.h"
#include "runner/model_archive.h"
#include "runner/ops/op_base.h"
#include "runner/runner_impl.h"
#include "runner/runtime.h"
#include "runner/tensor.h"

#include <memory>
#include <set>
#include <stdexcept>

namespace quorvex {
namespace {

constexpr char kNotARunner[] = "describe: the runner was not made by Runner::create";

// The model file's type names (the serialisation registration of graph.cpp).
constexpr char kAddKind[] = "quorvex::graph::Add";
constexpr char kConv1DKind[] = "quorvex::graph::Conv1D";
constexpr char kBatchedConv1DKind[] = "quorvex::graph::BatchedConv1D";
constexpr char kPad1DKind[] = "quorvex::graph::Pad1D";

template <class Convolution>
void describe_convolution(const Convolution& conv, OperatorDescription& description) {
  description.stride = conv.m_stride;
  description.paddings = conv.m_paddings;
  description.activation = conv.m_activation;
}

OperatorDescription describe_record(const graph::Operator& op) {
  OperatorDescription description;
  description.name = op.m_name;
  description.start_step = op.m_start_step;
  auto& tensors = description.tensors;
  if (auto* add = dynamic_cast<const graph::Add*>(&op)) {
    description.kind = kAddKind;
    tensors = {{"src0", add->m_src0}, {"src1", add->m_src1}, {"dst", add->m_dst}, {"w0", add->m_w0},
               {"b0", add->m_b0},     {"w1", add->m_w1},     {"b1", add->m_b1},   {"pwl", add->m_pwl}};
  } else if (auto* conv = dynamic_cast<const graph::Conv1D*>(&op)) {
    description.kind = kConv1DKind;
    tensors = {{"src", conv->m_src},   {"dst", conv->m_dst}, {"weights", conv->m_weights},
               {"bias", conv->m_bias}, {"pwl", conv->m_pwl}};
    describe_convolution(*conv, description);
  } else if (auto* batched = dynamic_cast<const graph::BatchedConv1D*>(&op)) {
    description.kind = kBatchedConv1DKind;
    tensors = {{"src", batched->m_src},
               {"dst", batched->m_dst},
               {"weights", batched->m_weights},
               {"bias", batched->m_bias},
               {"pwl", batched->m_pwl},
               {"src_transposed", batched->m_src_transposed},
               {"weights_transposed", batched->m_weights_transposed}};
    describe_convolution(*batched, description);
  } else if (auto* pad = dynamic_cast<const graph::Pad1D*>(&op)) {
    description.kind = kPad1DKind;
    tensors = {{"src", pad->m_src}, {"dst", pad->m_dst}};
    description.axis = pad->m_axis;
    description.paddings = pad->m_paddings;
  }
  return description;
}

RunnerDescription describe_graph(const graph::Graph& graph) {
  RunnerDescription description;
  description.name = graph.m_name;
  description.ware = graph.m_gna2_ware;
  description.gna2_pool_bytes = graph.m_gna2_bytes;
  description.dnnl_pool_bytes = graph.m_dnnl_bytes;
  return description;
}

// Accelerator groups as the runtime forms them: consecutive operators placed
// on GNA2 with a common start step share one model and one request.
void number_groups(RunnerDescription& description, const std::vector<DeviceType>& placements) {
  std::int32_t group = -1;
  bool previous_on_gna2 = false;
  std::int32_t previous_step = 0;
  for (std::size_t i = 0; i < description.operators.size(); ++i) {
    OperatorDescription& op = description.operators[i];
    const bool on_gna2 = placements[i] == DeviceType::GNA2;
    if (on_gna2) {
      if (!previous_on_gna2 || op.start_step != previous_step) ++group;
      op.gna2_group = group;
    }
    previous_on_gna2 = on_gna2;
    previous_step = op.start_step;
  }
}

}  // namespace

RunnerDescription describe(const Runner& runner) {
  const auto* impl = dynamic_cast<const RunnerImpl*>(&runner);
  if (impl == nullptr) throw std::invalid_argument(kNotARunner);
  const graph::Graph& graph = *impl->m_graph;
  const runtime::Runtime& live = *impl->m_runtime;
  RunnerDescription description = describe_graph(graph);
  description.live = true;

  // The description records every declaration; the runtime holds those it
  // accepted. A repeated tensor name was rejected at its second declaration.
  std::set<std::string> described;
  for (const auto& tensor : graph.m_tensors) {
    const auto found = live.m_tensors.find(tensor->m_name);
    if (found == live.m_tensors.end() || !found->second || !described.insert(tensor->m_name).second) continue;
    const runtime::Tensor& held = *found->second;
    description.tensors.push_back({tensor->m_name, held.m_gna2_tensor, held.m_dnnl_tensor, held.m_current_device});
  }

  // The runtime's operators are the accepted declarations, in order.
  std::vector<DeviceType> placements;
  std::size_t next_live = 0;
  for (const auto& op : graph.m_operators) {
    if (next_live == live.m_operators.size()) break;
    const runtime::op::Operator& held = *live.m_operators[next_live];
    if (held.m_name != op->m_name) continue;
    ++next_live;
    OperatorDescription entry = describe_record(*op);
    entry.lowered_for = held.m_prepared_devices;
    entry.execute_device = live.m_concreted ? held.m_execute_device : DeviceType::NONE;
    description.operators.push_back(std::move(entry));
    // Before the first execution: where an execution on GNA2 would place it.
    const bool gna2_possible = (held.m_prepared_devices & DeviceType::GNA2) == DeviceType::GNA2;
    placements.push_back(live.m_concreted ? held.m_execute_device
                                          : (gna2_possible ? DeviceType::GNA2 : DeviceType::DNNL));
  }
  number_groups(description, placements);
  return description;
}

RunnerDescription describe_model(std::istream& in) {
  std::unique_ptr<graph::Graph> graph;
  graph::ModelInputArchive archive(in);
  archive(graph);
  RunnerDescription description = describe_graph(*graph);
  for (const auto& tensor : graph->m_tensors) {
    description.tensors.push_back(
        {tensor->m_name, tensor->m_gna2_tensor, tensor->m_dnnl_tensor, tensor->m_current_device});
  }
  for (const auto& op : graph->m_operators) description.operators.push_back(describe_record(*op));
  return description;
}

}  // namespace quorvex
