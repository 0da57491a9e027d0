// quorvex.Runner: the library's runner for Python. Every call on a runner
// releases the GIL and takes the runner's lock, so that two Python threads
// with two runners run at the same time and two threads on one runner take
// turns (the library allows one thread at a time per runner).
#include "args.h"
#include "bindings.h"
#include "run.h"
#include "runner_access.h"
#include "types.h"

#include "model.h"
#include "model_view.h"
#include "run_session.h"

#include <quorvex/describe.h>
#include <quorvex/metadata.h>
#include <quorvex/onnx.h>
#include <quorvex/stream.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <streambuf>
#include <limits>
#include <set>
#include <stdexcept>

namespace quorvex {
namespace python {
namespace {

// The k...Doc strings become the Python docstrings when bind_runner registers the classes and
// methods. Adjacent literals are joined without a separator, so a line break in help() appears
// only where a literal contains a newline escape.
constexpr char kRunnerDoc[] =
    "A quorvex runner: a streaming graph, its two device memory pools and its operators.\n\n"
    "Runner(name, ware): ware is 'GNA_SW', 'GNA_HW', 'AUTO' or 'DNNL', in any case (here every\n"
    "accelerator ware runs on the software device: quorvex.get_available_wares(describe=True)).\n"
    "Devices are named 'GNA2' (the accelerator) and 'DNNL' (the CPU). A runner is used by one\n"
    "thread at a time;\n"
    "calls from other threads wait their turn. close() (or a with block) releases it; arrays\n"
    "returned by tensor() keep what they show alive.";

constexpr char kTensorDoc[] =
    "A numpy array that is a view of the tensor's bytes in its pool on `device`: float32 on\n"
    "'DNNL', the descriptor's int16/int32 (or PWL segments) on 'GNA2', in the descriptor's\n"
    "shape. Writable, no copy. Say which copy is current after writing\n"
    "(set_tensor_current_device), and bring a copy current before reading (tensor_on_device).\n"
    "The array keeps the pools alive; after a load() it still shows the pools of before.";

constexpr char kRunDoc[] =
    "run(inputs, steps=0, device=None, outputs=None, reset=False, keep_current=False, layout=None)\n"
    "    -> dict\n\n"
    "What `quorvex run` does. By default the call CONTINUES the runner's stream: state (time\n"
    "histories, delays) carries over from the previous run() or execute(); reset=True starts a\n"
    "fresh stream first (as reset() does).\n\n"
    "inputs: a mapping of graph input name -> array of shape (steps,) + the input's shape (no step\n"
    "axis when steps is 0; size-1 axes may differ), float32 for a tensor with a CPU copy (float64,\n"
    "float16 and big-endian arrays are converted, with a warning; another dtype is refused by\n"
    "name), the accelerator's int16/int32 otherwise. An imported model takes more, with steps 0:\n"
    "  frame model (ONNX input (1, C, L)): (N, C, L) or (N, 1, C, L), N inferences; the outputs\n"
    "    are the ONNX output shapes with N in front, (N, K, ...) or (N, 1, K, ...) alike;\n"
    "  stream model (ONNX frames (1, C)): (T, 1, C) frames or PyTorch's (1, C, T) (also (T, C) and\n"
    "    (C, T)), T steps (layout='TNC' or 'NCT' says which where the shape does not); the\n"
    "    outputs come in the same layout, (T, 1, K) or (1, K, T).\n"
    "Every graph input (runner.inputs) must be given and nothing else, unless keep_current=True:\n"
    "then absent inputs keep their current data and any tensor may be written. An input holding\n"
    "NaN or inf gives one RuntimeWarning per call (the accelerator saturates them, the CPU carries\n"
    "them through).\n"
    "steps 0 runs the whole graph once; steps N runs steps 0..N-1 one at a time. Per step every\n"
    "input's frame is written and marked current, the runner executes on `device` ('GNA2' or\n"
    "'DNNL'; default: 'GNA2' on an accelerator ware, 'DNNL' on the DNNL ware), and every output is\n"
    "brought current and read. outputs: a list of tensor names (default: runner.outputs). Returns\n"
    "name -> array of the same shapes (an imported model's outputs in ONNX terms); bit for bit what\n"
    "`quorvex run` writes. What a run needs of the graph is found once and kept until a\n"
    "declaration changes it.";

constexpr char kDescribeDoc[] =
    "The runner's description as plain dicts and lists (the content of `quorvex inspect --json`):\n"
    "name, ware, pools, tensors (both descriptors, current device) and operators (type and\n"
    "kind, start step, tensor arguments, stride, paddings, axis, activation, lowered_for,\n"
    "execute_device, gna2_group).";

constexpr char kInputsDoc[] =
    "The graph's inputs as TensorInfo (name, shape of one step's array, dtype), in the model's own\n"
    "terms: an imported ONNX model's inputs with their ONNX shapes; for any other model the tensors\n"
    "an operator reads as data (src, src0, src1) and no operator writes (weights, biases and PWL\n"
    "tables are constants, not inputs), with their CPU shapes. run() wants exactly these.";

constexpr char kTensorInfoDoc[] =
    "A graph input or output: name, shape (of one step's array) and dtype, like ONNX Runtime's\n"
    "get_inputs() entries.";

// Keeps a session alive for as long as a numpy view of its pools lives.
void release_view_owner(void* owner) {
  // The owner is the heap-allocated shared_ptr that tensor_view put into the capsule, and Python
  // calls this once the last array using that capsule is gone. The session reference is handed to
  // release_session first, and only then is the holder itself deleted.
  auto* kept = static_cast<std::shared_ptr<Session>*>(owner);
  release_session(std::move(*kept));
  delete kept;
}

// Where a view's bytes are, checked against the pool: the runtime's own
// bound check trusts tensor_bytes, the view must not reach past the pool.
struct ViewLayout {
  // A raw pointer into a pool, which owns nothing. It stays valid only while the session is alive,
  // so whoever uses it after the lock is dropped must hold a shared_ptr to that session, as
  // tensor_view does through its capsule.
  std::uint8_t* data = nullptr;
  DataType element = DataType::NONE;  // what the copy holds
  std::vector<py::ssize_t> shape;
};

// Meant to run inside with_runner, so that the pointer, the descriptor and the pool size are read
// under one lock and describe the same state of the runner. Each refusal here is an
// std::invalid_argument, which pybind11 turns into ValueError.
ViewLayout view_layout(Runner& runner, const std::string& name, DeviceType device) {
  ViewLayout layout;
  layout.data = runner.get_tensor_data_ptr(name, device);  // checks the name first
  // A null pointer must be refused here, because tensor_view would otherwise wrap it in an array
  // that Python code then reads and writes.
  if (layout.data == nullptr) {
    throw std::invalid_argument("tensor '" + name + "' has no data on " + host::device_name(device));
  }
  const DeviceTensor& descriptor = runner.get_tensor_device_tensor(name, device);
  // The CPU copy holds floats whatever its data type says.
  layout.element = device == DeviceType::DNNL ? DataType::Float32 : descriptor.data_type;
  // Starts as the size of one element and is multiplied by each dimension below, ending as the
  // size of the whole view. With an empty shape it stays at one element.
  std::uint64_t bytes = 0;
  // The sizes must match the numpy types chosen in tensor_view: 4 bytes for float32 and int32, 2
  // for int16, 8 for segment_dtype(). An element type added here also needs a branch there, since
  // that chain ends in float32 for whatever it does not name.
  switch (layout.element) {
    case DataType::Float32:
    case DataType::Int32: bytes = 4; break;
    case DataType::Int16: bytes = 2; break;
    case DataType::PwlSegment: bytes = 8; break;
    default:
      throw std::invalid_argument("tensor '" + name + "' holds elements of type " + data_type_name(layout.element) +
                                  " on " + host::device_name(device) + ", which have no array form");
  }
  const RunnerDescription description = describe(runner);
  // Each device has its own pool, and the descriptor's offset counts from the start of that one,
  // so the limit must come from the same device as the descriptor.
  const std::uint64_t pool = device == DeviceType::GNA2 ? description.gna2_pool_bytes : description.dnnl_pool_bytes;
  for (std::int32_t dim : descriptor.shape) {
    // The sign is tested before the cast to unsigned below, where -1 would turn into an enormous
    // dimension.
    if (dim < 0) throw std::invalid_argument("tensor '" + name + "' has a negative dimension");
    layout.shape.push_back(dim);
    bytes *= static_cast<std::uint64_t>(dim);
    // Stopping as soon as the product exceeds the pool keeps later multiplications from wrapping
    // around to a small number that would pass the check. The shape is then incomplete, but the
    // check after the loop throws, so it is never used.
    if (bytes > pool) break;
  }
  // Int16 data of shape {1, 8, 64} grows from 2 to 2, 16 and 1024 bytes; at offset 4096 it ends at
  // 5120 and needs a pool of at least 5120 bytes. Ending exactly at the pool's end is accepted. A
  // zero dimension makes the size 0, so then only the offset counts.
  if (static_cast<std::uint64_t>(descriptor.offset) + bytes > pool) {
    throw std::invalid_argument("tensor '" + name + "' (" + host::device_name(device) + " copy): its data at offset " +
                                std::to_string(descriptor.offset) + " extends past the " + std::to_string(pool) +
                                "-byte pool");
  }
  return layout;
}

// Works in two stages: view_layout checks and measures under the runner's lock, using C++ values
// only, then the numpy objects are built after with_runner has returned, because creating them
// needs the GIL.
py::array tensor_view(PyRunner& self, const std::string& name, const std::string& device_name) {
  const DeviceType device = single_device(device_name);
  // One session pointer serves both the layout and the capsule. Calling self.session() a second
  // time could return a different session if another thread had called load() in between, and the
  // array would then keep the wrong pools alive.
  std::shared_ptr<Session> session = self.session();
  const ViewLayout layout = with_runner(session, [&](Runner& runner) { return view_layout(runner, name, device); });
  py::dtype dtype = layout.element == DataType::PwlSegment ? segment_dtype()
                    : layout.element == DataType::Int16    ? py::dtype("int16")
                    : layout.element == DataType::Int32    ? py::dtype("int32")
                                                           : py::dtype("float32");
  // The capsule holds its own shared_ptr, so the session outlives close() and load() for as long
  // as an array refers to it.
  py::capsule owner(new std::shared_ptr<Session>(session), &release_view_owner);
  // Passing a base object is what makes pybind11 wrap the memory; without it the constructor would
  // copy the data. Because the base is a capsule and not another array, the result is writable.
  // The empty strides mean C order, computed from the shape and the element size.
  return py::array(dtype, layout.shape, {}, layout.data, owner);
}


// Turns a set of device bits into a list of names, with GNA2 ahead of DNNL whatever the value. A
// value containing neither bit gives an empty list.
py::list device_list(DeviceType devices) {
  py::list names;
  for (DeviceType device : {DeviceType::GNA2, DeviceType::DNNL}) {
    if ((devices & device) == device) names.append(host::device_name(device));
  }
  return names;
}

// Works on a description already taken from the runner, so it needs no runner lock. It does need
// the GIL, since every step creates Python objects.
py::dict describe_dict(const RunnerDescription& description) {
  py::dict out;
  out["name"] = description.name;
  out["ware"] = description.ware;
  py::dict pools;
  pools["gna2_bytes"] = description.gna2_pool_bytes;
  pools["dnnl_bytes"] = description.dnnl_pool_bytes;
  out["pools"] = pools;
  py::list tensors;
  for (const TensorDescription& tensor : description.tensors) {
    py::dict entry;
    entry["name"] = tensor.name;
    entry["current_device"] = host::device_name(tensor.current_device);
    entry["current_device_code"] = static_cast<int>(tensor.current_device);
    entry["gna2"] = descriptor_dict(tensor.gna2, host::is_complete(tensor.gna2));
    entry["dnnl"] = descriptor_dict(tensor.dnnl, host::is_complete(tensor.dnnl));
    tensors.append(entry);
  }
  out["tensors"] = tensors;
  py::list operators;
  for (const OperatorDescription& op : description.operators) {
    py::dict entry;
    entry["name"] = op.name;
    entry["type"] = host::kind_name(op.kind);
    entry["kind"] = op.kind;
    entry["start_step"] = op.start_step;
    // The role text becomes a key right beside the fixed ones, so roles and fixed keys share one
    // namespace: a role spelled like "name" or "kind" would replace that entry.
    for (const TensorArgument& argument : op.tensors) entry[py::str(argument.role)] = argument.tensor;
    // Optional properties are left out of the dict when the operator lacks them, so readers must
    // test for the key and not for None. The axis is a single character and becomes a one-letter
    // string, 't' giving "t".
    if (op.axis) entry["axis"] = std::string(1, *op.axis);
    if (op.stride) entry["stride"] = *op.stride;
    if (op.paddings) entry["paddings"] = py::cast(*op.paddings);
    if (op.activation) {
      py::dict activation;
      activation["type"] = static_cast<int>(op.activation->type);
      activation["name"] = host::activation_name(op.activation->type);
      // The parameters are a plain array of 8, listed in full whatever the activation type, so the
      // Python list has 8 floats even when the activation uses fewer.
      activation["params"] = py::cast(std::vector<double>(op.activation->params, op.activation->params + 8));
      activation["aux"] = op.activation->aux;
      entry["activation"] = activation;
    }
    entry["lowered_for"] = device_list(op.lowered_for);
    entry["execute_device"] = host::device_name(op.execute_device);
    entry["gna2_group"] = op.gna2_group;
    operators.append(entry);
  }
  out["operators"] = operators;
  return out;
}

// A new runner of the same name and ware with the model loaded; the old one
// stays untouched (and alive for its views) when the load fails. A file the
// model reader cannot read is a ModelFileError that names it.
// An ONNX file starts with its ModelProto's ir_version (field 1, a small
// varint) and then another field of bytes (producer, graph, opsets...).
bool looks_like_onnx(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[3] = {0, 0, 0};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // Bytes 08 08 3A pass: 08 tags field 1 as a varint, the second 08 is a one-byte version (below
  // 0x80, so no continuation), and 3A is field 7 with wire type 2, length-delimited. The bounds
  // 0x12 and 0x42 are fields 2 and 8 of that wire type. A file shorter than 3 bytes, or one that
  // did not open, fails on gcount.
  return in.gcount() == 3 && head[0] == 0x08 && head[1] < 0x80 && (head[2] & 0x07) == 2 && head[2] >= 0x12 &&
         head[2] <= 0x42;
}

bool ends_with_onnx(const std::string& path) {
  // For a shorter path, size() - 5 would wrap around to a huge position and substr would throw
  // std::out_of_range.
  if (path.size() < 5) return false;
  std::string tail = path.substr(path.size() - 5);
  // std::tolower is undefined for negative values other than EOF, and a byte of a non-ASCII path
  // can be negative as a plain char, hence the cast to unsigned char. "Model.ONNX" ends as ".onnx"
  // and matches.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".onnx";
}

// An empty `name` takes the one the model was saved with (its metadata's
// "name", else the graph's).
std::shared_ptr<Session> loaded_session(const std::string& name, const std::string& ware, const std::string& path) {
  // The path checks come before a runner is created, so a bad path or an ONNX file costs no pools
  // and leaves nothing to undo.
  check_readable(path);
  // The name is tested first and, when it matches, the content is not read. The content test
  // catches ONNX files saved under some other extension.
  if (ends_with_onnx(path) || looks_like_onnx(path)) {
    throw ModelFileProblem(path + ": this is an ONNX model: use import_onnx");
  }
  // Creating the runner and reading the file may take long, so other Python threads run meanwhile;
  // nothing below may touch a Python object. When an exception leaves the function, this object's
  // destructor takes the GIL back before pybind11 translates the exception.
  py::gil_scoped_release release;
  // The session is still private to this call, so its runner is used without taking the session's
  // mutex.
  auto session = std::make_shared<Session>();
  session->name = name;
  session->ware = ware;
  // Runner::create gets a placeholder name when the caller gave none, because the saved name is
  // known only after load(). The session's own name is filled in at the end.
  session->runner = Runner::create(name.empty() ? "quorvex" : name, ware);
  // Handlers are tried in order, so the specific ones must precede std::exception. Running out of
  // memory and the two runtime exception types travel on unchanged; what is left is reported as a
  // ModelFileProblem that carries the path.
  try {
    session->runner->load(path);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const RuntimeException&) {
    throw;
  } catch (const pwl::RuntimeException&) {
    throw;
  } catch (const std::exception& e) {
    throw ModelFileProblem(path + ": " + e.what());
  }
  if (name.empty()) {
    const RunnerDescription description = describe(*session->runner);
    // With the callback null and exceptions switched off, parse returns a discarded value for text
    // that is not JSON. That value is not an object, so the code falls back to the graph's name
    // and a load does not fail over its metadata.
    const nlohmann::json meta = nlohmann::json::parse(metadata(description), nullptr, false);
    const auto saved = meta.is_object() ? meta.find("name") : meta.end();
    // Metadata {"name": "vad"} names the session "vad"; a missing name, a number such as {"name":
    // 3} or metadata that is no object gives description.name. is_object() is tested again first
    // because the lookup result means something only for an object.
    session->name = meta.is_object() && saved != meta.end() && saved->is_string() ? saved->get<std::string>()
                                                                                 : description.name;
  }
  return session;
}

// An output stream onto a file descriptor that keeps the errno of a failed
// write, so that a save to a full disk says so.
class FileOut : public std::streambuf {
 public:
  // Gives the stream the whole buffer as its put area. The descriptor is borrowed: this class has
  // no destructor that closes it, so save_model must close it on every path.
  explicit FileOut(int fd) : m_fd(fd) { setp(m_buffer, m_buffer + sizeof m_buffer); }
  // Zero until a write fails, which lets save_model tell a failure of the file from an exception
  // of the library's own.
  int error() const { return m_error; }
  // Must be called once after the last output. What is still in the buffer has not reached the
  // file, and destroying the stream buffer does not write it.
  bool flush_all() { return sync() == 0; }

