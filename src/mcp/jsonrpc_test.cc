/*
 * Pins the exact bytes of outgoing messages, the white space removal of AppendCompact, and how
 * Decode sorts or refuses incoming values. Incoming cases start as literal text that MustParse
 * turns into a value, so they go through the real parser first. Error texts are compared in full,
 * so rewording one in the code means changing it here too.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik::mcp::jsonrpc {
namespace {

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. Bad
// input marks the test failed and yields null.
json::Value MustParse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : json::Value();
}

TEST(Messages, ExactText) {
  EXPECT_EQ(Request(7, "tools/list", "{}"),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
  EXPECT_EQ(Notification("notifications/initialized", "{}"),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(ResultResponse(MustParse(R"("a<b")"), "{}"),
            R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})");
  // The id lies above 2^53 and is odd, so a detour through double would change its last digit.
  EXPECT_EQ(
      ErrorResponse(MustParse("12345678901234567"), -32601, "method not found: \"x\""),
      R"({"jsonrpc":"2.0","id":12345678901234567,"error":{"code":-32601,"message":"method not found: \"x\""}})");
}

TEST(AppendCompact, RemovesOnlyInsignificantWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last case holds a string of one escaped backslash. A scan that took its closing quote for
  // an escaped one would run on into the next string and keep the space after the comma.
  const Case cases[] = {
      {"{}", "{}"},
      {" \n{ \"a\" :\t[ 1 , 2 ] }\r\n", R"({"a":[1,2]})"},
      {R"({"s":"  keep \" these  \\"})", R"({"s":"  keep \" these  \\"})"},
      {R"({"b":1e5,"b":true,"a":null})", R"({"b":1e5,"b":true,"a":null})"},
      {"[\"\\\\\", \" \"]", "[\"\\\\\",\" \"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The leading "x" shows that text is appended to what was there, and below that a failure
    // leaves it alone.
    std::string out = "x";
    ASSERT_TRUE(AppendCompact(out, c.in));
    EXPECT_EQ(out, "x" + c.want);
  }
  std::string out = "x";
  auto bad = AppendCompact(out, "{} {}");
  ASSERT_FALSE(bad);
  // The first object fills offsets 0 and 1 and the space is at 2, so the second value starts at 3.
  EXPECT_EQ(bad.error().message(), "extra data at offset 3");
  EXPECT_EQ(out, "x");
}

TEST(Decode, SortsMessages) {
  auto req = Decode(MustParse(R"({"jsonrpc":"2.0","id":"s1","method":"ping","params":{"a":1}})"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->kind, Incoming::Kind::kRequest);
  // IDText gives JSON text, so a string id keeps its quotes and "3" stays distinct from 3.
  EXPECT_EQ(IDText(req->id), R"("s1")");
  EXPECT_EQ(req->method, "ping");
  EXPECT_TRUE(req->params.is_object());

  auto note = Decode(MustParse(R"({"jsonrpc":"2.0","method":"notifications/progress"})"));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, Incoming::Kind::kNotification);

  auto ok = Decode(MustParse(R"({"jsonrpc":"2.0","id":3,"result":{"x":[1]}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, Incoming::Kind::kResponse);
  EXPECT_EQ(IntegerID(ok->id), 3);
  EXPECT_FALSE(ok->error);
  EXPECT_TRUE(ok->result.is_object());

  auto err =
      Decode(MustParse(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"no"}})"));
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->error);
  EXPECT_EQ(err->error->code, -32000);
  EXPECT_EQ(err->error->message, "no");

  // A server may spell an integer id as 2.0, which still matches request 2; a string of digits
  // never does.
  EXPECT_EQ(IntegerID(MustParse("2.0")), 2);
  EXPECT_EQ(IntegerID(MustParse("2.5")), std::nullopt);
  EXPECT_EQ(IntegerID(MustParse(R"("2")")), std::nullopt);
}

TEST(Decode, Faults) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The array fails because Decode takes single messages; DecodeAll is what unpacks batches. In
  // the last case the code is read before the message, so the missing message goes unreported.
  const Case cases[] = {
      {"[1]", "invalid message: array instead of an object"},
      {R"({"jsonrpc":"2.0"})", "invalid message: neither a method nor an id"},
      {R"({"method":5})", "invalid message: method is not a string"},
      {R"({"id":{},"method":"ping"})",
       "invalid message: request id is neither a number nor a string"},
      {R"({"id":1,"error":"bad"})", "invalid message: error is not an object"},
      {R"({"id":1,"error":{"code":"x"}})",
       "invalid message: error: cannot read string into field \"code\" of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Decode(MustParse(c.in));
    // Has to stop the test here, as a successful result has no error to read below.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrik::mcp::jsonrpc
