// quarn_search::Error: the one error type of the search library.
//
// Contract
// - An `Error` holds exactly one variant (a nested record below) and owns its payload: paths and texts are
//   copied in, building one never fails.
// - `display()` is the user-facing message (shown to clients of the service, e.g. in index-creation replies);
//   each variant's text is fixed. Paths show in plain form with invalid UTF-8 replaced by U+FFFD.
// - `debug()` is the text for log fields: the variant name, a positional payload in parentheses or named
//   fields in braces ("name: value", ", "-separated, declaration order); texts, paths and database names
//   quoted, counts in decimal, wrapped library errors in their own debug form.
// - Wrapped library errors (I/O, LMDB, watcher, libgit2, strip-prefix) are plain records here, so the
//   modules that raise them fill them from their library without this module depending on those libraries.
// Thread-safety: values; const member functions may be called from any thread.
// fmt prints an Error by its display() text through quarn/core/error/format.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_search {

// An operating-system error: the error number (0 when the error is not from errno) and the system's message.
struct IoError {
  int code = 0;
  std::string message;

  // From errno: message is strerror's text followed by " (os error N)".
  static IoError from_errno(int code);
  // A custom error with its own message and no error number.
  static IoError custom(std::string message, int code = 0);
  // From a std::system_error (e.g. a thread that could not be started): its what() text and error number.
  static IoError from_system_error(const std::system_error& e);
  std::string display() const;
  std::string debug() const;
};

// An error of the LMDB layer used by the frecency and query-history stores.
struct LmdbError {
  enum class Kind : std::uint8_t { Io, Lmdb, Encoding, Decoding, EnvAlreadyOpen };
  Kind kind = Kind::Lmdb;
  int code = 0;         // errno for Io, the mdb return code for Lmdb, 0 otherwise
  std::string message;  // the layer's own text (e.g. mdb_strerror, or what failed to encode)
  std::string display() const;
  std::string debug() const;
};

// An error of the file-watching layer: its kind and the paths concerned.
struct WatcherError {
  std::string kind;  // e.g. "Io(...)", "MaxFilesWatch", "PathNotFound"
  std::string message;
  std::vector<std::filesystem::path> paths;
  std::string display() const;
  std::string debug() const;
};

// A libgit2 error: code, class and message as git_error_last reported them.
struct GitError {
  int code = 0;
  int klass = 0;
  std::string message;
  std::string display() const;
  std::string debug() const;
};

// Removing a base path from the front of a path failed.
struct StripPrefixError {
  std::string display() const { return "prefix not found"; }
  std::string debug() const { return "StripPrefixError(())"; }
};

// Names of the stores, as the database-name payload of the LMDB variants.
inline constexpr std::string_view kFrecencyDb = "frecency";
inline constexpr std::string_view kQueryDb = "query";

class Error {
 public:
  using Path = std::filesystem::path;
  using DbName = std::string_view;  // always one of the static names above

  struct ThreadPanic {};
  struct InvalidPath { Path path; };
  struct FilesystemRoot { Path path; };
  struct FilePickerMissing {};
  struct WriterStart {};
  struct AcquireFrecencyLock {};
  struct AcquireItemLock {};
  struct AcquirePathCacheLock {};
  struct CreateDir { IoError source; };
  struct RemoveDbDir { Path path; IoError source; };
  struct GenericDbError { LmdbError source; };
  struct EnvOpen { DbName db; LmdbError source; };
  struct EnvSpecMismatch { Path path; DbName open_as; DbName requested_as; };
  struct DbInUse { DbName db; Path path; std::uint64_t holders; };
  struct DbCreate { DbName db; LmdbError source; };
  struct DbOpen { DbName db; LmdbError source; };
  struct DbClearStaleReaders { DbName db; LmdbError source; };
  struct DbStartReadTxn { DbName db; LmdbError source; };
  struct DbStartWriteTxn { DbName db; LmdbError source; };
  struct DbRead { DbName db; LmdbError source; };
  struct DbWrite { DbName db; LmdbError source; };
  struct DbCommit { DbName db; LmdbError source; };
  struct FileSystemWatch { WatcherError source; };
  struct StripPrefix { StripPrefixError source; };
  struct Git { GitError source; };
  struct WalkFailed { std::string message; };
  struct InvalidGlobPattern { std::string pattern; std::string reason; };
  struct WatcherDisabled {};
  struct WatcherNotReady {};
  struct WatchBaseChanged {};
  struct WatchDispatcherStart { IoError source; };
  // No thread could be started (a pool's worker, the index's writer, a watcher or debouncer thread); the
  // caller names what it was starting, so the text is the system's message alone.
  struct ThreadStart { IoError source; };

  // Declaration order is the variant order (index 0..31).
  using Variant = std::variant<ThreadPanic, InvalidPath, FilesystemRoot, FilePickerMissing, WriterStart,
                               AcquireFrecencyLock, AcquireItemLock, AcquirePathCacheLock, CreateDir,
                               RemoveDbDir, GenericDbError, EnvOpen, EnvSpecMismatch, DbInUse, DbCreate, DbOpen,
                               DbClearStaleReaders, DbStartReadTxn, DbStartWriteTxn, DbRead, DbWrite, DbCommit,
                               FileSystemWatch, StripPrefix, Git, WalkFailed, InvalidGlobPattern,
                               WatcherDisabled, WatcherNotReady, WatchBaseChanged, WatchDispatcherStart,
                               ThreadStart>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design, `return Error::DbOpen{...}`

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  std::string display() const;
  std::string debug() const;
  // The variant's name, e.g. "DbOpen".
  std::string_view name() const;

 private:
  Variant value_;
};

}  // namespace quarn_search
