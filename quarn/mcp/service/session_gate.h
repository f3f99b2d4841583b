// SessionGate: the service's count of live sessions and its shutting-down flag, under one mutex, so that
// a stop or an idle exit and a new session can never both succeed.
//
// Contract
// - `begin()` fails with "shutting_down" once the flag is set; otherwise it counts one session and returns
//   the pass that proves it. Dropping the pass uncounts it. Both raise the activity signal after the mutex
//   is released (the accept loop restarts its idle clock from it).
// - `begin_shutdown()` (the accept loop only) sets the flag when no session is counted, else answers
//   "busy" with the count and changes nothing; `clear_shutdown()` undoes a shutdown that could not be
//   carried out.
// Thread-safety: every member is safe from any thread; the mutex is never held across a wait or a call
// out. Held by shared_ptr; each pass keeps its gate alive.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "quarn/service/service_error.h"

namespace quarn_mcp {

class SessionGate;

class SessionPass {
 public:
  SessionPass() = default;
  explicit SessionPass(std::shared_ptr<SessionGate> gate) : gate_(std::move(gate)) {}
  SessionPass(SessionPass&&) noexcept = default;
  SessionPass& operator=(SessionPass&& other) noexcept;
  ~SessionPass() { release(); }
  void release();
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  std::shared_ptr<SessionGate> gate_;
};

class SessionGate : public std::enable_shared_from_this<SessionGate> {
 public:
  static std::shared_ptr<SessionGate> create() { return std::shared_ptr<SessionGate>(new SessionGate()); }

  // Called after every begin and end, outside the gate's mutex.
  void set_activity(std::function<void()> signal);

  std::expected<SessionPass, quarn_service::ServiceError> begin();
  std::expected<void, quarn_service::ServiceError> begin_shutdown();
  void clear_shutdown();
  std::uint64_t sessions() const;
  bool shutting_down() const;

 private:
  friend class SessionPass;
  SessionGate() = default;
  void end();
  void signal();

  mutable std::mutex mu_;
  std::uint64_t sessions_ = 0;
  bool shutting_down_ = false;
  std::mutex signal_mu_;
  std::function<void()> activity_;
};

}  // namespace quarn_mcp
