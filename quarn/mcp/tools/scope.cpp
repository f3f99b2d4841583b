/*
 * Turns the path, paths, globs and hidden arguments of a call into glob patterns relative to the
 * session's directory, and builds the text answers. A single path is compared with the indexed
 * directories and files to decide whether it is taken from the scope's root, at any depth, or in a
 * near spelling. build_search_scope gathers the includes, the excludes and the hidden-path rules
 * as separate patterns and compiles each one, so a bad glob is reported before the search. Literal
 * text goes through escape_glob before it becomes part of a pattern.
 */
#include "quarn/mcp/tools/scope.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8/utf8.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/pool/parallelism.h"
#include "quarn/core/pool/search_blocks.h"
#include "quarn/query-parser/wildcard.h"

namespace quarn_mcp::tools {

namespace fs = std::filesystem;
using quarn_search::glob::GlobMatcher;

namespace {

RpcError invalid(std::string message) { return RpcError{kInvalidParams, std::move(message)}; }

// "/"-separated pieces, empty pieces kept.
std::vector<std::string_view> split_slash(std::string_view text) {
  // The result has at least one piece: "a//b/" gives "a", "", "b", "" and empty text gives one
  // empty piece.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

// Path components as a path library sees them: empty pieces and "." dropped.
std::vector<std::string_view> plain_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view c : split_slash(path))
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

// Only a whole component counts, so "a..b" passes and "a/../b" does not.
bool has_dotdot(std::string_view path) {
  for (std::string_view c : split_slash(path))
    if (c == "..") return true;
  return false;
}

std::string join(std::span<const std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The rest of `path` below `root` when `root`'s components begin `path`'s (both absolute).
std::optional<std::string> below(std::string_view path, std::string_view root) {
  const auto p = plain_components(path);
  const auto r = plain_components(root);
  // Comparing components rather than bytes keeps "/srv/application" from counting as below
  // "/srv/app". Equal paths give an empty rest, which is not the same as none.
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  return join(std::span(p).subspan(r.size()), "/");
}

// Equal apart from ASCII case and "-" against "_", so "My-File" equals "my_file". Bytes outside
// ASCII must be identical, and the lengths must agree, which lets compare_item cut a tail of the
// argument's size.
bool ascii_fold_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x == '-') x = '_';
    if (y == '-') y = '_';
    if (x != y) return false;
  }
  return true;
}

// What one block of the index (directories first, then files) showed about the argument P.
struct NearMatch {
  // Directories are numbered first and files after them; the lowest number decides between equally
  // good candidates.
  std::size_t position = 0;
  std::string text;
  // True when the near text is the item's whole scope-relative path, not just its end.
  bool rooted = false;
};
struct PathScan {
  bool exact = false;
  bool suffix = false;
  std::optional<NearMatch> near;
};

// Positions differ between items, so the winner does not depend on how the index was split into
// blocks or in which order they are merged.
bool better_near(const NearMatch& a, const NearMatch& b) {
  if (a.rooted != b.rooted) return a.rooted;
  return a.position < b.position;
}

void keep_near(std::optional<NearMatch>& best, NearMatch candidate) {
  if (!best || better_near(candidate, *best)) best = std::move(candidate);
}

void compare_item(std::string_view q, std::string_view p, std::size_t position, PathScan& out) {
  while (!q.empty() && q.back() == '/') q.remove_suffix(1);
  // The first test that holds wins: equal, then ending in the argument after a "/", then the
  // folded comparison. An item that is an exact or suffix hit is therefore not a near match too.
  if (q == p) {
    out.exact = true;
    return;
  }
  if (q.size() > p.size() && q.ends_with(p) && q[q.size() - p.size() - 1] == '/') {
    out.suffix = true;
    return;
  }
  if (q.size() < p.size()) return;
  // The tail must begin at a component: for "src/My-Dir" and "my_dir" the start is 10 - 6 = 4, the
  // byte before it is "/", and the tail "My-Dir" is kept in the index's spelling.
  const std::size_t start = q.size() - p.size();
  if (start != 0 && q[start - 1] != '/') return;
  if (start < q.size() && common::utf8::is_continuation(static_cast<unsigned char>(q[start]))) return;
  const std::string_view tail = q.substr(start);
  if (!ascii_fold_eq(tail, p)) return;
  keep_near(out.near, NearMatch{position, std::string(tail), start == 0});
}

