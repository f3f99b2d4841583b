// What one reconcile pass applied to a file list: the writer fills it under the picker's write lock and
// reads it afterwards for frecency, listeners, watch subscribers and git status.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarn_search::watch {

// The identity that pairs the two halves of a rename: two files with equal identities are taken to be one
// file under two names.
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // seconds since 1970
  std::uint32_t inode_token = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct AppliedChanges {
  std::vector<std::pair<std::string, FileIdentity>> removed;  // tombstoned files (absolute paths)
  std::vector<std::pair<std::string, FileIdentity>> added;    // appended or revived files
  std::vector<std::string> modified;  // live entries updated with a changed mark
  std::vector<std::string> upserted;  // every entry appended, revived or updated
  bool capacity_exhausted = false;    // a change could not be stored; nothing after it was applied
};

}  // namespace quarn_search::watch
