#include "quarn/core/grep/aho_corasick.h"

#include <cstring>
#include <deque>

#include "common/simd/backends.h"

namespace quarn_search {

namespace {

std::uint8_t fold_if(std::uint8_t b, bool fold) { return fold && b >= 'A' && b <= 'Z' ? b | 0x20 : b; }

}  // namespace

AhoCorasick AhoCorasick::build(std::span<const std::string> patterns, bool ascii_case_insensitive) {
  AhoCorasick ac;
  ac.pattern_count_ = patterns.size();
  // Byte classes: each distinct (folded) pattern byte its own class, every other byte class 0.
  bool used[256] = {};
  for (const std::string& p : patterns)
    for (char c : p) used[fold_if(static_cast<std::uint8_t>(c), ascii_case_insensitive)] = true;
  std::uint32_t next_class = 1;
  for (int b = 0; b < 256; ++b)
    if (used[b]) ac.classes_[b] = static_cast<std::uint16_t>(next_class++);
  if (ascii_case_insensitive)
    for (int b = 'A'; b <= 'Z'; ++b) ac.classes_[b] = ac.classes_[b | 0x20];
  ac.class_count_ = next_class;
  const std::uint32_t k = ac.class_count_;

  // Trie; 0 in `delta_` means "no edge" until failure links fill it (the root is state 0, never a target).
  std::vector<std::uint32_t> depth{0};
  ac.delta_.assign(k, 0);
  ac.match_len_.assign(1, kNoMatch);
  ac.match_id_.assign(1, 0);
  for (std::uint32_t id = 0; id < patterns.size(); ++id) {
    std::uint32_t s = 0;
    for (char c : patterns[id]) {
      const std::uint32_t cls = ac.classes_[static_cast<std::uint8_t>(c)];
      std::uint32_t& edge = ac.delta_[s * k + cls];
      if (edge == 0) {
        edge = static_cast<std::uint32_t>(depth.size());
        depth.push_back(depth[s] + 1);
        ac.delta_.resize(ac.delta_.size() + k, 0);
        ac.match_len_.push_back(kNoMatch);
        ac.match_id_.push_back(0);
      }
      s = ac.delta_[s * k + cls];
    }
    if (ac.match_len_[s] == kNoMatch) {  // the first of equal patterns keeps the state
      ac.match_len_[s] = depth[s];
      ac.match_id_[s] = id;
    }
  }

  // Breadth-first: failure links, inherited matches (a state without its own pattern reports its failure
  // state's, the longest proper suffix that is a pattern) and the full transition table.
  std::vector<std::uint32_t> fail(depth.size(), 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < k; ++c) {
    if (const std::uint32_t t = ac.delta_[c]) queue.push_back(t);
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    if (ac.match_len_[s] == kNoMatch) {
      ac.match_len_[s] = ac.match_len_[fail[s]];
      ac.match_id_[s] = ac.match_id_[fail[s]];
    }
    for (std::uint32_t c = 0; c < k; ++c) {
      std::uint32_t& edge = ac.delta_[s * k + c];
      if (edge != 0) {
        fail[edge] = ac.delta_[fail[s] * k + c];
        queue.push_back(edge);
      } else {
        edge = ac.delta_[fail[s] * k + c];
      }
    }
  }

  // Prefilter: the haystack bytes that leave the root, when few enough to scan for with vector compares.
  std::size_t count = 0;
  bool too_many = false;
  for (int b = 0; b < 256 && !too_many; ++b) {
    if (ac.delta_[ac.classes_[b]] == 0) continue;
    if (count == 4) {
      too_many = true;
    } else {
      ac.start_bytes_[count++] = static_cast<std::uint8_t>(b);
    }
  }
  ac.start_byte_count_ = too_many ? 0 : count;
  return ac;
}

std::size_t AhoCorasick::skip_to_start(const std::uint8_t* h, std::size_t i, std::size_t n) const noexcept {
  using Ops = common::simd::Native::Ops<std::uint8_t>;
  Ops::V want[4];
  for (std::size_t j = 0; j < 4; ++j) want[j] = Ops::splat(start_bytes_[j < start_byte_count_ ? j : 0]);
  for (; i + 16 <= n; i += 16) {
    const Ops::V v = Ops::load_bytes(h + i);
    const Ops::V hit = Ops::or_(Ops::or_(Ops::eq(v, want[0]), Ops::eq(v, want[1])),
                                Ops::or_(Ops::eq(v, want[2]), Ops::eq(v, want[3])));
    if (const std::uint32_t m = Ops::mask_bits(hit)) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  for (; i < n; ++i)
    for (std::size_t j = 0; j < start_byte_count_; ++j)
      if (h[i] == start_bytes_[j]) return i;
  return n;
}

std::optional<AhoCorasick::Found> AhoCorasick::find(std::string_view text, std::size_t from) const noexcept {
  if (pattern_count_ == 0 || from > text.size()) return std::nullopt;
  if (match_len_[0] != kNoMatch) return Found{from, from, match_id_[0]};  // an empty pattern
  const auto* h = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  const std::uint32_t k = class_count_;
  std::uint32_t s = 0;
  for (std::size_t i = from; i < n; ++i) {
    if (s == 0 && start_byte_count_ != 0) {
      i = skip_to_start(h, i, n);
      if (i == n) break;
    }
    s = delta_[s * k + classes_[h[i]]];
    if (match_len_[s] != kNoMatch) return Found{i + 1 - match_len_[s], i + 1, match_id_[s]};
  }
  return std::nullopt;
}

}  // namespace quarn_search