// Compares the argument with the indexed paths in parallel blocks, each filling its own PathScan,
// and merges them afterwards. The result tells resolve_search_path which kind of hit exists, not
// how many.
PathScan scan_index(const ScopeContext& ctx, std::string_view p) {
  const quarn_search::IndexSnapshot& s = ctx.picker.sync();
  const std::size_t dir_count = s.dirs->len();
  const std::size_t file_count = s.files->len();
  const std::size_t n = dir_count + file_count;
  std::vector<PathScan> blocks;
  quarn_search::ThreadPool& pool = ctx.pool ? *ctx.pool : quarn_search::parallelism::search_pool();
  static constexpr quarn_search::parallelism::BlockLimits kLimits{0, 2048, 16384};
  quarn_search::parallelism::SearchBlocks::extend_in(
      pool, n, kLimits, blocks, [] { return std::string(); },
      [&](std::string& buf, std::size_t begin, std::size_t end, std::vector<PathScan>& out) {
        PathScan scan;
        for (std::size_t i = begin; i < end; ++i) {
          // One running number covers both lists: with 10 directories, 12 is the file at index 2.
          if (i < dir_count) {
            const quarn_search::DirItem& d = s.dirs->get(i);
            quarn_search::simd_path::rebuild_into(d.path, s.view_for(d), buf);
          } else {
            const quarn_search::FileItem& f = s.files->get(i - dir_count);
            if (f.is_deleted()) continue;
            quarn_search::simd_path::rebuild_into(f.path, s.view_for(f), buf);
          }
          // The shared index may reach beyond the session's directory; items outside the scope do
          // not influence how the argument is read.
          const auto rest = scope::strip_scope_prefix(ctx.scope_prefix, buf);
          if (!rest) continue;
          compare_item(*rest, p, i, scan);
        }
        // Blocks that found nothing add no entry, so the merge handles only useful ones.
        if (scan.exact || scan.suffix || scan.near) out.push_back(std::move(scan));
      });
  PathScan all;
  for (PathScan& b : blocks) {
    all.exact = all.exact || b.exact;
    all.suffix = all.suffix || b.suffix;
    if (b.near) keep_near(all.near, std::move(*b.near));
  }
  return all;
}

std::string no_match_notice(std::string_view arg) {
  return fmt::format("Path '{}' matches no indexed file or directory.", arg);
}

}  // namespace

std::string ScopePattern::text() const { return scope::join_alternatives(alternatives); }
std::string ResolvedPath::pattern() const { return scope::join_alternatives(alternatives); }

