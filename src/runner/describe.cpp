// The public description of a runner or of a model file's stored graph.
#include <quorvex/describe.h>

#include "runner/graph.h"
#include "runner/graph_serialize.h"
#include "runner/model_archive.h"
#include "runner/op_records.h"
#include "runner/ops/add.h"
#include "runner/ops/batched_conv1d.h"
#include "runner/ops/conv1d.h"
#include "runner/ops/op_base.h"
#include "runner/ops/pad1d.h"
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

// The kind's own arguments, from a graph record or a runtime operator (both
// are built from the kind's record).
void describe_args(const graph::AddArgs& args, OperatorDescription& d) {
  d.kind = kAddKind;
  d.tensors = {{"src0", args.m_src0}, {"src1", args.m_src1}, {"dst", args.m_dst}, {"w0", args.m_w0},
               {"b0", args.m_b0},     {"w1", args.m_w1},     {"b1", args.m_b1},   {"pwl", args.m_pwl}};
}

void describe_args(const graph::Conv1DArgs& args, OperatorDescription& d) {
  d.kind = kConv1DKind;
  d.tensors = {{"src", args.m_src},   {"dst", args.m_dst}, {"weights", args.m_weights},
               {"bias", args.m_bias}, {"pwl", args.m_pwl}};
  d.stride = args.m_stride;
  d.paddings = args.m_paddings;
  d.activation = args.m_activation;
}

void describe_args(const graph::BatchedConv1DArgs& args, OperatorDescription& d) {
  d.kind = kBatchedConv1DKind;
  d.tensors = {{"src", args.m_src},
               {"dst", args.m_dst},
               {"weights", args.m_weights},
               {"bias", args.m_bias},
               {"pwl", args.m_pwl},
               {"src_transposed", args.m_src_transposed},
               {"weights_transposed", args.m_weights_transposed}};
  d.stride = args.m_stride;
  d.paddings = args.m_paddings;
  d.activation = args.m_activation;
}

void describe_args(const graph::Pad1DArgs& args, OperatorDescription& d) {
  d.kind = kPad1DKind;
  d.tensors = {{"src", args.m_src}, {"dst", args.m_dst}};
  d.axis = args.m_axis;
  d.paddings = args.m_paddings;
}

// An operator of any of the four kinds: Add, Conv1D, BatchedConv1D and Pad1D
// are the kinds' classes on either side (graph:: or runtime::op::).
template <class Base, class Add, class Conv1D, class BatchedConv1D, class Pad1D>
OperatorDescription describe_operator(const Base& op, const std::string& name, std::int32_t start_step) {
  OperatorDescription description;
  description.name = name;
  description.start_step = start_step;
  if (auto* add = dynamic_cast<const Add*>(&op)) {
    describe_args(*add, description);
  } else if (auto* conv = dynamic_cast<const Conv1D*>(&op)) {
    describe_args(*conv, description);
  } else if (auto* batched = dynamic_cast<const BatchedConv1D*>(&op)) {
    describe_args(*batched, description);
  } else if (auto* pad = dynamic_cast<const Pad1D*>(&op)) {
    describe_args(*pad, description);
  }
  return description;
}

OperatorDescription describe_record(const graph::Operator& op) {
  return describe_operator<graph::Operator, graph::Add, graph::Conv1D, graph::BatchedConv1D, graph::Pad1D>(
      op, op.m_name, op.m_start_step);
}

OperatorDescription describe_live(const runtime::op::Operator& op) {
  using namespace runtime::op;
  return describe_operator<Operator, Add, Conv1D, BatchedConv1D, Pad1D>(op, op.m_name, op.m_start_step);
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

  // The runtime's operators are the accepted declarations, in order, each
  // with its own record of the declaration.
  std::vector<DeviceType> placements;
  for (const auto& op : live.m_operators) {
    OperatorDescription entry = describe_live(*op);
    entry.lowered_for = op->m_prepared_devices;
    entry.execute_device = live.m_concreted ? op->m_execute_device : DeviceType::NONE;
    description.operators.push_back(std::move(entry));
    // Before the first execution: where an execution on GNA2 would place it.
    const bool gna2_possible = (op->m_prepared_devices & DeviceType::GNA2) == DeviceType::GNA2;
    placements.push_back(live.m_concreted ? op->m_execute_device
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
