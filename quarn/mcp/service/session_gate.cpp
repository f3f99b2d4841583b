/*
 * Counts sessions through move-only passes and lets a shutdown begin only at a count of zero. A
 * pass calls end() when released, and begin() and end() both leave mu_ before signal() takes
 * signal_mu_, so the two mutexes are never held together.
 */
#include "quarn/mcp/service/session_gate.h"

namespace quarn_mcp {

using quarn_service::ServiceError;

SessionPass& SessionPass::operator=(SessionPass&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void SessionPass::release() {
  // Emptying gate_ first makes a second release do nothing, and the local pointer keeps the gate
  // alive until end() has returned.
  if (auto gate = std::move(gate_)) gate->end();
}

void SessionGate::set_activity(std::function<void()> signal) {
  std::lock_guard<std::mutex> lock(signal_mu_);
  activity_ = std::move(signal);
}

void SessionGate::signal() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(signal_mu_);
    // Called from a copy, so the callback may itself call set_activity without a deadlock; a
    // replaced callback can still run once more.
    fn = activity_;
  }
  if (fn) fn();
}

std::expected<SessionPass, ServiceError> SessionGate::begin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) return std::unexpected(ServiceError::shutting_down());
    ++sessions_;
  }
  signal();
  return SessionPass(shared_from_this());
}

void SessionGate::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --sessions_;
  }
  signal();
}

std::expected<void, ServiceError> SessionGate::begin_shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sessions_ != 0) return std::unexpected(ServiceError::busy(sessions_));
  shutting_down_ = true;
  return {};
}

void SessionGate::clear_shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutting_down_ = false;
}

std::uint64_t SessionGate::sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_;
}

bool SessionGate::shutting_down() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutting_down_;
}

}  // namespace quarn_mcp
