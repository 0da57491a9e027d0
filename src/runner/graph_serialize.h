// How the graph description is stored in a model file. The field order of
// every record is the byte layout of the file: change nothing here without
// changing the format.
#pragma once

#include "runner/graph.h"

#include <cereal/cereal.hpp>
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

namespace graph {

template <class Archive>
void Tensor::serialize(Archive& ar) {
  ar(m_name, m_gna2_tensor, m_dnnl_tensor, m_current_device);
}

// An operator record: header and arguments as op_records.h lays them out.
// Exactly one overload fits each of the four classes: binding to their
// RecordedOperator base beats binding to its OperatorHeader or Args bases.
template <class Archive, class Record>
void serialize(Archive& ar, RecordedOperator<Record>& op) {
  serialize_operator(ar, op, static_cast<typename Record::Args&>(op));
}

template <class Archive>
void Graph::serialize(Archive& ar) {
  ar(m_name, m_gna2_ware, m_gna2_bytes, m_dnnl_bytes, m_tensors, m_operators);
}

}  // namespace graph
}  // namespace quorvex
