/*
 * Turns Python call arguments into C++ values and raises an error that starts with the parameter's
 * name when a value does not fit. The scalar converters test the kind of the value first and its
 * range second; the sequence converters walk the items and hold each to the same tests under the
 * one name. host_order_array prepares numpy arrays for code that reads native floats, and
 * check_readable turns a path that cannot be opened into a Python OSError. These functions work on
 * Python objects or set Python errors, so the caller holds the GIL.
 */
#include "args.h"

#include "model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <limits>

namespace quorvex {
namespace python {

// The text carries only the type's __name__: an array given for rate reads "rate: expected int,
// got ndarray".
void wrong_type(const char* name, const char* what, const py::handle& value) {
  throw ArgumentTypeError(std::string(name) + ": expected " + what + ", got " +
                          py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
}

std::string str_arg(const py::handle& value, const char* name) {
  if (!py::isinstance<py::str>(value)) wrong_type(name, "str", value);
  return value.cast<std::string>();
}

std::string ware_arg(const py::handle& value, const char* name) {
  return host::canonical_ware(str_arg(value, name));
}

std::string path_arg(const py::handle& value, const char* name) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (!py::hasattr(value, "__fspath__")) wrong_type(name, "str or os.PathLike", value);
  const py::object path = py::module_::import("os").attr("fspath")(value);
  // __fspath__ may return bytes, which os.fspath lets through, so the result is tested again and
  // the message names the result's type.
  if (!py::isinstance<py::str>(path)) wrong_type(name, "a str path", path);
  return path.cast<std::string>();
}

std::int64_t int_arg(const py::handle& value, const char* name, std::int64_t low, std::int64_t high) {
  // A bool has __index__ and is accepted, True as 1.
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) wrong_type(name, "int", value);
  // PyNumber_Index returns a new reference, hence the steal. Null means that __index__ itself
  // raised, and that Python error goes on unchanged.
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Beyond 64 bits the call returns -1 and sets overflow, so without that test 2**70 would pass as
  // -1 wherever -1 is in range.
  if (overflow != 0 || number < low || number > high) {
    throw ArgumentRangeError(std::string(name) + ": " + py::str(index).cast<std::string>() + " is outside " +
                             std::to_string(low) + ".." + std::to_string(high));
  }
  return number;
}

int int32_arg(const py::handle& value, const char* name) {
  return static_cast<int>(
      int_arg(value, name, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t uint32_arg(const py::handle& value, const char* name) {
  // The range is checked in 64 bits before the cast, so -1 is refused instead of wrapping to
  // 4294967295.
  return static_cast<std::uint32_t>(int_arg(value, name, 0, std::numeric_limits<std::uint32_t>::max()));
}

int steps_arg(const py::handle& value, const char* name) {
  // The full 64-bit range lets a negative number reach the test below: -1 becomes a ValueError,
  // while 2**31 becomes a range error.
  const std::int64_t steps = int_arg(value, name, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max());
  if (steps < 0) {
    throw std::invalid_argument(std::string(name) + (std::string(name) == "steps" ? ": 0 (one whole execution) or more"
                                                                                  : ": 0 or more"));
  }
  if (steps > std::numeric_limits<std::int32_t>::max()) {
    throw ArgumentRangeError(std::string(name) + ": " + std::to_string(steps) + " is outside 0.." +
                             std::to_string(std::numeric_limits<std::int32_t>::max()));
  }
  return static_cast<int>(steps);
}

bool bool_arg(const py::handle& value, const char* name) {
  // The integers 0 and 1 and numpy's own bool type are refused too.
  if (!PyBool_Check(value.ptr())) wrong_type(name, "bool", value);
  return value.ptr() == Py_True;
}

float float_arg(const py::handle& value, const char* name) {
  if (!PyFloat_Check(value.ptr()) && !PyIndex_Check(value.ptr())) wrong_type(name, "float", value);
  const double number = PyFloat_Check(value.ptr()) ? PyFloat_AS_DOUBLE(value.ptr()) : PyLong_AsDouble(value.ptr());
  // -1.0 is also an ordinary value, so it means failure only with a Python error pending, as for
  // 10**400, which no double holds.
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw ArgumentRangeError(std::string(name) + ": " + py::str(value).cast<std::string>().substr(0, 40) +
                             " is outside the float range");
  }
  // Infinities and NaN pass through; a finite 1e39 is refused here because casting it to float
  // would be undefined.
  if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max()) {
    throw ArgumentRangeError(std::string(name) + ": " + py::repr(value).cast<std::string>() +
                             " is outside the float range (+-3.4e38)");
  }
  return static_cast<float>(number);
}

std::vector<std::string> names_arg(const py::handle& value, const char* name) {
  // A str is itself a sequence, so "abc" would otherwise be taken as three names.
  if (py::isinstance<py::str>(value) || !PySequence_Check(value.ptr())) wrong_type(name, "a sequence of str", value);
  std::vector<std::string> names;
  for (const py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    if (!py::isinstance<py::str>(item)) wrong_type(name, "a sequence of str", item);
    names.push_back(item.cast<std::string>());
  }
  return names;
}

std::vector<int> ints_arg(const py::handle& value, const char* name) {
  if (py::isinstance<py::str>(value) || !PySequence_Check(value.ptr())) wrong_type(name, "a sequence of int", value);
  std::vector<int> numbers;
  // An item fails with the scalar's message: [1, 2.5] for dims gives "dims: expected int, got
  // float".
  for (const py::handle item : py::reinterpret_borrow<py::sequence>(value)) numbers.push_back(int32_arg(item, name));
  return numbers;
}

std::vector<float> floats_arg(const py::handle& value, const char* name) {
  if (py::isinstance<py::str>(value) || !PySequence_Check(value.ptr())) wrong_type(name, "a sequence of float", value);
  std::vector<float> numbers;
  for (const py::handle item : py::reinterpret_borrow<py::sequence>(value)) numbers.push_back(float_arg(item, name));
  return numbers;
}

}  // namespace python
}  // namespace quorvex

