// Seeded mutation driver for the readers that take bytes from peers: request bodies and frames. Each input
// sits in a heap block of exactly its size so the sanitizer build catches any overread; the run is bounded
// by a round count and a few seconds of wall time, and a failure names its round (the seed is fixed).

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quarn/service/control.h"
#include "quarn/service/frame.h"
#include "quarn/service/msgpack.h"
#include "quarn/service/program_request.h"
#include "quarn/service/stream_io.h"

namespace quarn_service {
namespace {

// An upper bound, reached only if the wall budget allows. The control line test takes a quarter of
// it, 100,000 rounds, and the stream test a twentieth, 20,000, each with half the wall budget.
constexpr int kRounds = 400'000;
constexpr auto kWallBudget = std::chrono::seconds(4);
// Rounds every test runs whatever the wall budget, so a slow machine still covers a fixed floor.
constexpr int kMinRounds = 1001;

// Valid bodies that between them use names and indexes, arrays and maps, so mutations start from
// different paths through the decoder. The test requires each one to decode, so a change to the
// request format has to be carried over here.
std::vector<std::string> request_seeds() {
  std::vector<std::string> seeds;
  auto add = [&](auto fill) {
    std::string out;
    msgpack::Writer w(out);
    fill(w);
    w.finish();
    seeds.push_back(out);
  };
  add([](msgpack::Writer& w) {
    w.map(1), w.str("SearchFiles"), w.array(5), w.str("main.rs"), w.str("src/lib.rs"), w.uint(0), w.uint(20),
        w.boolean(false);
  });
  add([](msgpack::Writer& w) {
    // Keys by name and by index are mixed within one map, and index 1 is left out.
    w.map(1), w.str("Glob"), w.map(4), w.str("pattern"), w.str("**/*.rs"), w.uint(2), w.uint(1), w.uint(3),
        w.uint(1u << 20), w.str("exclude_frecency"), w.boolean(true);
  });
  add([](msgpack::Writer& w) {
    w.map(1), w.uint(4), w.array(4), w.str("fn main"), w.map(1), w.str("Regex"), w.nil(), w.boolean(true);
    w.array(11), w.uint(1 << 20), w.uint(100), w.boolean(true), w.array(2), w.str("idx"), w.uint(7), w.uint(50),
        w.uint(1000), w.boolean(false), w.uint(2), w.uint(2), w.str("Classify"), w.boolean(false);
  });
  add([](msgpack::Writer& w) {
    w.map(1), w.str("MultiGrep"), w.array(3), w.array(3), w.str("a"), w.str("bb"), w.str("ccc"), w.nil();
    // Options keyed by index, without the optional cursor at 3, hence 10 pairs for 11 fields. The
    // branches below give each index a value of its type: booleans at 2, 6 and 10, an enum index
    // at 9, and plain integers elsewhere.
    w.map(10);
    for (int k = 0; k < 11; ++k) {
      if (k == 3) continue;
      w.uint(static_cast<std::uint64_t>(k));
      if (k == 2 || k == 6 || k == 10) {
        w.boolean(k == 2);
      } else if (k == 9) {
        w.uint(3);
      } else {
        w.uint(1);
      }
    }
  });
  add([](msgpack::Writer& w) { w.map(1), w.str("Changed"), w.array(1), w.array(2), w.str("a"), w.str("b/c"); });
  add([](msgpack::Writer& w) { w.map(1), w.str("WaitReady"), w.array(1), w.uint(10'000'000); });
  add([](msgpack::Writer& w) { w.str("IsScanning"); });
  return seeds;
}

// Applies one to four random edits to its own copy of `s`. The result may be empty, and it depends
// only on the generator's state and the seeds, which is what makes a failing round repeatable.
std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& seeds) {
  static const unsigned char kInteresting[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                                               0xc4, 0xc7, 0xca, 0xcb, 0xcf, 0xd0, 0xd3, 0xd4, 0xd9, 0xdb,
                                               0xdc, 0xdd, 0xde, 0xdf, 0xe0, 0xff};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    // The position may equal the size, so an insertion can also append. The edits that change or
    // erase an existing byte therefore test `at` first, and an empty string always gets 0.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1: s.insert(at, 1, static_cast<char>(kInteresting[rng() % sizeof kInteresting])); break;
      case 2:
        // Erases one to three bytes; erase() stops at the end of the string by itself.
        if (at < s.size()) s.erase(at, 1 + rng() % 3);
        break;
      // Cuts the input off at `at`, which gives truncated bodies, or an empty one at 0.
      case 3: s.resize(at); break;
      case 4: {
        // Splices in up to 15 bytes of some seed. `from` may equal that seed's size, where
        // substr() still returns an empty string instead of throwing.
        const auto& other = seeds[rng() % seeds.size()];
        const std::size_t from = rng() % (other.size() + 1);
        s.insert(at, other.substr(from, rng() % 16));
        break;
      }
      default:
        if (at < s.size()) s[at] = static_cast<char>(kInteresting[rng() % sizeof kInteresting]);
        break;
    }
  }
  return s;
}

