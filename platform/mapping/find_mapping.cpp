/*
 * Finds a mapping by scanning /proc/self/maps for the device and inode that fstat gives for the
 * descriptor. The first match wins, and exceptions from the stream or string end as the empty
 * range.
 */
#include "platform/mapping/find_mapping.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace platform::mapping {

std::pair<const void*, std::size_t> find_shared_mapping(int fd) noexcept {
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {nullptr, 0};
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long start = 0, end = 0, offset = 0, inode = 0;
      unsigned int major_id = 0, minor_id = 0;
      char perms[8] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major_id,
                      &minor_id, &inode) != 7) {
        continue;
      }
      // An inode number is unique only within its device, so both are compared. In "rw-s" the
      // character at index 3 marks a shared mapping.
      if (inode == st.st_ino && major_id == major(st.st_dev) && minor_id == minor(st.st_dev) && offset == 0 &&
          perms[3] == 's') {
        return {reinterpret_cast<const void*>(start), end - start};
      }
    }
  } catch (...) {
  }
  return {nullptr, 0};
}

}  // namespace platform::mapping
