/*
 * Decides which files and directories satisfy a query's constraints. A plan is built first,
 * sorting the constraints into plain extensions and the rest and preparing the globs; matches then
 * tests one item against scope, extensions and the remaining constraints, stopping at the first
 * failure. Selection builds such a plan and runs matches over a slice in parallel, with scratch
 * buffers passed to each call. An item's position must refer to the same slice in both steps,
 * because batch glob results are looked up by it.
 */
#include "quarn/core/index/constraints.h"

#include <algorithm>
#include <type_traits>

#include "quarn/core/pool/search_blocks.h"

namespace quarn_search {

namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline bool is_sep(unsigned char c) { return c == '/' || c == '\\'; }
// Path byte equality: "/" and "\" equal, ASCII letters without case, other bytes exactly.
inline bool path_byte_eq(unsigned char a, unsigned char b) { return (is_sep(a) && is_sep(b)) || fold(a) == fold(b); }

bool path_bytes_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!path_byte_eq(a[i], b[i])) return false;
  return true;
}

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
inline bool starts_char(unsigned char c) { return (c & 0xC0) != 0x80; }

bool dir_name_has_extension(std::string_view name, std::string_view ext) {
  const std::size_t e = ext.size();
  // Requires at least one byte before the dot, so ".rs" does not have the extension "rs" but
  // "a.rs" does. It also keeps the index arithmetic below from wrapping.
  if (name.size() <= e + 1) return false;
  if (name[name.size() - e - 1] != '.') return false;
  for (std::size_t i = 0; i < e; ++i)
    if (fold(name[name.size() - e + i]) != fold(ext[i])) return false;
  return true;
}

// An item without a status counts as unmodified. The masks overlap, so one status can pass several
// filters: 0x80 passes Modified and Untracked but not Staged, while 0x200 passes none of the four.
bool git_status_matches(const std::optional<std::uint32_t>& status, GitStatusFilter f) {
  if (!status) return f == GitStatusFilter::Unmodified;
  const std::uint32_t s = *status;
  switch (f) {
    case GitStatusFilter::Modified: return (s & git_bits::kChanged) != 0;
    case GitStatusFilter::Untracked: return (s & git_bits::kUntracked) != 0;
    case GitStatusFilter::Staged: return (s & git_bits::kStaged) != 0;
    case GitStatusFilter::Unmodified: return s == 0;
  }
  return false;
}

// A file belongs to the scope through its parent directory, so its own position is not used. A
// null scope admits everything.
bool in_scope(const ResolvedScope* scope, const FileItem& f, std::size_t) {
  return !scope || scope->contains_dir(f.parent_dir);
}
// A directory is looked up by its own position, which therefore has to be its index among the
// directories the scope was resolved against.
bool in_scope(const ResolvedScope* scope, const DirItem&, std::size_t position) {
  return !scope || scope->contains_dir(static_cast<std::uint32_t>(position));
}

std::string_view item_path(PathStoreView store, std::size_t prefix_len, const FileItem& f, std::string& buf) {
  return constraints::file_item_path(store, prefix_len, f, buf);
}
std::string_view item_path(PathStoreView store, std::size_t prefix_len, const DirItem& d, std::string& buf) {
  return constraints::dir_item_path(store, prefix_len, d, buf);
}

// Each Not layer flips the flag, so Not(Not(x)) yields x with negated back at its starting value.
// The caller initializes the flag, and the result refers into the original constraint.
const Constraint& strip_not(const Constraint& c, bool& negated) {
  const Constraint* cur = &c;
  while (const auto* n = std::get_if<Constraint::Not>(&cur->value)) {
    negated = !negated;
    cur = &n->inner();
  }
  return *cur;
}

}  // namespace

