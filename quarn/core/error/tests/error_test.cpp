/*
 * Pins the exact texts that errors and rescan reasons produce, so a changed word, separator or
 * escape fails here. One table drives the main display check: each row pairs an Error with its
 * full text, and the row number is compared with index(), which also fixes the order of the
 * alternatives. The debug checks run from a bare name to named fields with a nested source. The
 * rescan checks take single names first, then sets, some built from raw bits. Several expectations
 * rely on Linux errno numbers and messages.
 */
#include "quarn/core/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/utf8/utf8.h"
#include "quarn/core/error/format.h"
#include "quarn/core/error/rescan_reason.h"

namespace quarn_search {
namespace {

// Builds an LMDB error with the fixed code -30798, which is MDB_NOTFOUND in LMDB; just the message
// varies, and the DbOpen debug check expects that number back.
LmdbError mdb(std::string msg) { return LmdbError{LmdbError::Kind::Lmdb, -30798, std::move(msg)}; }

struct DisplayCase {
  Error error;
  std::string text;
};

TEST(ErrorDisplay, EveryVariantHasItsText) {
  const IoError io = IoError::custom("disk on fire");
  const LmdbError l = mdb("MDB_NOTFOUND");
  // Taken from display() rather than written out, so the rows below check the wording around the
  // LMDB text and not that text itself.
  const std::string L = l.display();
  const std::vector<DisplayCase> cases = {
      {Error::ThreadPanic{}, "Thread panicked"},
      {Error::InvalidPath{"/no/such"}, "Invalid path /no/such"},
      {Error::FilesystemRoot{"/home/u"},
       "Can not run certain QUARN features in a file system root or home directories. Consider smaller "
       "per-project directories."},
      {Error::FilePickerMissing{}, "File picker not initialized"},
      {Error::WriterStart{}, "Failed to start the index's writer thread"},
      {Error::AcquireFrecencyLock{}, "Failed to acquire lock for frecency"},
      {Error::AcquireItemLock{}, "Failed to acquire lock for items by provider"},
      {Error::AcquirePathCacheLock{}, "Failed to acquire lock for path cache"},
      {Error::CreateDir{io}, "Failed to create directory: disk on fire"},
      {Error::RemoveDbDir{"/db", io}, "Failed to remove database directory /db: disk on fire"},
      {Error::GenericDbError{l}, "Something is wrong with the local db instance: " + L},
      {Error::EnvOpen{kFrecencyDb, l}, "Failed to open frecency database env: " + L},
      {Error::EnvSpecMismatch{"/s/db", kFrecencyDb, kQueryDb},
       "LMDB env at /s/db is already open as the 'frecency' database with different options; requested by "
       "'query'. Use a distinct path per database."},
      {Error::DbInUse{kQueryDb, "/q", 0}, "The query database at /q is still used by 0 other tracker(s) in this process"},
      {Error::DbCreate{kFrecencyDb, l}, "Failed to create frecency database: " + L},
      {Error::DbOpen{kQueryDb, l}, "Failed to open query database: " + L},
      {Error::DbClearStaleReaders{kFrecencyDb, l}, "Failed to clear stale readers for frecency database: " + L},
      {Error::DbStartReadTxn{kQueryDb, l}, "Failed to start read transaction for query database: " + L},
      {Error::DbStartWriteTxn{kFrecencyDb, l}, "Failed to start write transaction for frecency database: " + L},
      {Error::DbRead{kFrecencyDb, l}, "Failed to read from frecency database: " + L},
      {Error::DbWrite{kFrecencyDb, l}, "Failed to write to frecency database: " + L},
      {Error::DbCommit{kQueryDb, l}, "Failed to commit write transaction to query database: " + L},
      {Error::FileSystemWatch{WatcherError{"MaxFilesWatch", "watch limit reached", {}}},
       "Failed to start file system watcher: watch limit reached"},
      {Error::StripPrefix{}, "Expected a path to be child of another path: prefix not found"},
      {Error::Git{GitError{-3, 6, "could not find repository"}},
       "libgit2 error occurred: could not find repository; class=6; code=-3"},
      {Error::WalkFailed{"boom"}, "Filesystem walk failed: boom"},
      {Error::InvalidGlobPattern{"", "unclosed"}, "Invalid glob pattern '': unclosed"},
      {Error::WatcherDisabled{}, "File system watching is disabled for this picker"},
      {Error::WatcherNotReady{}, "File system watcher is not ready"},
      {Error::WatchBaseChanged{}, "Indexed base path changed while creating the watch subscription"},
      {Error::WatchDispatcherStart{io}, "Failed to start watch callback dispatcher: disk on fire"},
      {Error::ThreadStart{io}, "disk on fire"},
  };
  // A row missing at the end would shift no index in the loop below, so it takes the count to
  // reveal it.
  ASSERT_EQ(cases.size(), 32u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A row's place must equal the alternative's index: counting from 0, DbInUse is row 13 and
    // ThreadStart row 31. Moving an alternative means moving its row too.
    EXPECT_EQ(cases[i].error.index(), i) << "declaration order";
    EXPECT_EQ(cases[i].error.display(), cases[i].text) << cases[i].error.name();
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
  }
}

TEST(ErrorDisplay, RootRefusalHidesPathButDebugShowsIt) {
  const Error a = Error::FilesystemRoot{"/"}, b = Error::FilesystemRoot{"/home/someone"};
  EXPECT_EQ(a.display(), b.display());
  EXPECT_EQ(b.debug(), "FilesystemRoot(\"/home/someone\")");
}

TEST(ErrorDisplay, InvalidUtf8PathUsesReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // The byte FF cannot start a UTF-8 sequence, so it alone becomes U+FFFD, written EF BF BD in the
  // expected text.
  const Error e = Error::InvalidPath{std::string("/a\xff" "b")};
  EXPECT_EQ(e.display(), "Invalid path /a\xEF\xBF\xBD" "b");
}

TEST(ErrorDisplay, IoErrorFromErrnoCarriesSystemMessage) {
  // The number in the text is the errno value, 2 for ENOENT, and the wording is that of the
  // system's English message.
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error(Error::CreateDir{e}).display(), "Failed to create directory: No such file or directory (os error 2)");
}

TEST(ErrorDebug, ShapesByPayloadKind) {
  EXPECT_EQ(Error(Error::ThreadPanic{}).debug(), "ThreadPanic");
  // Raw strings keep backslashes as they are: the expected text has a backslash before each inner
  // quote, and a backslash and n where the input holds a real newline.
  EXPECT_EQ(Error(Error::WalkFailed{"a \"b\"\n"}).debug(), R"(WalkFailed("a \"b\"\n"))");
  EXPECT_EQ(Error(Error::DbInUse{kFrecencyDb, "/p", 3}).debug(), R"(DbInUse { db: "frecency", path: "/p", holders: 3 })");
  EXPECT_EQ(Error(Error::EnvSpecMismatch{"/p", kFrecencyDb, kQueryDb}).debug(),
            R"(EnvSpecMismatch { path: "/p", open_as: "frecency", requested_as: "query" })");
  EXPECT_EQ(Error(Error::InvalidGlobPattern{"*[", "x"}).debug(), R"(InvalidGlobPattern { pattern: "*[", reason: "x" })");
  EXPECT_EQ(Error(Error::DbOpen{kQueryDb, mdb("bad")}).debug(), R"(DbOpen { db: "query", source: Mdb(-30798, "bad") })");
  EXPECT_EQ(Error(Error::StripPrefix{}).debug(), "StripPrefixError(StripPrefixError(()))");
  // The delimiter x is needed because the text contains a parenthesis followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(Error(Error::CreateDir{IoError::from_errno(EACCES)}).debug(),
            R"x(CreateDir(Os { code: 13, message: "Permission denied (os error 13)" }))x");
  // A thread start keeps std::system_error's what() as its text (what logs and clients saw as a string).
  const Error start = Error::ThreadStart{IoError::from_system_error(std::system_error(EAGAIN, std::generic_category()))};
  EXPECT_EQ(start.display(), std::system_error(EAGAIN, std::generic_category()).what());
  // Doubled braces are fmt's escape for literal ones; the single pair inside the quotes takes the
  // display text. Code 11 is EAGAIN on Linux.
  EXPECT_EQ(start.debug(), fmt::format(R"(ThreadStart(Os {{ code: 11, message: "{}" }}))", start.display()));
}