 protected:
  // The stream calls this when the buffer is full. Draining it first makes room for the character
  // that did not fit, which is then stored at the start. Returning eof makes the ostream set its
  // badbit, so a failed write is noticed by the code that is writing.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    // Success must be something other than eof, even when the caller passed eof to ask for a flush
    // alone; not_eof guarantees that.
    return traits_type::not_eof(c);
  }
  // Writes everything between pbase and pptr, looping because write() may take only a part: with
  // 65536 bytes pending and 40000 accepted, the next round offers the remaining 25536. An empty
  // buffer succeeds without a system call.
  int sync() override {
    const char* at = pbase();
    while (at < pptr()) {
      const ssize_t written = ::write(m_fd, at, static_cast<std::size_t>(pptr() - at));
      // A signal interrupted the call before anything was written, so the same bytes are offered
      // again.
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // write() sets errno only when it returns a negative value. A result of zero would leave a
        // stale errno, so EIO stands in, and the loop cannot spin without progress.
        m_error = written < 0 ? errno : EIO;
        return -1;
      }
      at += written;
    }
    // setp also moves the write position back to the start, which is what empties the buffer. It
    // is reached only after all pending bytes are out.
    setp(m_buffer, m_buffer + sizeof m_buffer);
    return 0;
  }

 private:
  int m_fd;
  int m_error = 0;
  // 64 KiB, so that many small writes by the library become few system calls. The array is part of
  // the object, which is why save_model allocates the object on the heap and not on the stack.
  char m_buffer[1 << 16];
};

// Needs the GIL. errno is set again from the saved value because calls made since the failure may
// have changed it. Python picks the OSError subclass from it, ENOENT giving FileNotFoundError, and
// error_already_set then carries the pending Python error through the C++ frames.
[[noreturn]] void raise_os_error(int error, const std::string& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path).ptr());
  throw py::error_already_set();
}

