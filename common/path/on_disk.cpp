/*
 * Resolves paths and lists subdirectories on disk, turning file system failures into a fallback or
 * a shorter result.
 */
#include "common/path/on_disk.h"

#include <string_view>
#include <system_error>

#include "common/path/path.h"
#include "platform/fs/fs.h"

namespace common::path {

std::filesystem::path canonical_or_clean(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (!ec) return p;
  // Reached, for example, when the path does not exist; cleaning leaves symbolic links unresolved.
  return clean(path.native());
}

std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  platform::fs::FileSystem& files = platform::fs::system();
  const int fd = files.open_directory(platform::fs::kWorkingDirectory, dir.c_str());
  if (fd < 0) return out;
  alignas(platform::fs::kListAlignment) char buf[8192];
  long n;
  // Zero and negative results both end the loop, so entries gathered before a failure are kept.
  while ((n = files.list(fd, buf, sizeof buf)) > 0) {
    for (const platform::fs::DirEntry& e : platform::fs::DirEntries(buf, n)) {
      if (e.name == "." || e.name == "..") continue;
      bool directory = e.type == platform::fs::EntryType::directory;
      // Some file systems do not report entry types in listings, so such entries cost a stat; if
      // it fails, the entry is dropped.
      if (e.type == platform::fs::EntryType::unknown) {
        platform::fs::FileStat st;
        if (files.stat(fd, e.name.data(), false, platform::fs::stat_field::kType, st) != 0) continue;
        directory = st.is_directory();
      }
      if (directory) out.push_back(dir / e.name);
    }
  }
  files.close(fd);
  return out;
}

}  // namespace common::path
