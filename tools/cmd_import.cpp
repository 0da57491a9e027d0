// quorvex import: an ONNX model to a quorvex model file, with the import
// report (scales, headroom, stream delay and warm-up, SQNR) on stdout. The
// file is written next to OUT under a temporary name and renamed into place,
// so a refused model or a failed write leaves no OUT behind (and an existing
// OUT untouched).
#include "audio_spot.h"
#include "commands.h"
#include "npy.h"

#include <quorvex/onnx.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvex {
namespace cli {
namespace {

constexpr const char* kTempSuffix = ".partial-XXXXXX";
// The ware of the runner whose model is saved: the file does not depend on
// it (a loaded model runs on the loading runner's ware).
constexpr const char* kBuildWare = "GNA_SW";

struct ImportOptions {
  std::string model;
  std::string output;
  bool stream = false;
  std::string calibration;
  float input_range = 1.0f;
  int length = 0;
  int streams = 1;
  // For `quorvex spot`: stored in the model's metadata.
  std::string classes, frontend, operating_points;
};

// Removes the temporary file unless the import reached the rename.
class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    std::string pattern = target + kTempSuffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error(target + ": cannot create a file next to it: " + std::strerror(errno));
    // mkstemp creates the file for its owner alone; the model file gets the
    // permissions of any file the user creates (0666 less the umask), as the
    // files of `quorvex run` and Runner::save do.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool permitted = ::fchmod(fd, static_cast<mode_t>(0666) & ~mask) == 0;
    const int chmod_errno = errno;
    ::close(fd);
    if (!permitted) {
      std::remove(name.data());
      throw std::runtime_error(target + ": cannot set the permissions of a file next to it: " +
                               std::strerror(chmod_errno));
    }
    m_path = name.data();
  }
  ~TempFile() {
    if (!m_path.empty()) std::remove(m_path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return m_path; }
  void rename_to(const std::string& target) {
    if (std::rename(m_path.c_str(), target.c_str()) != 0) {
      throw std::runtime_error(target + ": cannot be written: " + std::strerror(errno));
    }
    m_path.clear();
  }

 private:
  std::string m_path;
};

void load_calibration(const std::string& path, onnx::ImportOptions& options) {
  bool converted = false;
  npy::ReadOptions read;
  read.float64_to_float32 = true;
  read.converted = &converted;
  const npy::Array array = npy::load(path, read);
  if (array.dtype != npy::DType::Float32) {
    throw std::runtime_error("calibration " + path + ": " + npy::dtype_name(array.dtype) +
                             " data; float32 (or float64) is needed");
  }
  if (converted) std::cerr << "quorvex: note: calibration " << path << ": float64 array converted to float32\n";
  options.calibration.resize(array.element_count());
  std::memcpy(options.calibration.data(), array.data.data(), array.data.size());
  options.calibration_shape.assign(array.shape.begin(), array.shape.end());
}

void run_import(const ImportOptions& options) {
  onnx::ImportOptions import;
  import.mode = options.stream ? onnx::Mode::Stream : onnx::Mode::Frame;
  import.ware = kBuildWare;
  import.input_range = options.input_range;
  import.length = options.length;
  import.streams = options.streams;
  if (!options.calibration.empty()) load_calibration(options.calibration, import);
  // The spotting metadata's own files are read before the import's work.
  const std::vector<std::string> classes =
      options.classes.empty() ? std::vector<std::string>{} : read_class_names(options.classes);
  const std::string frontend = options.frontend.empty() ? "" : json_argument(options.frontend, "--frontend");
  const std::string points =
      options.operating_points.empty() ? "" : json_argument(options.operating_points, "--operating-points");
  const bool spotting = !classes.empty() || !frontend.empty() || !points.empty();
  if (spotting) import.metadata = spot_metadata(classes, frontend, points);
  const onnx::ImportResult result = onnx::import_file(options.model, import);
  if (spotting) check_spot_metadata(*result.runner, import.metadata);

  TempFile temp(options.output);
  {
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    result.runner->save(out);
    out.flush();
    if (!out) throw std::runtime_error(options.output + ": write error");
  }
  temp.rename_to(options.output);

  std::cout << result.report.text();
  std::cout << "input: " << result.input.name << '\n';
  for (const onnx::IoTensor& io : result.outputs) std::cout << "output: " << io.name << '\n';
  std::cout << "wrote " << options.output << '\n';
}

}  // namespace

Command add_import(CLI::App& app) {
  auto options = std::make_shared<ImportOptions>();
  CLI::App* sub = app.add_subcommand("import", "Convert an ONNX model to a quorvex model file");
  sub->add_option("MODEL", options->model, "ONNX model (float32, batch 1, one (1, C, L) input)")->required();
  sub->add_option("--output,-o", options->output, "Model file to write")->required();
  sub->add_flag("--stream", options->stream,
                "Stream mode: L is time, one frame (1, C) per step (default: frame mode, one inference per step)");
  sub->add_option("--calibration", options->calibration,
                  "CAL.npy: calibration inputs, (N, 1, C, L) frames or (T, 1, C) stream frames");
  sub->add_option("--input-range", options->input_range,
                  "Without calibration data: scales from interval bounds of |input| <= R (default 1)")
      ->check(positive())
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // The input's scale is 32767 / R: it must stay a finite float.
            const double range = std::strtod(text.c_str(), nullptr);
            if (std::isfinite(32767.0 / range) && 32767.0 / range <= std::numeric_limits<float>::max()) return "";
            return text + " is too small: the input's scale 32767 / R must be a finite float (R of 1e-30 or more)";
          },
          "R", "input range"));
  sub->add_option("--length", options->length,
                  "Frame mode: L of a model whose time axis is dynamic (stream mode needs none)")
      ->check(positive());
  sub->add_option("--streams", options->streams,
                  "Stream mode: B parallel streams per step, one frame each ((B, C) arrays per step; "
                  "`quorvex run` takes (steps, B, C)) (default 1)")
      ->check(CLI::Range(1, onnx::kMaxStreams));
  sub->add_option("--classes", options->classes,
                  "FILE: the output's class names in order (names starting with '_' are no keywords)");
  sub->add_option("--frontend", options->frontend,
                  "JSON (a file, or the text): the audio front end's parameters and normalisation");
  sub->add_option("--operating-points", options->operating_points,
                  "JSON (a file, or the text): thresholds and their false alarms per hour, for spot");
  return {sub, [options] { run_import(*options); }};
}

}  // namespace cli
}  // namespace quorvex
