// Local worker processes: each forked worker evaluates the files handed to
// it with its own FileEvaluator (the model loaded once per worker) and
// sends each result back as bytes; the parent hands out files (one at a
// time, or several for a model of parallel streams), replaces a worker that
// dies and retries its files.
#include "evaluate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>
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
  int tasks = -1;    // parent writes batches of file indexes
  int results = -1;  // parent reads (index, length)-prefixed results
  std::vector<std::uint64_t> busy;  // handed out, not yet answered
};

// The worker's loop: a batch of file indexes in (a count, then the
// indexes), each file's index and serialised result out as soon as it is
// done, until the task pipe closes.
[[noreturn]] void worker_main(const EvaluateOptions& options, const std::vector<FileTask>& files, int tasks,
                              int results) {
  FileEvaluator evaluator(options);
  std::uint64_t count = 0;
  while (read_all(tasks, &count, sizeof count)) {
    if (count == 0 || count > files.size()) break;
    std::vector<std::uint64_t> indexes(count);
    if (!read_all(tasks, indexes.data(), count * sizeof(std::uint64_t))) break;
    std::vector<FileTask> batch;
    for (std::uint64_t index : indexes) {
      if (index >= files.size()) ::_exit(0);
      batch.push_back(files[index]);
    }
    bool ok = true;
    evaluator.evaluate(batch, [&](std::size_t at, FileResult result) {
      const std::string bytes = result.serialize();
      const std::uint64_t head[2] = {indexes[at], bytes.size()};
      ok = ok && write_all(results, head, sizeof head) && write_all(results, bytes.data(), bytes.size());
    });
    if (!ok) break;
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
    evaluator.evaluate(files, [&](std::size_t index, FileResult result) { results[index] = std::move(result); });
    return results;
  }
  // A worker that dies closes its pipes: the write that follows must fail
  // with EPIPE, not end this process.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::vector<bool> done(files.size(), false);
  std::vector<int> attempts(files.size(), 0);
  // A file that was in flight when its worker died goes alone from then on.
  std::vector<bool> alone(files.size(), false);
  std::vector<std::uint64_t> pending;  // files to hand out, the last first
  for (std::size_t i = files.size(); i-- > 0;) pending.push_back(i);
  std::size_t remaining = files.size();
  // One file at a time for a one-stream model; for B parallel streams, a
  // share of the files per worker, at least B and at most 8 B, so that every
  // stream stays busy while the workers stay balanced.
  const std::size_t streams = static_cast<std::size_t>(std::max(options.streams, 1));
  const std::size_t share = (files.size() + static_cast<std::size_t>(count) - 1) / static_cast<std::size_t>(count);
  const std::size_t batch = streams <= 1 ? 1 : std::max(streams, std::min(share, 8 * streams));
  std::vector<Worker> workers;
  try {
    for (int i = 0; i < count; ++i) workers.push_back(spawn(options, files, workers));
    auto hand_out = [&](Worker& w) {
      if (!w.busy.empty() || pending.empty()) return true;
      std::vector<std::uint64_t> message{0};
      while (!pending.empty() && message.size() <= batch) {
        const std::uint64_t index = pending.back();
        if (alone[index] && message.size() > 1) break;
        pending.pop_back();
        message.push_back(index);
        if (alone[index]) break;
      }
      message[0] = message.size() - 1;
      w.busy.assign(message.begin() + 1, message.end());
      if (!write_all(w.tasks, message.data(), message.size() * sizeof(std::uint64_t))) {
        // The worker is gone before it took them: they go back as they were.
        for (std::size_t i = w.busy.size(); i-- > 0;) pending.push_back(w.busy[i]);
        w.busy.clear();
        return false;
      }
      return true;
    };
    auto lost = [&](std::size_t slot) {
      Worker& w = workers[slot];
      int status = 0;
      retire(w, &status);
      const bool several = w.busy.size() > 1;
      for (std::size_t i = w.busy.size(); i-- > 0;) {
        const std::size_t index = static_cast<std::size_t>(w.busy[i]);
        if (several) {
          // Which of them killed it is not known: each is tried alone.
          alone[index] = true;
          pending.push_back(index);
        } else if (++attempts[index] >= 2) {
          results[index].name = files[index].path;
          results[index].label = files[index].label;
          results[index].error = "the worker process evaluating it " + death(status) + ", twice";
          done[index] = true;
          --remaining;
        } else {
          pending.push_back(index);
        }
      }
      w.busy.clear();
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
        std::uint64_t head[2] = {0, 0};
        std::string bytes;
        bool ok = read_all(w.results, head, sizeof head) && head[1] < (1u << 30);
        const auto at = std::find(w.busy.begin(), w.busy.end(), head[0]);
        ok = ok && at != w.busy.end();
        if (ok) {
          bytes.resize(head[1]);
          ok = read_all(w.results, &bytes[0], head[1]);
        }
        if (!ok) {
          lost(slot);
        } else {
          const std::size_t index = static_cast<std::size_t>(head[0]);
          w.busy.erase(at);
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
