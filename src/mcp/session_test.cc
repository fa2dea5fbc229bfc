/*
 * Drives a Session through its public calls and checks what the caller gets back and, in many
 * tests, the exact JSON lines the other side received. Nearly every session runs against a fixture
 * child over StdioTransport, told by flags or a script how to behave; two tests use an in-memory
 * transport whose sends they decide themselves. Ids run in one sequence per session and initialize
 * takes 1, so the order of calls fixes the expected lines. In a plain record, indexes 0 and 1 hold
 * the handshake and the first request after it sits at index 2 with id 2.
 */
#include "mcp/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "mcp/fixture_testing.h"
#include "mcp/stdio_transport.h"
#include "mcp/transport_testing.h"
#include "version/version.h"

namespace tavrik::mcp {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FixtureCommand;
using testing::RecordedLines;
using testing::ScratchDir;

// These values come back in InitializeLine(), so the two must change together. The empty
// websiteUrl has no member in that line.
schema::Implementation Client() {
  return {.name = "orvane-aide",
          .title = "Orvane AI Assistant",
          .version = std::string(version::Version),
          .websiteUrl = ""};
}

// `limit` bounds the opening alone: the context is local to this function, and the session
// returned goes on without it.
Result<std::shared_ptr<Session>> OpenFixture(std::vector<std::string> flags,
                                             logging::Logger* logger = nullptr,
                                             Clock::duration limit = 30s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return Session::Open(ctx, std::make_unique<StdioTransport>(FixtureCommand(std::move(flags)), 1s),
                       Client(), logger);
}

// Each call gets a context of its own, so a short `limit` that runs out here does not shorten the
// next call on the same session.
Result<schema::CallToolResult> Call(Session& s, std::string_view tool, std::string_view args,
                                    Clock::duration limit = 30s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  return s.CallTool(ctx, tool, args);
}

// The text of a result's only item, or the error's text.
std::string Text(const Result<schema::CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  // A wrong number of items turns into a readable text, "items: 0" for an empty content, so a
  // comparison shows what came instead; content[0] is read only when it is there.
  if (r->content.size() != 1) return "items: " + std::to_string(r->content.size());
  return r->content[0].text;
}

// Compared byte for byte with the recorded line, so the order of members counts too: capabilities,
// then clientInfo, then protocolVersion. The version is spliced in, which keeps the tests valid
// when it changes.
std::string InitializeLine() {
  return StrCat(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"roots":{"listChanged":true}},)",
      R"("clientInfo":{"name":"orvane-aide","title":"Orvane AI Assistant","version":")",
      version::Version, R"("},"protocolVersion":"2025-11-25"}})");
}
// A notification carries no id and uses none up, which is why the first call after the handshake
// has id 2 and not 3.
const std::string kInitializedLine =
    R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})";

TEST(Session, HandshakeThenFirstCallHasID2WithEmptyArguments) {
  ScratchDir dir;
  auto s = OpenFixture(
      {"--record", dir.File("rec"), "--server-title", "Fixture", "--instructions", "Be brief."});
  ASSERT_TRUE(s) << s.error().message();
  const schema::InitializeResult& init = (*s)->InitializeResult();
  EXPECT_EQ(init.protocolVersion, "2025-11-25");
  ASSERT_TRUE(init.serverInfo);
  EXPECT_EQ(init.serverInfo->name, "fixture");
  EXPECT_EQ(init.serverInfo->title, "Fixture");
  EXPECT_EQ(init.serverInfo->version, "1.0.0");
  EXPECT_EQ(init.instructions, "Be brief.");

  // The echo tool returns the arguments it received, so "{}" here shows what the empty text became
  // on its way.
  EXPECT_EQ(Text(Call(**s, "echo", "")), "{}");
  // The lambda keeps the timeout context to this one request.
  auto page = [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    return (*s)->ListTools(ctx, "");
  }();
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->tools.front()->name, "echo");
  EXPECT_TRUE((*s)->Close());

  // The whole record is compared, so a message too many fails the test as surely as a missing one.
  // The empty cursor of ListTools leaves no "cursor" member in params.
  EXPECT_EQ(
      RecordedLines(dir.File("rec")),
      (std::vector<std::string>{
          InitializeLine(),
          kInitializedLine,
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
          R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})",
      }));
}

