// The command reader: reads standard input line by line on its own thread and feeds the command
// queue with parsed commands or with failure texts for the main loop to report.
#pragma once

#include <memory>
#include <string>
#include <variant>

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

// How one line read from the input is handled: nothing for a blank line, else the queue item.
std::optional<MonitorInput> handle_command_line(std::string_view line);

}  // namespace tovanik::monitor
