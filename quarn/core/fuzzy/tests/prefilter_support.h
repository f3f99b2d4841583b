// Test helpers of the prefilters: kinds with a typo budget built by the real constructor, a dispatcher over
// the prefilter of each class and budget for one backend, a brute-force oracle, and a haystack placed at the
// very end of a readable page followed by an unreadable one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/simd/backends.h"
#include "quarn/core/fuzzy/construction.h"
#include "quarn/core/fuzzy/prefilter/prefilters_impl.h"
#include "quarn/core/fuzzy/tests/test_support.h"

namespace quarn_search::neo_plinket::test {

inline SingleKind typo_kind(const std::string& needle, std::uint16_t budget, bool unicode,
                            CaseMatching cm = CaseMatching::Ignore, LaneWidth width = LaneWidth::U8) {
  MatcherConfig config;
  config.has_max_typos = 1;
  config.max_typos = budget;
  config.case_matching = static_cast<std::uint8_t>(cm);
  config.text_mode = static_cast<std::uint8_t>(unicode ? TextMode::Unicode : TextMode::Ascii);
  Needle n;
  n.text = needle;
  return build_single_kind(n, config, width);
}

// Which prefilter serves a class and budget: the fixed character forms for budgets 1 and 2, unless the
// general one is asked for.
enum class Form { Production, General };

template <typename Backend>
std::optional<CandidateWindow> run_prefilter(SingleKind& kind, const std::uint8_t* hay, std::size_t len,
                                             Form form = Form::Production) {
  FuzzyPayload& f = *kind.fuzzy();
  const std::uint16_t k = kind.max_typos;
  if (!kind.unicode) {
    if (k == 0) return prefilter_ascii_with<Backend>(f, hay, len);
    if (form == Form::Production && k == 1) return prefilter_ascii_typos_fixed_with<Backend, 1>(f, hay, len);
    if (form == Form::Production && k == 2) return prefilter_ascii_typos_fixed_with<Backend, 2>(f, hay, len);
    return prefilter_ascii_typos_with<Backend>(f, hay, len);
  }
  if (k == 0) return prefilter_unicode_with<Backend>(f, hay, len);
  if (form == Form::Production && k == 1) return prefilter_unicode_typos_fixed_with<Backend, 1>(f, hay, len);
  if (form == Form::Production && k == 2) return prefilter_unicode_typos_fixed_with<Backend, 2>(f, hay, len);
  return prefilter_unicode_typos_with<Backend>(f, hay, len);
}

inline std::optional<CandidateWindow> run_sse(SingleKind& kind, const std::string& hay, Form form = Form::Production) {
  return run_prefilter<common::simd::Native>(kind, bytes(hay), hay.size(), form);
}

inline std::string describe(const std::optional<CandidateWindow>& w) {
  if (!w) return "rejected";
  std::string s = "(";
  s.append(std::to_string(w->first)).append(", ").append(std::to_string(w->end)).append(")");
  return s;
}

// ---- Brute-force oracle, one haystack position at a time ----

struct Unit {
  std::vector<std::uint8_t> own, variant;  // equal length
};

inline std::vector<Unit> units_of(const SingleKind& kind) {
  std::vector<Unit> out;
  const FuzzyPayload& f = *kind.fuzzy();
  if (kind.unicode) {
    for (const CaseChar& c : f.prefilter_chars)
      out.push_back({{c.own, c.own + c.length}, {c.variant, c.variant + c.length}});
  } else {
    for (const PairEntry& p : f.pair_vectors) out.push_back({{p.own.bytes[0]}, {p.variant.bytes[0]}});
  }
  return out;
}

inline bool form_at(const std::string& h, std::size_t p, const std::vector<std::uint8_t>& form) {
  if (p + form.size() > h.size()) return false;
  return std::memcmp(h.data() + p, form.data(), form.size()) == 0;
}
inline bool stands_at(const std::string& h, std::size_t p, const Unit& u) {
  return form_at(h, p, u.own) || form_at(h, p, u.variant);
}
// Last byte from either form, leading bytes all from one form.
inline bool mixed_at(const std::string& h, std::size_t p, const Unit& u) {
  const std::size_t L = u.own.size();
  if (p + L > h.size()) return false;
  const auto last = static_cast<std::uint8_t>(h[p + L - 1]);
  if (last != u.own[L - 1] && last != u.variant[L - 1]) return false;
  return std::memcmp(h.data() + p, u.own.data(), L - 1) == 0 ||
         std::memcmp(h.data() + p, u.variant.data(), L - 1) == 0;
}

// Longest run of needle units occurring at strictly increasing start positions.
inline std::size_t unit_lcs(const std::vector<Unit>& u, const std::string& h) {
  const std::size_t n = u.size();
  std::vector<std::size_t> prev(n + 1, 0), cur(n + 1, 0);
  for (std::size_t p = 0; p < h.size(); ++p) {
    for (std::size_t i = 1; i <= n; ++i) {
      cur[i] = std::max(prev[i], cur[i - 1]);
      if (stands_at(h, p, u[i - 1])) cur[i] = std::max(cur[i], prev[i - 1] + 1);
    }
    std::swap(prev, cur);
  }
  return prev[n];
}

// The exact rule's decision and window for budget k (n > k, haystack not empty).
inline std::optional<CandidateWindow> oracle_window(const std::vector<Unit>& u, const std::string& h, std::size_t k) {
  const std::size_t n = u.size();
  if (n <= k) return whole_window(h.size());
  if (h.empty() || unit_lcs(u, h) + k < n) return std::nullopt;
  CandidateWindow w{std::numeric_limits<std::uint64_t>::max(), 0};
  for (std::size_t p = 0; p < h.size(); ++p)
    for (std::size_t i = 0; i <= k; ++i)
      if (stands_at(h, p, u[i])) w.first = std::min<std::uint64_t>(w.first, p);
  for (std::size_t p = 0; p < h.size(); ++p)
    for (std::size_t i = n - 1 - k; i < n; ++i)
      if (stands_at(h, p, u[i])) w.end = std::max<std::uint64_t>(w.end, p + u[i].own.size());
  return w;
}

// Zero-typo character rules: the forward search takes first occurrences in order; `end` comes from the
// block of the last character's find when no later start fits, otherwise from the backward search with the
// mixed-form test, which stops at that block.
inline std::optional<CandidateWindow> oracle_unicode_zero(const std::vector<Unit>& u, const std::string& h) {
  const std::size_t N = h.size();
  if (N == 0) return std::nullopt;
  std::size_t from = 0, first = 0, last = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    std::size_t p = from;
    while (p < N && !stands_at(h, p, u[i])) ++p;
    if (p >= N) return std::nullopt;
    if (i == 0) first = p;
    last = p;
    from = p + 1;
  }
  const Unit& c = u.back();
  const std::size_t L = c.own.size();
  const std::size_t w = last / 16 * 16;
  std::size_t end = 0;
  if (w + 15 + L >= N) {
    for (std::size_t p = w; p < w + 16; ++p)
      if (stands_at(h, p, c)) end = p + L;
    return CandidateWindow{first, end};
  }
  for (std::size_t s = N - L - 15;; s = s >= w + 16 ? s - 16 : w) {
    for (std::size_t p = s; p < s + 16; ++p)
      if (mixed_at(h, p, c)) end = p + L;
    if (end != 0) return CandidateWindow{first, end};
    if (s == w) return CandidateWindow{first, N};
  }
}

