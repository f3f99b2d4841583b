// A scratch directory tree removed at the end of a test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarn_search::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-git-XXXXXX").string();
    root_ = std::filesystem::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return root_ / rel;
  }
  std::filesystem::path file(const std::string& rel, const std::string& text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path root_;
};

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
                    "git ls-files --cached --others --exclude-standard";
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
