// Fuzzy grep of one file: every line scored against the pattern in one matcher call, then kept only when
// its score reaches 8 n and its matched characters sit close together:
//   m >= max(n - k, 1) matched characters (m = count of matched positions);
//   span (last - first + 1) <= 3 n, and m x 100 / span >= 65 when m < n, >= 45 otherwise;
//   at most max(n / 3, 2) gaps between consecutive matched positions.
// Lines over 512 bytes are cut at a character boundary and scored again alone, so a match beyond the cut
// is dropped. Lines are split at line feeds and lose all trailing CR and LF bytes; lines too short to hold
// max(n - k, 1) characters, in an ASCII file with an ASCII pattern the lines without any of the pattern's
// anchor bytes (pattern.h) or whose bytes cover fewer than max(n - k, 1) pattern positions
// (`FuzzyValues::line_may_keep`; only in ASCII files, where no character folds onto a pattern byte from
// outside ASCII), and in a file that is not valid UTF-8 each line that is not valid on its
// own, are skipped but still counted.
#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/simd/backends.h"
#include "common/utf8/utf8.h"
#include "quarn/core/definition/definition.h"
#include "quarn/core/grep/driver/workers.h"
#include "quarn/core/language/language_id.h"
#include "quarn/core/fuzzy/fuzzy.h"
#include "quarn/core/score/file_search.h"

namespace quarn_search::grep::driver {

namespace {

// Whether at least `required` members of the byte set occur in the content.
bool enough_bytes(std::string_view content, const std::vector<std::uint8_t>& byte_set, std::size_t required) {
  std::size_t count = 0;
  for (const std::uint8_t b : byte_set) {
    if (std::memchr(content.data(), b, content.size()) && ++count >= required) return true;
  }
  return false;
}

struct Line {
  std::uint64_t number;
  std::uint64_t offset;
};

// The largest cut of at most 512 bytes that ends before a byte that is not a continuation byte.
std::string_view cut_line(std::string_view line) {
  if (line.size() <= kMaxLineBytes) return line;
  for (std::size_t j = kMaxLineBytes; j >= 1; --j) {
    const auto b = static_cast<std::uint8_t>(line[j]);
    if (b < 0x80 || b > 0xBF) return line.substr(0, j);
  }
  return line.substr(0, 0);
}

std::string_view strip_cr_lf(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

template <std::size_t N>
void anchored_lines_of(std::string_view content, const std::uint8_t* anchors, std::size_t shortest,
                       const FuzzyValues& v, std::vector<std::string_view>& texts, std::vector<Line>& lines) {
  using Ops = common::simd::Native::Ops<std::uint8_t>;
  using V = Ops::V;
  constexpr std::size_t kLanes = Ops::kLanes;
  static_assert(kLanes <= 32);
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  const std::size_t size = content.size();
  std::array<std::uint8_t, N> or_masks{};
  V masks[N], values[N];
  for (std::size_t i = 0; i < N; ++i) {
    or_masks[i] = anchors[i] >= 'a' && anchors[i] <= 'z' ? 0x20 : 0;
    masks[i] = Ops::splat(or_masks[i]);
    values[i] = Ops::splat(anchors[i]);
  }
  const V feed = Ops::splat('\n');
  auto is_anchor = [&](std::uint8_t b) {
    for (std::size_t i = 0; i < N; ++i)
      if ((b | or_masks[i]) == anchors[i]) return true;
    return false;
  };
  std::uint64_t feeds = 0;  // line feeds before `pos`
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t from = pos;  // a line starts here
    std::size_t at = size;
    while (pos < size) {
      if (size - pos >= kLanes) {
        const V v = Ops::load_bytes(data + pos);
        const std::uint32_t nl = Ops::mask_bits(Ops::eq(v, feed));
        std::uint32_t hit = 0;
        for (std::size_t i = 0; i < N; ++i) hit |= Ops::mask_bits(Ops::eq(Ops::or_(v, masks[i]), values[i]));
        if (hit) {
          at = pos + static_cast<std::size_t>(std::countr_zero(hit));
          feeds += static_cast<std::uint64_t>(std::popcount(nl & ((std::uint32_t{1} << std::countr_zero(hit)) - 1)));
          break;
        }
        feeds += static_cast<std::uint64_t>(std::popcount(nl));
        pos += kLanes;
      } else {
        if (is_anchor(data[pos])) {
          at = pos;
          break;
        }
        feeds += data[pos] == '\n';
        ++pos;
      }
    }
    if (at == size) return;
    const void* before = at > from ? ::memrchr(data + from, '\n', at - from) : nullptr;
    const std::size_t line_start = before ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(before) - data) + 1 : from;
    const void* lf = std::memchr(data + at, '\n', size - at);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - data) + 1 : size;
    const std::string_view line = strip_cr_lf(content.substr(line_start, end - line_start));
    if (line.size() >= shortest && v.line_may_keep(line)) {
      texts.push_back(line);
      lines.push_back(Line{feeds + 1, line_start});
    }
    feeds += lf ? 1 : 0;
    pos = end;
  }
}

// The lines of an ASCII content that hold one of the anchor bytes (letters in either case) and are at least
// `shortest` long, numbered as the full split numbers them. One vector pass looks for the anchors and counts
// the line feeds passed on the way; a line found is taken whole and the pass goes on after it. There are at
// most k + 1 = 3 anchors.
void anchored_lines(std::string_view content, const FuzzyValues& v, std::size_t shortest,
                    std::vector<std::string_view>& texts, std::vector<Line>& lines) {
  const std::vector<std::uint8_t>& anchors = v.anchor_bytes;
  switch (anchors.size()) {
    case 1: return anchored_lines_of<1>(content, anchors.data(), shortest, v, texts, lines);
    case 2: return anchored_lines_of<2>(content, anchors.data(), shortest, v, texts, lines);
    default: return anchored_lines_of<3>(content, anchors.data(), shortest, v, texts, lines);
  }
}

