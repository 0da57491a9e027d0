// Descriptors and activations for Python: DeviceTensor and Activation as
// small classes (also accepted as dicts), and the device and type names.
#include "args.h"
#include "bindings.h"
#include "types.h"

#include "model.h"

#include <pybind11/stl.h>

#include <stdexcept>

namespace quorvex {
namespace python {
namespace {

// One table serves both directions: data_type_of searches it by name and data_type_name by value,
// so a name that is printed can be read back. A new element type needs one row here.
struct NamedType {
  const char* name;
  DataType type;
};
constexpr NamedType kDataTypes[] = {{"none", DataType::NONE},
                                    {"float32", DataType::Float32},
                                    {"int16", DataType::Int16},
                                    {"int32", DataType::Int32},
                                    {"pwl_segment", DataType::PwlSegment}};

// A row pairs a spelling with the code stored in Activation::type. The table is read from name to
// code only; going out to Python, a kind is shown as its number.
struct NamedKind {
  const char* name;
  std::uint8_t kind;
};
// The row order is also the order in which activation_kind_of lists the accepted names in its
// error message.
constexpr NamedKind kActivationKinds[] = {
    {"NONE", Activation::NONE},         {"SIGMOID", Activation::SIGMOID},
    {"RELU", Activation::RELU},         {"IDENTITY", Activation::IDENTITY},
    {"TANH", Activation::TANH},         {"CLIP", Activation::CLIP},
    {"ABS", Activation::ABS},           {"SIGN", Activation::SIGN},
    {"SOFTSIGN", Activation::SOFTSIGN}, {"EXP", Activation::EXP},
    {"LOG", Activation::LOG},           {"LOGISTIC", Activation::LOGISTIC},
    {"HARD_SIGMOID", Activation::HARD_SIGMOID}, {"HARD_SWISH", Activation::HARD_SWISH},
    {"SILU", Activation::SILU},         {"GELU", Activation::GELU},
    {"ELU", Activation::ELU},           {"SOFTPLUS", Activation::SOFTPLUS},
    {"MISH", Activation::MISH}};

// The defaults stated here repeat the py::arg list in bind_types and the None cases of
// make_descriptor, so a change to one has to be made in all of them.
constexpr char kDeviceTensorDoc[] =
    "Where and how one device holds a tensor.\n\n"
    "DeviceTensor(device, shape, data_type, layout, scale_factor=0.0, offset=0, raw_bytes=None,\n"
    "             tensor_bytes=None)\n\n"
    "device: 'GNA2' or 'DNNL'; data_type: 'float32', 'int16', 'int32' or 'pwl_segment';\n"
    "layout: one letter per dimension ('ntfc'); offset: byte offset in the device's pool.\n"
    "raw_bytes and tensor_bytes default to calculate_bytes('DNNL') and calculate_bytes(device).\n"
    "DeviceTensor() is the empty descriptor: no copy on that device.";

// The kind names are written out by hand and do not come from kActivationKinds; a kind added to
// the table has to be added here too.
constexpr char kActivationDoc[] =
    "The activation of a convolution: Activation(type='NONE', params=(), aux=0).\n\n"
    "type: a kind's name ('NONE', 'SIGMOID', 'RELU', 'IDENTITY', 'TANH', 'CLIP', 'ABS', 'SIGN',\n"
    "'SOFTSIGN', 'EXP', 'LOG', 'LOGISTIC', 'HARD_SIGMOID', 'HARD_SWISH', 'SILU', 'GELU', 'ELU',\n"
    "'SOFTPLUS', 'MISH') or its code; params: up to eight floats (params[0] is RELU's slope for\n"
    "negative inputs, CLIP's lower bound, ELU's and HARD_SIGMOID's alpha; params[1] CLIP's upper\n"
    "bound, HARD_SIGMOID's beta); aux: carried unchanged.";

std::string layout_of(const DeviceTensor& tensor) {
  return std::string(tensor.layout_tag.begin(), tensor.layout_tag.end());
}

// Shared by the Python constructor and the dict form in descriptor_from, so both convert and check
// fields alike. Each converter is given the field's name along with its value. The byte sizes come
// last because calculate_bytes takes only a device and has to find everything else already in
// `tensor`.
DeviceTensor make_descriptor(const py::object& device, const py::object& shape, const py::object& data_type,
                             const py::object& layout_value, const py::object& scale_factor_value,
                             const py::object& offset_value, const py::object& raw_bytes,
                             const py::object& tensor_bytes) {
  DeviceTensor tensor;
  // Exactly one device is accepted here: 'none' and 'GNA2|DNNL' throw. An empty descriptor comes
  // from the default constructor or from None instead.
  tensor.device_type = single_device(str_arg(device, "device"));
  const std::vector<int> dims = ints_arg(shape, "shape");
  tensor.shape.assign(dims.begin(), dims.end());
  tensor.data_type = data_type_of(str_arg(data_type, "data_type"));
  const std::string layout = str_arg(layout_value, "layout");
  tensor.layout_tag.assign(layout.begin(), layout.end());
  const float scale_factor = float_arg(scale_factor_value, "scale_factor");
  const std::int32_t offset = int32_arg(offset_value, "offset");
  tensor.scale_factor = scale_factor;
  tensor.offset = offset;
  // Only None asks for the computed size; an explicit 0 is kept as 0. The default uses DNNL
  // whatever the tensor's device is, because GNA2 sizes are rounded up to 64: 20 bytes of data
  // give raw_bytes 20 and, on GNA2, tensor_bytes 64.
  tensor.raw_bytes = raw_bytes.is_none() ? tensor.calculate_bytes(DeviceType::DNNL) : int32_arg(raw_bytes, "raw_bytes");
  tensor.tensor_bytes =
      tensor_bytes.is_none() ? tensor.calculate_bytes(tensor.device_type) : int32_arg(tensor_bytes, "tensor_bytes");
  return tensor;
}

// Written in the form of a constructor call. The scale goes through Python's own float repr after
// widening to double, so a stored 0.1f shows as 0.10000000149011612.
std::string descriptor_repr(const DeviceTensor& t) {
  // All three conditions are needed: a descriptor whose device was set to 'none' but which still
  // has a shape or an offset of 0 or more is printed in full, so its leftover fields stay visible.
  if (t.device_type == DeviceType::NONE && t.shape.empty() && t.offset < 0) return "DeviceTensor()";
  std::string shape = "[";
  for (std::size_t i = 0; i < t.shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(t.shape[i]);
  shape += "]";
  return "DeviceTensor('" + device_set_name(t.device_type) + "', " + shape + ", '" + data_type_name(t.data_type) +
         "', '" + layout_of(t) + "', scale_factor=" + py::repr(py::float_(t.scale_factor)).cast<std::string>() +
         ", offset=" + std::to_string(t.offset) + ", raw_bytes=" + std::to_string(t.raw_bytes) +
         ", tensor_bytes=" + std::to_string(t.tensor_bytes) + ")";
}

// Parameters beyond those given keep the values a default Activation has. The kind is resolved
// first, so with both a bad kind and too many params, the kind is what gets reported.
Activation make_activation(const py::object& type, const std::vector<float>& params, std::uint32_t aux) {
  Activation activation;
  activation.type = activation_kind_of(type);
  // Has to come before the loop, which indexes the eight-element array by the input's length; a
  // ninth value would be written past its end.
  if (params.size() > 8) throw std::invalid_argument("activation: at most eight params");
  for (std::size_t i = 0; i < params.size(); ++i) activation.params[i] = params[i];
  activation.aux = aux;
  return activation;
}

}  // namespace

// The match is exact and case-sensitive. pybind11 turns std::invalid_argument into Python's
// ValueError.
DataType data_type_of(const std::string& name) {
  for (const NamedType& entry : kDataTypes) {
    if (name == entry.name) return entry.type;
  }
  throw std::invalid_argument("data_type: expected 'float32', 'int16', 'int32' or 'pwl_segment', got '" + name +
                              "'");
}

// Does not throw for a value outside the table, so repr and descriptor_dict can still show such a
// descriptor. The fallback text, such as "type 9", is not a name data_type_of accepts.
std::string data_type_name(DataType type) {
  for (const NamedType& entry : kDataTypes) {
    if (type == entry.type) return entry.name;
  }
  return "type " + std::to_string(static_cast<unsigned>(type));
}

// A str is looked up by name and anything else is converted to an integer code. The digits of a
// code given as a string, such as "3", are therefore treated as an unknown name.
std::uint8_t activation_kind_of(const py::object& type) {
  if (py::isinstance<py::str>(type)) {
    const std::string name = type.cast<std::string>();
    for (const NamedKind& entry : kActivationKinds) {
      if (name == entry.name) return entry.kind;
    }
    // Built only once the lookup has failed. The first name gets no comma, which gives 'NONE',
    // 'SIGMOID' and so on.
    std::string known;
    for (const NamedKind& entry : kActivationKinds) known += std::string(known.empty() ? "'" : ", '") + entry.name + "'";
    throw std::invalid_argument("activation: expected one of " + known + " or a kind's code, got '" + name + "'");
  }
  const int code = type.cast<int>();
  // Checked before narrowing to eight bits, where 256 would wrap to 0 and -1 to 255. A code in
  // range passes even when no row of the table has it.
  if (code < 0 || code > 255) throw std::invalid_argument("activation: a kind code is 0 to 255");
  return static_cast<std::uint8_t>(code);
}

// None gives the empty descriptor, and a DeviceTensor is copied, so later changes to the Python
// object do not reach the result. A dict has its keys checked before any value is converted.
DeviceTensor descriptor_from(const py::handle& value) {
  if (value.is_none()) return DeviceTensor{};
  if (py::isinstance<DeviceTensor>(value)) return value.cast<DeviceTensor>();
  if (!py::isinstance<py::dict>(value)) {
    throw std::invalid_argument("a descriptor is a quorvex.DeviceTensor, a dict of its fields or None");
  }
  const py::dict fields = py::reinterpret_borrow<py::dict>(value);
  // Unknown keys are refused because each field except the device has a default: a misspelt
  // 'ofset' would otherwise quietly leave the offset at 0.
  for (const auto& item : fields) {
    const std::string key = py::str(item.first);
    static const char* const known[] = {"device",   "device_type", "shape",     "data_type",   "layout",
                                        "scale_factor", "offset",   "raw_bytes", "tensor_bytes"};
    bool found = false;
    for (const char* name : known) found = found || key == name;
    if (!found) throw std::invalid_argument("descriptor: unknown field '" + key + "'");
  }
  // The fallback stands in for an absent key only. A key present with the value None yields None,
  // which for the two byte counts means "compute it".
  auto get = [&fields](const char* key, py::object fallback) {
    return fields.contains(key) ? py::reinterpret_borrow<py::object>(fields[key]) : fallback;
  };
  // 'device' wins when both spellings are present, even if its value is None; the check below then
  // reports it as missing.
  const py::object device = get("device", get("device_type", py::none()));
  if (device.is_none()) throw std::invalid_argument("descriptor: 'device' is missing");
  // With a device alone, the shape and layout are empty, the type is 'none' and the offset is 0.
  return make_descriptor(device, get("shape", py::list()), get("data_type", py::str("none")),
                         get("layout", py::str("")), get("scale_factor", py::float_(0.0)), get("offset", py::int_(0)),
                         get("raw_bytes", py::none()), get("tensor_bytes", py::none()));
}

Activation activation_from(const py::handle& value) {
  if (value.is_none()) return Activation{};
  if (py::isinstance<Activation>(value)) return value.cast<Activation>();
  if (py::isinstance<py::dict>(value)) {
    const py::dict fields = py::reinterpret_borrow<py::dict>(value);
    return make_activation(fields.contains("type") ? py::reinterpret_borrow<py::object>(fields["type"]) : py::str("NONE"),
                           fields.contains("params") ? fields["params"].cast<std::vector<float>>() : std::vector<float>{},
                           fields.contains("aux") ? fields["aux"].cast<std::uint32_t>() : 0u);
  }
  // Whatever is left is taken as the kind itself, a name or a code, and activation_kind_of rejects
  // what it cannot use.
  return make_activation(py::reinterpret_borrow<py::object>(value), {}, 0);
}

// `present` is the caller's decision; to_dict passes offset >= 0. This is an output form:
// device_type is a number here, and 'present' and 'data_type_code' are not keys descriptor_from
// accepts.
py::dict descriptor_dict(const DeviceTensor& d, bool present) {
  py::dict out;
  out["present"] = present;
  out["device_type"] = static_cast<int>(d.device_type);
  out["shape"] = py::cast(d.shape);
  out["data_type"] = data_type_name(d.data_type);
  out["data_type_code"] = static_cast<int>(d.data_type);
  out["layout"] = layout_of(d);
  out["scale_factor"] = static_cast<double>(d.scale_factor);
  out["raw_bytes"] = d.raw_bytes;
  out["tensor_bytes"] = d.tensor_bytes;
  out["offset"] = d.offset;
  return out;
}

void bind_types(py::module_& m) {
  // The properties are independent: assigning shape, data_type or device_type does not recompute
  // raw_bytes or tensor_bytes. The device_type setter goes through device_set, so it also takes
  // 'none' and both devices together, which the constructor refuses.
  py::class_<DeviceTensor>(m, "DeviceTensor", kDeviceTensorDoc)
      .def(py::init<>())
      .def(py::init(&make_descriptor), py::arg("device"), py::arg("shape"), py::arg("data_type"), py::arg("layout"),
           py::arg("scale_factor") = 0.0f, py::arg("offset") = 0, py::arg("raw_bytes") = py::none(),
           py::arg("tensor_bytes") = py::none())
      .def_property(
          "device_type", [](const DeviceTensor& t) { return device_set_name(t.device_type); },
          [](DeviceTensor& t, const std::string& name) { t.device_type = device_set(name); },
          "The device whose memory this describes: 'GNA2', 'DNNL' or 'none'.")
      .def_readwrite("shape", &DeviceTensor::shape, "Dimensions, outermost first (row-major data).")
      .def_property(
          "data_type", [](const DeviceTensor& t) { return data_type_name(t.data_type); },
          [](DeviceTensor& t, const std::string& name) { t.data_type = data_type_of(name); },
          "Element type: 'float32', 'int16', 'int32', 'pwl_segment' or 'none'.")
      .def_property(
          "layout", &layout_of, [](DeviceTensor& t, const std::string& layout) { t.layout_tag.assign(layout.begin(), layout.end()); },
          "One letter per dimension, e.g. 'ntfc'.")
      .def_readwrite("scale_factor", &DeviceTensor::scale_factor, "Quantisation scale: integer = real * scale_factor.")
      .def_readwrite("raw_bytes", &DeviceTensor::raw_bytes, "Bytes of the data.")
      .def_readwrite("tensor_bytes", &DeviceTensor::tensor_bytes, "Bytes reserved in the pool (64-byte multiple on GNA2).")
      .def_readwrite("offset", &DeviceTensor::offset, "Byte offset in the pool; negative: no data on this device.")
      .def(
          "calculate_bytes",
          [](DeviceTensor& t, const py::object& device) { return t.calculate_bytes(single_device(str_arg(device, "device"))); },
          py::arg("device"), "Byte size of the tensor on `device` ('GNA2' rounds up to 64 bytes).")
      .def("to_dict", [](const DeviceTensor& t) { return descriptor_dict(t, t.offset >= 0); },
           "The fields as a dict (the form describe() uses).")
      .def("__repr__", &descriptor_repr);

  // Reading params builds a new list each time, so changing an element of that list leaves the
  // activation as it was; a whole list has to be assigned.
  py::class_<Activation>(m, "Activation", kActivationDoc)
      .def(py::init([](const py::object& type, const py::object& params, const py::object& aux) {
             return make_activation(type, floats_arg(params, "params"), uint32_arg(aux, "aux"));
           }),
           py::arg("type") = py::str("NONE"), py::arg("params") = py::list(), py::arg("aux") = 0u)
      .def_property(
          "type", [](const Activation& a) { return static_cast<int>(a.type); },
          [](Activation& a, const py::object& type) { a.type = activation_kind_of(type); }, "The kind's code.")
      .def_property(
          "params", [](const Activation& a) { return std::vector<float>(a.params, a.params + 8); },
          [](Activation& a, const std::vector<float>& params) {
            // Throws before anything is stored, so a refused list leaves the old parameters in
            // place.
            if (params.size() > 8) throw std::invalid_argument("activation: at most eight params");
            // Writes all eight slots, so nothing of an earlier list survives: assigning [0.5] over
            // [1, 2] gives 0.5 followed by seven zeros.
            for (int i = 0; i < 8; ++i) a.params[i] = i < static_cast<int>(params.size()) ? params[static_cast<std::size_t>(i)] : 0.0f;
          },
          "The eight parameters.")
      .def_readwrite("aux", &Activation::aux, "Carried unchanged.")
      .def("__repr__", [](const Activation& a) {
        // The kind is printed as its code because a code without a name is allowed, and the
        // constructor takes codes as well.
        return "Activation(type=" + std::to_string(a.type) + ", params=" +
               py::repr(py::cast(std::vector<float>(a.params, a.params + 8))).cast<std::string>() +
               ", aux=" + std::to_string(a.aux) + ")";
      });
}

}  // namespace python
}  // namespace quorvex

namespace quorvex {
namespace python {

// For places where a set of devices makes no sense, such as the size calculation and the
// constructor.
DeviceType single_device(const std::string& name) {
  if (name == "GNA2") return DeviceType::GNA2;
  if (name == "DNNL") return DeviceType::DNNL;
  throw std::invalid_argument("device: expected 'GNA2' or 'DNNL', got '" + name + "'");
}

// Either order of the pair gives the same combined value. Single names are passed on to
// single_device, so their mapping is kept in one place.
DeviceType device_set(const std::string& name) {
  if (name == "none") return DeviceType::NONE;
  if (name == "GNA2|DNNL" || name == "DNNL|GNA2") return DeviceType::GNA2 | DeviceType::DNNL;
  if (name == "GNA2" || name == "DNNL") return single_device(name);
  throw std::invalid_argument("device: expected 'GNA2', 'DNNL', 'GNA2|DNNL' or 'none', got '" + name + "'");
}

// The device_type property and descriptor_repr both take their text from here, so they name a
// device alike.
std::string device_set_name(DeviceType device) { return host::device_name(device); }

}  // namespace python
}  // namespace quorvex
