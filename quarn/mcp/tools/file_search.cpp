#include "quarn/mcp/tools/file_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/utf8/utf8.h"
#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/picker_search.h"
#include "quarn/core/pool/parallelism.h"
#include "quarn/core/pool/search_blocks.h"
#include "quarn/query-parser/config.h"
#include "quarn/query-parser/parser.h"

namespace quarn_mcp::tools::file_search {

namespace qp = quarn_query_parser;
using quarn_search::FileItem;
using quarn_search::FilePicker;

namespace {

constexpr std::int64_t kRegexMaxMemory = 64 << 20;
constexpr quarn_search::parallelism::BlockLimits kFilterLimits{0, 2048, 16384};

RpcError invalid(std::string message) { return RpcError{kInvalidParams, std::move(message)}; }

constexpr unsigned char fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c == '-') return '_';
  return c;
}

bool fold_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool fold_starts(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && fold_eq(text.substr(0, prefix.size()), prefix);
}

// The "worse" order: the front of a heap under it is the worst kept candidate.
struct WorseFirst {
  bool operator()(const FindCandidate& a, const FindCandidate& b) const { return better(a, b); }
};

re2::RE2::Options regex_options(bool case_sensitive) {
  re2::RE2::Options o;
  o.set_case_sensitive(case_sensitive);
  o.set_log_errors(false);
  o.set_max_mem(kRegexMaxMemory);
  return o;
}

std::expected<std::unique_ptr<re2::RE2>, RpcError> compile_regex(const std::string& pattern, bool case_sensitive) {
  auto re = std::make_unique<re2::RE2>(pattern, regex_options(case_sensitive));
  if (!re->ok()) return std::unexpected(invalid(fmt::format("Invalid path regex: {}", re->error())));
  return re;
}

// Whether a query expression can match some indexed path: the fuzzy-mode expression, and a regex-mode
// query without any character the expression syntax gives a meaning to, match one path character for
// each query character, and no indexed path is longer than kMaxPathBytes bytes. Any other regex-mode
// query, and a query that is not UTF-8, is left to the expression compiler.
bool fits_a_path(FilePatternMode mode, std::string_view query) {
  if (query.size() <= quarn_search::kMaxPathBytes || !common::utf8::is_valid(query)) return true;
  if (mode == FilePatternMode::Glob) return true;
  if (mode == FilePatternMode::Regex && query.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos) return true;
  const std::size_t continuation = static_cast<std::size_t>(std::count_if(
      query.begin(), query.end(), [](char ch) { return common::utf8::is_continuation(static_cast<unsigned char>(ch)); }));
  return query.size() - continuation <= quarn_search::kMaxPathBytes;
}

// The fuzzy-mode query expression: pieces between "-" and "_" escaped and joined by "[-_]".
std::string fuzzy_expression(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i == query.size() || query[i] == '-' || query[i] == '_') {
      if (start) out.append("[-_]");
      out.append(re2::RE2::QuoteMeta(re2::StringPiece(query.data() + start, i - start)));
      start = i + 1;
      if (i == query.size()) break;
    }
  }
  return out;
}

// A path rebuilt from its chunks: into a fixed buffer (the common case), or a string past its size.
struct PathBuffer {
  std::unique_ptr<std::array<char, quarn_search::kMaxPathBytes>> fixed =
      std::make_unique<std::array<char, quarn_search::kMaxPathBytes>>();
  std::string long_path;
  std::string_view rebuild(const FileItem& f, const quarn_search::IndexSnapshot& s) {
    if (f.path.len <= fixed->size()) return quarn_search::simd_path::rebuild(f.path, s.view_for(f), *fixed);
    quarn_search::simd_path::rebuild_into(f.path, s.view_for(f), long_path);
    return long_path;
  }
};

struct BlockOut {
  std::size_t count = 0;
  std::vector<FindCandidate> heap;
};

struct FilterOutcome {
  std::size_t total = 0;
  std::vector<std::string> page;
};

// The scope's default exclusion of hidden paths: some component starts with ".".
bool is_hidden_exclusion(const ScopePattern& p) {
  return p.negated && p.alternatives == std::vector<std::string>{"**/.*", "**/.*/**"};
}

