// Argument conversions that name the parameter: a short TypeError for the
// wrong kind of value, OverflowError for an integer out of the C++ range,
// ValueError for a value of the right kind that is refused. pybind11's own
// casts answer with the whole overload signature (and the argument's repr,
// a whole array), which names no parameter.
#pragma once

#include "bindings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex {
namespace python {

// Raised as TypeError / OverflowError / ValueError by the module's
// translator, with the text as given.
struct ArgumentTypeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct ArgumentRangeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// "NAME: expected WHAT, got TYPE".
[[noreturn]] void wrong_type(const char* name, const char* what, const py::handle& value);

std::string str_arg(const py::handle& value, const char* name);
// A ware selector in any case, as the library spells it ("dnnl" is "DNNL");
// ValueError listing the wares for anything else.
std::string ware_arg(const py::handle& value, const char* name);
// A str or an os.PathLike (os.fspath), as a file-system path.
std::string path_arg(const py::handle& value, const char* name);
// An integer (anything with __index__, not a float) within [low, high].
std::int64_t int_arg(const py::handle& value, const char* name, std::int64_t low, std::int64_t high);
int int32_arg(const py::handle& value, const char* name);
std::uint32_t uint32_arg(const py::handle& value, const char* name);
// A step or step count: 0 to INT32_MAX (ValueError below, OverflowError above).
int steps_arg(const py::handle& value, const char* name);
bool bool_arg(const py::handle& value, const char* name);
float float_arg(const py::handle& value, const char* name);
// A sequence of str that is not itself a str.
std::vector<std::string> names_arg(const py::handle& value, const char* name);
std::vector<int> ints_arg(const py::handle& value, const char* name);
std::vector<float> floats_arg(const py::handle& value, const char* name);

}  // namespace python
}  // namespace quorvex

namespace quorvex {
namespace python {

// `array` in the machine's byte order and, with `narrow_float64`, float64
// narrowed to float32: each conversion with one UserWarning "WHAT: ...".
py::array host_order_array(py::array array, const std::string& what, bool narrow_float64);

// A path that cannot be opened for reading raises the OSError of its errno
// (FileNotFoundError, IsADirectoryError, PermissionError) with the path.
void check_readable(const std::string& path);

}  // namespace python
}  // namespace quorvex