// Runner.save: the library's bytes, written here so that a directory, a
// missing folder, a read-only place or a full disk raise the OSError of
// their errno with the path (IsADirectoryError, FileNotFoundError,
// PermissionError, OSError ENOSPC). A save that fails part-way removes what
// it wrote rather than leave a cut-short model file.
void save_model(PyRunner& self, const std::string& path) {
  // Fetched before the file is opened: on a closed runner session() throws here, and an existing
  // file at the path keeps its contents.
  const std::shared_ptr<Session> session = self.session();
  // Failures leave the block below as a plain number, because a Python exception can be raised
  // only once the GIL is held again.
  int error = 0;
  {
    py::gil_scoped_release release;
    // The GIL is given up before waiting for the mutex. Waiting while holding it could deadlock
    // with a thread that owns the mutex and needs the GIL to continue. Destruction runs in
    // reverse, so the mutex is freed before the GIL is taken back.
    std::lock_guard<std::mutex> lock(session->mutex);
    // O_TRUNC empties an existing file at once, so from here on its old contents are gone whether
    // or not the save succeeds. O_CLOEXEC keeps the descriptor out of programs started meanwhile,
    // and the umask narrows mode 0666.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
    } else {
      struct stat info {};
      // Only a regular file may be removed after a failure. When the path names a device or a
      // pipe, unlink would delete that node itself. If fstat fails the answer is false and nothing
      // is removed.
      const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
      auto buffer = std::make_unique<FileOut>(fd);
      std::ostream out(buffer.get());
      try {
        session->runner->save(out);
        // The final flush counts as part of the save: a small model may fit in the buffer
        // entirely, and then this is the first write to the disk.
        if (!buffer->flush_all()) error = buffer->error() ? buffer->error() : EIO;
      } catch (const std::exception&) {
        // Two kinds of failure arrive here. If a write failed, its errno is the real cause, and
        // the exception is dropped in favour of the OSError raised at the end.
        error = buffer->error() ? buffer->error() : EIO;
        // No write failed, so the exception is the library's own and goes on to the caller. It
        // skips the common cleanup below, which is why the descriptor is closed and the partial
        // file removed here as well.
        if (!buffer->error()) {
          ::close(fd);
          if (regular) ::unlink(path.c_str());
          throw;
        }
      }
      // close() can be the first to report a delayed write error, so its result counts too. An
      // earlier error is kept, since it is nearer to the cause.
      if (::close(fd) != 0 && error == 0) error = errno;
      if (error != 0 && regular) ::unlink(path.c_str());
    }
  }
  // Outside the block the mutex is free and the GIL is held again, as raise_os_error requires.
  if (error != 0) raise_os_error(error, path);
}

