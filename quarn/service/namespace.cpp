/*
 * Opens a directory that only the current user can enter and does file work inside it through a
 * held descriptor. Namespace::open and open_in_parent prepare a path in different ways, and both
 * hand it to open_private_directory, which checks each directory on the way down from the root.
 * The file methods then refuse names with a NUL byte, act relative to `dir_`, and put the action
 * and the path in front of an error. Files with new contents go through replace_through_temporary.
 * The stored path serves messages, returned paths and names_opened_directory, which tells whether
 * it still leads to the held directory. verify_peer stands apart and applies the same-user rule to
 * a socket.
 */
#include "quarn/service/namespace.h"

#include <errno.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/random/uuid.h"
#include "common/utf8/utf8.h"
#include "platform/io/io.h"
#include "platform/net/peer_credentials.h"
#include "platform/process/this_process.h"

namespace quarn_service {
namespace {

namespace fs = std::filesystem;
namespace field = platform::fs::stat_field;
using platform::fs::FileStat;
using platform::fs::FileSystem;
using platform::fs::WriteOpen;
using platform::process::effective_user_id;

constexpr int kWorkingDirectory = platform::fs::kWorkingDirectory;

// Takes a positive errno. Most FileSystem calls return it negated, hence the many `sys(-r)`.
IoError sys(int code) { return IoError::from_errno(code); }
// Refusals by rule carry EACCES, which open_file's retry loop treats as final, unlike ENOENT.
IoError denied(std::string text) { return IoError::custom(std::move(text), EACCES); }

// Keeps the inner code, so callers can still test for a certain errno after the text has been
// extended.
IoError wrapped(std::string_view head, const IoError& inner) {
  return IoError::custom(fmt::format("{}: {}", head, inner.display()), inner.code);
}

// For messages only: a path that is not valid UTF-8 is changed by this and may no longer name the
// same file.
std::string shown(const fs::path& p) { return common::utf8::to_lossy(p.native()); }

// The fields that is_private and passes_parent_rule read. A check that needs another field must
// have it requested here as well.
constexpr unsigned kOwnerFields = field::kType | field::kMode | field::kUid;

// What an open descriptor is, through `files`.
std::expected<FileStat, IoError> stat_of(FileSystem& files, int fd) {
  FileStat st;
  // The empty name makes the call describe `fd` itself, not an entry below it.
  if (const int r = files.stat(fd, "", false, kOwnerFields, st); r != 0) return std::unexpected(sys(-r));
  return st;
}

// No group or other bit may be set: 0700 and 0600 pass, while 0750 leaves 050 under the mask and
// fails. The owner's own bits are not looked at.
bool is_private(const FileStat& st, bool directory) {
  const bool type_ok = directory ? st.is_directory() : st.is_regular();
  return type_ok && st.uid == effective_user_id() && (st.mode & 077) == 0;
}

// Looks at the open descriptor rather than a name, so the object checked is the one used
// afterwards, even if the name is given to something else in between.
std::expected<void, IoError> check_private(FileSystem& files, int fd, bool directory) {
  const auto st = stat_of(files, fd);
  if (!st) return std::unexpected(st.error());
  if (!is_private(*st, directory)) return std::unexpected(denied(std::string(kPrivacyText)));
  return {};
}

// Decides whether a directory may stand above a private one. Root's directories may be writable by
// others only with the sticky bit, which keeps users from renaming or removing each other's
// entries: 01777 passes, 0777 does not. The user's own must not be writable by group or others,
// sticky or not, so 0755 passes and 0775 fails. A directory of any other owner fails.
bool passes_parent_rule(const FileStat& st) {
  if (st.uid == 0) return (st.mode & 022) == 0 || (st.mode & 01000) != 0;
  return st.uid == effective_user_id() && (st.mode & 022) == 0;
}

// A descriptor `files` opened, closed through `files` again (a test's FileSystem keeps books of the
// descriptors it opened).
UniqueFd owned_by(FileSystem& files, int fd) {
  // The address of `files` is kept as the closer's context, so the FileSystem must outlive the
  // descriptor.
  return UniqueFd(fd, [](void* context, int f) noexcept { static_cast<FileSystem*>(context)->close(f); }, &files);
}

// The same for the result of a FileSystem call (negative errno on failure).
std::expected<UniqueFd, IoError> owned(FileSystem& files, int fd) {
  if (fd < 0) return std::unexpected(sys(-fd));
  return owned_by(files, fd);
}

// Names go on as C strings, which end at the first NUL: "a", NUL, "b" would silently act on the
// file "a".
std::expected<void, IoError> valid_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(sys(EINVAL));
  return {};
}

fs::path make_absolute(const fs::path& p) { return p.is_absolute() ? p : fs::current_path() / p; }

// Creates `p` and its missing ancestors with mode 0700; existing directories are left as they are.
std::expected<void, IoError> create_all(FileSystem& files, const fs::path& p) {
  if (p.empty() || p == p.root_path()) return {};
  int r = files.make_directory(kWorkingDirectory, p.c_str(), 0700);
  if (r == 0) return {};
  // Only a missing ancestor leads upward. With /a present and /a/b/c wanted, making c fails, the
  // recursion makes /a/b, and c is tried again. The recursion stops at the root or at an empty
  // path.
  if (r == -ENOENT) {
    if (auto parent = create_all(files, p.parent_path()); !parent) return parent;
    r = files.make_directory(kWorkingDirectory, p.c_str(), 0700);
    if (r == 0) return {};
  }
  FileStat st;
  // Whatever errno came back, a directory that is there now is enough. This covers one that
  // existed before and one another process made in the meantime, and links are followed, so a
  // symlink to a directory counts. Otherwise the error of make_directory is reported, not that of
  // stat.
  if (files.stat(kWorkingDirectory, p.c_str(), true, field::kType, st) == 0 && st.is_directory()) return {};
  return std::unexpected(sys(-r));
}

// The error here is already a positive errno, so it is not negated as in the calls around it.
std::expected<fs::path, IoError> resolve_links(FileSystem& files, const fs::path& p) {
  auto resolved = files.canonical(p.c_str());
  if (!resolved) return std::unexpected(sys(resolved.error()));
  return fs::path(std::move(*resolved));
}

std::expected<void, IoError> write_whole(int fd, std::string_view bytes) {
  const auto written = platform::io::write_all(fd, bytes, platform::io::Kind::other);
  if (!written.ok()) return std::unexpected(sys(written.error));
  return {};
}

// The random id keeps two writers of the same target from sharing a temporary file. Target "lock"
// gives ".lock.", the id in hex, then ".tmp".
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
std::expected<void, IoError> replace_through_temporary(FileSystem& files, int dir_fd, std::string_view name,
                                                       Fill&& fill) {
  const auto tmp = temporary_name(name);
  if (!tmp) return std::unexpected(tmp.error());
  // Made in the target's own directory, because a rename cannot cross file systems.
  auto opened = owned(files, files.open_for_write(dir_fd, tmp->c_str(), WriteOpen::new_write_only, 0600));
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd = std::move(*opened);
  auto steps = [&]() -> std::expected<void, IoError> {
    // Comes before `fill`, so no byte is written to a file that fails the privacy check.
    if (auto ok = check_private(files, fd.get(), false); !ok) return ok;
    if (auto ok = fill(fd.get()); !ok) return ok;
    // Syncing before the rename keeps a crash from leaving the final name on a file whose contents
    // had not reached the disk.
    if (const int r = files.sync(fd.get()); r != 0) return std::unexpected(sys(-r));
    // Closing can report a late write error, so it comes before the rename and is checked.
    // release() gives the descriptor up first, so that it is not closed a second time. Linux also
    // refuses to execute a file that is open for writing, which matters for install_executable.
    if (const int r = files.close_checked(fd.release()); r != 0) return std::unexpected(sys(-r));
    // `name` is a view and need not end in NUL, hence the copy, which lives until the call
    // returns.
    if (const int r = files.rename(dir_fd, tmp->c_str(), dir_fd, std::string(name).c_str()); r != 0) {
      return std::unexpected(sys(-r));
    }
    return {};
  };
  auto done = steps();
  if (!done) {
    // Does nothing if the descriptor was already released. The result of the removal is ignored,
    // so the caller gets the failure that stopped the steps.
    fd.reset();
    files.remove(dir_fd, tmp->c_str());
  }
  return done;
}

}  // namespace

