// quorvex.audio's compiled part (quorvex._core.audio): audio files, the
// log-mel front end and the keyword spotter of `quorvex spot`, the same code
// the tool runs, so that training features and deployed frames agree.
#include "args.h"
#include "audio.h"
#include "audio_frontend.h"
#include "audio_spot.h"
#include "bindings.h"
#include "model.h"
#include "runner_access.h"

#include <nlohmann/json.hpp>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <cerrno>

namespace quorvex {
namespace python {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// nlohmann's exceptions become std::invalid_argument, which pybind11 raises as ValueError.
// Exceptions of other types from log_mel_from_json pass through unchanged.
host::LogMelOptions options_from(const std::string& frontend_json) {
  try {
    return host::log_mel_from_json(nlohmann::json::parse(frontend_json));
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("frontend: not JSON: ") + e.what());
  }
}

// Mono samples as one float32 vector: a 1-D array of floats.
FloatArray samples_arg(const py::object& samples) {
  // forcecast lets numpy turn other element types, such as int16 or float64, into float32 without
  // rescaling them. c_style makes the values contiguous, which the callers need because they pass
  // data() and size() as one flat run.
  FloatArray array = FloatArray::ensure(samples);
  if (!array) {
    // numpy's own error must not stay pending while wrong_type calls into Python and raises
    // another.
    PyErr_Clear();
    wrong_type("samples", "a 1-D array of floats", samples);
  }
  // A bare number becomes a 0-D array and is refused here as well.
  if (array.ndim() != 1) {
    throw std::invalid_argument("samples: a 1-D array of mono samples, not " + std::to_string(array.ndim()) + "-D");
  }
  return array;
}

// The frames lie one after another in a flat vector, so its size must be a multiple of bands and
// bands must not be 0. With 40 bands, 120 values give shape (3, 40), and an empty vector gives (0,
// 40). The values are copied into memory that numpy owns.
py::array_t<float> frames_array(std::vector<float>&& frames, int bands) {
  const py::ssize_t rows = static_cast<py::ssize_t>(frames.size() / static_cast<std::size_t>(bands));
  py::array_t<float> out({rows, static_cast<py::ssize_t>(bands)});
  std::copy(frames.begin(), frames.end(), out.mutable_data());
  return out;
}

// The OSError a path that cannot be opened raises (without opening it: a
// pipe would block).
void check_path(const std::string& path) {
  struct stat info {};
  int error = ::stat(path.c_str(), &info) != 0 ? errno : 0;
  // stat succeeds on a directory, so EISDIR is set by hand; it is put into errno below because the
  // Python call takes the error from there.
  if (error == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
  if (error == 0) return;
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path).ptr());
  throw py::error_already_set();
}

// Shares the Runner's session, since the host spotter is built on the library runner inside it.
// feed and reset reach the spotter through with_runner, the session's gate for work on its runner.
class PySpotter {
 public:
  PySpotter(const PyRunner& runner, const host::SpotOptions& options) : m_session(runner.session()) {
    m_spotter = std::make_unique<host::Spotter>(*m_session->runner, host::device_of_ware(m_session->ware), options);
  }
  ~PySpotter() {
    // The spotter goes first, while the library runner it was built on still exists. Moving the
    // session then hands this object's share to release_session and leaves the member empty.
    m_spotter.reset();
    release_session(std::move(m_session));
  }

  py::list feed(const py::object& samples) {
    // Converted before with_runner is entered. This local keeps the sample buffer alive for the
    // whole call, and the Python tuples are built only after it has returned.
    const FloatArray array = samples_arg(samples);
    const std::vector<host::SpotDetection> found = with_runner(m_session, [&](Runner&) {
      return m_spotter->feed(array.data(), static_cast<std::size_t>(array.size()));
    });
    py::list out;
    for (const host::SpotDetection& d : found) out.append(py::make_tuple(d.time, d.keyword, d.score, d.step));
    return out;
  }
  void reset() {
    with_runner(m_session, [&](Runner&) {
      m_spotter->reset();
      return 0;
    });
  }
  const host::Spotter& spotter() const { return *m_spotter; }

 private:
  std::shared_ptr<Session> m_session;
  std::unique_ptr<host::Spotter> m_spotter;
};

}  // namespace

