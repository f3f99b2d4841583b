// The private service directory when the file system fails under it: every directory operation goes
// through the injected FileSystem, and each failure comes back as the same "Cannot ..." text a real one
// gives, with its errno as the code and no temporary file left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_tree.h"
#include "platform/fs/fault_injection.h"
#include "quarn/service/namespace.h"

namespace quarn_service {
namespace {

namespace fs = std::filesystem;
using common::testing::TempTree;
using platform::fs::FaultInjectingFileSystem;

std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in the directory other than "." and "..".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Opening fails in each of its steps: making the directory (and its parents), resolving it, opening a
// component on the way down.
TEST(NamespaceFaults, OpeningFailsWithTheStepsError) {
  TempTree t;
  const fs::path svc = t.root() / "parent" / "svc";
  struct Case {
    const char* what;
    std::function<void(FaultInjectingFileSystem&)> fault;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"no space for the directory",
       [&](auto& f) { f.fail_make_directory(svc.native(), ENOSPC); },
       "Cannot open service directory " + svc.native() + ": No space left on device (os error 28)", ENOSPC},
      {"no space for a missing parent",
       [&](auto& f) { f.fail_make_directory((t.root() / "parent").native(), ENOSPC); },
       "Cannot open service directory " + svc.native() + ": No space left on device (os error 28)", ENOSPC},
      {"a component may not be opened",
       [&](auto& f) { f.fail_open_directory("svc", EACCES); },
       "Cannot open service directory " + svc.native() + ": Permission denied (os error 13)", EACCES},
      {"out of descriptors at the root",
       [&](auto& f) { f.fail_open_directory("/", EMFILE); },
       "Cannot open service directory " + svc.native() + ": Too many open files (os error 24)", EMFILE},
      {"the directory vanishes before it is resolved",
       [&](auto& f) { f.fail_canonical(svc.native(), ENOENT); },
       "Cannot open service directory " + svc.native() + ": No such file or directory (os error 2)", ENOENT},
  };
  for (const Case& c : cases) {
    FaultInjectingFileSystem files;
    c.fault(files);
    const auto opened = Namespace::open(svc, &files);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().display(), c.text) << c.what;
    EXPECT_EQ(opened.error().code, c.code) << c.what;
  }
  // Without faults the same path opens.
  FaultInjectingFileSystem files;
  EXPECT_TRUE(Namespace::open(svc, &files).has_value());

  FaultInjectingFileSystem no_space;
  no_space.fail_make_directory((t.root() / "sock").native(), ENOSPC);
  const auto socket_dir = Namespace::open_in_parent(t.root() / "sock", &no_space);
  ASSERT_FALSE(socket_dir.has_value());
  EXPECT_EQ(socket_dir.error().display(), "Cannot open socket directory " + (t.root() / "sock").native() +
                                              ": No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(t.root() / "sock"));
}

// The file operations of an open directory: each fault names the file and keeps the old content; a
// failed replacement leaves no temporary file.
TEST(NamespaceFaults, FileOperationsFailWithTheFilesName) {
  TempTree t;
  FaultInjectingFileSystem files;
  auto ns = Namespace::open(t.root() / "svc", &files);
  ASSERT_TRUE(ns.has_value()) << ns.error().display();
  const std::string dir = ns->path().native();
  ASSERT_TRUE(ns->write_atomic("state.json", "old"));

  files.fail_rename("state.json", ENOSPC);
  auto written = ns->write_atomic("state.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "Cannot write " + dir + "/state.json: No space left on device (os error 28)");
  EXPECT_EQ(content_of(ns->path() / "state.json"), "old");
  EXPECT_EQ(names_in(ns->path()), std::vector<std::string>{"state.json"});

  files.fail_open_for_write("lock", EMFILE);
  auto opened = ns->open_file("lock", true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "Cannot open " + dir + "/lock: Too many open files (os error 24)");
  EXPECT_EQ(opened.error().code, EMFILE);

  files.fail_remove("state.json", EACCES);
  auto removed = ns->remove_file("state.json");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(), "Cannot remove " + dir + "/state.json: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(ns->path() / "state.json"));

  files.fail_open_directory(".", EMFILE);
  auto listed = ns->list("", "");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().display(), "Cannot list " + dir + ": Too many open files (os error 24)");

  files.fail_stat("state.json", EACCES);
  auto id = ns->file_id("state.json");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().display(), "Cannot inspect " + dir + "/state.json: Permission denied (os error 13)");
}

