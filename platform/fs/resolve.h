// Questions about a path on disk asked by name: its real path, and whether the names there are compared
// without regard to case.
//
// Contract
// - `real_path`: realpath(3): the absolute path with every symbolic link, "." and ".." resolved, every
//   component required to exist; the errno (positive) otherwise.
// - `on_case_folding_volume`: the file system holding `path` is one that compares names without case
//   (FAT, exFAT, NTFS, SMB/CIFS); false when it is not or cannot be asked.
// - `has_case_folding_attribute`: directory `dir` carries the per-directory case-folding attribute (ext4,
//   f2fs); false when it does not or cannot be asked.
// Stateless; safe from any thread.
#pragma once

#include <expected>
#include <string>

namespace platform::fs {

std::expected<std::string, int> real_path(const char* path);
bool on_case_folding_volume(const char* path) noexcept;
bool has_case_folding_attribute(const char* dir) noexcept;

}  // namespace platform::fs
