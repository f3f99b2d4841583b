// Scope patterns from the path and scope arguments, path resolution (also across pool sizes), display
// paths, absolute paths and answer assembly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quarn/core/log/logger.h"
#include "quarn/core/pool/thread_pool.h"
#include "quarn/mcp/tools/scope.h"
#include "quarn/mcp/tools/tests/fixture_repo.h"

namespace quarn_mcp::tools {
namespace {

using testing::FixtureRepo;

// When `error` is set, the other fields keep their defaults, because `scope_of` returns as soon as
// a step fails.
struct Outcome {
  std::vector<std::string> patterns;  // in list order; negated ones with a leading "!"
  std::optional<std::string> notice;
  bool anywhere = false;
  std::optional<std::string> error;
};

// Runs the steps in sequence: resolve the path, build the scope patterns with that path in view,
// then append the path's own pattern. A failure in either of the first two must carry the
// invalid-parameters code and ends the run with its message.
Outcome scope_of(const FixtureRepo& repo, const IndexHandle& h, std::optional<std::string> path, SearchScope scope,
                 quarn_search::ThreadPool* pool = nullptr) {
  // The read guard is held until the function returns, so path resolution and scope building work
  // on the same locked index.
  auto guard = h.picker->picker.read();
  const ScopeContext ctx{*guard, h.scope_prefix, h.session_root, pool};
  Outcome out;
  auto resolved = resolve_search_path(path, ctx);
  // There are two levels to check. The outer one tells whether resolution failed, the inner one
  // whether the path narrows anything: " \t. " succeeds but holds no value, and so adds no
  // pattern.
  if (!resolved) {
    EXPECT_EQ(resolved.error().code, kInvalidParams);
    out.error = resolved.error().message;
    return out;
  }
  std::optional<scope::PathEntry> entry;
  // The scope builder gets the path before its pattern exists in the list, because a hidden path
  // such as ".github" changes which hidden entries are excluded.
  if (*resolved) entry = scope::PathEntry{(*resolved)->path, (*resolved)->anywhere};
  auto patterns = scope::build_search_scope(scope, ctx, entry);
  if (!patterns) {
    EXPECT_EQ(patterns.error().code, kInvalidParams);
    out.error = patterns.error().message;
    return out;
  }
  // The path's pattern goes last, which lets other tests read it with `patterns.back()`.
  if (*resolved) patterns->push_back(ScopePattern{(*resolved)->alternatives, false});
  for (const ScopePattern& p : *patterns) {
    std::string text(p.negated ? "!" : "");
    text.append(p.text());
    out.patterns.push_back(std::move(text));
  }
  if (*resolved) {
    out.notice = (*resolved)->notice;
    out.anywhere = (*resolved)->anywhere;
  }
  (void)repo;
  return out;
}

// The repository is built once for the suite and shared through a static pointer, so tests must
// leave it unchanged.
class ScopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto files = testing::standard_files();
    // Puts a "utils" directory below the root, for the case where a bare name is found at another
    // depth.
    files.push_back("lib/utils/u.rs");
    // A second hidden directory next to ".github": a scope that reaches into one of them must
    // still exclude the other.
    files.push_back(".vscode/settings.json");
    repo_ = new FixtureRepo(files);
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static FixtureRepo* repo_;
};
FixtureRepo* ScopeTest::repo_ = nullptr;

// The three fields are path entries, globs and a flag. With the flag set to true, no patterns
// against hidden entries are added.
SearchScope globs(std::vector<std::string> g) { return SearchScope{std::nullopt, std::move(g), std::nullopt}; }
SearchScope paths(std::vector<std::string> p) { return SearchScope{std::move(p), std::nullopt, std::nullopt}; }

TEST_F(ScopeTest, ArgumentsBecomePatterns) {
  // Excludes dot-named entries at any depth and everything below them. It is expected when the
  // scope has no positive glob, so also when it holds just exclusions.
  const std::string all_hidden = "!{**/.*,**/.*/**}";
  // Excludes only what lies inside a hidden directory, so a dot-named file that an include matches
  // is not removed by it. It is expected next to positive globs such as "*.ts".
  const std::string in_hidden = "!**/.*/**/?*";
  const std::string root = repo_->root();
  struct Case {
    std::optional<std::string> path;
    SearchScope scope;
    // The order counts in the comparison: includes or exclusions from the scope, then the
    // hidden-entry patterns, then the pattern of the path argument. Hidden path entries add a
    // positive pattern that admits names without a leading dot plus the entries themselves.
    std::vector<std::string> patterns;
    std::optional<std::string> notice;
    // True when a bare name is searched at any depth, as with "utils" and "no-such". An absolute
    // path that does not exist, such as root + "/gone/x", stays tied to its place and gives false.
    bool anywhere;
  };
  const Case cases[] = {
      {"./src", {}, {all_hidden, "{src,src/**}"}, std::nullopt, false},
      {"src/", {}, {all_hidden, "{src,src/**}"}, std::nullopt, false},
      {" \t. ", {}, {all_hidden}, std::nullopt, false},
      {"./", {}, {all_hidden}, std::nullopt, false},
      {"Src-Utils",
       {},
       {all_hidden, "{src_utils,src_utils/**}"},
       "Path 'Src-Utils' matches no indexed file or directory; searched 'src_utils' instead.",
       false},
      {"utils", {}, {all_hidden, "{**/utils,**/utils/**}"}, std::nullopt, true},
      {"*.rs", {}, {all_hidden, "*.rs"}, std::nullopt, false},
      {"src/**", {}, {all_hidden, "src/**/?*"}, std::nullopt, false},
      {"no-such", {}, {all_hidden, "{**/no-such,**/no-such/**}"}, "Path 'no-such' matches no indexed file or directory.", true},
      {"a,b", {}, {all_hidden, "{**/a[,]b,**/a[,]b/**}"}, "Path 'a,b' matches no indexed file or directory.", true},
      {root + "/src", {}, {all_hidden, "{src,src/**}"}, std::nullopt, false},
      {root + "/gone/x", {}, {all_hidden, "{gone/x,gone/x/**}"}, "Path '" + root + "/gone/x' matches no indexed file or directory.", false},
      {std::nullopt, globs({"*.ts"}), {"**/*.ts", in_hidden}, std::nullopt, false},
      {std::nullopt, globs({"/build/**"}), {"build/**/?*", in_hidden}, std::nullopt, false},
      {std::nullopt, globs({"!node_modules"}), {"!{**/node_modules,**/node_modules/**}", all_hidden}, std::nullopt, false},
      {std::nullopt, globs({"!dist/**"}), {"!dist/**/?*", all_hidden}, std::nullopt, false},
      {std::nullopt, globs({"src/*.rs", "*.md"}), {"{src/*.rs,**/*.md}", in_hidden}, std::nullopt, false},
      {std::nullopt, paths({"a", "b"}), {"{a,a/**,b,b/**}", all_hidden}, std::nullopt, false},
      {std::nullopt, paths({"a", "."}), {all_hidden}, std::nullopt, false},
      {std::nullopt, paths({root + "/src/", "x//y/./"}), {"{src,src/**,x/y,x/y/**}", all_hidden}, std::nullopt, false},
      // A hidden path entry keeps its own directory and hides the others.
      {".github", {}, {"{**/[!.]*,.github}", "!.vscode/**", "{.github,.github/**}"}, std::nullopt, false},
      // An entry inside a hidden directory covers it, one that only shares its leading bytes does not.
      {std::nullopt,
       paths({".githubx", ".github/workflows"}),
       {"{.githubx,.githubx/**,.github/workflows,.github/workflows/**}", "{**/[!.]*,.githubx,.github/workflows}",
        "!.vscode/**"},
       std::nullopt,
       false},
      {std::nullopt, paths({".githubx"}), {"{.githubx,.githubx/**}", "{**/[!.]*,.githubx}", in_hidden}, std::nullopt,
       false},
      // Includes that reach into a hidden directory cover it.
      {std::nullopt, globs({".github/**"}), {".github/**/?*", "!.vscode/**"}, std::nullopt, false},
      {std::nullopt, globs({"**/.vscode/*.json"}), {"**/.vscode/*.json", "!.github/**"}, std::nullopt, false},
      {std::nullopt, SearchScope{std::nullopt, std::nullopt, true}, {}, std::nullopt, false},
      {"src", SearchScope{std::nullopt, {{"!*.md"}}, true}, {"!{**/*.md,**/*.md/**}", "{src,src/**}"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const Outcome o = scope_of(*repo_, repo_->handle(), c.path, c.scope);
    const std::string label = c.path.value_or("(no path)") + " " + canonical_text(c.scope);
    // The streamed `*o.error` is evaluated only when the assertion fails, which is when there is a
    // value to read.
    ASSERT_FALSE(o.error) << label << ": " << *o.error;
    EXPECT_EQ(o.patterns, c.patterns) << label;
    EXPECT_EQ(o.notice, c.notice) << label;
    EXPECT_EQ(o.anywhere, c.anywhere) << label;
  }
}

TEST_F(ScopeTest, BadArgumentsFailWithTheirTexts) {
  struct Case {
    std::optional<std::string> path;
    SearchScope scope;
    std::string error;
  };
  // A ".." is refused even where the path would stay inside, as in "a/../b". "!" counts as empty
  // because nothing follows the negation, and one empty glob rejects the whole list although
  // "*.rs" beside it is valid.
  const Case cases[] = {
      {"../x", {}, "path must not contain '..' components"},
      {"src/../../x", {}, "path must not contain '..' components"},
      {"/etc", {}, "path must be inside the indexed checkout"},
      {"src/\xff", {}, "path must be UTF-8"},
      {std::nullopt, paths({"a/../b"}), "paths must not contain '..'"},
      {std::nullopt, paths({"/etc"}), "path must be inside the indexed checkout"},
      {std::nullopt, globs({"!"}), "glob must not be empty"},
      {std::nullopt, globs({"*.rs", ""}), "glob must not be empty"},
  };
  for (const Case& c : cases) {
    const Outcome o = scope_of(*repo_, repo_->handle(), c.path, c.scope);
    EXPECT_EQ(o.error, c.error) << c.path.value_or("(no path)");
  }
  // Only the prefix is compared here, and the text after it is left open.
  const Outcome bad = scope_of(*repo_, repo_->handle(), std::nullopt, globs({"src/[a.rs"}));
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->starts_with("Invalid glob: ")) << *bad.error;
}

// Lists the scope builds itself are never refused for their length: plain paths are looked up, the rest
// matched alternative by alternative.
TEST_F(ScopeTest, LongPathListsStayUsable) {
  std::vector<std::string> many;
  // The width of two pads small numbers only, so the names run from "p/f00.txt" to "p/f299.txt".
  for (int i = 0; i < 300; ++i) many.push_back(fmt::format("p/f{:02}.txt", i));
  auto guard = repo_->shared().read();
  const ScopeContext ctx{**guard, "", repo_->root(), nullptr};
  auto patterns = scope::build_search_scope(paths(many), ctx, std::nullopt);
  ASSERT_TRUE(patterns) << patterns.error().message;
  // Each of the 300 paths contributes itself and its subtree, which makes 600 alternatives in a
  // single pattern.
  ASSERT_EQ((*patterns)[0].alternatives.size(), 600u);
  auto m = scope::compile_scope_pattern((*patterns)[0]);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->matches("p/f45.txt"));
  // The name begins with the listed "p/f46.txt" but is neither that path nor below it, so a lookup
  // by leading bytes would wrongly accept it.
  EXPECT_FALSE(m->matches("p/f46.txt.bak"));

  // Plain paths next to wildcards, escaped characters and subtrees, in thousands.
  ScopePattern mixed{{"**/*.md", "a[,]b", "a[,]b/**"}, false};
  // Adds 16,000 alternatives to the first three. The numbers end at 7999, so "d7999/e/f" matches
  // through its subtree and "d8000/e" has nothing to match.
  for (int i = 0; i < 8000; ++i) {
    mixed.alternatives.push_back(fmt::format("d{}", i));
    mixed.alternatives.push_back(fmt::format("d{}/**", i));
  }
  auto mm = scope::compile_scope_pattern(mixed);
  ASSERT_TRUE(mm);
  // "a[,]b" as a path must fail, since the brackets are an escape for the comma and not part of
  // the name. "e/d1" and "d1x" show that a plain alternative has to equal the whole path.
  for (const auto& [path, in] : {std::pair{"x/y/readme.md", true}, {"a,b", true}, {"a,b/c", true}, {"a[,]b", false},
                                 {"d7999/e/f", true}, {"d8000/e", false}, {"e/d1", false}, {"d1x", false}})
    EXPECT_EQ(mm->matches(path), in) << path;
}

TEST_F(ScopeTest, SessionBelowTheBase) {
  // The session starts in "src/", so its patterns are relative to that directory and not to the
  // repository root.
  const IndexHandle h = repo_->handle("src/");
  Outcome o = scope_of(*repo_, h, "user_service", {});
  EXPECT_EQ(o.patterns.back(), "{user_service,user_service/**}");
  EXPECT_EQ(o.notice, std::nullopt);
  // src_utils lies outside the session: no near match there.
  o = scope_of(*repo_, h, "Src-Utils", {});
  // With no near match inside the session, the argument keeps its own spelling and is searched at
  // any depth.
  EXPECT_EQ(o.patterns.back(), "{**/Src-Utils,**/Src-Utils/**}");
  // An absolute path is cut at the session's root, so it ends in the same pattern as the relative
  // spelling above.
  o = scope_of(*repo_, h, repo_->root() + "/src/user_service", {});
  EXPECT_EQ(o.patterns.back(), "{user_service,user_service/**}");

  auto guard = repo_->shared().read();
  const quarn_search::IndexSnapshot& s = (**guard).sync();
  // Capturing starts after the scope calls, so the lines counted below come from the loop.
  quarn_search::log::CaptureForTest capture;
  std::string path;
  for (std::size_t i = 0; i < s.files->len(); ++i) {
    const quarn_search::FileItem& f = s.files->get(i);
    // Stored paths are rebuilt into one buffer that is reused, so `path` is valid for the current
    // file only.
    quarn_search::simd_path::rebuild_into(f.path, s.view_for(f), path);
    if (path == "src/user_service.rs") {
      EXPECT_EQ(scope::result_in_scope(f, **guard, "src/"), "user_service.rs");
    }
    if (path == "p/f01.txt") {
      // A file outside the session has no relative form there, so it is shown by its absolute path
      // and a log line is written.
      EXPECT_EQ(scope::result_in_scope(f, **guard, "src/"), repo_->root() + "/p/f01.txt");
    }
  }
  const auto lines = capture.lines();
  // Exactly one line means that the file inside the session logged nothing and that the one
  // outside was really visited.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Search result outside the session scope"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("p/f01.txt"), std::string::npos) << lines[0];
}

TEST(ScopeHelpers, AbsolutePathsThroughLinks) {
  common::testing::TempTree t;
  const auto root = t.dir("root/sub");
  // "link" names the same directory as "root", while the session root below is spelled without it.
  // Comparing text alone would therefore refuse "link/sub".
  std::filesystem::create_directory_symlink(t.root() / "root", t.root() / "link");
  const std::string r = (t.root() / "root").string();
  struct Case {
    std::string path;
    std::optional<std::string> rel;
  };
  // The root itself gives an empty relative path. For "link/missing/x" the link is followed
  // although the rest does not exist, and the missing part is kept. The parent of the root is
  // refused like an unrelated path.
  const Case cases[] = {
      {r, ""},
      {r + "/sub/", "sub"},
      {(t.root() / "link/sub").string(), "sub"},
      {(t.root() / "link/missing/x").string(), "missing/x"},
      {t.root().string(), std::nullopt},
      {"/nonexistent-top/x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = scope::relative_to_session_root(c.path, r);
    if (c.rel) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, *c.rel) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, "path must be inside the indexed checkout");
    }
  }
}

