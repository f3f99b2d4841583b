// File reads of the index: a non-blocking open that accepts regular files only (special files never
// block a walk), whole-file reads and the binary-content sniff.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"

namespace quarn_search {

namespace fs_util {
// A read-only descriptor of `path` when it is a regular file, else -1. `files` null: the real file system.
int open_file(const std::filesystem::path& path, platform::fs::FileSystem* files = nullptr);
// The whole content of a regular file, or nothing (also when a read fails).
std::optional<std::string> read_file(const std::filesystem::path& path, platform::fs::FileSystem* files = nullptr);
}  // namespace fs_util

namespace file_picker {
// Whether the extension (the text after the last ".", without it) marks a binary file; case-sensitive.
bool is_binary_extension(std::string_view extension);
// Whether the first 4096 bytes of the file hold a zero byte; false when it cannot be read.
bool sniff_binary_head(const std::filesystem::path& path, platform::fs::FileSystem* files = nullptr);
// The binary mark of a file by its name (and, for ".blp", its head, read through `files`; null: the real
// file system).
bool is_binary_file_name(std::string_view name, const std::filesystem::path& path,
                         platform::fs::FileSystem* files = nullptr);
// The same with the path as text: the path object is made only when the head is read (".blp"), which keeps
// the per-file cost of a walk to a suffix test.
bool is_binary_by_name(std::string_view name, std::string_view path, platform::fs::FileSystem* files = nullptr);
}  // namespace file_picker

}  // namespace quarn_search
