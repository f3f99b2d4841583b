// The fuzzy matcher engine `neo_plinket`: what callers build a matcher from (needles, configuration,
// weights), the matcher itself, the results it returns, and the entry forms that score haystacks.
//
// A matcher owns every table and scratch buffer it needs, sized once when it is built, so that scoring a
// haystack allocates nothing but the positions it returns. Scoring overwrites that scratch, so one matcher
// serves one thread at a time; parallel jobs each take their own copy (Matcher::clone). Copies are deep:
// nothing inside one Matcher is shared with another. No field is atomic and nothing is locked.
//
// The layouts of the tables and scratch buffers are the engine's own business (quarn/core/fuzzy/kinds.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_search::neo_plinket {

struct ScoringWeights {
  std::uint16_t match_score = 0;
  std::uint16_t mismatch_penalty = 0;
  std::uint16_t gap_open_penalty = 0;
  std::uint16_t gap_extend_penalty = 0;
  std::uint16_t prefix_bonus = 0;
  std::uint16_t capitalization_bonus = 0;
  std::uint16_t matching_case_bonus = 0;
  std::uint16_t exact_match_bonus = 0;
  std::uint16_t delimiter_bonus = 0;
  friend bool operator==(const ScoringWeights&, const ScoringWeights&) = default;
};

// The weights the file and directory searches use.
inline constexpr ScoringWeights kDefaultWeights{12, 6, 5, 1, 12, 8, 4, 8, 4};

// Raw byte codes as callers pass them; values outside the named ones keep their documented fallback
// (case: Smart, text: Unicode, match mode: above 3 is Substring).
enum class CaseMatching : std::uint8_t { Ignore = 0, Smart = 1, Respect = 2 };
enum class TextMode : std::uint8_t { Ascii = 0, Auto = 1, Unicode = 2 };
enum class MatchMode : std::uint8_t { Fuzzy = 0, Exact = 1, Prefix = 2, Suffix = 3, Substring = 4 };
enum class ResultOrder : std::uint8_t { ScoreDesc = 0, ScoreDescRev = 1, Index = 2, IndexRev = 3, Unsorted = 4 };

// A Needle field holding this value takes the configuration's value.
inline constexpr std::uint8_t kInherit = 255;

struct MatcherConfig {
  std::uint16_t has_max_typos = 0;
  std::uint16_t max_typos = 0;
  ScoringWeights weights = kDefaultWeights;
  std::uint8_t case_matching = static_cast<std::uint8_t>(CaseMatching::Smart);
  std::uint8_t text_mode = static_cast<std::uint8_t>(TextMode::Auto);
  std::uint8_t match_mode = static_cast<std::uint8_t>(MatchMode::Fuzzy);
  std::uint8_t result_order = static_cast<std::uint8_t>(ResultOrder::Unsorted);
  friend bool operator==(const MatcherConfig&, const MatcherConfig&) = default;
};

struct Needle {
  std::string text;  // UTF-8; an empty text is skipped
  std::optional<std::uint16_t> max_typos;
  std::optional<ScoringWeights> weights;
  std::uint8_t case_matching = kInherit;
  std::uint8_t text_mode = kInherit;
  std::uint8_t match_mode = kInherit;
  bool negated = false;
  friend bool operator==(const Needle&, const Needle&) = default;
};

// Result of the score-only forms.
struct Match {
  std::uint32_t index = 0;
  std::uint16_t score = 0;
  std::uint16_t end_column = 0;
  bool exact = false;
  friend bool operator==(const Match&, const Match&) = default;
};

// Result of the forms that report positions: byte offsets into the haystack, highest first.
struct MatchIndices {
  std::vector<std::uint32_t> indices;
  std::uint32_t index = 0;
  std::uint16_t score = 0;
  bool exact = false;
  friend bool operator==(const MatchIndices&, const MatchIndices&) = default;
};

enum class KindTag : std::uint8_t { Fuzzy8, Fuzzy16, Literal, Empty, Multi };

struct FuzzyPayload;
struct LiteralPayload;
struct KindPayload;  // the tables and scratch of one single kind (kinds.h)

// Owns a KindPayload; copies are deep.
class PayloadBox {
 public:
  PayloadBox();
  PayloadBox(const PayloadBox& other);
  PayloadBox(PayloadBox&&) noexcept;
  PayloadBox& operator=(const PayloadBox& other);
  PayloadBox& operator=(PayloadBox&&) noexcept;
  ~PayloadBox();
  KindPayload& operator*() const { return *p_; }
  KindPayload* operator->() const { return p_.get(); }
  friend bool operator==(const PayloadBox& a, const PayloadBox& b);

 private:
  std::unique_ptr<KindPayload> p_;
};

// A single-needle kind: Fuzzy8, Fuzzy16 (a fuzzy payload of that lane width) or Literal.
struct SingleKind {
  std::uint16_t has_max_typos = 0;
  std::uint16_t max_typos = 0;
  bool negated = false;
  bool unicode = false;
  PayloadBox payload;

