// Program replies and watch messages: what the service writes back on program and watch connections.
//
// Wire form: every record is a MessagePack array of its fields in the declaration order below (no names);
// a variant without payload is its name as a str, one with a payload a one-entry map from the name to it;
// absent optionals are nil; integers take the shortest form (negative signed values the signed forms).
// Text fields must hold UTF-8 and are written lossily (U+FFFD) when they do not, the way the index turns
// file bytes into text; path fields (the Repository path, an OutsideScope path, a ServiceError path or
// root, watch event paths) that are not UTF-8 make the encoding fail with
// "path contains invalid UTF-8 characters", and nothing is written.
// `encode_*_frame` builds the whole frame (4-byte big-endian length, then the body) in one buffer; a body
// above 4,294,967,295 bytes fails with "frame of {} bytes is too large". There is no other size limit: the
// 16 MiB limit is the reading side's, for requests.
// Thread-safety: pure functions over values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn/core/error/error.h"
#include "quarn/service/program_request.h"
#include "quarn/service/service_error.h"

namespace quarn_service {

using quarn_search::IoError;

struct FileHit {
  std::string relative_path{};
  std::string file_name{};
  std::optional<std::uint32_t> git_status{};
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // whole seconds since the Unix epoch
  std::int32_t access_frecency_score = 0;
  std::int32_t modification_frecency_score = 0;
  bool is_binary = false;
};

struct DirHit {
  std::string relative_path{};
  std::string dir_name{};
  std::int32_t max_access_frecency = 0;
};

using MixedHit = std::variant<FileHit, DirHit>;  // written "File" -> FileHit, "Dir" -> DirHit

struct Score {
  std::int32_t total = 0, base_score = 0, filename_bonus = 0, special_filename_bonus = 0, frecency_boost = 0,
               git_status_boost = 0, git_recency_boost = 0, distance_penalty = 0, current_file_penalty = 0,
               combo_match_boost = 0, path_alignment_bonus = 0;
  bool exact_match = false;
  std::string match_type{};
};

// A line/column suffix parsed from a query.
struct Location {
  enum class Kind : std::uint8_t { Line, Position, Range };
  Kind kind = Kind::Line;
  std::int32_t line = 0, col = 0;          // Line uses `line`; Position both
  std::int32_t end_line = 0, end_col = 0;  // Range: (line, col) to (end_line, end_col)
};

struct GrepHit {
  std::uint64_t file = 0;  // position in the reply's `files`
  std::uint64_t line_number = 0;
  std::uint64_t col = 0;
  std::uint64_t byte_offset = 0;
  std::string line_content{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> match_ranges{};
  std::optional<std::uint16_t> fuzzy_score{};
  bool is_definition = false;
  std::vector<std::string> context_before{};
  std::vector<std::string> context_after{};
};

struct FilesResult {
  std::vector<FileHit> items{};
  std::vector<Score> scores{};
  std::uint64_t total_matched = 0;
  std::uint64_t total_files = 0;
  std::optional<Location> location{};
};

struct DirectoriesResult {
  std::vector<DirHit> items{};
  std::vector<Score> scores{};
  std::uint64_t total_matched = 0;
  std::uint64_t total_dirs = 0;
};

struct MixedResult {
  std::vector<MixedHit> items{};
  std::vector<Score> scores{};
  std::uint64_t total_matched = 0;
  std::uint64_t total_files = 0;
  std::uint64_t total_dirs = 0;
  std::optional<Location> location{};
};

struct GrepResult {
  std::vector<FileHit> files{};
  std::vector<GrepHit> matches{};
  std::uint64_t total_files_searched = 0;
  std::uint64_t total_files = 0;
  std::uint64_t filtered_file_count = 0;
  std::optional<GrepCursor> next_cursor{};
  std::optional<std::string> regex_fallback_error{};
};

struct ProgressResult {
  std::uint64_t indexed_files = 0;
  bool scanning = false;
  bool watcher_ready = false;
  bool warmup_complete = false;
};

struct ProgramError {
  enum class Kind : std::uint8_t { Building, Unstable, StaleCursor, OutsideScope, Invalid, Service, Failed, Unknown };
  Kind kind = Kind::Unknown;
  std::string text{};      // OutsideScope: the path; Invalid, Failed: the text
  ServiceError service{};  // Service
  std::string display() const;
};

struct ReadyReply { bool ready = false; };
struct ScanningReply { bool scanning = false; };
struct DoneReply {};
struct RepositoryReply { std::optional<std::string> path; };

using ProgramReply = std::variant<FilesResult, DirectoriesResult, MixedResult, GrepResult, ReadyReply,
                                  ScanningReply, ProgressResult, DoneReply, RepositoryReply, ProgramError>;

struct WatchEvent {
  enum class Kind : std::uint8_t { Created, Modified, Removed, Renamed, Rescan, Repository, Refs };
  std::string path{};
  Kind kind = Kind::Modified;
  std::optional<std::string> from{};  // the earlier path of a renamed entry
};

struct WatchMessage {
  std::variant<std::vector<WatchEvent>, ServiceError> value{};  // Events, or Failed
};

// The MessagePack body alone.
std::expected<std::string, IoError> encode_program_reply(const ProgramReply& reply);
std::expected<std::string, IoError> encode_watch_message(const WatchMessage& message);
// The whole frame: length prefix and body.
std::expected<std::string, IoError> encode_program_reply_frame(const ProgramReply& reply);
std::expected<std::string, IoError> encode_watch_event_frame(const WatchMessage& message);

// Blocking writers for a connected stream: the whole frame or an error (write errors as they come, a write
// that takes nothing as "write zero"); nothing is written when encoding fails. SIGPIPE is not raised.
std::expected<void, IoError> write_program_reply_frame(int fd, const ProgramReply& reply);
std::expected<void, IoError> write_watch_event_frame(int fd, const WatchMessage& message);

// The length prefix of a body of `body_size` bytes, or "frame of {} bytes is too large".
std::expected<std::array<char, 4>, IoError> frame_length_prefix(std::uint64_t body_size);

}  // namespace quarn_service
