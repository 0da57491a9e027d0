/*
 * Runs test code in a separate process under a time limit and reports how that process ended. One
 * way forks and runs a function, whose returned message comes back through a pipe; the other
 * starts the same executable again with one environment variable changed and collects its output
 * in a temporary file. Both give the child its own process group and then share one polling loop,
 * which reaps the child or kills the group at the deadline. An empty message together with exit
 * code 0 means success.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

extern char** environ;

namespace quorvex {
namespace test {

namespace {

constexpr std::chrono::milliseconds kPollInterval{2};
// Applies to one drain() call and is tested before each append, so the text can run over by part
// of a buffer. Further bytes are still read but dropped, which keeps the writer from stalling.
constexpr std::size_t kMaxMessage = 16384;

// What is in the pipe now; never blocks (a killed child's children may
// still hold its write end).
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (text.size() < kMaxMessage) text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Reached at end of file, on an empty non-blocking pipe and on other read errors alike.
    return text;
  }
}

// Waits for `pid` until `limit`, reading `pipe_fd` (when not -1) into
// `report` meanwhile so that a long report cannot stall the child; kills
// the child's process group when it is still running at the limit.
ChildEnd wait_with_watchdog(pid_t pid, std::chrono::milliseconds limit, int pipe_fd,
                            std::string& report) {
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (pipe_fd >= 0) report += drain(pipe_fd);
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      end.message = std::string("waitpid: ") + std::strerror(errno);
      return end;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end.hung = true;
      kill(-pid, SIGKILL);
      // The group does not exist yet if the child has not reached setpgid(), so the child is also
      // killed by its own number.
      kill(pid, SIGKILL);
      // Waits without WNOHANG so that the killed child is reaped and its status is filled in for
      // the checks below.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Picks up what the child wrote between the last read in the loop and its end.
  if (pipe_fd >= 0) report += drain(pipe_fd);
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

void write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  // write() may accept only part of the text, so the rest is offered again until all is written or
  // an error occurs.
  while (written < text.size()) {
    const ssize_t put = write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    written += static_cast<std::size_t>(put);
  }
}

}  // namespace

std::string ChildEnd::describe() const {
  std::string text;
  if (hung) text += "hung (killed by the watchdog); ";
  if (signal != 0) text += "ended by signal " + std::to_string(signal) + "; ";
  // A child killed at the limit reads "hung (killed by the watchdog); ended by signal 9; no
  // message" when it reported nothing.
  if (!hung && signal == 0) text += "exit code " + std::to_string(exit_code) + "; ";
  return text + (message.empty() ? "no message" : message);
}

// The body works on a copy of the caller's memory, so only its returned string gets back. An
// exception is turned into a message and thus counts as a failure.
ChildEnd run_in_child(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe(fds) != 0) {
    ChildEnd end;
    end.message = std::string("pipe: ") + std::strerror(errno);
    return end;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Its own process group, so that the watchdog also reaches whatever it forks.
    setpgid(0, 0);
    std::string message;
    try {
      message = body();
    } catch (const std::exception& error) {
      message = std::string("unexpected exception: ") + error.what();
    } catch (...) {
      message = "unexpected exception of unknown type";
    }
    write_all(fds[1], message);
    close(fds[1]);
    // Leaves without running exit handlers or flushing stdio buffers inherited from the parent,
    // which would otherwise act twice.
    _exit(message.empty() ? 0 : 1);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    ChildEnd end;
    end.message = std::string("fork: ") + std::strerror(errno);
    return end;
  }
  // Without this, drain() would block on a silent child and the deadline would never be checked.
  // The child's write end is unaffected.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string report;
  ChildEnd end = wait_with_watchdog(pid, limit, fds[0], report);
  close(fds[0]);
  // A waitpid error set by the watchdog takes precedence over the child's report.
  if (end.message.empty()) end.message = report;
  return end;
}

ChildEnd run_self_with_env(const std::vector<std::string>& args, const char* name,
                           const char* value, std::chrono::milliseconds limit) {
  const std::string prefix = std::string(name) + "=";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The prefix includes "=", so changing FOO leaves FOOBAR alone. The old entry is dropped even
    // when value is null, which removes the variable.
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
  }
  if (value != nullptr) environment.push_back(prefix + value);
  std::vector<char*> env_pointers;
  // Pointers are taken only once the vector is complete, since growing it could move the strings.
  for (std::string& entry : environment) env_pointers.push_back(&entry[0]);
  env_pointers.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv_pointers;
  for (std::string& arg : argv_text) argv_pointers.push_back(&arg[0]);
  argv_pointers.push_back(nullptr);

  ChildEnd end;
  char output_template[] = "/tmp/quorvex_child_XXXXXX";
  const int output = mkstemp(output_template);
  if (output < 0) {
    end.message = std::string("mkstemp: ") + std::strerror(errno);
    return end;
  }
  // The open descriptor keeps the file usable, and it disappears with the last close, even if the
  // test crashes.
  unlink(output_template);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered after the child, which the watchdog's group kill relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes,
                                 argv_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    close(output);
    // posix_spawn returns the error number itself instead of setting errno.
    end.message = std::string("posix_spawn: ") + std::strerror(failed);
    return end;
  }
  std::string unused;
  end = wait_with_watchdog(pid, limit, -1, unused);
  // The program's output explains a failure; a passing run reports nothing.
  if (end.message.empty() && (end.hung || end.exit_code != 0 || end.signal != 0)) {
    // The child wrote through duplicates of this descriptor, which share its offset, so reading
    // must go back to the start.
    lseek(output, 0, SEEK_SET);
    end.message = drain(output);
    if (end.message.empty()) end.message = "no output";
  }
  close(output);
  return end;
}

}  // namespace test
}  // namespace quorvex
