/*
 * Compares the JSON text that the object writers send to an OutputStream with expected literals,
 * going through a real file descriptor. Most tests hand a lambda to capture, which owns the
 * temporary file and the stream and returns the written bytes. sample_snapshot, kSampleProcess and
 * expected_snapshot belong together: a value changed in the first needs the same change in the
 * expected text. The broken-pipe test needs a failing descriptor and so makes its own stream, and
 * the history reply test takes the captured text apart again to count snapshots per line.
 */
#include "resource-monitor/output_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

namespace tovanik::monitor {
namespace {

// Runs `write` against an OutputStream over a temporary file and returns the bytes written.
std::string capture(const std::function<void(OutputStream&)>& write) {
  // The stream writes through the descriptor of this FILE, so both share one file offset and the
  // bytes can be read back through the FILE.
  FILE* file = std::tmpfile();
  {
    OutputStream out(fileno(file));
    write(out);
    // Pushes out what the stream still holds, so that the read below sees the complete output.
    out.flush();
  }
  std::string text;
  // The writes left the shared offset at the end of the data; without going back to the start,
  // fread would find nothing.
  std::rewind(file);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
  std::fclose(file);
  return text;
}

TEST(OutputObjects, HelloIsExact) {
  // ASSERT_TRUE needs a function returning void, and on failure it leaves just the lambda: capture
  // still flushes and returns, and the comparison below runs too.
  auto text = capture([](OutputStream& out) { ASSERT_TRUE(write_hello(out, {1234, "linux", "x86_64"})); });
  EXPECT_EQ(text,
            R"({"version":3,"type":"hello","sidecarVersion":"0.1.0","sidecarPid":1234,"platform":"linux","arch":"x86_64",)"
            R"("capabilities":{"cumulativeCpuTime":true,"currentCpuPercent":true,"residentMemory":true,)"
            R"("virtualMemory":true,"ioBytes":true,"processStartTime":true,"processTree":true,"processIdentities":true}})"
            "\n");
}

// Neighbouring counters have different values, so two members swapped by the writer would change
// the text.
ResourceSnapshot sample_snapshot() {
  ResourceSnapshot s;
  s.sequence = 7;
  s.sampled_at_unix_ms = 1700000000123;
  s.collection_duration_micros = 456;
  s.scanned_process_count = 300;
  s.retained_process_count = 1;
  s.inaccessible_process_count = 2;
  s.external_processes = {{500, 7000}};
  ProcessSample p;
  p.pid = 42;
  p.ppid = 1;
  p.start_time_ms = 7000;
  p.run_time_ms = 3000;
  p.name = "a\tb\"c\\d\x01\xC3\xA9/\x7F";
  p.command = "run --flag";
  p.status = "Sleep";
  // 12.5 has an exact binary form, so the expected text needs no rounding.
  p.cpu_percent = 12.5f;
  p.cpu_time_ms = 99;
  p.resident_bytes = 4096;
  p.virtual_bytes = 8192;
  p.io_read_bytes = 1;
  p.io_write_bytes = 2;
  s.processes = {p};
  return s;
}

const char* kSampleProcess =
    R"({"pid":42,"ppid":1,"startTimeMs":7000,"runTimeMs":3000,"name":"a\tb\"c\\d\u0001)"
    "\xC3\xA9/\x7F"
    R"(","command":"run --flag","status":"Sleep","cpuPercent":12.5,"cpuTimeMs":99,"residentBytes":4096,)"
    R"("virtualBytes":8192,"ioReadBytes":1,"ioWriteBytes":2,"ioSemantics":"storage"})";

// The argument is inserted as it is between two members, so it must be empty or a complete member
// with its trailing comma. There is no newline at the end, because write_snapshot leaves the line
// open and the same text also appears inside a history chunk.
std::string expected_snapshot(const std::string& request_id_member) {
  return R"({"version":3,"type":"snapshot","sequence":7,"sampledAtUnixMs":1700000000123,)"
         R"("collectionDurationMicros":456,"scannedProcessCount":300,"retainedProcessCount":1,)"
         R"("inaccessibleProcessCount":2,)" +
         request_id_member + R"("externalProcesses":[{"pid":500,"startTimeMs":7000}],"processes":[)" +
         kSampleProcess + "]}";
}

TEST(OutputObjects, SnapshotMembersInOrderWithEscapes) {
  auto s = sample_snapshot();
  EXPECT_EQ(capture([&](OutputStream& out) { ASSERT_TRUE(write_snapshot(out, s)); }), expected_snapshot(""));
  // The id holds a real newline, which must come out as a backslash and an n; a raw one would
  // break the object into two lines.
  s.request_id = "r\n1";
  EXPECT_EQ(capture([&](OutputStream& out) { ASSERT_TRUE(write_snapshot(out, s)); }),
            expected_snapshot(R"("requestId":"r\n1",)"));

  // A default snapshot still writes its zero counters and empty arrays; requestId alone is left
  // out when it has no value.
  ResourceSnapshot empty;
  EXPECT_EQ(capture([&](OutputStream& out) { ASSERT_TRUE(write_snapshot(out, empty)); }),
            R"({"version":3,"type":"snapshot","sequence":0,"sampledAtUnixMs":0,"collectionDurationMicros":0,)"
            R"("scannedProcessCount":0,"retainedProcessCount":0,"inaccessibleProcessCount":0,)"
            R"("externalProcesses":[],"processes":[]})");
}

TEST(OutputObjects, HistoryChunkProcessTablesAndErrors) {
  auto s = sample_snapshot();
  std::vector<ResourceSnapshot> two{s, s};
  // The two snapshots are joined by a comma, and the line ends once, after the whole chunk.
  EXPECT_EQ(capture([&](OutputStream& out) { ASSERT_TRUE(write_history_chunk(out, "h", false, two)); }),
            R"({"version":3,"type":"historyChunk","requestId":"h","done":false,"snapshots":[)" + expected_snapshot("") +
                "," + expected_snapshot("") + "]}\n");
  // An empty request id is still written here, unlike the missing id of a plain snapshot, which
  // drops the member.
  EXPECT_EQ(capture([&](OutputStream& out) { ASSERT_TRUE(write_history_chunk(out, "", true, {})); }),
            R"({"version":3,"type":"historyChunk","requestId":"","done":true,"snapshots":[]})"
            "\n");

  // The element type of the span decides the row format: list rows give pid, ppid and name,
  // identity rows add pgid and startTimeMicros.
  std::vector<ProcessListRow> rows{{1, 0, "init"}, {7, 1, "sh"}};
  EXPECT_EQ(capture([&](OutputStream& out) {
              ASSERT_TRUE(write_process_table(out, "p", std::span<const ProcessListRow>(rows)));
            }),
            R"({"version":3,"type":"processTable","requestId":"p","processes":[{"pid":1,"ppid":0,"name":"init"},)"
            R"({"pid":7,"ppid":1,"name":"sh"}]})"
            "\n");
  // The negative numbers show that these fields are written as signed, and pid 9 before pid 3
  // shows that rows keep the order given.
  std::vector<ProcessIdentityRow> ids{{9, -1, -2, -5, "x"}, {3, 1, 3, 2000005, "y"}};
  EXPECT_EQ(capture([&](OutputStream& out) {
              ASSERT_TRUE(write_process_table(out, "q", std::span<const ProcessIdentityRow>(ids)));
            }),
            R"({"version":3,"type":"processTable","requestId":"q","processes":[)"
            R"({"pid":9,"ppid":-1,"pgid":-2,"startTimeMicros":-5,"name":"x"},)"
            R"({"pid":3,"ppid":1,"pgid":3,"startTimeMicros":2000005,"name":"y"}]})"
            "\n");
  EXPECT_EQ(capture([&](OutputStream& out) {
              ASSERT_TRUE(write_error(out, "protocol-mismatch", "unsupported protocol version 2; expected 3", false));
            }),
            R"({"version":3,"type":"error","code":"protocol-mismatch",)"
            R"("message":"unsupported protocol version 2; expected 3","recoverable":false})"
            "\n");
}

TEST(OutputObjects, LineLongerThanTheBufferStaysOneLine) {
  auto s = sample_snapshot();
  // With the two copies added by resize, three commands of 20000 bytes make the line longer than
  // 60000 bytes.
  s.processes.front().command = std::string(20000, 'c');
  s.processes.resize(3, s.processes.front());
  std::string text = capture([&](OutputStream& out) {
    ASSERT_TRUE(write_snapshot(out, s));
    // write_snapshot does not end the line itself, so the newline has to be asked for.
    out.end_line();
  });
  EXPECT_GT(text.size(), 60000u);
  // The first newline is also the last byte, so no flush along the way put a break into the
  // object.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_TRUE(text.ends_with("\"ioSemantics\":\"storage\"}]}\n"));
}

// Closing the read end makes each write fail with a broken pipe. SIGPIPE has to be ignored first,
// because its default action would end the test program before the error could be returned.
TEST(OutputObjects, FailedWriteStopsTheObjectAndIsReported) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  OutputStream out(fds[1]);
  // The test calls no flush here, so the failure has to show in the result of the writer itself.
  auto result = write_error(out, "invalid-command", "x", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::broken_pipe);
  EXPECT_FALSE(write_hello(out, {1, "linux", "x86_64"}));  // the error sticks
  ::close(fds[1]);
}

}  // namespace
}  // namespace tovanik::monitor

