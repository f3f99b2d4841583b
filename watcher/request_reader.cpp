/*
 * Decodes one request per line and passes it on through a send that blocks while the channel is
 * full. A bad line costs one complaint and reading goes on.
 */
#include "watcher/request_reader.h"

#include "common/jsonl/line_reader.h"

namespace tovanik::watcher {

void read_requests(int fd, Channel& channel, const std::function<void(std::string_view)>& diagnostic,
                   size_t max_line) {
  common::jsonl::LineReader reader(fd, max_line);
  for (;;) {
    const auto status = reader.next();
    if (status == common::jsonl::LineReader::Status::end) break;
    if (status == common::jsonl::LineReader::Status::too_long) {
      diagnostic(kComplaint);
      continue;
    }
    const std::string_view line = common::jsonl::trim_ascii_whitespace(reader.line());
    // Blank lines are skipped without a complaint.
    if (line.empty()) continue;
    auto request = decode_request(line);
    if (!request) {
      diagnostic(kComplaint);
      continue;
    }
    // No input-closed message follows, as nobody would receive it.
    if (!channel.send_request(std::move(*request))) return;
  }
  channel.send_input_closed();
}

}  // namespace tovanik::watcher
