/*
 * Turns needles and a configuration into matcher kinds whose tables and scratch matrices are ready
 * before any scoring. MatcherKind::from_needles pulls needles one at a time through for_needle,
 * which drops empty ones, and build_single_kind settles the overrides, the Unicode flag and case
 * sensitivity. It then hands the text to build_literal or build_fuzzy according to the match mode.
 * Both builders draw on the same two views of the needle: byte_pair_table, one entry per byte, and
 * case_needle_unicode, one entry per character. Those two differ in length for non-ASCII text, so
 * sizes and offsets must not be mixed between them.
 */
#include "quarn/core/fuzzy/construction.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quarn/core/fuzzy/internal_error.h"
#include "quarn/core/fuzzy/unicode_case.h"
#include "common/utf8/utf8.h"

namespace quarn_search::neo_plinket {

namespace {

constexpr bool is_ascii_upper(std::uint8_t b) { return b >= 'A' && b <= 'Z'; }
constexpr bool is_ascii_lower(std::uint8_t b) { return b >= 'a' && b <= 'z'; }
// ASCII cases differ just in bit 0x20: 'a' is 0x61 and 'A' is 0x41. The letter test keeps other
// bytes as they are; without it '[' (0x5B) would pair with '{' (0x7B).
constexpr std::uint8_t ascii_case_variant(std::uint8_t b) {
  return (is_ascii_upper(b) || is_ascii_lower(b)) ? static_cast<std::uint8_t>(b ^ 0x20) : b;
}

// Byte ranks for the literal search's rare-byte choice. Only the relative order matters, and only for speed
// (which two needle bytes the search tests first), never for which haystacks match.
constexpr std::array<std::uint8_t, 256> make_rank_table() {
  std::array<std::uint8_t, 256> r{};
  for (int b = 0; b < 0x20; ++b) r[b] = static_cast<std::uint8_t>(10 + b);
  r[0x7F] = 5;
  // A base value that the lines below overwrite for letters, digits and some punctuation, so this
  // loop has to run before them.
  for (int b = 0x21; b < 0x7F; ++b) r[b] = 150;  // punctuation not listed below
  const char* lower_by_frequency = "oinsrlcdmpuhfgbyvwk";
  for (int i = 0; lower_by_frequency[i] != 0; ++i) r[static_cast<std::uint8_t>(lower_by_frequency[i])] = static_cast<std::uint8_t>(247 - i);
  r['e'] = 253, r['t'] = 251, r['a'] = 249, r['x'] = 240, r['z'] = 152, r['q'] = 139, r['j'] = 135;
  for (int b = 'A'; b <= 'Z'; ++b) r[b] = static_cast<std::uint8_t>(190 - (b - 'A'));
  r['Z'] = 128, r['Q'] = 112, r['J'] = 120, r['X'] = 126;
  for (int b = '0'; b <= '9'; ++b) r[b] = static_cast<std::uint8_t>(210 - (b - '0'));
  r[' '] = 255, r['/'] = 224, r['_'] = 223, r['.'] = 215, r['-'] = 202;
  // Falls from 248 at 0x80 (65 + 63 * 183 / 63) to 65 at 0xBF. Bytes from 0xC0 up get 255, so in a
  // multi-byte character the continuation byte is preferred to the lead byte.
  for (int b = 0x80; b <= 0xBF; ++b) r[b] = static_cast<std::uint8_t>(65 + (0xBF - b) * 183 / 63);
  for (int b = 0xC0; b <= 0xFF; ++b) r[b] = 255;
  return r;
}

constexpr std::array<std::uint8_t, 256> kRankTable = make_rank_table();

Block16 splat16(std::uint8_t b) {
  Block16 out;
  std::memset(out.bytes, b, sizeof out.bytes);
  return out;
}

Block32 splat32(std::uint8_t b) {
  Block32 out;
  std::memset(out.bytes, b, sizeof out.bytes);
  return out;
}

// The needle byte in every lane of the kind's width (16-bit lanes hold it zero-extended).
Block16 splat_lanes(std::uint8_t b, LaneWidth width) {
  if (width == LaneWidth::U8) return splat16(b);
  Block16 out{};
  // The odd bytes stay zero from the initializer, so 'a' is stored as 61 00 61 00 and so on, the
  // little-endian form of 0x0061.
  for (int i = 0; i < 8; ++i) out.bytes[2 * i] = b;
  return out;
}

// One character of needle text; a byte that does not start a well-formed sequence is a character by itself.
struct NeedleChar {
  char32_t code_point;  // meaningful when valid
  std::size_t length;
  bool valid;
};

NeedleChar needle_char_at(const std::uint8_t* text, std::size_t len, std::size_t i) {
  const auto d = common::utf8::decode_at(std::string_view(reinterpret_cast<const char*>(text), len), i);
  // Length 1 makes the callers' loops move on by one byte, so malformed text still ends and no
  // byte is lost.
  if (!d.valid) return {text[i], 1, false};
  return {d.code_point, d.length, true};
}

bool text_has_uppercase(const std::uint8_t* text, std::size_t len) {
  for (std::size_t i = 0; i < len;) {
    const NeedleChar d = needle_char_at(text, len, i);
    // An invalid byte carries its raw value as code point, hence the check of valid before the
    // lookup: a lone C3 would otherwise be taken for U+00C3, an uppercase letter, and make a Smart
    // needle case-sensitive.
    if (d.code_point < 0x80 ? is_ascii_upper(static_cast<std::uint8_t>(d.code_point))
                            : (d.valid && has_uppercase_property(d.code_point)))
      return true;
    i += d.length;
  }
  return false;
}

LiteralPayload build_literal(const std::uint8_t* text, std::size_t n, bool unicode, bool case_sensitive,
                             const ScoringWeights& weights, std::uint8_t match_mode) {
  LiteralPayload lit;
  lit.byte_pairs = byte_pair_table(text, n, case_sensitive);
  lit.char_forms = case_needle_unicode(text, n, case_sensitive);
  std::vector<BytePair> source;
  // Either source has one pair per needle byte, so the byte offsets found below index both. They
  // differ in the variants: for é (C3 A9) the character forms can supply the second byte of É (C3
  // 89), while the byte pairs leave A9 unchanged.
  if (unicode) {
    source.reserve(n);
    for (const CaseChar& c : lit.char_forms)
      for (std::uint64_t k = 0; k < c.length; ++k) source.push_back({c.own[k], c.variant[k]});
  } else {
    source = lit.byte_pairs;
  }
  // A one-byte needle uses offset 0 twice, since rare_byte_offsets needs two bytes. With n equal
  // to 0 source[0] would not exist, so the text must not be empty.
  auto [r1, r2] = n >= 2 ? rare_byte_offsets(text, n) : std::pair<std::uint64_t, std::uint64_t>{0, 0};
  lit.rare_offsets[0] = r1;
  lit.rare_offsets[1] = r2;
  lit.rare_splats[0] = splat16(source[r1].own);
  lit.rare_splats[1] = splat16(source[r1].variant);
  lit.rare_splats[2] = splat16(source[r2].own);
  lit.rare_splats[3] = splat16(source[r2].variant);
  lit.needle_len = n;
  lit.weights = weights;
  lit.mode = match_mode > 3 ? MatchMode::Substring : static_cast<MatchMode>(match_mode);
  return lit;
}

FuzzyPayload build_fuzzy(const std::uint8_t* text, std::size_t n, bool case_sensitive, LaneWidth width,
                         const ScoringWeights& weights, std::uint16_t has_max_typos, std::uint16_t max_typos,
                         const MatcherConfig& resolved) {
  FuzzyPayload f;
  f.needle_text.assign(reinterpret_cast<const char*>(text), n);
  f.wide_pair_vectors = splat_needle_pairs_wide(byte_pair_table(text, n, case_sensitive));
  f.pair_vectors = splat_needle_pairs(byte_pair_table(text, n, case_sensitive));
  f.prefilter_chars = case_needle_unicode(text, n, case_sensitive);

  ScoreMatrixRecord& m = f.matrix;
  m.width = width;
  m.greedy_needle = f.needle_text;
  m.matrix_splats.reserve(n);
  for (const BytePair& p : byte_pair_table(text, n, case_sensitive))
    m.matrix_splats.push_back({splat_lanes(p.own, width), splat_lanes(p.variant, width)});
  m.matrix_chars = case_needle_unicode(text, n, case_sensitive);
  m.carry_buffer.assign(m.matrix_chars.size() + 1, Block16{});
  m.score_stride = m.mask_stride = matrix_stride(width);
  // Sized by bytes, while the carry buffer above is sized by characters; a character takes at
  // least one byte, so these rows also cover the character count. The stride depends on the lane
  // width.
  m.score_matrix.assign((n + 1) * m.score_stride, Block16{});
  m.mask_matrix.assign((n + 1) * m.mask_stride, Block16{});
  m.columns_used = 0;
  m.weights = weights;
  m.case_sensitive = case_sensitive;

  std::uint64_t chars = m.matrix_chars.size();
  // Counted in characters and held at 0 instead of wrapping: 5 characters with 2 typos give 3,
  // with 7 typos 0. Without a typo limit the minimum is 0 too.
  f.min_haystack_len = has_max_typos != 0 ? (chars > max_typos ? chars - max_typos : 0) : 0;
  f.resolved_config = resolved;
  return f;
}

}  // namespace

std::vector<Needle> clone_needles(const Needle* needles, std::size_t count) {
  std::vector<Needle> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(needles[i]);
  return out;
}

Matcher make_matcher(const std::vector<Needle>& needles, const MatcherConfig& config) {
  return Matcher{MatcherKind::from_needles(needles, config), clone_needles(needles), config};
}

CaseChar unicode_case_variants(const std::uint8_t* bytes, std::size_t length, std::uint32_t code_point,
                               bool case_sensitive) {
  CaseChar c;
  c.length = length;
  std::memcpy(c.own, bytes, length);
  // The variant starts as a copy of the character, so each return below leaves a usable pair even
  // when no other case exists.
  std::memcpy(c.variant, bytes, length);
  if (case_sensitive) return c;
  // Invalid bytes also end here, being of length 1, so the 0xFFFFFFFF that case_needle_unicode
  // passes for them does not reach the case lookup.
  if (length == 1) {
    c.variant[0] = ascii_case_variant(bytes[0]);
    return c;
  }
  if (std::optional<std::uint32_t> v = same_length_case_variant(code_point)) {
    std::string enc;
    common::utf8::append(enc, *v);
    // The copy below reads length bytes from enc and both forms share one length field, so a
    // variant of another size cannot be stored.
    if (enc.size() != length) internal_error(kCaseLength);
    std::memcpy(c.variant, enc.data(), length);
  }
  return c;
}

std::vector<CaseChar> case_needle_unicode(const std::uint8_t* text, std::size_t len, bool case_sensitive) {
  std::vector<CaseChar> out;
  for (std::size_t i = 0; i < len;) {
    const NeedleChar d = needle_char_at(text, len, i);
    out.push_back(unicode_case_variants(text + i, d.length, d.valid ? d.code_point : 0xFFFFFFFFu, case_sensitive));
    i += d.length;
  }
  return out;
}

std::uint8_t rare_byte_rank(std::uint8_t b) { return kRankTable[b]; }

std::pair<std::uint64_t, std::uint64_t> rare_byte_offsets(const std::uint8_t* d, std::size_t m) {
  if (m < 2) internal_error("rare_byte_offsets: needle shorter than two bytes");
  struct Pick {
    std::uint8_t byte;
    std::uint64_t pos;
  };
  // Keeps the two best picks in one pass. For "lazy" the ranks are 242, 249, 152 and 232: it
  // starts with l and a, z then becomes rarest and pushes l to second, and y replaces l, giving
  // offsets 2 and 3.
  Pick rarest{d[0], 0}, second{d[1], 1};
  if (kRankTable[d[1]] < kRankTable[d[0]]) std::swap(rarest, second);
  for (std::size_t i = 2; i < m; ++i) {
    std::uint8_t x = d[i];
    if (kRankTable[x] < kRankTable[rarest.byte]) {
      // The old rarest must move down before it is overwritten, or the second pick would be lost.
      second = rarest;
      rarest = {x, i};
    } else if (x == rarest.byte) {
      // A repeat of the rarest byte adds nothing.
    } else if (kRankTable[x] < kRankTable[second.byte]) {
      second = {x, i};
    }
  }
  return {std::min(rarest.pos, second.pos), std::max(rarest.pos, second.pos)};
}

std::vector<BytePair> byte_pair_table(const std::uint8_t* bytes, std::size_t len, bool case_sensitive) {
  std::vector<BytePair> out(len);
  for (std::size_t i = 0; i < len; ++i)
    out[i] = {bytes[i], case_sensitive ? bytes[i] : ascii_case_variant(bytes[i])};
  return out;
}

std::vector<PairEntry> splat_needle_pairs(std::vector<BytePair> pairs) {
  std::vector<PairEntry> out;
  out.reserve(pairs.size());
  for (const BytePair& p : pairs) out.push_back({splat16(p.own), splat16(p.variant)});
  return out;
}

std::vector<WidePairEntry> splat_needle_pairs_wide(std::vector<BytePair> pairs) {
  std::vector<WidePairEntry> out;
  out.reserve(pairs.size());
  for (const BytePair& p : pairs) out.push_back({splat32(p.own), splat32(p.variant)});
  return out;
}

// Bounds the highest score a needle of n bytes can reach and compares it with a byte's range. With
// kDefaultWeights, b is 8, after_open 3, x 4 and p 8, so the bound is 20 * n + 22: 11 bytes give
// 242 and fit, 12 give 262 and need 16-bit lanes. The early returns reject weights that do not fit
// a byte by themselves, whatever n is.
bool fits_8bit_lanes(const ScoringWeights& w, std::size_t n) {
  std::uint64_t match_base = std::uint64_t{w.match_score} + w.mismatch_penalty;
  std::uint64_t largest = std::max<std::uint64_t>({match_base, w.gap_open_penalty, w.gap_extend_penalty,
                                                    w.matching_case_bonus, w.capitalization_bonus,
                                                    w.delimiter_bonus, w.prefix_bonus});
  if (largest > 255) return false;
  if (std::uint64_t{w.gap_open_penalty} + 64 * std::uint64_t{w.gap_extend_penalty} > 255) return false;
  std::uint64_t b = std::max(w.capitalization_bonus, w.delimiter_bonus);
  std::uint64_t after_open = b > w.gap_open_penalty ? b - w.gap_open_penalty : 0;
  std::uint64_t x = std::max(after_open, b - b / 2);
  std::uint64_t p = std::min<std::uint64_t>(w.matching_case_bonus + x, 65535);
  // n is at most the address space; the product stays far below 2^64 for any needle that fits in memory.
  std::uint64_t bound = (w.match_score + p) * std::uint64_t{n} + w.mismatch_penalty + w.prefix_bonus + (b - x);
  return bound < 256;
}

SingleKind build_single_kind(const Needle& needle, const MatcherConfig& config, std::optional<LaneWidth> force_width) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(needle.text.data());
  std::size_t n = needle.text.size();