IoError Namespace::error(std::string_view word, std::string_view name, const IoError& inner) const {
  return wrapped(fmt::format("Cannot {} {}", word, shown(path_ / fs::path(std::string(name)))), inner);
}

// Walks from "/" one component at a time, opening each relative to the parent just checked, so a
// path changed during the walk cannot bring in an unchecked parent. Expects the links above the
// last component to be resolved: ".." is dropped, not followed, so /a/../b would be walked as
// /a/b.
std::expected<Namespace, IoError> Namespace::open_private_directory(const fs::path& path, FileSystem& files) {
  auto root = owned(files, files.open_directory(kWorkingDirectory, "/"));
  if (!root) return std::unexpected(root.error());
  UniqueFd current = std::move(*root);
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != "." && part != "..") parts.push_back(part.native());
  }
  if (parts.empty()) return std::unexpected(denied("Service directory cannot be the filesystem root"));
  // Each round checks the directory held and then opens the one below it. For /run/app the parent
  // rule is applied to "/" and /run, and app itself gets the stricter check_private after the
  // loop.
  for (const auto& part : parts) {
    const auto st = stat_of(files, current.get());
    if (!st) return std::unexpected(st.error());
    if (!passes_parent_rule(*st)) {
      return std::unexpected(denied(fmt::format(
          "Every parent of the service directory {} must be owned by the current user or root and not writable by "
          "others",
          shown(path))));
    }
    auto next = owned(files, files.open_directory(current.get(), part.c_str(), true));
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  if (auto ok = check_private(files, current.get(), true); !ok) return std::unexpected(ok.error());
  return Namespace(path, std::move(current), files);
}

