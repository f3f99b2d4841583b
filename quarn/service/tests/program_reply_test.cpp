// Reply and watch frames byte for byte, and the encoding failures that must write nothing.

#include <gtest/gtest.h>

#include <string>

#include "quarn/service/program_reply.h"

namespace quarn_service {
namespace {

using namespace std::string_literals;

// Replies are built as plain values, encoded, and compared with MessagePack bytes written out by
// hand. frame() keeps the four-byte big-endian length in front, while body() looks at the payload
// alone. Both report a failed encoding and return an empty string, so the comparison that follows
// still runs. Watch messages go straight through their own encoder and are compared without a
// length.
std::string frame(const ProgramReply& r) {
  auto f = encode_program_reply_frame(r);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().display());
  return f ? *f : std::string();
}

std::string body(const ProgramReply& r) {
  auto b = encode_program_reply(r);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().display());
  return b ? *b : std::string();
}

TEST(ProgramReplyFrames, ExactBytes) {
  // The length 5 is one marker byte plus four letters. Literals are split after an escape when the
  // next letter is a hex digit, or "\xa4D" would be read as one escape, and the s suffix keeps the
  // zero bytes.
  EXPECT_EQ(frame(DoneReply{}), "\x00\x00\x00\x05\xa4" "Done"s);
  EXPECT_EQ(frame(ReadyReply{true}), "\x00\x00\x00\x08\x81\xa5Ready\xc3"s);
  EXPECT_EQ(frame(ScanningReply{false}), "\x00\x00\x00\x0b\x81\xa8Scanning\xc2"s);
  auto events = encode_watch_message(WatchMessage{std::vector<WatchEvent>{}});
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, "\x81\xa6" "Events\x90");
  // An empty Files result without a location: [[], [], 0, total_files, nil].
  EXPECT_EQ(body(FilesResult{{}, {}, 0, 52, std::nullopt}), "\x81\xa5" "Files\x95\x90\x90\x00\x34\xc0"s);
  ProgramError busy{ProgramError::Kind::Service, {}, ServiceError::busy(2)};
  EXPECT_EQ(body(busy), "\x81\xa5" "Error\x81\xa7Service\x92\xa4" "busy\x02");
  EXPECT_EQ(body(ProgramError{ProgramError::Kind::Building}), "\x81\xa5" "Error\xa8" "Building");
  EXPECT_EQ(body(RepositoryReply{}), "\x81\xaaRepository\xc0");
}

TEST(ProgramReplyFrames, IntegerFormsAndRecordLayout) {
  // Integers take their shortest form: 300 becomes cd 01 2c, 70000 becomes ce 00 01 11 70, -5 is
  // the single byte fb, and 200 needs cc c8 because one-byte positives end at 127.
  FileHit f{"src/a.rs", "a.rs", 0u, 300, 70000, -5, 200, false};
  FileHit none = f;
  // An absent status is written as nil (c0), which stays distinct from the present value 0 (00).
  none.git_status.reset();
  const std::string hit = "\x98\xa8src/a.rs\xa4" "a.rs"s;
  EXPECT_EQ(body(FilesResult{{f}, {}, 1, 1, Location{Location::Kind::Line, 12}}),
            "\x81\xa5" "Files\x95\x91"s + hit + "\x00\xcd\x01\x2c\xce\x00\x01\x11\x70\xfb\xcc\xc8\xc2"s +
                "\x90\x01\x01\x81\xa4Line\x0c"s);
  EXPECT_EQ(body(FilesResult{{none}, {}, 1, 1, std::nullopt}),
            "\x81\xa5" "Files\x95\x91"s + hit + "\xc0\xcd\x01\x2c\xce\x00\x01\x11\x70\xfb\xcc\xc8\xc2"s +
                "\x90\x01\x01\xc0"s);
  Score s{};
  // -200 is below the one-byte minimum of -128, so it takes d1 ff 38. The nine fields left at zero
  // still occupy their places in the array of 13.
  s.total = -200, s.base_score = 70000, s.exact_match = true, s.match_type = "Exact";
  MixedResult mixed{{DirHit{"src", "src", -40}}, {s}, 1, 0, 1, Location{Location::Kind::Range, 1, 2, 3, 4}};
  EXPECT_EQ(body(mixed), "\x81\xa5Mixed\x96\x91\x81\xa3" "Dir\x93\xa3src\xa3src\xd0\xd8"s +
                             "\x91\x9d\xd1\xff\x38\xce\x00\x01\x11\x70"s + std::string(9, '\0') + "\xc3\xa5" "Exact"s +
                             "\x01\x00\x01\x81\xa5Range\x92\x92\x01\x02\x92\x03\x04"s);
  // Positions are fixed: an absent optional is written as c0 and an empty list as 90, so later
  // fields do not shift.
  GrepHit g{0, 3, 4, 17, "let x = 1;", {{4, 5}}, std::nullopt, true, {"a"}, {}};
  GrepResult grep{{}, {g}, 1, 2, 2, GrepCursor{"idx", 9}, std::nullopt};
  EXPECT_EQ(body(grep), "\x81\xa4Grep\x97\x90\x91\x9a\x00\x03\x04\x11\xaalet x = 1;\x91\x92\x04\x05\xc0\xc3\x91\xa1" "a\x90"s +
                            "\x01\x02\x02\x92\xa3idx\x09\xc0"s);
}