TEST(ScopeHelpers, GlobReachesHiddenDir) {
  struct Case {
    // Both sides are already split at "/", one element per path segment.
    std::vector<std::string_view> pattern, dir;
    bool reaches;
  };
  // The pattern must align with the whole directory, the segment that meets the hidden name must
  // begin with a literal ".", and something other than "**" must remain. In {"**", "**", ".c",
  // "x"} the two globstars take "a" and "b", ".c" meets ".c", and "x" is left to name something
  // inside.
  const Case cases[] = {
      {{"**", ".github", "*.yml"}, {".github"}, true},
      {{".github", "workflows"}, {".github"}, true},
      {{".*", "x"}, {".github"}, true},
      {{"*", ".cfg", "x"}, {"a", ".cfg"}, true},
      {{"**", "**", ".c", "x"}, {"a", "b", ".c"}, true},
      {{".github"}, {".github"}, false},             // names nothing inside
      {{".github", "**"}, {".github"}, false},       // only "**" follows
      {{"**", "*.rs"}, {".github"}, false},
      {{"[.]github", "x"}, {".github"}, false},      // the aligned segment does not begin with "."
      {{"b", ".c", "x"}, {"a", ".c"}, false},
      {{}, {".x"}, false},
      {{".x", "y"}, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scope::glob_reaches_hidden_dir(c.pattern, c.dir), c.reaches)
        << fmt::format("{} / {}", fmt::join(c.pattern, "/"), fmt::join(c.dir, "/"));
}

TEST(ScopeHelpers, TextHelpers) {
  // Each special character becomes a bracket class of its own, including the closing bracket and
  // the backslash.
  EXPECT_EQ(scope::escape_glob("a,b*?[x]\\{y}.rs"), "a[,]b[*][?][[]x[]][\\][{]y[}].rs");
  EXPECT_EQ(scope::join_alternatives(std::vector<std::string>{"a"}), "a");
  // Braces are added only for two or more alternatives, and an alternative that has braces itself
  // is nested unchanged.
  EXPECT_EQ(scope::join_alternatives(std::vector<std::string>{"a", "{b,c}"}), "{a,{b,c}}");
  // The added "?*" demands at least one character after the slash. A bare "**" has no directory in
  // front of it and stays as it is.
  EXPECT_EQ(scope::narrow_trailing_globstar("a/**"), "a/**/?*");
  EXPECT_EQ(scope::narrow_trailing_globstar("/**"), "/**/?*");
  EXPECT_EQ(scope::narrow_trailing_globstar("**"), "**");
  EXPECT_EQ(scope::strip_scope_prefix("", "a/b"), "a/b");
  EXPECT_EQ(scope::strip_scope_prefix("a/", "a/b"), "b");
  // The prefix ends in a slash, so "ab/c" does not count as lying below "a/". The empty optional
  // keeps this apart from an empty remainder.
  EXPECT_EQ(scope::strip_scope_prefix("a/", "ab/c"), std::nullopt);
  // An escaped path matches exactly itself.
  auto m = scope::compile_scope_glob(scope::escape_glob("x[1]{a,b}*.rs"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->matches("x[1]{a,b}*.rs"));
  // Unescaped, the same text would be a glob that accepts "x1a.rs": the class gives "1", the
  // braces "a", and the star nothing.
  EXPECT_FALSE(m->matches("x1a.rs"));
}

TEST(Answer, TextResultAndNotice) {
  auto text = [](const nlohmann::ordered_json& r) { return r["content"][0]["text"].get<std::string>(); };
  // With the second argument true, the text says that no definitions were found. An empty result
  // is replaced outright, while other results keep their body below that sentence.
  EXPECT_EQ(text(answer::text_result("0 matches.", true)), "No matching definitions or other matches found.");
  EXPECT_EQ(text(answer::text_result("a.rs\n 1: x", true)), "No matching definitions found. Showing other matches:\na.rs\n 1: x");
  EXPECT_EQ(text(answer::text_result("0 matches.", false)), "0 matches.");
  EXPECT_EQ(text(answer::attach_notice(answer::text_result("x", false), "N")), "N\nx");
  EXPECT_EQ(text(answer::attach_notice(answer::text_result("x", false), std::nullopt)), "x");
  // The ordered JSON type keeps insertion order, so the exact serialized text can be compared.
  EXPECT_EQ(answer::text_result("x", false).dump(), R"({"content":[{"type":"text","text":"x"}]})");
}

// Near matches spread over many blocks: the outcome is the same on one thread and on eight.
TEST(ScopeResolution, SameOnOneAndEightThreads) {
  std::vector<std::string> files;
  // Dividing by 21 spreads the files over 100 directories of 21 each, so number 77 is
  // "d03/f77.txt".
  for (int i = 0; i < 2100; ++i) files.push_back(fmt::format("d{:02}/f{}.txt", i / 21, i));
  // Adds the near match in d00, d20, d40, d60 and d80, so several candidates compete and lie far
  // apart in the list.
  for (int i = 0; i < 100; i += 20) files.push_back(fmt::format("d{:02}/Target-Name/x.txt", i));
  files.push_back("zz/TARGET_NAME");  // a later unrooted one
  FixtureRepo repo(files, false);
  auto one = quarn_search::ThreadPool::build({1, {}, {}});
  auto eight = quarn_search::ThreadPool::build({8, {}, {}});
  ASSERT_TRUE(one && eight);
  // The arguments cover a bare name with many candidates, a path from the root, and a file name
  // that differs only in case.
  for (const std::string& arg : {std::string("target_name"), std::string("d60/TARGET-name"), std::string("F77.TXT")}) {
    // The flag drops the hidden-entry patterns, which leaves the path's own pattern as the thing
    // compared between the two pools.
    const Outcome a = scope_of(repo, repo.handle(), arg, SearchScope{std::nullopt, std::nullopt, true}, one->get());
    const Outcome b = scope_of(repo, repo.handle(), arg, SearchScope{std::nullopt, std::nullopt, true}, eight->get());
    EXPECT_EQ(a.patterns, b.patterns) << arg;
    EXPECT_EQ(a.notice, b.notice) << arg;
  }
  const Outcome first = scope_of(repo, repo.handle(), "target_name", SearchScope{std::nullopt, std::nullopt, true},
                                 eight->get());
  // The spelling shows which candidate won: "Target-Name" from an earlier directory, not
  // "TARGET_NAME" at the end, even when eight threads search.
  EXPECT_EQ(first.patterns, (std::vector<std::string>{"{**/Target-Name,**/Target-Name/**}"}));
  EXPECT_EQ(first.notice,
            "Path 'target_name' matches no indexed file or directory; searched 'Target-Name' instead.");
  // A rooted near match beats every unrooted one, wherever it lies.
  const Outcome rooted = scope_of(repo, repo.handle(), "D60/target-name",
                                  SearchScope{std::nullopt, std::nullopt, true}, eight->get());
  // Both components are corrected, "D60" to "d60" and "target-name" to "Target-Name", and the
  // pattern stays anchored at the root.
  EXPECT_EQ(rooted.patterns, (std::vector<std::string>{"{d60/Target-Name,d60/Target-Name/**}"}));
}

}  // namespace
}  // namespace quarn_mcp::tools
