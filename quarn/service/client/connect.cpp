/*
 * Loops over connection attempts until one yields a session, an error stands or the time is up. A
 * lambda sorts each attempt's result: a session or a hard failure ends the call, anything else is
 * logged and waited out. The startup lock is a local of the loop body, so a return or a new round
 * drops it without further code.
 */
#include "quarn/service/client/connect.h"

#include <errno.h>

#include <thread>

#include "platform/fs/fs.h"
#include "quarn/core/log/logger.h"

namespace quarn_service {

using quarn_search::IoError;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {
constexpr const char* kTarget = "quarn_service::client";
constexpr int kBusyRetries = 20;
}  // namespace

std::expected<ConnectedSession, ClientError> connect_service(const Namespace& ns, std::string_view fingerprint,
                                                             const Request& request, const LaunchSettings& launch,
                                                             Clock::duration deadline_length) {
  // Fixed once on the steady clock, so rounds and retries share one budget and changes of the wall
  // clock do not move it.
  const auto deadline = Clock::now() + deadline_length;
  const auto unavailable = [&] {
    return std::unexpected(ClientError::unavailable(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_length)));
  };
  // Sleeps `ms`, or only until the deadline (then false).
  const auto pause = [&](milliseconds ms) {
    const auto now = Clock::now();
    if (now + ms >= deadline) {
      if (deadline > now) std::this_thread::sleep_for(deadline - now);
      return false;
    }
    std::this_thread::sleep_for(ms);
    return true;
  };
  const auto files = ServiceFiles::for_build(fingerprint);
  if (!files) return std::unexpected(ClientError::from_io(IoError::custom("the build fingerprint has no build id", EINVAL)));
  const auto attempt = [&] {
    // The cast cuts 0.4 ms to 0 and a passed deadline gives a negative value; the lower bound of 1
    // ms keeps the reply wait positive.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return try_endpoint(ns, *files, fingerprint, request, std::clamp(left, milliseconds(1), milliseconds(kReplyWait)));
  };
  // An empty result means keep waiting. Otherwise the attempt's content has been moved out and
  // must not be used again.
  const auto done = [&](Attempt& a) -> std::optional<std::expected<ConnectedSession, ClientError>> {
    if (a.kind == Attempt::Kind::Connected) return ConnectedSession{std::move(*a.connection), std::move(a.warnings)};
    if (a.kind == Attempt::Kind::Failed) return std::unexpected(std::move(*a.error));
    QLOG_DEBUG(kTarget, "Shared service not ready", {{"reason", a.reason}});
    return std::nullopt;
  };

  for (;;) {
    if (Clock::now() >= deadline) return unavailable();
    Attempt first = attempt();
    if (auto r = done(first)) return std::move(*r);

    auto lock = ns.open_file(files->startup_lock_file(), true);
    if (!lock) return std::unexpected(ClientError::from_namespace(std::move(lock.error())));
    for (;;) {
      const int r = ns.files().try_lock(lock->get());
      if (r == 0) break;
      // Only a lock held elsewhere is worth waiting for; other errors end the call.
      if (r != -EWOULDBLOCK) {
        return std::unexpected(
            ClientError::from_namespace(ns.error("lock", files->startup_lock_file(), IoError::from_errno(-r))));
      }
      if (!pause(milliseconds(20))) return unavailable();
    }
    // The previous lock holder may have started the service during the wait.
    Attempt second = attempt();
    if (auto r = done(second)) return std::move(*r);

    auto free = owner_is_free(ns, files->id());
    if (!free) return std::unexpected(ClientError::from_namespace(std::move(free.error())));
    if (!*free) {
      if (auto other = read_endpoint(ns, files->endpoint_file()); other && other->build != fingerprint) {
        return std::unexpected(ClientError::build_collision(other->build, std::string(fingerprint)));
      }
      // Released before the pause so that other clients can take the lock meanwhile.
      lock->reset();
      if (!pause(milliseconds(100))) return unavailable();
      continue;
    }
    if (auto removed = ns.remove_file(files->endpoint_file()); !removed) {
      return std::unexpected(ClientError::from_namespace(std::move(removed.error())));
    }
    // Nothing when the deadline passed between retries.
    auto spawn = [&]() -> std::optional<std::expected<Started, IoError>> {
      for (int retry = 0;; ++retry) {
        auto s = spawn_service(launch, ns, fingerprint);
        if (s || s.error().code != ETXTBSY || retry == kBusyRetries) return s;
        if (!pause(milliseconds(25))) return std::nullopt;
      }
    };
    auto started = spawn();
    if (!started) return unavailable();
    if (!*started) return std::unexpected(ClientError::from_io(std::move(started->error())));
    for (;;) {
      // Asked before the child's status, so a service that answers is used even if this child has
      // exited.
      Attempt next = attempt();
      if (auto r = done(next)) return std::move(*r);
      auto status = (*started)->try_wait();
      if (!status) return std::unexpected(ClientError::from_io(std::move(status.error())));
      if (*status) {
        // The stderr file is read while the startup lock is still held, because the next start
        // empties it.
        return std::unexpected(ClientError::startup_failed(exit_status_text(**status), startup_error(ns, *files)));
      }
      if (!pause(milliseconds(50))) return unavailable();
    }
  }
}

}  // namespace quarn_service