bool has_hidden_component(std::string_view path) {
  // Dots are rarer than slashes in paths: look for them and test what precedes.
  for (std::size_t at = path.find('.'); at != std::string_view::npos; at = path.find('.', at + 1))
    if (at == 0 || path[at - 1] == '/') return true;
  return false;
}

bool is_ascii(std::string_view text) {
  unsigned char high = 0;
  for (char ch : text) high |= static_cast<unsigned char>(ch);
  return high < 0x80;
}

constexpr std::array<unsigned char, 256> kFolded = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = fold(static_cast<unsigned char>(c));
  return t;
}();

// The fuzzy-mode expression as a byte test: an ASCII query in an ASCII path matches where the expression
// does (letters without case, "-" and "_" alike). Case folding reaches beyond ASCII ("k" also matches the
// Kelvin sign), so a path or query with other bytes is left to the compiled expression.
class FuzzyLiteral {
 public:
  explicit FuzzyLiteral(std::string_view query) : ascii_(is_ascii(query)) {
    folded_.reserve(query.size());
    for (char ch : query) folded_.push_back(kFolded[static_cast<unsigned char>(ch)]);
    if (!folded_.empty()) {
      first_ = {folded_[0], folded_[0]};
      for (int c = 0; c < 128; ++c)
        if (kFolded[c] == folded_[0] && c != folded_[0]) first_[1] = static_cast<unsigned char>(c);
    }
  }
  bool ascii() const { return ascii_; }
  // Whether `path` holds the query, as far as its ASCII bytes tell: an occurrence found is one of the
  // expression too; none found is only decisive in an ASCII path.
  bool found_in(std::string_view path) const {
    const std::size_t m = folded_.size();
    if (m == 0) return true;
    if (path.size() < m) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    const std::size_t starts = path.size() - m + 1;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight start positions at a time: the bytes that fold to the query's first byte (either case of a
      // letter, "-" or "_"), flagged by the zero-byte trick (which may flag more, never fewer).
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
      const std::uint64_t a = kOnes * first_[0], b = kOnes * first_[1];
      auto zeros = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
      for (; i + 8 <= starts; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        for (std::uint64_t hits = zeros(word ^ a) | zeros(word ^ b); hits; hits &= hits - 1)
          if (equal_at(p + i + static_cast<std::size_t>(std::countr_zero(hits) >> 3))) return true;
      }
    }
    for (; i < starts; ++i)
      if (equal_at(p + i)) return true;
    return false;
  }

 private:
  bool equal_at(const unsigned char* at) const {
    for (std::size_t k = 0; k < folded_.size(); ++k)
      if (kFolded[at[k]] != folded_[k]) return false;
    return true;
  }

  std::basic_string<unsigned char> folded_;
  std::array<unsigned char, 2> first_{};
  bool ascii_;
};

struct FilterSetup {
  FilePatternMode mode;
  std::string_view query;
  std::unique_ptr<re2::RE2> expression;
  std::optional<FuzzyLiteral> literal;  // fuzzy mode: the expression's byte test
  std::vector<std::unique_ptr<re2::RE2>> filters;
  bool skip_hidden = false;  // the hidden exclusion, tested without its globs
  std::vector<scope::ScopeMatcher> matchers;

  bool expression_matches(std::string_view path) const {
    if (!expression) return true;
    if (literal && literal->ascii()) {
      if (literal->found_in(path)) return true;
      if (is_ascii(path)) return false;
    }
    return re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *expression);
  }
};