TEST(Session, AcceptedRevisions) {
  struct Case {
    std::string version;
    std::string error;  // empty: accepted
  };
  // The offer is the same in each case, as the InitializeLine() check below shows for the refused
  // ones; what varies is the server's answer. Older listed revisions are taken, while an unknown
  // later one and an empty one are refused with the text quoted.
  const Case cases[] = {
      {"2025-11-25", ""},
      {"2025-06-18", ""},
      {"2025-03-26", ""},
      {"2024-11-05", ""},
      {"2099-01-01", "unsupported protocol version: \"2099-01-01\""},
      {"", "unsupported protocol version: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ScratchDir dir;
    auto s = OpenFixture({"--protocol-version", c.version, "--record", dir.File("rec"),
                          "--pid-file", dir.File("pid")});
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*s)->InitializeResult().protocolVersion, c.version);
      EXPECT_TRUE((*s)->Close());
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    // The child was stopped (and reaped) before Open returned.
    EXPECT_FALSE(testing::Alive(testing::ReadPid(dir.File("pid"))));
    // Refusal comes before notifications/initialized, so initialize is the one line the server
    // ever got.
    EXPECT_EQ(RecordedLines(dir.File("rec")), std::vector<std::string>{InitializeLine()});
  }
}

TEST(Session, ArgumentsTravelCompactOnOneLine) {
  struct Case {
    const char* name;
    std::string args;
    std::string wire;  // the arguments as the server received them
  };
  // Blanks between tokens go, since a raw line break would split a message on a transport that
  // frames by lines. The rest stays as written: 2.50 keeps its last zero and "b" stays ahead of
  // "a", which parsing and printing again might not preserve.
  const Case cases[] = {
      {"empty", "", "{}"},
      {"blank", " \r\n\t", "{}"},
      {"member order kept", R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {"pretty printed", "\n{\n  \"b\": 1,\n  \"a\": [1, 2.50, {\"c\" : null}]\n}\n",
       R"({"b":1,"a":[1,2.50,{"c":null}]})"},
      {"blanks inside strings kept", R"({ "s" : "a b\n\"c d\"" })", R"({"s":"a b\n\"c d\""})"},
  };
  ScratchDir dir;
  auto s = OpenFixture({"--record", dir.File("rec")});
  ASSERT_TRUE(s) << s.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Call(**s, "echo", c.args));
  }
  // The text {"a": is five bytes long and stops where a value must follow, hence offset 5, the end
  // of the input.
  auto bad = Call(**s, "echo", "{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "calling \"tools/call\": invalid arguments: incomplete JSON at offset 5");
  EXPECT_TRUE((*s)->Close());

  std::vector<std::string> lines = RecordedLines(dir.File("rec"));
  // Two handshake lines and one line per case: the call with incomplete arguments was refused
  // before anything was sent.
  ASSERT_EQ(lines.size(), 2 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[2 + i], StrCat(R"({"jsonrpc":"2.0","id":)", i + 2,
                                   R"(,"method":"tools/call","params":{"name":"echo","arguments":)",
                                   cases[i].wire, "}}"));
  }
}

