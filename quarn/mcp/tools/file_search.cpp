#include "quarn/mcp/tools/file_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/async/cancel_flag.h"
#include "common/utf8/utf8.h"
#include "quarn/core/index/chunked_path_store.h"
#include "quarn/core/picker/file_picker.h"
#include "quarn/core/picker/picker_search.h"
#include "quarn/core/pool/parallelism.h"
#include "quarn/core/pool/search_blocks.h"
#include "quarn/core/score/query_matcher.h"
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

// What the one-pass text test needs to know of a path before the matcher sees it, in one pass over its
// bytes: whether some component starts with a dot (the path's first byte, or a dot after a slash), and
// whether every byte is ASCII. A hidden path counts as not ASCII (its bytes are not all read): a caller
// that keeps hidden paths then takes the road of non-ASCII ones, which is correct for any path.
struct PathBytes {
  bool hidden = false;
  bool ascii = true;
};

PathBytes scan_path(std::string_view path) {
  if (path.empty()) return {};
  if (path[0] == '.') return {true, false};
  const char* p = path.data();
  const std::size_t n = path.size();
#if defined(__SSE2__)
  // Sixteen slash-dot pairs at a time, the last step overlapping the one before it: this runs on every
  // path of a search, most of them a few dozen bytes.
  if (n >= 17) {
    const __m128i slash = _mm_set1_epi8('/'), dot = _mm_set1_epi8('.');
    unsigned high = 0;
    for (std::size_t i = 0;; i += 16) {
      if (i + 17 > n) i = n - 17;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, slash), _mm_cmpeq_epi8(b, dot)))) return {true, false};
      high |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(a, b)));
      if (i + 17 == n) return {false, high == 0};
    }
  }
#endif
  unsigned char high = 0;
  for (std::size_t i = 0; i < n; ++i) {
    high |= static_cast<unsigned char>(p[i]);
    if (p[i] == '/' && i + 1 < n && p[i + 1] == '.') return {true, false};
  }
  return {false, high < 0x80};
}

bool has_hidden_component(std::string_view path) { return scan_path(path).hidden; }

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
      first_ = spellings(folded_.front());
      last_ = spellings(folded_.back());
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
#if defined(__SSE2__)
    // Sixteen start positions at a time, kept where both the first and the last byte fold to the query's:
    // in paths a query's first letter alone is common, the pair seldom is.
    {
      const __m128i f0 = _mm_set1_epi8(static_cast<char>(first_[0])), f1 = _mm_set1_epi8(static_cast<char>(first_[1]));
      const __m128i l0 = _mm_set1_epi8(static_cast<char>(last_[0])), l1 = _mm_set1_epi8(static_cast<char>(last_[1]));
      auto block_holds = [&](std::size_t at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + m - 1));
        const __m128i both = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, f0), _mm_cmpeq_epi8(a, f1)),
                                           _mm_or_si128(_mm_cmpeq_epi8(b, l0), _mm_cmpeq_epi8(b, l1)));
        for (unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(both)); hits; hits &= hits - 1)
          if (equal_at(p + at + static_cast<std::size_t>(std::countr_zero(hits)))) return true;
        return false;
      };
      if (starts >= 16) {
        // The last block overlaps the one before it rather than leaving a tail.
        for (;; i += 16) {
          if (i + 16 > starts) i = starts - 16;
          if (block_holds(i)) return true;
          if (i + 16 == starts) return false;
        }
      }
    }
#endif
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

  // The ASCII bytes that fold to `folded` (both cases of a letter, "-" and "_"); twice the one byte when
  // it has no other spelling.
  static std::array<unsigned char, 2> spellings(unsigned char folded) {
    std::array<unsigned char, 2> out{folded, folded};
    for (int c = 0; c < 128; ++c)
      if (kFolded[c] == folded && c != folded) out[1] = static_cast<unsigned char>(c);
    return out;
  }

  std::basic_string<unsigned char> folded_;
  std::array<unsigned char, 2> first_{};
  std::array<unsigned char, 2> last_{};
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

std::size_t page_end(std::uint64_t offset, std::size_t page) {
  return offset > std::numeric_limits<std::size_t>::max() - page ? std::numeric_limits<std::size_t>::max()
                                                                  : static_cast<std::size_t>(offset) + page;
}