// The steps that put a file's content in place: a sync or a read of the copied source that fails leaves
// the old file (or none) and no temporary file; a failed renewal of the times names the file.
TEST(NamespaceFaults, ContentStepsFailWithoutLeavingATemporaryFile) {
  TempTree t;
  const fs::path source = t.root() / "program";
  {
    std::ofstream out(source, std::ios::binary);
    out << std::string(20'000, 'x');
  }
  struct Case {
    const char* what;
    std::function<void(FaultInjectingFileSystem&)> fault;
    std::function<std::expected<void, IoError>(const Namespace&)> step;
    std::string word;  // "Cannot {word} {dir}{text}"
    std::string text;
  };
  const auto install = [&](const Namespace& ns) -> std::expected<void, IoError> {
    auto installed = ns.install_executable("quarn-mcp-x", source);
    if (!installed) return std::unexpected(installed.error());
    return {};
  };
  const Case cases[] = {
      {"the device is full at the sync",
       [](auto& f) { f.fail_sync(ENOSPC); },
       [](const Namespace& ns) { return ns.write_atomic("state.json", "new"); },
       "write", "/state.json: No space left on device (os error 28)"},
      {"the sync reports a lost write",
       [](auto& f) { f.fail_sync(EIO); },
       install, "install", "/quarn-mcp-x: Input/output error (os error 5)"},
      {"the source breaks off part-way",
       [&](auto& f) { f.fail_read(source.native(), EIO, 8192); },
       install, "install", "/quarn-mcp-x: Input/output error (os error 5)"},
      {"the source may not be read",
       [&](auto& f) { f.fail_open_regular(source.native(), EACCES); },
       install, "install", "/quarn-mcp-x: Permission denied (os error 13)"},
      {"the times may not be set",
       [](auto& f) { f.fail_touch("state.json", EACCES); },
       [](const Namespace& ns) { return ns.touch("state.json"); },
       "touch", "/state.json: Permission denied (os error 13)"},
  };
  int k = 0;
  for (const Case& c : cases) {
    FaultInjectingFileSystem files;
    auto ns = Namespace::open(t.root() / ("svc" + std::to_string(k++)), &files);
    ASSERT_TRUE(ns.has_value()) << ns.error().display();
    ASSERT_TRUE(ns->write_atomic("state.json", "old"));
    c.fault(files);
    const auto done = c.step(*ns);
    ASSERT_FALSE(done.has_value()) << c.what;
    EXPECT_EQ(done.error().display(), "Cannot " + c.word + " " + ns->path().native() + c.text) << c.what;
    EXPECT_EQ(names_in(ns->path()), std::vector<std::string>{"state.json"}) << c.what;
    EXPECT_EQ(content_of(ns->path() / "state.json"), "old") << c.what;
  }
  // Without faults the copy is whole and runs only for its owner.
  FaultInjectingFileSystem files;
  auto ns = Namespace::open(t.root() / "svc", &files);
  ASSERT_TRUE(ns.has_value());
  const auto installed = ns->install_executable("quarn-mcp-x", source);
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_EQ(content_of(*installed), std::string(20'000, 'x'));
  EXPECT_EQ(fs::status(*installed).permissions(), fs::perms::owner_all);
  EXPECT_EQ(files.sync_calls(), 1u);
}

// A directory that vanishes: its files are gone (not an error), a listing is empty, a path that no
// longer leads to it says so, and writing into it fails with the file's name.
TEST(NamespaceFaults, AVanishedDirectory) {
  TempTree t;
  FaultInjectingFileSystem files;
  auto ns = Namespace::open(t.root() / "svc", &files);
  ASSERT_TRUE(ns.has_value()) << ns.error().display();
  const std::string dir = ns->path().native();
  ASSERT_TRUE(ns->write_atomic("a", "1"));

  files.fail_list(".", ENOENT);  // the listing finds the directory removed
  auto listed = ns->list("", "");
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_TRUE(listed->empty());
  files.fail_remove("a", ENOENT);
  EXPECT_TRUE(ns->remove_file("a").has_value());
  files.fail_stat(dir, ENOENT);
  EXPECT_EQ(ns->names_opened_directory(), false);

  fs::remove_all(ns->path());
  auto written = ns->write_atomic("b", "2");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "Cannot write " + dir + "/b: No such file or directory (os error 2)");
  EXPECT_EQ(written.error().code, ENOENT);
}

}  // namespace
}  // namespace quarn_service
