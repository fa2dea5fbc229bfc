// The Windows side of a stdio server's environment: the inherited names
// and their order. What the child finally sees (our variables found whatever
// their letter case, duplicates resolved without regard to it) is shown end
// to end in tests/win.
#include "mcpconn/transport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrik::mcpconn {
namespace {

TEST(StdioEnv, InheritsTheTwelveWindowsNamesInTheirOrder) {
  // An environment that has every name, and more, answering each with
  // its own name in lower case.
  std::vector<std::string> asked;
  auto everything = [&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    std::string value(name);
    for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return value;
  };
  const std::vector<std::string> want = {
      "APPDATA=appdata",
      "HOMEDRIVE=homedrive",
      "HOMEPATH=homepath",
      "LOCALAPPDATA=localappdata",
      "PATH=path",
      "PROCESSOR_ARCHITECTURE=processor_architecture",
      "SYSTEMDRIVE=systemdrive",
      "SYSTEMROOT=systemroot",
      "TEMP=temp",
      "USERNAME=username",
      "USERPROFILE=userprofile",
      "PROGRAMFILES=programfiles",
      "A=configured",
  };
  EXPECT_EQ(stdioEnv({{"A", "configured"}}, everything), want);
  // Only the twelve were looked up: HOME, TMP or PATHEXT never reach a
  // server unless configured.
  EXPECT_EQ(asked.size(), 12u);
}

}  // namespace
}  // namespace tavrik::mcpconn