std::int32_t frecency_of(const FileItem& f) {
  return static_cast<std::int32_t>(f.access_frecency) + f.modification_frecency;
}

// The page [offset, offset + page) of the candidates that blocks kept, and the count of all of them.
FilterOutcome page_of(std::vector<BlockOut>& blocks, std::uint64_t offset, std::size_t page) {
  const std::size_t bound = page_end(offset, page);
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

// The filter road's text test made during the fuzzy search: one pass over the files instead of two, for
// fuzzy mode when the only scope test is the hidden exclusion. Hits are kept as the filter road keeps them;
// after the first one every path is refused to the matcher (whose page is then not used), so a query that
// some path holds costs about the filter pass alone.
//
// Where the matcher is sure to accept every path that holds the query (`after_prefilter`), the test waits
// for the matcher's first pass: `keep` sends an ASCII path on untested while no hit is known, and `keep_hit`
// tests the paths the matcher accepted. Most paths then meet only the matcher's prefilter. Every path is
// tested exactly once: by `keep` (non-ASCII, or after a hit) or by `keep_hit` (ASCII, sent on untested).
class TextProbe {
 public:
  TextProbe(const FilterSetup& setup, std::size_t bound, bool after_prefilter)
      : setup_(setup), bound_(bound), after_prefilter_(after_prefilter) {}

  // The search's path filter: every live file, before matching.
  bool keep(const FileItem& f, std::string_view path) {
    if (!setup_.skip_hidden && !after_prefilter_) return test(f, path);
    const PathBytes bytes = scan_path(path);
    if (setup_.skip_hidden && bytes.hidden) return false;
    if (after_prefilter_ && bytes.ascii && !found_.load(std::memory_order_relaxed)) return true;
    return test(f, path);
  }

  // The search's hit filter (with `after_prefilter` only): each path the matcher's first pass accepted.
  bool keep_hit(const FileItem& f, std::string_view path) {
    if (!scan_path(path).ascii) return !found_.load(std::memory_order_relaxed);  // tested by `keep`
    return test(f, path);
  }

  // Call once the search has returned.
  FilterOutcome outcome(std::uint64_t offset, std::size_t page) {
    std::vector<BlockOut> blocks;
    for (Shard& s : shards_) blocks.push_back(std::move(s.block));
    return page_of(blocks, offset, page);
  }

 private:
  // A hit is kept and refused to the matcher; a miss goes on to it until some path is a hit.
  bool test(const FileItem& f, std::string_view path) {
    if (setup_.expression_matches(path)) {
      FindCandidate c = make_candidate(setup_.query, std::string(path), frecency_of(f));
      Shard& shard = shards_[shard_index() % kShards];
      std::lock_guard lock(shard.mutex);
      ++shard.block.count;
      push_candidate(shard.block.heap, std::move(c), bound_);
      found_.store(true, std::memory_order_relaxed);
      return false;
    }
    return !found_.load(std::memory_order_relaxed);
  }

  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    BlockOut block;
  };
  // Workers keep to their own shard: keeping hits seldom waits on another worker.
  static unsigned shard_index() {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed);
    return index;
  }

  const FilterSetup& setup_;
  const std::size_t bound_;
  const bool after_prefilter_;
  std::array<Shard, kShards> shards_;
  std::atomic<bool> found_{false};
};

FilterOutcome scan_files(const FilePicker& picker, std::string_view prefix, const FilterSetup& setup,
                         std::uint64_t offset, std::size_t page, quarn_search::ThreadPool& pool) {
  const quarn_search::IndexSnapshot& s = picker.sync();
  const std::size_t n = s.files->len();
  const std::size_t bound = page_end(offset, page);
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
            c = make_candidate(setup.query, std::string(path), frecency_of(f));
          } else {
            c.path.assign(path);
          }
          push_candidate(block.heap, std::move(c), bound);
        }
        if (block.count) out.push_back(std::move(block));
      });

  return page_of(blocks, offset, page);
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