// The fixed-budget character forms' order of work, told one level at a time over 16-position chunks with
// plain loops: levels start at characters 0..K; each step raises level t+1 from level t (taking its allowed
// lanes, or the wider of the two when they stand one apart), then lets each level take its lowest allowed
// occurrence once. The window is that of the exact rule.
inline std::optional<CandidateWindow> oracle_fixed_order(const std::vector<Unit>& u, const std::string& h,
                                                         std::size_t K) {
  const std::size_t n = u.size();
  if (n <= K) return whole_window(h.size());
  if (h.empty()) return std::nullopt;
  std::vector<std::size_t> next(K + 1), from(K + 1);  // from: lowest lane a level may still use
  for (std::size_t t = 0; t <= K; ++t) next[t] = t;
  auto find = [&](std::size_t o, std::size_t i, std::size_t lane) -> std::optional<std::size_t> {
    for (std::size_t j = lane; j < 16 && o + j < h.size(); ++j)
      if (stands_at(h, o + j, u[i])) return j;
    return std::nullopt;
  };
  for (std::size_t o = 0; o < h.size(); o += 16) {
    std::fill(from.begin(), from.end(), 0);
    for (;;) {
      for (std::size_t t = 0; t < K; ++t) {
        const std::size_t q = next[t] + 1;
        if (q > next[t + 1]) {
          if (q == n) return oracle_window(u, h, K);
          next[t + 1] = q;
          from[t + 1] = from[t];
        } else if (q == next[t + 1]) {
          from[t + 1] = std::min(from[t], from[t + 1]);
        }
      }
      bool advanced = false;
      for (std::size_t t = 0; t <= K; ++t) {
        auto j = find(o, next[t], from[t]);
        if (!j) continue;
        from[t] = *j + 1;
        if (++next[t] == n) return oracle_window(u, h, K);
        advanced = true;
      }
      if (!advanced) break;
    }
  }
  return std::nullopt;
}

inline std::optional<CandidateWindow> oracle(const SingleKind& kind, const std::string& h) {
  const auto u = units_of(kind);
  if (kind.unicode && kind.max_typos == 0) return oracle_unicode_zero(u, h);
  return oracle_window(u, h, kind.max_typos);
}

// ---- A haystack whose last byte is the last readable byte before an unreadable page ----

class GuardedBytes {
 public:
  GuardedBytes() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(m);
    mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedBytes() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  bool ok() const { return base_ != nullptr; }
  // Copies `s` so that it ends exactly at the guard page; returns its first byte.
  const std::uint8_t* place(const std::string& s) {
    std::uint8_t* p = base_ + page_ - s.size();
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p;
  }

 private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

}  // namespace quarn_search::neo_plinket::test
