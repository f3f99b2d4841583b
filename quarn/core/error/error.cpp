/*
 * Turns errors into two texts, one for users and one for logs. Error visits its variant and
 * formats the alternative it holds, handing any wrapped library error to that record's own
 * display() or debug(). Log texts take their leading label from name(), which depends on the
 * variant's order, and pass free text through debug_quote. The functions only read their record,
 * so they may be called in any order.
 */
#include "quarn/core/error/error.h"

#include <cstring>
#include <fmt/format.h>

#include "quarn/core/error/debug_text.h"
#include "common/utf8/utf8.h"

namespace quarn_search {
namespace {

// The result is for reading only: replaced bytes cannot be recovered, so it must not be used to
// open the file again.
std::string plain(const std::filesystem::path& p) { return common::utf8::to_lossy(p.native()); }

// Merges several lambdas into one callable, with the using declaration putting their call
// operators into a single overload set so that std::visit can choose by alternative type. The
// template arguments are deduced from the braces by C++20 aggregate deduction, which is why no
// deduction guide is written.
template <class... T>
struct Overloaded : T... {
  using T::operator()...;
};

}  // namespace

// On Linux, code 2 gives "No such file or directory (os error 2)". The number is part of the
// message, so display() can return the message unchanged.
IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may or may not be buf).
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return IoError{code, fmt::format("{} (os error {})", msg, code)};
}

// With the default code of 0 the record later prints in the Custom form; a caller that passes a
// non-zero code gets the Os form instead.
IoError IoError::custom(std::string message, int code) { return IoError{code, std::move(message)}; }

// Takes what() as it stands, without adding an "(os error N)" suffix. Only the number is kept, not
// its error category.
IoError IoError::from_system_error(const std::system_error& e) { return IoError{e.code().value(), e.what()}; }

std::string IoError::display() const { return message; }

// The code alone decides the form, whichever factory built the record. Code 2 prints as Os { code:
// 2, message: "..." }, and the message there may repeat the number.
std::string IoError::debug() const {
  if (code != 0) return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quote(message));
  return fmt::format("Custom {{ message: {} }}", debug_quote(message));
}

// The code is left out of these texts, so a reader sees it only if the message contains it.
// EnvAlreadyOpen ignores the message altogether.
std::string LmdbError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error: {}", message);
    case Kind::Lmdb: return fmt::format("LMDB error: {}", message);
    case Kind::Encoding: return fmt::format("Encoding error: {}", message);
    case Kind::Decoding: return fmt::format("Decoding error: {}", message);
    case Kind::EnvAlreadyOpen: return "Environment already opened with different options";
  }
  // Reached only if kind holds a value outside the enumerators. The switch has no default, which
  // lets the compiler warn when a new Kind is added without a text.
  return message;
}

// Only Io and Lmdb carry a meaningful code, so only they print it. The labels differ from the
// enumerator names in places: Lmdb prints as Mdb(22, "...") and EnvAlreadyOpen as
// EnvAlreadyOpened.
std::string LmdbError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io(Os {{ code: {}, message: {} }})", code, debug_quote(message));
    case Kind::Lmdb: return fmt::format("Mdb({}, {})", code, debug_quote(message));
    case Kind::Encoding: return fmt::format("Encoding({})", debug_quote(message));
    case Kind::Decoding: return fmt::format("Decoding({})", debug_quote(message));
    case Kind::EnvAlreadyOpen: return "EnvAlreadyOpened";
  }
  return debug_quote(message);
}

// Kind "PathNotFound" with no message and the paths /a and /b gives: PathNotFound about ["/a",
// "/b"]. Without paths the "about" part is dropped.
std::string WatcherError::display() const {
  // Falls back to the kind so that the text is not blank when the layer supplied no message.
  std::string out = message.empty() ? kind : message;
  if (!paths.empty()) {
    out += " about [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i) out += ", ";
      out += debug_quote(plain(paths[i]));
    }
    out += "]";
  }
  return out;
}

// Prints all three fields even when empty, so a missing message shows as "" and missing paths as
// []. The kind is written unquoted because it may itself be structured, such as "Io(...)".
std::string WatcherError::debug() const {
  std::string ps;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) ps += ", ";
    ps += debug_quote(plain(paths[i]));
  }
  return fmt::format("Error {{ kind: {}, message: {}, paths: [{}] }}", kind, debug_quote(message), ps);
}

// For example, message "not found", class 9 and code -3 give "not found; class=9; code=-3".
std::string GitError::display() const {
  return fmt::format("{}; class={}; code={}", message, klass, code);
}

