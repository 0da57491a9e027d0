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

class PyRunner {
 public:
  PyRunner(const std::string& name, const std::string& ware);
  explicit PyRunner(std::shared_ptr<Session> session)
      : m_name(session->name), m_ware(session->ware), m_session(std::move(session)) {}

  // The live session; ValueError once the runner is closed.
  std::shared_ptr<Session> session() const;
  // A load's new session takes the old one's place; views of the old one
  // keep it alive until they go.
  void replace(std::shared_ptr<Session> session) { m_session = std::move(session); }
  void close() { m_session.reset(); }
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

}  // namespace python
}  // namespace quorvex
