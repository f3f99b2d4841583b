/*
 * Reads process facts from text files under a proc root and turns them into the structures of
 * `ProcessReader`. Each per-process method builds a path, reads the file whole, and passes the
 * text to a parser that does no I/O, so the parsers can run on plain strings. The tick rate, page
 * size and boot time are gathered once, before the reader is built, and read_stat applies them to
 * convert ticks and pages. A file that cannot be opened or read gives an empty result, while a
 * failed listing carries an errno and a message.
 */
#include "platform/proc/linux_process_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform::proc {
namespace {

// Reads up to `max_bytes` of a (pseudo) file. /proc files report size 0, so read until EOF.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::size_t chunk = max_bytes < 4096 ? max_bytes : 4096;
  while (out.size() < max_bytes) {
    std::size_t old = out.size();
    std::size_t want = std::min(chunk, max_bytes - old);
    // The string grows by the wanted amount before the read and is cut back to the bytes that
    // arrived, so out.size() is both the write position and the count towards `max_bytes`.
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      if (errno == EINTR) {
        // Takes back the growth, or the next pass would count bytes that were never read.
        out.resize(old);
        continue;
      }
      ::close(fd);
      return std::nullopt;
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

// Reads a one-record /proc file (stat, io) that ends with a line feed. Such a file arrives whole in
// one read, so a read that ends the record saves the extra read that would only see end of file.
std::optional<std::string> read_record_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  std::size_t used = 0;
  while (used < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
    if (n < 0) {
      // `used` has not moved yet, so the retry reads into the same place.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    used += static_cast<std::size_t>(n);
    // The n == 0 test must come first: with an empty file `used` is still 0 and used - 1 would
    // index outside the buffer.
    if (n == 0 || buffer[used - 1] == '\n') break;
  }
  ::close(fd);
  // A record longer than the buffer comes back cut to its first 4096 bytes.
  return std::string(buffer, used);
}

// Succeeds only when the whole text is one number that fits T: "", " 5" and "12a" all fail. After
// a failure `out` is not to be relied on, since "12a" has already stored 12.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Splits on single spaces, the separator /proc uses.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty pieces are dropped, so the space that follows the name's ')' does not shift the field
    // indexes.
    if (end > start) fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

std::string pid_path(const std::string& root, std::uint32_t pid, const char* leaf) {
  std::string path = root;
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += leaf;
  return path;
}

}  // namespace

// Works in three steps: the pid before the '(', the name between the parentheses, then the
// numbered fields after the ')'. One field that is missing or does not parse refuses the whole
// record, so a caller never gets a half-filled ProcessStat.
std::optional<ProcessStat> parse_linux_stat(std::string_view text, const LinuxSystemFacts& facts) {
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessStat stat;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!parse_number(pid_text, stat.pid)) return std::nullopt;
  // For "42 (sh) S" the parentheses are at 3 and 6, so two characters are taken from position 4.
  stat.name.assign(text.substr(open + 1, close - open - 1));

  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  auto fields = split_fields(rest);
  // fields[0] is field 3 of proc(5) (state); field N of proc(5) is fields[N - 3].
  constexpr std::size_t kState = 0, kPpid = 1, kPgrp = 2, kUtime = 11, kStime = 12, kStart = 19,
                        kVsize = 20, kRss = 21;
  // kRss is the highest index used, so this one check (at least 22 fields) covers the indexing
  // below.
  if (fields.size() <= kRss || fields[kState].size() != 1) return std::nullopt;
  stat.status = status_from_linux_state(fields[kState][0]);
  std::int64_t ppid = 0, rss_pages = 0;
  std::uint64_t utime = 0, stime = 0, start_ticks = 0, vsize = 0;
  if (!parse_number(fields[kPpid], ppid) || !parse_number(fields[kPgrp], stat.process_group) ||
      !parse_number(fields[kUtime], utime) || !parse_number(fields[kStime], stime) ||
      !parse_number(fields[kStart], start_ticks) || !parse_number(fields[kVsize], vsize) ||
      !parse_number(fields[kRss], rss_pages)) {
    return std::nullopt;
  }
  // Parsed as signed, so that a negative parent id becomes 0 (no parent) instead of failing the
  // record.
  stat.parent_pid = ppid > 0 && ppid <= UINT32_MAX ? static_cast<std::uint32_t>(ppid) : 0;
  // A tick rate of 0 would divide by zero below, so 100 stands in for it.
  const std::uint64_t hz = facts.ticks_per_second == 0 ? 100 : facts.ticks_per_second;
  // Whole ticks first, then the remainder: keeps the product far from overflow.
  auto ticks_to_us = [hz](std::uint64_t ticks) {
    // At 100 ticks per second, 1234 ticks give 12 * 1000000 plus 34 * 1000000 / 100, which is
    // 12340000 microseconds.
    return (ticks / hz) * 1000000 + (ticks % hz) * 1000000 / hz;
  };
  std::uint64_t cpu_ticks = utime + stime;
  stat.cpu_time_us = ticks_to_us(cpu_ticks);
  stat.start_time_us = facts.boot_time_s * 1000000 + static_cast<std::int64_t>(ticks_to_us(start_ticks));
  stat.virtual_bytes = vsize;
  // The page count is signed in the text; zero or less reports 0 bytes. 300 pages of 4096 bytes
  // give 1228800, and a product too large for 64 bits stays at the maximum instead of wrapping.
  stat.resident_bytes = rss_pages > 0 ? saturating_mul(static_cast<std::uint64_t>(rss_pages), facts.page_size) : 0;
  return stat;
}

