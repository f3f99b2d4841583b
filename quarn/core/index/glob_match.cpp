/*
 * Sorts glob patterns into the native or the glob-set route, compiles them and matches relative
 * paths against them. `needs_generic_matcher` decides the route for both ways of matching:
 * compiling once with `compile_globs` and then testing paths, or compiling and testing in one call
 * with `match_paths`. When the engine refuses a glob-set constraint, `compile_union` splits its
 * brace group into plain paths and a smaller remaining pattern. Not wrappers are looked through
 * but not applied, so results are those of the bare pattern and the caller does the negating.
 */
#include "quarn/core/index/glob_match.h"

#include <string>

#include "quarn/core/log/logger.h"
#include "quarn/core/pool/search_blocks.h"

namespace quarn_search::glob {

namespace {

bool has_class_of_special(std::string_view p) {
  // Looks for a one-character class such as "[{]" or "[,]"; writing the bound as `i + 2 < size`
  // keeps patterns shorter than three bytes from wrapping around.
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] == '[' && p[i + 2] == ']') {
      const char c = p[i + 1];
      if (c == '\\' || c == '{' || c == '}' || c == ',') return true;
    }
  }
  return false;
}

bool has_globstar_component(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "**") return true;
    i = j + 1;
  }
  return false;
}

// A glob-set pattern the engine refused, as plain-path sets and one pattern of the other alternatives.
std::optional<GlobPattern> compile_union(std::string_view pattern) {
  if (pattern.find('/') == std::string_view::npos) return std::nullopt;
  const auto alternatives = top_level_alternatives(pattern);
  if (!alternatives) return std::nullopt;
  auto plain = std::make_shared<glob::PlainPaths>();
  std::vector<std::string_view> rest;
  for (std::string_view a : *alternatives)
    if (!plain->add(a)) rest.push_back(a);
  // Without a plain alternative the remaining pattern would be the refused group again, so there
  // is nothing to gain from a union.
  if (plain->empty()) return std::nullopt;
  GlobPattern::Union u{std::move(plain), nullptr};
  if (!rest.empty()) {
    std::string text;
    if (rest.size() == 1) {
      text.assign(rest[0]);
    } else {
      text = "{";
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i) text.push_back(',');
        text.append(rest[i]);
      }
      text.push_back('}');
    }
    auto m = glob::GlobMatcher::compile(text, glob::glob_set_options());
    // One failing part fails the whole pattern, as a union without it would silently miss paths.
    if (!m) return std::nullopt;
    u.rest = std::make_unique<glob::GlobMatcher>(std::move(*m));
  }
  return GlobPattern{std::move(u)};
}

bool union_matches(const GlobPattern::Union& u, std::string_view path) {
  return u.plain->matches(path) || (u.rest && u.rest->matches(path));
}

}  // namespace

// The result points into `c` and says nothing about how many Not wrappers were passed.
const Constraint::Glob* glob_of(const Constraint& c) {
  const Constraint* cur = &c;
  while (const auto* n = std::get_if<Constraint::Not>(&cur->value)) cur = &n->inner();
  return std::get_if<Constraint::Glob>(&cur->value);
}

bool needs_generic_matcher(std::string_view p) {
  const bool slash = p.find('/') != std::string_view::npos;
  if (slash && p.find('{') != std::string_view::npos) return true;
  if (slash && !has_globstar_component(p)) return true;
  return has_class_of_special(p);
}