FilterOutcome scan_files(const FilePicker& picker, std::string_view prefix, const FilterSetup& setup,
                         std::uint64_t offset, std::size_t page, quarn_search::ThreadPool& pool) {
  const quarn_search::IndexSnapshot& s = picker.sync();
  const std::size_t n = s.files->len();
  const std::size_t bound =
      offset > std::numeric_limits<std::size_t>::max() - page ? std::numeric_limits<std::size_t>::max()
                                                               : static_cast<std::size_t>(offset) + page;
  const bool keys = setup.mode == FilePatternMode::Fuzzy;
  std::vector<BlockOut> blocks;
  // As many workers as the fuzzy search takes: the processors this process may run on.
  quarn_search::parallelism::BlockLimits limits = kFilterLimits;
  limits.thread_cap = quarn_search::file_picker::worker_count(0);
  quarn_search::parallelism::SearchBlocks::extend_in(
      pool, n, limits, blocks, [] { return PathBuffer(); },
      [&](PathBuffer& buf, std::size_t begin, std::size_t end, std::vector<BlockOut>& out) {
        BlockOut block;
        for (std::size_t i = begin; i < end; ++i) {
          const FileItem& f = s.files->get(i);
          if (f.is_deleted()) continue;
          const auto rest = scope::strip_scope_prefix(prefix, buf.rebuild(f, s));
          if (!rest) continue;
          const std::string_view path = *rest;
          if (!setup.expression_matches(path)) continue;
          if (setup.skip_hidden && has_hidden_component(path)) continue;
          const re2::StringPiece piece(path.data(), path.size());
          bool pass = true;
          for (const auto& re : setup.filters)
            if (!re2::RE2::PartialMatch(piece, *re)) {
              pass = false;
              break;
            }
          if (!pass) continue;
          for (const scope::ScopeMatcher& m : setup.matchers)
            if (m.matches(path) == m.negated()) {
              pass = false;
              break;
            }
          if (!pass) continue;
          ++block.count;
          FindCandidate c;
          if (keys) {
            c = make_candidate(setup.query, std::string(path),
                               static_cast<std::int32_t>(f.access_frecency) + f.modification_frecency);
          } else {
            c.path.assign(path);
          }
          push_candidate(block.heap, std::move(c), bound);
        }
        if (block.count) out.push_back(std::move(block));
      });

  FilterOutcome outcome;
  std::vector<FindCandidate> heap;
  for (BlockOut& b : blocks) {
    outcome.total += b.count;
    for (FindCandidate& c : b.heap) push_candidate(heap, std::move(c), bound);
  }
  std::sort(heap.begin(), heap.end(), better);
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(offset, heap.size()));
       i < heap.size() && outcome.page.size() < page; ++i)
    outcome.page.push_back(std::move(heap[i].path));
  return outcome;
}

}  // namespace

std::string row_labels(const FileItem& f) {
  const int frecency = static_cast<int>(f.access_frecency) + f.modification_frecency;
  const char* heat = frecency >= 100 ? "hot" : frecency >= 50 ? "warm" : frecency >= 10 ? "frequent" : nullptr;
  const char* git = nullptr;
  if (f.git_status) {
    static constexpr std::pair<std::uint32_t, const char*> kBits[] = {
        {0x80, "untracked"},   {0x100, "modified"},        {0x200, "deleted"},        {0x800, "renamed"},
        {0x1, "staged_new"},   {0x2, "staged_modified"},   {0x4, "staged_deleted"},   {0x4000, "ignored"}};
    for (const auto& [bit, name] : kBits)
      if (*f.git_status & bit) {
        git = name;
        break;
      }
  }
  if (heat && git) return fmt::format(" - {} git:{}", heat, git);
  if (heat) return fmt::format(" - {}", heat);
  if (git) return fmt::format(" git:{}", git);
  return {};
}

namespace {

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && common::utf8::white_space_length_at(text, i)) i += common::utf8::white_space_length_at(text, i);
    const std::size_t start = i;
    while (i < text.size() && !common::utf8::white_space_length_at(text, i)) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::expected<std::string, RpcError> new_cursor(CursorStore& cursors, std::uint64_t offset) {
  std::lock_guard lock(cursors.mutex());
  auto id = cursors.insert(cursor::offset_position(offset));
  if (!id) return std::unexpected(id.error());
  return "cursor: " + *id;
}

}  // namespace

std::size_t page_size(const std::optional<double>& max_results) {
  if (!max_results) return kDefaultPageSize;
  const double v = *max_results;
  if (!std::isfinite(v) || v <= 0) return kDefaultPageSize;
  const double r = std::round(v);
  if (r >= static_cast<double>(kMaxPageSize)) return kMaxPageSize;
  return std::max<std::size_t>(1, static_cast<std::size_t>(r));
}

