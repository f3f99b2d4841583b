// SocketPlace: where the service socket lives, within the 104-byte socket path limit.
//
// Placement: "{id}.sock" in the service directory when that path fits; otherwise "{h}-{id}.sock" in the
// first runtime root that can hold it, where h is the first 16 lowercase hex digits of the BLAKE3 hash of
// the service directory's canonical path (so the same directory always gives the same name, and
// `printf %s DIR | b3sum` recomputes it). The default root is /tmp/quarn-{euid}, opened as a private
// directory (made 0700 when missing). When no root can hold it, placement fails with permission denied and
// every root's reason ("{root}: {error}", joined by "; "). A runtime directory is opened through the
// service directory's file system (Namespace::files), so faults injected there reach it too.
// Renewal: a socket in a runtime directory under /tmp could be cleaned away by age; `keep_fresh` sets the
// times of the socket and of its directory to now once 3600 seconds (whole seconds, monotonic clock) have
// passed since placement or since the last successful renewal; a failure leaves the schedule unchanged, so
// the next call tries again. A socket in the service directory needs nothing.
// Thread-safety: `keep_fresh` may be called from any thread (a mutex makes concurrent calls renew at most
// once per interval); the rest is immutable after `open`.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/service/namespace.h"
#include "quarn/service/service_files.h"

namespace quarn_service {

inline constexpr std::size_t kSocketPathLimit = 104;
inline constexpr std::chrono::seconds kSocketRenewal{3600};

// Whether a socket path fits the platform's limit (no NUL byte, at most 104 bytes).
bool socket_path_fits(std::string_view path);

class SocketPlace {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The single runtime root, /tmp/quarn-{euid}.
  static std::filesystem::path runtime_root();

  static std::expected<SocketPlace, IoError> open(const Namespace& service_dir, const ServiceFiles& files,
                                                  Clock clock = {});
  static std::expected<SocketPlace, IoError> open_with_roots(const Namespace& service_dir, const ServiceFiles& files,
                                                             std::span<const std::filesystem::path> roots,
                                                             Clock clock = {});

  const std::string& name() const { return name_; }
  // The runtime directory holding the socket; null when it lies in the service directory.
  const Namespace* runtime() const { return runtime_ ? &*runtime_ : nullptr; }
  std::filesystem::path path(const Namespace& service_dir) const;

  std::expected<void, IoError> keep_fresh();

  // A listening Unix-domain stream socket bound at path(service_dir), its file made 0600 whatever the
  // umask (the mode is set on the socket before bind, so the file never exists with wider bits). A stale
  // file under the name is the caller's to remove first (bind fails with "Address already in use").
  std::expected<UniqueFd, IoError> listen(const Namespace& service_dir, int backlog = 128) const;

 private:
  struct Renewal {
    std::mutex mutex;
    std::chrono::steady_clock::time_point refreshed;
  };
  SocketPlace(std::string name, std::optional<Namespace> runtime, Clock clock);

  std::string name_;
  std::optional<Namespace> runtime_;
  Clock clock_;
  std::unique_ptr<Renewal> renewal_;
};

}  // namespace quarn_service