TEST(RescanReasons, TextsAndSetOrder) {
  const std::pair<RescanReason, std::string_view> table[] = {
      {RescanReason::Explicit, "explicit"},
      {RescanReason::KernelEventLoss, "kernel_event_loss"},
      {RescanReason::IgnoreFileChanged, "ignore_file_changed"},
      {RescanReason::EventBatchOverflow, "event_batch_overflow"},
      {RescanReason::IndexUpdateRejected, "index_update_rejected"},
      {RescanReason::OverflowCapacity, "overflow_capacity"},
  };
  for (const auto& [r, t] : table) EXPECT_EQ(display(r), t);

  RescanReasons set;
  EXPECT_EQ(set.display(), "");
  set.insert(RescanReason::EventBatchOverflow);
  set.insert(RescanReason::KernelEventLoss);  // added later, shown first: tag order
  EXPECT_EQ(set.display(), "kernel_event_loss, event_batch_overflow");
  // Sets all eight bits: the six named reasons appear, and bits 6 and 7 add neither text nor a
  // trailing separator.
  EXPECT_EQ(RescanReasons{0xFF}.display(),
            "explicit, kernel_event_loss, ignore_file_changed, event_batch_overflow, index_update_rejected, "
            "overflow_capacity");
  // 0xC0 is bits 6 and 7 alone, so nothing is listed although the byte is not zero.
  EXPECT_EQ(RescanReasons{0xC0}.display(), "");
}

}  // namespace
}  // namespace quarn_search
