// The graph description: the passive, serialisable record of every
// declaration made to a runner, and its replay into a fresh runtime.
#pragma once

#include <quorvex/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

class Operator {
 public:
  Operator() = default;
  Operator(std::string name, std::int32_t start_step);
  virtual ~Operator();
  // Declares this operator to `runtime` with exactly the recorded arguments.
  virtual void rebuild(std::unique_ptr<runtime::Runtime>& runtime) const = 0;

  template <class Archive>
  void serialize(Archive& ar);

  std::string m_name;
  std::int32_t m_start_step = 0;
};

class Add : public Operator {
 public:
  Add() = default;
  Add(std::string name, std::int32_t start_step, std::string src0, std::string src1,
      std::string dst, std::string w0, std::string b0, std::string w1, std::string b1,
      std::string pwl);
  void rebuild(std::unique_ptr<runtime::Runtime>& runtime) const override;

  template <class Archive>
  void serialize(Archive& ar);

  std::string m_src0, m_src1, m_dst, m_w0, m_b0, m_w1, m_b1, m_pwl;
};

class Conv1D : public Operator {
 public:
  Conv1D() = default;
  Conv1D(std::string name, std::int32_t start_step, std::string src, std::string dst,
         std::string weights, std::string bias, std::string pwl, std::int32_t stride,
         std::vector<std::int32_t> paddings, Activation activation);
  void rebuild(std::unique_ptr<runtime::Runtime>& runtime) const override;

  template <class Archive>
  void serialize(Archive& ar);

  std::string m_src, m_dst, m_weights, m_bias, m_pwl;
  std::int32_t m_stride = 0;
  std::vector<std::int32_t> m_paddings;
  Activation m_activation{};
};

class BatchedConv1D : public Operator {
 public:
  BatchedConv1D() = default;
  BatchedConv1D(std::string name, std::int32_t start_step, std::string src, std::string dst,
                std::string weights, std::string bias, std::string pwl,
                std::string src_transposed, std::string weights_transposed,
                std::int32_t stride, std::vector<std::int32_t> paddings,
                Activation activation);
  void rebuild(std::unique_ptr<runtime::Runtime>& runtime) const override;

  template <class Archive>
  void serialize(Archive& ar);

  std::string m_src, m_dst, m_weights, m_bias, m_pwl, m_src_transposed, m_weights_transposed;
  std::int32_t m_stride = 0;
  std::vector<std::int32_t> m_paddings;
  Activation m_activation{};
};

class Pad1D : public Operator {
 public:
  Pad1D() = default;
  Pad1D(std::string name, std::int32_t start_step, std::string src, std::string dst, char axis,
        std::vector<std::int32_t> paddings);
  void rebuild(std::unique_ptr<runtime::Runtime>& runtime) const override;

  template <class Archive>
  void serialize(Archive& ar);

  std::string m_src, m_dst;
  char m_axis = 0;
  std::vector<std::int32_t> m_paddings;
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
