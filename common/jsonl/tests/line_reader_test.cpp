/*
 * Runs LineReader over real descriptors and compares the sequence of reports with the expected
 * one. read_all() turns each status into a string, so content, order and oversized lines are
 * checked in one comparison. The last test needs no pipe, as its descriptor cannot be read.
 */
#include "common/jsonl/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace common::jsonl {
namespace {

// Feeds `input` through a pipe from another thread and collects what the reader reports.
std::vector<std::string> read_all(const std::string& input, size_t max_line) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A pipe holds a limited amount, so writing a large input on the reading thread could block for
  // good.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the write end is what lets the reader see the end of input.
    close(fds[1]);
  });
  std::vector<std::string> out;
  LineReader reader(fds[0], max_line);
  for (;;) {
    const auto status = reader.next();
    if (status == LineReader::Status::end) break;
    out.push_back(status == LineReader::Status::line ? "L:" + std::string(reader.line()) : "TOO_LONG");
  }
  writer.join();
  close(fds[0]);
  return out;
}

TEST(LineReader, SplitsLinesAndKeepsLastLineWithoutFeed) {
  EXPECT_EQ(read_all("a\nbb\r\n\nlast", 100),
            (std::vector<std::string>{"L:a", "L:bb\r", "L:", "L:last"}));
  // Empty input gives no line at all, not one empty line.
  EXPECT_EQ(read_all("", 100), std::vector<std::string>{});
}

TEST(LineReader, OversizedLinesAreReportedOnceAndSkipped) {
  // At 64 KiB a read, 300000 bytes take at least five. The second copy has no line feed and is
  // reported when input ends.
  const std::string big(300000, 'x');  // spans several reads
  EXPECT_EQ(read_all("ok\n" + big + "\nnext\n" + big, 1000),
            (std::vector<std::string>{"L:ok", "TOO_LONG", "L:next", "TOO_LONG"}));
  // Exactly at the bound is still a line.
  EXPECT_EQ(read_all(std::string(10, 'y') + "\n", 10), std::vector<std::string>{"L:" + std::string(10, 'y')});
}

TEST(LineReader, ClosedDescriptorIsEndOfInput) {
  LineReader reader(-1, 10);
  EXPECT_EQ(reader.next(), LineReader::Status::end);
}

}  // namespace
}  // namespace common::jsonl
