#include "quarn/service/namespace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/random/uuid.h"
#include "common/utf8/utf8.h"
#include "platform/net/peer_credentials.h"

namespace quarn_service {
namespace {

namespace fs = std::filesystem;

IoError sys(int code) { return IoError::from_errno(code); }
IoError denied(std::string text) { return IoError::custom(std::move(text), EACCES); }

IoError wrapped(std::string_view head, const IoError& inner) {
  return IoError::custom(fmt::format("{}: {}", head, inner.display()), inner.code);
}

std::string shown(const fs::path& p) { return common::utf8::to_lossy(p.native()); }

bool is_private(const struct stat& st, bool directory) {
  const bool type_ok = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return type_ok && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::expected<void, IoError> check_private(int fd, bool directory) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(sys(errno));
  if (!is_private(st, directory)) return std::unexpected(denied(std::string(kPrivacyText)));
  return {};
}

bool passes_parent_rule(const struct stat& st) {
  if (st.st_uid == 0) return (st.st_mode & 022) == 0 || (st.st_mode & 01000) != 0;
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::expected<void, IoError> valid_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(sys(EINVAL));
  return {};
}

fs::path make_absolute(const fs::path& p) { return p.is_absolute() ? p : fs::current_path() / p; }

// Creates `p` and its missing ancestors with mode 0700; existing directories are left as they are.
std::expected<void, IoError> create_all(const fs::path& p) {
  if (p.empty() || p == p.root_path()) return {};
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    if (auto parent = create_all(p.parent_path()); !parent) return parent;
    if (::mkdir(p.c_str(), 0700) == 0) return {};
    err = errno;
  }
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(sys(err));
}

std::expected<fs::path, IoError> resolve_links(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::unexpected(sys(errno));
  return fs::path(buf);
}

// Writes all of `bytes`, in pieces of at most 2^31 - 1 bytes.
std::expected<void, IoError> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 2147483647));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys(errno));
    if (n == 0) return std::unexpected(IoError::custom("failed to write whole buffer", EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(sys(errno));
  }
  return {};
}

std::expected<std::string, IoError> temporary_name(std::string_view target) {
  const auto id = common::random::uuid_v4();
  if (!id) return std::unexpected(IoError::custom(fmt::format("could not retrieve random bytes for a temporary name: {}",
                                                              sys(id.error()).display()),
                                                  id.error()));
  return fmt::format(".{}.{}.tmp", target, common::random::to_simple_hex(*id));
}

// Makes a private file (0600) under a temporary name in `dir_fd`, lets `fill` write it (and change its
// mode), syncs it and renames it over `name`, so readers see the old or the new file, never a part. The
// temporary file is removed when any step fails.
template <class Fill>
std::expected<void, IoError> replace_through_temporary(int dir_fd, std::string_view name, Fill&& fill) {
  const auto tmp = temporary_name(name);
  if (!tmp) return std::unexpected(tmp.error());
  UniqueFd fd(::openat(dir_fd, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(sys(errno));
  auto steps = [&]() -> std::expected<void, IoError> {
    if (auto ok = check_private(fd.get(), false); !ok) return ok;
    if (auto ok = fill(fd.get()); !ok) return ok;
    if (auto ok = sync(fd.get()); !ok) return ok;
    if (::close(fd.release()) != 0) return std::unexpected(sys(errno));
    if (::renameat(dir_fd, tmp->c_str(), dir_fd, std::string(name).c_str()) != 0) {
      return std::unexpected(sys(errno));
    }
    return {};
  };
  auto done = steps();
  if (!done) {
    fd.reset();
    ::unlinkat(dir_fd, tmp->c_str(), 0);
  }
  return done;
}

}  // namespace

IoError Namespace::error(std::string_view word, std::string_view name, const IoError& inner) const {
  return wrapped(fmt::format("Cannot {} {}", word, shown(path_ / fs::path(std::string(name)))), inner);
}

std::expected<Namespace, IoError> Namespace::open_private_directory(const fs::path& path) {
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(sys(errno));
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != "." && part != "..") parts.push_back(part.native());
  }
  if (parts.empty()) return std::unexpected(denied("Service directory cannot be the filesystem root"));
  for (const auto& part : parts) {
    struct stat st;
    if (::fstat(current.get(), &st) != 0) return std::unexpected(sys(errno));
    if (!passes_parent_rule(st)) {
      return std::unexpected(denied(fmt::format(
          "Every parent of the service directory {} must be owned by the current user or root and not writable by "
          "others",
          shown(path))));
    }
    UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(sys(errno));
    current = std::move(next);
  }
  if (auto ok = check_private(current.get(), true); !ok) return std::unexpected(ok.error());
  return Namespace(path, std::move(current));
}

std::expected<Namespace, IoError> Namespace::open(const fs::path& given) {
  auto attempt = [&]() -> std::expected<Namespace, IoError> {
    if (given.empty()) return std::unexpected(IoError::custom("cannot make an empty path absolute", EINVAL));
    const fs::path absolute = make_absolute(given);
    if (auto made = create_all(absolute); !made) return std::unexpected(made.error());
    auto resolved = resolve_links(absolute);
    if (!resolved) return std::unexpected(resolved.error());
    return open_private_directory(*resolved);
  };
  auto opened = attempt();
  if (!opened) {
    return std::unexpected(wrapped(fmt::format("Cannot open service directory {}", shown(given)), opened.error()));
  }
  return opened;
}

