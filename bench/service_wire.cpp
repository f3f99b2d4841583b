// Program-frame codec: decoding SearchRequest and GrepRequest bodies (array and map forms) straight into
// records, and encoding a Grep reply of 10,000 hits with context, side by side with msgpack-cxx unpacking
// the same bytes into its object tree and packing the same reply. Ratios: BM_Decode*/BM_CxxUnpack* and
// BM_EncodeGrepReply/BM_CxxPackGrepReply.
#include <benchmark/benchmark.h>

#include <string>

#include "quarn/service/msgpack.h"
#include "quarn/service/program_reply.h"
#include "quarn/service/program_request.h"

#if __has_include(<msgpack.hpp>)
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
// Gates the comparison benchmarks below. Without the msgpack-cxx header the program still builds,
// with only this project's codec measured.
#define HAVE_MSGPACK_CXX 1
#endif

namespace {

using quarn_service::msgpack::Writer;

// Both forms carry the same five values in the same order inside a one-entry map from request name
// to body. The array form has no keys, so there a value is known by its position alone.
std::string search_body(bool map_form) {
  std::string out;
  Writer w(out);
  w.map(1), w.str("SearchFiles");
  if (map_form) {
    // map(5) announces pairs, so ten writes must follow it; array(5) announces single values. A
    // field added here has to raise both counts.
    w.map(5), w.str("query"), w.str("src/ser handler"), w.str("current_file"), w.str("src/service/frame.cpp");
    w.str("offset"), w.uint(0), w.str("limit"), w.uint(100), w.str("exclude_frecency"), w.boolean(false);
  } else {
    w.array(5), w.str("src/ser handler"), w.str("src/service/frame.cpp"), w.uint(0), w.uint(100), w.boolean(false);
  }
  w.finish();
  return out;
}

std::string grep_body(bool map_form) {
  std::string out;
  Writer w(out);
  // Listed in the order in which the array form writes its values: name(k) comes right before
  // value k.
  static const char* kOptionNames[] = {"max_file_size", "max_matches_per_file", "smart_case", "cursor",
                                       "page_size", "time_budget_ms", "enforce_time_budget", "before_context",
                                       "after_context", "classify_definitions", "exclude_frecency"};
  w.map(1), w.str("Grep");
  // Four entries in either form: query, mode, ai_syntax and options. Only the map form puts a key
  // before each.
  map_form ? w.map(4) : w.array(4);
  if (map_form) w.str("query");
  w.str("fn decode_program_request");
  if (map_form) w.str("mode");
  w.str("PlainText");
  if (map_form) w.str("ai_syntax");
  w.boolean(true);
  if (map_form) w.str("options");
  map_form ? w.map(11) : w.array(11);
  // Writes nothing in array form, which lets one sequence of values below serve both forms.
  auto name = [&](int k) {
    if (map_form) w.str(kOptionNames[k]);
  };
  name(0), w.uint(10 * 1024 * 1024);
  name(1), w.uint(200);
  name(2), w.boolean(true);
  // The cursor is a nested array of two in both forms, and counts as one of the eleven options.
  name(3), w.array(2), w.str("3f2a9c1e-index"), w.uint(1200);
  name(4), w.uint(50);
  name(5), w.uint(2000);
  name(6), w.boolean(true);
  name(7), w.uint(2);
  name(8), w.uint(2);
  name(9), w.str("Classify");
  name(10), w.boolean(false);
  w.finish();
  return out;
}

// Builds the same reply for a given `hits` each time, so the two encoders work on equal data. Hits
// go round the 100 files in turn: hit 205 belongs to file 5, with line number 215 and byte offset
// 8600.
quarn_service::GrepResult grep_reply(std::size_t hits) {
  quarn_service::GrepResult r;
  // The number of files must match the `k % 100` below, since a hit names its file by its index in
  // this list.
  for (std::size_t f = 0; f < 100; ++f) {
    r.files.push_back({"src/module_" + std::to_string(f) + "/file.rs", "file.rs", 0x80u, 12345 + f, 1700000000, 3, -1,
                       false});
  }
  for (std::size_t k = 0; k < hits; ++k) {
    quarn_service::GrepHit h;
    h.file = k % 100;
    h.line_number = 10 + k;
    h.col = 8;
    h.byte_offset = 400 + 40 * k;
    h.line_content = "    let frame = read_frame(&mut reader)?; // line " + std::to_string(k);
    // Start and end of "read_frame" in the line above: the name begins at byte 16 and ends before
    // byte 26.
    h.match_ranges = {{16, 26}};
    h.is_definition = k % 7 == 0;
    // Two lines before and two after each hit, so a reply of 10,000 hits carries 40,000 context
    // lines.
    h.context_before = {"fn handle(reader: &mut Reader) -> Result<()> {", "    // one frame per request"};
    h.context_after = {"    dispatch(frame)?;", "    Ok(())"};
    r.matches.push_back(std::move(h));
  }
  r.total_files_searched = 100;
  r.total_files = 5000;
  r.filtered_file_count = 4000;
  // Has to be set: BM_CxxPackGrepReply reads the cursor without testing that there is one.
  r.next_cursor = quarn_service::GrepCursor{"3f2a9c1e-index", 101};
  return r;
}

// The body is built by the caller before the loop starts, so only decoding is timed. Throughput is
// counted in request bytes, which makes it comparable with cxx_unpack on the same body.
void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto r = quarn_service::decode_program_request(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DecodeSearchArray(benchmark::State& s) { decode(s, search_body(false)); }
void BM_DecodeSearchMap(benchmark::State& s) { decode(s, search_body(true)); }
void BM_DecodeGrepArray(benchmark::State& s) { decode(s, grep_body(false)); }
void BM_DecodeGrepMap(benchmark::State& s) { decode(s, grep_body(true)); }
BENCHMARK(BM_DecodeSearchArray);
BENCHMARK(BM_DecodeSearchMap);
BENCHMARK(BM_DecodeGrepArray);
BENCHMARK(BM_DecodeGrepMap);

void BM_EncodeGrepReply(benchmark::State& state) {
  // Built once, outside the loop; the timed part is the encoding alone.
  const quarn_service::ProgramReply reply = grep_reply(10'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = quarn_service::encode_program_reply_frame(reply);
    // The reply does not change, so each pass gives the same size and the last one can stand for
    // all when the throughput is worked out.
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeGrepReply);

#ifdef HAVE_MSGPACK_CXX
void cxx_unpack(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // The handle owns the unpacked tree and is destroyed at the end of each pass, so the time
    // includes freeing it.
    msgpack::object_handle oh = msgpack::unpack(body.data(), body.size());
    benchmark::DoNotOptimize(oh.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_CxxUnpackSearchArray(benchmark::State& s) { cxx_unpack(s, search_body(false)); }
void BM_CxxUnpackSearchMap(benchmark::State& s) { cxx_unpack(s, search_body(true)); }
void BM_CxxUnpackGrepArray(benchmark::State& s) { cxx_unpack(s, grep_body(false)); }
void BM_CxxUnpackGrepMap(benchmark::State& s) { cxx_unpack(s, grep_body(true)); }
BENCHMARK(BM_CxxUnpackSearchArray);
BENCHMARK(BM_CxxUnpackSearchMap);
BENCHMARK(BM_CxxUnpackGrepArray);
BENCHMARK(BM_CxxUnpackGrepMap);

// The same bytes as our encoder, written through msgpack-cxx's packer.
template <class Packer>
void pack_file(Packer& p, const quarn_service::FileHit& f) {
  // Eight values follow, in a fixed order. A missing git_status is written as nil, not left out,
  // so that the count stays right and later fields keep their places.
  p.pack_array(8);
  p.pack(f.relative_path), p.pack(f.file_name);
  f.git_status ? p.pack(*f.git_status) : p.pack_nil();
  p.pack(f.size), p.pack(f.modified), p.pack(f.access_frecency_score), p.pack(f.modification_frecency_score);
  p.pack(f.is_binary);
}

void BM_CxxPackGrepReply(benchmark::State& state) {
  const quarn_service::GrepResult r = grep_reply(10'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new buffer in each pass, so its growth is part of the measured cost.
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> p(buf);
    // The seven elements are the files, the matches, three totals, the cursor and a closing nil.
    // The packer does not check the count against what follows, so the two must be changed
    // together.
    p.pack_map(1), p.pack(std::string_view("Grep")), p.pack_array(7);
    p.pack_array(static_cast<std::uint32_t>(r.files.size()));
    for (const auto& f : r.files) pack_file(p, f);
    p.pack_array(static_cast<std::uint32_t>(r.matches.size()));
    for (const auto& h : r.matches) {
      // Ten values per hit. The ranges and both context lists are nested arrays that count as one
      // each, and an absent fuzzy_score still takes its place as nil.
      p.pack_array(10);
      p.pack(h.file), p.pack(h.line_number), p.pack(h.col), p.pack(h.byte_offset), p.pack(h.line_content);
      p.pack_array(static_cast<std::uint32_t>(h.match_ranges.size()));
      // The commas make the three calls one loop body: each range becomes an array of two.
      for (const auto& [a, b] : h.match_ranges) p.pack_array(2), p.pack(a), p.pack(b);
      h.fuzzy_score ? p.pack(*h.fuzzy_score) : p.pack_nil();
      p.pack(h.is_definition), p.pack(h.context_before), p.pack(h.context_after);
    }
    p.pack(r.total_files_searched), p.pack(r.total_files), p.pack(r.filtered_file_count);
    p.pack_array(2), p.pack(r.next_cursor->index), p.pack(r.next_cursor->offset);
    p.pack_nil();
    bytes = buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CxxPackGrepReply);
#endif

}  // namespace

BENCHMARK_MAIN();
