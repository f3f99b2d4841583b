/*
 * Narrows a content search to the files whose bigrams allow a match. A literal is answered by
 * ANDing its columns, a fuzzy needle by counting how many of its keys each file holds, and a
 * regular expression by walking a tree that `and_of`, `or_of` and `join_bytes` keep flat.
 * `std::nullopt` travels through all of them as "no constraint", so an AND skips it and an OR
 * gives up on it. Each route adds the partly indexed files last, after the set operations that
 * could clear them. The overlay then corrects the result for later changes: stale bits are cleared
 * first, bits of changed files set second.
 */
#include "quarn/core/bigram/bigram_query.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include <fmt/format.h>

namespace quarn_search::bigram {

namespace {

bool printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// The first byte goes into the high half, so "Ab" and "ab" both give 97 * 256 + 98 = 24930.
// `column_bits` and `at_least_of` split keys the same way.
std::uint16_t make_key(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint16_t>(normalise(a) * 256u + normalise(b));
}

// All ones over the filter's files.
Bitset all_files(const BigramFilter& f) {
  Bitset out(f.words_per_column(), ~std::uint64_t{0});
  // Bits past the last file must be zero, or they would survive the ANDs as files that do not
  // exist. With 70 files the second word becomes (1 << 6) - 1, six ones. A multiple of 64 is left
  // alone, because its last word is full and the mask would come out as 0.
  if (!out.empty() && f.file_count() % 64) out.back() = (std::uint64_t{1} << (f.file_count() % 64)) - 1;
  return out;
}

// ANDs the column `v` (a lookup value) of `f` into acc[0, words).
void and_column(const BigramFilter& f, std::uint16_t v, Bitset& acc, std::size_t words) {
  // Lookup values below `dense_columns()` number the dense bitsets; the values from there on
  // number the gap-coded lists.
  if (v < f.dense_columns()) {
    auto col = f.dense_column(v);
    for (std::size_t w = 0; w < words; ++w) acc[w] &= col[w];
    return;
  }
  // Walks the list once without decoding it into a bitset. For files 3 and 130, word 0 is ANDed
  // with bit 3, word 1 is zeroed because no file falls in it, word 2 is ANDed with bit 2, and the
  // words after it are zeroed at the end.
  auto bytes = f.sparse_column(v - f.dense_columns());
  std::size_t next_word = 0;  // words before this one are already settled
  std::uint64_t file = 0;
  std::uint64_t cur_word = 0;
  // SIZE_MAX means that no word is being collected yet, so the first `flush` does nothing.
  std::size_t cur = SIZE_MAX;
  auto flush = [&] {
    // The list may name files beyond `words` when the caller limits the AND to a shorter set;
    // those are ignored.
    if (cur != SIZE_MAX && cur < words) acc[cur] &= cur_word;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    file += next_gap(bytes, i);
    const std::size_t w = file / 64;
    if (w != cur) {
      flush();
      for (std::size_t z = next_word; z < std::min(w, words); ++z) acc[z] = 0;
      next_word = w + 1;
      cur = w;
      cur_word = 0;
    }
    cur_word |= std::uint64_t{1} << (file % 64);
  }
  flush();
  // An empty list reaches this with `next_word` 0 and so clears the whole range.
  for (std::size_t z = next_word; z < words; ++z) acc[z] = 0;
}

// Grows `acc` with zeros when needed, so an empty set is a valid start for a union.
void or_into(Bitset& acc, std::span<const std::uint64_t> other) {
  if (acc.size() < other.size()) acc.resize(other.size(), 0);
  for (std::size_t w = 0; w < other.size(); ++w) acc[w] |= other[w];
}

// A partly indexed file may hold bigrams the filter never saw, so it has to stay a candidate. Call
// this after the last AND, since a later one could drop the file again.
void add_partial(const BigramFilter& f, Bitset& acc) {
  auto partial = f.partial_files();
  for (std::size_t w = 0; w < std::min(partial.size(), acc.size()); ++w) acc[w] |= partial[w];
}

// Evaluates the tree bottom up. The result leaves out the partly indexed files; `evaluate` adds
// them once at the root.
std::optional<CandidateBits> evaluate_node(const BigramQuery& q, const BigramFilter& f) {
  return std::visit(
      [&](const auto& n) -> std::optional<CandidateBits> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, BigramQuery::Any>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, BigramQuery::Bigram>) {
          return column_bits(f, n.key);
        } else if constexpr (std::is_same_v<T, BigramQuery::SkipBigram>) {
          if (!f.skip_index()) return std::nullopt;
          return column_bits(*f.skip_index(), n.key);
        } else if constexpr (std::is_same_v<T, BigramQuery::And>) {
          std::optional<Bitset> acc;
          for (const BigramQuery& c : n.children) {
            auto bits = evaluate_node(c, f);
            // A child without a constraint cannot narrow an AND. If no child has one, `acc` stays
            // unset and the AND itself gives none.
            if (!bits) continue;
            auto words = bits->words();
            if (!acc) {
              // `take` copies a borrowed column, so the ANDs below write to that copy and not to
              // the filter.
              acc = std::move(*bits).take();
              continue;
            }
            const std::size_t len = std::min(acc->size(), words.size());
            acc->resize(len);
            for (std::size_t w = 0; w < len; ++w) (*acc)[w] &= words[w];
          }
          if (!acc) return std::nullopt;
          return CandidateBits::owned(std::move(*acc));
        } else {
          Bitset acc;
          for (const BigramQuery& c : n.children) {
            auto bits = evaluate_node(c, f);
            // If one alternative may match any file, so may the whole OR, whatever the other
            // children say.
            if (!bits) return std::nullopt;
            or_into(acc, bits->words());
          }
          return CandidateBits::owned(std::move(acc));
        }
      },
      q.node);
}

}  // namespace

