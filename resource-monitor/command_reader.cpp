#include "resource-monitor/command_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (common::utf8::trim_white_space(line).empty()) return std::nullopt;
  auto command = parse_command(line);
  if (!command) return ReaderText{"invalid command: " + command.error().message};
  return std::move(*command);
}

void read_commands(int fd, std::shared_ptr<CommandQueue> queue) {
  read_commands_until_stopped(fd, std::move(queue), -1);
}

void read_commands_until_stopped(int fd, std::shared_ptr<CommandQueue> queue, int stop_fd) {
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
    if (!common::utf8::is_valid(line)) {
      failed("stream did not contain valid UTF-8");
      return false;
    }
    auto item = handle_command_line(line);
    if (item && !queue->send(std::move(*item))) return false;
    return true;
  };
  while (!done) {
    if (stop_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (const auto ready = platform::io::wait(fds, -1); !ready) {
        failed(std::strerror(ready.error()));
        break;
      }
      if (fds[1].revents != 0) break;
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
      if (pending.capacity() > (1u << 20)) pending.shrink_to_fit();
    }
  }
  queue->close_sender();
}

CommandReaderThread::CommandReaderThread(int fd, std::shared_ptr<CommandQueue> queue)
    : stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  try {
    thread_ = platform::thread::start_thread("monitor-stdin", [fd, queue = std::move(queue), stop = stop_fd_]() mutable {
      read_commands_until_stopped(fd, std::move(queue), stop);
    });
  } catch (...) {
    ::close(stop_fd_);
    throw;
  }
}

CommandReaderThread::~CommandReaderThread() {
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot block or fall short; the reader wakes from its poll and ends.
  (void)platform::io::write_some(stop_fd_, std::string_view(reinterpret_cast<const char*>(&one), sizeof one),
                                 platform::io::Kind::other);
  thread_.join();
  ::close(stop_fd_);
}

}  // namespace tovanik::monitor