// Accepts symlinks anywhere in `given`, since the path is resolved before the walk and the result
// stores the resolved path. The lambda gathers every failure so that one message, with the path as
// given, is put in front.
std::expected<Namespace, IoError> Namespace::open(const fs::path& given, FileSystem* file_system) {
  FileSystem& files = platform::fs::or_system(file_system);
  auto attempt = [&]() -> std::expected<Namespace, IoError> {
    if (given.empty()) return std::unexpected(IoError::custom("cannot make an empty path absolute", EINVAL));
    const fs::path absolute = make_absolute(given);
    // Resolving comes second, because a canonical path can be had only for something that exists.
    if (auto made = create_all(files, absolute); !made) return std::unexpected(made.error());
    auto resolved = resolve_links(files, absolute);
    if (!resolved) return std::unexpected(resolved.error());
    return open_private_directory(*resolved, files);
  };
  auto opened = attempt();
  if (!opened) {
    return std::unexpected(wrapped(fmt::format("Cannot open service directory {}", shown(given)), opened.error()));
  }
  return opened;
}

// Stricter than open: the parent must exist already, and only its links are resolved. The last
// component goes to open_private_directory as it is, so a symlink in that place is not replaced by
// its target.
std::expected<Namespace, IoError> Namespace::open_in_parent(const fs::path& given, FileSystem* file_system) {
  FileSystem& files = platform::fs::or_system(file_system);
  auto attempt = [&]() -> std::expected<Namespace, IoError> {
    if (given.empty()) return std::unexpected(IoError::custom("cannot make an empty path absolute", EINVAL));
    // Trailing slashes go first, since the filename of "/run/app/" would be empty rather than
    // "app".
    std::string text = make_absolute(given).native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path absolute(text);
    const fs::path name = absolute.filename();
    // "." and ".." are refused here because the walk drops such parts, which would open the parent
    // itself instead.
    if (name.empty() || name == "." || name == ".." || !absolute.has_parent_path() ||
        absolute.parent_path() == absolute) {
      return std::unexpected(denied("A private directory needs a parent"));
    }
    // An existing entry of whatever sort is let through here and judged by the walk below.
    if (const int r = files.make_directory(kWorkingDirectory, absolute.c_str(), 0700); r != 0 && r != -EEXIST) {
      return std::unexpected(sys(-r));
    }
    auto parent = resolve_links(files, absolute.parent_path());
    if (!parent) return std::unexpected(parent.error());
    auto opened = open_private_directory(*parent / name, files);
    if (opened) return opened;
    // Reached only after the open has failed. It looks at the entry without following links, to
    // give a plainer reason where there is one; the call fails in any case.
    FileStat st;
    if (files.stat(kWorkingDirectory, absolute.c_str(), false, field::kType, st) == 0) {
      if (st.is_symlink()) {
        return std::unexpected(denied(fmt::format("{} is a symlink, which a private directory must not be", shown(absolute))));
      }
      if (!st.is_directory()) return std::unexpected(denied(fmt::format("{} is not a directory", shown(absolute))));
    }
    return opened;
  };
  auto opened = attempt();
  if (!opened) {
    return std::unexpected(wrapped(fmt::format("Cannot open socket directory {}", shown(given)), opened.error()));
  }
  return opened;
}

