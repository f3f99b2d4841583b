// A scratch directory tree removed at the end of a test.
#pragma once

#include <unistd.h>

#include <cstdlib>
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

}  // namespace quarn_search::testing