std::vector<std::uint16_t> extract_bigrams(std::string_view text) {
  std::vector<std::uint16_t> keys;
  if (text.size() < 2) return keys;
  // One bit per possible 16-bit key: 1024 * 64 = 65536.
  std::vector<std::uint64_t> seen(1024, 0);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto a = static_cast<std::uint8_t>(text[i]), b = static_cast<std::uint8_t>(text[i + 1]);
    // An unprintable byte spoils both pairs it belongs to. Duplicates are found after lowering, so
    // "abAB" has the pairs ab, ba, ab and gives two keys.
    if (!printable(a) || !printable(b)) continue;
    const std::uint16_t key = make_key(a, b);
    if ((seen[key / 64] >> (key % 64)) & 1u) continue;
    seen[key / 64] |= std::uint64_t{1} << (key % 64);
    keys.push_back(key);
  }
  return keys;
}

// Looks up columns directly instead of through `column_bits`, so rare bigrams narrow the result
// here too.
std::optional<Bitset> query_literal(const BigramFilter& filter, std::string_view t) {
  if (t.size() < 2) return std::nullopt;
  Bitset acc = all_files(filter);
  bool applied = false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(t[i]); };
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!printable(byte(i)) || !printable(byte(i + 1))) continue;
    const std::uint16_t v = filter.lookup(bigram_id(normalise(byte(i)), normalise(byte(i + 1))));
    // Skipping a pair without a column leaves the set too large, which is allowed; clearing bits
    // for it could lose a match.
    if (v == kNoColumn) continue;
    and_column(filter, v, acc, acc.size());
    applied = true;
  }
  // Skip pairs join bytes two apart: "abc" has the bigrams ab and bc and the skip pair ac.
  if (const BigramFilter* skip = filter.skip_index(); skip && t.size() > 2) {
    const std::size_t words = std::min(acc.size(), skip->words_per_column());
    bool skip_applied = false;
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
      if (!printable(byte(i)) || !printable(byte(i + 2))) continue;
      const std::uint16_t v = skip->lookup(bigram_id(normalise(byte(i)), normalise(byte(i + 2))));
      if (v == kNoColumn) continue;
      and_column(*skip, v, acc, words);
      skip_applied = true;
    }
    if (skip_applied && words > 0 && skip->file_count() % 64)
      acc[words - 1] &= (std::uint64_t{1} << (skip->file_count() % 64)) - 1;
    applied = applied || skip_applied;
  }
  // If no column was used, `acc` still holds every file, which callers must see as no constraint.
  if (!applied) return std::nullopt;
  add_partial(filter, acc);
  return acc;
}