// Opens for reading and writing and hands out only descriptors that pass the privacy check. With
// `create`, a new file is tried first and an existing one second.
std::expected<UniqueFd, IoError> Namespace::open_file(std::string_view name, bool create) const {
  auto attempt = [&]() -> std::expected<UniqueFd, IoError> {
    if (auto ok = valid_name(name); !ok) return std::unexpected(ok.error());
    const std::string n(name);
    auto open_existing = [&]() -> std::expected<UniqueFd, IoError> {
      auto fd = owned(*files_, files_->open_for_write(dir_.get(), n.c_str(), WriteOpen::existing_read_write));
      if (!fd) return fd;
      if (auto ok = check_private(*files_, fd->get(), false); !ok) return std::unexpected(ok.error());
      return fd;
    };
    if (!create) return open_existing();
    IoError last = sys(ENOENT);
    // Another process may create or remove the file between the two tries: creation reports
    // EEXIST, then the open reports ENOENT. Each such round starts over, and the limit of 16 keeps
    // a steady stream of them from holding the caller here.
    for (int k = 0; k < 16; ++k) {
      const int made = files_->open_for_write(dir_.get(), n.c_str(), WriteOpen::new_read_write, 0600);
      if (made >= 0) {
        UniqueFd fd = owned_by(*files_, made);
        if (auto ok = check_private(*files_, fd.get(), false); !ok) return std::unexpected(ok.error());
        return fd;
      }
      const int err = -made;
      if (err == EEXIST) {
        auto existing = open_existing();
        // An existing file that fails the privacy check has EACCES and ends the search; only a
        // vanished one is worth another round.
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

// Puts a new file in place of the old one, so file_id changes and a descriptor opened earlier goes
// on showing the old bytes. The result has mode 0600, whatever the old file had.
std::expected<void, IoError> Namespace::write_atomic(std::string_view name, std::string_view bytes) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("write", name, ok.error()));
  auto done = replace_through_temporary(*files_, dir_.get(), name, [&](int fd) { return write_whole(fd, bytes); });
  if (!done) return std::unexpected(error("write", name, done.error()));
  return {};
}

std::expected<fs::path, IoError> Namespace::install_executable(std::string_view name, const fs::path& source) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("install", name, ok.error()));
  auto done = replace_through_temporary(*files_, dir_.get(), name, [&](int fd) -> std::expected<void, IoError> {
    // The source is opened after the temporary file exists; if it cannot be read,
    // replace_through_temporary removes that file and the installed one stays as it was.
    auto in = owned(*files_, files_->open_regular(kWorkingDirectory, source.c_str(), false));
    if (!in) return std::unexpected(in.error());
    char block[8192];
    for (;;) {
      // A source of 20,000 bytes comes, when reads are full, as 8,192, 8,192 and 3,616 bytes; the
      // read after that returns 0 and ends the loop.
      const long n = files_->read(in->get(), block, sizeof block);
      if (n < 0) return std::unexpected(sys(static_cast<int>(-n)));
      if (n == 0) break;
      if (auto ok = write_whole(fd, std::string_view(block, static_cast<std::size_t>(n))); !ok) return ok;
    }
    in->reset();
    // Set on the descriptor before the rename, so the final name does not show a copy that cannot
    // be executed yet.
    if (const int r = files_->set_mode(fd, 0700); r != 0) return std::unexpected(sys(-r));
    return {};
  });
  if (!done) return std::unexpected(error("install", name, done.error()));
  return path_ / fs::path(std::string(name));
}

std::expected<void, IoError> Namespace::remove_file(std::string_view name) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("remove", name, ok.error()));
  // A file that is already gone counts as removed, so repeating the call succeeds.
  if (const int r = files_->remove(dir_.get(), std::string(name).c_str()); r != 0 && r != -ENOENT) {
    return std::unexpected(error("remove", name, sys(-r)));
  }
  return {};
}

