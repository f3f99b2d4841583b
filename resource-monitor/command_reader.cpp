/*
 * Assembles lines from raw reads of a descriptor and queues them as parsed commands or failure
 * texts, dropping blank ones. read_commands_until_stopped runs the loop and hands each whole line
 * to handle_command_line. CommandReaderThread runs that loop on its own thread and ends it through
 * a wake event. Leaving the loop closes the sending end, which tells the receiver that nothing
 * more will come.
 */
#include "resource-monitor/command_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "resource-monitor/command_parser.h"
#include "common/utf8/utf8.h"
#include "platform/io/io.h"
#include "platform/thread/start.h"

namespace tovanik::monitor {

namespace {
std::string too_long_text() {
  return "invalid command: line longer than " + std::to_string(kMaxCommandLineBytes) + " bytes";
}
}  // namespace

std::optional<MonitorInput> handle_command_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    // A carriage return is dropped only in front of a line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (common::utf8::trim_white_space(line).empty()) return std::nullopt;
  // Parses the untrimmed line, so that columns in messages count from its real start.
  auto command = parse_command(line);
  if (!command) return ReaderText{"invalid command: " + command.error().message};
  return std::move(*command);
}

void read_commands(int fd, std::shared_ptr<CommandQueue> queue) {
  read_commands_until_stopped(fd, std::move(queue), nullptr);
}

void read_commands_until_stopped(int fd, std::shared_ptr<CommandQueue> queue, const platform::io::WakeEvent* stop) {
  std::string pending;  // bytes of the line being read
  bool overlong = false;  // the current line went past the limit and is being skipped
  char buffer[65536];
  bool done = false;
  auto failed = [&](std::string description) {
    queue->send(ReaderText{"failed reading command stream: " + std::move(description)});
    done = true;
  };
  // Handles one complete line (with its line feed, if any); false ends the reader.
  auto finish_line = [&](std::string_view line) -> bool {
    // Validity is checked on the whole line, since a read may split a multi-byte character. Bad
    // UTF-8 ends the reader, while a bad command costs just its own line.
    if (!common::utf8::is_valid(line)) {
      failed("stream did not contain valid UTF-8");
      return false;
    }
    auto item = handle_command_line(line);
    if (item && !queue->send(std::move(*item))) return false;
    return true;
  };
  while (!done) {
    if (stop) {
      const auto ready = platform::io::wait_readable(fd, *stop);
      if (!ready) {
        failed(std::strerror(ready.error()));
        break;
      }
      if (*ready == platform::io::Readiness::woken) break;
    }
    const auto read = platform::io::read_some(fd, buffer, sizeof buffer);
    if (!read) {
      failed(std::strerror(read.error()));
      break;
    }
    const std::size_t n = *read;
    if (n == 0) {
      if (overlong) {
        queue->send(ReaderText{too_long_text()});
      } else if (!pending.empty()) {
        // The last line may lack a line feed and is still handled.
        finish_line(pending);
      }
      break;
    }
    std::string_view chunk(buffer, n);
    while (!chunk.empty() && !done) {
      std::size_t lf = chunk.find('\n');
      std::string_view segment = chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1);
      chunk.remove_prefix(segment.size());
      if (!overlong) {
        // The 2 extra bytes leave room for "\r\n", so a line of exactly the limit still passes
        // with its ending. Once over, its bytes are dropped up to the next line feed.
        if (pending.size() + segment.size() > kMaxCommandLineBytes + 2) {
          overlong = true;
          pending.clear();
          pending.shrink_to_fit();
        } else {
          pending.append(segment);
        }
      }
      if (lf == std::string_view::npos) continue;
      if (overlong) {
        overlong = false;
        if (!queue->send(ReaderText{too_long_text()})) {
          done = true;
        }
        continue;
      }
      if (!finish_line(pending)) done = true;
      pending.clear();
      // Gives back the memory of a line above 1 MiB; smaller buffers are kept for reuse.
      if (pending.capacity() > (1u << 20)) pending.shrink_to_fit();
    }
  }
  queue->close_sender();
}

namespace {

platform::io::WakeEvent make_stop_event() {
  auto event = platform::io::WakeEvent::make();
  if (!event) throw std::system_error(event.error(), std::generic_category(), "eventfd");
  return std::move(*event);
}

}  // namespace

// The thread holds a pointer to stop_, so stop_ must be declared before thread_: it then exists
// before the thread starts and is destroyed after the join.
CommandReaderThread::CommandReaderThread(int fd, std::shared_ptr<CommandQueue> queue) : stop_(make_stop_event()) {
  thread_ = platform::thread::start_thread("monitor-stdin", [fd, queue = std::move(queue), stop = &stop_]() mutable {
    read_commands_until_stopped(fd, std::move(queue), stop);
  });
}

CommandReaderThread::~CommandReaderThread() {
  // The reader wakes from its wait for input and ends.
  stop_.notify();
  thread_.join();
}

}  // namespace tovanik::monitor