// The kept record of one scored line, or none.
std::optional<GrepMatch> record_of(FuzzyScratch& scratch, const FuzzyJob& job, const FileItem& file,
                                   std::string_view line, const Line& where, neo_plinket::MatchIndices hit) {
  const FuzzyValues& v = *job.values;
  if (hit.score < v.score_threshold) return std::nullopt;
  const std::string_view text = cut_line(line);
  if (text.size() != line.size()) {
    const std::string_view one[1] = {text};
    std::vector<neo_plinket::MatchIndices> again = neo_plinket::match_list_indices(scratch.matcher, one);
    if (again.empty()) return std::nullopt;
    hit = std::move(again.front());
  }
  std::vector<std::uint32_t>& idx = hit.indices;
  std::sort(idx.begin(), idx.end());
  const std::size_t n = v.pattern_len, k = v.max_typos, m = idx.size();
  if (m < std::max<std::size_t>(n > k ? n - k : 0, 1)) return std::nullopt;
  const std::size_t span = idx.back() - idx.front() + 1;
  if (span > v.max_span) return std::nullopt;
  if (m * 100 / span < (m < n ? 65u : 45u)) return std::nullopt;
  if (m >= 2) {
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < m; ++i) gaps += idx[i] != idx[i - 1] + 1;
    if (gaps > v.max_gaps) return std::nullopt;
  }
  GrepMatch record;
  for (const score::ByteRange& r : score::char_indices_to_byte_ranges(text, idx))
    record.match_ranges.push_back(MatchRange{r.start, r.end});
  bool is_def = false;
  if (job.definition_mode != 0) {
    const std::uint8_t flags = file.load_flags();
    if (!(flags & (file_flags::kBinary | file_flags::kDeleted)) && line.size() <= kMaxDefinitionLineBytes &&
        line.find('\0') == std::string_view::npos) {
      is_def = is_definition(static_cast<LanguageId>(flags >> file_flags::kLanguageShift), line,
                             std::span<const MatchRange>(record.match_ranges.begin(), record.match_ranges.size()),
                             true);
    }
    if ((job.definition_mode == 2 && !is_def) || (job.definition_mode == 3 && is_def)) return std::nullopt;
  }
  record.line_number = where.number;
  record.byte_offset = where.offset;
  record.col = record.match_ranges.empty() ? 0 : record.match_ranges[0].start;
  record.line_content = common::utf8::to_lossy(text);
  record.fuzzy_score = hit.score;
  record.is_definition = is_def;
  return record;
}

// Whether every byte is below 0x80 (so the content is valid UTF-8 without decoding it).
bool all_ascii(std::string_view content) {
  const char* p = content.data();
  std::size_t n = content.size();
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  return true;
}

std::vector<GrepMatch> search_content(FuzzyScratch& scratch, const FuzzyJob& job, const FileItem& file,
                                      std::string_view content) {
  const FuzzyValues& v = *job.values;
  // Common bytes first: the count is reached after short scans, and a rare byte absent from the file
  // (a scan of the whole content) is looked for only when the count still needs it.
  if (v.required_bytes > 0 && !enough_bytes(content, v.probe_order, v.required_bytes)) return {};
  // A line shorter than this (in bytes, so in characters too) cannot hold the matched characters a kept
  // line needs, so it is not scored.
  const std::size_t shortest = std::max<std::size_t>(v.pattern_len > v.max_typos ? v.pattern_len - v.max_typos : 0, 1);
  const bool ascii = all_ascii(content);
  const bool valid = ascii || common::utf8::is_valid(content);
  const std::size_t room = std::max<std::size_t>(content.size() / 40, 64);
  std::vector<std::string_view> texts;
  std::vector<Line> lines;
  texts.reserve(room);
  lines.reserve(room);
  if (ascii && !v.anchor_bytes.empty()) {
    anchored_lines(content, v, shortest, texts, lines);
  } else {
    std::uint64_t number = 0;
    for (std::size_t start = 0; start < content.size();) {
      const void* lf = std::memchr(content.data() + start, '\n', content.size() - start);
      const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - content.data()) + 1
                                 : content.size();
      ++number;
      const std::string_view line = strip_cr_lf(content.substr(start, end - start));
      if (line.size() >= shortest && (valid || common::utf8::is_valid(line))) {
        texts.push_back(line);
        lines.push_back(Line{number, start});
      }
      start = end;
    }
  }
  if (texts.empty()) return {};
  std::vector<GrepMatch> out;
  for (neo_plinket::MatchIndices& hit : neo_plinket::match_list_indices(scratch.matcher, texts)) {
    if (hit.index >= texts.size()) continue;
    const std::uint32_t i = hit.index;
    std::optional<GrepMatch> record = record_of(scratch, job, file, texts[i], lines[i], std::move(hit));
    if (!record) continue;
    out.push_back(std::move(*record));
    if (job.max_matches_per_file != 0 && out.size() >= job.max_matches_per_file) break;
  }
  return out;
}

}  // namespace

void fuzzy_grep_search(const JobContext& ctx, const FuzzyJob& job, FuzzyScratch& scratch, std::size_t begin,
                       std::size_t end, std::vector<FileEntry>& out) {
  SlotStop slot;
  search_files(ctx, scratch.state, StopCadence{1, false}, slot, begin, end, out,
               [&](const FileItem& file, std::string_view bytes) { return search_content(scratch, job, file, bytes); });
}

}  // namespace quarn_search::grep::driver