// An empty optional means no restriction: it is returned for a missing or blank argument and for
// one that names the scope itself, such as "." or "./".
std::expected<std::optional<ResolvedPath>, RpcError> resolve_search_path(const std::optional<std::string>& path,
                                                                         const ScopeContext& ctx) {
  if (!path) return std::nullopt;
  const std::string_view arg = common::utf8::trim_white_space(*path);
  if (arg.empty()) return std::nullopt;
  const bool absolute = arg.front() == '/';
  std::string rel;
  if (absolute) {
    auto r = scope::relative_to_session_root(arg, ctx.session_root);
    if (!r) return std::unexpected(r.error());
    rel = std::move(*r);
  } else {
    rel.assign(arg);
  }
  // Tested after the conversion so that it covers both forms: "/srv/app/../x" under "/srv/app"
  // becomes "../x" and is refused here.
  if (has_dotdot(rel)) return std::unexpected(invalid("path must not contain '..' components"));
  if (!common::utf8::is_valid(rel)) return std::unexpected(invalid("path must be UTF-8"));
  std::string_view p = rel;
  if (p.starts_with("./")) p.remove_prefix(2);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == ".") return std::nullopt;

  // The escaped form makes characters such as "*" in the argument stand for themselves; only the
  // wildcard branch below uses the argument as a pattern.
  const std::string x = scope::escape_glob(p);
  const PathScan scan = scan_index(ctx, p);
  ResolvedPath out;
  if (absolute || scan.exact) {
    out.alternatives = {x, x + "/**"};
    out.path.assign(p);
    if (!scan.exact) out.notice = no_match_notice(arg);
  } else if (!scan.suffix && scan.near) {
    // The pattern is built from the index's spelling, because the argument's own would not match:
    // "my_dir" searches "My-Dir" and the notice says so.
    const std::string y = scope::escape_glob(scan.near->text);
    if (scan.near->rooted) {
      out.alternatives = {y, y + "/**"};
    } else {
      out.alternatives = {"**/" + y, "**/" + y + "/**"};
      out.anywhere = true;
    }
    out.path = scan.near->text;
    out.notice = fmt::format("Path '{}' matches no indexed file or directory; searched '{}' instead.", arg,
                             scan.near->text);
  } else if (!scan.suffix && quarn_query_parser::has_wildcards(p)) {
    // Reached only without an exact or suffix hit, or a near one, so an indexed name that itself
    // contains wildcard characters is taken literally first.
    out.alternatives = {scope::narrow_trailing_globstar(p)};
    out.path.assign(p);
  } else {
    // A relative argument that is no exact hit may sit at any depth: "core/log" also finds
    // "src/core/log". A suffix hit needs no notice, since something in the index does end that
    // way.
    out.alternatives = {"**/" + x, "**/" + x + "/**"};
    out.path.assign(p);
    out.anywhere = true;
    if (!scan.suffix) out.notice = no_match_notice(arg);
  }
  return out;
}

