// The find_files body over a scanned fixture repository: exact answers of both roads, paging with cursors,
// cursor refusals, hidden files, errors, and the ordering keys.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "quarn/mcp/tools/file_search.h"
#include "quarn/mcp/tools/tests/fixture_repo.h"

namespace quarn_mcp::tools::file_search {
namespace {

using testing::FixtureRepo;

struct Reply {
  std::string text;
  std::optional<RpcError> error;
};

FindFilesParams params(const char* json) {
  const auto j = nlohmann::json::parse(json);
  auto p = decode_find_files(&j);
  EXPECT_TRUE(p) << json;
  return p.value_or(FindFilesParams{});
}

Reply call(const IndexHandle& h, CursorStore& store, const FindFilesParams& p) {
  ToolAnswer a = run_find_files(h, store, p);
  if (!a) return {"", a.error()};
  EXPECT_EQ((*a)["content"].size(), 1u);
  return {(*a)["content"][0]["text"].get<std::string>(), std::nullopt};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = text.find('\n', i);
    out.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

std::string page_of(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}p/f{:02}.txt", i == from ? "" : "\n", i);
  return out;
}

class FindFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto files = testing::standard_files();
    for (const char* f : {"button/button.tsx", "ui/button.tsx", "docs/a.md", "docs/sub/b.md", "lib/utils/u.rs"})
      files.push_back(f);
    repo_ = new FixtureRepo(files);
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  Reply run(const char* json) { return call(repo_->handle(), store_, params(json)); }