bool contains_ignore_ascii_case(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  const unsigned char first = fold(needle[0]);
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    // The first byte is compared alone so that most positions are rejected before the inner loop,
    // which can then start at 1.
    if (fold(hay[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && fold(hay[i + k]) == fold(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

bool path_contains_segment(std::string_view path, std::string_view seg) {
  const std::size_t n = seg.size();
  // A segment at the very start has no separator before it: for "src" in "src/a.rs", path[3] is
  // the separator that closes it.
  if (path.size() > n && is_sep(path[n]) && path_bytes_eq(path.substr(0, n), seg)) return true;
  // Further in, a match needs a separator on both sides, hence n + 2 bytes.
  if (path.size() < n + 2) return false;
  // An empty segment is found where two separators are adjacent; a leading separator was already
  // accepted above.
  if (n == 0) {
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
      if (is_sep(path[i]) && is_sep(path[i + 1])) return true;
    return false;
  }
  // For "src" in "lib/src/b.rs", i = 3 is the opening separator, path[7] the closing one, and
  // bytes 4 to 6 are compared. The bound keeps the closing index inside the path, so "a/src" never
  // matches.
  for (std::size_t i = 0; i + 1 + n < path.size(); ++i) {
    if (!is_sep(path[i])) continue;
    if (is_sep(path[i + 1 + n]) && starts_char(path[i + 1]) && path_bytes_eq(path.substr(i + 1, n), seg)) return true;
  }
  return false;
}

bool path_matches_file_path(std::string_view path, std::string_view text) {
  if (path_bytes_eq(path, text)) return true;
  if (path.size() <= text.size()) return false;
  const std::size_t start = path.size() - text.size();
  if (!path_bytes_eq(path.substr(start), text)) return false;
  // A suffix that begins in the middle of a UTF-8 character is no match, even when its bytes are
  // equal.
  if (!starts_char(path[start])) return false;
  for (std::size_t i = start; i-- > 0;) {
    const unsigned char c = path[i];
    if (c >= 0x80) continue;
    return is_sep(c);
  }
  return false;
}

namespace constraints {

// The returned view points into buf, so it is valid only until buf is changed or rebuilt for the
// next item.
std::string_view file_item_path(PathStoreView store, std::size_t prefix_len, const FileItem& item, std::string& buf) {
  simd_path::rebuild_into(item.path, store, buf);
  std::string_view s = buf;
  // substr throws when the offset exceeds the size, so a path shorter than the prefix gives an
  // empty view instead.
  return prefix_len <= s.size() ? s.substr(prefix_len) : std::string_view{};
}

std::string_view dir_item_path(PathStoreView store, std::size_t prefix_len, const DirItem& item, std::string& buf) {
  simd_path::rebuild_into(item.path, store, buf);
  std::string_view s = buf;
  return prefix_len <= s.size() ? s.substr(prefix_len) : std::string_view{};
}

}  // namespace constraints

// Sorts the constraints and picks one of three glob states. Extensions set apart here are
// alternatives, of which one must fit, whereas everything in others must hold. A negated extension
// is wrapped in Not and so lands in others. The plan keeps pointers and views into the
// constraints, not copies.
template <class Item>
ConstraintPlan ConstraintPlan::build(std::span<const Constraint> constraints, std::span<const Item> items,
                                     PathStores stores, const ResolvedScope* scope, bool lazy_globs,
                                     ThreadPool* pool) {
  ConstraintPlan plan;
  plan.scope = scope;
  bool has_glob = false;
  bool only_globs = true;
  for (const Constraint& c : constraints) {
    if (const auto* ext = std::get_if<Constraint::Extension>(&c.value)) {
      plan.extensions.push_back(ext->text);
      only_globs = false;
      continue;
    }
    plan.others.push_back(&c);
    if (glob::glob_of(c)) has_glob = true;
    else only_globs = false;
  }
  // With any other kind of constraint present, globs are compiled and tried item by item, so an
  // item rejected earlier costs no glob match. The batch below has to rebuild the path of every
  // in-scope item first.
  const bool lazy = lazy_globs || !only_globs;
  if (!has_glob) {
    plan.globs = GlobNone{};
  } else if (lazy) {
    plan.globs = GlobCompiled{glob::compile_globs(constraints)};
  } else {
    // Globs alone: one batch over every in-scope path, relative to the scope prefix.
    const std::size_t prefix_len = scope ? scope->base->prefix.size() : 0;
    std::string text, scratch;
    // Offsets are recorded rather than views because text may reallocate while it grows; views are
    // taken only once it is complete.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!in_scope(scope, items[i], i)) continue;
      const std::string_view p = item_path(stores.for_item(items[i]), prefix_len, items[i], scratch);
      ranges.emplace_back(text.size(), p.size());
      // The copy must happen in this round, since p points into scratch and the next item
      // overwrites it.
      text.append(p);
      positions.push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<std::string_view> paths;
    paths.reserve(ranges.size());
    for (const auto& [off, len] : ranges) paths.emplace_back(text.data() + off, len);
    auto per_text = glob::match_paths(constraints, paths, pool);
    GlobBitmaps bitmaps;
    for (const auto& flags : per_text) {
      // Batch results are numbered by in-scope path and have to be spread back over slice
      // positions. If only items 1 and 4 of five are in scope, flags {0, 1} become {0, 0, 0, 0,
      // 1}. Items out of scope keep 0, which does no harm under a negation because matches rejects
      // them by scope first.
      glob::MatchFlags by_position(items.size(), 0);
      for (std::size_t k = 0; k < flags.size(); ++k) by_position[positions[k]] = flags[k];
      bitmaps.flags.push_back(std::move(by_position));
    }
    plan.globs = std::move(bitmaps);
  }
  return plan;
}

ConstraintPlan ConstraintPlan::for_files(std::span<const Constraint> constraints, std::span<const FileItem> files,
                                         PathStores stores, const ResolvedScope* scope, bool lazy_globs,
                                         ThreadPool* pool) {
  return build(constraints, files, stores, scope, lazy_globs, pool);
}

ConstraintPlan ConstraintPlan::for_dirs(std::span<const Constraint> constraints, std::span<const DirItem> dirs,
                                        PathStores stores, const ResolvedScope* scope, bool lazy_globs,
                                        ThreadPool* pool) {
  return build(constraints, dirs, stores, scope, lazy_globs, pool);
}

std::optional<ConstraintPlan> ConstraintPlan::filter_file_indices(std::span<const Constraint> constraints,
                                                                  const ResolvedScope* scope,
                                                                  std::span<const FileItem> files, PathStores stores,
                                                                  bool few_candidates, ThreadPool* pool) {
  // No plan means that there is nothing to test, so it stands for "every file passes", not for
  // "none".
  if (constraints.empty() && !scope) return std::nullopt;
  return for_files(constraints, files, stores, scope, few_candidates, pool);
}

// Tests run from cheap to costly: scope, then extensions, then the other constraints in query
// order. The directory name and the relative path are each produced at most once per item, and
// only when a test asks for them.
template <class Item>
bool ConstraintPlan::matches(const Item& item, std::size_t position, PathStores stores, ConstraintsBuffers& buf) const {
  constexpr bool is_file = std::is_same_v<Item, FileItem>;
  if (!in_scope(scope, item, position)) return false;
  const PathStoreView store = stores.for_item(item);
  const std::size_t prefix_len = scope ? scope->base->prefix.size() : 0;

  bool have_dir_name = false;
  auto has_extension = [&](std::string_view ext) {
    if constexpr (is_file) {
      return simd_path::ends_with_extension(item, store, ext);
    } else {
      // The name stays in buf.dir_name for this item, so several extensions share one write. The
      // flag is local, which keeps a previous item's name from being reused.
      if (!have_dir_name) {
        item.write_dir_name(store, buf.dir_name);
        have_dir_name = true;
      }
      return dir_name_has_extension(buf.dir_name, ext);
    }
  };
  if (!extensions.empty() &&
      std::none_of(extensions.begin(), extensions.end(), [&](std::string_view e) { return has_extension(e); }))
    return false;

  bool have_path = false;
  std::string_view path;
  auto rel_path = [&]() -> std::string_view {
    if (!have_path) {
      path = item_path(store, prefix_len, item, buf.path);
      have_path = true;
    }
    return path;
  };

  // Counts Glob constraints, negated ones included, so that the number picks the matching entry in
  // the plan's glob state. That state has to hold its entries in the same order.
  std::size_t glob_index = 0;
  for (const Constraint* c : others) {
    bool negated = false;
    const Constraint& inner = strip_not(*c, negated);
    // A constraint fails the item when its result equals the negation flag: a plain one that is
    // false, or a negated one that is true.
    bool r = true;
    if (const auto* ext = std::get_if<Constraint::Extension>(&inner.value)) {
      r = has_extension(ext->text);
    } else if (std::holds_alternative<Constraint::Glob>(inner.value)) {
      const std::size_t g = glob_index++;
      if (const auto* bm = std::get_if<GlobBitmaps>(&globs)) {
        // A missing entry counts as no match rather than being read out of range, so its negation
        // holds.
        r = g < bm->flags.size() && position < bm->flags[g].size() && bm->flags[g][position];
      } else if (const auto* cp = std::get_if<GlobCompiled>(&globs)) {
        // A pattern that did not compile matches nothing, so the constraint rejects each item,
        // while its negation lets each item through.
        r = g < cp->patterns.size() && cp->patterns[g] && glob::match_one(*cp->patterns[g], rel_path());
      }
    } else if (const auto* t = std::get_if<Constraint::Text>(&inner.value)) {
      r = contains_ignore_ascii_case(rel_path(), t->text);
    } else if (const auto* s = std::get_if<Constraint::PathSegment>(&inner.value)) {
      r = path_contains_segment(rel_path(), s->text);
    } else if (const auto* fp = std::get_if<Constraint::FilePath>(&inner.value)) {
      r = path_matches_file_path(rel_path(), fp->text);
    } else if (const auto* gs = std::get_if<Constraint::GitStatus>(&inner.value)) {
      if constexpr (is_file) {
        r = git_status_matches(item.git_status, gs->filter);
      } else {
        // Directories are not checked against a stored status here; they are treated as
        // unmodified.
        r = gs->filter == GitStatusFilter::Unmodified;
      }
    }
    // Parts, Exclude and FileType are not decided by paths: they hold.
    if (r == negated) return false;
  }
  return true;
}

bool ConstraintPlan::matches_file_item(const FileItem& item, std::size_t position, PathStores stores,
                                       ConstraintsBuffers& buf) const {
  return matches(item, position, stores, buf);
}

bool ConstraintPlan::matches_dir_item(const DirItem& item, std::size_t position, PathStores stores,
                                      ConstraintsBuffers& buf) const {
  return matches(item, position, stores, buf);
}

template <class Item>
Selection ConstraintPlan::select_impl(ScopeMode mode, const ResolvedScope* scope, std::span<const Item> items,
                                      PathStores stores, std::span<const Constraint> constraints, ThreadPool* pool) {
  if (items.empty()) return Selection{Selection::Empty{}};
  // Without constraints the slice passes whole, unless mode is Check, where membership still has
  // to be tested for each item.
  if (constraints.empty() && mode != ScopeMode::Check) return Selection{Selection::All{}};
  // Inside still hands the scope to the plan, because the prefix that is cut from paths is taken
  // from it.
  const ResolvedScope* plan_scope = mode == ScopeMode::None ? nullptr : scope;
  const ConstraintPlan plan = build(constraints, items, stores, plan_scope, false, pool);
  std::vector<std::uint32_t> positions;
  ThreadPool& p = pool ? *pool : parallelism::search_pool();
  parallelism::SearchBlocks::extend_filter_map(
      p, items.size(), parallelism::kConstraintSelectLimits, positions, ConstraintsBuffers::make,
      [&](ConstraintsBuffers& buf, std::size_t i) -> std::optional<std::uint32_t> {
        if (plan.matches(items[i], i, stores, buf)) return static_cast<std::uint32_t>(i);
        return std::nullopt;
      });
  // An empty result is reported as Empty, so Positions always holds at least one entry.
  if (positions.empty()) return Selection{Selection::Empty{}};
  return Selection{Selection::Positions{std::move(positions)}};
}

Selection ConstraintPlan::select(ScopeMode mode, const ResolvedScope* scope, std::span<const FileItem> files,
                                 PathStores stores, std::span<const Constraint> constraints, ThreadPool* pool) {
  return select_impl(mode, scope, files, stores, constraints, pool);
}

Selection ConstraintPlan::select(ScopeMode mode, const ResolvedScope* scope, std::span<const DirItem> dirs,
                                 PathStores stores, std::span<const Constraint> constraints, ThreadPool* pool) {
  return select_impl(mode, scope, dirs, stores, constraints, pool);
}

}  // namespace quarn_search