namespace scope {

// Tells whether one of the alternatives matches; negation is not applied to this answer.
bool ScopeMatcher::matches(std::string_view path) const {
  if (plain_->matches(path)) return true;
  for (const GlobMatcher& m : parts_)
    if (m.matches(path)) return true;
  return false;
}

std::expected<ScopeMatcher, RpcError> compile_scope_pattern(const ScopePattern& pattern) {
  auto plain = std::make_shared<quarn_search::glob::PlainPaths>();
  std::vector<GlobMatcher> parts;
  for (const std::string& alt : pattern.alternatives) {
    // Alternatives that PlainPaths accepts need no glob matcher; the others are compiled, and the
    // first that fails ends the whole call with its error.
    if (plain->add(alt)) continue;
    auto m = compile_scope_glob(alt);
    if (!m) return std::unexpected(m.error());
    parts.push_back(std::move(*m));
  }
  return ScopeMatcher(std::move(plain), std::move(parts), pattern.negated);
}

namespace {

// The `paths` include, with each path added to `entries`: nothing when no paths were given or one of them
// is the whole scope.
std::expected<std::optional<ScopePattern>, RpcError> include_paths(const SearchScope& scope, const ScopeContext& ctx,
                                                                   std::vector<PathEntry>& entries) {
  if (!scope.paths || scope.paths->empty()) return std::nullopt;
  bool whole_scope = false;
  std::vector<std::string> include;
  for (const std::string& element : *scope.paths) {
    // Checked on the raw element, because the conversion below can resolve paths through the file
    // system, after which ".." would no longer be visible.
    if (has_dotdot(element)) return std::unexpected(invalid("paths must not contain '..'"));
    std::string rel = element;
    if (!element.empty() && element.front() == '/') {
      auto r = relative_to_session_root(element, ctx.session_root);
      if (!r) return std::unexpected(r.error());
      rel = std::move(*r);
    }
    const auto comps = plain_components(rel);
    // Rebuilding from components gives one spelling: "./src//lib/" becomes "src/lib", and "."
    // becomes the empty text that stands for the whole scope.
    std::string norm = common::utf8::to_lossy(join(comps, "/"));
    // The loop goes on, so that later elements are still validated and recorded as entries for the
    // hidden-path rules.
    if (norm.empty()) whole_scope = true;
    const std::string e = escape_glob(norm);
    include.push_back(e);
    include.push_back(e + "/**");
    entries.push_back(PathEntry{std::move(norm), false});
  }
  if (whole_scope) return std::nullopt;
  return ScopePattern{std::move(include), false};
}

// A glob argument as a scope-relative pattern: "/" anchors it at the session root, a glob without "/"
// matches at any depth.
std::string glob_pattern(std::string_view g) {
  if (!g.empty() && g.front() == '/') return std::string(g.substr(1));
  if (g.find('/') == std::string_view::npos) return "**/" + std::string(g);
  return std::string(g);
}

// The `globs`: each exclude ("!...") appended to `out` as its own negated pattern, the includes returned
// for one union.
std::expected<std::vector<std::string>, RpcError> split_globs(const SearchScope& scope, std::vector<ScopePattern>& out) {
  std::vector<std::string> kept;
  if (!scope.globs) return kept;
  for (const std::string& glob : *scope.globs) {
    std::string_view g = glob;
    if (g.empty() || g == "!") return std::unexpected(invalid("glob must not be empty"));
    const bool negated = g.front() == '!';
    if (negated) g.remove_prefix(1);
    std::string text = glob_pattern(g);
    if (!negated)
      kept.push_back(narrow_trailing_globstar(text));
    else if (text.ends_with("/**"))
      out.push_back(ScopePattern{{narrow_trailing_globstar(text)}, true});
    else
      out.push_back(ScopePattern{{text, text + "/**"}, true});
  }
  return kept;
}

bool names_hidden(std::string_view path) {
  for (std::string_view seg : split_slash(path))
    if (!seg.empty() && seg.front() == '.') return true;
  return false;
}

// Which hidden directories the call asks for after all: one a glob include matches or may reach, one a
// path entry names or lies in, and one ending in the leading components of an entry that may sit at any
// depth. Views into `kept` and `entries`, which outlive it.
class HiddenCover {
 public:
  HiddenCover(std::span<const std::string> kept, std::span<const PathEntry> entries) {
    for (const std::string& k : kept) {
      // A glob that does not compile is passed over here; build_search_scope compiles the same
      // include later and reports the error.
      if (auto m = compile_scope_glob(k)) kept_matchers_.push_back(std::move(*m));
      // Splitting at "/" would tear a brace group apart, "{a/b,c}" into "{a" and "b,c}", so such
      // globs take part only through their matchers.
      if (k.find('{') == std::string::npos) kept_segments_.push_back(split_slash(k));
    }
    for (const PathEntry& e : entries)
      if (e.anywhere) anywhere_segments_.push_back(split_slash(e.path));
    // Sorted, so the entries inside a directory form one run (however many paths were given).
    entry_paths_.reserve(entries.size());
    // All entries go in, including those that may sit at any depth; covers() relies on that.
    for (const PathEntry& e : entries) entry_paths_.push_back(e.path);
    std::sort(entry_paths_.begin(), entry_paths_.end());
  }