namespace quorvex {
namespace python {

py::array host_order_array(py::array array, const std::string& what, bool narrow_float64) {
  if (array.dtype().attr("byteorder").cast<std::string>() == ">") {
    array = py::array::ensure(array.attr("astype")(array.dtype().attr("newbyteorder")("=")));
    // A nonzero result means that a warnings filter turned the warning into an exception, which
    // has to be passed on.
    if (PyErr_WarnEx(PyExc_UserWarning, (what + ": big-endian array converted to the machine's byte order").c_str(),
                     1) != 0) {
      throw py::error_already_set();
    }
  }
  // Read after the byte swap, when the name is "float64" and no longer ">f8"; such an array gets
  // both warnings.
  const std::string dtype = narrow_float64 ? py::str(array.dtype()).cast<std::string>() : std::string();
  if (dtype == "float64" || dtype == "float16") {
    array = py::array::ensure(array.attr("astype")("float32"));
    if (PyErr_WarnEx(PyExc_UserWarning, (what + ": " + dtype + " array converted to float32").c_str(), 1) != 0) {
      throw py::error_already_set();
    }
  }
  return array;
}

}  // namespace python
}  // namespace quorvex

namespace quorvex {
namespace python {

// A path that cannot be opened for reading raises the OSError of its errno
// (FileNotFoundError, IsADirectoryError, PermissionError) with the path, as
// open() would; the model reader would only say that it read no bytes.
void check_readable(const std::string& path) {
  // Non-blocking: a FIFO without a writer would hold the open (and the GIL) forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // errno is saved at once, before another call can change it.
  int error = fd < 0 ? errno : 0;
  const char* kind = nullptr;
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      // Opening a directory read-only succeeds, so its error is set by hand.
      if (S_ISDIR(info.st_mode)) error = EISDIR;
      else if (S_ISFIFO(info.st_mode)) kind = "a FIFO";
      else if (S_ISCHR(info.st_mode)) kind = "a character device";
      else if (S_ISBLK(info.st_mode)) kind = "a block device";
      else if (S_ISSOCK(info.st_mode)) kind = "a socket";
    }
    ::close(fd);
  }
  if (kind != nullptr) {
    // The three values become the OSError's errno, strerror and filename.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(EINVAL, std::string("not a regular file (") + kind + ")", path).ptr());
    throw py::error_already_set();
  }
  if (error == 0) return;
  // The Python call below reads errno, which close may have changed and which never held the
  // EISDIR set by hand.
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path).ptr());
  throw py::error_already_set();
}

}  // namespace python
}  // namespace quorvex
