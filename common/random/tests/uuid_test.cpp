/*
 * Checks both text forms on a fixed value, then the layout and distinctness of 200 generated ids.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/random/uuid.h"

namespace common::random {
namespace {

TEST(UuidV4, VersionAndVariantBitsAndTextForms) {
  const Uuid fixed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  EXPECT_EQ(to_simple_hex(fixed), "0123456789ab4def8011223344556677");
  EXPECT_EQ(to_hyphenated(fixed), "01234567-89ab-4def-8011-223344556677");
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int k = 0; k < 200; ++k) {
    const auto id = uuid_v4();
    // Stops the test here on failure, since the next line reads the value.
    ASSERT_TRUE(id.has_value());
    const std::string text = to_hyphenated(*id);
    EXPECT_TRUE(std::regex_match(text, v4)) << text;
    seen.insert(text);
  }
  // The set drops repeats, so a size of 200 means that all ids differed.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace common::random