std::string GitError::debug() const {
  return fmt::format("Error {{ code: {}, klass: {}, message: {} }}", code, klass, debug_quote(message));
}

// Has one lambda per alternative and no catch-all, so adding an alternative to the variant stops
// compilation here until it gets its own text. Lambdas that return a literal state std::string as
// their return type because std::visit needs the same type from each branch.
std::string Error::display() const {
  return std::visit(
      Overloaded{
          [](const ThreadPanic&) -> std::string { return "Thread panicked"; },
          [](const InvalidPath& e) { return fmt::format("Invalid path {}", plain(e.path)); },
          [](const FilesystemRoot&) -> std::string {
            // The stored path is not mentioned here; it appears only in the debug() text.
            return "Can not run certain QUARN features in a file system root or home directories. Consider "
                   "smaller per-project directories.";
          },
          [](const FilePickerMissing&) -> std::string { return "File picker not initialized"; },
          [](const WriterStart&) -> std::string { return "Failed to start the index's writer thread"; },
          [](const AcquireFrecencyLock&) -> std::string { return "Failed to acquire lock for frecency"; },
          [](const AcquireItemLock&) -> std::string { return "Failed to acquire lock for items by provider"; },
          [](const AcquirePathCacheLock&) -> std::string { return "Failed to acquire lock for path cache"; },
          [](const CreateDir& e) { return fmt::format("Failed to create directory: {}", e.source.display()); },
          [](const RemoveDbDir& e) {
            return fmt::format("Failed to remove database directory {}: {}", plain(e.path), e.source.display());
          },
          [](const GenericDbError& e) {
            return fmt::format("Something is wrong with the local db instance: {}", e.source.display());
          },
          [](const EnvOpen& e) {
            return fmt::format("Failed to open {} database env: {}", e.db, e.source.display());
          },
          [](const EnvSpecMismatch& e) {
            return fmt::format(
                "LMDB env at {} is already open as the '{}' database with different options; requested by "
                "'{}'. Use a distinct path per database.",
                plain(e.path), e.open_as, e.requested_as);
          },
          [](const DbInUse& e) {
            return fmt::format("The {} database at {} is still used by {} other tracker(s) in this process", e.db,
                               plain(e.path), e.holders);
          },
          [](const DbCreate& e) { return fmt::format("Failed to create {} database: {}", e.db, e.source.display()); },
          [](const DbOpen& e) { return fmt::format("Failed to open {} database: {}", e.db, e.source.display()); },
          [](const DbClearStaleReaders& e) {
            return fmt::format("Failed to clear stale readers for {} database: {}", e.db, e.source.display());
          },
          [](const DbStartReadTxn& e) {
            return fmt::format("Failed to start read transaction for {} database: {}", e.db, e.source.display());
          },
          [](const DbStartWriteTxn& e) {
            return fmt::format("Failed to start write transaction for {} database: {}", e.db, e.source.display());
          },
          [](const DbRead& e) { return fmt::format("Failed to read from {} database: {}", e.db, e.source.display()); },
          [](const DbWrite& e) { return fmt::format("Failed to write to {} database: {}", e.db, e.source.display()); },
          [](const DbCommit& e) {
            return fmt::format("Failed to commit write transaction to {} database: {}", e.db, e.source.display());
          },
          [](const FileSystemWatch& e) {
            return fmt::format("Failed to start file system watcher: {}", e.source.display());
          },
          [](const StripPrefix& e) {
            return fmt::format("Expected a path to be child of another path: {}", e.source.display());
          },
          [](const Git& e) { return fmt::format("libgit2 error occurred: {}", e.source.display()); },
          [](const WalkFailed& e) { return fmt::format("Filesystem walk failed: {}", e.message); },
          [](const InvalidGlobPattern& e) {
            return fmt::format("Invalid glob pattern '{}': {}", e.pattern, e.reason);
          },
          [](const WatcherDisabled&) -> std::string { return "File system watching is disabled for this picker"; },
          [](const WatcherNotReady&) -> std::string { return "File system watcher is not ready"; },
          [](const WatchBaseChanged&) -> std::string {
            return "Indexed base path changed while creating the watch subscription";
          },
          [](const WatchDispatcherStart& e) {
            return fmt::format("Failed to start watch callback dispatcher: {}", e.source.display());
          },
          [](const ThreadStart& e) { return e.source.display(); },
      },
      value_);
}