void bind_audio(py::module_& m) {
  py::module_ a = m.def_submodule("audio", "Audio files, the log-mel front end and the keyword spotter.");
  // An exception that neither catch names leaves the rethrow and goes on to the next registered
  // translator. error_class() is asked for when an error occurs, so bind_errors has to have run by
  // then, not necessarily before this registration.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const host::AudioError& e) {
      PyErr_SetString(error_class(), e.what());
    } catch (const host::SpotError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  a.def(
      "frontend",
      [](const std::string& frontend_json) { return host::to_json(options_from(frontend_json)).dump(); },
      py::arg("frontend_json"), "The front end's JSON text, checked and completed with the defaults.");
  a.def(
      "log_mel",
      [](const py::object& samples, const std::string& frontend_json) {
        const host::LogMelOptions options = options_from(frontend_json);
        const FloatArray array = samples_arg(samples);
        std::vector<float> frames;
        {
          // Only C++ data is used in this block: options and samples were converted before it, and
          // the numpy result is made after it, with the GIL held again.
          py::gil_scoped_release release;
          frames = host::log_mel(options, array.data(), static_cast<std::size_t>(array.size()));
        }
        return frames_array(std::move(frames), options.bands);
      },
      py::arg("samples"), py::arg("frontend_json"), "(T, bands) float32 frames of the whole signal.");
  a.def(
      "read",
      [](const py::object& path_object, int rate) {
        const std::string path = path_arg(path_object, "path");
        // Runs with the GIL held because it may raise a Python error, and before any reading
        // starts.
        check_path(path);
        std::vector<float> samples;
        int file_rate = 0;
        {
          py::gil_scoped_release release;
          samples = host::read_audio(path, rate, &file_rate);
        }
        py::array_t<float> out(static_cast<py::ssize_t>(samples.size()));
        std::copy(samples.begin(), samples.end(), out.mutable_data());
        // With rate 0 a 44100 Hz file returns 44100; with rate 16000 the second value is 16000
        // whatever the file has.
        return py::make_tuple(out, rate == 0 ? file_rate : rate);
      },
      py::arg("path"), py::arg("rate") = 0, "(mono float32 samples, rate); rate 0 keeps the file's.");

  py::class_<host::LogMel>(a, "LogMel", "The streaming front end: push(samples) returns the frames completed.")
      .def(py::init([](const std::string& frontend_json) { return host::LogMel(options_from(frontend_json)); }),
           py::arg("frontend_json"))
      .def("push",
           [](host::LogMel& self, const py::object& samples) {
             const FloatArray array = samples_arg(samples);
             std::vector<float> frames;
             // The GIL stays held here, unlike in log_mel: the object carries state from one push
             // to the next, and no two Python threads may be inside it at once. A push that
             // completes no frame returns shape (0, bands).
             self.push(array.data(), static_cast<std::size_t>(array.size()), frames);
             return frames_array(std::move(frames), self.bands());
           },
           py::arg("samples"))
      .def("reset", &host::LogMel::reset)
      .def_property_readonly("frontend_json", [](const host::LogMel& self) { return host::to_json(self.options()).dump(); });

  py::class_<PySpotter>(a, "Spotter", "Keyword detections of a stream model that carries its front end.")
      .def(py::init([](const PyRunner& runner, const std::string& threshold, double target_fa_per_hour, int smooth) {
             host::SpotOptions options;
             options.threshold = threshold;
             options.target_fa_per_hour = target_fa_per_hour;
             options.smooth = smooth;
             // PySpotter can be neither copied nor moved, having its own destructor and a
             // unique_ptr member, so the factory returns a pointer that pybind11 takes over.
             return std::make_unique<PySpotter>(runner, options);
           }),
           py::arg("runner"), py::arg("threshold"), py::arg("target_fa_per_hour"), py::arg("smooth"))
      .def("feed", &PySpotter::feed, py::arg("samples"))
      .def("reset", &PySpotter::reset)
      .def_property_readonly("sample_rate", [](const PySpotter& s) { return s.spotter().sample_rate(); })
      .def_property_readonly("classes", [](const PySpotter& s) { return s.spotter().classes(); })
      .def_property_readonly("smooth", [](const PySpotter& s) { return s.spotter().smooth(); })
      .def_property_readonly("seconds", [](const PySpotter& s) { return s.spotter().seconds(); })
      .def_property_readonly("thresholds", [](const PySpotter& s) {
        std::map<std::string, double> out;
        for (std::size_t c = 0; c < s.spotter().classes().size(); ++c) {
          // classes() and thresholds() are parallel lists. A class whose threshold is 0 is left
          // out: thresholds 0 and 0.6 for "a" and "b" give {"b": 0.6}. The map puts the names in
          // sorted order.
          if (s.spotter().thresholds()[c] > 0) out[s.spotter().classes()[c]] = s.spotter().thresholds()[c];
        }
        return out;
      });
}

}  // namespace python
}  // namespace quorvex