std::expected<void, IoError> Namespace::touch(std::string_view name) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("touch", name, ok.error()));
  // Unlike in remove_file, no error code passes for success here.
  if (const int r = files_->touch(dir_.get(), std::string(name).c_str()); r != 0) {
    return std::unexpected(error("touch", name, sys(-r)));
  }
  return {};
}

std::expected<std::optional<FileId>, IoError> Namespace::file_id(std::string_view name) const {
  if (auto ok = valid_name(name); !ok) return std::unexpected(error("inspect", name, ok.error()));
  FileStat st;
  if (const int r = files_->stat(dir_.get(), std::string(name).c_str(), false, field::kInode, st); r != 0) {
    // Absence is an answer, not an error, so callers must tell an empty optional from a failed
    // call.
    if (r == -ENOENT) return std::nullopt;
    return std::unexpected(error("inspect", name, sys(-r)));
  }
  // The device is narrowed to 32 bits, so compare a FileId with another FileId, not with a raw
  // device number.
  return FileId{static_cast<std::int32_t>(st.device), st.inode};
}

// Compares the held directory with whatever the stored path leads to now. It is false once the
// directory has been renamed away, removed or replaced, while the descriptor goes on working on
// the old one.
std::expected<bool, IoError> Namespace::names_opened_directory() const {
  FileStat held, named;
  if (const int r = files_->stat(dir_.get(), "", false, field::kInode, held); r != 0) return std::unexpected(sys(-r));
  if (const int r = files_->stat(kWorkingDirectory, path_.c_str(), true, field::kInode, named); r != 0) {
    // With ENOTDIR some parent has become a file, so the path surely leads elsewhere. Other
    // errors, such as EACCES, leave the question open and are returned.
    if (r == -ENOENT || r == -ENOTDIR) return false;
    return std::unexpected(sys(-r));
  }
  // Both must match, since inode numbers are unique only within one device.
  return held.device == named.device && held.inode == named.inode;
}

// Gives the matching names in the order the directory yields them, unsorted.
std::expected<std::vector<std::string>, IoError> Namespace::list(std::string_view prefix,
                                                                 std::string_view suffix) const {
  auto fail = [&](int code) { return std::unexpected(wrapped(fmt::format("Cannot list {}", shown(path_)), sys(code))); };
  // A handle of its own: listing through `dir_` would move the position other threads list from. A
  // removed directory has no "." to open and lists as empty, as does one that vanishes while listed.
  std::vector<std::string> names;
  const int fd = files_->open_directory(dir_.get(), ".", true);
  if (fd == -ENOENT) return names;
  if (fd < 0) return fail(-fd);
  alignas(platform::fs::kListAlignment) char buf[16384];
  for (;;) {
    const long n = files_->list(fd, buf, sizeof buf);
    if (n == 0 || n == -ENOENT) break;
    if (n < 0) {
      // `fd` is a plain number here, with no owner to close it, so this early return has to do so
      // itself.
      files_->close(fd);
      return fail(static_cast<int>(-n));
    }
    for (const platform::fs::DirEntry& e : platform::fs::DirEntries(buf, n)) {
      // Names that are not UTF-8 are left out without an error.
      if (!common::utf8::is_valid(e.name)) continue;
      // Prefix and suffix may overlap in a short name: "a.x" matches prefix "a." with suffix ".x".
      // Callers that cut both off must allow for that.
      if (e.name.starts_with(prefix) && e.name.ends_with(suffix)) names.emplace_back(e.name);
    }
  }
  files_->close(fd);
  return names;
}

// Accepts only a peer with this process's effective user, so a service run by an ordinary user
// refuses root as well. EBADMSG keeps its code but gets an empty text.
std::expected<void, IoError> verify_peer(int socket_fd) {
  const auto cred = platform::net::peer_credentials(socket_fd);
  if (!cred) return std::unexpected(cred.error() == EBADMSG ? IoError::custom("", EBADMSG) : sys(cred.error()));
  if (cred->uid != effective_user_id()) return std::unexpected(denied("Local service peer belongs to another user"));
  return {};
}

}  // namespace quarn_service
