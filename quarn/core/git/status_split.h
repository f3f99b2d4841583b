// Splitting one work-tree status into parts that libgit2 reads side by side, each on its own repository
// handle: every part is a list of literal pathspecs (folders or single names relative to the work tree),
// the parts are disjoint, and together they cover every path the status could report below `root`.
//
// Coverage: a folder is split into its entries only when it can be listed as a real directory (not a
// symbolic link); its entries are then the union of what the index holds below it, what the HEAD tree
// holds below it and what the listing shows. Every path of the index, of HEAD or of the disk lies below
// exactly one pathspec. (A file created after the listing and before the status reads its folder may be
// missed by that status; the change it makes is reported to the index as a changed path anyway.) The
// work tree's own ".git" is left out.
//
// Balance: folders holding more than `total / (parts * 3)` index entries are split further (at most 8
// levels deep), then the pathspecs, in order, are cut into runs of about equal weight (neighbours share the
// folders above them, which each part lists anew). Weights are index entry counts; an entry missing from the
// index weighs 1.
// Thread-safety: a pure function of its arguments; `files` and `head_children` are called on the calling
// thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {
class FileSystem;
}

namespace quarn_search::git {

struct StatusPart {
  std::vector<std::string> specs;
  std::size_t weight = 0;
};

// The names HEAD's tree holds directly in `folder` ("" for the work tree's root); empty when it holds no
// such folder.
using HeadChildren = std::function<std::vector<std::string>(const std::string& folder)>;

// `index_paths`: the index's paths in index order (sorted bytewise; conflict stages repeat a path).
// `root`: "" for the whole work tree, else a folder relative to it (no trailing slash). At most `parts`
// parts come back, none empty; fewer when there is too little to split.
std::vector<StatusPart> split_status(std::span<const std::string_view> index_paths, const std::string& root,
                        const std::filesystem::path& work_tree, const HeadChildren& head_children,
                        platform::fs::FileSystem& files, std::size_t parts);

}  // namespace quarn_search::git
