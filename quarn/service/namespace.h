// Namespace: the private service directory, opened once; every file operation names its file relative to
// the open directory handle, never by a full path, so a directory moved or replaced after opening does not
// redirect an operation.
//
// Privacy rule (the directory, a runtime socket directory, every file opened through it): the expected type
// (directory or regular file), owned by the effective user, no permission bits for group or others. A
// failure is permission denied, "Service directory and state files must be private to the current user".
// Objects that fail are refused, never repaired: modes are only set on objects made here (directories 0700,
// files 0600, installed executables 0700).
// Parent rule (every directory from "/" down to the one opened): root-owned parents must not be writable
// by group or others unless sticky (as /tmp); other parents must be the effective user's and not writable
// by group or others (group-writable parents are refused too; --service-dir is the way out). Each
// component is opened with O_NOFOLLOW relative to its parent's handle.
// Errors are IoError values whose code is the underlying errno (the "kind"), wrapped as
// "Cannot {word} {dir}/{name}: {inner}" ("Cannot open service directory {}: {}", "Cannot open socket
// directory {}: {}", "Cannot list {}: {}" for the directory-level operations); a name holding a NUL byte is
// EINVAL. Temporary files are named ".{target}.{32 hex digits}.tmp" and never survive a failure (unless
// removing them fails too).
// Every file-system call (the directory operations, syncing, modes, times, reading an executable to
// install) goes through a `platform::fs::FileSystem` (the real one unless a test hands in another), so
// faults can be injected into it; `files()` hands it to callers working on files opened here.
// Thread-safety: a Namespace never changes after opening; any number of threads may use one at once.
// Mutual exclusion between processes is the callers' (flock on files from open_file).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"
#include "quarn/core/error/error.h"
#include "platform/io/unique_fd.h"

namespace quarn_service {

using quarn_search::IoError;
using platform::io::UniqueFd;

struct FileId {
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

inline constexpr std::string_view kPrivacyText =
    "Service directory and state files must be private to the current user";

class Namespace {
 public:
  // Creates the directory and missing ancestors (0700 less umask), resolves it and opens it privately.
  static std::expected<Namespace, IoError> open(const std::filesystem::path& path,
                                                platform::fs::FileSystem* files = nullptr);
  // Creates one private directory below an existing parent (not its ancestors) and opens it.
  static std::expected<Namespace, IoError> open_in_parent(const std::filesystem::path& path,
                                                          platform::fs::FileSystem* files = nullptr);

  Namespace(Namespace&&) noexcept = default;
  Namespace& operator=(Namespace&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  int dir_fd() const { return dir_.get(); }
  // The file system every operation goes through; callers working on files opened here use it too.
  platform::fs::FileSystem& files() const { return *files_; }

  // A private regular file for reading and writing; with `create`, made 0600 when missing (16 attempts
  // against a racing remover).
  std::expected<UniqueFd, IoError> open_file(std::string_view name, bool create) const;
  // Replaces the whole content: temporary file, full sync, rename within the directory. Readers see the
  // old or the new content, never a part.
  std::expected<void, IoError> write_atomic(std::string_view name, std::string_view bytes) const;
  // Copies `source` in under `name` with mode 0700; returns path()/name.
  std::expected<std::filesystem::path, IoError> install_executable(std::string_view name,
                                                                   const std::filesystem::path& source) const;
  // A missing file is success.
  std::expected<void, IoError> remove_file(std::string_view name) const;
  // Access and modification times to now, without following a link ("." the directory itself).
  std::expected<void, IoError> touch(std::string_view name) const;
  // None when the file does not exist.
  std::expected<std::optional<FileId>, IoError> file_id(std::string_view name) const;
  // Whether path() still leads to the opened directory (false when it is gone).
  std::expected<bool, IoError> names_opened_directory() const;
  // Entry names with the prefix and the suffix, in directory order ("." and ".." pass only empty filters);
  // names that are not UTF-8 are skipped.
  std::expected<std::vector<std::string>, IoError> list(std::string_view prefix, std::string_view suffix) const;

  // "Cannot {word} {path}/{name}: {inner}", keeping the inner error's code.
  IoError error(std::string_view word, std::string_view name, const IoError& inner) const;

 private:
  Namespace(std::filesystem::path path, UniqueFd dir, platform::fs::FileSystem& files)
      : path_(std::move(path)), dir_(std::move(dir)), files_(&files) {}
  static std::expected<Namespace, IoError> open_private_directory(const std::filesystem::path& canonical,
                                                                  platform::fs::FileSystem& files);

  std::filesystem::path path_;
  UniqueFd dir_;
  platform::fs::FileSystem* files_;  // never null
};

// Accepts a connected Unix-domain stream only when its peer runs as this process's effective user:
// permission denied "Local service peer belongs to another user" otherwise.
std::expected<void, IoError> verify_peer(int socket_fd);

}  // namespace quarn_service
