/*
 * Follows an event from its macro to the written bytes: fields and long texts are rendered, spans
 * add a prefix, format_line lays out the line, and NonBlockingWriter carries it to a descriptor.
 * The macro and span tests install a CaptureForTest and read back its lines; the writer tests use
 * a pipe in place of a file. Since the writer works on its own thread, those tests call flush_for
 * before they read the pipe.
 */
#include "quarn/core/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "quarn/core/log/writer.h"

namespace quarn_search::log {
namespace {

using namespace std::chrono_literals;

TEST(FormatLine, LayoutWithSpansAndFields) {
  // 1700000000 s is 22:13:20 UTC on 2023-11-14, and the extra 123456 us become the six fraction
  // digits.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 123456us);
  const std::string line = format_line(t, Level::Warn, "quarn.trace{trace_id=7}", "quarn_search::scan",
                                       "Walk done", {{"files", 12}, {"base", std::filesystem::path("/a b")}});
  EXPECT_EQ(line,
            "2023-11-14T22:13:20.123456Z  WARN quarn.trace{trace_id=7}: quarn_search::scan: Walk done files=12 "
            "base=\"/a b\"\n");
}

TEST(Fields, RenderByKind) {
  EXPECT_EQ(Field("n", -3).value, "-3");
  EXPECT_EQ(Field("n", std::uint64_t{18446744073709551615ull}).value, "18446744073709551615");
  EXPECT_EQ(Field("b", true).value, "true");
  EXPECT_EQ(Field("s", "q\"x").value, "\"q\\\"x\"");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(Field("s", std::string("\xff")).value, "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(Field("e", Error(Error::WalkFailed{"x"})).value, "WalkFailed(\"x\")");
  EXPECT_EQ(Field("u", Unquoted{"raw"}).value, "raw");
  // The unit follows the size of the duration and trailing zeros are dropped: 12345600 ns /
  // 1000000 = 12.3456 ms, while 999 ns stays below one microsecond.
  EXPECT_EQ(Field("d", 12345600ns).value, "12.3456ms");
  EXPECT_EQ(Field("d", 2s).value, "2s");
  EXPECT_EQ(Field("d", 1500us).value, "1.5ms");
  EXPECT_EQ(Field("d", 999ns).value, "999ns");
}

TEST(Excerpt, LongClientTextsBecomeAPrefixWithTheirLength) {
  EXPECT_EQ(excerpt(""), "");
  EXPECT_EQ(excerpt("find_files"), "find_files");
  EXPECT_EQ(excerpt(std::string(kExcerptBytes, 'q')), std::string(kExcerptBytes, 'q'));
  // The number in parentheses is the length of the whole input, not of what was cut off: 200 bytes
  // are kept out of 201.
  EXPECT_EQ(excerpt(std::string(kExcerptBytes + 1, 'q')), std::string(kExcerptBytes, 'q') + "\u2026 (201 bytes)");
  // A character that would straddle the cut is left out whole.
  const std::string straddling = std::string(kExcerptBytes - 1, 'a') + "\u00e9tude";
  // 199 letters plus the two-byte first character end at byte 201, so a cut at 200 would split it;
  // the prefix stops at 199. The full length is 199 + 2 + 4 = 205.
  EXPECT_EQ(excerpt(straddling), std::string(kExcerptBytes - 1, 'a') + "\u2026 (205 bytes)");
  const std::string huge = "{\"code\":-32602,\"message\":\"invalid type: string \\\"" + std::string(2000000, 'x');
  const std::string cut = excerpt(huge);
  // The 32 spare bytes leave room for the suffix: a three-byte ellipsis, the seven-digit count and
  // the text around it.
  EXPECT_LT(cut.size(), kExcerptBytes + 32);
  EXPECT_TRUE(cut.starts_with("{\"code\":-32602,")) << cut;
  EXPECT_TRUE(cut.ends_with(fmt::format("\u2026 ({} bytes)", huge.size()))) << cut;
}

int evaluations = 0;
// The side effect shows whether a macro evaluated its arguments.
std::string counted(std::string s) {
  ++evaluations;
  return s;
}

TEST(Macros, ArgumentsEvaluatedOnlyWhenEnabled) {
  evaluations = 0;
  // No capture is installed yet, so neither the message nor the field expression may run.
  QLOG_INFO("t", counted("no subscriber"), {{"f", counted("x")}});
  EXPECT_EQ(evaluations, 0);
  {
    CaptureForTest capture(Level::Warn);
    QLOG_DEBUG("t", counted("below threshold"));
    EXPECT_EQ(evaluations, 0);
    QLOG_WARN("quarn_search::index", counted("Rescan"), {{"reason", counted("overflow_capacity")}, {"n", 2}});
    QLOG_ERROR("quarn_search::index", "bare");
    // Only the enabled warning calls counted, once for its message and once for its field.
    EXPECT_EQ(evaluations, 2);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" WARN quarn_search::index: Rescan reason=\"overflow_capacity\" n=2\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ERROR quarn_search::index: bare\n"), std::string::npos);
  }
  // The capture ended with its scope, so even an error is skipped and the count stays at 2.
  QLOG_ERROR("t", counted("after capture"));
  EXPECT_EQ(evaluations, 2);
}

TEST(Spans, PrefixEventsOnTheirThreadUntilLeft) {
  CaptureForTest capture;
  {
    Span outer(Level::Info, "quarn.trace", {{"trace_id", 1}, {"label", "idx"}});
    // Destroyed before outer, so spans are left in the reverse order of entry.
    Span inner(Level::Info, "walk_filesystem");
    QLOG_INFO("m", "inside");
  }
  QLOG_INFO("m", "outside");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO quarn.trace{trace_id=1 label=\"idx\"}:walk_filesystem: m: inside\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" INFO m: outside\n"), std::string::npos) << lines[1];
}

TEST(NonBlockingWriter, DropsNewLinesWhenFullAndKeepsOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto w = NonBlockingWriter::start_paused(fds[1], 3);
  for (int i = 0; i < 5; ++i) w->write_line("line " + std::to_string(i) + "\n");
  EXPECT_EQ(w->dropped(), 2u);
  w->resume();
  // After the flush all three lines are in the pipe, so the single read below gets them together.
  ASSERT_TRUE(w->flush_for(10s));
  char buf[256] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "line 0\nline 1\nline 2\n");
  // The drained queue has room again, so earlier drops do not stop later lines.
  w->write_line("later\n");
  ASSERT_TRUE(w->flush_for(10s));
  ::close(fds[0]);
}

// Everything the writer has put into the pipe so far (the pipe's reading end is non-blocking).
std::string drain(int fd) {
  // Call this after a flush: an empty pipe makes read return -1, which ends the loop instead of
  // waiting.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(NonBlockingWriter, StopsAtItsByteCapWithOneLastLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string line(29, 'l');  // 30 bytes with its line feed
  auto w = NonBlockingWriter::start(fds[1], kWriterQueueCapacity, 100);
  // Lines in separate batches, then several at once: three fit; the fourth would pass the cap, so it
  // and the fifth are dropped.
  w->write_line(line + "\n");
  // Flushing between lines forces separate batches, which shows that the byte count carries over
  // from one batch to the next.
  ASSERT_TRUE(w->flush_for(10s));
  w->write_line(line + "\n");
  ASSERT_TRUE(w->flush_for(10s));
  for (int i = 0; i < 3; ++i) w->write_line(line + "\n");
  ASSERT_TRUE(w->flush_for(10s));
  const std::string written = drain(fds[0]);
  // Three lines make 90 bytes; a fourth would make 120, past the cap of 100.
  ASSERT_EQ(written.substr(0, 90), line + "\n" + line + "\n" + line + "\n");
  const std::string last = written.substr(90);
  EXPECT_NE(last.find(" WARN quarn_search::log: The log file reached its size limit; later events are not written "
                      "to it limit_bytes=100\n"),
            std::string::npos)
      << last;
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  EXPECT_EQ(w->dropped(), 2u);

  // Past the cap nothing more is written, however much arrives.
  for (int i = 0; i < 1000; ++i) w->write_line(line + "\n");
  // Dropped lines do not raise the flush target, so this does not wait for them.
  ASSERT_TRUE(w->flush_for(10s));
  EXPECT_EQ(drain(fds[0]), "");
  EXPECT_EQ(w->dropped(), 1002u);
  ::close(fds[0]);
}

}  // namespace
}  // namespace quarn_search::log
