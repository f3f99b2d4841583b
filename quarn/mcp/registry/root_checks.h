// The file-system and git checks behind the registry: a requested scope made canonical with its git facts,
// whether an index rooted higher up lists below a directory exactly what an index of that directory would,
// and the re-check of a session's git facts before its index is trusted again.
//
// Contract
// - `resolve_session_scope`: realpath of the request ("scope" {requested, the failure's text}; a NUL byte
//   gives "file name contained an unexpected NUL byte"), a directory ("scope" {requested, "not a
//   directory"}), not the file-system root or the home directory without the matching opt-in
//   ("scope_refused" {canonical}); then, unless `disable_git`, the nearest ".git" entry and the canonical
//   work tree of the enclosing repository (libgit2). Git never fails a request: errors give "absent".
// - `find_git_marker`: the path itself, then each parent, the first holding an entry named ".git" (of any
//   kind, not followed).
// - `refresh_repository_probe`: consults git again only when the marker moved; true when the repository
//   changed.
// - `index_covers_path`: the path is the index root, or a directory below it whose ignore rules carry over
//   and which the built index lists and has not marked deleted. Takes the picker slot's read lock.
// - `ignore_rules_carry_over`: false with extra ignore rules; true with a repository; otherwise (unless
//   `disable_git`) the heavy-directory rules must keep the subtree, and no ".gitignore" (unless
//   `disable_git`) or ".ignore" (unless `disable_ignore_files`) may exist from the root down to the
//   directory itself.
// - `path_text`: lossy UTF-8 with backslashes turned into "/".
// Everything here blocks on the file system: call it on the blocking pool. Safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/mcp/registry/shared_index.h"
#include "quarn/service/control.h"

namespace quarn_mcp::registry {

struct RepositoryProbe {
  std::optional<std::string> marker;
  std::optional<std::string> repository;
  bool git_disabled = false;
};

struct ResolvedScope {
  std::string canonical;
  RepositoryProbe probe;
};

std::expected<ResolvedScope, quarn_service::ServiceError> resolve_session_scope(
    std::string_view requested, const quarn_service::IndexOptions& options);
std::optional<std::string> find_git_marker(std::string_view path);
std::optional<std::string> discover_work_tree(std::string_view path);
bool refresh_repository_probe(RepositoryProbe& probe, std::string_view scope);
bool index_covers_path(const SharedIndex& index, std::string_view path);
bool ignore_rules_carry_over(const SharedIndex& index, std::string_view relative);
std::string path_text(std::string_view path);

}  // namespace quarn_mcp::registry