TEST(Session, DeadlineSendsCancelledAndTheSessionGoesOn) {
  ScratchDir dir;
  CapturedLog log;
  auto s = OpenFixture({"--record", dir.File("rec")}, log.logger());
  ASSERT_TRUE(s) << s.error().message();

  // The tool would sleep for a minute, so the 200ms deadline is what ends this call.
  auto r = Call(**s, "sleep", R"({"ms":60000})", 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));

  EXPECT_EQ(Text(Call(**s, "echo", R"({"after":true})")), R"({"after":true})");
  EXPECT_TRUE((*s)->Close());
  std::vector<std::string> lines = RecordedLines(dir.File("rec"));
  // In order: initialize, initialized, the sleep call (id 2), its cancellation, the echo call (id
  // 3). The notice is written before the next call's line, and it names the abandoned request in
  // requestId while having no id itself.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[3],
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"context deadline exceeded"}})");
  EXPECT_EQ(
      lines[4],
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"after":true}}})");
  // A call that runs out of time is no protocol fault, so nothing is reported to the logger.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(Session, CancelSendsItsReasonAndALateResponseIsDropped) {
  ScratchDir dir;
  std::string script = dir.File("script.json");
  {
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before the child is started to read it.
    std::ofstream(script) << R"({"tools":[{"name":"stubborn","delay_ms":400,"ignore_cancel":true,
                                            "text":"late"}]})";
  }
  CapturedLog log;
  auto s = OpenFixture({"--script", script, "--record", dir.File("rec")}, log.logger());
  ASSERT_TRUE(s) << s.error().message();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Shared: the task may still be inside TrySend when this test goes on.
  auto done = std::make_shared<Channel<Result<schema::CallToolResult>>>(1);
  // CallTool blocks its thread, so it runs in a task while this one cancels. The task holds its
  // own reference to the session and its own copy of the context.
  Go([session = *s, done, ctx = ctx] {
    (void)done->TrySend(session->CallTool(ctx, "stubborn", ""));
  });
  // Cancelling earlier could end the call before its request was written, and then there would be
  // no notice to check.
  ASSERT_TRUE(testing::WaitForRecorded(dir.File("rec"), R"("name":"stubborn")"));
  cancel();
  auto r = done->Recv();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "context canceled");
  EXPECT_TRUE(Is(r->error(), kCanceled));

  // Outlasts the stubborn tool, whose late answer (id 2) must not be taken
  // for this call's (id 3).
  EXPECT_EQ(Text(Call(**s, "sleep", R"({"ms":800})")), "slept");
  EXPECT_TRUE((*s)->Close());
  std::vector<std::string> lines = RecordedLines(dir.File("rec"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[3],
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"context canceled"}})");
  // The tool answers about 400ms after its start and ignores the cancellation, so its answer for
  // id 2 arrives while the 800ms sleep is pending. It finds nobody waiting and is dropped without
  // a warning.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(Session, AnswersServerRequestsAndGoesOn) {
  struct Case {
    std::string method;
    std::string answer;  // the whole response, as the server received it
  };
  // The fixture numbers its requests srv-1, srv-2 and so on, so the order of the cases fixes the
  // ids. They are strings, unlike the session's own numbers, and must be returned exactly as they
  // came.
  const Case cases[] = {
      {"sampling/createMessage",
       R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-31001,"message":"client does not support CreateMessage"}})"},
      {"ping", R"({"jsonrpc":"2.0","id":"srv-2","result":{}})"},
      {"roots/list", R"({"jsonrpc":"2.0","id":"srv-3","result":{"roots":[]}})"},
      {"elicitation/create",
       R"({"jsonrpc":"2.0","id":"srv-4","error":{"code":-32602,"message":"client does not support elicitation"}})"},
      {"resources/odd",
       R"({"jsonrpc":"2.0","id":"srv-5","error":{"code":-32601,"message":"method not found: \"resources/odd\""}})"},
  };
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The tool sends the given request to the client and returns the answer it received as its
    // text. The session thus has to answer while its own call is still outstanding; if it held the
    // answer back until the call ended, both sides would wait.
    EXPECT_EQ(Text(Call(**s, "server_request", StrCat(R"({"method":")", c.method, R"("})"))),
              c.answer);
  }
  EXPECT_EQ(Text(Call(**s, "echo", R"({"still":"here"})")), R"({"still":"here"})");
  EXPECT_TRUE((*s)->Close());
}

TEST(Session, SamplingRightAfterTheHandshakeIsRefused) {
  ScratchDir dir;
  auto s = OpenFixture({"--record", dir.File("rec"), "--request-after-initialized",
                        "sampling/createMessage={\"messages\":[]}"});
  ASSERT_TRUE(s) << s.error().message();
  // Waiting for the refusal fixes the order of the record. Without it the echo call could be
  // written first, and index 2 below would hold the wrong line.
  ASSERT_TRUE(testing::WaitForRecorded(dir.File("rec"), "-31001"));
  EXPECT_EQ(Text(Call(**s, "echo", "")), "{}");
  EXPECT_TRUE((*s)->Close());
  EXPECT_EQ(
      RecordedLines(dir.File("rec"))[2],
      R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-31001,"message":"client does not support CreateMessage"}})");
}

