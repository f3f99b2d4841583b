// Sorting and paging of result lists. Every order used here is a strict total order (the item's position
// is the last key), so an unstable partial selection followed by any sort gives exactly the page a full
// stable sort would give.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string_view>
#include <vector>

namespace quarn_search::score {

inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Lists longer than this select the page's results before sorting when the page ends in the first half.
inline constexpr std::size_t kPartialSelectMin = 100;

// Sorts `list` by `better` and returns entries [offset, offset + limit) (limit 0: to the end). Sets
// `offset_past_end` when a non-empty list has no entry at `offset`.
template <class T, class Better>
std::vector<T> sort_page(std::vector<T> list, std::uint64_t offset, std::uint64_t limit, Better better,
                         bool* offset_past_end = nullptr) {
  const std::size_t m = list.size();
  if (offset_past_end) *offset_past_end = false;
  if (m == 0) return {};
  if (limit == 0) limit = m;
  if (offset >= m) {
    if (offset_past_end) *offset_past_end = true;
    return {};
  }
  const std::uint64_t want = saturating_sum(offset, limit);
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(m, want));
  if (m > kPartialSelectMin && want < m / 2) {
    std::nth_element(list.begin(), list.begin() + (end - 1), list.end(), better);
    list.resize(end);
  }
  std::sort(list.begin(), list.end(), better);
  std::vector<T> page;
  page.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i) page.push_back(std::move(list[i]));
  return page;
}

// Keeps the `k` best entries of `v` (in no particular order).
template <class T, class Better>
void keep_best(std::vector<T>& v, std::size_t k, Better better) {
  if (v.size() <= k) return;
  std::nth_element(v.begin(), v.begin() + (k - 1), v.end(), better);
  v.resize(k);
}

// Positions 0..n-1 ordered by their path texts (bytewise; a prefix first), page [offset, offset + limit).
// The paths of distinct items are distinct, so the unstable sort is fully determined.
template <class PathOf>
std::vector<std::size_t> paginate_by_path(std::size_t n, const PathOf& path_of, std::uint64_t offset,
                                          std::uint64_t limit) {
  if (limit == 0) limit = n;
  if (offset >= n) return {};
  const std::uint64_t want = saturating_sum(offset, limit);
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(n, want));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto less = [&](std::size_t a, std::size_t b) {
    const std::string_view pa = path_of(a), pb = path_of(b);
    return pa != pb ? pa < pb : a < b;
  };
  if (want < n) {
    std::nth_element(order.begin(), order.begin() + (end - 1), order.end(), less);
    order.resize(end);
  }
  std::sort(order.begin(), order.end(), less);
  return std::vector<std::size_t>(order.begin() + offset, order.begin() + end);
}

}  // namespace quarn_search::score
