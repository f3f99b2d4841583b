// Running git in tests, with the user's and the system's git configuration out of the way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace quarn_search::testing {

// Runs a shell command with git's user and system configuration out of the way.
inline int run_git(const std::string& cmd) {
  std::string full = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c init.defaultBranch=main " + cmd +
                     " >/dev/null 2>&1";
  return std::system(full.c_str());
}

// The files git reports for a work tree (`ls-files --cached --others --exclude-standard`), with git's user
// and system configuration out of the way.
inline std::set<std::string> git_ls_files(const std::filesystem::path& repo) {
  std::string cmd = "cd '" + repo.string() +
                    "' && HOME=/nonexistent XDG_CONFIG_HOME= GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                    "git -c core.quotepath=false ls-files --cached --others --exclude-standard";
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[4096];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.insert(s);
  }
  if (p) ::pclose(p);
  return out;
}

}  // namespace quarn_search::testing