std::optional<CandidateBits> column_bits(const BigramFilter& filter, std::uint16_t key) {
  const auto a = static_cast<std::uint8_t>(key >> 8), b = static_cast<std::uint8_t>(key & 0xFF);
  if (!printable(a) || !printable(b)) return std::nullopt;
  const std::uint16_t id = bigram_id(normalise(a), normalise(b));
  const std::uint16_t v = filter.lookup(id);
  if (v == kNoColumn || filter.is_rare(id)) return std::nullopt;
  // The borrowed span points into the filter, so the result must not outlive it; the sparse case
  // below returns its own decoded copy.
  if (v < filter.dense_columns()) return CandidateBits::borrowed(filter.dense_column(v));
  return CandidateBits::owned(filter.column_files(id));
}

// Counts 64 files at a time with bit-sliced counters: `count[b]` holds bit b of the counters of
// all 64 files in a word. This avoids listing the k-subsets as `BigramQuery::at_least` does.
std::optional<Bitset> at_least_of(const BigramFilter& filter, std::span<const std::uint16_t> keys, std::size_t t) {
  constexpr std::size_t kBits = 8;  // counts up to 255
  const std::size_t words = filter.words_per_column();
  std::size_t everywhere = 0;
  std::vector<std::span<const std::uint64_t>> columns;
  // Owns the bitsets decoded from sparse columns; `columns` holds spans into them, so it must live
  // until the counting is done.
  std::vector<Bitset> decoded;
  decoded.reserve(keys.size());
  for (const std::uint16_t key : keys) {
    const auto a = static_cast<std::uint8_t>(key >> 8), b = static_cast<std::uint8_t>(key & 0xFF);
    const std::uint16_t id = bigram_id(normalise(a), normalise(b));
    if (!printable(a) || !printable(b) || filter.lookup(id) == kNoColumn) {
      ++everywhere;
      continue;
    }
    const std::uint16_t v = filter.lookup(id);
    if (v < filter.dense_columns()) {
      columns.push_back(filter.dense_column(v));
    } else {
      decoded.push_back(filter.column_files(id));
      columns.push_back(decoded.back());
    }
  }
  // With 256 keys an eight-bit counter could wrap to 0 and lose a file that holds them all.
  if (t <= everywhere || columns.empty() || keys.size() > 255) return std::nullopt;
  // Keys without a column are already credited to every file. With t = 3 and one such key, a file
  // needs 2 of the remaining columns.
  const std::size_t need = t - everywhere;
  Bitset out(words, 0);
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t count[kBits] = {};
    for (const std::span<const std::uint64_t>& col : columns) {
      std::uint64_t carry = w < col.size() ? col[w] : 0;
      // Adds one column by ripple carry. A file whose counter is 1 gets bit 0 cleared and the
      // carry moved into bit 1, giving 2. The loop stops once no file in the word carries.
      for (std::size_t bit = 0; bit < kBits && carry; ++bit) {
        const std::uint64_t sum = count[bit] ^ carry;
        carry &= count[bit];
        count[bit] = sum;
      }
    }
    // count >= need, bit-sliced, from the top bit down.
    std::uint64_t greater = 0, equal = ~std::uint64_t{0};
    // At the first bit where a counter differs from `need`, the larger one is settled. For need =
    // 2 (binary 10), a count of 3 ties on bit 1 and wins on bit 0, while a count of 1 drops out of
    // `equal` at bit 1 and never enters `greater`.
    for (std::size_t bit = kBits; bit-- > 0;) {
      const std::uint64_t want = (need >> bit) & 1u ? ~std::uint64_t{0} : 0;
      greater |= equal & count[bit] & ~want;
      equal &= ~(count[bit] ^ want);
    }
    out[w] = greater | equal;
  }
  if (words > 0 && filter.file_count() % 64) out[words - 1] &= (std::uint64_t{1} << (filter.file_count() % 64)) - 1;
  add_partial(filter, out);
  return out;
}

// --- BigramQuery ---

