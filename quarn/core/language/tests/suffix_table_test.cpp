/*
 * Checks the suffix lookup, its 64-bit key and the language names from the outside. A separately
 * written suffix list is run through each suffix's accepted and refused positions, then
 * hand-picked paths cover letter case, "+", zero bytes and bytes above 0x7F. The last two tests
 * pin the byte order of the key and the limits of the known language values.
 */
#include "quarn/core/language/suffix_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace quarn_search {
namespace {

using L = LanguageId;

// Written out independently of the library's own list, so a typo on either side shows up.
const std::vector<std::pair<std::string, L>>& all_suffixes() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::vector<std::pair<std::string, L>> kAll = {
      {".rs", L::Rust},        {".py", L::Python},      {".pyi", L::Python},
      {".pyw", L::Python},     {".go", L::Go},          {".js", L::JavaScript},
      {".mjs", L::JavaScript}, {".cjs", L::JavaScript}, {".jsx", L::JavaScript},
      {".ts", L::JavaScript},  {".tsx", L::JavaScript}, {".mts", L::JavaScript},
      {".cts", L::JavaScript}, {".astro", L::JavaScript}, {".svelte", L::JavaScript},
      {".vue", L::JavaScript}, {".lua", L::Lua},        {".luau", L::Lua},
      {".c", L::CFamily},      {".h", L::CFamily},      {".cc", L::CFamily},
      {".hh", L::CFamily},     {".cpp", L::CFamily},    {".hpp", L::CFamily},
      {".cxx", L::CFamily},    {".hxx", L::CFamily},    {".c++", L::CFamily},
      {".h++", L::CFamily},    {".cu", L::CFamily},     {".cuh", L::CFamily},
      {".m", L::CFamily},      {".mm", L::CFamily},     {".ino", L::CFamily},
      {".cs", L::JavaFamily},  {".java", L::JavaFamily}, {".dart", L::JavaFamily},
      {".groovy", L::JavaFamily}, {".kt", L::Kotlin},   {".kts", L::Kotlin},
      {".scala", L::Scala},    {".sc", L::Scala},       {".sbt", L::Scala},
      {".swift", L::Swift},    {".rb", L::Ruby},        {".rake", L::Ruby},
      {".gemspec", L::Ruby},   {".ru", L::Ruby},        {".ex", L::Elixir},
      {".exs", L::Elixir},     {".zig", L::Zig},        {".php", L::Php},
      {".sh", L::Shell},       {".bash", L::Shell},     {".zsh", L::Shell},
      {".ksh", L::Shell},      {".fish", L::Shell},     {".bashrc", L::Shell},
      {".zshrc", L::Shell},    {".ml", L::MlFamily},    {".mli", L::MlFamily},
      {".fs", L::MlFamily},    {".fsi", L::MlFamily},   {".fsx", L::MlFamily},
      {".re", L::MlFamily},    {".rei", L::MlFamily},   {".res", L::MlFamily},
      {".resi", L::MlFamily},  {".hs", L::Haskell},
  };
  return kAll;
}

TEST(SuffixTable, EverySuffixInEveryCaseAndPosition) {
  // Stops at once if the two lists differ in length; otherwise a suffix absent here would go
  // untested.
  ASSERT_EQ(all_suffixes().size(), 68u);
  for (const auto& [suffix, id] : all_suffixes()) {
    std::string upper = suffix;
    // toupper is undefined for negative values, hence the cast to unsigned char. "." and "+" have
    // no upper case and stay as they are.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& s : {suffix, upper}) {
      // The lengths reach both ways of building the key: ".rs" has 3 bytes and goes through the
      // byte loop, while "some/long/dir/name.rs" has 21 and uses the 8-byte load.
      EXPECT_EQ(language_from_suffix(s), id) << s;                           // bare suffix
      EXPECT_EQ(language_from_suffix("x" + s), id) << s;                     // short name
      EXPECT_EQ(language_from_suffix("some/long/dir/name" + s), id) << s;    // long path
      // Also covers names such as "bashrc", which look like a known file but lack the dot.
      EXPECT_EQ(language_from_suffix(s.substr(1)), L::None) << s;            // no dot
      EXPECT_EQ(language_from_suffix("a" + s + "0"), L::None) << s;          // suffix not at the end
      EXPECT_EQ(language_from_suffix("a" + s + "/b"), L::None) << s;         // only the end counts
    }
  }
}

TEST(SuffixTable, EdgeCases) {
  // The strings with a zero byte give their length, since construction from a plain literal would
  // stop at that byte. In "\0rs" the zero stands where the dot belongs and looks just like the
  // key's padding, so it must not match. In "x\0.rs" it lies in front of the suffix and is masked
  // out.
  const std::vector<std::pair<std::string, L>> cases = {
      {"src/main.rs", L::Rust},     {"MAIN.RS", L::Rust},        {"main.Rs", L::Rust},
      {"rs", L::None},              {".rs", L::Rust},            {".bashrc", L::Shell},
      {"home/.zshrc", L::Shell},    {"bashrc", L::None},         {"x.c++", L::CFamily},
      {"X.C++", L::CFamily},        {"x.c+", L::None},           {"lib.gemspec", L::Ruby},
      {"a.GemSpec", L::Ruby},       {"Component.svelte", L::JavaScript},
      {"file.tsx", L::JavaScript},  {"types.d.ts", L::JavaScript},
      {"Makefile", L::None},        {"README", L::None},         {"", L::None},
      {"dir.rs/notes", L::None},    {"script.sh", L::Shell},     {"x.zsh", L::Shell},
      {"y.ksh", L::Shell},          {"z.fish", L::Shell},        {"w.bash", L::Shell},
      {"m.mli", L::MlFamily},       {"m.ml", L::MlFamily},       {"res.res", L::MlFamily},
      {"x.resi", L::MlFamily},      {"notes.txt", L::None},      {"a.c--", L::None},
      // "+" compares exactly: its low 5 bits equal those of "k", so ".ckk" lands in the cell of
      // ".c++" and must still be refused; likewise a letter with bit 7 set is not a letter.
      {"x.ckk", L::None},           {"x.c+k", L::None},          {"x.\xf2s", L::None},
      {"x.r\xd3", L::None},         {std::string("x\0.rs", 5), L::Rust},
      {std::string("\0rs", 3), L::None},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(language_from_suffix(path), id) << path;
}

TEST(SuffixTable, KeyIsLastEightBytesBigEndian) {
  EXPECT_EQ(suffix_key(""), 0u);
  // A short path fills the key from the low end, so the single byte 0x61 is the whole value.
  EXPECT_EQ(suffix_key("a"), 0x61u);
  EXPECT_EQ(suffix_key(".rs"), 0x2E7273u);
  // Ten bytes are cut to the last eight, "23456789"; the final '9' (0x39) ends up in the lowest
  // byte.
  EXPECT_EQ(suffix_key("0123456789"), 0x3233343536373839ull);
}

TEST(SuffixTable, NamesAndBounds) {
  EXPECT_EQ(language_name(L::Rust), "Rust");
  EXPECT_EQ(language_name(L::Haskell), "Haskell");
  // 18 is the first value past the last language. The enum's byte type can hold it, so the name
  // lookup has to check the range before indexing.
  EXPECT_EQ(language_name(static_cast<L>(18)), "None");
  EXPECT_FALSE(is_known_language(L::None));
  EXPECT_TRUE(is_known_language(L::Haskell));
  EXPECT_FALSE(is_known_language(static_cast<L>(255)));
}

}  // namespace
}  // namespace quarn_search
