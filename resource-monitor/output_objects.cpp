/*
 * Turns the monitor's records into JSON text, put piece by piece into an OutputStream. A writer
 * opens an ObjectWriter on the stream, calls header so that version and type come first, adds
 * members in the order they should appear, and closes the object with end. The put calls return
 * nothing: a failed write stays in the stream, and the writers hand it back through status. Apart
 * from write_snapshot, whose object also serves as an array element, the writers finish their line
 * as well, which flushes the buffer.
 */
#include "resource-monitor/output_objects.h"

#include "common/jsonl/escape.h"
#include "common/jsonl/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tovanik::monitor {
namespace {

// The escaper hands over its output in pieces that go directly to the stream, so no escaped copy
// of the whole text is built here.
void put_string(OutputStream& out, std::string_view text) {
  common::jsonl::write_json_string([&out](std::string_view piece) { out.put(piece); }, text);
}

template <typename Int>
void put_integer(OutputStream& out, Int value) {
  // The longest 64-bit values, such as 18446744073709551615 or -9223372036854775808, take 20
  // characters, so the conversion cannot run out of room and ec needs no check.
  char scratch[24];
  auto [end, ec] = std::to_chars(scratch, scratch + sizeof scratch, value);
  out.put(std::string_view(scratch, static_cast<std::size_t>(end - scratch)));
}

// Writes the members of one object: separators, quoted names, colons and values.
class ObjectWriter {
 public:
  // The opening brace is written on construction, so a nested writer must be created only after
  // the outer object's name call. The closing brace needs an explicit end, as no destructor writes
  // it.
  explicit ObjectWriter(OutputStream& out) : out_(out) { out_.put('{'); }
  void end() { out_.put('}'); }

  // Returns the stream so that the caller can put exactly one value next; a second name call
  // without a value would break the JSON. The member name is not escaped, which holds as long as
  // callers pass plain literals. Two calls such as u32("pid", 7) and u32("ppid", 1) give
  // "pid":7,"ppid":1.
  OutputStream& name(std::string_view member) {
    if (!first_) out_.put(',');
    first_ = false;
    out_.put('"');
    out_.put(member);
    out_.put("\":");
    return out_;
  }
  void string(std::string_view member, std::string_view value) { put_string(name(member), value); }
  void boolean(std::string_view member, bool value) { name(member).put(value ? "true" : "false"); }
  void u32(std::string_view member, std::uint32_t value) { put_integer(name(member), value); }
  void i32(std::string_view member, std::int32_t value) { put_integer(name(member), value); }
  void u64(std::string_view member, std::uint64_t value) { put_integer(name(member), value); }
  void i64(std::string_view member, std::int64_t value) { put_integer(name(member), value); }
  void header(std::string_view type) {
    u32("version", kProtocolVersion);
    string("type", type);
  }

 private:
  OutputStream& out_;
  // Kept per object, so a nested object starts without a comma and leaves the comma state of the
  // outer one alone.
  bool first_ = true;
};

// Writes the brackets and commas; the callback must write one complete JSON value per item. An
// empty span gives [].
template <typename T, typename F>
void put_array(OutputStream& out, std::span<const T> items, F&& each) {
  out.put('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.put(',');
    first = false;
    each(item);
    // After a failure the stream ignores further puts, so leaving early only saves the work of
    // formatting the remaining items.
    if (out.failed()) break;
  }
  out.put(']');
}

// The set is fixed: every listed name is written as true, whatever the platform. The nested writer
// shares the stream with the outer object, which must not be used until caps.end has run.
void write_capabilities(ObjectWriter& object, OutputStream& out) {
  object.name("capabilities");
  ObjectWriter caps(out);
  for (auto member : {"cumulativeCpuTime", "currentCpuPercent", "residentMemory", "virtualMemory", "ioBytes",
                      "processStartTime", "processTree", "processIdentities"}) {
    caps.boolean(member, true);
  }
  caps.end();
}

void write_external_processes(ObjectWriter& object, OutputStream& out, std::span<const ExternalProcess> list) {
  object.name("externalProcesses");
  put_array(out, list, [&](const ExternalProcess& e) {
    ObjectWriter entry(out);
    entry.u32("pid", e.pid);
    // A missing start time is written as 0, so the member is present in every entry.
    entry.u64("startTimeMs", e.start_time_ms.value_or(0));
    entry.end();
  });
}

void write_processes(ObjectWriter& object, OutputStream& out, std::span<const ProcessSample> list) {
  object.name("processes");
  put_array(out, list, [&](const ProcessSample& p) {
    ObjectWriter entry(out);
    entry.u32("pid", p.pid);
    entry.u32("ppid", p.ppid);
    entry.u64("startTimeMs", p.start_time_ms);
    entry.u64("runTimeMs", p.run_time_ms);
    entry.string("name", p.name);
    entry.string("command", p.command);
    entry.string("status", p.status);
    // Put as raw text rather than through string, which makes it a JSON number without quotes.
    entry.name("cpuPercent").put(common::jsonl::format_f32(p.cpu_percent));
    entry.u64("cpuTimeMs", p.cpu_time_ms);
    entry.u64("residentBytes", p.resident_bytes);
    entry.u64("virtualBytes", p.virtual_bytes);
    entry.u64("ioReadBytes", p.io_read_bytes);
    entry.u64("ioWriteBytes", p.io_write_bytes);
    entry.string("ioSemantics", p.io_all ? "all-io" : "storage");
    entry.end();
  });
}

}  // namespace

