// ClientError: why a client of the shared service (the front end, its status and stop commands) failed,
// with the texts users see after "Error: ".
//
// `Io` and `Namespace` show the wrapped system error's own text; `Service` the service error's text;
// `Program` and `Frame` carry the display text of a program-session error. Durations show compactly:
// whole seconds as "90s", fractions of a second as "1.5s", shorter spans in "ms", "µs" or "ns".
// Thread-safety: a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quarn/core/error/error.h"
#include "quarn/service/service_error.h"

namespace quarn_service {

struct ClientError {
  enum class Kind : std::uint8_t {
    Io, Namespace, Service, UnexpectedReply, StartupFailed, Unavailable, StopRefused, Disconnected, TimedOut,
    BuildCollision, Program, Frame
  };
  Kind kind = Kind::Io;
  quarn_search::IoError io{};            // Io, Namespace
  ServiceError service{};                // Service
  std::string status{};                  // StartupFailed: "exit status: 3", "signal: 9 (SIGKILL)"
  std::string detail{};                  // StartupFailed: the service's captured standard error
  std::string running{};                 // BuildCollision
  std::string expected{};                // BuildCollision
  std::chrono::nanoseconds duration{};   // Unavailable, TimedOut
  std::uint64_t count = 0;               // StopRefused
  std::string text{};                    // Program, Frame: the inner error's text

  static ClientError from_io(quarn_search::IoError e) { return with(Kind::Io, [&](ClientError& c) { c.io = std::move(e); }); }
  static ClientError from_namespace(quarn_search::IoError e) {
    return with(Kind::Namespace, [&](ClientError& c) { c.io = std::move(e); });
  }
  static ClientError from_service(ServiceError e) {
    return with(Kind::Service, [&](ClientError& c) { c.service = std::move(e); });
  }
  static ClientError unexpected_reply() { return with(Kind::UnexpectedReply, [](ClientError&) {}); }
  static ClientError startup_failed(std::string status, std::string detail) {
    return with(Kind::StartupFailed, [&](ClientError& c) { c.status = std::move(status), c.detail = std::move(detail); });
  }
  static ClientError unavailable(std::chrono::nanoseconds d) { return with(Kind::Unavailable, [&](ClientError& c) { c.duration = d; }); }
  static ClientError stop_refused(std::uint64_t n) { return with(Kind::StopRefused, [&](ClientError& c) { c.count = n; }); }
  static ClientError disconnected() { return with(Kind::Disconnected, [](ClientError&) {}); }
  static ClientError timed_out(std::chrono::nanoseconds d) { return with(Kind::TimedOut, [&](ClientError& c) { c.duration = d; }); }
  static ClientError build_collision(std::string running, std::string expected) {
    return with(Kind::BuildCollision, [&](ClientError& c) { c.running = std::move(running), c.expected = std::move(expected); });
  }

  std::string display() const;

 private:
  template <class F>
  static ClientError with(Kind k, F&& fill) {
    ClientError c;
    c.kind = k;
    fill(c);
    return c;
  }
};

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace quarn_service
