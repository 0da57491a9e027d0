// Runner.run and the graph's inputs and outputs, on the runner's cached run
// plan: what `quorvex run` does, with arrays in the model's own (ONNX)
// shapes.
#pragma once

#include "bindings.h"
#include "runner_access.h"

namespace quorvex {
namespace python {

// runner.inputs / runner.outputs: a new list of TensorInfo each time, of
// objects kept until a declaration changes the graph.
py::list graph_infos(PyRunner& self, bool outputs);

py::dict run(PyRunner& self, const py::object& inputs, const py::object& steps, const py::object& device,
             const py::object& outputs, const py::object& reset, const py::object& keep_current,
             const py::object& layout);

// The numpy dtype of a graph tensor's data type.
py::dtype dtype_of_data(DataType type);

// A graph input or output: name, shape of one step's array, element type.
struct TensorInfo {
  std::string name;
  std::vector<std::int64_t> shape;
  DataType data_type = DataType::Float32;
};

}  // namespace python
}  // namespace quorvex