std::string device_text(const py::handle& value) { return str_arg(value, "device"); }
DeviceType device_arg(const py::handle& value) { return single_device(device_text(value)); }

}  // namespace

// The GIL is released only around Runner::create, and m_session is set last. If creation throws,
// no PyRunner comes into being and Python sees only the exception.
PyRunner::PyRunner(const std::string& name, const std::string& ware) : m_name(name), m_ware(ware) {
  auto session = std::make_shared<Session>();
  session->name = name;
  session->ware = ware;
  {
    py::gil_scoped_release release;
    session->runner = Runner::create(name, ware);
  }
  m_session = std::move(session);
}

// Returns a shared_ptr by value, so a call under way keeps its session alive even if another
// thread closes the runner or loads another model meanwhile. A null m_session is what marks a
// closed runner, and the std::invalid_argument reaches Python as ValueError.
std::shared_ptr<Session> PyRunner::session() const {
  if (!m_session) throw std::invalid_argument("runner '" + m_name + "' is closed");
  return m_session;
}

void bind_runner(py::module_& m) {
  py::class_<TensorInfo>(m, "TensorInfo", kTensorInfoDoc)
      .def_property_readonly("name", [](const TensorInfo& t) { return t.name; }, "The tensor's name.")
      .def_property_readonly(
          "shape", [](const TensorInfo& t) { return py::tuple(py::cast(t.shape)); },
          "The shape of one step's array (one whole execution's for a frame model).")
      .def_property_readonly(
          "dtype", [](const TensorInfo& t) { return dtype_of_data(t.data_type); },
          "numpy.dtype('float32') for a tensor with a CPU copy, else the accelerator's integer type.")
      .def("__eq__",
           [](const TensorInfo& a, const py::object& b) {
             // Comparing with some other type answers False instead of raising, so a TensorInfo
             // can be looked up in a mixed list.
             if (!py::isinstance<TensorInfo>(b)) return false;
             const TensorInfo& other = b.cast<const TensorInfo&>();
             // The hash uses the name alone. That agrees with this test, because equal objects
             // have equal names; two infos that differ only in shape or dtype share a hash and are
             // told apart here.
             return a.name == other.name && a.shape == other.shape && a.data_type == other.data_type;
           })
      .def("__hash__", [](const TensorInfo& t) { return py::hash(py::str(t.name)); })
      .def("__repr__", [](const TensorInfo& t) {
        // Goes through Python's own repr so that quotes in names are escaped and shapes look like
        // tuples: TensorInfo(name='src', shape=(1, 64), dtype=dtype('float32')).
        return "TensorInfo(name=" + py::repr(py::str(t.name)).cast<std::string>() +
               ", shape=" + py::repr(py::tuple(py::cast(t.shape))).cast<std::string>() +
               ", dtype=" + py::repr(dtype_of_data(t.data_type)).cast<std::string>() + ")";
      });

  // The methods below share one pattern: arguments come in as Python objects and are converted to
  // C++ values while the GIL is held, then a lambda working only on those values runs under the
  // lock. A lambda passed to with_runner or with_declaration must not touch a Python object.
  py::class_<PyRunner>(m, "Runner", kRunnerDoc)
      .def(py::init([](const py::object& name, const py::object& ware) {
             return PyRunner(str_arg(name, "name"), ware_arg(ware, "ware"));
           }),
           py::arg("name"), py::arg("ware"))
      .def_property_readonly("name", &PyRunner::name, "The name the runner was created with.")
      .def_property_readonly("ware", &PyRunner::ware, "The ware the runner was created with.")
      .def_property_readonly("closed", &PyRunner::closed, "True after close().")
      .def("close", &PyRunner::close,
           "Releases the runner; later calls raise ValueError. Views of its tensors stay valid.")
      .def("__enter__", [](PyRunner& self) -> PyRunner& { return self; }, py::return_value_policy::reference,
           "The runner itself, closed when the with block ends.")
      .def(
          "__exit__", [](PyRunner& self, const py::object&, const py::object&, const py::object&) { self.close(); },
          py::arg("exc_type"), py::arg("exc"), py::arg("traceback"), "Closes the runner.")
      .def("__repr__",
           [](const PyRunner& self) {
             // Does not go through session(), which throws on a closed runner, so printing one
             // still works.
             return "<quorvex.Runner '" + self.name() + "' on " + self.ware() + (self.closed() ? ", closed>" : ">");
           })
      .def("info", [](PyRunner& self) { return with_runner(self.session(), [](Runner& r) { return r.info(); }); },
           "The runner's info text.")
      .def_property_readonly(
          "inputs",
          [](PyRunner& self) { return graph_infos(self, /*outputs=*/false); },
          kInputsDoc)
      .def_property_readonly(
          "outputs",
          [](PyRunner& self) { return graph_infos(self, /*outputs=*/true); },
          "The graph's outputs as TensorInfo (name, shape of one step's array, dtype), in the model's own\n"
          "terms like `inputs`: an imported model's ONNX outputs, else the tensors an operator writes and\n"
          "no operator reads.")
      .def(
          "reset",
          [](PyRunner& self, const py::object& stream) {
            if (stream.is_none()) {
              with_runner(self.session(), [](Runner& r) { quorvex::reset(r); });
              return;
            }
            // The bounds only ensure that the number is not negative and fits an int. The count of
            // streams in the model is not compared here.
            const int k = static_cast<int>(int_arg(stream, "stream", 0, std::numeric_limits<int>::max()));
            with_runner(self.session(), [k](Runner& r) { quorvex::reset(r, k); });
          },
          py::arg("stream") = py::none(),
          "reset(stream=None). With a stream k (a model of parallel streams, import_onnx(streams=B)),\n"
          "restarts that stream alone, 0 <= k < B, the others going on; without, every stream.\n"
          "Starts every stream afresh: the tensors that carry state from step to step (Pad1D time\n"
          "histories, delay chains, results of operators not yet started) are put back where the model\n"
          "file or the build left them, from a copy kept in memory (the file is not read again).\n"
          "Inputs and constants are left as they are.")
      .def(
          "execute",
          [](PyRunner& self, const py::object& device, const py::object& step) {
            const DeviceType on = device_arg(device);
            // Step 0 is a valid step, so "no step" needs a flag of its own: execute(device) runs
            // the whole graph, while execute(device, 0) runs step 0. The flag is taken now because
            // the lambda may not inspect the Python object.
            const bool whole = step.is_none();
            const int at = whole ? 0 : steps_arg(step, "step");
            with_runner(self.session(), [&](Runner& r) { whole ? r.execute(on) : r.execute(at, on); });
          },
          py::arg("device"), py::arg("step") = py::none(),
          "Runs the operators on `device` ('GNA2' or 'DNNL'): all of them, or with `step` (0 or more)\n"
          "only those whose start step has come.")
      .def(
          "save",
          [](PyRunner& self, const py::object& path) {
            save_model(self, path_arg(path, "path"));
          },
          py::arg("path"),
          "Writes the model file: the graph description and both pools. A path that cannot be\n"
          "written raises the OSError of the system's reason with the path (IsADirectoryError,\n"
          "FileNotFoundError, PermissionError, errno ENOSPC for a full disk).")
      .def(
          "load",
          [](PyRunner& self, const py::object& path) {
            self.session();  // a closed runner stays closed
            // The new model is read into a session of its own without the old one's lock, so other
            // threads can go on using the old model until replace() is reached.
            self.replace(loaded_session(self.name(), self.ware(), path_arg(path, "path")));
          },
          py::arg("path"),
          "Replaces everything the runner holds with a saved model, keeping the runner's ware.\n"
          "When the load fails the runner is left as it was; a closed runner raises ValueError.")
      .def(
          "alloc_memory",
          [](PyRunner& self, const py::object& gna2_bytes, const py::object& dnnl_bytes) {
            const std::uint32_t gna2 = uint32_arg(gna2_bytes, "gna2_bytes"), dnnl = uint32_arg(dnnl_bytes, "dnnl_bytes");
            // Calls that change the graph, its pools or its metadata use with_declaration, the
            // others with_runner. What run() has worked out about the graph is kept until a
            // declaration changes it, so a new method that alters the graph belongs on this path
            // too.
            with_declaration(self.session(), [&](Runner& r) { r.alloc_memory(gna2, dnnl); });
          },
          py::arg("gna2_bytes"), py::arg("dnnl_bytes"), "Allocates the two pools (once, before any placed tensor).")
      .def(
          "add_tensor",
          [](PyRunner& self, const py::object& name, const py::object& gna2, const py::object& dnnl) {
            const std::string tensor = str_arg(name, "name");
            const DeviceTensor gna2_tensor = descriptor_from(gna2), dnnl_tensor = descriptor_from(dnnl);
            with_declaration(self.session(), [&](Runner& r) { r.add_tensor(tensor, gna2_tensor, dnnl_tensor); });
          },
          py::arg("name"), py::arg("gna2") = py::none(), py::arg("dnnl") = py::none(),
          "Declares a tensor with its accelerator and CPU descriptors (DeviceTensor, dict or None).")
      .def(
          "add_pwl_tensor",
          [](PyRunner& self, const py::object& name, const py::object& segment_count, const py::object& offset) {
            const std::string tensor = str_arg(name, "name");
            const int count = int32_arg(segment_count, "segment_count"), at = int32_arg(offset, "offset");
            with_declaration(self.session(), [&](Runner& r) { r.add_pwl_tensor(tensor, count, at); });
          },
          py::arg("name"), py::arg("segment_count"), py::arg("offset"),
          "Declares a PWL table of `segment_count` 8-byte segments at `offset` in the GNA2 pool.")
      .def_property_readonly(
          "tensor_names",
          [](PyRunner& self) { return with_runner(self.session(), [](Runner& r) { return r.get_tensor_names(); }); },
          "Names of the runner's tensors (in no particular order).")
      .def_property_readonly(
          "operator_names",
          [](PyRunner& self) { return with_runner(self.session(), [](Runner& r) { return r.get_operator_names(); }); },
          "Names of the runner's operators, in declaration order.")
      .def(
          "get_tensor_current_device",
          [](PyRunner& self, const py::object& name) {
            const std::string tensor = str_arg(name, "name");
            return host::device_name(
                with_runner(self.session(), [&](Runner& r) { return r.get_tensor_current_device(tensor); }));
          },
          py::arg("name"), "The devices whose copy is current: 'GNA2', 'DNNL', 'GNA2|DNNL' or 'none'.")
      .def(
          "set_tensor_current_device",
          [](PyRunner& self, const py::object& name, const py::object& device) {
            const std::string tensor = str_arg(name, "name");
            // Parsed by device_set and not by device_arg as in the neighbouring methods, because
            // both copies may be current at once, as in the 'GNA2|DNNL' that
            // get_tensor_current_device returns.
            const DeviceType devices = device_set(device_text(device));
            with_runner(self.session(), [&](Runner& r) { r.set_tensor_current_device(tensor, devices); });
          },
          py::arg("name"), py::arg("device"), "Says which copy holds the current data, without moving any.")
      .def(
          "tensor_on_device",
          [](PyRunner& self, const py::object& name, const py::object& device) {
            const std::string tensor = str_arg(name, "name");
            const DeviceType on = device_arg(device);
            with_runner(self.session(), [&](Runner& r) { r.tensor_on_device(tensor, on); });
          },
          py::arg("name"), py::arg("device"), "Makes the copy on `device` current, converting when needed.")
      .def(
          "get_tensor_device_tensor",
          [](PyRunner& self, const py::object& name, const py::object& device) {
            const std::string tensor = str_arg(name, "name");
            const DeviceType on = device_arg(device);
            // The lambda's deduced return type is a plain value, so the descriptor is copied while
            // the lock is held. Python gets that copy, and changing it does not alter the runner.
            return with_runner(self.session(), [&](Runner& r) { return r.get_tensor_device_tensor(tensor, on); });
          },
          py::arg("name"), py::arg("device"), "A copy of the tensor's descriptor on `device`.")
      .def(
          "get_tensor_raw_bytes",
          [](PyRunner& self, const py::object& name, const py::object& device) {
            const std::string tensor = str_arg(name, "name");
            const DeviceType on = device_arg(device);
            return with_runner(self.session(), [&](Runner& r) { return r.get_tensor_raw_bytes(tensor, on); });
          },
          py::arg("name"), py::arg("device"), "The tensor's raw_bytes on `device`.")
      .def(
          "get_tensor_tensor_bytes",
          [](PyRunner& self, const py::object& name, const py::object& device) {
            const std::string tensor = str_arg(name, "name");
            const DeviceType on = device_arg(device);
            return with_runner(self.session(), [&](Runner& r) { return r.get_tensor_tensor_bytes(tensor, on); });
          },
          py::arg("name"), py::arg("device"), "The tensor's tensor_bytes on `device`.")
      .def(
          "add_operator_Conv1D",
          [](PyRunner& self, const py::object& name, const py::object& start_step, const py::object& src,
             const py::object& dst, const py::object& weights, const py::object& bias, const py::object& pwl,
             const py::object& stride, const py::object& paddings, const py::object& activation) {
            // All arguments are converted before the runner is touched, so one of the wrong type
            // leaves the graph as it was.
            const std::string op = str_arg(name, "name"), s = str_arg(src, "src"), d = str_arg(dst, "dst"),
                              w = str_arg(weights, "weights"), b = str_arg(bias, "bias"), p = str_arg(pwl, "pwl");
            const int start = int32_arg(start_step, "start_step"), by = int32_arg(stride, "stride");
            const std::vector<int> pads = ints_arg(paddings, "paddings");
            const Activation act = activation_from(activation);
            with_declaration(self.session(), [&](Runner& r) { r.add_operator_Conv1D(op, start, s, d, w, b, p, by, pads, act); });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src"), py::arg("dst"), py::arg("weights"), py::arg("bias"),
          py::arg("pwl"), py::arg("stride"), py::arg("paddings"), py::arg("activation") = py::none(),
          "Declares a 1-D convolution along the frequency axis (see the library's Conv1D).")
      .def(
          "add_operator_BatchedConv1D",
          [](PyRunner& self, const py::object& name, const py::object& start_step, const py::object& src,
             const py::object& dst, const py::object& weights, const py::object& bias, const py::object& pwl,
             const py::object& src_transposed, const py::object& weights_transposed, const py::object& stride,
             const py::object& paddings, const py::object& activation) {
            const std::string op = str_arg(name, "name"), s = str_arg(src, "src"), d = str_arg(dst, "dst"),
                              w = str_arg(weights, "weights"), b = str_arg(bias, "bias"), p = str_arg(pwl, "pwl"),
                              st = str_arg(src_transposed, "src_transposed"),
                              wt = str_arg(weights_transposed, "weights_transposed");
            const int start = int32_arg(start_step, "start_step"), by = int32_arg(stride, "stride");
            const std::vector<int> pads = ints_arg(paddings, "paddings");
            const Activation act = activation_from(activation);
            // The names st and wt go between the PWL table and the stride. All the tensor
            // arguments are strings, so two swapped ones would still compile; the order must be
            // checked against the library's declaration.
            with_declaration(self.session(), [&](Runner& r) {
              r.add_operator_BatchedConv1D(op, start, s, d, w, b, p, st, wt, by, pads, act);
            });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src"), py::arg("dst"), py::arg("weights"), py::arg("bias"),
          py::arg("pwl"), py::arg("src_transposed"), py::arg("weights_transposed"), py::arg("stride"),
          py::arg("paddings"), py::arg("activation") = py::none(),
          "Declares a convolution along time, one per frequency position (see BatchedConv1D).")
      .def(
          "add_operator_Pad1D",
          [](PyRunner& self, const py::object& name, const py::object& start_step, const py::object& src,
             const py::object& dst, const py::object& axis, const py::object& paddings) {
            const std::string op = str_arg(name, "name"), s = str_arg(src, "src"), d = str_arg(dst, "dst"),
                              letter = str_arg(axis, "axis");
            const int start = int32_arg(start_step, "start_step");
            const std::vector<int> pads = ints_arg(paddings, "paddings");
            // Only letter[0] is passed on, so without this test "time" would quietly count as 't'
            // and an empty string as a null character. The size counts bytes, so a letter outside
            // ASCII is refused as well.
            if (letter.size() != 1) throw std::invalid_argument("axis: one layout letter, e.g. 't'");
            with_declaration(self.session(), [&](Runner& r) { r.add_operator_Pad1D(op, start, s, d, letter[0], pads); });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src"), py::arg("dst"), py::arg("axis"), py::arg("paddings"),
          "Declares padding along `axis` ('t' keeps a sliding time history).")
      .def(
          "add_operator_Add",
          [](PyRunner& self, const py::object& name, const py::object& start_step, const py::object& src0,
             const py::object& src1, const py::object& dst, const py::object& w0, const py::object& b0,
             const py::object& w1, const py::object& b1, const py::object& pwl) {
            const std::string op = str_arg(name, "name"), s0 = str_arg(src0, "src0"), s1 = str_arg(src1, "src1"),
                              d = str_arg(dst, "dst"), a0 = str_arg(w0, "w0"), c0 = str_arg(b0, "b0"),
                              a1 = str_arg(w1, "w1"), c1 = str_arg(b1, "b1"), p = str_arg(pwl, "pwl");
            const int start = int32_arg(start_step, "start_step");
            // a0 and c0 hold the Python arguments w0 and b0, a1 and c1 hold w1 and b1. All nine
            // leading names except the start step are strings, so the compiler would not notice a
            // swapped pair.
            with_declaration(self.session(), [&](Runner& r) { r.add_operator_Add(op, start, s0, s1, d, a0, c0, a1, c1, p); });
          },
          py::arg("name"), py::arg("start_step"), py::arg("src0"), py::arg("src1"), py::arg("dst"), py::arg("w0"),
          py::arg("b0"), py::arg("w1"), py::arg("b1"), py::arg("pwl"),
          "Declares the element-wise sum dst = w0 * src0 + b0 + w1 * src1 + b1.")
      .def(
          "tensor",
          [](PyRunner& self, const py::object& name, const py::object& device) {
            return tensor_view(self, str_arg(name, "name"), device_text(device));
          },
          py::arg("name"), py::arg("device"), kTensorDoc)
      .def("run", &run, py::arg("inputs"), py::arg("steps") = 0, py::arg("device") = py::none(),
           py::arg("outputs") = py::none(), py::arg("reset") = false, py::arg("keep_current") = false,
           py::arg("layout") = py::none(), kRunDoc)
      .def_property_readonly(
          "metadata",
          [](PyRunner& self) {
            // The text is copied out under the lock and parsed afterwards with the GIL held. Each
            // access builds a new dict, so editing it does not change the model until it is passed
            // to set_metadata.
            const std::string text =
                with_runner(self.session(), [](Runner& r) { return quorvex::metadata(r); });
            return py::module_::import("json").attr("loads")(text);
          },
          "What the model's maker recorded with it, as a dict (empty when nothing): an import's\n"
          "mode, delay, warm_up, inputs and outputs in ONNX terms, scales, sqnr_db, name... Saved in the\n"
          "model file, so a loaded model has it too.")
      .def(
          "set_metadata",
          [](PyRunner& self, const py::object& value) {
            std::string text;
            // A string is passed on as it is, without being parsed in this method; only a dict
            // goes through json.dumps.
            if (py::isinstance<py::str>(value)) {
              text = value.cast<std::string>();
            } else if (py::isinstance<py::dict>(value)) {
              try {
                // Python's json writes NaN and Infinity by default, which are not JSON. With
                // allow_nan off, a value such as {"sqnr_db": nan} raises here and is not stored in
                // the model.
                text = py::module_::import("json").attr("dumps")(value, py::arg("allow_nan") = false).cast<std::string>();
              } catch (py::error_already_set& e) {
                // json.dumps raises TypeError for an object it cannot encode and ValueError for
                // NaN. Both end as one ValueError that keeps Python's message.
                throw std::invalid_argument("metadata: not JSON: " + std::string(py::str(e.value())));
              }
            } else {
              wrong_type("metadata", "a dict or a JSON object's text", value);
            }
            // The metadata can hold an import's inputs and outputs in ONNX terms, so replacing it
            // counts as a declaration although no tensor or operator changes.
            with_declaration(self.session(), [&](Runner& r) { quorvex::set_metadata(r, text); });
          },
          py::arg("metadata"),
          "Replaces the model's metadata (a dict of JSON values, or a JSON object's text); saved with\n"
          "the model.")
      .def(
          "describe",
          [](PyRunner& self) {
            // describe() copies the state into C++ structures under the lock, and describe_dict
            // turns them into Python objects once with_runner has returned, so the lock is not
            // held while the dicts are built.
            return describe_dict(with_runner(self.session(), [](Runner& r) { return describe(r); }));
          },
          kDescribeDoc);

  m.def(
      "load",
      [](const py::object& path, const py::object& ware) {
        const std::string file = path_arg(path, "path"), on = ware_arg(ware, "ware");
        // The empty name makes loaded_session take the saved one, whereas Runner.load passes the
        // name the runner already has. The session arrives complete, so a failed load raises
        // before any Runner object exists.
        return PyRunner(loaded_session("", on, file));
      },
      py::arg("path"), py::arg("ware") = "GNA_SW",
      "A new Runner of `ware` with the model file at `path` loaded, named as it was saved (an\n"
      "imported model keeps its name). An ONNX file raises ModelFileError \"this is an ONNX model:\n"
      "use import_onnx\".");
}

}  // namespace python
}  // namespace quorvex
