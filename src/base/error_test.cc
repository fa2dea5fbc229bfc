/*
 * Checks how error texts are composed and how a sentinel is found again beneath its wrappers. The
 * two sentinels share one text, so a comparison by text instead of address would fail here. The
 * sentinels are passed straight to Wrap and WithCause, which relies on their implicit conversion
 * to Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavrik {
namespace {

const Sentinel kNotFound{"not found"};
const Sentinel kOther{"not found"};  // Same text, different identity.

TEST(Error, WrapPrependsAndKeepsCause) {
  Error base(kNotFound);
  Error once = Error::Wrap(base, "connect");
  Error twice = Error::Wrap(once, "server \"a\"");
  EXPECT_EQ(base.message(), "not found");
  EXPECT_EQ(once.message(), "connect: not found");
  EXPECT_EQ(twice.message(), "server \"a\": connect: not found");
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->message(), "connect: not found");
  ASSERT_NE(twice.cause()->cause(), nullptr);
  // The chain is three errors long: the outer wrap, the inner wrap, then the sentinel's own error,
  // which has no cause.
  EXPECT_EQ(twice.cause()->cause()->sentinel(), &kNotFound);
  EXPECT_EQ(twice.cause()->cause()->cause(), nullptr);
  // Only the error made from the sentinel carries it, not its wrappers.
  EXPECT_EQ(twice.sentinel(), nullptr);
}

TEST(Error, IsMatchesIdentityNotText) {
  struct Case {
    const char* name;
    Error err;
    bool is_not_found;
    bool is_other;
  };
  // The last row nests deepest: "z: x" is caused by "x", that by "y: not found", and that by the
  // error made from kOther.
  const Case cases[] = {
      {"sentinel itself", Error(kNotFound), true, false},
      {"wrapped three times",
       Error::Wrap(Error::Wrap(Error::Wrap(kNotFound, "a"), "b"), "c"), true, false},
      {"other sentinel with the same text", Error(kOther), false, true},
      {"plain error with the same text", Error("not found"), false, false},
      {"cause given explicitly", Error::WithCause("lookup failed", kNotFound), true, false},
      {"wrap of a cause given explicitly",
       Error::Wrap(Error::WithCause("x", Error::Wrap(kOther, "y")), "z"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, kNotFound), c.is_not_found);
    EXPECT_EQ(Is(c.err, kOther), c.is_other);
  }
}

TEST(Error, WithCauseKeepsItsOwnText) {
  Error cause = Error::Wrap(kNotFound, "open x.json");
  // The cause's "not found" appears nowhere in this message, yet Is must still reach it.
  Error err = Error::WithCause("read config file \"x.json\"", cause);
  EXPECT_EQ(err.message(), "read config file \"x.json\"");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "open x.json: not found");
  EXPECT_TRUE(Is(err, kNotFound));
}

TEST(Error, FailBuildsUnexpected) {
  // Literal text selects the std::string overload of Fail, since Error's constructor from a string
  // is explicit.
  Result<int> r = Fail("bad");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad");
  Status s = Fail(Error::Wrap(kNotFound, "get"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kNotFound));
}

}  // namespace
}  // namespace tavrik
