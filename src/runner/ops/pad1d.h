// Places a source inside a larger destination along one axis. On any axis
// but time a plain copy at an offset; on the time axis (t) a streaming
// history whose last frame is the current source. Accelerator copy records
// on GNA2, plain memory moves on the CPU.
#pragma once

#include "runner/ops/op_base.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvex {
namespace runtime {
namespace op {

class Pad1D : public Operator, public graph::Pad1DArgs {
 public:
  // Keeps the record's arguments as its fields and checks the paddings
  // (two, none negative, none after the current frame on the time axis).
  Pad1D(TensorRegistry& tensors, std::shared_ptr<Gna2Runtime> gna2_runtime,
        std::shared_ptr<DnnlRuntime> dnnl_runtime, graph::Pad1DRecord record);
  ~Pad1D() override;

  void execute_on(DeviceType device) override;
  bool gna2_step_tensors(std::vector<Tensor*>& reads, std::vector<Tensor*>& writes) override;
  void reset() override;
  const std::string info() const override;

  std::shared_ptr<Tensor> m_src_tensor, m_dst_tensor;
  DeviceTensor m_gna2_src, m_gna2_dst;
  std::int32_t m_gna2_axis_index = 0;
  std::int32_t m_gna2_frame_elems = 0;  // time mode: elements of one frame
  // Copy mode: source and destination window. Time mode: the source frame only.
  Gna2Tensor m_gna2_inputs{}, m_gna2_outputs{};
  std::vector<Gna2Tensor> m_gna2_frames;  // time mode: one per destination frame
  Gna2Shape m_gna2_copy_shape{};          // parameter 0 of every copy record
  DeviceTensor m_dnnl_src, m_dnnl_dst;
  std::int32_t m_dnnl_axis_index = 0;
  std::int32_t m_outer_elems = 1;      // source elements before the axis
  std::int32_t m_inner_elems = 1;      // source elements after the axis
  std::int32_t m_src_block_elems = 0;  // one outer index of the source
  std::int32_t m_dst_block_elems = 0;  // one outer index of the destination

 private:
  bool time_mode() const { return m_axis == 't'; }
  void lower_gna2();
  void build_gna2_copy();
  void build_gna2_time();
  void lower_dnnl();
  void copy_on_dnnl();
};

}  // namespace op
}  // namespace runtime
}  // namespace quorvex
