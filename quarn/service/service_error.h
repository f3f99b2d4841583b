// ServiceError: why the shared service refused a request. Sent in control-line replies (JSON) and inside
// program and watch frames (MessagePack); `display()` is the text users see.
//
// `Unknown` is the catch-all of readers: a kind this build does not know decodes as `Unknown`; the service
// never sends it. Paths are byte strings; in display texts invalid UTF-8 shows as U+FFFD, and writing a
// path that is not UTF-8 fails the whole line or frame.
// Thread-safety: a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_service {

struct ServiceError {
  // Declaration order is the wire order of kinds given by number.
  enum class Kind : std::uint8_t {
    Unauthorized, Protocol, InvalidRequest, ShuttingDown, Busy, Scope, ScopeRefused, Index,
    RegistryUnavailable, Unknown
  };
  Kind kind = Kind::Unknown;
  std::uint32_t service = 0;  // Protocol
  std::uint32_t client = 0;   // Protocol
  std::uint64_t sessions = 0; // Busy
  std::string path{};           // Scope, ScopeRefused: the scope; Index: the root
  std::string reason{};         // InvalidRequest, Scope, Index

  static ServiceError unauthorized() { return make(Kind::Unauthorized); }
  static ServiceError protocol(std::uint32_t service, std::uint32_t client) {
    auto e = make(Kind::Protocol);
    e.service = service, e.client = client;
    return e;
  }
  static ServiceError invalid_request(std::string reason) { return make(Kind::InvalidRequest, {}, std::move(reason)); }
  static ServiceError shutting_down() { return make(Kind::ShuttingDown); }
  static ServiceError busy(std::uint64_t sessions) {
    auto e = make(Kind::Busy);
    e.sessions = sessions;
    return e;
  }
  static ServiceError scope(std::string path, std::string reason) {
    return make(Kind::Scope, std::move(path), std::move(reason));
  }
  static ServiceError scope_refused(std::string path) { return make(Kind::ScopeRefused, std::move(path)); }
  static ServiceError index(std::string root, std::string reason) {
    return make(Kind::Index, std::move(root), std::move(reason));
  }
  static ServiceError registry_unavailable() { return make(Kind::RegistryUnavailable); }
  static ServiceError unknown() { return make(Kind::Unknown); }
  static ServiceError make(Kind kind, std::string path = {}, std::string reason = {}) {
    ServiceError e;
    e.kind = kind, e.path = std::move(path), e.reason = std::move(reason);
    return e;
  }

  // The kind's wire name: "unauthorized", "protocol", "invalid_request", ...
  static std::string_view kind_name(Kind kind);
  std::string display() const;
  bool operator==(const ServiceError&) const = default;
};

}  // namespace quarn_service
