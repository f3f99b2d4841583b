// A scratch directory tree for a test, removed with everything below it when the object goes.
//
// The root is made with mkdtemp under the system's temporary directory (TMPDIR), so parallel test
// processes never share one; it is canonical (no symbolic link in it), which tests that compare paths
// reported by the code under test need. Folders a test made unreadable are opened up again before removal.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace common::testing {

class TempTree {
 public:
  explicit TempTree(std::string_view prefix = "quarn-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    root_ = std::filesystem::canonical(tmpl);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(root_.c_str(), 0700);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  // root / rel; nothing is created.
  std::filesystem::path path(const std::string& rel) const { return root_ / rel; }
  // Creates folder `rel` (and its parents).
  std::filesystem::path dir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return root_ / rel;
  }
  // Writes `text` to file `rel`, creating its folders.
  std::filesystem::path file(const std::string& rel, std::string_view text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace common::testing