bool better(const FindCandidate& a, const FindCandidate& b) {
  if (a.match_kind != b.match_kind) return a.match_kind < b.match_kind;
  if (a.case_miss != b.case_miss) return a.case_miss < b.case_miss;
  if (a.parent_miss != b.parent_miss) return a.parent_miss < b.parent_miss;
  if (a.depth != b.depth) return a.depth < b.depth;
  if (a.frecency != b.frecency) return a.frecency > b.frecency;
  return a.path < b.path;
}

FindCandidate make_candidate(std::string_view query, std::string path, std::int32_t frecency) {
  FindCandidate c;
  const std::string_view p = path;
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const std::string_view stem = name.substr(0, name.find('.'));
  if (fold_eq(name, query) || fold_eq(stem, query)) {
    c.match_kind = 0;
    std::string_view parent;
    if (slash != std::string_view::npos) {
      const std::string_view dir = p.substr(0, slash);
      const std::size_t s2 = dir.rfind('/');
      parent = s2 == std::string_view::npos ? dir : dir.substr(s2 + 1);
    }
    c.parent_miss = slash != std::string_view::npos && fold_eq(parent, stem) ? 0 : 1;
  } else {
    bool segment = false;
    std::size_t i = 0;
    while (!segment) {
      const std::size_t j = p.find('/', i);
      if (fold_eq(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i), query)) segment = true;
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    c.match_kind = segment ? 1 : (query.empty() || fold_starts(name, query)) ? 2 : 3;
  }
  const bool capital = std::any_of(query.begin(), query.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
  c.case_miss = capital && p.find(query) == std::string_view::npos ? 1 : 0;
  c.depth = static_cast<std::uint64_t>(std::count(p.begin(), p.end(), '/'));
  c.frecency = frecency;
  c.path = std::move(path);
  return c;
}

void push_candidate(std::vector<FindCandidate>& heap, FindCandidate candidate, std::size_t bound) {
  if (bound == 0) return;
  if (heap.size() < bound) {
    heap.push_back(std::move(candidate));
    std::push_heap(heap.begin(), heap.end(), WorseFirst{});
    return;
  }
  if (!better(candidate, heap.front())) return;
  std::pop_heap(heap.begin(), heap.end(), WorseFirst{});
  heap.back() = std::move(candidate);
  std::push_heap(heap.begin(), heap.end(), WorseFirst{});
}

std::expected<std::vector<std::unique_ptr<re2::RE2>>, RpcError> compile_path_filters(
    std::span<const std::string> filters) {
  std::vector<std::unique_ptr<re2::RE2>> out;
  for (const std::string& f : filters) {
    auto re = compile_regex(f, true);
    if (!re) return std::unexpected(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

std::expected<std::vector<scope::ScopeMatcher>, RpcError> compile_scope_matchers(
    std::span<const ScopePattern> patterns) {
  std::vector<scope::ScopeMatcher> out;
  for (const ScopePattern& p : patterns) {
    auto m = scope::compile_scope_pattern(p);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

ToolAnswer run_find_files(const IndexHandle& index, CursorStore& cursors, const FindFilesParams& params,
                          quarn_search::ThreadPool* pool, const std::atomic<bool>* cancelled) {
  const std::size_t page = page_size(params.max_results);
  std::uint64_t offset = 0;
  {
    FindFilesParams cleared = params;
    cleared.max_results.reset();
    cleared.cursor.reset();
    const std::string sig = cursor::signature(index.identity, "find", canonical_text(cleared));
    std::lock_guard lock(cursors.mutex());
    auto resumed = cursors.resume(sig, params.cursor);
    if (!resumed) return std::unexpected(resumed.error());
    if (*resumed) offset = cursor::position_offset(**resumed);
  }

  const RpcError no_picker{kInternalError, "File picker not initialized"};
  if (!index.picker) return std::unexpected(no_picker);
  auto guard = index.picker->picker.read();
  if (!guard) return std::unexpected(no_picker);
  const FilePicker& picker = *guard;
  quarn_search::ThreadPool& threads = pool ? *pool : quarn_search::parallelism::search_pool();
  const ScopeContext ctx{picker, index.scope_prefix, index.session_root, &threads};

  auto resolved = resolve_search_path(params.path, ctx);
  if (!resolved) return std::unexpected(resolved.error());
  const qp::QuarnQuery parsed = qp::parser::parse_query(qp::FileSearchConfig{}, params.query);
  std::optional<scope::PathEntry> entry;
  if (*resolved) entry = scope::PathEntry{(*resolved)->path, (*resolved)->anywhere};
  auto patterns = scope::build_search_scope(params.scope, ctx, entry);
  if (!patterns) return std::unexpected(patterns.error());
  if (*resolved) patterns->push_back(ScopePattern{(*resolved)->alternatives, false});
  const std::optional<std::string> notice = *resolved ? (*resolved)->notice : std::nullopt;

  const FilePatternMode mode = params.mode.value_or(FilePatternMode::Fuzzy);
  std::vector<std::string> lines;
  bool answered = false;

  if (mode != FilePatternMode::Fuzzy || !params.filters.empty() || parsed.constraints.empty()) {
    FilterSetup setup{mode, params.query, nullptr, {}, {}};
    auto filters = compile_path_filters(params.filters);
    if (!filters) return std::unexpected(filters.error());
    setup.filters = std::move(*filters);
    std::vector<ScopePattern> all = *patterns;
    // A query longer than any path matches none: neither compiled nor run against every path.
    const bool hopeless = !fits_a_path(mode, params.query);
    if (mode == FilePatternMode::Fuzzy && !params.query.empty() && !hopeless) {
      auto re = compile_regex(fuzzy_expression(params.query), false);
      if (!re) return std::unexpected(re.error());
      setup.expression = std::move(*re);
      setup.literal.emplace(params.query);
    } else if (mode == FilePatternMode::Regex && !params.query.empty() && !hopeless) {
      auto re = compile_regex(params.query, true);
      if (!re) return std::unexpected(re.error());
      setup.expression = std::move(*re);
    } else if (mode == FilePatternMode::Glob && !params.query.empty()) {
      std::string g = params.query.find('/') != std::string::npos ? params.query : "**/" + params.query;
      auto m = scope::compile_scope_glob(g);
      if (!m) return std::unexpected(m.error());
      all.push_back(ScopePattern{{std::move(g)}, false});
    }
    const auto hidden = std::find_if(all.begin(), all.end(), is_hidden_exclusion);
    if (hidden != all.end()) {
      all.erase(hidden);
      setup.skip_hidden = true;
    }
    auto matchers = compile_scope_matchers(all);
    if (!matchers) return std::unexpected(matchers.error());
    setup.matchers = std::move(*matchers);

    FilterOutcome found = hopeless ? FilterOutcome{} : scan_files(picker, index.scope_prefix, setup, offset, page, threads);
    if (found.total == 0) {
      if (mode != FilePatternMode::Fuzzy || !params.filters.empty()) {
        lines.push_back(fmt::format(
            "0 matching paths ({} indexed). Globs cannot include files outside the index. Try a broader path or "
            "mode=fuzzy for filename suggestions.",
            picker.live_file_count_in(index.scope_prefix)));
        answered = true;
      }
    } else {
      const std::size_t shown = found.page.size();
      const bool more = offset + shown < found.total;
      if (more) lines.push_back(fmt::format("{}/{} paths", shown, found.total));
      for (std::string& p : found.page) lines.push_back(std::move(p));
      if (more) {
        auto c = new_cursor(cursors, offset + shown);
        if (!c) return std::unexpected(c.error());
        lines.push_back(std::move(*c));
      }
      answered = true;
    }
  }

  if (!answered) {
    // The fuzzy search with the scope patterns as glob constraints (the texts must outlive the query). An
    // include too large for one glob (the engine's caps) is applied here instead, alternative by
    // alternative, to the whole ranked list, and the page is cut from what passes.
    std::deque<std::string> texts;
    qp::QuarnQuery query = parsed;
    std::vector<scope::ScopeMatcher> oversized;
    bool skip_hidden = false;  // tested on each candidate while matching, not by globs in a pass of their own
    const std::function<bool(std::string_view)> not_hidden = [](std::string_view path) {
      return !has_hidden_component(path);
    };
    for (const ScopePattern& p : *patterns) {
      if (!p.negated) {
        texts.push_back(p.text());
        if (!scope::compile_scope_glob(texts.back())) {
          texts.pop_back();
          auto m = scope::compile_scope_pattern(p);
          if (!m) return std::unexpected(m.error());
          oversized.push_back(std::move(*m));
          continue;
        }
        query.constraints.push_back(qp::Constraint{qp::Constraint::Glob{texts.back()}});
      } else if (is_hidden_exclusion(p)) {
        skip_hidden = true;
      } else {
        for (const std::string& alt : p.alternatives) {
          texts.push_back(alt);
          query.constraints.push_back(qp::Constraint{qp::Constraint::Not(qp::Constraint{qp::Constraint::Glob{texts.back()}})});
        }
      }
    }
    quarn_search::FuzzySearchOptions options;
    options.scope = index.scope_prefix;
    options.max_threads = 0;
    options.project_path = picker.base_path();
    options.pagination = {offset, page};
    options.combo_boost_multiplier = 100;
    options.min_combo_count = 3;
    options.exclude_frecency = false;
    options.abort = cancelled;
    if (skip_hidden) options.path_filter = &not_hidden;
    auto search = [&](const qp::QuarnQuery& q) {
      if (oversized.empty()) return picker.fuzzy_search(q, nullptr, options);
      quarn_search::FuzzySearchOptions all = options;
      all.pagination = {0, 0};
      quarn_search::FileSearchResult r = picker.fuzzy_search(q, nullptr, all);
      quarn_search::FileSearchResult out;
      out.total_files = r.total_files;
      out.location = r.location;
      std::string path;
      for (std::size_t i = 0; i < r.items.size(); ++i) {
        quarn_search::simd_path::rebuild_into(r.items[i]->path, picker.sync().view_for(*r.items[i]), path);
        const auto rest = scope::strip_scope_prefix(index.scope_prefix, path);
        const std::string_view rel = rest ? *rest : std::string_view(path);
        if (!std::all_of(oversized.begin(), oversized.end(), [&](const scope::ScopeMatcher& m) { return m.matches(rel); }))
          continue;
        if (out.total_matched >= offset && out.items.size() < page) {
          out.items.push_back(r.items[i]);
          out.scores.push_back(r.scores[i]);
        }
        ++out.total_matched;
      }
      return out;
    };
    quarn_search::FileSearchResult result = search(query);
    const auto ws = words(params.query);
    std::string two;
    if (result.total_matched == 0 && ws.size() > 2) {
      two = std::string(ws[0]) + " " + std::string(ws[1]);
      qp::QuarnQuery retry = qp::parser::parse_query(qp::FileSearchConfig{}, two);
      retry.constraints = query.constraints;
      result = search(retry);
    }
    if (result.items.empty()) {
      lines.push_back(fmt::format("0 results ({} indexed)", result.total_files));
    } else {
      const std::size_t shown = result.items.size();
      const bool more = offset + shown < result.total_matched;
      if (!common::utf8::trim_white_space(parsed.grep_text()).empty()) lines.push_back("Approximate filename matches:");
      if (more) lines.push_back(fmt::format("{}/{} matches", shown, result.total_matched));
      for (const FileItem* f : result.items)
        lines.push_back(scope::result_in_scope(*f, picker, index.scope_prefix) + row_labels(*f));
      if (more) {
        auto c = new_cursor(cursors, offset + shown);
        if (!c) return std::unexpected(c.error());
        lines.push_back(std::move(*c));
      }
    }
  }

  return answer::attach_notice(answer::text_result(join_lines(lines), false), notice);
}

ToolAnswer run_find_files_call(const ToolCallEnv& env, const FindFilesParams& params) {
  const auto* source = dynamic_cast<const CurrentIndex*>(env.index.get());
  auto* cursors = dynamic_cast<CursorStore*>(env.cursors.get());
  if (!source || !cursors) return std::unexpected(RpcError{kInternalError, "File picker not initialized"});
  return run_find_files(source->current(), *cursors, params, nullptr, env.cancelled.get());
}

}  // namespace quarn_mcp::tools::file_search
