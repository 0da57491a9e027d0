// Conversions between the library's value types and their Python forms.
#pragma once

#include "bindings.h"

#include <quorvex/types.h>

#include <cstdint>
#include <string>

namespace quorvex {
namespace python {

// "float32", "int16", "int32", "pwl_segment", "none"; ValueError otherwise.
DataType data_type_of(const std::string& name);
std::string data_type_name(DataType type);
// A kind name ("RELU") or code.
std::uint8_t activation_kind_of(const py::object& type);

// None (no copy), a DeviceTensor or a dict of its fields.
DeviceTensor descriptor_from(const py::handle& value);
// None (NONE), an Activation, a dict of its fields, a kind name or code.
Activation activation_from(const py::handle& value);

// The descriptor as `quorvex inspect --json` shows it.
py::dict descriptor_dict(const DeviceTensor& descriptor, bool present);

}  // namespace python
}  // namespace quorvex
