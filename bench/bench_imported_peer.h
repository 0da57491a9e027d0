// The ONNX Runtime peer of bench_imported: the model of a stream fixture cut
// to its receptive field (the frames one output frame depends on) and run
// by bench/peers/ort_window.js on one thread, as a host without streaming
// would run it for every new frame.
//
// The program is started without a shell (argument vector, the model in a
// directory of our own), and only when node and the npm package are there.
#pragma once

#include <onnx/onnx_pb.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bench_imported {

// Frames one output frame depends on: 1 + the sum of (kernel - 1) x dilation
// over the convolutions of the longest path from the input.
inline int receptive_field(const ::onnx::ModelProto& model) {
  const ::onnx::GraphProto& graph = model.graph();
  std::map<std::string, std::vector<std::int64_t>> initialiser_dims;
  for (const auto& tensor : graph.initializer()) {
    initialiser_dims[tensor.name()] = {tensor.dims().begin(), tensor.dims().end()};
  }
  std::map<std::string, int> extra;  // frames beyond the one: 0 for the input
  for (const auto& input : graph.input()) extra[input.name()] = 0;
  for (const auto& node : graph.node()) {
    int reach = -1;
    for (const auto& name : node.input()) {
      const auto known = extra.find(name);
      if (known != extra.end()) reach = std::max(reach, known->second);
    }
    if (reach < 0) continue;  // a constant subgraph
    if (node.op_type() == "Conv" && node.input_size() > 1) {
      const auto dims = initialiser_dims.find(node.input(1));
      std::int64_t dilation = 1;
      for (const auto& attribute : node.attribute()) {
        if (attribute.name() == "dilations" && attribute.ints_size() > 0) dilation = attribute.ints(0);
      }
      if (dims != initialiser_dims.end() && dims->second.size() == 3) {
        reach += static_cast<int>((dims->second[2] - 1) * dilation);
      }
    }
    for (const auto& name : node.output()) extra[name] = reach;
  }
  int field = 0;
  for (const auto& output : graph.output()) {
    const auto known = extra.find(output.name());
    if (known != extra.end()) field = std::max(field, known->second);
  }
  return field + 1;
}

struct WindowModel {
  std::string path;
  int channels = 0;
  int frames = 0;
};

// The model with its input cut to its receptive field along time, written
// into `directory`; the shapes inferred for the whole window are dropped
// (ONNX Runtime infers them again).
inline std::optional<WindowModel> write_window_model(const std::string& onnx_path, const std::string& directory,
                                                     const std::string& name) {
  std::ifstream in(onnx_path, std::ios::binary);
  ::onnx::ModelProto model;
  if (!in || !model.ParseFromIstream(&in)) return std::nullopt;
  ::onnx::GraphProto& graph = *model.mutable_graph();
  if (graph.input_size() != 1) return std::nullopt;
  auto& dims = *graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim();
  if (dims.size() != 3) return std::nullopt;
  WindowModel window;
  window.channels = static_cast<int>(dims[1].dim_value());
  window.frames = receptive_field(model);
  dims[2].set_dim_value(window.frames);
  graph.clear_value_info();
  for (auto& output : *graph.mutable_output()) output.mutable_type()->mutable_tensor_type()->clear_shape();
  window.path = directory + "/" + name + ".window.onnx";
  std::ofstream out(window.path, std::ios::binary);
  if (!out || !model.SerializeToOstream(&out)) return std::nullopt;
  return window;
}

// Runs `argv` (argv[0] looked up on PATH) and returns what it printed on
// its standard output, or nothing when it could not start or failed.
inline std::optional<std::string> run_program(const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  std::string output;
  if (started == 0) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  if (started != 0) return std::nullopt;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// Why the peer cannot run here, or empty when it can.
inline std::string peer_missing(const std::string& peers_dir) {
  struct stat info {};
  if (stat((peers_dir + "/node_modules/onnxruntime-node/package.json").c_str(), &info) != 0) {
    return "the npm package onnxruntime-node is not installed (npm install in bench/peers)";
  }
  if (!run_program({"node", "--version"})) return "node is not on PATH";
  return "";
}

// The median and the fastest call of `iterations` window calls, in
// microseconds, as the script prints them ("median_us min_us").
struct PeerTimes {
  double median_us = 0;
  double min_us = 0;
};

inline std::optional<PeerTimes> time_window(const std::string& peers_dir, const WindowModel& window, int iterations) {
  const auto printed = run_program({"node", peers_dir + "/ort_window.js", window.path, std::to_string(window.channels),
                                    std::to_string(window.frames), std::to_string(iterations)});
  PeerTimes times;
  if (!printed || std::sscanf(printed->c_str(), "%lf %lf", &times.median_us, &times.min_us) != 2) return std::nullopt;
  return times;
}

}  // namespace bench_imported
