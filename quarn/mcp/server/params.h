// The argument records of the three tools, their decoding from a tools/call "arguments" object, and their
// canonical text.
//
// Decoding (find_files, grep): own members are visited in ascending byte order of their names ("pattern"
// is an alias of "query"); the first failing member ends decoding; then a missing query fails; then the
// scope members ("paths", "globs", "hidden") are decoded from what the record did not claim, in the same
// order. Members nobody knows are dropped. multi_grep has no scope and no alias. The returned error text is
// what follows "failed to deserialize parameters: " in the -32602 answer.
//
// Canonical text: a fixed rendering of a whole record (record and field names, None/Some(..), quoted
// texts, shortest round-trip numbers) that the tool bodies embed in their cursor signatures.
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/mcp/error.h"

namespace quarn_mcp {

enum class FilePatternMode { Fuzzy, Glob, Regex };
enum class PatternMode { Auto, Regex, Literal };
enum class CaseMode { Smart, Sensitive, Insensitive };

struct SearchScope {
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> globs;
  std::optional<bool> hidden;
  bool operator==(const SearchScope&) const = default;
};

struct FindFilesParams {
  std::string query;
  std::optional<std::string> path;
  SearchScope scope;
  std::optional<FilePatternMode> mode;
  std::vector<std::string> filters;
  std::optional<double> max_results;
  std::optional<std::string> cursor;
  bool operator==(const FindFilesParams&) const = default;
};

struct GrepParams {
  std::string query;
  std::optional<std::string> path;
  SearchScope scope;
  std::optional<PatternMode> mode;
  std::optional<CaseMode> case_mode;  // JSON "case"; record name `case`
  std::optional<double> max_results;
  std::optional<std::string> cursor;
  std::optional<std::string> output_mode;
  std::optional<double> context;
  std::optional<double> before_context;
  std::optional<double> after_context;
  std::optional<double> max_matches_per_file;
  bool definitions_only = false;
  bool operator==(const GrepParams&) const = default;
};

struct MultiGrepParams {
  std::vector<std::string> patterns;
  std::optional<std::string> constraints;
  std::optional<double> max_results;
  std::optional<std::string> cursor;
  std::optional<std::string> output_mode;
  std::optional<double> context;
  bool definitions_only = false;
  bool operator==(const MultiGrepParams&) const = default;
};

// `arguments` may be null (absent), which decodes like an empty object. Errors are
// McpErrorKind::invalid_arguments.
std::expected<FindFilesParams, McpError> decode_find_files(const nlohmann::json* arguments);
std::expected<GrepParams, McpError> decode_grep(const nlohmann::json* arguments);
std::expected<MultiGrepParams, McpError> decode_multi_grep(const nlohmann::json* arguments);

// The rule of "patterns": an array of strings; a string holding a JSON array of strings (optionally
// followed by JSON white space); or any other string as the one pattern.
std::expected<std::vector<std::string>, McpError> decode_string_or_list(const nlohmann::json& value);

std::string canonical_text(const FindFilesParams& p);
std::string canonical_text(const GrepParams& p);
std::string canonical_text(const MultiGrepParams& p);
std::string canonical_text(const SearchScope& s);
// A number as the canonical text writes it: 20.0, 0.5, -0.0, 1e16, 1.5e-5.
std::string canonical_number(double v);

}  // namespace quarn_mcp