  MatcherConfig resolved = config;
  if (needle.max_typos) {
    // An override of 0 still sets the flag, so "no typos allowed" stays distinct from "no limit".
    resolved.has_max_typos = 1;
    resolved.max_typos = *needle.max_typos;
  }
  if (needle.weights) resolved.weights = *needle.weights;
  if (needle.case_matching != kInherit) resolved.case_matching = needle.case_matching;
  if (needle.text_mode != kInherit) resolved.text_mode = needle.text_mode;
  if (needle.match_mode != kInherit) resolved.match_mode = needle.match_mode;

  SingleKind kind;
  kind.has_max_typos = resolved.has_max_typos != 0 ? 1 : 0;
  kind.max_typos = resolved.max_typos;
  kind.negated = needle.negated;
  switch (resolved.text_mode) {
    case static_cast<std::uint8_t>(TextMode::Ascii): kind.unicode = false; break;
    case static_cast<std::uint8_t>(TextMode::Auto):
      kind.unicode = std::any_of(text, text + n, [](std::uint8_t b) { return b >= 0x80; });
      break;
    default: kind.unicode = true; break;
  }
  bool case_sensitive;
  switch (resolved.case_matching) {
    case static_cast<std::uint8_t>(CaseMatching::Ignore): case_sensitive = false; break;
    case static_cast<std::uint8_t>(CaseMatching::Respect): case_sensitive = true; break;
    // Smart and unknown values: "Foo" is matched case-sensitively, "foo" is not.
    default: case_sensitive = text_has_uppercase(text, n); break;
  }

