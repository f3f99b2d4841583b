// The command reader: reads standard input line by line on its own thread and feeds the command
// queue with parsed commands or with failure texts for the main loop to report.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "platform/io/wake_event.h"
#include "resource-monitor/command.h"
#include "resource-monitor/command_queue.h"

namespace tovanik::monitor {

// A line that could not be used ("invalid command: ...") or a failed read of the input
// ("failed reading command stream: ...").
struct ReaderText {
  std::string text;
};

using MonitorInput = std::variant<Command, ReaderText>;
using CommandQueue = BoundedQueue<MonitorInput>;

inline constexpr std::size_t kCommandQueueCapacity = 64;
// A longer line is skipped whole and reported; it cannot be a sensible command, and holding it would
// let one line exhaust memory.
inline constexpr std::size_t kMaxCommandLineBytes = 16 * 1024 * 1024;

// Reads `fd` until end of input, the first read failure or the first failed send, then closes the
// sending end of the queue.
void read_commands(int fd, std::shared_ptr<CommandQueue> queue);
// The same, and also ends once `stop` (when given) is notified while it waits for input.
void read_commands_until_stopped(int fd, std::shared_ptr<CommandQueue> queue, const platform::io::WakeEvent* stop);

// The reader thread of the main loop. It is stopped and joined, not left running: a reader still
// parsing a line while the program returns from main would use objects that exit is destroying.
class CommandReaderThread {
 public:
  // Starts reading `fd` into `queue`. Throws std::system_error when the thread or its wake-up
  // descriptor cannot be created.
  CommandReaderThread(int fd, std::shared_ptr<CommandQueue> queue);
  // Wakes the reader from its wait for input and waits until it has ended. Close the queue's
  // receiving end first, so that a send blocked on a full queue gives up.
  ~CommandReaderThread();
  CommandReaderThread(const CommandReaderThread&) = delete;
  CommandReaderThread& operator=(const CommandReaderThread&) = delete;

 private:
  platform::io::WakeEvent stop_;
  std::thread thread_;
};

// How one line read from the input is handled: nothing for a blank line, else the queue item.
std::optional<MonitorInput> handle_command_line(std::string_view line);

}  // namespace tovanik::monitor
