/*
 * Checks the /proc parsers on literal text, where each expected number can be worked out by hand,
 * and then the real reader on the test's own process. The parser tests need no /proc; the last
 * test does, and it relies on the name of the test binary.
 */
#include "platform/proc/linux_process_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace platform::proc {
namespace {

// Boot at 1000 s, 100 ticks per second, pages of 4096 bytes.
const LinuxSystemFacts kFacts{1000, 100, 4096};

// Builds a stat record for pid 42. `tail_fields` starts at the parent pid, and must reach rss for
// the parser to accept the record.
std::string stat_line(std::string_view name, char state, std::string_view tail_fields) {
  // pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itreal starttime vsize rss ...
  return "42 (" + std::string(name) + ") " + state + " " + std::string(tail_fields) + "\n";
}

TEST(ParseLinuxStat, ReadsTheFieldsAfterTheName) {
  // In this tail 250 and 50 are the user and system ticks, 1234 the start tick, 8192000 the
  // virtual size and 300 the resident pages.
  auto stat = parse_linux_stat(
      stat_line("sh", 'S', "7 40 40 0 -1 0 1 2 3 4 250 50 0 0 20 0 1 0 1234 8192000 300 1844 0"), kFacts);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, 42u);
  EXPECT_EQ(stat->parent_pid, 7u);
  EXPECT_EQ(stat->process_group, 40);
  EXPECT_EQ(stat->name, "sh");
  EXPECT_EQ(stat->status, (ProcessStatus{ProcessStatusKind::Sleep, 0}));
  EXPECT_EQ(stat->cpu_time_us, 3000000u);  // 300 ticks at 100 Hz
  // Boot time plus 1234 ticks, which are 12.34 s at 100 Hz.
  EXPECT_EQ(stat->start_time_us, 1000 * 1000000LL + 12340000);
  EXPECT_EQ(stat->virtual_bytes, 8192000u);
  EXPECT_EQ(stat->resident_bytes, 300u * 4096);
}

TEST(ParseLinuxStat, NameMayHoldSpacesAndParentheses) {
  // The name holds a ')' of its own, so a parser that stopped at the first one would return "a"
  // and misread the rest.
  auto stat = parse_linux_stat(stat_line("a) (b c", 'R', "0 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0"), kFacts);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->name, "a) (b c");
  EXPECT_EQ(stat->parent_pid, 0u);  // no parent
}

TEST(ParseLinuxStat, RefusesTruncatedOrMalformedText) {
  // In turn: no parentheses, no closing one, too few fields, a pid that is not a number, and a
  // two-letter state. The last text has all 22 fields, so only its state can get it refused.
  for (std::string_view text : {"", "42 (x", "42 (x) S 1 2", "x (y) S 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0",
                                "42 (x) SS 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0"}) {
    EXPECT_FALSE(parse_linux_stat(text, kFacts)) << text;
  }
}

TEST(LinuxStatus, LettersMapToWords) {
  struct Row {
    char letter;
    const char* word;
  } rows[] = {{'R', "Run"},    {'S', "Sleep"},  {'D', "UninterruptibleDiskSleep"},
              {'T', "Stop"},   {'t', "Tracing"}, {'Z', "Zombie"},
              {'X', "Dead"},   {'x', "Dead"},    {'K', "Wakekill"},
              {'W', "Waking"}, {'P', "Parked"},  {'I', "Idle"},
              {'?', "Unknown(63)"}};
  for (const auto& row : rows) EXPECT_EQ(status_word(status_from_linux_state(row.letter)), row.word) << row.letter;
  // No Linux letter produces these two kinds, so they are built directly.
  EXPECT_EQ(status_word({ProcessStatusKind::LockBlocked, 0}), "LockBlocked");
  EXPECT_EQ(status_word({ProcessStatusKind::Suspended, 0}), "Suspended");
}

TEST(ParseLinuxIo, ReadsStorageCounters) {
  // The final line ends in the name of a wanted key and holds 0; matching by suffix would replace
  // the 8192.
  auto io = parse_linux_io("rchar: 6976\nwchar: 10\nsyscr: 10\nsyscw: 0\nread_bytes: 4096\nwrite_bytes: 8192\n"
                           "cancelled_write_bytes: 0\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->read_bytes, 4096u);
  EXPECT_EQ(io->write_bytes, 8192u);
  // Text with neither counter gives nothing, not zeros.
  EXPECT_FALSE(parse_linux_io("rchar: 1\n"));
}

TEST(SplitLinuxCmdline, SplitsOnNul) {
  using V = std::vector<std::string>;
  // The length is passed explicitly, because a string_view made from a bare literal would end at
  // the first NUL.
  EXPECT_EQ(split_linux_cmdline(std::string_view("sh\0-c\0echo hi\0", 14)), (V{"sh", "-c", "echo hi"}));
  EXPECT_EQ(split_linux_cmdline(std::string_view("a\0\0b\0", 5)), (V{"a", "", "b"}));
  EXPECT_EQ(split_linux_cmdline(""), V{});
  EXPECT_EQ(split_linux_cmdline("cut-without-nul"), V{"cut-without-nul"});
}

// Runs against the live /proc, so it compares with what the process can learn about itself and
// otherwise checks only plausible bounds.
TEST(LinuxProcessReader, ReadsTheRunningProcess) {
  auto reader = make_system_process_reader();
  auto pids = reader->list_pids();
  ASSERT_TRUE(pids);
  auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_NE(std::find(pids->begin(), pids->end(), self), pids->end());

  auto stat = reader->read_stat(self);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_GT(stat->resident_bytes, 0u);
  EXPECT_GT(stat->virtual_bytes, stat->resident_bytes);
  auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Allows a second of slack, as the boot time is known only in whole seconds.
  EXPECT_LE(stat->start_time_us, now_us + 1000000);
  // Assumes that the test process started less than a day ago.
  EXPECT_GT(stat->start_time_us, now_us - 24LL * 3600 * 1000000);
  // Two reads of one process agree on its start: pid-reuse checks compare starts exactly.
  EXPECT_EQ(reader->read_stat(self)->start_time_us, stat->start_time_us);

  EXPECT_TRUE(reader->read_io(self));
  auto args = reader->read_arguments(self, 1 << 16);
  ASSERT_TRUE(args);
  ASSERT_FALSE(args->empty());
  // Renaming the test binary breaks this check, unless the new path still contains this text.
  EXPECT_NE(args->front().find("platform_proc_test"), std::string::npos);
  // /proc has no directory for pid 0, so the open fails and the result is empty.
  EXPECT_FALSE(reader->read_stat(0));
}

}  // namespace
}  // namespace platform::proc
