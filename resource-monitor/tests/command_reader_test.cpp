/*
 * Runs read_commands over a real pipe and checks what reaches the queue, then exercises the queue
 * alone across threads. read_all gives the writer and the reader their own threads and drains the
 * queue on the test's thread until it closes. describe turns each item into text, so a whole run
 * can be compared as one list.
 */
#include "resource-monitor/command_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace tovanik::monitor {
namespace {

// Feeds `input` to the reader through a pipe and returns everything it queued.
std::vector<MonitorInput> read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  auto queue = std::make_shared<CommandQueue>(kCommandQueueCapacity);
  // A pipe holds far less than the overlong line, so writing has to run beside the reader; closing
  // the write end gives the reader its end of input.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::thread reader(read_commands, fds[0], queue);
  std::vector<MonitorInput> items;
  while (true) {
    // Without a deadline this cannot time out, so the loop ends once the queue is closed and
    // drained.
    auto received = queue->receive(std::nullopt);
    if (auto* item = std::get_if<MonitorInput>(&received)) {
      items.push_back(std::move(*item));
    } else {
      break;
    }
  }
  queue->close_receiver();
  reader.join();
  // The read end stays open until the writer is done; writing to a pipe without a read end would
  // raise SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return items;
}

std::string describe(const MonitorInput& item) {
  if (auto* text = std::get_if<ReaderText>(&item)) return "text: " + text->text;
  // The index is the alternative's position in Command: 4 is SampleNow and 7 is Shutdown.
  return "command " + std::to_string(std::get<Command>(item).index());
}

std::vector<std::string> describe_all(const std::vector<MonitorInput>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

// A line holding only a no-break space counts as blank, yet the same character behind a command is
// an error. The last line is parsed even without a line feed.
TEST(CommandReader, SkipsBlankLinesAndReportsBadOnes) {
  auto items = read_all(
      "   \n"
      "\r\n"
      "\xC2\xA0\n"
      "\n"
      "\t{\"type\":\"shutdown\",\"version\":3}  \r\n"
      "{\"type\":\"shutdown\"}\n"
      "{\"type\":\"shutdown\",\"version\":3}\xC2\xA0\n"
      "[\"sampleNow\",3,\"last line without a line feed\"]");
  EXPECT_EQ(describe_all(items), (std::vector<std::string>{
                                     "command 7",
                                     "text: invalid command: missing field `version`",
                                     "text: invalid command: trailing characters at line 1 column 32",
                                     "command 4",
                                 }));
}

// Unlike a bad command, this stops the reading: the valid third line is never queued.
TEST(CommandReader, InvalidUtf8EndsTheReader) {
  auto items = read_all(
      "{\"type\":\"shutdown\",\"version\":3}\n"
      "{\"type\":\"sampleNow\",\"version\":3,\"requestId\":\"\xFF\"}\n"
      "{\"type\":\"shutdown\",\"version\":3}\n");
  EXPECT_EQ(describe_all(items), (std::vector<std::string>{
                                     "command 7",
                                     "text: failed reading command stream: stream did not contain valid UTF-8",
                                 }));
}

TEST(CommandReader, OverlongLineIsSkippedWhole) {
  // The x characters alone fill the limit, so the text around them pushes the line over it.
  std::string input = "[\"sampleNow\",3,\"" + std::string(kMaxCommandLineBytes, 'x') + "\"]\n";
  input += "[\"shutdown\",3]\n";
  auto items = read_all(input);
  EXPECT_EQ(describe_all(items), (std::vector<std::string>{
                                     "text: invalid command: line longer than 16777216 bytes",
                                     "command 7",
                                 }));
}

TEST(CommandQueue, DeliversInOrderAndDrainsBeforeClosing) {
  BoundedQueue<int> queue(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue.send(i));
  // A 65th send waits until the receiver takes an item.
  std::thread sender([&] { EXPECT_TRUE(queue.send(64)); queue.close_sender(); });
  for (int i = 0; i <= 64; ++i) {
    auto got = queue.receive(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), i);
  }
  sender.join();
  EXPECT_TRUE(std::holds_alternative<BoundedQueue<int>::Closed>(queue.receive(std::nullopt)));
  // Closed wins over a deadline that has already passed.
  EXPECT_TRUE(std::holds_alternative<BoundedQueue<int>::Closed>(queue.receive(std::chrono::steady_clock::now())));
}

TEST(CommandQueue, DeadlineAndGoneReceiver) {
  BoundedQueue<int> queue(1);
  EXPECT_TRUE(std::holds_alternative<BoundedQueue<int>::Timeout>(
      queue.receive(std::chrono::steady_clock::now() - std::chrono::seconds(1))));
  ASSERT_TRUE(queue.send(1));
  std::thread blocked([&] { EXPECT_FALSE(queue.send(2)); });  // full: waits until the receiver leaves
  // The outcome is the same if this runs before the sender blocks: the queue is full either way,
  // so its send fails.
  queue.close_receiver();
  blocked.join();
  EXPECT_FALSE(queue.send(3));
}

}  // namespace
}  // namespace tovanik::monitor
