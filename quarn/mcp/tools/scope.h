// Search scope of the path-taking tools: the `path` argument resolved against the index, the scope
// arguments (`paths`, `globs`, `hidden`) turned into glob patterns, result paths shown relative to the
// session, and the assembly of a tool's text answer.
//
// Contract
// - Index paths are relative to the index base with "/" separators (directories end with "/"). A session may
//   use a directory below the base: its scope prefix is that directory with every component followed by
//   "/" ("" for the base). Arguments are scope-relative paths, or absolute paths inside the session root;
//   globs are scope-relative (a leading "/" anchors at the session root).
// - Pattern dialect: the glob engine with glob-set options ("*" and "?" stop at "/", "**" crosses it, braces
//   nest, "[!...]" negates, "\" escapes, case-sensitive, whole-path match).
// - A `ScopePattern` is a union of alternatives: the plain paths among them are looked up in sets and the
//   others compiled one by one, so lists the scope builds itself (the paths include, the uncovered hidden
//   directories) are never refused by the engine's caps on one pattern and cost the same per match
//   whatever their length; `text()` is the single brace pattern that the searches receive (the index's
//   glob constraints take such a group beyond the engine's caps, glob_match.h).
// - Errors are -32602 with the texts of this module; nothing is searched after one.
// - Every function runs with the picker's read lock held by the caller. Path resolution scans the index in
//   blocks on the given pool (the search pool by default); its outcome does not depend on the pool size.
// Thread-safety: pure functions over a read-locked picker; `ScopeMatcher` is immutable once built.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn/core/glob/glob_matcher.h"
#include "quarn/core/glob/plain_paths.h"
#include "quarn/mcp/server/interfaces.h"
#include "quarn/mcp/server/message.h"
#include "quarn/mcp/server/params.h"

namespace quarn_search {
class FilePicker;
class ThreadPool;
struct FileItem;
}  // namespace quarn_search

namespace quarn_mcp::tools {

struct ScopeContext {
  const quarn_search::FilePicker& picker;  // read-locked by the caller
  std::string_view scope_prefix;
  std::string_view session_root;
  quarn_search::ThreadPool* pool = nullptr;  // null: the process's search pool
};

struct ScopePattern {
  std::vector<std::string> alternatives;
  bool negated = false;
  // The alternatives as one pattern (`scope::join_alternatives`).
  std::string text() const;
  bool operator==(const ScopePattern&) const = default;
};

struct ResolvedPath {
  std::vector<std::string> alternatives;  // the pattern that selects the path and everything below it
  std::string path;                       // scope-relative path the search uses
  std::optional<std::string> notice;
  bool anywhere = false;  // may sit at any depth below the session root
  std::string pattern() const;
};

// Nothing when there is no path restriction, the resolved path, or a -32602 error.
std::expected<std::optional<ResolvedPath>, RpcError> resolve_search_path(const std::optional<std::string>& path,
                                                                         const ScopeContext& ctx);

namespace scope {

struct PathEntry {
  std::string path;
  bool anywhere = false;
};

std::expected<std::vector<ScopePattern>, RpcError> build_search_scope(const SearchScope& scope,
                                                                      const ScopeContext& ctx,
                                                                      const std::optional<PathEntry>& entry);

// A compiled `ScopePattern`: matches when any alternative matches the whole path.
class ScopeMatcher {
 public:
  ScopeMatcher(std::shared_ptr<const quarn_search::glob::PlainPaths> plain,
               std::vector<quarn_search::glob::GlobMatcher> parts, bool negated)
      : plain_(std::move(plain)), parts_(std::move(parts)), negated_(negated) {}
  bool negated() const { return negated_; }
  bool matches(std::string_view path) const;

 private:
  std::shared_ptr<const quarn_search::glob::PlainPaths> plain_;  // the plain alternatives
  std::vector<quarn_search::glob::GlobMatcher> parts_;           // every other alternative
  bool negated_;
};

std::expected<ScopeMatcher, RpcError> compile_scope_pattern(const ScopePattern& pattern);

// The display path of a result: relative to the session, or (logged as an error) absolute.
std::string result_in_scope(const quarn_search::FileItem& item, const quarn_search::FilePicker& picker,
                            std::string_view scope_prefix);

std::string escape_glob(std::string_view text);
std::string join_alternatives(std::span<const std::string> parts);
std::expected<quarn_search::glob::GlobMatcher, RpcError> compile_scope_glob(std::string_view pattern);
std::string narrow_trailing_globstar(std::string_view pattern);
std::expected<std::string, RpcError> relative_to_session_root(std::string_view path, std::string_view session_root);
std::optional<std::string_view> strip_scope_prefix(std::string_view prefix, std::string_view path);
bool glob_reaches_hidden_dir(std::span<const std::string_view> pattern_segments,
                             std::span<const std::string_view> dir_segments);

}  // namespace scope

namespace answer {

// {"content":[{"type":"text","text":...}]}, with the definitions-fallback wording when asked for.
nlohmann::ordered_json text_result(std::string text, bool definitions_fallback);
// The notice, "\n" and the old text when the first content is text; otherwise unchanged.
nlohmann::ordered_json attach_notice(nlohmann::ordered_json result, const std::optional<std::string>& notice);

}  // namespace answer

}  // namespace quarn_mcp::tools