namespace tovanik::monitor {
namespace {

// A reply has at least one line, and the last line carries done. Zero snapshots give one empty
// line with done true; 64 give two full lines, the second marked done, with no empty line after
// it; 70 give 32, 32 and 6.
TEST(OutputObjects, HistoryReplySplitsIntoChunksOf32) {
  struct Row {
    std::size_t selected;
    std::vector<std::pair<std::size_t, bool>> chunks;  // (snapshots, done) per line
  } rows[] = {
      {0, {{0, true}}},
      {1, {{1, true}}},
      {32, {{32, true}}},
      {33, {{32, false}, {1, true}}},
      {64, {{32, false}, {32, true}}},
      {70, {{32, false}, {32, false}, {6, true}}},
  };
  for (const auto& row : rows) {
    std::vector<ResourceSnapshot> selected(row.selected);
    // Numbers the snapshots from 1, so that a lost, repeated or misplaced one shows up when the
    // lines are read back.
    for (std::size_t i = 0; i < selected.size(); ++i) selected[i].sequence = i + 1;
    std::string text = capture([&](OutputStream& out) { ASSERT_TRUE(write_history_reply(out, "h", selected)); });
    std::vector<std::pair<std::size_t, bool>> chunks;
    std::size_t start = 0, expected_sequence = 1;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      EXPECT_TRUE(line.starts_with(R"({"version":3,"type":"historyChunk","requestId":"h","done":)")) << line;
      std::size_t count = 0, at = 0;
      while ((at = line.find(R"("sequence":)", at)) != std::string::npos) {
        // Skips the 11 characters of the search text, so that stoull starts at the first digit and
        // stops at the comma after the number.
        at += 11;
        EXPECT_EQ(std::stoull(line.substr(at)), expected_sequence++);  // oldest first, across chunks
        ++count;
      }
      chunks.emplace_back(count, line.find(R"("done":true)") != std::string::npos);
    }
    EXPECT_EQ(chunks, row.chunks) << row.selected;
  }
}

}  // namespace
}  // namespace tovanik::monitor
