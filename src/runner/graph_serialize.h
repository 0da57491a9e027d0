// How the graph description is stored in a model file. The field order of
// every record is the byte layout of the file: change nothing here without
// changing the format.
#pragma once

#include "runner/graph.h"

#include <cereal/cereal.hpp>
#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

namespace quorvex {

// Device tensor record: the eight fields in their declared order.
template <class Archive>
void serialize(Archive& ar, DeviceTensor& tensor) {
  ar(tensor.device_type, tensor.shape, tensor.data_type, tensor.layout_tag, tensor.scale_factor,
     tensor.raw_bytes, tensor.tensor_bytes, tensor.offset);
}

// Activation record: type, the eight parameters as one block, aux.
template <class Archive>
void serialize(Archive& ar, Activation& activation) {
  ar(activation.type, activation.params, activation.aux);
}

namespace graph {

template <class Archive>
void Tensor::serialize(Archive& ar) {
  ar(m_name, m_gna2_tensor, m_dnnl_tensor, m_current_device);
}

template <class Archive>
void Operator::serialize(Archive& ar) {
  ar(m_name, m_start_step);
}

template <class Archive>
void Add::serialize(Archive& ar) {
  ar(cereal::base_class<Operator>(this), m_src0, m_src1, m_dst, m_w0, m_b0, m_w1, m_b1, m_pwl);
}

template <class Archive>
void Conv1D::serialize(Archive& ar) {
  ar(cereal::base_class<Operator>(this), m_src, m_dst, m_weights, m_bias, m_pwl, m_stride,
     m_paddings, m_activation);
}

template <class Archive>
void BatchedConv1D::serialize(Archive& ar) {
  ar(cereal::base_class<Operator>(this), m_src, m_dst, m_weights, m_bias, m_pwl, m_src_transposed,
     m_weights_transposed, m_stride, m_paddings, m_activation);
}

template <class Archive>
void Pad1D::serialize(Archive& ar) {
  ar(cereal::base_class<Operator>(this), m_src, m_dst, m_axis, m_paddings);
}

template <class Archive>
void Graph::serialize(Archive& ar) {
  ar(m_name, m_gna2_ware, m_gna2_bytes, m_dnnl_bytes, m_tensors, m_operators);
}

}  // namespace graph
}  // namespace quorvex
