#include "common/path/on_disk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "common/path/path.h"

namespace common::path {

std::filesystem::path canonical_or_clean(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (!ec) return p;
  return clean(path.native());
}

std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((dir / e->d_name).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) out.push_back(dir / e->d_name);
  }
  ::closedir(d);
  return out;
}

}  // namespace common::path