TEST(Session, ServerErrorsAndNotifications) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  // An error response fails the call with the server's message behind the method name; the code
  // does not appear in the text.
  auto failed = Call(**s, "fail", R"({"code":-32001,"message":"disk on fire"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "calling \"tools/call\": disk on fire");

  auto unknown = Call(**s, "nosuch", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "calling \"tools/call\": unknown tool 'nosuch'");

  // A tool that reports its own failure still gives a successful result: the caller has to look at
  // isError, because the Result itself holds a value.
  auto tool_error = Call(**s, "error_result", R"({"text":"bad input"})");
  ASSERT_TRUE(tool_error) << tool_error.error().message();
  EXPECT_TRUE(tool_error->isError);
  EXPECT_EQ(Text(tool_error), "bad input");

  // Notifications of every sort are ignored, also one cancelling nothing.
  for (const char* method : {"notifications/message", "notifications/tools/list_changed",
                             "notifications/progress", "notifications/cancelled"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Text(Call(**s, "notify",
                        StrCat(R"({"method":")", method, R"(","params":{"requestId":99}})"))),
              "ok");
  }
  EXPECT_TRUE((*s)->Close());
}

TEST(Session, EveryContentKindAndStructuredContent) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  auto r = Call(**s, "content", "");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 7u);
  std::vector<std::string> kinds;
  for (const auto& c : r->content) kinds.push_back(c.type);
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "image", "audio", "resource_link", "resource",
                                             "tool_use", "tool_result"}));
  // Binary data arrives decoded from base64, as raw bytes. The \x89 escape ends at the P, which is
  // no hex digit.
  EXPECT_EQ(r->content[1].data, "\x89PNG\r\n\x1a\n");
  // The length is given because the text starts with a zero byte; built from the bare literal, the
  // string would be empty.
  EXPECT_EQ(r->content[4].resource->blob, std::string("\0\1\2", 3));
  ASSERT_TRUE(r->structuredContent);
  EXPECT_TRUE(r->structuredContent->is_object());

  // One item that cannot be decoded fails the whole call, and the error names the item, the field
  // and the byte: '%' is outside the base64 alphabet, so decoding stops at byte 0.
  auto bad = Call(**s, "raw_result", R"({"result":{"content":[{"type":"image","data":"%%"}]}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "calling \"tools/call\": content[0]: field \"data\": illegal base64 data at input "
            "byte 0");
  EXPECT_TRUE((*s)->Close());
}

TEST(Session, ToolsListPagesAndCursors) {
  ScratchDir dir;
  auto s =
      OpenFixture({"--tools-pages", "3", "--tools-page-error", "3", "--record", dir.File("rec")});
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  // The caller does the paging here: each nextCursor is passed back unchanged to get the following
  // page. The fixture fails the third request, after two pages have been delivered intact.
  auto first = (*s)->ListTools(ctx, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->nextCursor, "page-2");
  auto second = (*s)->ListTools(ctx, first->nextCursor);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->nextCursor, "page-3");
  auto third = (*s)->ListTools(ctx, second->nextCursor);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "calling \"tools/list\": page 3 failed");
  EXPECT_TRUE((*s)->Close());
  std::vector<std::string> lines = RecordedLines(dir.File("rec"));
  // Two handshake lines and three page requests with ids 2, 3 and 4, the failed one included.
  // Index 3 is thus the second page's request.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3],
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"page-2"}})");
}

