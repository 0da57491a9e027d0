// The Python Runner's hold on its session, and how a call reaches the
// library: without the GIL, under the runner's lock.
#pragma once

#include "bindings.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quorvex {
namespace python {

// Drops a reference to a session; when it was the last, the runner is
// destroyed without the GIL (an accelerator runner waits for its worker).
inline void release_session(std::shared_ptr<Session> session) {
  if (!session) return;
  if (!Py_IsInitialized()) return;  // interpreter shutdown: let it go as it is
  py::gil_scoped_release release;
  session.reset();
}

class PyRunner {
 public:
  PyRunner(const std::string& name, const std::string& ware);
  explicit PyRunner(std::shared_ptr<Session> session)
      : m_name(session->name), m_ware(session->ware), m_session(std::move(session)) {}

  // The live session; ValueError once the runner is closed.
  std::shared_ptr<Session> session() const;
  // A load's new session takes the old one's place; views of the old one
  // keep it alive until they go.
  void replace(std::shared_ptr<Session> session) {
    std::shared_ptr<Session> old = std::move(m_session);
    m_session = std::move(session);
    m_inputs_info = py::object();
    m_outputs_info = py::object();
    release_session(std::move(old));
  }
  ~PyRunner() { close(); }
  PyRunner(PyRunner&&) = default;
  PyRunner& operator=(PyRunner&&) = default;
  PyRunner(const PyRunner&) = delete;
  PyRunner& operator=(const PyRunner&) = delete;
  void close() {
    m_inputs_info = py::object();
    m_outputs_info = py::object();
    release_session(std::move(m_session));
  }
  // The TensorInfo lists of runner.inputs and runner.outputs, kept for
  // `info_session` at `info_generation` (a Session may go without the GIL,
  // Python objects may not).
  py::object m_inputs_info, m_outputs_info;
  const Session* m_info_session = nullptr;
  std::uint64_t m_info_generation = 0;
  bool closed() const { return !m_session; }
  const std::string& name() const { return m_name; }
  const std::string& ware() const { return m_ware; }

 private:
  std::string m_name;
  std::string m_ware;
  std::shared_ptr<Session> m_session;
};

// Calls action(runner) with the GIL released and the session's lock held.
// The lock is let go before the GIL is taken back, so a thread waiting for
// the lock never holds the GIL that the lock's holder needs.
template <class Action>
auto with_runner(const std::shared_ptr<Session>& session, Action&& action) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(session->mutex);
  return action(*session->runner);
}

// with_runner for a call that declares (tensors, operators, pools, the
// metadata): whatever it does or throws, the cached plan is let go.
template <class Action>
auto with_declaration(const std::shared_ptr<Session>& session, Action&& action) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(session->mutex);
  struct Bump {
    Session& session;
    ~Bump() { session.generation.fetch_add(1); }
  } bump{*session};
  return action(*session->runner);
}

// The session's run plan, built when a declaration has made the kept one
// stale. GIL held.
std::shared_ptr<const host::RunPlan> run_plan(const std::shared_ptr<Session>& session);

}  // namespace python
}  // namespace quorvex