TEST(WireFuzz, RequestDecoderSurvivesMutations) {
  const auto seeds = request_seeds();
  // A seed that did not decode would leave its mutations stuck at the decoder's early checks.
  for (const auto& s : seeds) ASSERT_TRUE(decode_program_request(s).has_value());
  std::mt19937_64 rng(20261217);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    // The clock is read only every 1024 rounds. The first multiple at or above the minimum of 1001
    // is 1024, so leaving early still satisfies the check on the round count at the end.
    if (rounds >= kMinRounds && (rounds & 1023) == 0 && std::chrono::steady_clock::now() - start > kWallBudget) break;
    const std::string input = mutate(seeds[rng() % seeds.size()], rng, seeds);
    // The block has no terminator, so reading one byte past the input already leaves the
    // allocation. An empty input gets a one-byte block, but the view passed on has length 0.
    std::unique_ptr<char[]> block(new char[input.size() ? input.size() : 1]);
    std::copy(input.begin(), input.end(), block.get());
    const auto r = decode_program_request(std::string_view(block.get(), input.size()));
    if (!r) {
      // Being accepted or refused are both fine for a mutated body; a refusal just has to say why.
      ASSERT_FALSE(r.error().text.empty()) << "round " << rounds;
    }
  }
  EXPECT_GT(rounds, 1000);
}

TEST(WireFuzz, DeepAndWideBodiesStayBounded) {
  // Announced lengths far beyond the body, and nesting far beyond the budget, in unknown members.
  for (const std::string& tail : {std::string("\xdd\xff\xff\xff\xff"), std::string("\xdf\xff\xff\xff\xff"),
                                  std::string(100'000, '\x91'), std::string(100'000, '\x81')}) {
    // The first two tails announce 4,294,967,295 elements or entries and then end. The other two
    // nest 100,000 levels. Only the refusal is checked, because the reason differs between them.
    const std::string b = std::string("\x81\xabSearchFiles\x81\xa3" "foo") + tail;
    EXPECT_FALSE(decode_program_request(b).has_value());
  }
  // The same counts for a list and a record that are read: the first element missing ends the reading.
  for (const std::string& b : {std::string("\x81\xa7" "Changed\x91\xdd\xff\xff\xff\xff"),
                               std::string("\x81\xabSearchFiles\xdf\xff\xff\xff\xff")}) {
    const auto r = decode_program_request(b);
    ASSERT_FALSE(r.has_value());
    // Truncated shows that the decoder went on to read the first element and found the body at its
    // end, instead of refusing the count itself.
    EXPECT_EQ(r.error().kind, DecodeError::Kind::Truncated) << r.error();
  }
}

// The first line is a hello and the next two are replies. The test picks its decoder by these
// positions, so the order must be kept. Each line ends in the line feed that the line reader looks
// for.
std::vector<std::string> line_seeds() {
  const std::string options =
      R"({"warmup":true,"content_indexing":true,"watch":true,"follow_symlinks":false,"max_cached_files":7,)"
      R"("frecency_db":"/db","enable_home_scan":false,"enable_root_scan":false,"extra_ignore":["a"],)"
      R"("disable_git":false,"disable_ignore_files":false})";
  return {
      R"({"token":"t","protocol":7,"request":{"request":"watch","scope":"/w","options":)" + options +
          R"(,"subscription":{"pattern":"**","ignore":[],"repository":true,"refs":false}}})" "\n",
      R"({"reply":"error","error":{"kind":"index","root":"/w","reason":"gone"}})" "\n",
      R"({"reply":"status","pid":1,"build":"b","protocol":7,"index_count":1,"indexes":[{"id":"i","root":"/w",)"
      R"("repository":null,"options":)" + options + R"(,"state":"ready","watcher":"starting"}],)"
      R"("sessions":[{"kind":"mcp","scope":"/w","index":"i","root":"/w"}]})" "\n",
  };
}