// Looks the name up by variant index: DbOpen is alternative 15 and entry 15 of the table. The
// entries must therefore follow the order of Variant exactly. The view returned refers to a string
// literal, so it stays valid after the Error is gone.
std::string_view Error::name() const {
  static constexpr std::string_view kNames[] = {
      "ThreadPanic",     "InvalidPath",        "FilesystemRoot",    "FilePickerMissing",
      "WriterStart",     "AcquireFrecencyLock", "AcquireItemLock",  "AcquirePathCacheLock",
      "CreateDir",       "RemoveDbDir",        "GenericDbError",    "EnvOpen",
      "EnvSpecMismatch", "DbInUse",            "DbCreate",          "DbOpen",
      "DbClearStaleReaders", "DbStartReadTxn", "DbStartWriteTxn",   "DbRead",
      "DbWrite",         "DbCommit",           "FileSystemWatch",   "StripPrefixError",
      "Git",             "WalkFailed",         "InvalidGlobPattern", "WatcherDisabled",
      "WatcherNotReady", "WatchBaseChanged",   "WatchDispatcherStart", "ThreadStart"};
  // Catches a missing or extra entry, but not two entries in the wrong order; those would compile
  // and mislabel errors in the logs.
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[value_.index()];
}

// An Error::DbOpen for the frecency store with an Lmdb source of code 22 prints as DbOpen { db:
// "frecency", source: Mdb(22, "...") }. One unnamed payload goes in parentheses, several fields go
// in braces.
std::string Error::debug() const {
  const std::string_view n = name();
  const auto q = [](std::string_view s) { return debug_quote(s); };
  const auto qp = [](const Path& p) { return debug_quote(plain(p)); };
  // Shared by the alternatives that hold just a database name and an LmdbError, which keeps their
  // layout identical. It captures the name and the quoting helper by reference, so it must not
  // outlive this call.
  const auto db = [&](DbName d, const LmdbError& s) {
    return fmt::format("{} {{ db: {}, source: {} }}", n, q(d), s.debug());
  };
  // The last lambda is generic and prints the bare name for alternatives without a payload. Exact
  // overloads win over it, but a new alternative with a payload also lands there unless it gets
  // its own lambda: it compiles, and its fields are absent from the log.
  return std::visit(
      Overloaded{
          [&](const InvalidPath& e) { return fmt::format("{}({})", n, qp(e.path)); },
          [&](const FilesystemRoot& e) { return fmt::format("{}({})", n, qp(e.path)); },
          [&](const CreateDir& e) { return fmt::format("{}({})", n, e.source.debug()); },
          [&](const RemoveDbDir& e) {
            return fmt::format("{} {{ path: {}, source: {} }}", n, qp(e.path), e.source.debug());
          },
          [&](const GenericDbError& e) { return fmt::format("{}({})", n, e.source.debug()); },
          [&](const EnvOpen& e) { return db(e.db, e.source); },
          [&](const EnvSpecMismatch& e) {
            return fmt::format("{} {{ path: {}, open_as: {}, requested_as: {} }}", n, qp(e.path), q(e.open_as),
                               q(e.requested_as));
          },
          [&](const DbInUse& e) {
            return fmt::format("{} {{ db: {}, path: {}, holders: {} }}", n, q(e.db), qp(e.path), e.holders);
          },
          [&](const DbCreate& e) { return db(e.db, e.source); },
          [&](const DbOpen& e) { return db(e.db, e.source); },
          [&](const DbClearStaleReaders& e) { return db(e.db, e.source); },
          [&](const DbStartReadTxn& e) { return db(e.db, e.source); },
          [&](const DbStartWriteTxn& e) { return db(e.db, e.source); },
          [&](const DbRead& e) { return db(e.db, e.source); },
          [&](const DbWrite& e) { return db(e.db, e.source); },
          [&](const DbCommit& e) { return db(e.db, e.source); },
          [&](const FileSystemWatch& e) { return fmt::format("{}({})", n, e.source.debug()); },
          [&](const StripPrefix& e) { return fmt::format("{}({})", n, e.source.debug()); },
          [&](const Git& e) { return fmt::format("{}({})", n, e.source.debug()); },
          [&](const WalkFailed& e) { return fmt::format("{}({})", n, q(e.message)); },
          [&](const InvalidGlobPattern& e) {
            return fmt::format("{} {{ pattern: {}, reason: {} }}", n, q(e.pattern), q(e.reason));
          },
          [&](const WatchDispatcherStart& e) { return fmt::format("{}({})", n, e.source.debug()); },
          [&](const ThreadStart& e) { return fmt::format("{}({})", n, e.source.debug()); },
          [&](const auto&) { return std::string(n); },
      },
      value_);
}

}  // namespace quarn_search
