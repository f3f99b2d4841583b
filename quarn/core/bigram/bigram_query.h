// Questions to the content index: which files may hold a literal, one of several literals, a regular
// expression (through a `BigramQuery` plan, regex_plan.h) or a fuzzy needle (at least k of n bigrams).
//
// Every answer is either "no constraint" (`std::nullopt`: every file stays a candidate) or a bitset with
// one bit per file of the filter's build (bit f % 64 of word f / 64, `words_per_column` words). An answer
// may hold files that cannot match, never the reverse: a bigram without a column, a column dropped for
// being too common and, in plans, a rare bigram, all give no constraint instead of an empty set.
//
// `BigramOverlay` tracks files changed since the filter was built: `stale` marks files of the build whose
// bits are out of date, `changed` holds the bigram keys of the current content of changed or added files.
// Merging (`candidates_for_literals`, `apply_overlay`) clears stale bits and sets the bits of changed files
// (for literals only when the file's keys hold all of the literal's keys). A deleted file is forgotten:
// stale, without keys, so it is never a candidate again until the next build.
//
// Thread safety: queries only read the filter (immutable). The overlay has a reader-writer lock: content
// search holds `read_lock()` for its whole call and passes the locked overlay to the merging functions;
// `record_change` and `forget_file` take the write lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quarn/core/bigram/bigram_filter.h"
#include "quarn/core/picker/content_hooks.h"

namespace quarn_search::bigram {

using Bitset = std::vector<std::uint64_t>;

// The distinct bigram keys (first x 256 + second, both printable and lowered) of `text`, first seen first.
std::vector<std::uint16_t> extract_bigrams(std::string_view text);

// A candidate set: a borrowed dense column of a filter, or an owned bitset.
class CandidateBits {
 public:
  static CandidateBits borrowed(std::span<const std::uint64_t> words) { return CandidateBits(words); }
  static CandidateBits owned(Bitset words) { return CandidateBits(std::move(words)); }
  std::span<const std::uint64_t> words() const { return owned_ ? std::span<const std::uint64_t>(*owned_) : view_; }
  Bitset take() && { return owned_ ? std::move(*owned_) : Bitset(view_.begin(), view_.end()); }

 private:
  explicit CandidateBits(std::span<const std::uint64_t> v) : view_(v) {}
  explicit CandidateBits(Bitset v) : owned_(std::move(v)) {}
  std::span<const std::uint64_t> view_;
  std::optional<Bitset> owned_;
};

// Candidates of one literal: the AND of its bigram columns and (for 3 bytes or more) skip-bigram columns.
std::optional<Bitset> query_literal(const BigramFilter& filter, std::string_view text);

// The column of one bigram key; none for a non-printable byte, no column, or a rare bigram.
std::optional<CandidateBits> column_bits(const BigramFilter& filter, std::uint16_t key);

// The files in which at least `t` of `keys` occur, a key listed twice counting twice; a key without a
// column (or with a byte outside 0x20..0x7E) counts as occurring in every file, and so does every key in a
// file indexed only in part. Rare columns count like the others (their file lists are exact). None when
// that leaves no constraint (t no more than the keys without a column); at most 255 keys.
std::optional<Bitset> at_least_of(const BigramFilter& filter, std::span<const std::uint16_t> keys, std::size_t t);

// A plan of bigram constraints.
class BigramQuery {
 public:
  struct Any {};
  struct Bigram {
    std::uint16_t key;
  };
  struct SkipBigram {
    std::uint16_t key;
  };
  struct And {
    std::vector<BigramQuery> children;
  };
  struct Or {
    std::vector<BigramQuery> children;
  };
  using Node = std::variant<Any, Bigram, SkipBigram, And, Or>;

  BigramQuery() = default;
  BigramQuery(Node n) : node(std::move(n)) {}  // NOLINT: implicit from a node
  Node node = Any{};

  bool is_any() const { return std::holds_alternative<Any>(node); }

  // Flattens nested Ands and drops Anys; no child gives Any, one gives that child.
  static BigramQuery and_of(std::vector<BigramQuery> nodes);
  // Flattens nested Ors; any Any child gives Any; one child gives that child.
  static BigramQuery or_of(std::vector<BigramQuery> nodes);
  // A leaf per (l, r) of the two byte sets (lowered, printable); none when a set is missing, or the
  // product is 0 or above 256, or no pair is valid.
  static std::optional<BigramQuery> join_bytes(const std::optional<std::vector<std::uint8_t>>& left,
                                               const std::optional<std::vector<std::uint8_t>>& right, bool skip);
  // Any k of the keys: the Or of an And per k-subset (positions in lexicographic order); k = 0 gives Any.
  static BigramQuery at_least(std::span<const std::uint16_t> keys, std::size_t k);

  // The candidate files of the plan on `filter` (with its only partly indexed files), or none.
  std::optional<Bitset> evaluate(const BigramFilter& filter) const;

  // A readable form for tests and logs: any, "ab", skip("ac"), and(...), or(...).
  std::string debug_string() const;
};

class BigramOverlay final : public ContentOverlay {
 public:
  explicit BigramOverlay(std::size_t base_file_count);

  std::size_t base_file_count() const override { return base_file_count_; }
  const BigramOverlay& bigram_overlay() const override { return *this; }

  // Writers (take the write lock).
  // The file's content is now `content` (changed, added, or revived after a deletion).
  void record_change(std::size_t file, std::string_view content) override;
  // The file was deleted: stale, without keys.
  void forget_file(std::size_t file) override;

  // Readers hold this for the whole search and call the merging functions below while holding it.
  std::shared_lock<std::shared_mutex> read_lock() const { return std::shared_lock(mu_); }

  // Under the read lock.
  const Bitset& stale() const { return stale_; }
  const std::unordered_map<std::uint64_t, std::vector<std::uint16_t>>& changed() const { return changed_; }

 private:
  mutable std::shared_mutex mu_;
  Bitset stale_;
  std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> changed_;
  std::size_t base_file_count_;
};

// The union of the literals' candidates with the overlay merged in (caller holds its read lock); none
// without a filter, for a filter that indexed no file, or when any literal is unconstrained.
std::optional<Bitset> candidates_for_literals(const BigramFilter* filter, const BigramOverlay* overlay,
                                              std::span<const std::string_view> literals);

// Merges the overlay (caller holds its read lock) into a plan's candidates: stale bits cleared, every
// changed file within the bitset set.
void apply_overlay(Bitset& candidates, const BigramOverlay* overlay);

// The positions below this are taken from a candidate bitset; positions at or above it are always
// candidates: the smaller of the overlay's base count (or `file_count` without overlay) and the number
// of files the filter covers (`file_count` without filter).
std::size_t covered_count(const BigramFilter* filter, const BigramOverlay* overlay, std::size_t file_count);

}  // namespace quarn_search::bigram