  if (resolved.match_mode != static_cast<std::uint8_t>(MatchMode::Fuzzy)) {
    kind.payload->v = build_literal(text, n, kind.unicode, case_sensitive, resolved.weights, resolved.match_mode);
    return kind;
  }
  LaneWidth width = force_width ? *force_width
                                : (fits_8bit_lanes(resolved.weights, n) ? LaneWidth::U8 : LaneWidth::U16);
  kind.payload->v = build_fuzzy(text, n, case_sensitive, width, resolved.weights, kind.has_max_typos,
                             kind.max_typos, resolved);
  return kind;
}

std::optional<SingleKind> MatcherKind::for_needle(const Needle*& next, const Needle* end,
                                                  const MatcherConfig& config) {
  while (next != end && next->text.empty()) ++next;
  if (next == end) return std::nullopt;
  // Steps past the needle through the caller's pointer, so the next call resumes behind it and the
  // loop in from_needles ends.
  const Needle& needle = *next++;
  return build_single_kind(needle, config);
}

MatcherKind MatcherKind::from_needles(const Needle* needles, std::size_t count, const MatcherConfig& config) {
  const Needle* next = needles;
  const Needle* end = needles + count;
  std::vector<SingleKind> kinds;
  while (std::optional<SingleKind> k = for_needle(next, end, config)) kinds.push_back(std::move(*k));
  if (kinds.empty()) return MatcherKind(EmptyKind{});
  // A lone negated needle goes into a MultiKind of one. Empty texts are already gone, so an empty
  // needle beside "foo" still yields the single kind.
  if (kinds.size() == 1 && !kinds.front().negated) return MatcherKind(std::move(kinds.front()));
  return MatcherKind(MultiKind{std::move(kinds)});
}

}  // namespace quarn_search::neo_plinket
