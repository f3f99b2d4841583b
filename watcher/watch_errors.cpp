/*
 * Turns system and watcher-library errors into the code and message of an error event. The
 * errno_code overloads pick the short code, the text functions build the wording, and
 * watch_error_event combines them and ends the subscription through fail_subscription. Paths pass
 * through to_lossy first, so bytes that are not valid UTF-8 do not reach a message.
 */
#include "watcher/watch_errors.h"

#include "common/utf8/utf8.h"
#include "watcher/change_events.h"

#include <cerrno>
#include <cstring>

namespace tovanik::watcher {

using platform::fswatch::ErrorKind;

std::string path_text(std::string_view path) { return common::utf8::to_lossy(path); }

// A number outside this list gives no code, and then it shows only in the message text.
std::optional<std::string> errno_code(int errnum) {
  switch (errnum) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case EACCES: return "EACCES";
    case ENOTDIR: return "ENOTDIR";
    case ENFILE: return "ENFILE";
    case EMFILE: return "EMFILE";
    case ENOSPC: return "ENOSPC";
    case ELOOP: return "ELOOP";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    default: return std::nullopt;
  }
}

std::optional<std::string> errno_code(const SystemError& error) {
  // A number takes precedence over not_found: if the table does not list it, the result is empty
  // even when not_found is set.
  if (error.errnum) return errno_code(*error.errnum);
  if (error.not_found) return "ENOENT";
  return std::nullopt;
}

std::string system_error_text(int errnum) {
  char buf[256];
  // The returned text may lie in buf or in static storage, so it is copied before the function
  // returns.
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU variant: returns the text
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string system_error_text(const SystemError& error) {
  return error.errnum ? system_error_text(*error.errnum) : error.description;
}

std::string library_error_text(const platform::fswatch::Error& error) {
  std::string text;
  switch (error.kind) {
    case ErrorKind::generic: text = error.message; break;
    case ErrorKind::io: text = system_error_text(error.errnum); break;
    case ErrorKind::path_not_found: text = "No path was found."; break;
    case ErrorKind::watch_not_found: text = "No watch was found."; break;
    case ErrorKind::invalid_config: text = "Invalid configuration: " + error.message; break;
    case ErrorKind::limit_reached: text = "OS file watch limit reached."; break;
  }
  if (!error.paths.empty()) {
    text += " about [";
    for (size_t i = 0; i < error.paths.size(); ++i) {
      if (i > 0) text += ", ";
      text += '"';
      // Only quotes and backslashes are escaped, so /q" is shown as "/q\"".
      for (char c : common::utf8::to_lossy(error.paths[i])) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
      }
      text += '"';
    }
    text += ']';
  }
  return text;
}

void watch_error_event(WatcherState& state, uint64_t id, const platform::fswatch::Error& error,
                       std::string_view folder) {
  const std::string where = common::utf8::to_lossy(folder);
  switch (error.kind) {
    case ErrorKind::io:
      fail_subscription(state, id, errno_code(error.errnum), "cannot watch " + where + ": " + system_error_text(error.errnum));
      return;
    case ErrorKind::path_not_found:
      fail_subscription(state, id, "ENOENT", "no folder to watch at " + where);
      return;
    case ErrorKind::limit_reached:
      fail_subscription(state, id, "WATCH_LIMIT", "the system's limit on watched folders is reached at " + where);
      return;
    // The remaining kinds have no code of their own, so the library's text carries the detail.
    default:
      fail_subscription(state, id, std::nullopt, "cannot watch " + where + ": " + library_error_text(error));
  }
}

}  // namespace tovanik::watcher
