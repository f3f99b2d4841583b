/*
 * Turns one fuzzy match into a scored result by adding bonuses and penalties to the match score.
 * make_query_view runs first and settles what score_impl then reads for each file: the first text,
 * the flags, the history entry and the current directory. Both public scoring functions are one
 * template with the distance terms off or on. The path text is rebuilt only when a term asks for
 * it, and ScoreBuffers carries the name matcher and the last distance from file to file.
 */
#include "quarn/core/score/file_scorer.h"

#include <algorithm>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/fuzzy/fuzzy.h"

namespace quarn_search::score {

namespace {

unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Counts equal bytes from the end, folding ASCII letters only. "lib/Main.rs" and "app/main.RS"
// share "/main.rs", so the result is 8.
std::size_t common_suffix_ignore_ascii_case(std::string_view a, std::string_view b) {
  std::size_t k = 0;
  while (k < a.size() && k < b.size() && ascii_lower(a[a.size() - 1 - k]) == ascii_lower(b[b.size() - 1 - k])) ++k;
  return k;
}

struct NameMatch {
  bool matched = false;
  bool exact = false;
  std::uint32_t score = 0;
};

// A Multi kind fails as soon as a plain sub-kind misses or a negated one hits. Scores add up under
// a cap of 65535, and one exact sub-kind makes the result exact. An Empty kind matches with score
// 0, which later scales the name bonus to 0.
NameMatch match_name(fuzzy::Matcher& m, std::string_view name) {
  NameMatch r;
  switch (m.kind.tag()) {
    case fuzzy::KindTag::Empty:
      r.matched = true;
      return r;
    case fuzzy::KindTag::Multi: {
      std::uint32_t sum = 0;
      for (auto& sub : m.kind.multi()->kinds) {
        const auto one = fuzzy::match_one(sub, name, 0);
        if (sub.negated) {
          if (one) return {};
          continue;
        }
        if (!one) return {};
        sum = std::min<std::uint32_t>(sum + one->score, 65535);
        r.exact |= one->exact;
      }
      r.matched = true;
      r.score = sum;
      return r;
    }
    default: {
      const auto one = fuzzy::match_one(*m.kind.single(), name, 0);
      if (!one) return {};
      return {true, one->exact, one->score};
    }
  }
}

template <bool kWithDistance>
FileResult score_impl(const QueryView& view, ScoreBuffers& buf, const fuzzy::Match& match, const FileItem& file,
                      PathStoreView store) {
  Score s;
  const std::int32_t base = match.score;
  s.base_score = base;
  if (!view.exclude_frecency)
    s.frecency_boost = frecency_boost(base, std::int32_t{file.access_frecency} + file.modification_frecency);
  if (file.git_status && (*file.git_status & kDirtyGitBits)) s.git_status_boost = base * 15 / 100;
  s.git_recency_boost = file.git_recency;

  const std::uint16_t L = static_cast<std::uint16_t>(view.first_part.size());
  const std::uint16_t lead = static_cast<std::uint16_t>(L - 1);
  // The start is estimated from the last matched column as if the text had matched without gaps,
  // and stops at 0 instead of wrapping. For "main" in "src/main.rs" the end column is 7 and lead
  // is 3, so the start is 4, where the name begins.
  const std::uint16_t match_start = match.end_column < lead ? 0 : static_cast<std::uint16_t>(match.end_column - lead);
  const std::uint16_t name_start = file.path.name_start;
  // Match columns count from the end of the scope prefix, name_start from the full path. With a
  // 4-byte prefix and name_start 10, the name begins at column 6.
  const std::uint16_t name_offset =
      name_start > view.scope_prefix_len ? static_cast<std::uint16_t>(name_start - view.scope_prefix_len) : 0;
  const bool in_name = match_start >= name_offset;
  const std::size_t name_len = file.path.len > name_start ? file.path.len - name_start : 0;
  const bool exact_candidate = in_name && view.first_part.size() == name_len;
  const bool rematch = !in_name && view.rematch_file_name;
  const bool special_candidate = !in_name && name_len >= 5 && name_len <= 11;

  std::string_view path;
  bool have_path = false;
  // The view points into buf.path_buf, so it holds only until the same buffers score another file.
  auto rel_path = [&]() {
    if (!have_path) {
      path = simd_path::rebuild(file.path, store, buf.path_buf);
      have_path = true;
    }
    return path;
  };
  std::string_view name;
  if ((exact_candidate || rematch || special_candidate) && name_len > 0) name = rel_path().substr(name_start);

  NameMatch re;
  if (rematch && !name.empty()) {
    // The matcher is bound to this view's first text, as the cached distance is to its current
    // directory, so a ScoreBuffers must not be carried over to another QueryView.
    if (!buf.name_matcher) buf.name_matcher = part_matcher(view.first_part, view.config);
    re = match_name(*buf.name_matcher, name);
  }
  const bool name_matched = in_name || re.matched;
  const bool exact_name = re.exact || (exact_candidate && common::utf8::ascii_iequals(name, view.first_part));

  if (exact_name) {
    s.filename_bonus = 2 * (base / 5);
  } else if (name_matched) {
    std::int32_t bonus = std::min(base / 6, 30);
    if (!in_name) {
      // A re-matched name earns a share of the bonus, measured against 16 points per byte of the
      // text. Bonus 30, L 4 and score 48 give 30 * 48 / 64 = 22.
      const std::uint32_t full = 16u * L;
      bonus = full == 0 ? 0
                        : static_cast<std::int32_t>(static_cast<std::uint32_t>(bonus) * std::min(re.score, full) / full);
    }
    s.filename_bonus = bonus;
  } else if (special_candidate && is_special_filename(name)) {
    s.filename_bonus = s.special_filename_bonus = base / 20;
  }

  if (view.entry && view.entry_path) {
    const std::string_view entry = *view.entry_path;
    const std::string_view p = rel_path();
    if (entry.size() >= p.size()) {
      const std::size_t start = entry.size() - p.size();
      // The shared tail must not begin inside a multi-byte character; the first test keeps an
      // empty path from reading past the end of entry.
      const bool boundary = start == entry.size() || (static_cast<unsigned char>(entry[start]) & 0xC0) != 0x80;
      if (boundary && entry.substr(start) == p) {
        std::uint64_t boost;
        // With min_combo_count 3 and multiplier 100, a count of 2 gives 2 * 5 = 10 and a count of
        // 3 gives 300.
        if (view.min_combo_count == 0) boost = 1000;
        else if (view.entry->count >= view.min_combo_count)
          boost = std::uint64_t{view.entry->count} * view.combo_boost_multiplier;
        else boost = std::uint64_t{view.entry->count} * 5;
        s.combo_match_boost = static_cast<std::int32_t>(std::min<std::uint64_t>(boost, 0x7FFFFFFF));
      }
    }
  }

  if (view.path_like && view.first_part.size() > 10) {
    const std::size_t k = common_suffix_ignore_ascii_case(rel_path(), view.first_part);
    // With base 200, 15 equal bytes of a 20-byte text give 75 percent and a bonus of 150; 11 of 40
    // give 27 percent and no bonus.
    if (k > 10) {
      const std::uint32_t pct = static_cast<std::uint32_t>(k * 100 / view.first_part.size());
      if (pct >= 30) s.path_alignment_bonus = static_cast<std::int32_t>(pct * static_cast<std::uint32_t>(base) / 100);
    }
  }

  if constexpr (kWithDistance) {
    if (view.current_dir) {
      const std::uint32_t dir = file.parent_dir;
      // The distance depends only on the parent directory, so it is reused while that stays the
      // same.
      if (buf.distance_valid && buf.distance_dir == dir && dir != kNoParentDir) {
        s.distance_penalty = buf.distance_penalty;
      } else {
        s.distance_penalty = directory_distance_penalty(view.current_dir->components, rel_path().substr(0, name_start));
        buf.distance_valid = true;
        buf.distance_dir = dir;
        buf.distance_penalty = s.distance_penalty;
      }
    }
    if (view.current_file && rel_path() == *view.current_file) s.current_file_penalty = -(base / 4);
  }

  std::int32_t total = base + s.frecency_boost + s.git_status_boost + s.git_recency_boost;
  // The combo boost alone can reach the int32 maximum, so plain additions could overflow from here
  // on.
  if constexpr (kWithDistance) total = saturating_add(total, s.distance_penalty);
  total = saturating_add(total, s.filename_bonus);
  if constexpr (kWithDistance) total = saturating_add(total, s.current_file_penalty);
  total = saturating_add(total, s.combo_match_boost);
  total = saturating_add(total, s.path_alignment_bonus);
  s.total = total;

  s.exact_match = exact_name || match.exact;
  s.match_type = exact_name     ? match_type::kExactFilename
                 : name_matched ? match_type::kFuzzyFilename
                 : match.exact  ? match_type::kExactPath
                                : match_type::kFuzzyPath;
  return {&file, s};
}

}  // namespace

CurrentDir current_dir_of(std::string_view current_file) {
  CurrentDir d;
  for (const common::path::Component& c : common::path::components(current_file)) d.components.emplace_back(c.text);
  if (!d.components.empty()) d.components.pop_back();
  return d;
}

// first_part and entry refer to the caller's text and to ctx, so both must outlive the view.
QueryView make_query_view(const ScoreContext& ctx, std::span<const std::string_view> fuzzy_texts,
                          std::uint16_t scope_prefix_len, const fuzzy::MatcherConfig& config, std::size_t match_count) {
  QueryView v;
  if (!fuzzy_texts.empty()) v.first_part = fuzzy_texts.front();
  v.path_like = std::any_of(fuzzy_texts.begin(), fuzzy_texts.end(),
                            [](std::string_view t) { return t.find('/') != std::string_view::npos; });
  v.rematch_file_name = !v.path_like && match_count <= kRematchMaxMatches;
  v.scope_prefix_len = scope_prefix_len;
  v.config = config;
  if (ctx.last_query_entry) {
    v.entry = &*ctx.last_query_entry;
    v.entry_path = common::utf8::to_lossy(ctx.last_query_entry->file_path);
  }
  if (ctx.current_file) {
    v.current_file = *ctx.current_file;
    v.current_dir = current_dir_of(*ctx.current_file);
  }
  v.combo_boost_multiplier = ctx.combo_boost_multiplier;
  v.min_combo_count = ctx.min_combo_count;
  v.exclude_frecency = ctx.exclude_frecency;
  return v;
}

FileResult score_file(const QueryView& view, ScoreBuffers& buffers, const fuzzy::Match& match, const FileItem& file,
                      PathStoreView store) {
  return score_impl<false>(view, buffers, match, file, store);
}

FileResult score_file_with_distance(const QueryView& view, ScoreBuffers& buffers, const fuzzy::Match& match,
                                    const FileItem& file, PathStoreView store) {
  return score_impl<true>(view, buffers, match, file, store);
}

// Only steps up from the current directory count; a deeper candidate costs nothing. From
// src/core/score to src/core/index two components agree, giving -(3 - 2) = -1.
std::int32_t directory_distance_penalty(std::span<const std::string> current, std::string_view candidate_dir) {
  common::path::Components cand(candidate_dir);
  std::size_t s = 0;
  while (s < current.size()) {
    const auto c = cand.next();
    if (!c || c->text != current[s]) break;
    ++s;
  }
  return -static_cast<std::int32_t>(std::min<std::size_t>(current.size() - s, kMaxDistancePenalty));
}

bool is_special_filename(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "mod.rs",    "lib.rs",    "main.c",    "main.rs",   "main.go",   "main.rb",     "index.js",    "index.ts",
      "index.rb",  "index.jsx", "index.tsx", "index.mjs", "index.cjs", "index.vue", "index.php", "__init__.py",
      "__main__.py"};
  // The bounds are the shortest and longest lengths in kNames. A name outside them needs both
  // these bounds and the special_candidate range in score_impl widened.
  if (name.size() < 6 || name.size() > 11) return false;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace quarn_search::score
