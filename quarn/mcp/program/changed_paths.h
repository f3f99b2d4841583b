// The paths a program client reports as changed, resolved to the spelling the index uses.
//
// For each path, in order: joined to the session directory unless absolute, then cleaned lexically ("."
// dropped, ".." removing the part before it; a ".." above the root refuses the path); then resolved on
// disk without following a final symbolic link (an existing path: its canonical form; a link: the
// canonical parent joined with the link's name as the parent lists it, byte for byte, else the first
// entry equal under ASCII case folding, else as given; a missing path: the canonical form of its deepest
// existing ancestor joined with the rest as given); then, on a case-insensitive volume, respelled like the
// first live indexed file (index order) whose path equals it or lies below it under ASCII case folding.
// The respelling builds one folded lookup per call, so a long list costs one pass over the index. A path
// that ends up outside the session directory refuses the whole list: the answer is that path as the
// client sent it, and none of the list is applied.
//
// Linux has no per-volume case query: a directory with the case-folding attribute, or a vfat, exfat, ntfs
// or cifs/smb2 file system, counts as case-insensitive (`volume_ignores_case`).
// Thread-safety: pure apart from file-system reads and the picker's read lock.
// Threads: the program session calls it on its blocking pool; the resolved paths then go to the index
// writer thread, which takes them in like watcher batches (quarn/core/live).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarn_search {
class SharedPickerInner;
}

namespace quarn_mcp::program {

using CaseQuery = std::function<bool(const std::string& path)>;

// Whether the volume holding `path` (or its nearest existing ancestor) ignores case.
bool volume_ignores_case(const std::string& path);

// The resolved paths, or the first refused path as sent.
std::expected<std::vector<std::string>, std::string> resolve_reported_paths(
    const std::filesystem::path& session_dir, const std::vector<std::string>& paths,
    const std::shared_ptr<quarn_search::SharedPickerInner>& picker, const CaseQuery& ignores_case = volume_ignores_case);

}  // namespace quarn_mcp::program
