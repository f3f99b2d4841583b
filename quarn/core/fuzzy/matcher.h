// The fuzzy matcher: the kind built from a needle list under a configuration (empty, one needle or several),
// and the Matcher that carries it with its needles and configuration.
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
#include <utility>
#include <variant>
#include <vector>

#include "quarn/core/fuzzy/config.h"

namespace quarn_search::neo_plinket {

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

}  // namespace quarn_search::neo_plinket