// ListAllTools asks for each next page as the one before arrives, and still
// hands the pages on in order and ends at the first failure.
TEST(Session, ListAllToolsHandsOnEveryPageInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> want_cursors;  // of the pages handed on
    std::string want_err;
  };
  // A page is known by the cursor it carries for the one after it, so the last page shows up as
  // "". When the third page fails, the two before it have been handed on and the error comes at
  // the end.
  const Case cases[] = {
      {"three pages", {"--tools-pages", "3"}, {"page-2", "page-3", ""}, ""},
      {"the third fails",
       {"--tools-pages", "3", "--tools-page-error", "3"},
       {"page-2", "page-3"},
       "calling \"tools/list\": page 3 failed"},
      {"one page", {}, {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OpenFixture(c.flags);
    ASSERT_TRUE(s) << s.error().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    std::vector<std::string> cursors;
    size_t tools = 0;
    // The pages are handed over on the calling thread, so the lambda may change these locals
    // without a lock.
    Status listed = (*s)->ListAllTools(ctx, [&](schema::ToolsPage page) -> Status {
      cursors.push_back(page.nextCursor);
      tools += page.tools.size();
      return {};
    });
    EXPECT_EQ(cursors, c.want_cursors);
    if (c.want_err.empty()) {
      EXPECT_TRUE(listed) << listed.error().message();
      // As many tools as page by page.
      size_t oneByOne = 0;
      std::string cursor;
      // An empty cursor both asks for the first page and marks the last one, so the test has to
      // come after the request; checked beforehand, the loop would not run at all.
      do {
        auto page = (*s)->ListTools(ctx, cursor);
        ASSERT_TRUE(page) << page.error().message();
        oneByOne += page->tools.size();
        cursor = page->nextCursor;
      } while (!cursor.empty());
      EXPECT_GT(tools, 0u);
      EXPECT_EQ(tools, oneByOne);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), c.want_err);
    }
    EXPECT_TRUE((*s)->Close());
  }

  // A failure of the taker ends the listing with that failure.
  auto s = OpenFixture({"--tools-pages", "3"});
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  int pages = 0;
  // The count stays at 1 even if the second page was already requested when the taker failed: a
  // page that arrives afterwards is not handed on.
  Status stopped = (*s)->ListAllTools(ctx, [&](schema::ToolsPage) -> Status {
    pages++;
    return Fail("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(pages, 1);
  // The session is still good for the next request.
  auto again = (*s)->ListTools(ctx, "");
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*s)->Close());

  // Dropped at once after a listing that stopped with the next page asked
  // for: the late page neither keeps the session alive nor ends it from its
  // reader.
  for (int i = 0; i < 10; i++) {
    auto dropped = OpenFixture({"--tools-pages", "3"});
    ASSERT_TRUE(dropped) << dropped.error().message();
    Status st =
        (*dropped)->ListAllTools(ctx, [](schema::ToolsPage) { return Status(Fail("stop")); });
    EXPECT_FALSE(st);
    // Lets go of the session without calling Close, so its destruction has to do the stopping
    // while a page may still be on its way. Repeating this ten times gives the page and the drop a
    // chance to meet in different orders.
    dropped->reset();
  }
}

TEST(Session, NullToolEntriesAreKept) {
  ScratchDir dir;
  // The built-in tools are switched off so that the page holds just these two entries.
  std::string script = dir.File("script.json");
  { std::ofstream(script) << R"({"no_builtin_tools":true,"tools":[{"name":"a"},null]})"; }
  auto s = OpenFixture({"--script", script});
  ASSERT_TRUE(s) << s.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  auto page = (*s)->ListTools(ctx, "");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->tools.size(), 2u);
  EXPECT_EQ(page->tools[0]->name, "a");
  // A null entry keeps its place in the list as an empty pointer, so code that walks the tools
  // must test each one before using it.
  EXPECT_FALSE(page->tools[1]);
  EXPECT_TRUE((*s)->Close());
}

TEST(Session, FiftyConcurrentCallsEachGetTheirOwnResult) {
  ScratchDir dir;
  auto s = OpenFixture({"--record", dir.File("rec")});
  ASSERT_TRUE(s) << s.error().message();
  constexpr int kCalls = 50;
  std::vector<std::string> got(kCalls);
  {
    // The results are read without a lock after this block, which relies on the group having
    // waited for its tasks by the end of the scope.
    TaskGroup group;
    for (int i = 0; i < kCalls; i++) {
      group.Go([&, i] {
        // Odd calls wait a little, so that answers come back out of order.
        std::string args =
            i % 2 == 1 ? StrCat(R"({"ms":)", (kCalls - i) * 4, "}") : StrCat(R"({"i":)", i, "}");
        // Each task writes its own slot of a vector that is already at full size, so the writes
        // need no lock. The sleeps shrink as i grows: call 1 waits (50 - 1) * 4 = 196ms and call
        // 49 only 4ms.
        got[i] = Text(Call(**s, i % 2 == 1 ? "sleep" : "echo", args));
      });
    }
  }
  for (int i = 0; i < kCalls; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], i % 2 == 1 ? "slept" : StrCat(R"({"i":)", i, "}"));
  }
  EXPECT_TRUE((*s)->Close());
  std::set<std::string> ids;
  // Cuts out the text from "id": up to the next comma, for example "id":7, and skips lines without
  // an id, such as the initialized notification. A number used twice would collapse in the set and
  // leave the count short of 51.
  for (const std::string& line : RecordedLines(dir.File("rec"))) {
    auto at = line.find(R"("id":)");
    if (at != std::string::npos) ids.insert(line.substr(at, line.find(',', at) - at));
  }
  EXPECT_EQ(ids.size(), kCalls + 1u);  // initialize and every call, no id twice
}