std::expected<Namespace, IoError> Namespace::open_in_parent(const fs::path& given) {
  auto attempt = [&]() -> std::expected<Namespace, IoError> {
    if (given.empty()) return std::unexpected(IoError::custom("cannot make an empty path absolute", EINVAL));
    std::string text = make_absolute(given).native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path absolute(text);
    const fs::path name = absolute.filename();
    if (name.empty() || name == "." || name == ".." || !absolute.has_parent_path() ||
        absolute.parent_path() == absolute) {
      return std::unexpected(denied("A private directory needs a parent"));
    }
    if (::mkdir(absolute.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys(errno));
    auto parent = resolve_links(absolute.parent_path());
    if (!parent) return std::unexpected(parent.error());
    auto opened = open_private_directory(*parent / name);
    if (opened) return opened;
    struct stat st;
    if (::lstat(absolute.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return std::unexpected(denied(fmt::format("{} is a symlink, which a private directory must not be", shown(absolute))));
      }
      if (!S_ISDIR(st.st_mode)) return std::unexpected(denied(fmt::format("{} is not a directory", shown(absolute))));
    }
    return opened;
  };
  auto opened = attempt();
  if (!opened) {
    return std::unexpected(wrapped(fmt::format("Cannot open socket directory {}", shown(given)), opened.error()));
  }
  return opened;
}

std::expected<UniqueFd, IoError> Namespace::open_file(std::string_view name, bool create) const {
  auto attempt = [&]() -> std::expected<UniqueFd, IoError> {
    if (auto ok = valid_name(name); !ok) return std::unexpected(ok.error());
    const std::string n(name);
    auto open_existing = [&]() -> std::expected<UniqueFd, IoError> {
      UniqueFd fd(::openat(dir_.get(), n.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return std::unexpected(sys(errno));
      if (auto ok = check_private(fd.get(), false); !ok) return std::unexpected(ok.error());
      return fd;
    };
    if (!create) return open_existing();
    IoError last = sys(ENOENT);
    for (int k = 0; k < 16; ++k) {
      UniqueFd fd(::openat(dir_.get(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd) {
        if (auto ok = check_private(fd.get(), false); !ok) return std::unexpected(ok.error());
        return fd;
      }
      const int err = errno;
      if (err == EEXIST) {
        auto existing = open_existing();
        if (existing || existing.error().code != ENOENT) return existing;
        last = existing.error();
        continue;
      }
      last = sys(err);
      if (err != ENOENT) break;
    }
    return std::unexpected(last);
  };
  auto fd = attempt();
  if (!fd) return std::unexpected(error("open", name, fd.error()));
  return fd;
}

std::expected<void, IoError> Namespace::write_atomic(std::string_view name, std::string_view bytes) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("write", name, ok.error()));
  auto done = replace_through_temporary(dir_.get(), name, [&](int fd) { return write_whole(fd, bytes); });
  if (!done) return std::unexpected(error("write", name, done.error()));
  return {};
}

std::expected<fs::path, IoError> Namespace::install_executable(std::string_view name, const fs::path& source) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("install", name, ok.error()));
  auto done = replace_through_temporary(dir_.get(), name, [&](int fd) -> std::expected<void, IoError> {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(sys(errno));
    char block[8192];
    for (;;) {
      const ssize_t n = ::read(in.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sys(errno));
      if (n == 0) break;
      if (auto ok = write_whole(fd, std::string_view(block, static_cast<std::size_t>(n))); !ok) return ok;
    }
    in.reset();
    if (::fchmod(fd, 0700) != 0) return std::unexpected(sys(errno));
    return {};
  });
  if (!done) return std::unexpected(error("install", name, done.error()));
  return path_ / fs::path(std::string(name));
}

std::expected<void, IoError> Namespace::remove_file(std::string_view name) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("remove", name, ok.error()));
  if (::unlinkat(dir_.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(error("remove", name, sys(errno)));
  }
  return {};
}

std::expected<void, IoError> Namespace::touch(std::string_view name) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("touch", name, ok.error()));
  if (::utimensat(dir_.get(), std::string(name).c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(error("touch", name, sys(errno)));
  }
  return {};
}

std::expected<std::optional<FileId>, IoError> Namespace::file_id(std::string_view name) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("inspect", name, ok.error()));
  struct stat st;
  if (::fstatat(dir_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(error("inspect", name, sys(errno)));
  }
  return FileId{static_cast<std::int32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<bool, IoError> Namespace::names_opened_directory() const {
  struct stat held, named;
  if (::fstat(dir_.get(), &held) != 0) return std::unexpected(sys(errno));
  if (::stat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(sys(errno));
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::expected<std::vector<std::string>, IoError> Namespace::list(std::string_view prefix,
                                                                 std::string_view suffix) const {
  auto fail = [&](int code) { return std::unexpected(wrapped(fmt::format("Cannot list {}", shown(path_)), sys(code))); };
  int fd = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(err);
      return names;
    }
    const std::string_view n = e->d_name;
    if (!common::utf8::is_valid(n)) continue;
    if (n.starts_with(prefix) && n.ends_with(suffix)) names.emplace_back(n);
  }
}

std::expected<void, IoError> verify_peer(int socket_fd) {
  const auto cred = platform::net::peer_credentials(socket_fd);
  if (!cred) return std::unexpected(cred.error() == EBADMSG ? IoError::custom("", EBADMSG) : sys(cred.error()));
  if (cred->uid != ::geteuid()) return std::unexpected(denied("Local service peer belongs to another user"));
  return {};
}

}  // namespace quarn_service
