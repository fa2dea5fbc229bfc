/*
 * Checks the lookup against variables that the tests set and remove through the system's own
 * calls. The platform part supplies those calls and says whether names ignore letter case, so the
 * tests themselves are the same on both. The fixture clears the variables after each test, because
 * the environment belongs to the whole process.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "base/wide-win32.h"
#else
#include <stdlib.h>
#endif

#include <optional>
#include <string>

namespace tavrik {
namespace {

#ifdef _WIN32
constexpr bool kNamesIgnoreCase = true;
void SetEnv(const std::string& name, const std::string& value) {
  ASSERT_TRUE(SetEnvironmentVariableW(win32::Widen(name).c_str(), win32::Widen(value).c_str()));
}
void UnsetEnv(const std::string& name) {
  SetEnvironmentVariableW(win32::Widen(name).c_str(), nullptr);
}
#else
constexpr bool kNamesIgnoreCase = false;
void SetEnv(const std::string& name, const std::string& value) {
  ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
}
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }
#endif

class LookupProcessEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // SeesLaterChanges starts by expecting TAVRIK_ENV_TEST to be unset, so a name that a test sets
    // belongs in this list.
    for (const char* name : {"TAVRIK_ENV_TEST", "TAVRIK_ENV_EMPTY", "TAVRIK_ENV_LONG",
                             "TAVRIK_ENV_WIDE", "TAVRIK_ENV_EQ"}) {
      UnsetEnv(name);
    }
  }
};

TEST_F(LookupProcessEnvTest, Values) {
  // On Windows the first call offers 256 units and is told 5001, terminator included; the second
  // then returns 5000.
  const std::string long_value(5000, 'x');  // past any first guess of a buffer
  // The literal is split after \x9f because the e would otherwise be read as a further hex digit.
  const std::string wide_value = "gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
  SetEnv("TAVRIK_ENV_TEST", "value");
  SetEnv("TAVRIK_ENV_EMPTY", "");
  SetEnv("TAVRIK_ENV_LONG", long_value);
  SetEnv("TAVRIK_ENV_WIDE", wide_value);
  SetEnv("TAVRIK_ENV_EQ", "B=C");
  struct Case {
    const char* name;
    std::string lookup;
    std::optional<std::string> want;
  };
  // The length 17 is 15 characters, the NUL and the X; without it the string would end at the NUL
  // and name a variable that is set.
  const Case cases[] = {
      {"set", "TAVRIK_ENV_TEST", "value"},
      {"set to the empty text is found", "TAVRIK_ENV_EMPTY", ""},
      {"long value", "TAVRIK_ENV_LONG", long_value},
      {"UTF-8 value", "TAVRIK_ENV_WIDE", wide_value},
      {"value holding =", "TAVRIK_ENV_EQ", "B=C"},
      {"not set", "TAVRIK_ENV_UNSET", std::nullopt},
      {"empty name", "", std::nullopt},
      {"name holding = is no name", "TAVRIK_ENV_EQ=B", std::nullopt},
      {"name holding NUL is no name", std::string("TAVRIK_ENV_TEST\0X", 17), std::nullopt},
      {"other letter case", "tavrik_env_Test",
       kNamesIgnoreCase ? std::optional<std::string>("value") : std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupProcessEnv(c.lookup), c.want);
  }
}

TEST_F(LookupProcessEnvTest, SeesLaterChanges) {
  EXPECT_EQ(LookupProcessEnv("TAVRIK_ENV_TEST"), std::nullopt);
  SetEnv("TAVRIK_ENV_TEST", "one");
  EXPECT_EQ(LookupProcessEnv("TAVRIK_ENV_TEST"), "one");
  UnsetEnv("TAVRIK_ENV_TEST");
  EXPECT_EQ(LookupProcessEnv("TAVRIK_ENV_TEST"), std::nullopt);
}

}  // namespace
}  // namespace tavrik
