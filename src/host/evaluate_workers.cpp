// Local worker processes: each forked worker evaluates the files handed to
// it with its own FileEvaluator (the model loaded once per worker) and
// sends each result back as bytes; the parent hands out files, replaces a
// worker that dies and retries its file once.
#include "evaluate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>

namespace quorvex {
namespace host {
namespace {

// The whole of `size` bytes through read or write, across short transfers
// and interruptions; false at the end of the pipe or on an error.
template <class Byte, class Call>
bool transfer_all(int fd, Byte* p, std::size_t size, Call call) {
  while (size > 0) {
    const ssize_t n = call(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  return transfer_all(fd, static_cast<const char*>(data), size, ::write);
}

bool read_all(int fd, void* data, std::size_t size) { return transfer_all(fd, static_cast<char*>(data), size, ::read); }

struct Worker {
  pid_t pid = -1;
  int tasks = -1;    // parent writes file indexes
  int results = -1;  // parent reads length-prefixed results
  std::int64_t busy = -1;
};

// The worker's loop: a file index in, its serialised result out, until the
// task pipe closes.
[[noreturn]] void worker_main(const EvaluateOptions& options, const std::vector<FileTask>& files, int tasks,
                              int results) {
  FileEvaluator evaluator(options);
  std::uint64_t index = 0;
  while (read_all(tasks, &index, sizeof index)) {
    if (index >= files.size()) break;
    const std::string bytes = evaluator.evaluate(files[index]).serialize();
    const std::uint64_t size = bytes.size();
    if (!write_all(results, &size, sizeof size) || !write_all(results, bytes.data(), bytes.size())) break;
  }
  ::_exit(0);
}

Worker spawn(const EvaluateOptions& options, const std::vector<FileTask>& files, const std::vector<Worker>& others) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0) throw std::runtime_error(std::string("evaluate: pipe: ") + std::strerror(errno));
  if (::pipe(from_child) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error(std::string("evaluate: pipe: ") + std::strerror(errno));
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    throw std::runtime_error(std::string("evaluate: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // The other workers' pipe ends stay with the parent alone, so that each
    // worker sees its own task pipe close.
    for (const Worker& w : others) {
      if (w.tasks >= 0) ::close(w.tasks);
      if (w.results >= 0) ::close(w.results);
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    worker_main(options, files, to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  Worker w;
  w.pid = pid;
  w.tasks = to_child[1];
  w.results = from_child[0];
  return w;
}

std::string death(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

void retire(Worker& w, int* status) {
  if (w.tasks >= 0) ::close(w.tasks);
  if (w.results >= 0) ::close(w.results);
  w.tasks = w.results = -1;
  while (::waitpid(w.pid, status, 0) < 0 && errno == EINTR) {
  }
  w.pid = -1;
}

}  // namespace

std::vector<FileResult> evaluate_local(const EvaluateOptions& options, const std::vector<FileTask>& files,
                                       int processes) {
  std::vector<FileResult> results(files.size());
  const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(processes, 1)), files.size()));
  if (count <= 1) {
    FileEvaluator evaluator(options);
    for (std::size_t i = 0; i < files.size(); ++i) results[i] = evaluator.evaluate(files[i]);
    return results;
  }
  // A worker that dies closes its pipes: the write that follows must fail
  // with EPIPE, not end this process.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::vector<bool> done(files.size(), false);
  std::vector<int> attempts(files.size(), 0);
  std::vector<std::uint64_t> pending;  // files to hand out, the last first
  for (std::size_t i = files.size(); i-- > 0;) pending.push_back(i);
  std::size_t remaining = files.size();
  std::vector<Worker> workers;
  try {
    for (int i = 0; i < count; ++i) workers.push_back(spawn(options, files, workers));
    auto hand_out = [&](Worker& w) {
      while (w.busy < 0 && !pending.empty()) {
        const std::uint64_t index = pending.back();
        pending.pop_back();
        if (!write_all(w.tasks, &index, sizeof index)) {
          pending.push_back(index);
          return false;
        }
        w.busy = static_cast<std::int64_t>(index);
      }
      return true;
    };
    auto lost = [&](std::size_t slot) {
      Worker& w = workers[slot];
      int status = 0;
      retire(w, &status);
      if (w.busy >= 0) {
        const std::size_t index = static_cast<std::size_t>(w.busy);
        if (++attempts[index] >= 2) {
          results[index].name = files[index].path;
          results[index].label = files[index].label;
          results[index].error = "the worker process evaluating it " + death(status) + ", twice";
          done[index] = true;
          --remaining;
        } else {
          pending.push_back(index);
        }
        w.busy = -1;
      }
      if (remaining > 0) workers[slot] = spawn(options, files, workers);
    };
    while (remaining > 0) {
      for (std::size_t slot = 0; slot < workers.size(); ++slot) {
        if (workers[slot].pid > 0 && !hand_out(workers[slot])) lost(slot);
      }
      std::vector<pollfd> fds;
      for (const Worker& w : workers) fds.push_back({w.results, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("evaluate: poll: ") + std::strerror(errno));
      }
      for (std::size_t slot = 0; slot < workers.size() && remaining > 0; ++slot) {
        if (fds[slot].revents == 0) continue;
        Worker& w = workers[slot];
        std::uint64_t size = 0;
        std::string bytes;
        bool ok = read_all(w.results, &size, sizeof size) && size < (1u << 30);
        if (ok) {
          bytes.resize(size);
          ok = read_all(w.results, &bytes[0], size);
        }
        if (!ok || w.busy < 0) {
          lost(slot);
        } else {
          const std::size_t index = static_cast<std::size_t>(w.busy);
          w.busy = -1;
          if (!done[index]) {
            try {
              results[index] = FileResult::deserialize(bytes);
            } catch (const std::runtime_error& e) {
              results[index] = FileResult{};
              results[index].name = files[index].path;
              results[index].label = files[index].label;
              results[index].error = e.what();
            }
            done[index] = true;
            --remaining;
          }
        }
      }
    }
  } catch (...) {
    for (Worker& w : workers) {
      if (w.pid > 0) {
        ::kill(w.pid, SIGKILL);
        int status = 0;
        retire(w, &status);
      }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    throw;
  }
  for (Worker& w : workers) {
    if (w.pid > 0) {
      int status = 0;
      retire(w, &status);
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  return results;
}

}  // namespace host
}  // namespace quorvex
