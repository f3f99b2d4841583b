#include "quarn/core/git/recency.h"

#include <git2.h>

#include <algorithm>
#include <cstring>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/log/logger.h"

namespace quarn_search::recency {

namespace {

constexpr std::string_view kTarget = "quarn_search::scm::git::recency";
constexpr std::size_t kMaxCommits = 128;
constexpr std::uint16_t kMaxScore = 32767;

std::optional<std::string> origin_head(git_repository* repo) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, "refs/remotes/origin/HEAD") != 0) return std::nullopt;
  std::optional<std::string> out;
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  if (const char* target = git_reference_symbolic_target(ref)) {
    std::string_view t(target);
    if (common::utf8::is_valid(t) && t.size() >= kPrefix.size() && t.starts_with(kPrefix)) {
      out = std::string(t.substr(kPrefix.size()));
    }
  }
  git_reference_free(ref);
  return out;
}

std::optional<std::string> configured_default(git_repository* repo) {
  git_config* cfg = nullptr;
  if (git_repository_config(&cfg, repo) != 0) return std::nullopt;
  // A live configuration object cannot hand out borrowed strings; the buffer form copies.
  git_buf buf = GIT_BUF_INIT;
  std::optional<std::string> out;
  if (git_config_get_string_buf(&buf, cfg, "init.defaultBranch") == 0 && buf.ptr && buf.size > 0) {
    out = std::string(buf.ptr, buf.size);
  }
  git_buf_dispose(&buf);
  git_config_free(cfg);
  return out;
}

}  // namespace

std::optional<DefaultBranch> resolve_branch(git_repository* repo, const std::string& name) {
  git_reference* ref = nullptr;
  if (git_reference_dwim(&ref, repo, ("origin/" + name).c_str()) != 0 &&
      git_reference_dwim(&ref, repo, name.c_str()) != 0) {
    return std::nullopt;
  }
  std::optional<DefaultBranch> out;
  if (const git_oid* id = git_reference_target(ref)) out = DefaultBranch{name, *id};
  git_reference_free(ref);
  return out;
}

std::optional<DefaultBranch> default_branch(git_repository* repo) {
  std::vector<std::string> candidates;
  if (auto o = origin_head(repo)) candidates.push_back(std::move(*o));
  if (auto c = configured_default(repo)) candidates.push_back(std::move(*c));
  candidates.emplace_back("main");
  candidates.emplace_back("master");
  for (const auto& c : candidates) {
    if (auto b = resolve_branch(repo, c)) return b;
  }
  return std::nullopt;
}

RecencyScores compute_recency(git_revwalk* walk, std::size_t max_commits, git_repository* repo,
                              const std::optional<std::string>& prefix, const GitRecencyConfig& config) {
  const std::size_t n = std::min(max_commits, kMaxCommits);
  const std::size_t budget = std::max<std::size_t>(5 * n, 64);
  RecencyScores scores;
  std::size_t analysed = 0;
  std::string spec = prefix.value_or("");
  char* spec_ptr = spec.data();
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  if (prefix) {
    opts.pathspec.strings = &spec_ptr;
    opts.pathspec.count = 1;
  }
  for (std::size_t step = 0; step < budget && analysed < n; ++step) {
    git_oid id;
    const int rc = git_revwalk_next(&id, walk);
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) continue;
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo, &id) != 0) continue;
    if (git_commit_parentcount(commit) > 1) {
      git_commit_free(commit);
      continue;
    }
    git_tree* tree = nullptr;
    git_tree* parent_tree = nullptr;
    if (git_commit_tree(&tree, commit) != 0) {
      git_commit_free(commit);
      continue;
    }
    if (git_commit_parentcount(commit) == 1) {
      git_commit* parent = nullptr;
      if (git_commit_parent(&parent, commit, 0) == 0) {
        if (git_commit_tree(&parent_tree, parent) != 0) parent_tree = nullptr;
        git_commit_free(parent);
      }
    }
    git_diff* diff = nullptr;
    const int drc = git_diff_tree_to_tree(&diff, repo, parent_tree, tree, &opts);
    git_tree_free(parent_tree);
    git_tree_free(tree);
    git_commit_free(commit);
    if (drc != 0) continue;
    const std::size_t deltas = git_diff_num_deltas(diff);
    if (deltas > config.max_files_per_commit) {
      git_diff_free(diff);
      continue;
    }
    for (std::size_t i = 0; i < deltas; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff, i);
      const char* raw = d->new_file.path ? d->new_file.path : d->old_file.path;
      if (!raw) continue;
      std::string path = common::utf8::to_lossy(raw);
      std::string key;
      if (prefix) {
        if (path.size() <= prefix->size() + 1 || !path.starts_with(*prefix) || path[prefix->size()] != '/') continue;
        key = path.substr(prefix->size() + 1);
      } else {
        key = std::move(path);
      }
      auto [it, fresh] = scores.try_emplace(std::move(key), 1);
      if (!fresh && it->second < kMaxScore) ++it->second;
    }
    git_diff_free(diff);
    ++analysed;
  }
  QLOG_DEBUG(kTarget, "git recency computed", {{"files_scored", scores.size()}, {"commits_analyzed", analysed}});
  return scores;
}

RecencyScores repository_recency(git_repository* repo, const GitRecencyConfig& config, const Path& base) {
  log::Span span(log::Level::Debug, "compute_git_recency", {{"base_path", base}});
  if (!config.enabled || config.max_commits == 0) return {};
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) != 0) return {};
  const git_oid* target = git_reference_target(head);
  if (!target) {
    git_reference_free(head);
    return {};
  }
  const git_oid head_id = *target;
  std::optional<std::string> head_name;
  if (const char* s = git_reference_shorthand(head); s && common::utf8::is_valid(s)) head_name = s;
  git_reference_free(head);

  std::optional<std::string> prefix;
  if (const char* workdir = git_repository_workdir(repo)) {
    if (auto rel = common::path::relative_to(base.native(), workdir); rel && !rel->empty()) {
      prefix = common::utf8::to_lossy(*rel);
    }
  }

  git_revwalk* walk = nullptr;
  if (git_revwalk_new(&walk, repo) != 0) return {};
  if (git_revwalk_push(walk, &head_id) != 0) {
    git_revwalk_free(walk);
    return {};
  }
  if (auto d = default_branch(repo); d && (!head_name || *head_name != d->name)) {
    git_oid base_id;
    if (git_merge_base(&base_id, repo, &head_id, &d->id) == 0 && git_oid_cmp(&base_id, &head_id) != 0) {
      git_revwalk_hide(walk, &base_id);
    }
  }
  RecencyScores scores = compute_recency(walk, config.max_commits, repo, prefix, config);
  git_revwalk_free(walk);
  return scores;
}

}  // namespace quarn_search::recency
