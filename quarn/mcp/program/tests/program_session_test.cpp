// Program sessions in process over a socket pair, on real pickers of temporary trees: the client's end
// during a search held behind the writer's lock, progress from the cache under that lock, readiness of a
// busy and an idle index, reported changes refused as a whole and answered only once applied, the largest
// accepted frame, the largest counts, scope-relative paths and a cursor made stale by a move.
#include <sys/socket.h>

#include <limits>

#include "quarn/core/picker/writer/change_intake.h"
#include "quarn/mcp/program/program_session.h"
#include "quarn/mcp/program/tests/session_rig.h"

namespace quarn_mcp::program {
namespace {

using namespace quarn_mcp::testing;
using quarn_service::SessionKind;
// Sent as limit, page size, context and timeout, where adding even 1 would wrap to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

json search(const std::string& query, std::uint64_t limit = 10) {
  return {{"query", query}, {"offset", 0}, {"limit", limit}, {"exclude_frecency", true}};
}

// The time budget is 0 and not enforced, so the page size and the match limits bound a page, not
// the speed of the machine. Tests overwrite single fields or add a "cursor" to the result.
json grep_options(std::uint64_t page = 10) {
  return {{"max_file_size", 1 << 20}, {"max_matches_per_file", 10}, {"smart_case", true}, {"page_size", page},
          {"time_budget_ms", 0},      {"enforce_time_budget", false}, {"before_context", 0}, {"after_context", 0},
          {"classify_definitions", "Off"}, {"exclude_frecency", true}};
}

class ProgramSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.file("alpha.txt", "needle one\n");
    tree.file("src/main.rs", "fn main() { needle(); }\n");
    tree.file("src/lib.rs", "pub fn needle() {}\n");
  }
  // The lambda returns the session's awaitable and is no coroutine, so its captures need to live
  // only until that call returns; the session holds its own reference to the record.
  auto serve(std::shared_ptr<SessionRecord> record) {
    return rig.start([this, record](SessionStream s) { return serve_program_session(record, std::move(s), rig.blocking()); });
  }
  // The 15 s wait is shorter than the client's 20 s read bound, so an index that never gets ready
  // shows up as a false reply rather than a missing one. A failed assertion leaves only this
  // helper, and the test goes on.
  static void wait_ready(Client& c) {
    c.send({{"WaitReady", {{"timeout_ms", 15000}}}});
    ASSERT_EQ(c.frame(), (json{{"Ready", true}}));
  }
  TempTree tree;
  // Declared after the tree, so it is destroyed first: the threads are stopped and joined before
  // the tree goes.
  Rig rig;
};

TEST_F(ProgramSessionTest, ClientEndDuringASearchEndsTheSessionWithoutReplyOrWaiting) {
  auto record = rig.open(tree.root(), SessionKind::Program, false);
  auto [done, client] = serve(record);
  wait_ready(*client);
  {
    // The writer's lock holds the search; the session must not wait for it once the client has gone.
    auto index = record->current_index();
    // Taken only after the index is ready, since the scan needs the writer's lock too. It is
    // released at the end of this block, which lets the held pool task finish before the rig joins
    // the pool.
    auto held = index->picker->picker.write();
    client->send({{"Grep", {{"query", "needle"}, {"mode", "PlainText"}, {"ai_syntax", false}, {"options", grep_options()}}}});
    ::shutdown(client->fd(), SHUT_WR);
    // Checked while the lock is still held: a session that waited for its grep could not finish
    // here.
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
  }
  // Only the client's sending half was shut down, so a reply written by mistake would still arrive
  // and be seen here.
  EXPECT_TRUE(client->at_end()) << "no reply after the client's end";
}