  // `dir`: scope-relative, without the trailing "/".
  bool covers(std::string_view dir) {
    // The tests run from the whole-glob match through the segment walk to the path entries, and
    // the first hit decides.
    if (std::any_of(kept_matchers_.begin(), kept_matchers_.end(), [&](const GlobMatcher& m) { return m.matches(dir); }))
      return true;
    const auto dsegs = split_slash(dir);
    for (const auto& ksegs : kept_segments_)
      if (glob_reaches_hidden_dir(ksegs, dsegs)) return true;
    if (std::binary_search(entry_paths_.begin(), entry_paths_.end(), dir)) return true;
    inside_.assign(dir);
    inside_.push_back('/');
    // Entries below the directory start with "dir/" and sort together, so the first one not less
    // than that text settles it: ".github/" finds ".github/workflows".
    const auto it = std::lower_bound(entry_paths_.begin(), entry_paths_.end(), std::string_view(inside_));
    if (it != entry_paths_.end() && it->starts_with(inside_)) return true;
    for (const auto& segs : anywhere_segments_)
      for (std::size_t len = 1; len <= segs.size(); ++len) {
        // For an entry ".github/workflows" that may sit at any depth, the lead ".github" covers
        // "sub/.github". A directory equal to a lead needs no test here, since the two lookups
        // above already find it.
        const std::string lead = join(std::span(segs).first(len), "/");
        if (dir.size() > lead.size() && dir.ends_with(lead) && dir[dir.size() - lead.size() - 1] == '/') return true;
      }
    return false;
  }

 private:
  std::vector<GlobMatcher> kept_matchers_;
  std::vector<std::vector<std::string_view>> kept_segments_;
  std::vector<std::vector<std::string_view>> anywhere_segments_;
  std::vector<std::string_view> entry_paths_;
  // Scratch text reused between calls, so one object must not be used by two threads at once.
  std::string inside_;
};

// Calls `f` with each live hidden directory of the session's scope (its last component starts with "."),
// scope-relative and without the trailing "/", in index order.
template <class F>
void for_each_hidden_dir(const ScopeContext& ctx, F&& f) {
  const quarn_search::IndexSnapshot& s = ctx.picker.sync();
  std::string buf;
  for (std::size_t i = 0, n = s.dirs->len(); i < n; ++i) {
    const quarn_search::DirItem& dir = s.dirs->get(i);
    if (dir.is_deleted()) continue;
    quarn_search::simd_path::rebuild_into(dir.path, s.view_for(dir), buf);
    auto rest = strip_scope_prefix(ctx.scope_prefix, buf);
    if (!rest) continue;
    std::string_view d = *rest;
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    if (d.empty()) continue;
    const std::size_t slash = d.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? d : d.substr(slash + 1);
    if (last.empty() || last.front() != '.') continue;
    // `d` points into `buf`, which the next round overwrites, so `f` must copy what it wants to
    // keep.
    f(d);
  }
}

// The hidden directories no include reaches, excluded by name; when the includes reach none of them, one
// pattern excluding everything below any hidden directory. Nothing when every one is reached.
std::optional<ScopePattern> uncovered_hidden_dirs(const ScopeContext& ctx, HiddenCover& cover) {
  std::vector<std::string> uncovered;
  bool any_covered = false;
  for_each_hidden_dir(ctx, [&](std::string_view d) {
    if (cover.covers(d))
      any_covered = true;
    else
      uncovered.push_back(escape_glob(d) + "/**");
  });
  // Also the outcome when the scope has no hidden directory at all.
  if (!any_covered) return ScopePattern{{"**/.*/**/?*"}, true};
  if (uncovered.empty()) return std::nullopt;
  return ScopePattern{std::move(uncovered), true};
}

// The hidden-path patterns: the default exclusion of every hidden path, unless a glob include or a path
// entry may name one, in which case hidden files and directories are excluded one by one as far as the
// includes leave them out.
void hidden_paths(const ScopeContext& ctx, std::span<const std::string> kept, std::span<const PathEntry> entries,
                  std::vector<ScopePattern>& out) {
  // An entry counts when one of its components starts with ".", so "src/.config/a" leaves the
  // default exclusion as ".github" does.
  const bool hidden_entry =
      std::any_of(entries.begin(), entries.end(), [](const PathEntry& e) { return names_hidden(e.path); });
  if (kept.empty() && !hidden_entry) {
    out.push_back(ScopePattern{{"**/.*", "**/.*/**"}, true});
    return;
  }
  if (kept.empty()) {
    std::vector<std::string> alts{"**/[!.]*"};
    for (const PathEntry& e : entries)
      if (!e.path.empty()) alts.push_back(escape_glob(e.path));
    out.push_back(ScopePattern{std::move(alts), false});
  }
  HiddenCover cover(kept, entries);
  if (auto p = uncovered_hidden_dirs(ctx, cover)) out.push_back(std::move(*p));
}

}  // namespace

// The resolved path enters only as an entry for the hidden-path rules; its own pattern is not
// added to the result here. The order matters: include_paths must fill the entries and split_globs
// the includes before hidden_paths reads both.
std::expected<std::vector<ScopePattern>, RpcError> build_search_scope(const SearchScope& scope,
                                                                      const ScopeContext& ctx,
                                                                      const std::optional<PathEntry>& entry) {
  std::vector<PathEntry> entries;
  if (entry) entries.push_back(*entry);
  std::vector<ScopePattern> out;
  auto include = include_paths(scope, ctx, entries);
  if (!include) return std::unexpected(include.error());
  if (*include) out.push_back(std::move(**include));
  auto kept = split_globs(scope, out);
  if (!kept) return std::unexpected(kept.error());
  if (!kept->empty()) out.push_back(ScopePattern{*kept, false});
  if (!scope.hidden.value_or(false)) hidden_paths(ctx, *kept, entries, out);
  // The matchers are dropped again; compiling serves only to turn a bad pattern into an error for
  // the caller.
  for (const ScopePattern& p : out) {
    auto m = compile_scope_pattern(p);
    if (!m) return std::unexpected(m.error());
  }
  return out;
}

std::string result_in_scope(const quarn_search::FileItem& item, const quarn_search::FilePicker& picker,
                            std::string_view scope_prefix) {
  std::string path;
  quarn_search::simd_path::rebuild_into(item.path, picker.sync().view_for(item), path);
  if (auto rest = strip_scope_prefix(scope_prefix, path)) return std::string(*rest);
  // A path that does not start with the prefix is logged and returned below the picker's base
  // path, so the result is still shown.
  QLOG_ERROR("quarn_mcp::output", "Search result outside the session scope", {{"path", path}});
  return common::utf8::to_lossy((fs::path(picker.base_path()) / path).string());
}

// Wraps each special character in a class of its own: "a[1].txt" becomes "a[[]1[]].txt". All of
// them are ASCII, so multi-byte UTF-8 characters pass through unchanged.
std::string escape_glob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '*': case '?': case '[': case ']': case '\\': case '{': case '}': case ',':
        out.push_back('[');
        out.push_back(c);
        out.push_back(']');
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string join_alternatives(std::span<const std::string> parts) {
  if (parts.size() == 1) return parts[0];
  std::string out = "{";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out.append(parts[i]);
  }
  out.push_back('}');
  return out;
}

