/*
 * Turns kernel text files and affinity calls into a list of core levels, fastest first. Each
 * allowed CPU's package, core and capacity are read, the CPUs are grouped by the hybrid PMU lists
 * or else by capacity, and each group's distinct cores are counted. Failures travel as missing
 * values or empty lists, so a caller can tell "unreadable" from a real count. No state is kept
 * between calls.
 */
#include "platform/cpu/topology.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <utility>

namespace platform::cpu {
namespace {

// A file that can't be opened gives nullopt, while an empty one gives an empty string. Only
// trailing newlines and spaces go, since sysfs ends its values with a newline.
std::optional<std::string> read_trimmed(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<long> read_long(const std::filesystem::path& p) {
  const auto s = read_trimmed(p);
  if (!s || s->empty()) return std::nullopt;
  long v = 0;
  const auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  // The number must fill the whole text: "12" gives 12, but "12x" stops early at the x and is
  // rejected instead of being read as 12.
  if (ec != std::errc() || ptr != s->data() + s->size()) return std::nullopt;
  return v;
}

struct CpuInfo {
  long package = 0;
  long core = 0;
  // -1 means that no capacity was read for this CPU.
  long capacity = -1;
};

// SMT siblings share a (package, core) pair, so the set counts them once. The package is part of
// the key because core ids can repeat between packages: core 0 of packages 0 and 1 makes two
// cores.
std::optional<std::int32_t> count_cores(const std::vector<std::pair<int, CpuInfo>>& cpus) {
  std::set<std::pair<long, long>> cores;
  for (const auto& [n, info] : cpus) cores.insert({info.package, info.core});
  if (cores.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(cores.size());
}

}  // namespace

// Takes the text one comma-separated item at a time. For "0-3,8" the first item ends at 3 and adds
// 0 to 3, then pos becomes 4 and the item "8" adds itself. One bad item discards the whole result.
// Order and duplicates are kept as written.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text) {
  std::vector<int> out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return out;
  std::size_t pos = 0;
  // The bound includes text.size() so that a trailing comma yields one last empty item, which
  // fails to parse; "0-3," is therefore malformed.
  while (pos <= text.size()) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view item = text.substr(pos, comma - pos);
    const std::size_t dash = item.find('-');
    int a = 0, b = 0;
    const auto parse = [](std::string_view s, int& v) {
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && p == s.data() + s.size() && v >= 0;
    };
    if (dash == std::string_view::npos) {
      if (!parse(item, a)) return std::nullopt;
      b = a;
    } else if (!parse(item.substr(0, dash), a) || !parse(item.substr(dash + 1), b) || b < a) {
      return std::nullopt;
    }
    for (int c = a; c <= b; ++c) out.push_back(c);
    pos = comma + 1;
  }
  return out;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  // A thread always has at least one allowed CPU, so an empty result can only mean that the call
  // failed.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

CoreLevels read_core_levels(const std::filesystem::path& sysfs_root, const std::vector<int>& allowed) {
  CoreLevels result;
  const auto cpu_dir = sysfs_root / "devices/system/cpu";
  std::vector<std::pair<int, CpuInfo>> cpus;
  for (const int n : allowed) {
    const auto topo = cpu_dir / ("cpu" + std::to_string(n)) / "topology";
    const auto pkg = read_long(topo / "physical_package_id");
    const auto core = read_long(topo / "core_id");
    if (!pkg || !core) continue;  // offline or hidden CPU: not schedulable for us
    // The capacity is optional, unlike the two ids above: without it the CPU still counts, with
    // -1.
    CpuInfo info{*pkg, *core, read_long(cpu_dir / ("cpu" + std::to_string(n)) / "cpu_capacity").value_or(-1)};
    cpus.emplace_back(n, info);
  }
  if (cpus.empty()) return result;  // topology unreadable: callers fall back to the processor count

  using Group = std::vector<std::pair<int, CpuInfo>>;
  std::vector<std::pair<std::string, Group>> groups;

  // Intel hybrid: the kernel lists the P-core and E-core CPUs under two PMU nodes.
  const auto big = read_trimmed(sysfs_root / "devices/cpu_core/cpus");
  const auto little = read_trimmed(sysfs_root / "devices/cpu_atom/cpus");
  // Both lists must be readable for this split; with only one present, the capacities decide
  // instead.
  if (big && little) {
    const auto big_list = parse_cpu_list(*big).value_or(std::vector<int>{});
    const auto little_list = parse_cpu_list(*little).value_or(std::vector<int>{});
    Group p, e;
    for (const auto& c : cpus) {
      // The efficiency list is checked first, so a CPU in both lists counts as an E core. A CPU in
      // neither list counts as performance, and so does every CPU if both lists are malformed and
      // become empty.
      if (std::find(little_list.begin(), little_list.end(), c.first) != little_list.end()) {
        e.push_back(c);
      } else if (std::find(big_list.begin(), big_list.end(), c.first) != big_list.end()) {
        p.push_back(c);
      } else {
        p.push_back(c);
      }
    }
    // Empty groups are dropped. A thread confined to E cores thus gets a single level named
    // "efficiency", and that becomes level 0.
    if (!p.empty()) groups.emplace_back("performance", std::move(p));
    if (!e.empty()) groups.emplace_back("efficiency", std::move(e));
  } else {
    long max_cap = -1;
    bool uneven = false;
    for (const auto& [n, info] : cpus) max_cap = std::max(max_cap, info.capacity);
    for (const auto& [n, info] : cpus)
      if (info.capacity >= 0 && info.capacity != max_cap) uneven = true;
    if (uneven) {
      Group p, e;
      // Both groups end up non-empty: some CPU holds the maximum, and uneven means that another is
      // below it. CPUs with no capacity go to the efficiency group here. Middle capacities do too,
      // so there are never more than two levels.
      for (const auto& c : cpus) (c.second.capacity == max_cap ? p : e).push_back(c);
      groups.emplace_back("performance", std::move(p));
      groups.emplace_back("efficiency", std::move(e));
    } else {
      groups.emplace_back("performance", cpus);
    }
  }

  result.level_count = static_cast<std::int32_t>(groups.size());
  for (const auto& [name, group] : groups) result.levels.push_back(CoreLevel{name, count_cores(group)});
  // front() needs at least one level, which holds because cpus isn't empty and each branch above
  // puts its CPUs into some group.
  result.level0_physical_cores = result.levels.front().physical_cores;
  return result;
}

long online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 0;
}

}  // namespace platform::cpu
