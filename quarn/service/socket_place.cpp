/*
 * Chooses where the service's Unix socket lives and binds it there. The service directory is
 * preferred; if its path is too long, the socket moves to a per-user runtime directory under a
 * name derived from the service directory. The choice is made once on opening, and the later calls
 * follow it through runtime_, which is empty when the service directory is used.
 */
#include "quarn/service/socket_place.h"

#include <fmt/format.h>

#include "common/blake3/blake3.h"
#include "common/utf8/utf8.h"
#include "platform/net/unix_socket.h"
#include "platform/process/this_process.h"

namespace quarn_service {

namespace fs = std::filesystem;

// A NUL byte would end the path early where it is read as a C string.
bool socket_path_fits(std::string_view path) {
  return path.find('\0') == std::string_view::npos && path.size() <= kSocketPathLimit;
}

// User 1000 gets /tmp/quarn-1000, so different users get different directories.
fs::path SocketPlace::runtime_root() { return fs::path("/tmp") / fmt::format("quarn-{}", platform::process::effective_user_id()); }

// Renewal sits behind a pointer so that the object can be moved, which a mutex cannot.
SocketPlace::SocketPlace(std::string name, std::optional<Namespace> runtime, Clock clock)
    : name_(std::move(name)), runtime_(std::move(runtime)), clock_(std::move(clock)),
      renewal_(std::make_unique<Renewal>()) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  renewal_->refreshed = clock_();
}

std::expected<SocketPlace, IoError> SocketPlace::open(const Namespace& service_dir, const ServiceFiles& files,
                                                      Clock clock) {
  const fs::path roots[] = {runtime_root()};
  return open_with_roots(service_dir, files, roots, std::move(clock));
}

std::expected<SocketPlace, IoError> SocketPlace::open_with_roots(const Namespace& service_dir,
                                                                 const ServiceFiles& files,
                                                                 std::span<const fs::path> roots, Clock clock) {
  const std::string base = files.socket_name();
  if (socket_path_fits((service_dir.path() / base).native())) return SocketPlace(base, std::nullopt, std::move(clock));
  // The hash keeps sockets of different service directories apart in the shared root. The name is
  // 16 hex digits, a dash and the 21-byte base, 38 bytes in all.
  const std::string hex = common::blake3::to_hex(common::blake3::hash(service_dir.path().native()));
  const std::string name = fmt::format("{}-{}", hex.substr(0, 16), base);
  const IoError too_long = IoError::custom("the socket path exceeds the platform's limit", EINVAL);
  std::string reasons;
  auto note = [&](const fs::path& root, const IoError& e) {
    if (!reasons.empty()) reasons += "; ";
    reasons += fmt::format("{}: {}", common::utf8::to_lossy(root.native()), e.display());
  };
  for (const auto& root : roots) {
    if (!socket_path_fits((root / name).native())) {
      note(root, too_long);
      continue;
    }
    auto runtime = Namespace::open_in_parent(root, &service_dir.files());
    if (!runtime) {
      note(root, runtime.error());
      continue;
    }
    // The length is checked again on the path that the namespace reports, as that is the one bound
    // later.
    if (!socket_path_fits((runtime->path() / name).native())) {
      note(root, too_long);
      continue;
    }
    return SocketPlace(name, std::move(*runtime), std::move(clock));
  }
  return std::unexpected(IoError::custom(
      fmt::format("The socket of service directory {} exceeds the platform's socket path limit, and no runtime "
                  "directory can hold it: {}",
                  common::utf8::to_lossy(service_dir.path().native()), reasons),
      EACCES));
}

fs::path SocketPlace::path(const Namespace& service_dir) const {
  return (runtime_ ? runtime_->path() : service_dir.path()) / name_;
}

std::expected<void, IoError> SocketPlace::keep_fresh() {
  if (!runtime_) return {};
  std::lock_guard lock(renewal_->mutex);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_() - renewal_->refreshed);
  if (elapsed < kSocketRenewal) return {};
  // A failed touch returns before the refresh time is updated, so the next call tries again.
  if (auto ok = runtime_->touch(name_); !ok) return ok;
  if (auto ok = runtime_->touch("."); !ok) return ok;
  renewal_->refreshed = clock_();
  return {};
}

std::expected<UniqueFd, IoError> SocketPlace::listen(const Namespace& service_dir, int backlog) const {
  const std::string p = path(service_dir).native();
  const Namespace& dir = runtime_ ? *runtime_ : service_dir;
  // The length was checked on opening, but this call may pass another service_dir, and the
  // platform's own limit is tested too.
  if (!socket_path_fits(p) || p.size() > platform::net::unix_path_limit()) {
    return std::unexpected(dir.error("bind", name_, IoError::custom("the socket path exceeds the platform's limit", EINVAL)));
  }
  auto fd = platform::net::listen_unix(p, backlog, 0600);
  if (!fd) return std::unexpected(dir.error("bind", name_, IoError::from_errno(fd.error())));
  return UniqueFd(*fd);
}

}  // namespace quarn_service