// Takes the lines in whatever order they come and skips those without a colon. Both counters must
// be found and parse, otherwise the result is empty rather than a misleading zero.
std::optional<ProcessIo> parse_linux_io(std::string_view text) {
  ProcessIo io;
  bool have_read = false, have_write = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The whole key is compared, so "cancelled_write_bytes" is not taken for "write_bytes".
    if (key == "read_bytes") have_read = parse_number(value, io.read_bytes);
    if (key == "write_bytes") have_write = parse_number(value, io.write_bytes);
  }
  if (!have_read || !have_write) return std::nullopt;
  return io;
}

std::vector<std::string> split_linux_cmdline(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  // Just one NUL goes: it ends the last argument. Any further one marks an empty argument, so "a",
  // NUL, NUL gives "a" and "".
  if (text.back() == '\0') text.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) {
      // `start` may equal text.size() here, which substr allows; it yields the empty last
      // argument.
      args.emplace_back(text.substr(start));
      break;
    }
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

LinuxProcessReader::LinuxProcessReader(std::string proc_root, LinuxSystemFacts facts)
    : proc_root_(std::move(proc_root)), facts_(facts) {}

std::expected<std::vector<std::uint32_t>, ReadError> LinuxProcessReader::list_pids() const {
  DIR* dir = ::opendir(proc_root_.c_str());
  if (dir == nullptr) {
    // Copied before the message is built, because the string work may change errno.
    int err = errno;
    return std::unexpected(ReadError{err, "cannot open " + proc_root_ + ": " + std::strerror(err)});
  }
  std::vector<std::uint32_t> pids;
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) {
        return std::unexpected(ReadError{err, "cannot read " + proc_root_ + ": " + std::strerror(err)});
      }
      break;
    }
    std::uint32_t pid = 0;
    std::string_view name(entry->d_name);
    // Keeps the entries that are plain process ids. The first-digit test drops names such as
    // "self" and a leading zero; parse_number drops mixed names and values beyond 32 bits.
    if (!name.empty() && name[0] >= '1' && name[0] <= '9' && parse_number(name, pid)) pids.push_back(pid);
  }
  return pids;
}

std::optional<ProcessStat> LinuxProcessReader::read_stat(std::uint32_t pid) const {
  // The name is at most 64 bytes (kernel threads), the numbers a few hundred.
  auto text = read_record_file(pid_path(proc_root_, pid, "stat"));
  if (!text) return std::nullopt;
  auto stat = parse_linux_stat(*text, facts_);
  // The record must name the pid that was asked for, so callers can file the result under that
  // pid.
  if (stat && stat->pid != pid) return std::nullopt;
  return stat;
}

std::optional<ProcessIo> LinuxProcessReader::read_io(std::uint32_t pid) const {
  auto text = read_record_file(pid_path(proc_root_, pid, "io"));
  if (!text) return std::nullopt;
  return parse_linux_io(*text);
}

// The limit may fall inside an argument, which is then returned cut short as the last one. A limit
// of 0 gives an empty list, provided the file opens.
std::optional<std::vector<std::string>> LinuxProcessReader::read_arguments(std::uint32_t pid,
                                                                           std::size_t max_bytes) const {
  auto text = read_small_file(pid_path(proc_root_, pid, "cmdline"), max_bytes);
  if (!text) return std::nullopt;
  return split_linux_cmdline(*text);
}

// A fact that the system does not supply keeps the default from LinuxSystemFacts, so this never
// fails.
LinuxSystemFacts read_linux_system_facts(const std::string& proc_root) {
  LinuxSystemFacts facts;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz > 0) facts.ticks_per_second = static_cast<std::uint64_t>(hz);
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) facts.page_size = static_cast<std::uint64_t>(page);
  if (auto text = read_small_file(proc_root + "/stat", 1 << 20)) {
    std::string_view view(*text);
    // The leading line feed ties the match to the start of a line; the 7 skipped below is the
    // length of this search text.
    std::size_t at = view.find("\nbtime ");
    if (at != std::string_view::npos) {
      std::string_view rest = view.substr(at + 7);
      std::size_t end = rest.find('\n');
      parse_number(rest.substr(0, end), facts.boot_time_s);
    }
  }
  return facts;
}

std::unique_ptr<ProcessReader> make_system_process_reader() {
  // The facts are read once here and kept by the reader, so every start time it computes rests on
  // the same boot time.
  return std::make_unique<LinuxProcessReader>("/proc", read_linux_system_facts("/proc"));
}

}  // namespace platform::proc