  KindTag tag() const;
  // The payload of a fuzzy or of a literal kind, or null for the other one.
  FuzzyPayload* fuzzy();
  const FuzzyPayload* fuzzy() const;
  LiteralPayload* literal();
  const LiteralPayload* literal() const;
  friend bool operator==(const SingleKind&, const SingleKind&) = default;
};

struct EmptyKind {
  friend bool operator==(const EmptyKind&, const EmptyKind&) = default;
};

// Two or more needles, or one negated needle; sub-kinds keep needle order.
struct MultiKind {
  std::vector<SingleKind> kinds;
  friend bool operator==(const MultiKind&, const MultiKind&) = default;
};

class MatcherKind {
 public:
  MatcherKind() = default;
  MatcherKind(EmptyKind e) : v_(e) {}
  MatcherKind(SingleKind s) : v_(std::move(s)) {}
  MatcherKind(MultiKind m) : v_(std::move(m)) {}

  // The kind of a needle list under a configuration.
  static MatcherKind from_needles(const Needle* needles, std::size_t count, const MatcherConfig& config);
  static MatcherKind from_needles(const std::vector<Needle>& needles, const MatcherConfig& config) {
    return from_needles(needles.data(), needles.size(), config);
  }
  // The single kind of the next needle with a non-empty text, advancing `next` past it; none at the end.
  static std::optional<SingleKind> for_needle(const Needle*& next, const Needle* end, const MatcherConfig& config);

  KindTag tag() const {
    if (std::holds_alternative<EmptyKind>(v_)) return KindTag::Empty;
    if (std::holds_alternative<MultiKind>(v_)) return KindTag::Multi;
    return std::get<SingleKind>(v_).tag();
  }
  SingleKind* single() { return std::get_if<SingleKind>(&v_); }
  const SingleKind* single() const { return std::get_if<SingleKind>(&v_); }
  MultiKind* multi() { return std::get_if<MultiKind>(&v_); }
  const MultiKind* multi() const { return std::get_if<MultiKind>(&v_); }

  // Deep copy; scratch buffers are copied as they stand (a copy scores exactly like a fresh kind).
  MatcherKind clone() const { return *this; }
  friend bool operator==(const MatcherKind&, const MatcherKind&) = default;

 private:
  std::variant<EmptyKind, SingleKind, MultiKind> v_;
};

struct Matcher {
  MatcherKind kind;
  std::vector<Needle> needles;  // owned copy of the list the kind was built from; scoring never reads it
  MatcherConfig config;

  // A full, independent copy for a parallel job.
  Matcher clone() const { return *this; }
};

// A Matcher from needles and a configuration, as the search callers assemble it.
Matcher make_matcher(const std::vector<Needle>& needles, const MatcherConfig& config);

// Haystacks shorter than this many bytes cannot match the kind (0 when any length may).
std::uint64_t min_haystack_len(const SingleKind& kind);

// --- Entry forms of a single-needle kind. Each picks its specialisation once per call (lane width x text
// class x typo budget, or the literal path). The kind's scratch is overwritten: one kind serves one call at
// a time (parallel callers score copies).

// Score only: no match, or the Match of the haystack carrying `index` unchanged.
std::optional<Match> match_one(SingleKind& kind, const std::uint8_t* haystack, std::size_t len, std::uint32_t index);
inline std::optional<Match> match_one(SingleKind& kind, std::string_view haystack, std::uint32_t index) {
  return match_one(kind, reinterpret_cast<const std::uint8_t*>(haystack.data()), haystack.size(), index);
}

// Score only over a list, the loop running inside the chosen specialisation: appends one Match per matching
// haystack, in list order, each with its position in the list; entries already in `out` stay. A list of 2^32
// haystacks or more stops the process (callers refuse such lists first).
void match_list_single(SingleKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out);

// With positions, one haystack: no match, or the MatchIndices with positions highest first, the index passed
// in, the score with any exact-match bonus, and the exact flag. Positions are byte offsets: every byte of each
// matched character on the Unicode and literal paths.
std::optional<MatchIndices> match_one_indices(SingleKind& kind, const std::uint8_t* haystack, std::size_t len,
                                              std::uint32_t index);
inline std::optional<MatchIndices> match_one_indices(SingleKind& kind, std::string_view haystack,
                                                     std::uint32_t index) {
  return match_one_indices(kind, reinterpret_cast<const std::uint8_t*>(haystack.data()), haystack.size(), index);
}

// --- List drivers: any matcher over a whole list of haystacks, numbering them by their position in the list.
// A list of more than 4294967295 haystacks is refused: the process stops with a message. Both write the
// kind's scratch: a matcher serves one thread at a time.
//
// match_list: score only; appends one Match per matching haystack in list order. A multi-needle kind narrows
// the candidates needle by needle, starting from the first plain needle; later needles only see the
// survivors. Scores add (saturating), end columns take the larger, exact flags OR.
void match_list(MatcherKind& kind, std::span<const std::string_view> haystacks, std::vector<Match>& out);
// match_list_indices: with positions; one MatchIndices per matching haystack, ordered as the matcher's
// configuration asks (result_order).
std::vector<MatchIndices> match_list_indices(Matcher& matcher, std::span<const std::string_view> haystacks);

}  // namespace quarn_search::neo_plinket
