#include "quarn/core/git/status_split.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/fs/fs.h"

namespace quarn_search::git {

namespace {

constexpr int kMaxDepth = 8;
constexpr std::size_t kMinThreshold = 32;

// The names in folder `path`, or nothing when it is not a directory of its own (missing, a symbolic link,
// unreadable): such a folder stays one pathspec and libgit2 sorts it out.
std::optional<std::vector<std::string>> list_folder(platform::fs::FileSystem& files, const std::string& path) {
  platform::fs::FileStat st;
  if (files.stat(platform::fs::kWorkingDirectory, path.c_str(), false, platform::fs::stat_field::kType, st) != 0 || !st.is_directory()) {
    return std::nullopt;
  }
  const int fd = files.open_directory(platform::fs::kWorkingDirectory, path.c_str());
  if (fd < 0) return std::nullopt;
  std::vector<std::string> names;
  alignas(platform::fs::kListAlignment) char buf[32 * 1024];
  for (;;) {
    const long n = files.list(fd, buf, sizeof buf);
    if (n < 0) {
      files.close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    for (const platform::fs::DirEntry& d : platform::fs::DirEntries(buf, n)) {
      if (d.name != "." && d.name != "..") names.emplace_back(d.name);
    }
  }
  files.close(fd);
  return names;
}

struct Child {
  std::size_t weight = 0;
  bool folder = false;  // the index holds paths below it
  std::size_t lo = 0, hi = 0;
};

struct Splitter {
  std::span<const std::string_view> paths;
  const std::filesystem::path& work_tree;
  const HeadChildren& head_children;
  platform::fs::FileSystem& files;
  std::size_t threshold = 0;
  std::vector<std::pair<std::string, std::size_t>> units;

  std::string on_disk(const std::string& rel) const { return (work_tree / rel).native(); }

  void expand(const std::string& folder, std::size_t lo, std::size_t hi, std::vector<std::string> listed, int depth) {
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    std::map<std::string, Child, std::less<>> children;
    for (std::size_t i = lo; i < hi;) {
      const std::string_view rest = paths[i].substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        ++children[std::string(rest)].weight;
        ++i;
        continue;
      }
      // The paths below one folder are contiguous in the index's bytewise order.
      std::string past = prefix;
      past.append(rest.substr(0, slash)).push_back('0');  // '0' follows '/'
      const auto first = paths.begin();
      const auto j = static_cast<std::size_t>(std::lower_bound(first + static_cast<std::ptrdiff_t>(i) + 1,
                                                               first + static_cast<std::ptrdiff_t>(hi),
                                                               std::string_view(past)) -
                                              first);
      Child& c = children[std::string(rest.substr(0, slash))];
      c.weight += j - i;
      c.folder = true;
      c.lo = i;
      c.hi = j;
      i = j;
    }
    for (auto& name : listed) {
      if (folder.empty() && name == ".git") continue;
      children.try_emplace(std::move(name));
    }
    for (auto& name : head_children(folder)) children.try_emplace(std::move(name));
    for (auto& [name, c] : children) {
      std::string spec = prefix + name;
      if (c.folder && c.weight > threshold && depth < kMaxDepth) {
        if (auto sub = list_folder(files, on_disk(spec))) {
          expand(spec, c.lo, c.hi, std::move(*sub), depth + 1);
          continue;
        }
      }
      units.emplace_back(std::move(spec), std::max<std::size_t>(c.weight, 1));
    }
  }
};

}  // namespace

std::vector<StatusPart> split_status(std::span<const std::string_view> index_paths, const std::string& root,
                        const std::filesystem::path& work_tree, const HeadChildren& head_children,
                        platform::fs::FileSystem& files, std::size_t parts) {
  std::size_t lo = 0, hi = index_paths.size();
  if (!root.empty()) {
    const std::string below = root + "/";
    lo = static_cast<std::size_t>(std::lower_bound(index_paths.begin(), index_paths.end(), std::string_view(below)) -
                                  index_paths.begin());
    hi = lo;
    while (hi < index_paths.size() && index_paths[hi].starts_with(below)) ++hi;
  }
  StatusPart whole;
  whole.specs.push_back(root);
  whole.weight = hi - lo;
  if (parts <= 1) return {std::move(whole)};
  Splitter s{index_paths, work_tree, head_children, files, 0, {}};
  s.threshold = std::max(kMinThreshold, (hi - lo) / (parts * 3));
  auto listed = list_folder(files, root.empty() ? work_tree.native() : s.on_disk(root));
  if (!listed) return {std::move(whole)};
  s.expand(root, lo, hi, std::move(*listed), 0);
  if (s.units.size() < 2) return {std::move(whole)};

  // Runs of neighbouring pathspecs of about equal weight: a part then reads few folders another part reads
  // too (the ones above its first and last pathspec), where parts of scattered pathspecs would each list
  // most big folders of the tree. A pathspec goes to the part its middle falls in.
  std::size_t total = 0;
  for (const auto& unit : s.units) total += unit.second;
  std::vector<StatusPart> out(std::min(parts, s.units.size()));
  std::size_t before = 0;
  for (auto& [spec, weight] : s.units) {
    const std::size_t i = std::min(out.size() - 1, (before + weight / 2) * out.size() / total);
    out[i].specs.push_back(std::move(spec));
    out[i].weight += weight;
    before += weight;
  }
  std::erase_if(out, [](const StatusPart& p) { return p.specs.empty(); });
  return out;
}

}  // namespace quarn_search::git