TEST(Session, ChildThatExitsFailsTheSession) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  // The child exits instead of answering, so the pending call is ended by the end of the stream,
  // which becomes the cause in its error.
  auto during = Call(**s, "exit", R"({"code":5})");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(),
            "connection closed: calling \"tools/call\": client is closing: EOF");
  EXPECT_TRUE(Is(during.error(), kConnectionClosed));
  // The cause is kept: requests made after the end fail with the same text, under their own method
  // name.
  auto later = Call(**s, "echo", "");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(),
            "connection closed: calling \"tools/call\": client is closing: EOF");
  auto list = [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    return (*s)->ListTools(ctx, "");
  }();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "connection closed: calling \"tools/list\": client is closing: EOF");
  // How the child ended is told by Close alone: the calls above saw just EOF, and the 5 passed to
  // the exit tool comes out here.
  auto closed = (*s)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "exit status 5");
}

TEST(Session, RequestsAfterCloseFailAtOnce) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());  // again: the same result
  auto r = Call(**s, "echo", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kConnectionClosed));
  // Only the start of the text is checked, leaving the cause after it open. With position 0, rfind
  // can match nowhere but at the beginning.
  EXPECT_EQ(
      r.error().message().rfind("connection closed: calling \"tools/call\": client is closing", 0),
      0u)
      << r.error().message();
}

