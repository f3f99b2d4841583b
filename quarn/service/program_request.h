// Program requests: what a client asks of a program session, one MessagePack value per frame.
//
// `decode_program_request` reads the first MessagePack value of a body into a `ProgramRequest` (bytes after
// it are ignored) and accepts every form a peer may send: records as arrays of their fields in declaration
// order or as maps keyed by field name (str or bin, exact case) or by field position in an unsigned integer
// form; variants by name (str or bin) or by position in an unsigned form, bare for unit variants or as a
// one-entry map to their payload (nil for unit variants); integers in any form whose value is not negative;
// strings as str or as bin holding UTF-8; a bin where a record or list is expected reads as a list of its
// bytes. Signed integer forms are never positions, even when not negative. A failure is a DecodeError whose
// text a peer gets back after "malformed frame: " (see msgpack.h for the shared templates).
// Decoding goes straight into the records; strings are copied out of the body.
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/service/decode_error.h"

namespace quarn_service {

enum class GrepMode : std::uint8_t { PlainText = 0, Regex = 1, Fuzzy = 2 };
enum class DefinitionMode : std::uint8_t { Off = 0, Classify = 1, DefinitionOnly = 2, UsageOnly = 3 };

struct SearchRequest {
  std::string query{};
  std::optional<std::string> current_file{};
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool exclude_frecency = false;
  bool operator==(const SearchRequest&) const = default;
};

struct GlobRequest {
  std::string pattern{};
  std::optional<std::string> current_file{};
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  bool exclude_frecency = false;
  bool operator==(const GlobRequest&) const = default;
};

struct GrepCursor {
  std::string index{};  // identity of the shared index that made the cursor
  std::uint64_t offset = 0;
  bool operator==(const GrepCursor&) const = default;
};

struct GrepOptions {
  std::uint64_t max_file_size = 0;
  std::uint64_t max_matches_per_file = 0;
  bool smart_case = false;
  std::optional<GrepCursor> cursor{};
  std::uint64_t page_size = 0;
  std::uint64_t time_budget_ms = 0;
  bool enforce_time_budget = false;
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
  DefinitionMode classify_definitions = DefinitionMode::Off;
  bool exclude_frecency = false;
  bool operator==(const GrepOptions&) const = default;
};

struct GrepRequest {
  GrepRequest() noexcept {}  // user-provided: filled in place without zeroing first
  std::string query{};
  GrepMode mode = GrepMode::PlainText;
  bool ai_syntax = false;
  GrepOptions options;
  bool operator==(const GrepRequest&) const = default;
};

struct MultiGrepRequest {
  MultiGrepRequest() noexcept {}
  std::vector<std::string> patterns{};
  std::optional<std::string> constraints{};
  GrepOptions options;
  bool operator==(const MultiGrepRequest&) const = default;
};

struct WaitReadyRequest {
  std::uint64_t timeout_ms = 0;  // the service caps the wait at one hour
  bool operator==(const WaitReadyRequest&) const = default;
};

struct ChangedRequest {
  std::vector<std::string> paths{};
  bool operator==(const ChangedRequest&) const = default;
};

struct ProgramRequest {
  ProgramRequest() noexcept {}  // user-provided: decoding fills it in place without zeroing it first

  // Positions on the wire.
  enum class Kind : std::uint8_t {
    SearchFiles = 0, SearchDirectories, SearchMixed, Glob, Grep, MultiGrep, WaitReady, IsScanning, Progress,
    Rescan, Repository, Changed, Close
  };
  Kind kind = Kind::Close;
  // SearchRequest for the three searches, then one alternative per payload-carrying variant.
  std::variant<std::monostate, SearchRequest, GlobRequest, GrepRequest, MultiGrepRequest, WaitReadyRequest,
               ChangedRequest>
      payload;
  bool operator==(const ProgramRequest&) const = default;
};

std::expected<ProgramRequest, DecodeError> decode_program_request(std::string_view body);

}  // namespace quarn_service
