// Old path helpers against common::path over generated paths. Kept only until the old helpers go.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/path/path.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/index/path_components.h"
#include "quarn/mcp/path_parent.h"
#include "watcher/folder_path.h"

namespace {

// Builds the inputs in three rounds, each appending every part to every string of the round
// before. An empty string takes the part without a separator, so "a" turns up again in later
// rounds; the set drops such repeats and returns the paths in byte order.
std::vector<std::string> generated() {
  const char* parts[] = {"", ".", "..", "a", "b", "a-c"};
  std::set<std::string> out;
  for (const char* lead : {"", "/", "//"}) {
    std::vector<std::string> cur{""};
    for (int depth = 0; depth < 3; ++depth) {
      std::vector<std::string> next;
      for (const auto& c : cur)
        for (const char* p : parts) next.push_back(c.empty() ? std::string(p) : c + "/" + p);
      for (const auto& n : next) {
        out.insert(lead + n);
        // The extra separator is added even after an empty last part, so "a/" also gives "a//".
        out.insert(lead + n + "/");
      }
      cur = std::move(next);
    }
  }
  return {out.begin(), out.end()};
}

// Counts the disagreements under the name of each check. A name enters the map at its first
// disagreement, so the totals printed at the end leave out checks that agreed throughout.
std::map<std::string, int> tally;

void note(bool agree, const std::string& what, const std::string& example) {
  if (agree) return;
  // The count is compared before it is raised, so a check prints its first four examples and only
  // counts the later ones.
  if (tally[what]++ < 4) std::printf("DIFF %s: %s\n", what.c_str(), example.c_str());
}

}  // namespace

// Differences are printed and counted, not asserted, so a disagreement shows in the output and
// does not fail the test.
TEST(PathDifferential, OldAgainstNew) {
  namespace cp = common::path;
  namespace pc = quarn_search::path_components;
  const auto paths = generated();
  std::vector<std::string> sample;
  // Every seventh path serves as the second operand, which cuts the pair loop to about a seventh
  // of all pairs.
  for (size_t i = 0; i < paths.size(); i += 7) sample.push_back(paths[i]);
  for (const auto& p : paths) {
    note(quarn_search::clean_path(p).native() == cp::clean(p), "git clean_path vs clean",
         p + " -> " + quarn_search::clean_path(p).native() + " | " + cp::clean(p));
    auto wn = tovanik::watcher::normalize_path(p);
    note(wn == cp::clean(p), "watcher normalize_path vs clean", p + " -> " + wn + " | " + cp::clean(p));
    auto pp = quarn_mcp::parent_part(p);
    auto np = cp::parent(p);
    // Both must be absent, or both present with the same text. Presence is compared first, so
    // neither value is read when it is missing.
    note(pp.has_value() == np.has_value() && (!pp || pp->native() == *np), "mcp parent_part vs parent",
         p + " -> " + (pp ? pp->native() : "none") + " | " + (np ? std::string(*np) : "none"));
    note(pc::has_no_parent(p) == (p.empty() || cp::is_root(p)), "index has_no_parent vs empty||is_root", p);
    note(tovanik::watcher::component_count(p) == cp::component_count(wn), "watcher component_count", p);
    if (wn.starts_with("/")) {
      std::string_view wp;
      bool has = tovanik::watcher::parent_path(wn, wp);
      auto n2 = cp::parent(wn);
      // The output view is compared only when the old helper reports a parent.
      note(has == n2.has_value() && (!has || wp == *n2), "watcher parent_path vs parent", wn);
      note(tovanik::watcher::last_component(wn) == cp::file_name(wn), "watcher last_component vs file_name", wn);
    }
    for (const auto& q : sample) {
      const std::string pq = p + " ~ " + q;
      note(quarn_search::same_path(p, q) == cp::equal(p, q), "git same_path vs equal", pq);
      note(pc::equal(p, q) == cp::equal(p, q), "index equal vs equal", pq);
      note(quarn_search::path_starts_with(p, q) == cp::starts_with(p, q), "git path_starts_with vs starts_with", pq);
      note(pc::is_strict_ancestor(q, p) == cp::is_strict_ancestor(q, p), "index is_strict_ancestor", pq);
      auto a = pc::strip_prefix(p, q);
      auto b = cp::relative_to(p, q);
      // Only the presence of a remainder is compared here, not its text.
      note(a.has_value() == b.has_value(), "index strip_prefix vs relative_to (presence)", pq);
      const auto wq = tovanik::watcher::normalize_path(q);
      if (wn.starts_with("/") && wq.starts_with("/")) {
        note(tovanik::watcher::is_at_or_below(wn, wq) == cp::starts_with(wn, wq), "watcher is_at_or_below", pq);
        note(tovanik::watcher::PathLess{}(wn, wq) == cp::Less{}(wn, wq), "watcher PathLess (absolute)", pq);
      }
      note(tovanik::watcher::PathLess{}(p, q) == cp::Less{}(p, q), "watcher PathLess (any)", pq);
      const int fsc = quarn_search::clean_path(p).compare(quarn_search::clean_path(q));
      const int nc = cp::compare(p, q);
      // Only the signs are compared, because the two functions may return different magnitudes for
      // the same order.
      note((fsc < 0) == (nc < 0) && (fsc == 0) == (nc == 0), "git normalize_paths order vs compare", pq);
    }
  }
  for (const auto& [what, n] : tally) std::printf("TOTAL %s: %d\n", what.c_str(), n);
}