TEST_F(ProgramSessionTest, ProgressUnderTheWritersLockAnswersFromTheCache) {
  auto record = rig.open(tree.root(), SessionKind::Program, false);
  auto [done, client] = serve(record);
  wait_ready(*client);
  // Asked once without the lock, so that a count for this index has been computed. The same
  // question under the lock must then give the same four values, with 3 for the files of SetUp.
  client->send("Progress");
  ASSERT_EQ(client->frame(), (json{{"Progress", {3, false, false, true}}}));
  auto index = record->current_index();
  {
    auto held = index->picker->picker.write();
    client->send("Progress");
    EXPECT_EQ(client->frame(), (json{{"Progress", {3, false, false, true}}}));
  }
  // Every reply has been read, so the session sees the end of input between two frames and
  // finishes.
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST_F(ProgramSessionTest, ReadinessOfABusyAndAnIdleIndex) {
  auto opened = rig.open(tree.root(), SessionKind::Program, false);
  auto idle = opened->current_index();
  ASSERT_TRUE(idle);
  // A copy with a rescan counter of its own, fixed at 1, looks busy for as long as the record
  // holds it, while the registry's index keeps its own counter.
  SessionIndex busy = *idle;
  busy.signals.pending_rescans = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto record = std::make_shared<testing::MovableRecord>(tree.root(), busy);
  auto [done, client] = serve(record);
  // Pipelined: a zero wait on the busy index answers at once, then the index turns idle.
  client->send_raw(Client::frame_of(json{{"WaitReady", {{"timeout_ms", 0}}}}) + Client::frame_of(json("IsScanning")));
  EXPECT_EQ(client->frame(), (json{{"Ready", false}}));
  EXPECT_EQ(client->frame(), (json{{"Scanning", true}}));
  // The session was given the record, not an index, so the next request already sees the
  // replacement.
  record->move_to(*idle);
  // The largest timeout is capped, not overflowed.
  client->send({{"WaitReady", {{"timeout_ms", kMax}}}});
  // Taken as signed 64-bit milliseconds, the value sent would be -1 and the deadline would already
  // have passed.
  EXPECT_EQ(client->frame(), (json{{"Ready", true}}));
  client->send("IsScanning");
  EXPECT_EQ(client->frame(), (json{{"Scanning", false}}));
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST_F(ProgramSessionTest, ChangedOutsideTheScopeAppliesNoneOfTheList) {
  tree.file("scope/kept.txt", "x\n");
  // The scope is a subdirectory, so a path can leave it and still lie inside the temporary tree.
  auto record = rig.open(tree.root() / "scope", SessionKind::Program, false);
  auto [done, client] = serve(record);
  wait_ready(*client);
  // Created after the scan and with watching off, so the index can learn of this file only through
  // a `Changed` report.
  tree.file("scope/fresh_file.txt", "x\n");
  auto find_fresh = [&] {
    client->send({{"SearchFiles", search("fresh_file")}});
    auto r = client->frame();
    return r && !(*r)["Files"][0].empty();
  };
  // Three ways out of the scope: one step up, more steps up than the path has parts, and an
  // absolute path. The error must repeat the path as it was sent, not its resolved form.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../outside.txt", "../outside.txt"},
      {"../../../../../../../../../../../../../../../../../..", "../../../../../../../../../../../../../../../../../.."},
      {(tree.root() / "elsewhere").string(), (tree.root() / "elsewhere").string()},
  };
  for (const auto& [path, shown] : refused) {
    // The valid path comes first, so a session that applied paths one by one would have added it
    // before reaching the refused one.
    client->send({{"Changed", {{"paths", {"fresh_file.txt", path}}}}});
    EXPECT_EQ(client->frame(), (json{{"Error", {{"OutsideScope", shown}}}}));
  }
  // An empty list is no error and is answered like an applied one.
  client->send({{"Changed", {{"paths", json::array()}}}});
  EXPECT_EQ(client->frame(), json("Done"));
  wait_ready(*client);
  EXPECT_FALSE(find_fresh()) << "a refused list applies nothing";

  // No directory "sub" exists: the path is cleaned as text to "fresh_file.txt" before it is looked
  // up.
  client->send({{"Changed", {{"paths", {"./sub/../fresh_file.txt"}}}}});
  EXPECT_EQ(client->frame(), json("Done"));
  EXPECT_TRUE(eventually(find_fresh));
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

// The process's change intake, slow to apply a change set, for the indexes made while it is installed.
class SlowApplyingIntake final : public quarn_search::ChangeIntake {
 public:
  explicit SlowApplyingIntake(std::shared_ptr<ChangeIntake> real) : real_(std::move(real)) {}
  std::unique_ptr<quarn_search::PendingChanges> new_set(const std::string& base) override { return real_->new_set(base); }
  void collect(quarn_search::PendingChanges& set, const std::shared_ptr<quarn_search::SharedPickerInner>& shared,
               std::vector<quarn_debouncer::StampedEvent> events, quarn_search::WriterRepository repository) override {
    real_->collect(set, shared, std::move(events), repository);
  }
  std::optional<quarn_search::RescanReason> apply(const std::shared_ptr<quarn_search::SharedPickerInner>& shared,
                                                  const quarn_search::FrecencyHandle& frecency,
                                                  quarn_search::PickerMode mode,
                                                  std::unique_ptr<quarn_search::PendingChanges> set, bool publish,
                                                  quarn_search::WriterRepository repository) override {
    // The delay comes before the real apply, so a `Done` sent too early would let the next search
    // run while the file is still absent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return real_->apply(shared, frecency, mode, std::move(set), publish, repository);
  }

 private:
  std::shared_ptr<ChangeIntake> real_;
};

TEST_F(ProgramSessionTest, ChangedIsDoneOnceTheIndexHoldsTheChanges) {
  const auto real = quarn_search::change_intake();
  // Must precede the opening, because an index keeps the intake installed when it is made. The
  // real one is put back right after, before any assertion can leave the test early.
  quarn_search::set_change_intake(std::make_shared<SlowApplyingIntake>(real));
  auto record = rig.open(tree.root(), SessionKind::Program, false);
  quarn_search::set_change_intake(real);
  auto [done, client] = serve(record);
  wait_ready(*client);
  tree.file("fresh_file.txt", "x\n");
  // One write: the search is read only once `Done` was written, and must find what `Done` confirmed.
  client->send_raw(Client::frame_of(json{{"Changed", {{"paths", {"fresh_file.txt"}}}}}) +
                   Client::frame_of(json{{"SearchFiles", search("fresh_file")}}));
  EXPECT_EQ(client->frame(), json("Done"));
  const auto found = client->frame();
  ASSERT_TRUE(found);
  ASSERT_FALSE((*found)["Files"][0].empty()) << found->dump();
  // The indexes pick the list of files, its first entry and that entry's path.
  EXPECT_EQ((*found)["Files"][0][0][0], "fresh_file.txt");
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST_F(ProgramSessionTest, TheLargestFrameIsReadAndTheLargestCountsAllocateByResults) {
  auto record = rig.open(tree.root(), SessionKind::Program, false);
  auto [done, client] = serve(record);
  wait_ready(*client);
  // 16,777,216 bytes are within the limit: the body is read (and is no request).
  client->send_raw(Client::frame_of(std::string(16'777'216, '\xc1')));
  // The length 16,777,216 is 2^24, sent as the bytes 1, 0, 0, 0, and equals the limit. MessagePack
  // never uses the byte 0xC1, so decoding fails at the start of the body, and the session goes on
  // to the requests below.
  auto refused = client->frame();
  ASSERT_TRUE(refused);
  // Only the prefix is compared, as the rest is the decoder's own text.
  EXPECT_EQ((*refused)["Error"]["Invalid"].get<std::string>().rfind("malformed frame: ", 0), 0u);

  // A session that reserved memory for the requested limit would fail here; the replies must be
  // sized by what was found.
  for (const char* kind : {"SearchFiles", "SearchDirectories", "SearchMixed"}) {
    client->send({{kind, search("", kMax)}});
    auto r = client->frame();
    ASSERT_TRUE(r) << kind;
    EXPECT_FALSE((*r).begin().value()[0].empty()) << kind;
  }
  client->send({{"Glob", {{"pattern", "**/*.rs"}, {"offset", 0}, {"limit", kMax}, {"exclude_frecency", true}}}});
  EXPECT_EQ((*client->frame())["Files"][0].size(), 2u);
  json huge = grep_options(kMax);
  huge["max_matches_per_file"] = kMax;
  huge["before_context"] = kMax;
  huge["after_context"] = kMax;
  client->send({{"Grep", {{"query", "needle"}, {"mode", "PlainText"}, {"ai_syntax", false}, {"options", huge}}}});
  auto grep = client->frame();
  ASSERT_TRUE(grep);
  // One match in each of the three files, although the page size, matches per file and context are
  // all at their maximum.
  EXPECT_EQ((*grep)["Grep"][1].size(), 3u);
  EXPECT_TRUE((*grep)["Grep"][5].is_null()) << "no further page, no cursor";
  client->send({{"MultiGrep", {{"patterns", {"", "needle"}}, {"options", huge}}}});
  EXPECT_EQ((*client->frame())["Grep"][1].size(), 3u);
  // An empty pattern is accepted beside "needle" above, but a list of nothing but empty patterns
  // is refused.
  client->send({{"MultiGrep", {{"patterns", {"", ""}}, {"options", huge}}}});
  EXPECT_EQ(client->frame(), (json{{"Error", {{"Invalid", "patterns must not be empty"}}}}));
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

TEST_F(ProgramSessionTest, ScopeRelativePathsAndACursorMadeStaleByAMove) {
  auto whole = rig.open(tree.root(), SessionKind::Program, false);
  auto index = whole->current_index();
  ASSERT_TRUE(index);
  // The index stays rooted at the whole tree; the prefix alone narrows this copy to src/, so
  // "src/main.rs" must be reported as "main.rs".
  SessionIndex scoped = *index;
  scoped.relative_dir = "src/";
  auto record = std::make_shared<testing::MovableRecord>(tree.root() / "src", scoped);
  auto [done, client] = serve(record);
  wait_ready(*client);
  client->send({{"SearchFiles", search("main")}});
  auto files = client->frame();
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)["Files"][0][0][0], "main.rs");
  EXPECT_EQ((*files)["Files"][0][0][1], "main.rs");

  // With a page size of 1 and two matches below src/, the first page fills while one match is
  // left, which calls for a cursor.
  client->send({{"Grep", {{"query", "needle"}, {"mode", "PlainText"}, {"ai_syntax", false}, {"options", grep_options(1)}}}});
  auto page = client->frame();
  ASSERT_TRUE(page);
  const json cursor = (*page)["Grep"][5];
  ASSERT_FALSE(cursor.is_null()) << "a page that filled has a cursor";
  // The cursor carries the id of the index that produced it, which is how a later request can be
  // told to belong to another index.
  EXPECT_EQ(cursor[0], index->id);
  EXPECT_NE(cursor[1], 0);
  // A page of 100 has room for everything that is left, so the follow-up must come back without a
  // cursor.
  json next = grep_options(100);
  next["cursor"] = cursor;
  client->send({{"Grep", {{"query", "needle"}, {"mode", "PlainText"}, {"ai_syntax", false}, {"options", next}}}});
  EXPECT_TRUE((*client->frame())["Grep"][5].is_null());

  // The scope is the same directory, but the extra ignore rule forces a separate index with
  // another id.
  auto other = rig.open(tree.root() / "src", SessionKind::Program, false, true);
  record->move_to(*other->current_index());
  // The very request that succeeded before the move is repeated, so the changed index is the only
  // reason for the refusal.
  client->send({{"Grep", {{"query", "needle"}, {"mode", "PlainText"}, {"ai_syntax", false}, {"options", next}}}});
  EXPECT_EQ(client->frame(), (json{{"Error", "StaleCursor"}}));
  client->close_all();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
}

}  // namespace
}  // namespace quarn_mcp::program
