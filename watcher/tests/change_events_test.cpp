/*
 * Checks which subscriptions a changed path reaches and how events, error messages and error codes
 * are turned into text. The change tests put subscriptions into a Harness, end one batch to use up
 * the started events, then call record_changes and compare the lines that finish_batch yields,
 * byte for byte. The remaining tests call the formatting and error-text helpers directly, without
 * a watcher or state.
 */
#include "watcher/change_events.h"

#include "watcher/batch_update.h"
#include "watcher/tests/fake_watcher.h"
#include "watcher/watch_errors.h"

#include <gtest/gtest.h>

namespace tovanik::watcher {
namespace {

using namespace testing;

std::string line(const WatchEvent& e) {
  std::string out;
  append_event_line(out, e);
  return out;
}

// Ending the batch takes what was pending, so a second call shows only what was recorded in
// between. Fresh subscriptions yield started lines here, which is why tests call this once before
// they record changes.
std::string take_all(Harness& h) {
  std::string out;
  for (const auto& e : finish_batch(h.state)) append_event_line(out, e);
  return out;
}

TEST(RecordChanges, CoalescesPerSubscriptionAndKeepsFirstSeenOrder) {
  Harness h;
  h.subscribe(1, "/w", false);
  h.subscribe(2, "/w", false, true);
  take_all(h);
  // Doubled and trailing slashes do not count, so "/w//a/" is "/w/a" again and four reports leave
  // two names. b stays ahead of a because its first report came first; reporting it again does not
  // move it.
  for (const char* p : {"/w/b", "/w/a", "/w/b", "/w//a/"}) record_changes(h.state, p);
  EXPECT_EQ(take_all(h), "{\"type\":\"change\",\"id\":1}\n{\"type\":\"change\",\"id\":2,\"names\":[\"b\",\"a\"]}\n");
  EXPECT_EQ(take_all(h), "");  // pending changes were taken
}

TEST(RecordChanges, WhoSeesWhat) {
  // Names are relative to the subscribed folder. A change to the folder itself is reported under
  // its own last component, so "/w" gives "w", and "/" has none and gives an empty name. Matching
  // goes by whole components: "/wx/file" is not inside /w.
  struct Case {
    std::string path;
    std::string want;
  };
  // 1: /w recursive with names; 2: /w non-recursive with names; 3: /w/sub non-recursive with names;
  // 4: / non-recursive with names.
  const Case cases[] = {
      {"/w/file", R"({"type":"change","id":1,"names":["file"]}
{"type":"change","id":2,"names":["file"]}
)"},
      {"/w/sub/file", R"({"type":"change","id":1,"names":["sub/file"]}
{"type":"change","id":3,"names":["file"]}
)"},
      {"/w/sub/deeper/file", R"({"type":"change","id":1,"names":["sub/deeper/file"]}
)"},
      {"/w", R"({"type":"change","id":1,"names":["w"]}
{"type":"change","id":2,"names":["w"]}
{"type":"change","id":4,"names":["w"]}
)"},
      {"/", R"({"type":"change","id":4,"names":[""]}
)"},
      {"/elsewhere/x", ""},
      {"/wx/file", ""},
      {"/w/./sub/./file", R"({"type":"change","id":1,"names":["sub/file"]}
{"type":"change","id":3,"names":["file"]}
)"},
      {"/w/.hidden", R"({"type":"change","id":1,"names":[".hidden"]}
{"type":"change","id":2,"names":[".hidden"]}
)"},
      {"/w/subx", R"({"type":"change","id":1,"names":["subx"]}
{"type":"change","id":2,"names":["subx"]}
)"},
      {"/w/bad\xff", "{\"type\":\"change\",\"id\":1,\"names\":[\"bad\xEF\xBF\xBD\"]}\n"
                     "{\"type\":\"change\",\"id\":2,\"names\":[\"bad\xEF\xBF\xBD\"]}\n"},
  };
  // A few folders are matched by scanning them, many by looking up the path's ancestors: both must agree.
  for (const int unrelated_folders : {0, 40}) {
    for (const auto& c : cases) {
      Harness h;
      h.subscribe(1, "/w", true, true);
      h.subscribe(2, "/w", false, true);
      h.subscribe(3, "/w/sub", false, true);
      h.subscribe(4, "/", false, true);
      // Subscriptions 1 and 2 share /w, so the state holds 3 folders in the first round and 43 in
      // the second. No extra folder contains a case path, so the expected text is the same in both
      // rounds.
      for (int i = 0; i < unrelated_folders; ++i) h.subscribe(100 + i, "/other" + std::to_string(i), true, true);
      take_all(h);
      record_changes(h.state, c.path);
      EXPECT_EQ(take_all(h), c.want) << c.path << " with " << unrelated_folders << " unrelated folders";
    }
  }
}

TEST(RecordChanges, EndedSubscriptionGetsNoChange) {
  Harness h;
  h.subscribe(1, "/w", false);
  h.subscribe(2, "/w", false);
  take_all(h);
  record_changes(h.state, "/w/x");
  // The change is already pending for both ids here. Failing id 1 discards its share, so it gets
  // the error line alone, while id 2 keeps its change.
  fail_subscription(h.state, 1, std::nullopt, "gone");
  EXPECT_EQ(take_all(h), "{\"type\":\"error\",\"id\":1,\"message\":\"gone\"}\n{\"type\":\"change\",\"id\":2}\n");
}

TEST(EventLines, ExactFormat) {
  // The largest 64-bit id must be printed in full, as an unsigned number.
  EXPECT_EQ(line(StartedEvent{18446744073709551615ull}), "{\"type\":\"started\",\"id\":18446744073709551615}\n");
  EXPECT_EQ(line(LostEvent{7}), "{\"type\":\"lost\",\"id\":7}\n");
  EXPECT_EQ(line(ChangeEvent{7, std::nullopt}), "{\"type\":\"change\",\"id\":7}\n");
  // An empty list is not the same as no list: it still prints the names key.
  EXPECT_EQ(line(ChangeEvent{7, std::vector<std::string>{}}), "{\"type\":\"change\",\"id\":7,\"names\":[]}\n");
  // Control characters below 0x20 are escaped, with the short form for a tab, while the slash and
  // byte 0x7f are written as they are.
  EXPECT_EQ(line(ChangeEvent{7, std::vector<std::string>{"a\"b", "c\\d", std::string("\x01\t/\x7f", 4)}}),
            "{\"type\":\"change\",\"id\":7,\"names\":[\"a\\\"b\",\"c\\\\d\",\"\\u0001\\t/\x7f\"]}\n");
  EXPECT_EQ(line(ErrorEvent{7, "ENOENT", "m"}), "{\"type\":\"error\",\"id\":7,\"code\":\"ENOENT\",\"message\":\"m\"}\n");
  EXPECT_EQ(line(ErrorEvent{7, std::nullopt, "m"}), "{\"type\":\"error\",\"id\":7,\"message\":\"m\"}\n");
}

TEST(ErrorEvent, MessageIsCutToWholeCharactersWithin2048Utf16Units) {
  EXPECT_EQ(error_event(1, std::nullopt, std::string(3000, 'a')).message, std::string(2048, 'a'));
  std::string astral;
  for (int i = 0; i < 1500; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // At two units each, 1024 characters fill the 2048 units, and each takes 4 bytes in UTF-8.
  EXPECT_EQ(error_event(1, std::nullopt, astral).message, astral.substr(0, 1024 * 4));
  // One unit left: an astral character does not fit, and is not split.
  const std::string mixed = std::string(2047, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(error_event(1, std::nullopt, mixed).message, std::string(2047, 'a'));
  // U+00E9 is two bytes but one unit, so the first one fills the last free unit and the second is
  // dropped.
  const std::string bmp = std::string(2047, 'a') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(error_event(1, std::nullopt, bmp).message, std::string(2047, 'a') + "\xC3\xA9");
}

TEST(ErrnoCode, NamesAreLookedUpBySymbol) {
  EXPECT_EQ(errno_code(EACCES), "EACCES");
  EXPECT_EQ(errno_code(ELOOP), "ELOOP");
  EXPECT_EQ(errno_code(ENAMETOOLONG), "ENAMETOOLONG");
  EXPECT_EQ(errno_code(ENOSPC), "ENOSPC");
  EXPECT_EQ(errno_code(60), std::nullopt);  // a number with no name in the table
  // A valid errno value still gives no code when the table does not list it.
  EXPECT_EQ(errno_code(EINVAL), std::nullopt);
  // With no number to look up, the not-found flag alone decides the code.
  EXPECT_EQ(errno_code(SystemError{std::nullopt, "missing", true}), "ENOENT");
  EXPECT_EQ(errno_code(SystemError{std::nullopt, "odd", false}), std::nullopt);
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(SystemError{std::nullopt, "file name contained an unexpected NUL byte", false}),
            "file name contained an unexpected NUL byte");
}

TEST(LibraryErrorText, KindsAndPaths) {
  using platform::fswatch::Error;
  using platform::fswatch::ErrorKind;
  EXPECT_EQ(library_error_text(Error{ErrorKind::limit_reached, 0, {}, {}}), "OS file watch limit reached.");
  EXPECT_EQ(library_error_text(Error{ErrorKind::path_not_found, 0, {}, {"/x", "/y"}}),
            "No path was found. about [\"/x\", \"/y\"]");
  // A quote inside a path is escaped so that the end of the quoted path stays clear.
  EXPECT_EQ(library_error_text(Error{ErrorKind::io, EIO, {}, {"/q\""}}),
            "Input/output error (os error 5) about [\"/q\\\"\"]");
}

}  // namespace
}  // namespace tovanik::watcher
