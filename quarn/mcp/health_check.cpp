/*
 * Appends a report of five checks to the caller's string and derives a verdict from them. Each
 * check writes one line marked '+' for a pass, '!' for a warning or 'x' for a failure, and only an
 * 'x' clears the flag behind the verdict. A failure does not stop later checks, so the report is
 * complete even when an error is returned.
 */
#include "quarn/mcp/health_check.h"

#include <git2.h>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/mcp/build_info.h"
#include "common/path/path.h"

namespace quarn_mcp {
namespace {

namespace fs = std::filesystem;

// A lookup error, such as denied access, counts as "not a directory" instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

void item(std::string& out, char mark, std::string_view label, std::string_view detail) {
  out += fmt::format("  [{}] {}: {}\n", mark, label, detail);
}

std::string current_dir_text() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // The empty text on failure makes `is_dir` false, so the base path item then fails.
  return ec ? std::string() : cwd.native();
}

// The work tree of the repository around `path`, "bare repository", or nullopt when none is found.
std::optional<std::string> discover_repository(const std::string& path) {
  // `c_str()` would end at an embedded NUL and search a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // libgit2 counts these calls, so each init needs its shutdown. Add no early return between them,
  // and release the repository and buffer before the shutdown.
  git_libgit2_init();
  std::optional<std::string> result;
  git_buf found = GIT_BUF_INIT;
  // The search climbs through parent directories, across mount points and without a ceiling: for
  // /p/src inside a repository at /p it finds /p/.git.
  if (git_repository_discover(&found, path.c_str(), /*across_fs=*/1, /*ceiling_dirs=*/nullptr) == 0) {
    git_repository* repo = nullptr;
    if (git_repository_open(&repo, found.ptr) == 0) {
      const char* workdir = git_repository_workdir(repo);
      // libgit2 returns a null work tree for a bare repository.
      result = workdir ? common::utf8::to_lossy(workdir) : std::string("bare repository");
      git_repository_free(repo);
    }
  }
  git_buf_dispose(&found);
  git_libgit2_shutdown();
  return result;
}

}  // namespace

std::expected<void, std::string> run_health_check(const Args& args, const fs::path& log_file, std::string& out) {
  bool all_passed = true;
  out += fmt::format("quarn-mcp {}\n\n", version_text());

  const std::string base = args.base_path ? *args.base_path : current_dir_text();
  if (is_dir(base)) {
    item(out, '+', "Base path", common::utf8::to_lossy(base));
  } else {
    item(out, 'x', "Base path", "directory does not exist");
    all_passed = false;
  }

  if (const auto repo = discover_repository(base)) {
    item(out, '+', "Git repository", *repo);
  } else {
    item(out, '!', "Git repository", "not found (quarn-mcp will still work, but git-status features are disabled)");
  }

  // Tests only the parent directory; the database itself is not opened. An unset path returns
  // before the flag can be cleared.
  const auto db_item = [&](std::string_view label, const std::optional<std::string>& path) {
    if (!path) {
      item(out, '!', label, "path not resolved");
      return;
    }
    const auto parent = common::path::parent(*path);
    if (parent && is_dir(*parent)) {
      item(out, '+', label, *path);
    } else {
      item(out, 'x', label, "parent directory does not exist");
      all_passed = false;
    }
  };
  db_item("Frecency DB", args.frecency_db_path);
  db_item("History DB", args.history_db_path);

  const auto log_dir = common::path::parent(log_file.native());
  if (log_dir && (is_dir(*log_dir) || common::path::parent(*log_dir))) {
    item(out, '+', "Log path", common::utf8::to_lossy(log_file.native()));
  } else {
    item(out, 'x', "Log path", "parent directory does not exist");
    all_passed = false;
  }

  if (!all_passed) return std::unexpected(std::string(kHealthCheckFailed));
  out += "All checks passed.\n";
  return {};
}

}  // namespace quarn_mcp