TEST(ProgramReplyFrames, WatchEventsAndFailures) {
  // The third element is the old path of a rename, and nil where there is none.
  WatchMessage m{std::vector<WatchEvent>{{"b.rs", WatchEvent::Kind::Renamed, "a.rs"},
                                         {"c", WatchEvent::Kind::Created, std::nullopt}}};
  EXPECT_EQ(*encode_watch_message(m), "\x81\xa6" "Events\x92\x93\xa4" "b.rs\xa7Renamed\xa4" "a.rs\x93\xa1" "c\xa7" "Created\xc0");
  WatchMessage failed{ServiceError::scope("/w", "gone")};
  EXPECT_EQ(*encode_watch_message(failed), "\x81\xa6" "Failed\x93\xa5scope\xa2/w\xa4gone");
  EXPECT_EQ(*encode_watch_message(WatchMessage{ServiceError::protocol(7, 6)}),
            "\x81\xa6" "Failed\x93\xa8protocol\x07\x06");
}

TEST(ProgramReplyFrames, PathsThatAreNotUtf8WriteNothing) {
  const std::string bad = "dir/\xff";
  // The bad path sits at a different depth in each reply, and each time the whole encoding is
  // refused.
  for (const ProgramReply& r :
       {ProgramReply{RepositoryReply{bad}}, ProgramReply{ProgramError{ProgramError::Kind::OutsideScope, bad}},
        ProgramReply{ProgramError{ProgramError::Kind::Service, {}, ServiceError::index(bad, "r")}}}) {
    const auto f = encode_program_reply_frame(r);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().display(), "path contains invalid UTF-8 characters");
  }
  EXPECT_FALSE(encode_watch_message(WatchMessage{std::vector<WatchEvent>{{bad, WatchEvent::Kind::Removed}}}));
  // Text fields are written lossily instead.
  ProgramError failed{ProgramError::Kind::Failed, "bad \xff"};
  EXPECT_EQ(body(failed), "\x81\xa5" "Error\x81\xa6" "Failed\xa7" "bad \xEF\xBF\xBD");
}

TEST(ProgramReplyFrames, LengthPrefixLimit) {
  // The largest 32-bit value is still accepted; one more no longer fits the four bytes.
  EXPECT_EQ(*frame_length_prefix(0xffffffffu), (std::array<char, 4>{'\xff', '\xff', '\xff', '\xff'}));
  const auto over = frame_length_prefix(0x100000000ull);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "frame of 4294967296 bytes is too large");
}

TEST(ProgramErrorText, DisplayTexts) {
  EXPECT_EQ((ProgramError{ProgramError::Kind::OutsideScope, "/etc"}.display()), "/etc is outside the session's directory");
  EXPECT_EQ((ProgramError{ProgramError::Kind::Invalid, "malformed frame: x"}.display()),
            "invalid request: malformed frame: x");
  // A service error's text is shown as it is, without a prefix.
  EXPECT_EQ((ProgramError{ProgramError::Kind::Service, {}, ServiceError::protocol(7, 6)}.display()),
            "service protocol 7 is incompatible with client protocol 6");
  EXPECT_EQ(ProgramError{ProgramError::Kind::StaleCursor}.display(),
            "the cursor belongs to an index this session no longer uses; search again without it");
}

}  // namespace
}  // namespace quarn_service
