// Agreement with an established glob library (picomatch, run offline by oracle/generate_glob_corpus.mjs)
// on a generated corpus of the common pattern forms.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "quarn/core/index/glob_match.h"

using namespace quarn_search;

TEST(GlobOracle, AgreesWithPicomatchOnCommonForms) {
  std::ifstream in(std::string(QUARN_INDEX_TEST_DATA) + "/glob_corpus.tsv");
  ASSERT_TRUE(in) << "missing corpus";
  std::map<std::string, std::optional<GlobPattern>> compiled;
  std::string line;
  std::size_t rows = 0, matches = 0, disagreements = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string pattern, path, expected;
    std::getline(fields, pattern, '\t');
    std::getline(fields, path, '\t');
    std::getline(fields, expected, '\t');
    auto it = compiled.find(pattern);
    if (it == compiled.end()) it = compiled.emplace(pattern, glob::compile_glob(pattern)).first;
    ASSERT_TRUE(it->second.has_value()) << pattern;
    const bool ours = glob::match_one(*it->second, path);
    ++rows;
    matches += ours;
    if (ours != (expected == "1")) {
      ++disagreements;
      ADD_FAILURE() << "pattern " << pattern << " path " << path << " oracle " << expected;
    }
  }
  EXPECT_GT(rows, 10000u);
  EXPECT_GT(matches, 500u);  // the corpus exercises matches, not just misses
  EXPECT_EQ(disagreements, 0u);
}