  static FixtureRepo* repo_;
  CursorStore store_;
};
FixtureRepo* FindFiles::repo_ = nullptr;

TEST_F(FindFiles, ExactAnswers) {
  const char* no_match =
      "0 matching paths (57 indexed). Globs cannot include files outside the index. Try a broader path or mode=fuzzy "
      "for filename suggestions.";
  struct Case {
    const char* args;
    std::string text;
  };
  const Case cases[] = {
      {R"({"query":"user-service"})",
       "USER-SERVICE.md\nsrc/user_service.rs\nsrc/user_service/handler.rs\nsrc/user_service_test.rs"},
      // A capital letter ranks the path that holds it as written first.
      {R"({"query":"USER"})",
       "USER-SERVICE.md\nsrc/user_service.rs\nsrc/user_service_test.rs\nsrc/user_service/handler.rs"},
      {R"({"query":"button"})", "button/button.tsx\nui/button.tsx"},
      {R"({"query":"*.md","mode":"glob"})", "USER-SERVICE.md\ndocs/a.md\ndocs/sub/b.md"},
      {R"({"query":"docs/*.md","mode":"glob"})", "docs/a.md"},
      {R"({"query":"USER","mode":"regex"})", "USER-SERVICE.md"},
      {R"({"query":"^src/.*\\.rs$","mode":"regex","filters":["test"]})", "src/user_service_test.rs"},
      {R"({"query":"","mode":"regex","path":"docs"})", "docs/a.md\ndocs/sub/b.md"},
      {R"({"query":"","mode":"glob","globs":["*.tsx"]})", "button/button.tsx\nui/button.tsx"},
      {R"({"query":"","mode":"glob","globs":["src/*.{md,{rs,tsx}}"]})", "src/user_service.rs\nsrc/user_service_test.rs"},
      {R"({"query":"","mode":"glob","paths":["docs/sub","button"]})", "button/button.tsx\ndocs/sub/b.md"},
      {R"({"query":"x","path":"Src-Utils"})",
       "Path 'Src-Utils' matches no indexed file or directory; searched 'src_utils' instead.\nsrc_utils/x.txt"},
      {R"({"query":"u.rs","path":"utils"})", "lib/utils/u.rs"},
      // Hidden files: excluded by default, kept with hidden or a hidden path.
      {R"({"query":"ci.yml","mode":"glob"})", no_match},
      {R"({"query":"ci.yml","mode":"glob","hidden":true})", ".github/workflows/ci.yml"},
      {R"({"query":"ci.yml","mode":"glob","path":".github"})", ".github/workflows/ci.yml"},
      {R"({"query":".env","mode":"glob","hidden":true})", ".env"},
      {R"({"query":"nothing","filters":["zz"]})", no_match},
  };
  for (const Case& c : cases) {
    const Reply r = run(c.args);
    ASSERT_FALSE(r.error) << c.args << ": " << r.error->message;
    EXPECT_EQ(r.text, c.text) << c.args;
  }
}

TEST_F(FindFiles, SessionBelowTheBase) {
  const Reply r = call(repo_->handle("src/"), store_, params(R"({"query":"handler"})"));
  EXPECT_EQ(r.text, "user_service/handler.rs");
  const Reply all = call(repo_->handle("docs/"), store_, params(R"({"query":"","mode":"glob"})"));
  EXPECT_EQ(all.text, "a.md\nsub/b.md");
  const Reply none = call(repo_->handle("docs/"), store_, params(R"({"query":"zz","mode":"glob"})"));
  EXPECT_TRUE(none.text.starts_with("0 matching paths (2 indexed).")) << none.text;
}

TEST_F(FindFiles, FuzzyRoadBelowTheBase) {
  // The scope patterns reach the fuzzy search relative to the session, like every other pattern.
  const Reply r = call(repo_->handle("src/"), store_, params(R"({"query":"handler *.rs","path":"user_service"})"));
  EXPECT_EQ(r.text, "Approximate filename matches:\nuser_service/handler.rs git:untracked");
}

// Many hidden directories: the exclusion of the uncovered ones is one long list, matched alternative by
// alternative instead of failing the engine's cap on one pattern.
TEST(FindFilesHidden, ManyHiddenDirectories) {
  std::vector<std::string> files{"a.txt"};
  for (int i = 0; i < 300; ++i) files.push_back(fmt::format(".h{}/f.txt", i));
  FixtureRepo repo(files);
  CursorStore store;
  EXPECT_EQ(call(repo.handle(), store, params(R"({"query":"f.txt","mode":"glob","path":".h7"})")).text, ".h7/f.txt");
  EXPECT_EQ(call(repo.handle(), store, params(R"({"query":"","mode":"glob","path":".h7"})")).text, ".h7/f.txt");
  EXPECT_EQ(call(repo.handle(), store, params(R"({"query":"","mode":"glob"})")).text, "a.txt");
}

// The text test of fuzzy mode folds case as the expression does beyond ASCII ("k" also matches the Kelvin
// sign), takes "-" and "_" alike, and both roads leave hidden paths out unless asked, whether the fuzzy
// search ranks by text or, without any, by frecency.
TEST(FindFilesText, FoldsAndHidden) {
  FixtureRepo repo({"mm/kmalloc.c", "drv/\xE2\x84\xAAmalloc.c", "mm/K_Malloc.h", "caf\xC3\xA9/kmalloc.txt",
                    ".cache/kmalloc.c", "x/.kmalloc.c", "x/y/.k/kmalloc.c", "x/a.b/c.c"});
  CursorStore store;
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {R"({"query":"kmalloc"})", "caf\xC3\xA9/kmalloc.txt\nmm/kmalloc.c\ndrv/\xE2\x84\xAAmalloc.c"},
      {R"({"query":"k-malloc"})", "mm/K_Malloc.h"},
      {R"({"query":"-MALLOC.H"})", "mm/K_Malloc.h"},
      {R"({"query":"b/c.c"})", "x/a.b/c.c"},
      {R"({"query":"KMALLOC.C","hidden":true})",
       ".cache/kmalloc.c\nmm/kmalloc.c\nx/y/.k/kmalloc.c\ndrv/\xE2\x84\xAAmalloc.c\nx/.kmalloc.c"},
      {R"({"query":"kmallco"})",
       "Approximate filename matches:\nmm/K_Malloc.h git:untracked\ncaf\xC3\xA9/kmalloc.txt git:untracked\n"
       "mm/kmalloc.c git:untracked\ndrv/\xE2\x84\xAAmalloc.c git:untracked"},
      {R"({"query":"*.c"})", nullptr},
  };
  for (const Case& c : cases) {
    const Reply r = call(repo.handle(), store, params(c.args));
    ASSERT_FALSE(r.error) << c.args << ": " << r.error->message;
    if (c.text) {
      EXPECT_EQ(r.text, c.text) << c.args;
      continue;
    }
    auto l = lines(r.text);
    ASSERT_FALSE(l.empty());
    for (std::string& x : l) x = x.substr(0, x.find(' '));
    std::sort(l.begin(), l.end());
    EXPECT_EQ(l, (std::vector<std::string>{"drv/\xE2\x84\xAAmalloc.c", "mm/kmalloc.c", "x/a.b/c.c"})) << r.text;
  }
}

// The text test waits for the fuzzy search's first pass only where that pass accepts every path holding
// the query: a path the pass rejects is still found when only the expression's folding beyond ASCII tells
// it holds the query (three Kelvin signs, one more unit than the typo budget lets the pass miss), or when
// it spells more "-" as "_" than the budget allows, or differs in case from a query with capitals; such a
// path in a hidden folder too when hidden paths are asked for.
TEST(FindFilesText, PathsTheFuzzyPassRejects) {
  const std::string kelvins = "\xE2\x84\xAAs\xE2\x84\xAAs\xE2\x84\xAA";  // "ksksk" to the expression
  const std::string short_path = "u/" + kelvins + ".txt", long_path = "a/deeper/directory/" + kelvins,
                    hidden_path = ".h/" + kelvins + ".c";
  FixtureRepo repo({short_path, long_path, hidden_path, "x/a-b-c-d.txt", "x/ab-cd.txt", "lib/qwertyui.c",
                    "other/zzz.c"});
  CursorStore store;
  struct Case {
    const char* args;
    std::string text;
  };
  const Case cases[] = {
      {R"({"query":"ksksk"})", short_path + "\n" + long_path},
      {R"({"query":"ksksk","hidden":true})", hidden_path + "\n" + short_path + "\n" + long_path},
      {R"({"query":"a_b_c_d"})", "x/a-b-c-d.txt"},
      {R"({"query":"ab_cd"})", "x/ab-cd.txt"},
      {R"({"query":"QWERTYUI"})", "lib/qwertyui.c"},
  };
  for (const Case& c : cases) {
    const Reply r = call(repo.handle(), store, params(c.args));
    ASSERT_FALSE(r.error) << c.args << ": " << r.error->message;
    EXPECT_EQ(r.text, c.text) << c.args;
  }
}

// The text test on paths longer than one 16-byte step: a query found at the very end of a path (the last
// step overlaps the one before it), across a step boundary, with "-" for "_" or a capital as its first or
// last byte; a path whose hidden component starts past the first step.
TEST(FindFilesText, LongPaths) {
  FixtureRepo repo({"src/very/long/directory/name/for/testing/needle_tail.c",
                    "0123456789abcdef/ghijklmnop_QRSTU/v.c", "0123456789abcdefghij/xyz-word_", "short/q.c",
                    "abcdefghijklmnopqrstuvwxy/.secret/inner/file.c"});
  CursorStore store;
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {R"({"query":"needle_tail.c"})", "src/very/long/directory/name/for/testing/needle_tail.c"},
      {R"({"query":"Needle-Tail.C"})", "src/very/long/directory/name/for/testing/needle_tail.c"},
      {R"({"query":"op-qrstu/"})", "0123456789abcdef/ghijklmnop_QRSTU/v.c"},
      {R"({"query":"fghij/xyz_word-"})", "0123456789abcdefghij/xyz-word_"},
      {R"({"query":"0123456789abcdef"})", "0123456789abcdef/ghijklmnop_QRSTU/v.c\n0123456789abcdefghij/xyz-word_"},
      {R"({"query":"secret/inner","hidden":true})", "abcdefghijklmnopqrstuvwxy/.secret/inner/file.c"},
  };
  for (const Case& c : cases) {
    const Reply r = call(repo.handle(), store, params(c.args));
    ASSERT_FALSE(r.error) << c.args << ": " << r.error->message;
    EXPECT_EQ(r.text, c.text) << c.args;
  }
  // Without "hidden" the hidden path is left out of both roads.
  const Reply r = call(repo.handle(), store, params(R"({"query":"secret/inner"})"));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.text.find(".secret"), std::string::npos) << r.text;
}

TEST_F(FindFiles, PagesWithCursors) {
  const std::regex cursor_line("cursor: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string args = R"("query":"*.txt","mode":"glob","path":"p")";
  auto with = [&](const std::string& extra) { return params(("{" + args + extra + "}").c_str()); };

  const Reply first = call(repo_->handle(), store_, with(""));
  auto l = lines(first.text);
  ASSERT_EQ(l.size(), 22u) << first.text;
  EXPECT_EQ(l[0], "20/45 paths");
  EXPECT_EQ(first.text.substr(12, first.text.rfind('\n') - 12), page_of(1, 20));
  EXPECT_TRUE(std::regex_match(l.back(), cursor_line)) << l.back();
  const std::string c1 = l.back().substr(8);

  const Reply second = call(repo_->handle(), store_, with(R"(,"cursor":")" + c1 + "\""));
  l = lines(second.text);
  ASSERT_EQ(l.size(), 22u) << second.text;
  EXPECT_EQ(l[0], "20/45 paths");
  EXPECT_EQ(second.text.substr(12, second.text.rfind('\n') - 12), page_of(21, 40));
  const std::string c2 = l.back().substr(8);
  EXPECT_NE(c1, c2);

  const Reply third = call(repo_->handle(), store_, with(R"(,"cursor":")" + c2 + "\""));
  EXPECT_EQ(third.text, page_of(41, 45));

  // The first cursor again gives the second page again; another page size keeps the cursor.
  EXPECT_EQ(lines(call(repo_->handle(), store_, with(R"(,"cursor":")" + c1 + "\"")).text)[1], "p/f21.txt");
  const Reply small = call(repo_->handle(), store_, with(R"(,"maxResults":3,"cursor":")" + c1 + "\""));
  l = lines(small.text);
  ASSERT_EQ(l.size(), 5u) << small.text;
  EXPECT_EQ(l[0], "3/45 paths");
  EXPECT_EQ(l[1], "p/f21.txt");
  EXPECT_EQ(l[3], "p/f23.txt");

  const Reply one = call(repo_->handle(), store_, with(R"(,"maxResults":0.4)"));
  l = lines(one.text);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "1/45 paths");
  EXPECT_EQ(l[1], "p/f01.txt");

  // Anything else in the arguments, another index, or another session refuses the cursor.
  const std::string c = R"(,"cursor":")" + c1 + "\"";
  const std::string refused[] = {
      R"({"query":"*.md","mode":"glob","path":"p")" + c + "}",
      R"({"query":"*.txt","mode":"glob","path":"src")" + c + "}",
      R"({"query":"*.txt","mode":"regex","path":"p")" + c + "}",
      R"({"query":"*.txt","mode":"glob","path":"p","filters":["f"])" + c + "}",
      R"({"query":"*.txt","mode":"glob","path":"p","globs":["*.txt"])" + c + "}",
      R"({"query":"*.txt","mode":"glob","path":"p","hidden":true)" + c + "}",
  };
  for (const std::string& json : refused) {
    const Reply r = call(repo_->handle(), store_, params(json.c_str()));
    ASSERT_TRUE(r.error) << json;
    EXPECT_EQ(*r.error, (RpcError{kInvalidParams, std::string(kCursorError)})) << json;
  }
  EXPECT_TRUE(call(repo_->handle("", "index-2"), store_, with(c)).error);
  CursorStore other_session;
  EXPECT_TRUE(call(repo_->handle(), other_session, with(c)).error);
  // A grep call with the same id does not match a find signature.
  std::lock_guard lock(store_.mutex());
  EXPECT_FALSE(store_.resume("index-1:grep:" + canonical_text(with("")), c1));
}

// Fuzzy mode pages the paths that hold the text in candidate order, whichever worker found them.
TEST_F(FindFiles, TextHitsPageInOrder) {
  const Reply first = run(R"({"query":"P/F"})");
  auto l = lines(first.text);
  ASSERT_EQ(l.size(), 22u) << first.text;
  EXPECT_EQ(l[0], "20/45 paths");
  EXPECT_EQ(first.text.substr(12, first.text.rfind('\n') - 12), page_of(1, 20));
  const Reply second = run((R"({"query":"P/F","cursor":")" + l.back().substr(8) + "\"}").c_str());
  l = lines(second.text);
  ASSERT_EQ(l.size(), 22u) << second.text;
  EXPECT_EQ(second.text.substr(12, second.text.rfind('\n') - 12), page_of(21, 40));
}

TEST_F(FindFiles, FuzzyRoad) {
  // No path holds the text: the fuzzy search answers with labelled rows.
  Reply r = run(R"({"query":"usrhandlr"})");
  auto l = lines(r.text);
  ASSERT_GE(l.size(), 2u) << r.text;
  EXPECT_EQ(l[0], "Approximate filename matches:");
  EXPECT_EQ(l[1], "src/user_service/handler.rs git:untracked") << r.text;

  // A constraint token sends the query to the fuzzy search directly; scope patterns are its constraints.
  r = run(R"({"query":"handler *.rs"})");
  EXPECT_EQ(r.text, "Approximate filename matches:\nsrc/user_service/handler.rs git:untracked");
  r = run(R"({"query":"handler *.rs","path":"lib"})");
  EXPECT_EQ(r.text, "0 results (57 indexed)");
  r = run(R"({"query":"*.txt","maxResults":2})");
  l = lines(r.text);
  ASSERT_EQ(l.size(), 4u) << r.text;
  EXPECT_EQ(l[0], "2/46 matches");
  EXPECT_TRUE(l[3].starts_with("cursor: "));
}

// A call whose client has cancelled it ends its fuzzy matching before the first pass; the answer, which
// nobody reads, is the no-match line.
TEST_F(FindFiles, CancelledCallEndsTheFuzzyRoad) {
  const std::atomic<bool> cancelled{true};
  ToolAnswer a = run_find_files(repo_->handle(), store_, params(R"({"query":"handler *.rs"})"), nullptr, &cancelled);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["content"][0]["text"].get<std::string>(), "0 results (57 indexed)");
  EXPECT_EQ(run(R"({"query":"handler *.rs"})").text, "Approximate filename matches:\nsrc/user_service/handler.rs git:untracked");
}

// A paths list beyond one glob's caps on the fuzzy road: applied by the body itself, pages still add up.
TEST_F(FindFiles, FuzzyRoadWithALongPathsList) {
  nlohmann::json args = {{"query", "*.txt"}, {"maxResults", 20}};
  std::vector<std::string> paths{"src/user_service"};
  for (int i = 1; i <= 200; ++i) paths.push_back(fmt::format("p/f{:02}.txt", i));
  args["paths"] = paths;
  FindFilesParams p = *decode_find_files(&args);
  std::vector<std::string> seen;
  for (int page = 0; page < 4; ++page) {
    const Reply r = call(repo_->handle(), store_, p);
    ASSERT_FALSE(r.error) << r.error->message;
    auto l = lines(r.text);
    const bool more = l.back().starts_with("cursor: ");
    if (more) {
      EXPECT_EQ(l[0], fmt::format("20/45 matches")) << r.text;
      p.cursor = l.back().substr(8);
    }
    for (const std::string& x : l)
      if (x.starts_with("p/")) seen.push_back(x.substr(0, x.find(' ')));
    if (!more) break;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), 45u);
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  args["query"] = "handler *.rs";
  args.erase("maxResults");
  EXPECT_EQ(call(repo_->handle(), store_, *decode_find_files(&args)).text,
            "Approximate filename matches:\nsrc/user_service/handler.rs git:untracked");
}

TEST_F(FindFiles, Errors) {
  struct Case {
    const char* args;
    int code;
    std::string prefix;
  };
  const Case cases[] = {
      {R"({"query":"x","filters":["a("]})", kInvalidParams, "Invalid path regex: "},
      {R"({"query":"foo(","mode":"regex"})", kInvalidParams, "Invalid path regex: "},
      {R"({"query":"src/[a","mode":"glob"})", kInvalidParams, "Invalid glob: "},
      {R"({"query":"x","globs":["src/[a.rs"]})", kInvalidParams, "Invalid glob: "},
      {R"({"query":"x","path":"../x"})", kInvalidParams, "path must not contain '..' components"},
      {R"({"query":"x","path":"/etc"})", kInvalidParams, "path must be inside the indexed checkout"},
      {R"({"query":"x","globs":["!"]})", kInvalidParams, "glob must not be empty"},
      {R"({"query":"x","cursor":"00000000-0000-4000-8000-000000000000"})", kInvalidParams, std::string(kCursorError)},
  };
  for (const Case& c : cases) {
    const Reply r = run(c.args);
    ASSERT_TRUE(r.error) << c.args << " gave " << r.text;
    EXPECT_EQ(r.error->code, c.code) << c.args;
    EXPECT_TRUE(r.error->message.starts_with(c.prefix)) << c.args << ": " << r.error->message;
  }
  const auto empty = quarn_search::SharedFilePicker::make();
  const IndexHandle h{"i", "", "/", empty.inner(), nullptr};
  EXPECT_EQ(call(h, store_, params(R"({"query":"x"})")).error,
            (RpcError{kInternalError, "File picker not initialized"}));
}

TEST(FindFilesUnits, PageSize) {
  const std::pair<std::optional<double>, std::size_t> cases[] = {
      {std::nullopt, 20}, {0.0, 20}, {-3.0, 20}, {-0.2, 20}, {std::nan(""), 20}, {INFINITY, 20},
      {0.4, 1},           {0.5, 1},  {2.5, 3},   {7.0, 7},   {9999.6, 10000},  {20000.0, 10000}};
  for (const auto& [in, out] : cases) EXPECT_EQ(page_size(in), out) << (in ? *in : -1);
}

TEST(FindFilesUnits, CandidateOrder) {
  auto order = [](std::string_view q, std::vector<std::pair<std::string, int>> paths) {
    std::vector<FindCandidate> c;
    for (auto& [p, f] : paths) c.push_back(make_candidate(q, p, f));
    std::sort(c.begin(), c.end(), better);
    std::vector<std::string> out;
    for (auto& x : c) out.push_back(x.path);
    return out;
  };
  using V = std::vector<std::string>;
  // Kinds: whole name or stem (0), a directory segment (1), name prefix (2), elsewhere (3).
  EXPECT_EQ(order("user-service", {{"src/user_service_test.rs", 0},
                                   {"src/user_service/handler.rs", 0},
                                   {"a/b/user_service.rs", 0},
                                   {"x/my_user_service.rs", 0}}),
            (V{"a/b/user_service.rs", "src/user_service/handler.rs", "src/user_service_test.rs", "x/my_user_service.rs"}));
  // Parent miss, then depth, then frecency (higher first), then path bytes (a prefix first).
  EXPECT_EQ(order("button", {{"ui/button.tsx", 0}, {"button/button.tsx", 0}, {"a/b/ui/button.tsx", 0}}),
            (V{"button/button.tsx", "ui/button.tsx", "a/b/ui/button.tsx"}));
  EXPECT_EQ(order("mod", {{"b/mod.rs", 5}, {"a/mod.rs", 3}, {"c/mod.rs", 5}}), (V{"b/mod.rs", "c/mod.rs", "a/mod.rs"}));
  EXPECT_EQ(order("", {{"ab", 0}, {"a", 0}, {"a/x", 0}}), (V{"a", "ab", "a/x"}));
  // Case miss: only a query with a capital letter asks for the exact letters.
  EXPECT_EQ(order("Read", {{"readme.md", 0}, {"z/Readme.md", 0}}), (V{"z/Readme.md", "readme.md"}));
  EXPECT_EQ(order("read", {{"z/Readme.md", 0}, {"readme.md", 0}}), (V{"readme.md", "z/Readme.md"}));

  const FindCandidate k = make_candidate("user-service", "src/user_service/handler.rs", 7);
  EXPECT_EQ(k.match_kind, 1);
  EXPECT_EQ(k.depth, 2u);
  EXPECT_EQ(k.frecency, 7);
}

TEST(FindFilesUnits, BoundedHeapKeepsTheBest) {
  std::vector<FindCandidate> heap;
  for (int i = 9; i >= 0; --i) {
    FindCandidate c;
    c.path = fmt::format("f{}", i);
    push_candidate(heap, std::move(c), 3);
  }
  std::sort(heap.begin(), heap.end(), better);
  ASSERT_EQ(heap.size(), 3u);
  EXPECT_EQ(heap[0].path, "f0");
  EXPECT_EQ(heap[2].path, "f2");
}

TEST(FindFilesUnits, RowLabels) {
  struct Case {
    int access, modification;
    std::optional<std::uint32_t> git;
    const char* labels;
  };
  const Case cases[] = {
      {9, 0, std::nullopt, ""},
      {5, 5, std::nullopt, " - frequent"},
      {49, 0, std::nullopt, " - frequent"},
      {25, 25, std::nullopt, " - warm"},
      {99, 0, std::nullopt, " - warm"},
      {60, 40, std::nullopt, " - hot"},
      {-50, 20, 0x80u, " git:untracked"},
      {0, 0, 0u, ""},
      {0, 0, 0x80u | 0x100u, " git:untracked"},
      {0, 0, 0x100u | 0x1u, " git:modified"},
      {0, 0, 0x200u | 0x800u, " git:deleted"},
      {0, 0, 0x800u | 0x1u, " git:renamed"},
      {0, 0, 0x1u | 0x2u, " git:staged_new"},
      {0, 0, 0x2u | 0x4u, " git:staged_modified"},
      {0, 0, 0x4u | 0x4000u, " git:staged_deleted"},
      {0, 0, 0x4000u, " git:ignored"},
      {0, 0, 0x8u, ""},
      {100, 0, 0x2u, " - hot git:staged_modified"},
  };
  for (const Case& c : cases) {
    quarn_search::FileItem f;
    f.access_frecency = static_cast<std::int16_t>(c.access);
    f.modification_frecency = static_cast<std::int16_t>(c.modification);
    f.git_status = c.git;
    EXPECT_EQ(row_labels(f), c.labels) << c.access << "+" << c.modification;
  }
}

}  // namespace
}  // namespace quarn_mcp::tools::file_search
