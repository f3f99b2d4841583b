// A stand-in peer for the end-to-end frame tests: "replies" writes the frames of a fixed set of replies and
// watch messages to stdout; "requests" reads request frames from stdin until it ends and prints one JSON
// line per frame, the decoded request or {"error": the text a peer would get}.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarn/service/frame.h"
#include "quarn/service/program_reply.h"
#include "quarn/service/stream_io.h"

namespace qs = quarn_service;

namespace {

// Returns the encoded frames in a fixed order. Nothing in the output numbers them, so a reader
// that compares by position depends on this order.
std::vector<std::string> reply_frames() {
  std::vector<std::string> out;
  auto add = [&](const auto& r) {
    // A value that cannot be encoded adds no frame, which shifts the positions of those after it.
    auto f = qs::encode_program_reply_frame(r);
    if (f) out.push_back(*f);
  };
  // The values exercise number widths and signs: 70000 and -40000 do not fit in 16 bits, and
  // 4102444800 exceeds the signed 32-bit maximum of 2147483647. One file has the optional value
  // set and the other leaves it empty.
  qs::FileHit file{"src/main.rs", "main.rs", 0x80u, 1234, 1700000000, -5, 200, false};
  qs::FileHit plain{"README.md", "README.md", std::nullopt, 70000, 4102444800ull, 0, -40000, true};
  qs::Score score{100, 90, 10, 0, 3, -2, 0, -1, 0, 0, 70000, true, "Exact"};
  add(qs::FilesResult{{file, plain}, {score, score}, 2, 52, qs::Location{qs::Location::Kind::Position, 12, -3}});
  add(qs::DirectoriesResult{{qs::DirHit{"src/", "src", -130}}, {score}, 1, 9});
  add(qs::MixedResult{{file, qs::DirHit{"src/", "src", 7}}, {score, score}, 2, 52, 9,
                      qs::Location{qs::Location::Kind::Range, 1, 2, 3, 4}});
  // The match ranges are half-open byte offsets. In UTF-8 the ï takes two bytes, so the word after
  // the 4 bytes of "let " spans 4 to 10, not 4 to 9, and the equals sign is 11 to 12.
  qs::GrepHit hit{0, 3, 4, 17, "let naïve = 1;", {{4, 10}, {11, 12}}, std::uint16_t{300}, true, {"a", "b"}, {"c"}};
  add(qs::GrepResult{{file}, {hit}, 10, 52, 40, qs::GrepCursor{"index-1", 4294967296ull}, "unclosed group"});
  add(qs::ReadyReply{true});
  add(qs::ScanningReply{false});
  add(qs::ProgressResult{52, true, false, true});
  add(qs::DoneReply{});
  add(qs::RepositoryReply{"/work/repo"});
  add(qs::RepositoryReply{});
  add(qs::ProgramError{qs::ProgramError::Kind::Building});
  add(qs::ProgramError{qs::ProgramError::Kind::Invalid, "malformed frame: missing field `query`"});
  add(qs::ProgramError{qs::ProgramError::Kind::Service, {}, qs::ServiceError::protocol(7, 6)});
  add(qs::ProgramError{qs::ProgramError::Kind::OutsideScope, "/etc"});
  // Watch messages have their own encoder but join the same output list, after the replies.
  auto watch = [&](const qs::WatchMessage& m) {
    auto f = qs::encode_watch_event_frame(m);
    if (f) out.push_back(*f);
  };
  watch(qs::WatchMessage{std::vector<qs::WatchEvent>{{"b.rs", qs::WatchEvent::Kind::Renamed, "a.rs"},
                                                     {"c", qs::WatchEvent::Kind::Refs, std::nullopt}}});
  watch(qs::WatchMessage{qs::ServiceError::scope("/w", "gone")});
  return out;
}

nlohmann::json options_json(const qs::GrepOptions& o) {
  nlohmann::json j = {{"max_file_size", o.max_file_size},   {"max_matches_per_file", o.max_matches_per_file},
                      {"smart_case", o.smart_case},         {"page_size", o.page_size},
                      {"time_budget_ms", o.time_budget_ms}, {"enforce_time_budget", o.enforce_time_budget},
                      {"before_context", o.before_context}, {"after_context", o.after_context},
                      {"classify_definitions", static_cast<int>(o.classify_definitions)},
                      {"exclude_frecency", o.exclude_frecency}};
  // An absent cursor is written as null, so the key is present in either case.
  j["cursor"] = o.cursor ? nlohmann::json{{"index", o.cursor->index}, {"offset", o.cursor->offset}} : nullptr;
  return j;
}

// Enumerations are printed as their integer values, so renumbering one changes this output. A
// request whose payload matches none of the branches gets no payload key at all.
nlohmann::json request_json(const qs::ProgramRequest& r) {
  nlohmann::json j = {{"kind", static_cast<int>(r.kind)}};
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  if (const auto* s = std::get_if<qs::SearchRequest>(&r.payload)) {
    j["payload"] = {{"query", s->query}, {"current_file", opt(s->current_file)}, {"offset", s->offset},
                    {"limit", s->limit}, {"exclude_frecency", s->exclude_frecency}};
  } else if (const auto* g = std::get_if<qs::GlobRequest>(&r.payload)) {
    j["payload"] = {{"pattern", g->pattern}, {"current_file", opt(g->current_file)}, {"offset", g->offset},
                    {"limit", g->limit}, {"exclude_frecency", g->exclude_frecency}};
  } else if (const auto* g = std::get_if<qs::GrepRequest>(&r.payload)) {
    j["payload"] = {{"query", g->query}, {"mode", static_cast<int>(g->mode)}, {"ai_syntax", g->ai_syntax},
                    {"options", options_json(g->options)}};
  } else if (const auto* m = std::get_if<qs::MultiGrepRequest>(&r.payload)) {
    j["payload"] = {{"patterns", m->patterns}, {"constraints", opt(m->constraints)},
                    {"options", options_json(m->options)}};
  } else if (const auto* w = std::get_if<qs::WaitReadyRequest>(&r.payload)) {
    j["payload"] = {{"timeout_ms", w->timeout_ms}};
  } else if (const auto* c = std::get_if<qs::ChangedRequest>(&r.payload)) {
    j["payload"] = {{"paths", c->paths}};
  }
  return j;
}

}  // namespace

// Exit status 1 means a frame could not be written and 2 an unknown or missing mode; frame errors
// in the input are reported as output lines and still end with 0.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "replies") {
    for (const auto& f : reply_frames()) {
      if (!qs::send_all(1, f)) return 1;
    }
    return 0;
  }
  if (mode == "requests") {
    // One reader serves the whole loop, because a read may bring in the start of later frames and
    // those bytes stay in its buffer.
    qs::BufferedReader reader(0);
    for (;;) {
      const auto r = qs::read_frame(reader);
      // End of input is the normal finish and prints nothing.
      if (!r && r.error().kind == qs::FrameError::Kind::Closed) return 0;
      const nlohmann::json line = r ? request_json(*r) : nlohmann::json{{"error", r.error().display()}};
      // dump() without an indent escapes line feeds inside strings, which keeps each frame on one
      // line.
      std::printf("%s\n", line.dump().c_str());
      // After a malformed frame reading goes on with the next one. Other errors are printed once
      // and end the loop.
      if (!r && r.error().kind != qs::FrameError::Kind::Malformed) return 0;
    }
  }
  std::fprintf(stderr, "usage: %s replies|requests\n", argv[0]);
  return 2;
}