WriteResult write_hello(OutputStream& out, const HelloInfo& hello) {
  ObjectWriter object(out);
  object.header("hello");
  object.string("sidecarVersion", "0.1.0");
  object.u32("sidecarPid", hello.pid);
  object.string("platform", hello.platform);
  object.string("arch", hello.arch);
  write_capabilities(object, out);
  object.end();
  out.end_line();
  return out.status();
}

// Carries its own version and type even when nested in a history chunk. It does not flush, so a
// success status here may only mean that the bytes were buffered.
WriteResult write_snapshot(OutputStream& out, const ResourceSnapshot& s) {
  ObjectWriter object(out);
  object.header("snapshot");
  object.u64("sequence", s.sequence);
  object.u64("sampledAtUnixMs", s.sampled_at_unix_ms);
  object.u64("collectionDurationMicros", s.collection_duration_micros);
  object.u64("scannedProcessCount", s.scanned_process_count);
  object.u64("retainedProcessCount", s.retained_process_count);
  object.u64("inaccessibleProcessCount", s.inaccessible_process_count);
  // Without a request id the member is left out entirely rather than written as null.
  if (s.request_id) object.string("requestId", *s.request_id);
  write_external_processes(object, out, s.external_processes);
  write_processes(object, out, s.processes);
  object.end();
  return out.status();
}

WriteResult write_history_chunk(OutputStream& out, std::string_view request_id, bool done,
                                std::span<const ResourceSnapshot> snapshots) {
  ObjectWriter object(out);
  object.header("historyChunk");
  object.string("requestId", request_id);
  object.boolean("done", done);
  object.name("snapshots");
  // The result can be dropped because the same error stays in the stream, where put_array checks
  // it after each item and the final status returns it.
  put_array(out, snapshots, [&](const ResourceSnapshot& s) { (void)write_snapshot(out, s); });
  object.end();
  out.end_line();
  return out.status();
}

WriteResult write_history_reply(OutputStream& out, std::string_view request_id,
                                std::span<const ResourceSnapshot> snapshots) {
  // The loop below would make no pass for an empty span, leaving the request without any reply.
  if (snapshots.empty()) return write_history_chunk(out, request_id, true, snapshots);
  for (std::size_t at = 0; at < snapshots.size(); at += kHistoryChunkSize) {
    auto chunk = snapshots.subspan(at, std::min(kHistoryChunkSize, snapshots.size() - at));
    // The chunk that reaches the end of the span is the one marked done. With 70 snapshots the
    // chunks start at 0, 32 and 64 and hold 32, 32 and 6; only the last satisfies 64 + 6 == 70.
    if (auto r = write_history_chunk(out, request_id, at + chunk.size() == snapshots.size(), chunk); !r) return r;
  }
  return {};
}

WriteResult write_process_table(OutputStream& out, std::string_view request_id,
                                std::span<const ProcessListRow> rows) {
  ObjectWriter object(out);
  object.header("processTable");
  object.string("requestId", request_id);
  object.name("processes");
  put_array(out, rows, [&](const ProcessListRow& row) {
    ObjectWriter entry(out);
    entry.u32("pid", row.pid);
    entry.u32("ppid", row.ppid);
    entry.string("name", row.name);
    entry.end();
  });
  object.end();
  out.end_line();
  return out.status();
}

// Shares its type and array name with the overload above, but its rows add pgid and
// startTimeMicros and use signed numbers.
WriteResult write_process_table(OutputStream& out, std::string_view request_id,
                                std::span<const ProcessIdentityRow> rows) {
  ObjectWriter object(out);
  object.header("processTable");
  object.string("requestId", request_id);
  object.name("processes");
  put_array(out, rows, [&](const ProcessIdentityRow& row) {
    ObjectWriter entry(out);
    entry.i32("pid", row.pid);
    entry.i32("ppid", row.ppid);
    entry.i32("pgid", row.pgid);
    entry.i64("startTimeMicros", row.start_time_micros);
    entry.string("name", row.name);
    entry.end();
  });
  object.end();
  out.end_line();
  return out.status();
}

WriteResult write_error(OutputStream& out, std::string_view code, std::string_view message, bool recoverable) {
  ObjectWriter object(out);
  object.header("error");
  object.string("code", code);
  object.string("message", message);
  object.boolean("recoverable", recoverable);
  object.end();
  out.end_line();
  return out.status();
}

}  // namespace tovanik::monitor