std::optional<glob::GlobMatcher> build_matcher(std::string_view pattern) {
  std::string text;
  if (pattern.find('/') == std::string_view::npos) text = "**/";
  text.append(pattern);
  auto m = glob::GlobMatcher::compile(text, glob::glob_set_options());
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::optional<GlobPattern> compile_glob(std::string_view pattern) {
  if (needs_generic_matcher(pattern)) {
    auto m = build_matcher(pattern);
    if (!m) return std::nullopt;
    return GlobPattern{GlobPattern::Generic{std::make_unique<glob::GlobMatcher>(std::move(*m))}};
  }
  auto m = glob::GlobMatcher::compile(pattern, glob::native_options());
  if (!m) return std::nullopt;
  return GlobPattern{GlobPattern::Native{std::move(*m)}};
}

std::optional<GlobPattern> compile_glob_constraint(std::string_view pattern) {
  if (auto p = compile_glob(pattern)) return p;
  // Unions exist for the glob-set route only; a refused native pattern stays refused.
  if (!needs_generic_matcher(pattern)) return std::nullopt;
  return compile_union(pattern);
}

// A pattern that fails keeps its slot as nullopt, so entry k belongs to the k-th Glob constraint,
// not to constraints[k].
std::vector<std::optional<GlobPattern>> compile_globs(std::span<const Constraint> constraints) {
  std::vector<std::optional<GlobPattern>> out;
  for (const Constraint& c : constraints)
    if (const auto* g = glob_of(c)) out.push_back(compile_glob_constraint(g->text));
  return out;
}

bool match_one(const GlobPattern& pattern, std::string_view path) {
  if (const auto* n = std::get_if<GlobPattern::Native>(&pattern.value)) return n->matcher.matches(path);
  if (const auto* u = std::get_if<GlobPattern::Union>(&pattern.value)) return union_matches(*u, path);
  return std::get<GlobPattern::Generic>(pattern.value).matcher->matches(path);
}

std::vector<MatchFlags> match_paths(std::span<const Constraint> constraints, std::span<const std::string_view> paths,
                                    ThreadPool* pool) {
  std::vector<MatchFlags> out;
  const std::size_t n = paths.size();
  for (const Constraint& c : constraints) {
    const auto* g = glob_of(c);
    if (!g) continue;
    MatchFlags flags;
    if (needs_generic_matcher(g->text)) {
      auto m = build_matcher(g->text);
      // The union is built only after the engine has refused the pattern, in the same order as
      // `compile_glob_constraint`, so both ways of matching agree.
      const std::optional<GlobPattern> u = m ? std::nullopt : compile_union(g->text);
      if (!m && !u) {
        flags.assign(n, 0);
      } else {
        const auto* group = u ? &std::get<GlobPattern::Union>(u->value) : nullptr;
        flags.reserve(n);
        ThreadPool& p = pool ? *pool : parallelism::search_pool();
        parallelism::SearchBlocks::extend_in(
            p, n, parallelism::kGlobMatchLimits, flags, parallelism::no_scratch,
            [&](parallelism::NoScratch&, std::size_t begin, std::size_t end, MatchFlags& o) {
              for (std::size_t i = begin; i < end; ++i)
                o.push_back((group ? union_matches(*group, paths[i]) : m->matches(paths[i])) ? 1 : 0);
            });
      }
    } else {
      flags.assign(n, 0);
      auto m = glob::GlobMatcher::compile(g->text, glob::native_options());
      if (m) {
        std::vector<std::uint32_t> hits;
        const auto r = m->match_batch(paths, hits);
        if (r == glob::BatchResult::Matched || r == glob::BatchResult::NoMatch)
          for (std::uint32_t i : hits)
            if (i < n) flags[i] = 1;
      }
    }
    out.push_back(std::move(flags));
  }
  return out;
}

void filter_paths_by_pattern(const GlobPattern& pattern, std::span<const std::string_view> paths,
                             std::vector<std::uint32_t>& out) {
  if (const auto* nat = std::get_if<GlobPattern::Native>(&pattern.value)) {
    // Hits are collected apart from `out`, so a batch that fails leaves no partial result there
    // before the path-by-path loop starts over.
    std::vector<std::uint32_t> hits;
    const auto r = nat->matcher.match_batch(paths, hits);
    if (r == glob::BatchResult::Matched || r == glob::BatchResult::NoMatch) {
      out.insert(out.end(), hits.begin(), hits.end());
      return;
    }
    QLOG_WARN("quarn_search::index::constraints", "Glob batch match failed; matching each path by itself",
              {{"e", glob::batch_result_name(r)}});
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (nat->matcher.matches(paths[i])) out.push_back(static_cast<std::uint32_t>(i));
    return;
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (match_one(pattern, paths[i])) out.push_back(static_cast<std::uint32_t>(i));
}

}  // namespace quarn_search::glob
