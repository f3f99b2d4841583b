/*
 * Checks two ways of listing processes against a fake table, and one exported function against the
 * real system. process_identities passes each row to a callback with a context pointer, in table
 * order, while read_process_list_rows returns rows sorted by pid. Both leave out pid 0 and replace
 * invalid UTF-8 in names, but they cut names at 16 and 1024 bytes.
 */
#include "resource-monitor/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/proc/tests/fake_process_reader.h"

namespace tovanik::monitor {
namespace {

using platform::proc::testing::FakeProcessReader;

TEST(ProcessIdentities, WalksTheTableInItsOrder) {
  FakeProcessReader reader;
  reader.add(30, 1, 2).stat.start_time_us = 2'000'005;
  reader.add(0, 0, 0, "kernel");
  reader.add(7, 30, 3, "a-name-longer-than-sixteen-bytes");
  reader.add(5, 0, 4, "bad\xFFutf8");
  std::vector<ProcessIdentityRow> rows;
  ASSERT_EQ(process_identities(reader, &rows, &push_identity_row), 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ProcessIdentityRow{30, 1, 30, 2'000'005, "p"}));
  EXPECT_EQ(rows[1].pid, 7);
  EXPECT_EQ(rows[1].name, "a-name-longer-th");
  EXPECT_EQ(rows[2].name, "bad\xEF\xBF\xBDutf8");
}

// A failed listing gives -1 with the context untouched, so a caller does not have to undo a
// partial table.
TEST(ProcessIdentities, FailureComesBeforeAnyCallback) {
  FakeProcessReader reader;
  reader.add(1, 0, 1);
  reader.fail_listing = true;
  int calls = 0;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the
  // counter through ctx.
  auto count = [](void* ctx, std::int32_t, std::int32_t, std::int32_t, std::int64_t, const char*) {
    ++*static_cast<int*>(ctx);
  };
  EXPECT_EQ(process_identities(reader, &calls, count), -1);
  EXPECT_EQ(calls, 0);
}

TEST(ProcessIdentities, ExportedFunctionListsThisProcess) {
  std::vector<ProcessIdentityRow> rows;
  ASSERT_EQ(vx_process_identities(&rows, &push_identity_row), 0);
  auto self = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.pid == ::getpid(); });
  ASSERT_NE(self, rows.end());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  // The bound lies in 2020 when read as microseconds since the Unix epoch; a time counted from
  // boot would be far smaller.
  EXPECT_GT(self->start_time_micros, 1'600'000'000'000'000);
}

TEST(ProcessListRows, SortedByPidWithoutPidZero) {
  FakeProcessReader reader;
  reader.add(30, 1, 2, "c");
  reader.add(0, 0, 0, "kernel");
  reader.add(7, 0, 3, std::string(1030, 'n'));
  reader.add(12, 7, 4, "b\xFF");
  auto rows = read_process_list_rows(reader);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 7u);
  EXPECT_EQ(rows[0].ppid, 0u);
  EXPECT_EQ(rows[0].name.size(), 1024u);
  EXPECT_EQ(rows[1], (ProcessListRow{12, 7, "b\xEF\xBF\xBD"}));
  EXPECT_EQ(rows[2], (ProcessListRow{30, 1, "c"}));
}

}  // namespace
}  // namespace tovanik::monitor
