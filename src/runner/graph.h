// The graph description: the passive, serialisable record of every
// declaration made to a runner, and its replay into a fresh runtime.
#pragma once

#include <quorvex/types.h>

#include "runner/op_records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvex {
namespace runtime {
class Runtime;
}

namespace graph {

class Tensor {
 public:
  Tensor() = default;
  Tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor);

  template <class Archive>
  void serialize(Archive& ar);

  std::string m_name;
  DeviceTensor m_gna2_tensor;
  DeviceTensor m_dnnl_tensor;
  DeviceType m_current_device = DeviceType::NONE;
};

// The abstract base of the four operator records: name and start step.
class Operator : public OperatorHeader {
 public:
  Operator() = default;
  explicit Operator(OperatorHeader header);
  virtual ~Operator();
  // Declares this operator to `runtime` with exactly the recorded arguments.
  virtual void rebuild(std::unique_ptr<runtime::Runtime>& runtime) const = 0;
};

// An operator record: the base's header plus the kind's arguments, which
// keep their own names (m_src, m_stride, ...). The default state is the one
// a model file is read into.
template <class Record>
class RecordedOperator : public Operator, public Record::Args {
 public:
  RecordedOperator() = default;
  explicit RecordedOperator(Record record)
      : Operator(std::move(static_cast<OperatorHeader&>(record))),
        Record::Args(std::move(static_cast<typename Record::Args&>(record))) {}

  // The declaration as it was made.
  Record record() const {
    return Record{static_cast<const OperatorHeader&>(*this),
                  static_cast<const typename Record::Args&>(*this)};
  }
  void rebuild(std::unique_ptr<runtime::Runtime>& runtime) const override;
};

// The four classes the model file names ("quorvex::graph::Add", ...).
class Add final : public RecordedOperator<AddRecord> {
 public:
  using RecordedOperator::RecordedOperator;
};
class Conv1D final : public RecordedOperator<Conv1DRecord> {
 public:
  using RecordedOperator::RecordedOperator;
};
class BatchedConv1D final : public RecordedOperator<BatchedConv1DRecord> {
 public:
  using RecordedOperator::RecordedOperator;
};
class Pad1D final : public RecordedOperator<Pad1DRecord> {
 public:
  using RecordedOperator::RecordedOperator;
};

class Graph final {
 public:
  Graph() = default;
  Graph(std::string name, std::string gna2_ware);
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  void add_tensor(std::string name, DeviceTensor gna2_tensor, DeviceTensor dnnl_tensor);
  virtual void add_operator_Add(std::string name, std::int32_t start_step, std::string src0,
                                std::string src1, std::string dst, std::string w0,
                                std::string b0, std::string w1, std::string b1,
                                std::string pwl);
  void add_operator_Conv1D(std::string name, std::int32_t start_step, std::string src,
                           std::string dst, std::string weights, std::string bias,
                           std::string pwl, std::int32_t stride,
                           std::vector<std::int32_t> paddings, Activation activation);
  void add_operator_BatchedConv1D(std::string name, std::int32_t start_step, std::string src,
                                  std::string dst, std::string weights, std::string bias,
                                  std::string pwl, std::string src_transposed,
                                  std::string weights_transposed, std::int32_t stride,
                                  std::vector<std::int32_t> paddings, Activation activation);
  void add_operator_Pad1D(std::string name, std::int32_t start_step, std::string src,
                          std::string dst, char axis, std::vector<std::int32_t> paddings);
  // The same declarations as one record each.
  void add_operator(AddRecord record);
  void add_operator(Conv1DRecord record);
  void add_operator(BatchedConv1DRecord record);
  void add_operator(Pad1DRecord record);

  std::string info() const;

  // Replays the description into a freshly created runtime: pools, images,
  // tensors with their saved current devices, then operators.
  void rebuild(std::unique_ptr<runtime::Runtime>& runtime, const std::vector<std::uint8_t>& gna2_image,
               const std::vector<std::uint8_t>& dnnl_image) const;
  // The same, with the freshly allocated pools (of exactly the recorded
  // sizes) filled by `fill_pools(gna2_base, dnnl_base)` instead of copied
  // from images: a model file is read straight into them.
  void rebuild(std::unique_ptr<runtime::Runtime>& runtime,
               const std::function<void(std::uint8_t* gna2_pool, std::uint8_t* dnnl_pool)>& fill_pools) const;

  template <class Archive>
  void serialize(Archive& ar);

  std::string m_name;
  std::string m_gna2_ware;
  std::uint32_t m_gna2_bytes = 0;
  std::uint32_t m_dnnl_bytes = 0;
  std::vector<std::unique_ptr<Tensor>> m_tensors;
  std::vector<std::unique_ptr<Operator>> m_operators;
};

}  // namespace graph
}  // namespace quorvex