BigramQuery BigramQuery::and_of(std::vector<BigramQuery> nodes) {
  std::vector<BigramQuery> out;
  for (BigramQuery& n : nodes) {
    if (n.is_any()) continue;
    if (auto* a = std::get_if<And>(&n.node)) {
      // One level is enough for children built by `and_of`, as they hold no And of their own.
      for (BigramQuery& c : a->children) out.push_back(std::move(c));
    } else {
      out.push_back(std::move(n));
    }
  }
  if (out.empty()) return {};
  if (out.size() == 1) return std::move(out[0]);
  return BigramQuery(And{std::move(out)});
}

BigramQuery BigramQuery::or_of(std::vector<BigramQuery> nodes) {
  std::vector<BigramQuery> out;
  for (BigramQuery& n : nodes) {
    if (n.is_any()) return {};
    if (auto* o = std::get_if<Or>(&n.node)) {
      for (BigramQuery& c : o->children) out.push_back(std::move(c));
    } else {
      out.push_back(std::move(n));
    }
  }
  // Gives Any on purpose: an Or node without children would evaluate to the empty set and rule
  // files out.
  if (out.empty()) return {};
  if (out.size() == 1) return std::move(out[0]);
  return BigramQuery(Or{std::move(out)});
}

std::optional<BigramQuery> BigramQuery::join_bytes(const std::optional<std::vector<std::uint8_t>>& left,
                                                   const std::optional<std::vector<std::uint8_t>>& right,
                                                   bool skip) {
  if (!left || !right) return std::nullopt;
  const std::size_t pairs = left->size() * right->size();
  // The limit applies before unprintable pairs are dropped: 16 by 16 bytes pass, 17 by 16 do not.
  if (pairs == 0 || pairs > 256) return std::nullopt;
  std::vector<BigramQuery> leaves;
  for (std::uint8_t l : *left) {
    for (std::uint8_t r : *right) {
      if (!printable(l) || !printable(r)) continue;
      const std::uint16_t key = make_key(l, r);
      leaves.push_back(skip ? BigramQuery(SkipBigram{key}) : BigramQuery(Bigram{key}));
    }
  }
  if (leaves.empty()) return std::nullopt;
  return or_of(std::move(leaves));
}

// The number of alternatives is m over k, 6 for 2 of 4 keys but 184756 for 10 of 20, so callers
// must keep the needle short.
BigramQuery BigramQuery::at_least(std::span<const std::uint16_t> keys, std::size_t k) {
  if (k == 0) return {};
  const std::size_t m = keys.size();
  if (k > m) return {};
  std::vector<BigramQuery> alternatives;
  std::vector<std::size_t> idx(k);
  for (std::size_t i = 0; i < k; ++i) idx[i] = i;
  while (true) {
    std::vector<BigramQuery> leaves;
    for (std::size_t i : idx) leaves.emplace_back(Bigram{keys[i]});
    alternatives.push_back(and_of(std::move(leaves)));
    // Finds the rightmost position that can still advance and restarts those after it. For 2 of 4,
    // the step after {0, 3} leaves position 1 at its maximum 3, raises position 0 to 1 and resets
    // position 1 to 2, giving {1, 2}. The walk ends after {2, 3}.
    std::size_t i = k;
    while (i > 0 && idx[i - 1] == m - k + (i - 1)) --i;
    if (i == 0) break;
    ++idx[i - 1];
    for (std::size_t j = i; j < k; ++j) idx[j] = idx[j - 1] + 1;
  }
  return or_of(std::move(alternatives));
}

std::optional<Bitset> BigramQuery::evaluate(const BigramFilter& filter) const {
  auto bits = evaluate_node(*this, filter);
  if (!bits) return std::nullopt;
  // The root may be a borrowed dense column; `take` makes a copy before the partial files are
  // written into it.
  Bitset out = std::move(*bits).take();
  add_partial(filter, out);
  return out;
}