namespace {

// The call as the steps below read it: the page asked for and where it starts, and the arguments resolved
// against the index (the parsed query, the scope patterns with the path's own last, the path's notice).
struct Request {
  const FindFilesParams& params;
  FilePatternMode mode;
  std::size_t page;
  std::uint64_t offset;
  qp::QuarnQuery parsed;
  std::vector<ScopePattern> patterns;
  std::optional<std::string> notice;
};

// The offset a cursor resumes at (0 without one). The signature leaves out what may change between pages.
std::expected<std::uint64_t, RpcError> resume_offset(const IndexHandle& index, CursorStore& cursors,
                                                     const FindFilesParams& params) {
  FindFilesParams cleared = params;
  cleared.max_results.reset();
  cleared.cursor.reset();
  const std::string sig = cursor::signature(index.identity, "find", canonical_text(cleared));
  std::lock_guard lock(cursors.mutex());
  auto resumed = cursors.resume(sig, params.cursor);
  if (!resumed) return std::unexpected(resumed.error());
  return *resumed ? cursor::position_offset(**resumed) : 0;
}

std::expected<Request, RpcError> read_request(const FindFilesParams& params, std::uint64_t offset,
                                              const ScopeContext& ctx) {
  auto resolved = resolve_search_path(params.path, ctx);
  if (!resolved) return std::unexpected(resolved.error());
  Request r{params, params.mode.value_or(FilePatternMode::Fuzzy), page_size(params.max_results), offset,
            qp::parser::parse_query(qp::FileSearchConfig{}, params.query), {}, std::nullopt};
  std::optional<scope::PathEntry> entry;
  if (*resolved) entry = scope::PathEntry{(*resolved)->path, (*resolved)->anywhere};
  auto patterns = scope::build_search_scope(params.scope, ctx, entry);
  if (!patterns) return std::unexpected(patterns.error());
  r.patterns = std::move(*patterns);
  if (*resolved) {
    r.patterns.push_back(ScopePattern{(*resolved)->alternatives, false});
    r.notice = (*resolved)->notice;
  }
  return r;
}

// The filter road answers glob and regex mode, any call with filters, and fuzzy mode without constraint
// tokens (which the fuzzy road takes over when no path holds the text).
bool takes_filter_road(const Request& r) {
  return r.mode != FilePatternMode::Fuzzy || !r.params.filters.empty() || r.parsed.constraints.empty();
}

// Answer lines of one page: `head`, then the count line when more follow, the rows, and the cursor of
// the next page.
std::expected<std::vector<std::string>, RpcError> page_lines(std::vector<std::string> head,
                                                             std::vector<std::string> rows, std::uint64_t offset,
                                                             std::size_t total, std::string_view unit,
                                                             CursorStore& cursors) {
  std::vector<std::string> lines = std::move(head);
  const std::size_t shown = rows.size();
  const bool more = offset + shown < total;
  if (more) lines.push_back(fmt::format("{}/{} {}", shown, total, unit));
  for (std::string& row : rows) lines.push_back(std::move(row));
  if (more) {
    auto c = new_cursor(cursors, offset + shown);
    if (!c) return std::unexpected(c.error());
    lines.push_back(std::move(*c));
  }
  return lines;
}

// Plan of the filter road: the query's expression (or glob), the filters and the scope patterns compiled,
// the default hidden exclusion kept as a byte test. `hopeless` tells a query longer than any path, which
// matches none: neither compiled nor run against every path.
std::expected<FilterSetup, RpcError> plan_filter(const Request& r, bool& hopeless) {
  const std::string& query = r.params.query;
  FilterSetup setup{r.mode, query, nullptr, std::nullopt, {}, false, {}};
  auto filters = compile_path_filters(r.params.filters);
  if (!filters) return std::unexpected(filters.error());
  setup.filters = std::move(*filters);
  std::vector<ScopePattern> all = r.patterns;
  hopeless = !fits_a_path(r.mode, query);
  if (r.mode == FilePatternMode::Fuzzy && !query.empty() && !hopeless) {
    auto re = compile_regex(fuzzy_expression(query), false);
    if (!re) return std::unexpected(re.error());
    setup.expression = std::move(*re);
    setup.literal.emplace(query);
  } else if (r.mode == FilePatternMode::Regex && !query.empty() && !hopeless) {
    auto re = compile_regex(query, true);
    if (!re) return std::unexpected(re.error());
    setup.expression = std::move(*re);
  } else if (r.mode == FilePatternMode::Glob && !query.empty()) {
    std::string g = query.find('/') != std::string::npos ? query : "**/" + query;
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
  return setup;
}

// The filter road: its answer lines, or none when fuzzy mode found nothing (the fuzzy road answers).
std::expected<std::optional<std::vector<std::string>>, RpcError> filter_road(const Request& r, const FilePicker& picker,
                                                                             const ScopeContext& ctx,
                                                                             CursorStore& cursors) {
  bool hopeless = false;
  auto setup = plan_filter(r, hopeless);
  if (!setup) return std::unexpected(setup.error());
  FilterOutcome found =
      hopeless ? FilterOutcome{} : scan_files(picker, ctx.scope_prefix, *setup, r.offset, r.page, *ctx.pool);
  if (found.total == 0) {
    if (r.mode == FilePatternMode::Fuzzy && r.params.filters.empty()) return std::nullopt;
    return std::vector<std::string>{fmt::format(
        "0 matching paths ({} indexed). Globs cannot include files outside the index. Try a broader path or "
        "mode=fuzzy for filename suggestions.",
        picker.live_file_count_in(ctx.scope_prefix))};
  }
  return page_lines({}, std::move(found.page), r.offset, found.total, "paths", cursors);
}

// Plan of the fuzzy road: the scope patterns as glob constraints of the parsed query (`texts` holds what
// they view), an include too large for one glob (the engine's caps) kept aside to be applied to the whole
// ranked list, and the default hidden exclusion as a path test made while matching.
struct FuzzyPlan {
  std::deque<std::string> texts;
  qp::QuarnQuery query;
  std::vector<scope::ScopeMatcher> oversized;
  bool skip_hidden = false;
};

std::expected<std::unique_ptr<FuzzyPlan>, RpcError> plan_fuzzy(const Request& r) {
  auto plan = std::make_unique<FuzzyPlan>();
  plan->query = r.parsed;
  for (const ScopePattern& p : r.patterns) {
    if (!p.negated) {
      plan->texts.push_back(p.text());
      if (!scope::compile_scope_glob(plan->texts.back())) {
        plan->texts.pop_back();
        auto m = scope::compile_scope_pattern(p);
        if (!m) return std::unexpected(m.error());
        plan->oversized.push_back(std::move(*m));
        continue;
      }
      plan->query.constraints.push_back(qp::Constraint{qp::Constraint::Glob{plan->texts.back()}});
    } else if (is_hidden_exclusion(p)) {
      plan->skip_hidden = true;
    } else {
      for (const std::string& alt : p.alternatives) {
        plan->texts.push_back(alt);
        plan->query.constraints.push_back(
            qp::Constraint{qp::Constraint::Not(qp::Constraint{qp::Constraint::Glob{plan->texts.back()}})});
      }
    }
  }
  return plan;
}

// One fuzzy search of `query` for the request's page. With oversized includes the engine ranks every match
// and the page is cut from those that pass them.
// `filter`, when set, is the candidates' test instead of the plan's hidden exclusion.
quarn_search::FileSearchResult search_fuzzy(const FilePicker& picker, std::string_view scope_prefix,
                                            const FuzzyPlan& plan, const qp::QuarnQuery& query, const Request& r,
                                            const std::atomic<bool>* cancelled,
                                            const quarn_search::score::PathFilter* filter = nullptr,
                                            const quarn_search::score::PathFilter* hit_filter = nullptr) {
  static const quarn_search::score::PathFilter not_hidden = [](const FileItem&, std::string_view path) {
    return !has_hidden_component(path);
  };
  quarn_search::FuzzySearchOptions options;
  options.scope = scope_prefix;
  options.max_threads = 0;
  options.project_path = picker.base_path();
  options.pagination = {r.offset, r.page};
  options.combo_boost_multiplier = 100;
  options.min_combo_count = 3;
  options.exclude_frecency = false;
  options.abort = cancelled;
  if (filter) options.path_filter = filter;
  else if (plan.skip_hidden) options.path_filter = &not_hidden;
  options.hit_filter = hit_filter;
  if (plan.oversized.empty()) return picker.fuzzy_search(query, nullptr, options);

  options.pagination = {0, 0};
  quarn_search::FileSearchResult ranked = picker.fuzzy_search(query, nullptr, options);
  quarn_search::FileSearchResult out;
  out.total_files = ranked.total_files;
  out.location = ranked.location;
  std::string path;
  for (std::size_t i = 0; i < ranked.items.size(); ++i) {
    quarn_search::simd_path::rebuild_into(ranked.items[i]->path, picker.sync().view_for(*ranked.items[i]), path);
    const auto rest = scope::strip_scope_prefix(scope_prefix, path);
    const std::string_view rel = rest ? *rest : std::string_view(path);
    if (!std::all_of(plan.oversized.begin(), plan.oversized.end(),
                     [&](const scope::ScopeMatcher& m) { return m.matches(rel); }))
      continue;
    if (out.total_matched >= r.offset && out.items.size() < r.page) {
      out.items.push_back(ranked.items[i]);
      out.scores.push_back(ranked.scores[i]);
    }
    ++out.total_matched;
  }
  return out;
}

// The fuzzy road's answer lines (labelled rows) for its search result.
std::expected<std::vector<std::string>, RpcError> fuzzy_lines(const Request& r, const FilePicker& picker,
                                                              std::string_view scope_prefix, CursorStore& cursors,
                                                              const quarn_search::FileSearchResult& result) {
  if (result.items.empty()) return std::vector<std::string>{fmt::format("0 results ({} indexed)", result.total_files)};
  std::vector<std::string> head;
  if (!common::utf8::trim_white_space(r.parsed.grep_text()).empty()) head.emplace_back("Approximate filename matches:");
  std::vector<std::string> rows;
  rows.reserve(result.items.size());
  for (const FileItem* f : result.items) rows.push_back(scope::result_in_scope(*f, picker, scope_prefix) + row_labels(*f));
  return page_lines(std::move(head), std::move(rows), r.offset, result.total_matched, "matches", cursors);
}

// The fuzzy road: the search, once more with the first two words of a longer query that found nothing.
std::expected<std::vector<std::string>, RpcError> fuzzy_road(const Request& r, const FilePicker& picker,
                                                             std::string_view scope_prefix, CursorStore& cursors,
                                                             const std::atomic<bool>* cancelled) {
  auto plan = plan_fuzzy(r);
  if (!plan) return std::unexpected(plan.error());
  quarn_search::FileSearchResult result = search_fuzzy(picker, scope_prefix, **plan, (*plan)->query, r, cancelled);
  const auto ws = words(r.params.query);
  if (result.total_matched == 0 && ws.size() > 2) {
    const std::string two = std::string(ws[0]) + " " + std::string(ws[1]);
    qp::QuarnQuery retry = qp::parser::parse_query(qp::FileSearchConfig{}, two);
    retry.constraints = (*plan)->query.constraints;
    result = search_fuzzy(picker, scope_prefix, **plan, retry, r, cancelled);
  }
  return fuzzy_lines(r, picker, scope_prefix, cursors, result);
}

// Whether both roads can share one pass (`TextProbe`): fuzzy mode, one ASCII word and no constraint token,
// no filters, and no scope test but the hidden exclusion.
bool one_pass(const Request& r) {
  const std::string& q = r.params.query;
  return r.mode == FilePatternMode::Fuzzy && r.params.filters.empty() && r.parsed.constraints.empty() &&
         !q.empty() && is_ascii(q) && words(q) == std::vector<std::string_view>{q} &&
         std::all_of(r.patterns.begin(), r.patterns.end(), is_hidden_exclusion);
}

// Whether the fuzzy search's first pass accepts every path that holds the query as the text test reads it
// (ASCII letters without case, "-" and "_" alike), so that the test may wait for that pass (`TextProbe`).
// The query (one ASCII word, see `one_pass`) must be the matched text itself and hold no capital: smart
// case then matches letters without case. The pass's length gate lets any path at least as long as the
// query through, and its prefilter accepts a path iff at least n - k of the query's n bytes occur in it in
// order, k the typo budget. In a path holding the query, every byte of that occurrence is the query's own
// byte in either case, or a "-" where the query has "_" or the reverse: at most one unit per "-" or "_" of
// the query is missing, so a query with no more of them than the budget passes. The pass scores what its
// prefilter accepts without a further test.
bool text_follows_prefilter(const Request& r) {
  const std::string& q = r.params.query;
  const auto* text = std::get_if<qp::FuzzyQuery::Text>(&r.parsed.fuzzy_query.value);
  if (!text || text->text != q || q.size() < quarn_search::score::kMinPartBytes) return false;
  if (std::any_of(q.begin(), q.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) return false;
  const auto joiners = std::count_if(q.begin(), q.end(), [](char ch) { return ch == '-' || ch == '_'; });
  return static_cast<std::size_t>(joiners) <= quarn_search::score::typo_budget_for(r.parsed);
}

// Both roads in one pass: the fuzzy search with the filter road's text test made on every path it fetches.
// None when the search did not fetch every file: the roads then run one after the other.
std::expected<std::optional<std::vector<std::string>>, RpcError> one_pass_roads(const Request& r,
                                                                                const FilePicker& picker,
                                                                                const ScopeContext& ctx,
                                                                                CursorStore& cursors,
                                                                                const std::atomic<bool>* cancelled) {
  bool hopeless = false;
  auto setup = plan_filter(r, hopeless);
  if (!setup) return std::unexpected(setup.error());
  auto plan = plan_fuzzy(r);
  if (!plan) return std::unexpected(plan.error());
  if (hopeless) return std::nullopt;
  const bool after_prefilter = text_follows_prefilter(r);
  auto probe = std::make_unique<TextProbe>(*setup, page_end(r.offset, r.page), after_prefilter);
  const quarn_search::score::PathFilter filter = [&](const FileItem& f, std::string_view path) {
    return probe->keep(f, path);
  };
  const quarn_search::score::PathFilter hit_filter = [&](const FileItem& f, std::string_view path) {
    return probe->keep_hit(f, path);
  };
  quarn_search::FileSearchResult result = search_fuzzy(picker, ctx.scope_prefix, **plan, (*plan)->query, r, cancelled,
                                                       &filter, after_prefilter ? &hit_filter : nullptr);
  if (!result.every_file_seen) return std::nullopt;
  FilterOutcome found = probe->outcome(r.offset, r.page);
  if (found.total) return page_lines({}, std::move(found.page), r.offset, found.total, "paths", cursors);
  return fuzzy_lines(r, picker, ctx.scope_prefix, cursors, result);
}

}  // namespace

ToolAnswer run_find_files(const IndexHandle& index, CursorStore& cursors, const FindFilesParams& params,
                          quarn_search::ThreadPool* pool, const std::atomic<bool>* cancelled) {
  auto offset = resume_offset(index, cursors, params);
  if (!offset) return std::unexpected(offset.error());

  const RpcError no_picker{kInternalError, "File picker not initialized"};
  if (!index.picker) return std::unexpected(no_picker);
  auto guard = index.picker->picker.read();
  if (!guard) return std::unexpected(no_picker);
  const FilePicker& picker = *guard;
  quarn_search::ThreadPool& threads = pool ? *pool : quarn_search::parallelism::search_pool();
  const ScopeContext ctx{picker, index.scope_prefix, index.session_root, &threads};

  auto request = read_request(params, *offset, ctx);
  if (!request) return std::unexpected(request.error());
  std::expected<std::optional<std::vector<std::string>>, RpcError> lines = std::nullopt;
  if (one_pass(*request)) lines = one_pass_roads(*request, picker, ctx, cursors, cancelled);
  if (lines && !*lines && takes_filter_road(*request)) lines = filter_road(*request, picker, ctx, cursors);
  if (lines && !*lines) {
    auto fuzzy = fuzzy_road(*request, picker, index.scope_prefix, cursors, cancelled);
    if (!fuzzy) return std::unexpected(fuzzy.error());
    *lines = std::move(*fuzzy);
  }
  if (!lines) return std::unexpected(lines.error());
  return answer::attach_notice(answer::text_result(join_lines(**lines), false), request->notice);
}

ToolAnswer run_find_files_call(const ToolCallEnv& env, const FindFilesParams& params) {
  const auto* source = env.index.get();
  auto* cursors = env.cursors.get();
  if (!source || !cursors) return std::unexpected(RpcError{kInternalError, "File picker not initialized"});
  return run_find_files(source->current(), *cursors, params, nullptr, common::async::cancel_flag(env.cancel).get());
}

}  // namespace quarn_mcp::tools::file_search
