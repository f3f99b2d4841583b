/*
 * Checks CPU topology reading against small fake sysfs trees, so the expected core counts don't
 * depend on the machine. A test writes the files for its CPUs, then passes the tree's root and an
 * explicit CPU list to the reader in place of "/sys" and the thread's affinity mask. The last test
 * runs against the real machine and so asserts only lower bounds.
 */
#include "platform/cpu/topology.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/testing/temp_tree.h"

namespace platform::cpu {
namespace {

namespace fs = std::filesystem;

// A fake sysfs tree: cpuN/topology/{physical_package_id,core_id} and optional capacities / hybrid lists.
class FakeSysfs {
 public:
  // A negative capacity leaves the cpu_capacity file out, which the reader must treat as "not
  // reported" rather than as zero.
  void cpu(int n, long package, long core, long capacity = -1) {
    const auto d = root_ / "devices/system/cpu" / ("cpu" + std::to_string(n));
    write(d / "topology/physical_package_id", std::to_string(package));
    write(d / "topology/core_id", std::to_string(core));
    if (capacity >= 0) write(d / "cpu_capacity", std::to_string(capacity));
  }
  void hybrid(const std::string& big, const std::string& little) {
    write(root_ / "devices/cpu_core/cpus", big);
    write(root_ / "devices/cpu_atom/cpus", little);
  }
  const fs::path& root() const { return root_; }

 private:
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
  }
  // Must stay declared before root_, whose initializer calls tree_.path().
  common::testing::TempTree tree_{"cpu-topology"};
  fs::path root_ = tree_.path("sys");  // made by the first write
};

TEST(CpuList, Parses) {
  EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  // Empty text is a valid list of no CPUs, distinct from the nullopt that malformed text gives.
  EXPECT_EQ(parse_cpu_list(""), std::vector<int>{});
  EXPECT_EQ(parse_cpu_list("3-1"), std::nullopt);
  EXPECT_EQ(parse_cpu_list("a"), std::nullopt);
}

TEST(CoreLevels, SmtSiblingsCountOnceAndAffinityLimits) {
  FakeSysfs fs;
  // n % 4 gives CPUs 0 and 4 the same core id, likewise 1 and 5, so eight CPUs make four distinct
  // (package, core) pairs.
  for (int n = 0; n < 8; ++n) fs.cpu(n, 0, n % 4);  // 4 cores, 2 threads each
  auto levels = read_core_levels(fs.root(), {0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(levels.level_count, 1);
  EXPECT_EQ(levels.levels[0].name, "performance");
  EXPECT_EQ(levels.levels[0].physical_cores, 4);
  EXPECT_EQ(levels.level0_physical_cores, 4);

  levels = read_core_levels(fs.root(), {0, 4, 1});  // affinity: cores 0 and 1 only
  EXPECT_EQ(levels.levels[0].physical_cores, 2);
}

TEST(CoreLevels, IntelHybridSplitsByPmuLists) {
  FakeSysfs fs;
  for (int n = 0; n < 4; ++n) fs.cpu(n, 0, n);     // P cores
  // Core ids 104 to 111 don't collide with the P cores' 0 to 3 in the same package, so a merged
  // count would show up as 12.
  for (int n = 4; n < 12; ++n) fs.cpu(n, 0, 100 + n);  // E cores
  fs.hybrid("0-3", "4-11");
  std::vector<int> all;
  for (int n = 0; n < 12; ++n) all.push_back(n);
  const auto levels = read_core_levels(fs.root(), all);
  ASSERT_EQ(levels.level_count, 2);
  EXPECT_EQ(levels.levels[0].name, "performance");
  EXPECT_EQ(levels.levels[0].physical_cores, 4);
  EXPECT_EQ(levels.levels[1].name, "efficiency");
  EXPECT_EQ(levels.levels[1].physical_cores, 8);
}

TEST(CoreLevels, UnequalCapacitiesSplitBigLittle) {
  FakeSysfs fs;
  fs.cpu(0, 0, 0, 1024);
  fs.cpu(1, 0, 1, 1024);
  // 446 is below the maximum of 1024, so this CPU alone forms the efficiency level.
  fs.cpu(2, 0, 2, 446);
  const auto levels = read_core_levels(fs.root(), {0, 1, 2});
  ASSERT_EQ(levels.level_count, 2);
  EXPECT_EQ(levels.levels[0].physical_cores, 2);
  EXPECT_EQ(levels.levels[1].name, "efficiency");
}

TEST(CoreLevels, UnreadableTopologyGivesNoLevels) {
  FakeSysfs fs;
  // Nothing has been written, so both CPUs lack topology files and are skipped.
  const auto levels = read_core_levels(fs.root(), {0, 1});
  EXPECT_FALSE(levels.level_count.has_value());
  EXPECT_FALSE(levels.level0_physical_cores.has_value());
}

TEST(CoreLevels, ThisMachineHasAtLeastOneCore) {
  const auto levels = read_core_levels();
  // The host's sysfs may be unreadable, for example in a restricted container, so a missing level
  // count is accepted here.
  if (levels.level_count) {
    EXPECT_GE(levels.level0_physical_cores.value_or(0), 1);
  }
  EXPECT_GE(online_processors(), 1);
  EXPECT_FALSE(allowed_cpus().empty());
}

}  // namespace
}  // namespace platform::cpu