std::string BigramQuery::debug_string() const {
  auto key_text = [](std::uint16_t key) {
    return std::string{static_cast<char>(key >> 8), static_cast<char>(key & 0xFF)};
  };
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Any>) {
          return "any";
        } else if constexpr (std::is_same_v<T, Bigram>) {
          return fmt::format("\"{}\"", key_text(n.key));
        } else if constexpr (std::is_same_v<T, SkipBigram>) {
          return fmt::format("skip(\"{}\")", key_text(n.key));
        } else {
          std::string s = std::is_same_v<T, And> ? "and(" : "or(";
          for (std::size_t i = 0; i < n.children.size(); ++i) {
            if (i) s += ", ";
            s += n.children[i].debug_string();
          }
          return s + ")";
        }
      },
      node);
}

// --- overlay ---

BigramOverlay::BigramOverlay(std::size_t base_file_count)
    : stale_((base_file_count + 63) / 64, 0), base_file_count_(base_file_count) {}

void BigramOverlay::record_change(std::size_t file, std::string_view content) {
  // Scans the content before taking the lock, so that readers are not held up by a large file.
  std::vector<std::uint16_t> keys = extract_bigrams(content);
  std::unique_lock l(mu_);
  // The filter's bits describe the old content, so the file is marked stale even though its new
  // keys are stored below. Files added after the build have no bit here and live in `changed_`
  // only.
  if (file < base_file_count_) stale_[file / 64] |= std::uint64_t{1} << (file % 64);
  changed_[file] = std::move(keys);
}

void BigramOverlay::forget_file(std::size_t file) {
  std::unique_lock l(mu_);
  // Stale bits are never cleared again: a file that comes back through `record_change` is judged
  // by its new keys alone.
  if (file < base_file_count_) stale_[file / 64] |= std::uint64_t{1} << (file % 64);
  changed_.erase(file);
}

namespace {

void clear_stale(Bitset& bits, const BigramOverlay& o) {
  const Bitset& stale = o.stale();
  for (std::size_t w = 0; w < std::min(bits.size(), stale.size()); ++w) bits[w] &= ~stale[w];
}

void set_bit(Bitset& bits, std::uint64_t file) {
  // Files past the end of the bitset are dropped here; the search takes positions from
  // `covered_count` on without asking for a bit.
  if (file / 64 < bits.size()) bits[file / 64] |= std::uint64_t{1} << (file % 64);
}

// Whether every key of `needle` is in `keys`.
bool holds_all(const std::vector<std::uint16_t>& keys, const std::vector<std::uint16_t>& needle) {
  for (std::uint16_t k : needle)
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return false;
  return true;
}

}  // namespace

std::optional<Bitset> candidates_for_literals(const BigramFilter* filter, const BigramOverlay* overlay,
                                              std::span<const std::string_view> literals) {
  if (!filter || filter->indexed_files() == 0) return std::nullopt;
  std::optional<Bitset> acc;
  for (std::string_view lit : literals) {
    auto bits = query_literal(*filter, lit);
    if (!bits) return std::nullopt;
    if (!acc)
      acc = std::move(*bits);
    else
      or_into(*acc, *bits);
  }
  // Reached when `literals` is empty.
  if (!acc) return std::nullopt;
  if (overlay) {
    // Must come before the bits are set, because a changed file of the build is stale as well and
    // would be cleared again.
    clear_stale(*acc, *overlay);
    for (std::string_view lit : literals) {
      const std::vector<std::uint16_t> needle = extract_bigrams(lit);
      for (const auto& [file, keys] : overlay->changed())
        if (needle.empty() || holds_all(keys, needle)) set_bit(*acc, file);
    }
  }
  return acc;
}

// The overlay keeps keys and not a filter, so a plan is not evaluated on changed files; they are
// all let through.
void apply_overlay(Bitset& candidates, const BigramOverlay* overlay) {
  if (!overlay) return;
  clear_stale(candidates, *overlay);
  for (const auto& [file, keys] : overlay->changed()) set_bit(candidates, file);
}

std::size_t covered_count(const BigramFilter* filter, const BigramOverlay* overlay, std::size_t file_count) {
  // With an overlay base of 100, a filter over 90 files and 120 files now, the result is 90, and
  // positions 90 to 119 are searched regardless of the bitset.
  std::size_t covered = overlay ? overlay->base_file_count() : file_count;
  if (filter) covered = std::min(covered, filter->file_count());
  return std::min(covered, file_count);
}

}  // namespace quarn_search::bigram