TEST(SessionOpen, Failures) {
  {
    SCOPED_TRACE("program not found");
    auto s =
        Session::Open(Context::Background(),
                      std::make_unique<StdioTransport>(Command{.program = "nosuch-xyz-server"}, 1s),
                      Client(), nullptr);
    ASSERT_FALSE(s);
    // A start error is returned as the transport gave it, without a "calling" prefix, because no
    // request had been made yet.
    EXPECT_EQ(s.error().message(),
              "exec: \"nosuch-xyz-server\": executable file not found in $PATH");
  }
  {
    SCOPED_TRACE("initialize answered with an error");
    auto s = OpenFixture({"--initialize-error", "-32603:not today"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "calling \"initialize\": not today");
  }
  {
    SCOPED_TRACE("child that prints a log line first");
    auto s = OpenFixture({"--stdout-noise", "Starting up..."});
    ASSERT_FALSE(s);
    // The first byte of "Starting up..." cannot begin a JSON value. That breaks the stream as a
    // whole and not one request, so the error is a closed connection with the parse failure as its
    // cause.
    EXPECT_EQ(s.error().message(),
              "connection closed: calling \"initialize\": client is closing: invalid character "
              "'S' looking for beginning of value");
  }
  {
    SCOPED_TRACE("already ended context starts nothing");
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    ScratchDir dir;
    auto s = Session::Open(
        ctx, std::make_unique<StdioTransport>(FixtureCommand({"--pid-file", dir.File("pid")}), 1s),
        Client(), nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "context canceled");
    // The child would have written its pid file on starting, so the missing file shows that no
    // process was launched.
    EXPECT_FALSE(std::filesystem::exists(dir.File("pid")));
  }
}

// The handshake may not be cancelled on the wire: the opening just fails and
// stops the child.
TEST(SessionOpen, DeadlineDuringTheHandshakeStopsTheChildWithoutACancelNotice) {
  ScratchDir dir;
  // The 300ms must also cover the start of the child, since both of its files are read afterwards.
  auto s = OpenFixture(
      {"--no-initialize-response", "--record", dir.File("rec"), "--pid-file", dir.File("pid")},
      nullptr, 300ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(s.error(), kDeadlineExceeded));
  // Checked without waiting: Open has to have stopped the child by the time it returns its error,
  // as the caller gets no session to close.
  EXPECT_FALSE(testing::Alive(testing::ReadPid(dir.File("pid"))));
  EXPECT_EQ(RecordedLines(dir.File("rec")), std::vector<std::string>{InitializeLine()});
}

// A transport in memory: records what is sent, answers initialize, and
// lets a test decide how every other send ends.
class FakeTransport final : public testing::SelfAnsweringTransport {
 public:
  using SendHook = std::function<Status(const Context&, const Message&)>;
  explicit FakeTransport(SendHook hook) : hook_(std::move(hook)) {}

  Status Send(const Context& ctx, const Message& m) override {
    {
      // The lock covers the append alone, because the hook may block until the context ends and
      // neither sent() nor another send should wait for that. Recording comes first, so a send
      // that then fails is listed as well.
      std::lock_guard lock(mu_);
      sent_.emplace_back(m.json);
    }
    if (m.method == "initialize") {
      AnswerInitialize();
      return {};
    }
    // Notifications succeed without reaching the hook; otherwise the handshake would hang or fail
    // in it, and so would the cancellation notice that a test wants to see recorded.
    if (m.kind != Message::Kind::kRequest) return {};
    return hook_(ctx, m);
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  SendHook hook_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(Session, ContextEndingDuringASendCancelsOnlyWhatMayHaveLeft) {
  struct Case {
    const char* name;
    std::function<Error(const Error&)> send_error;  // from the context's error
    bool notice;
  };
  // A send that returns the context's error as it is says that the request did not leave, so there
  // is nothing to cancel. An error wrapped around it leaves that open, and the server is told to
  // be sure.
  const Case cases[] = {
      {"bare context error: nothing left", [](const Error& e) { return e; }, false},
      {"wrapped by the transport: it may have left",
       [](const Error& e) { return Error::Wrap(e, "Post \"http://127.0.0.1:1/mcp\""); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session takes ownership of the transport, so this pointer is good only as long as the
    // session lives. The hook holds the request until its 100ms deadline has passed, and only then
    // does ctx.Err() have an error to dereference.
    auto* fake = new FakeTransport([&](const Context& ctx, const Message&) -> Status {
      ctx.Wait();
      return Fail(c.send_error(*ctx.Err()));
    });
    auto s =
        Session::Open(Context::Background(), std::unique_ptr<Transport>(fake), Client(), nullptr);
    ASSERT_TRUE(s) << s.error().message();
    auto r = Call(**s, "slow", "", 100ms);
    ASSERT_FALSE(r);
    // The same text in both cases: the transport's wrapping decides about the notice but does not
    // reach the caller.
    EXPECT_EQ(r.error().message(), "context deadline exceeded");
    std::vector<std::string> want = {
        kInitializedLine,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow","arguments":{}}})"};
    if (c.notice) {
      want.push_back(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"context deadline exceeded"}})");
    }
    std::vector<std::string> sent = fake->sent();
    sent.erase(sent.begin());  // initialize
    EXPECT_EQ(sent, want);
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(Session, FailedSendOtherwiseIsCallingError) {
  // This failure has nothing to do with the context or the connection, so it ends the one call
  // with a "calling" error instead of closing the session.
  auto* fake = new FakeTransport([](const Context&, const Message&) -> Status {
    return Fail("sending \"tools/call\": rejected by transport: 503 Service Unavailable");
  });
  auto s =
      Session::Open(Context::Background(), std::unique_ptr<Transport>(fake), Client(), nullptr);
  ASSERT_TRUE(s) << s.error().message();
  for (int i = 0; i < 2; i++) {  // the session stays usable
    auto r = Call(**s, "x", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "calling \"tools/call\": sending \"tools/call\": rejected by transport: 503 Service "
              "Unavailable");
  }
  EXPECT_TRUE((*s)->Close());
}

TEST(Session, LargeResultArrivesWhole) {
  auto s = OpenFixture({});
  ASSERT_TRUE(s) << s.error().message();
  // 52,428,800 bytes, delivered as a single text item; the call gets 120s in place of the usual
  // 30s.
  constexpr size_t kSize = 50 << 20;
  auto r = Call(**s, "big", StrCat(R"({"size":)", kSize, "}"), 120s);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text.size(), kSize);
  // The size shows that no byte was lost or added, and this that none was changed. The echo that
  // follows shows that the reader found the end of the long message and is in step for the next.
  EXPECT_EQ(r->content[0].text.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(Text(Call(**s, "echo", "")), "{}");
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace tavrik::mcp
