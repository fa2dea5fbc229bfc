/*
 * Checks where qualified names split, which names are refused, and that a joined name splits back
 * into its parts.
 */
#include "protocol/route.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik::protocol {
namespace {

TEST(SplitQualified, SplitsAtTheFirstSeparator) {
  struct Case {
    const char* name;
    bool ok;
    const char* server;
    const char* tool;
  };
  // The refused names lack a server, a tool, both, or the double underscore itself.
  const Case cases[] = {
      {"github__create_issue", true, "github", "create_issue"},
      {"a__b__c", true, "a", "b__c"},
      {"a___b", true, "a", "_b"},
      {"a_b__c", true, "a_b", "c"},
      {"__x", false, "", ""},
      {"x__", false, "", ""},
      {"__", false, "", ""},
      {"plain", false, "", ""},
      {"a_b", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitQualified(c.name);
    // Fatal, since reading through an empty optional below would be undefined.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->server, c.server);
    EXPECT_EQ(got->tool, c.tool);
  }
}

TEST(JoinQualified, JoinsAndSplitsBack) {
  // The tool part holds "__" itself, so the round trip works only if the first separator wins.
  std::string joined = JoinQualified("files", "read__all");
  EXPECT_EQ(joined, "files__read__all");
  auto back = SplitQualified(joined);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->server, "files");
  EXPECT_EQ(back->tool, "read__all");
}

}  // namespace
}  // namespace tavrik::protocol