std::expected<GlobMatcher, RpcError> compile_scope_glob(std::string_view pattern) {
  auto m = GlobMatcher::compile(pattern, quarn_search::glob::glob_set_options());
  if (!m) return std::unexpected(invalid(fmt::format("Invalid glob: {}", m.error().message())));
  return std::move(*m);
}

std::string narrow_trailing_globstar(std::string_view pattern) {
  std::string out(pattern);
  if (pattern.size() >= 3 && pattern.ends_with("/**")) out.append("/?*");
  return out;
}

std::expected<std::string, RpcError> relative_to_session_root(std::string_view path, std::string_view session_root) {
  // The comparison by text comes first and touches no file; the file system is asked only when the
  // path is spelled differently from the root, for example through a symbolic link.
  if (auto rest = below(path, session_root)) return std::move(*rest);
  const RpcError outside = invalid("path must be inside the indexed checkout");
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  fs::path p(trimmed);
  fs::path tail;
  for (;;) {
    std::error_code ec;
    // Fails for a path that does not exist, so the loop moves up to the nearest existing ancestor
    // and collects the names below it in `tail`. If "/link" leads to the root and "new" is
    // missing, "/link/new/x" stops at "/link" and returns "new/x".
    const fs::path canonical = fs::canonical(p, ec);
    if (!ec) {
      std::error_code rec;
      fs::path root = fs::canonical(fs::path(session_root), rec);
      if (rec) root = fs::path(session_root);
      auto rest = below(canonical.string(), root.string());
      if (!rest) return std::unexpected(outside);
      std::string out = *rest;
      const std::string t = tail.string();
      if (!t.empty()) {
        if (!out.empty()) out.push_back('/');
        out.append(t);
      }
      return out;
    }
    const fs::path parent = p.parent_path();
    // The top has no other parent, so the walk ends here instead of looping.
    if (parent == p || p.empty()) return std::unexpected(outside);
    // Appending an empty path would leave a trailing "/", hence the separate case for the first
    // name.
    tail = tail.empty() ? p.filename() : p.filename() / tail;
    p = parent;
  }
}