TEST(WireFuzz, ControlLineDecodersSurviveMutations) {
  const auto seeds = line_seeds();
  // Each seed must pass its own decoder before the mutations start.
  ASSERT_TRUE(decode_hello(seeds[0]).has_value());
  ASSERT_TRUE(decode_reply(seeds[1]).has_value());
  ASSERT_TRUE(decode_reply(seeds[2]).has_value()) << decode_reply(seeds[2]).error();
  std::mt19937_64 rng(7);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < kRounds / 4; ++rounds) {
    if (rounds >= kMinRounds && (rounds & 255) == 0 && std::chrono::steady_clock::now() - start > kWallBudget / 2) break;
    const std::string input = mutate(seeds[rng() % seeds.size()], rng, seeds);
    std::unique_ptr<char[]> block(new char[input.size() ? input.size() : 1]);
    std::copy(input.begin(), input.end(), block.get());
    const std::string_view view(block.get(), input.size());
    // All three decoders get every input, so mutated replies also reach the hello decoders and the
    // other way round.
    const auto a = decode_hello_header(view);
    const auto b = decode_hello(view);
    const auto c = decode_reply(view);
    // A line the full decoder accepts always has a readable header.
    if (b) {
      ASSERT_TRUE(a.has_value()) << "round " << rounds;
    }
    if (!c) {
      ASSERT_FALSE(c.error().text.empty());
    }
  }
  EXPECT_GT(rounds, 1000);
}

// Whole streams of (sometimes broken) frames or lines read through small, randomly sized buffers: every
// call either ends the stream or consumes bytes, oversize lengths never read a body, and a line comes back
// whole, ending at its first line feed and within its limit.
TEST(WireFuzz, FrameAndLineReadersSurviveMutatedStreams) {
  const auto frames = request_seeds();
  const auto lines = line_seeds();
  // A file in memory gives the reader a real descriptor without touching the disk. It is reused
  // for every round.
  const int fd = ::memfd_create("wire-fuzz", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::mt19937_64 rng(11);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < kRounds / 20; ++rounds) {
    if (rounds >= kMinRounds && (rounds & 63) == 0 && std::chrono::steady_clock::now() - start > kWallBudget / 2) break;
    // Even rounds build streams of frames, odd rounds streams of lines.
    const bool framed = rounds % 2 == 0;
    std::string stream;
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      std::string piece = mutate(framed ? frames[rng() % frames.size()] : lines[rng() % lines.size()], rng,
                                 framed ? frames : lines);
      if (framed) {
        // The prefix is the body's length in four bytes, highest first: 300 bytes become 00 00 01
        // 2c. It is taken after the first mutation, so it matches the body unless the next step
        // breaks it.
        const auto n = static_cast<std::uint32_t>(piece.size());
        piece.insert(0, {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)});
        // About one frame in four is mutated again with its prefix in place, so the length can be
        // wrong and every frame after it out of step.
        if (rng() % 4 == 0) piece = mutate(piece, rng, frames);
      }
      stream += piece;
    }
    // The file is emptied first, or the end of a longer earlier stream would remain behind this
    // one. pwrite() does not move the file offset, so it is set back to the start for the reader.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // A new reader each round carries no buffered bytes over. Buffers of 1 to 64 bytes make
    // prefixes, bodies and lines fall across refills.
    BufferedReader reader(fd, 1 + rng() % 64);
    const std::size_t limit = 32 + rng() % 512;
    for (std::size_t calls = 0;; ++calls) {
      // A call that does not end the stream must consume at least one byte, so n bytes allow n
      // such calls and then the one that meets the end, where `calls` is n. A reader that stops
      // advancing fails here instead of looping forever.
      ASSERT_LE(calls, stream.size()) << "round " << rounds;
      if (framed) {
        const auto r = read_frame(reader);
        if (r) continue;
        const auto kind = r.error().kind;
        // Only these two kinds end the stream. After any other error the loop reads on from
        // wherever the reader stands.
        if (kind == FrameError::Kind::Closed || kind == FrameError::Kind::Io) break;
        if (kind == FrameError::Kind::TooLarge) {
          ASSERT_GT(r.error().length, kFrameReadLimit) << "round " << rounds;
        } else {
          ASSERT_FALSE(r.error().message.empty()) << "round " << rounds;
        }
      } else {
        const auto r = read_line_limited(reader, limit);
        if (!r) {
          // A line over the limit is the one error after which reading goes on.
          if (r.error().kind != MessageError::Kind::TooLarge) break;
          continue;
        }
        // The limit does not count the line feed, so a limit of 32 allows 33 bytes in the result.
        ASSERT_LE(r->size(), limit + 1) << "round " << rounds;
        ASSERT_EQ(r->find('\n'), r->size() - 1) << "round " << rounds;
        (void)decode_reply(*r);
      }
    }
  }
  ::close(fd);
  EXPECT_GT(rounds, 1000);
}

}  // namespace
}  // namespace quarn_service
