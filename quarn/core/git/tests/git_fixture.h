// Repositories built with the real git command for tests, and git's own answers to compare with.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/testing/temp_tree.h"

namespace quarn_search::testing {

// Runs `cmd` in `dir` with git's user and system configuration out of the way and a fixed identity;
// returns its standard output (empty on failure; `ok` tells).
inline std::string sh(const std::filesystem::path& dir, const std::string& cmd, bool* ok = nullptr) {
  const std::string full = "cd '" + dir.string() +
                           "' && export HOME=/nonexistent XDG_CONFIG_HOME= GIT_CONFIG_NOSYSTEM=1 "
                           "GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                           "GIT_COMMITTER_EMAIL=t@t && { " +
                           cmd + "; } 2>/dev/null";
  std::string out;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (ok) *ok = rc == 0;
  return out;
}

// Whether `cmd` succeeds in `dir`.
inline bool git_ok(const std::filesystem::path& dir, const std::string& cmd) {
  bool ok = false;
  sh(dir, cmd, &ok);
  return ok;
}

// git's porcelain status (path -> XY) of the work tree at `dir`.
inline std::map<std::string, std::string> porcelain(const std::filesystem::path& dir) {
  const std::string out =
      sh(dir, "git status --porcelain=v1 -z --untracked-files=all --no-renames --ignore-submodules=all");
  std::map<std::string, std::string> m;
  std::size_t i = 0;
  while (i + 3 < out.size()) {
    const std::size_t end = out.find('\0', i);
    if (end == std::string::npos) break;
    m[out.substr(i + 3, end - i - 3)] = out.substr(i, 2);
    i = end + 1;
  }
  return m;
}

}  // namespace quarn_search::testing