// The prefix ends with "/" unless it is empty, so "app/" does not match "application/x"; the scope
// directory itself leaves empty text.
std::optional<std::string_view> strip_scope_prefix(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return path;
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

bool glob_reaches_hidden_dir(std::span<const std::string_view> pattern_segments,
                             std::span<const std::string_view> dir_segments) {
  const std::size_t pn = pattern_segments.size(), dn = dir_segments.size();
  if (pn == 0 || dn == 0) return false;
  // Segment matchers, compiled once; a segment that does not compile matches nothing.
  std::vector<std::optional<GlobMatcher>> seg(pn);
  for (std::size_t i = 0; i < pn; ++i)
    if (pattern_segments[i] != "**") {
      auto m = GlobMatcher::compile(pattern_segments[i], quarn_search::glob::glob_set_options());
      if (m) seg[i] = std::move(*m);
    }
  auto names_inside = [&](std::size_t after) {
    for (std::size_t i = after; i < pn; ++i)
      if (pattern_segments[i] != "**") return true;
    return false;
  };
  // visited[pi * dn + di]: the state (pattern segment pi aligned with directory segment di) was tried.
  std::vector<char> visited(pn * dn, 0);
  auto reach = [&](auto& self, std::size_t pi, std::size_t di) -> bool {
    if (pi == pn) return false;
    char& v = visited[pi * dn + di];
    if (v) return false;
    v = 1;
    if (pattern_segments[pi] == "**") {
      // "**" first stands for no directory, then for one more. It may not take the last one, so a
      // hidden directory has to be matched by a segment of its own.
      if (self(self, pi + 1, di)) return true;
      return di + 1 < dn && self(self, pi, di + 1);
    }
    if (!seg[pi] || !seg[pi]->matches(dir_segments[di])) return false;
    if (di + 1 == dn) return pattern_segments[pi].starts_with(".") && names_inside(pi + 1);
    return self(self, pi + 1, di + 1);
  };
  return reach(reach, 0, 0);
}

}  // namespace scope

namespace answer {

nlohmann::ordered_json text_result(std::string text, bool definitions_fallback) {
  if (definitions_fallback) {
    // The fallback wording depends on this exact text, which callers pass for an empty result.
    if (text == "0 matches.")
      text = "No matching definitions or other matches found.";
    else
      text = "No matching definitions found. Showing other matches:\n" + text;
  }
  nlohmann::ordered_json r;
  r["content"] = nlohmann::ordered_json::array({{{"type", "text"}, {"text", std::move(text)}}});
  return r;
}

nlohmann::ordered_json attach_notice(nlohmann::ordered_json result, const std::optional<std::string>& notice) {
  if (!notice) return result;
  auto it = result.find("content");
  if (it == result.end() || !it->is_array() || it->empty()) return result;
  auto& first = (*it)[0];
  // A result of another shape is returned unchanged, without the notice, rather than treated as an
  // error.
  if (!first.is_object() || first.value("type", "") != "text" || !first.contains("text") || !first["text"].is_string())
    return result;
  first["text"] = *notice + "\n" + first["text"].get<std::string>();
  return result;
}

}  // namespace answer

}  // namespace quarn_mcp::tools
