// The tools command run as its callers run it: every configured server
// listed at once, the tools converted, sorted and de-duplicated, one document
// on standard output, and each server's trouble as one diagnostic line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace tavrik::testing {
namespace {

// The hints of a tool without annotations.
constexpr std::string_view kDefaultHints =
    R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})";

// One element of the openai document. `description` is written as given, so
// the caller spells out the escapes it expects.
std::string Fn(std::string_view name, std::string_view description, std::string_view parameters) {
  // Plain concatenation with nothing escaped or reordered, so a comparison pins the member order
  // and every byte. The last "}}" closes the function object and then the element around it, which
  // FullFn relies on.
  return std::string(R"({"type":"function","function":{"name":")") + std::string(name) +
         R"(","description":")" + std::string(description) + R"(","parameters":)" +
         std::string(parameters) + "}}";
}

// One element of the full document: the function and its "mcp" member.
std::string FullFn(std::string_view name, std::string_view description, std::string_view parameters,
                   std::string_view mcp) {
  std::string fn = Fn(name, description, parameters);
  // Removes only the outer brace, so that "mcp" lands beside "function" and not inside it: an
  // ending of {}}} becomes {}},"mcp":...}.
  fn.pop_back();
  return fn + R"(,"mcp":)" + std::string(mcp) + "}";
}

// The "mcp" member of a tool with nothing but a name (no title, annotations,
// output schema or _meta).
std::string PlainMCP(std::string_view server, std::string_view tool) {
  // With no title to use, resolvedTitle is expected to repeat the tool's bare name, without the
  // server prefix. A tool with a title, annotations or an output schema needs its member spelled
  // out by the test instead.
  return R"({"server":")" + std::string(server) + R"(","tool":")" + std::string(tool) +
         R"(","resolvedTitle":")" + std::string(tool) + R"(","annotations":)" +
         std::string(kDefaultHints) + "}";
}

std::string Array(const std::vector<std::string>& items) {
  std::string out = "[";
  // The comma goes before every item but the first, so one item gives [x] and an empty list gives
  // []. No newline is added; callers that compare whole output append it after the array.
  for (size_t i = 0; i < items.size(); i++) out += (i > 0 ? "," : "") + items[i];
  return out + "]";
}

// Diagnostic lines of servers that are listed at once come in any order.
std::vector<std::string> SortedLines(std::string_view text) {
  // The sort is bytewise over whole lines, so an expected list compared with this result has to be
  // written in that same order.
  auto lines = SplitLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Each test describes its servers with Scripted or a literal config entry, hands them to Tools as
// name and entry pairs, and checks the status, output and diagnostics that come back. GoogleTest
// builds a new fixture object for every test, so neither the directory member nor the script
// counter carries over from one test to the next.
class ToolsCommand : public ::testing::Test {
 protected:
  // A fixture server that lists only the tools of `script` (JSON text of its
  // script file), with further command-line options.
  std::string Scripted(std::string_view script, std::vector<std::string> args = {}) {
    // The counter gives every script its own file, script0.json, then script1.json and so on. With
    // a fixed name, a second server in the same test would overwrite the script of the first
    // before either had been started.
    std::string path = dir_.Write("script" + std::to_string(scripts_++) + ".json", script);
    std::vector<std::string> all = {"--no-builtin-tools", "--script", path};
    // The caller's options follow the common ones, so they can add paging, recording or identity
    // settings to a scripted server.
    all.insert(all.end(), args.begin(), args.end());
    return FixtureServer(all);
  }

  Outcome Tools(const std::vector<std::pair<std::string, std::string>>& servers,
                std::string_view format = "") {
    // Every call rewrites the same mcp.json. That works because a test calls Tools one run after
    // another, and lets it compare two formats over the same servers.
    std::string cfg = dir_.Write("mcp.json", Config(servers));
    std::vector<std::string> args = {"tools", "--config", cfg};
    // An empty format leaves the option out altogether, which is how the tests reach the program's
    // default rather than naming it.
    if (!format.empty()) args.insert(args.end(), {"--format", std::string(format)});
    return RunTavrik(args);
  }

  // Holds the scripts and the config, and also the request record of the paging test.
  TempDir dir_;
  // Number of scripts written so far, which is also the number in the next script's file name.
  int scripts_ = 0;
};

// The script of a server with one tool, beside the server a case is about.
constexpr std::string_view kOneTool = R"({"tools":[{"name":"t","description":"up"}]})";

// One failing server must not cost the others their tools or change the exit status. The four
// cases fail at successively later points: starting the process, losing the connection before an
// answer, getting an error as the answer, and waiting until the time limit passes.
TEST_F(ToolsCommand, UnreachableServerIsReportedAndTheOthersListed) {
  struct Case {
    const char* name;
    std::string entry;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"command that does not exist", R"({"command":"/nonexistent/tavrik-no-such-server"})",
       R"(server "down": list tools: connect: fork/exec /nonexistent/tavrik-no-such-server: )"
       R"(no such file or directory)"},
      {"server that exits after reading initialize",
       "{\"command\":" + JSONString(Python()) +
           R"js(,"args":["-c","import sys; sys.stdin.readline()"]})js",
       R"(server "down": list tools: connect: connection closed: calling "initialize": )"
       R"(client is closing: EOF)"},
      {"initialize answered with an error", FixtureServer({"--initialize-error", "-32600:go away"}),
       R"(server "down": list tools: connect: calling "initialize": go away)"},
      {"initialize never answered within the server's time limit",
       FixtureServer({"--no-initialize-response"}, /*timeout_ms=*/300),
       R"(server "down": list tools: connect: context deadline exceeded)"},
  };
  // Written once and shared by all cases, since only the failing server differs between them.
  std::string up = Scripted(kOneTool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing server is named first in the config, so the other one is shown to be listed even
    // though it comes after a failure.
    Outcome r = Tools({{"down", c.entry}, {"up", up}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Array({Fn("up__t", "up", "{}")}) + "\n");
    // An exact match, so the healthy server must add no diagnostic of its own.
    EXPECT_EQ(r.err, c.diagnostic + "\n");
  }
}

// The status depends on whether any tool was listed, not on whether anything went wrong: two
// servers with empty lists give 1 with no diagnostics at all. Output stays wholly empty, without
// even an empty array or a newline.
TEST_F(ToolsCommand, NothingListedWritesNothingAndExitsWithOne) {
  const std::string missing = R"({"command":"/nonexistent/tavrik-no-such-server"})";
  // Starts after the server's name, so the same tail completes the expected line for both "a" and
  // "b".
  const std::string missing_diag =
      R"(: list tools: connect: fork/exec /nonexistent/tavrik-no-such-server: )"
      R"(no such file or directory)";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> servers;
    std::vector<std::string> diagnostics;  // sorted
  };
  // In the last case 1e400 is beyond the largest double, about 1.8e308, so it is reported as +Inf
  // and the only tool is lost. The server itself was reached, yet the result is the same as for an
  // unreachable one.
  const Case cases[] = {
      {"every server unreachable",
       {{"a", missing}, {"b", missing}},
       {R"(server "a")" + missing_diag, R"(server "b")" + missing_diag}},
      {"every tool list empty", {{"a", Scripted("{}")}, {"b", Scripted("{}")}}, {}},
      {"one unreachable, one empty",
       {{"a", missing}, {"b", Scripted("{}")}},
       {R"(server "a")" + missing_diag}},
      {"every tool fails conversion",
       {{"a",
         Scripted(R"({"raw_tools":["{\"name\":\"huge\",\"inputSchema\":{\"maximum\":1e400}}"]})")}},
       {R"(server "a": tool "huge": marshal input schema: unsupported value: +Inf)"}},
  };
  for (const auto& c : cases) {
    // The full format is run too because it has a servers object that could be written without any
    // tools; here it must stay silent as well.
    for (std::string format : {"openai", "full"}) {
      SCOPED_TRACE(std::string(c.name) + ", --format " + format);
      Outcome r = Tools(c.servers, format);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Both sides are in sorted order, since with two unreachable servers the line for "b" may be
      // written before the one for "a".
      EXPECT_EQ(SortedLines(r.err), c.diagnostics);
    }
  }
}

// A qualified name is the server, two underscores and the tool, so server "a_" with tool "b" gives
// "a___b". Sorting works on that whole string: "a_" comes after "a" as a server name, yet its tool
// is written before both tools of "a".
TEST_F(ToolsCommand, OrderIsByQualifiedNameWhateverTheConfigAndListingOrder) {
  // "a___b" sorts before "a__m" because "_" is below "m"; "ab__c" after
  // every "a_" name because "b" is above "_".
  Outcome r = Tools({
      {"b", Scripted(R"({"tools":[{"name":"a"}]})")},
      {"ab", Scripted(R"({"tools":[{"name":"c"}]})")},
      {"a", Scripted(R"({"tools":[{"name":"z"},{"name":"m"}]})")},
      {"a_", Scripted(R"({"tools":[{"name":"b"}]})")},
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Array({Fn("a___b", "", "{}"), Fn("a__m", "", "{}"), Fn("a__z", "", "{}"),
                          Fn("ab__c", "", "{}"), Fn("b__a", "", "{}")}) +
                       "\n");
}

// The separator does not keep names apart: "a_" + "__" + "x" and "a" + "__" + "_x" are both
// "a___x". The winner is chosen by server name order, which makes the result independent of the
// config order and of which server answers first.
TEST_F(ToolsCommand, DuplicateNameAcrossServersKeepsTheServerThatSortsFirst) {
  // Configured first, but "a_" sorts after "a": its tool is the one dropped.
  Outcome r = Tools({
      {"a_", Scripted(R"({"tools":[{"name":"x","description":"from a_"}]})")},
      {"a", Scripted(R"({"tools":[{"name":"_x","description":"from a"}]})")},
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Array({Fn("a___x", "from a", "{}")}) + "\n");
  // The position counts from 0 within the dropped tool's own server, and the line is charged to
  // that server while naming the one that kept the name.
  EXPECT_EQ(r.err,
            "server \"a_\": tool at position 0: duplicate qualified name \"a___x\" "
            "(already provided by server \"a\"), dropped\n");
}

// Within one server the listing order decides, not the sort: position 0 keeps "s__t" and the entry
// at position 2 is dropped. "u" between them is unaffected.
TEST_F(ToolsCommand, DuplicateNameWithinOneServerKeepsTheFirstListed) {
  Outcome r = Tools({{"s", Scripted(R"({"tools":[{"name":"t","description":"first"},
                                                 {"name":"u"},
                                                 {"name":"t","description":"second"}]})")}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Array({Fn("s__t", "first", "{}"), Fn("s__u", "", "{}")}) + "\n");
  EXPECT_EQ(r.err,
            "server \"s\": tool at position 2: duplicate qualified name \"s__t\" "
            "(already provided by server \"s\"), dropped\n");
}

// Names that differ only in bytes that are not UTF-8 are one name once
// written (each such byte becomes U+FFFD): they are sorted and de-duplicated
// as written, so that the document never lists one function name twice.
TEST_F(ToolsCommand, NamesAreSortedAndDeduplicatedAsWritten) {
  // The three UTF-8 bytes of U+FFFD, kept apart so that they can be joined to the expected names
  // below.
  const std::string fffd = "\xEF\xBF\xBD";
  // In the fixture's script, the escape of U+DCxx stands for the byte xx.
  std::string tools = Scripted(R"({"raw_tools":[
    "{\"name\":\"y\"}",
    "{\"name\":\"x\udcff\",\"description\":\"ff\"}",
    "{\"name\":\"x\udcfe\",\"description\":\"fe\"}",
    "{\"name\":\"x\ufffd\",\"description\":\"fffd\"}",
    "{\"name\":\"w\"}"
  ]})");
  Outcome r = Tools({{"s", tools}});
  EXPECT_EQ(r.status, 0);
  // Positions 1, 2 and 3 all come out as the same written name. The first of them wins, so the
  // description is "ff", although the byte fe would sort before ff if the raw names were compared.
  EXPECT_EQ(r.out, Array({Fn("s__w", "", "{}"), Fn("s__x" + fffd, "ff", "{}"),
                          Fn("s__y", "", "{}")}) +
                       "\n");
  // The diagnostics carry the replaced name too. There is a single server, so its lines come in
  // listing order and need no sorting before the comparison.
  EXPECT_EQ(r.err, "server \"s\": tool at position 2: duplicate qualified name \"s__x" + fffd +
                       "\" (already provided by server \"s\"), dropped\n"
                       "server \"s\": tool at position 3: duplicate qualified name \"s__x" +
                       fffd + "\" (already provided by server \"s\"), dropped\n");
}

// An empty server map, a missing member, a null document and a null member all count as no
// servers, not as a malformed config. Unlike a run whose servers list nothing, this one explains
// its exit status of 1 with a line.
TEST_F(ToolsCommand, NoConfiguredServerIsReported) {
  const char* configs[] = {R"({"mcpServers":{}})", "{}", "null", R"({"mcpServers":null})"};
  for (const char* config : configs) {
    for (std::string format : {"openai", "full"}) {
      SCOPED_TRACE(std::string(config) + ", --format " + format);
      // Written directly instead of through Tools, which builds its config from server pairs and
      // so could not produce a null document or a null member.
      std::string path = dir_.Write("empty.json", config);
      Outcome r = RunTavrik({"tools", "--config", path, "--format", format});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "no servers configured in config file \"" + path + "\"\n");
    }
  }
}

// Covers what conversion changes: a missing or null description becomes an empty string, a missing
// or null input schema becomes {}, and schemas are written anew rather than copied.
TEST_F(ToolsCommand, ToolsAreConvertedWithDefaultsEscapesAndRewrittenSchemas) {
  // Raw tools, so that the numbers reach tavrik exactly as written here.
  std::string script = R"({"raw_tools":[
    "{\"name\":\"bare\"}",
    "{\"name\":\"nulls\",\"description\":null,\"inputSchema\":null}",
    "{\"name\":\"esc\",\"description\":\"a < b && c > d \u2028 \\\"q\\\"\",\"inputSchema\":{\"type\":\"object\"}}",
    "{\"name\":\"nums\",\"inputSchema\":{\"type\":\"object\",\"required\":[\"z\",\"a\"],\"properties\":{\"z\":{\"default\":1.0,\"enum\":[3,1,2]},\"a\":{\"maximum\":1e3,\"minimum\":-0.5,\"big\":1e21,\"below\":999999999999999999999,\"small\":1e-7,\"tiny\":0.000001,\"pattern\":\"<&>\"}}}}"
  ]})";
  Outcome r = Tools({{"s", Scripted(script)}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            Array({
                Fn("s__bare", "", "{}"),
                Fn("s__esc", R"(a \u003c b \u0026\u0026 c \u003e d \u2028 \"q\")",
                   R"({"type":"object"})"),
                Fn("s__nulls", "", "{}"),
                Fn("s__nums", "",
                   R"({"properties":{"a":{"below":1e+21,"big":1e+21,"maximum":1000,)"
                   R"("minimum":-0.5,"pattern":"\u003c\u0026\u003e","small":1e-7,"tiny":0.000001},)"
                   R"("z":{"default":1,"enum":[3,1,2]}},"required":["z","a"],"type":"object"})"),
            }) + "\n");
}

// The same three servers are run in both formats: one with many kinds of tool, one whose only tool
// cannot be converted, and one that cannot be started. The run still succeeds because the first
// has tools to list.
TEST_F(ToolsCommand, FullFormatResolvesHintsTitlesSchemasAndServerIdentity) {
  std::string rich = Scripted(
      R"({"tools":[
        {"name":"plain"},
        {"name":"ro","annotations":{"readOnlyHint":true,"destructiveHint":true}},
        {"name":"given","annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
        {"name":"unhinted","annotations":{}},
        {"name":"titled","title":"Tool <T>","annotations":{"title":"Ann T"}},
        {"name":"ann_titled","annotations":{"title":"Ann only"}},
        {"name":"empty_titles","title":"","annotations":{"title":""}}
      ],
      "raw_tools":[
        "{\"name\":\"out\",\"outputSchema\":{\"type\":\"object\",\"properties\":{\"b\":{\"maximum\":1e3},\"a\":{}}},\"_meta\":{\"z\":1,\"a\":{\"y\":2.0,\"b\":true}}}",
        "{\"name\":\"bad_out\",\"outputSchema\":{\"maximum\":1e400}}"
      ]})",
      {"--server-name", "srv", "--server-title", "Server <S>", "--server-version", "2.0",
       "--server-website-url", "https://example.invalid/s?a&b", "--instructions", "Use & enjoy",
       "--protocol-version", "2025-06-18"});
  // Reached and initialized but left with no tools, unlike "down", which never gets that far. The
  // expected document tells the two apart.
  std::string all_bad =
      Scripted(R"({"raw_tools":["{\"name\":\"huge\",\"inputSchema\":{\"maximum\":1e400}}"]})");
  const std::vector<std::pair<std::string, std::string>> servers = {
      {"s", rich},
      {"allbad", all_bad},
      {"down", R"({"command":"/nonexistent/tavrik-no-such-server"})"},
  };

  Outcome r = Tools(servers, "full");
  EXPECT_EQ(r.status, 0);
  // A bad input schema drops its tool, while a bad output schema only leaves that member out, so
  // "bad_out" is still listed below.
  EXPECT_EQ(
      SortedLines(r.err),
      (std::vector<std::string>{
          R"(server "allbad": tool "huge": marshal input schema: unsupported value: +Inf)",
          R"(server "down": list tools: connect: fork/exec /nonexistent/tavrik-no-such-server: )"
          R"(no such file or directory)",
          R"(server "s": tool "bad_out": marshal output schema (omitted): unsupported value: +Inf)",
      }));
  // Takes the hints in the order they are written. A tool that gives none resolves to (false,
  // true, false, true). For "ro", readOnlyHint overrides the rest: destructiveHint turns false
  // although the script sets it to true, and idempotentHint turns true.
  auto hints = [](bool ro, bool destructive, bool idempotent, bool open) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string(R"({"readOnlyHint":)") + b(ro) + R"(,"destructiveHint":)" + b(destructive) +
           R"(,"idempotentHint":)" + b(idempotent) + R"(,"openWorldHint":)" + b(open) + "}";
  };
  // Both titles and rest are spliced in as ready-made JSON members. The commas around titles are
  // supplied here, but rest has to bring its own leading comma, so that leaving it empty adds
  // nothing.
  auto mcp = [&](std::string_view tool, std::string_view titles, const std::string& annotations,
                 std::string_view rest = "") {
    return R"({"server":"s","tool":")" + std::string(tool) + R"(",)" + std::string(titles) +
           R"(,"annotations":)" + annotations + std::string(rest) + "}";
  };
  // "allbad" appears under servers without any tool, and "down" is absent. For resolvedTitle, the
  // tool's title comes before the annotation's, and the bare tool name is last: "titled" gives
  // "Tool <T>", "ann_titled" gives "Ann only". Empty titles count as missing, so "empty_titles"
  // falls back to its name and has no title members.
  std::string doc =
      R"({"servers":{)"
      R"("allbad":{"name":"fixture","version":"1.0.0","protocolVersion":"2025-11-25"},)"
      R"("s":{"name":"srv","title":"Server \u003cS\u003e","version":"2.0",)"
      R"("websiteUrl":"https://example.invalid/s?a\u0026b","protocolVersion":"2025-06-18",)"
      R"("instructions":"Use \u0026 enjoy"}},"tools":)" +
      Array({
          FullFn("s__ann_titled", "", "{}",
                 mcp("ann_titled", R"("resolvedTitle":"Ann only","annotationsTitle":"Ann only")",
                     hints(false, true, false, true))),
          FullFn("s__bad_out", "", "{}", PlainMCP("s", "bad_out")),
          FullFn("s__empty_titles", "", "{}",
                 mcp("empty_titles", R"("resolvedTitle":"empty_titles")",
                     hints(false, true, false, true))),
          FullFn("s__given", "", "{}",
                 mcp("given", R"("resolvedTitle":"given")", hints(false, false, true, false))),
          FullFn(
              "s__out", "", "{}",
              mcp("out", R"("resolvedTitle":"out")", hints(false, true, false, true),
                  R"(,"outputSchema":{"properties":{"a":{},"b":{"maximum":1000}},"type":"object"})"
                  R"(,"meta":{"a":{"b":true,"y":2},"z":1})")),
          FullFn("s__plain", "", "{}", PlainMCP("s", "plain")),
          FullFn("s__ro", "", "{}",
                 mcp("ro", R"("resolvedTitle":"ro")", hints(true, false, true, true))),
          FullFn("s__titled", "", "{}",
                 mcp("titled",
                     R"("resolvedTitle":"Tool \u003cT\u003e","title":"Tool \u003cT\u003e",)"
                     R"("annotationsTitle":"Ann T")",
                     hints(false, true, false, true))),
          FullFn("s__unhinted", "", "{}",
                 mcp("unhinted", R"("resolvedTitle":"unhinted")", hints(false, true, false, true))),
      }) +
      "}";
  EXPECT_EQ(r.out, doc + "\n");

  // The default format has neither the servers nor the mcp members.
  Outcome openai = Tools(servers);
  EXPECT_EQ(openai.status, 0);
  // The same nine tools in the same order as in the full document, "bad_out" included.
  EXPECT_EQ(openai.out,
            Array({Fn("s__ann_titled", "", "{}"), Fn("s__bad_out", "", "{}"),
                   Fn("s__empty_titles", "", "{}"), Fn("s__given", "", "{}"),
                   Fn("s__out", "", "{}"), Fn("s__plain", "", "{}"), Fn("s__ro", "", "{}"),
                   Fn("s__titled", "", "{}"), Fn("s__unhinted", "", "{}")}) +
                "\n");
  // Nor is the output schema written, so its failure is not reported.
  EXPECT_EQ(
      SortedLines(openai.err),
      (std::vector<std::string>{
          R"(server "allbad": tool "huge": marshal input schema: unsupported value: +Inf)",
          R"(server "down": list tools: connect: fork/exec /nonexistent/tavrik-no-such-server: )"
          R"(no such file or directory)",
      }));
}

// Paging must not show in the result: duplicates are found across pages, sorting covers the joined
// list, and positions do not restart with each page.
TEST_F(ToolsCommand, PagesAreJoinedWithPositionsCountedAcrossThem) {
  // Seven entries in pages of three: [c a null] [b d a] [e].
  std::string record = dir_.File("record.jsonl");
  // The second "a" is the last entry of the second page. Its position is 3 + 2 = 5, with the null
  // entry at position 2 counted as well.
  Outcome r = Tools({{"p", Scripted(R"({"tools":[{"name":"c"},{"name":"a","description":"first"},
                                                 null,{"name":"b"},{"name":"d"},
                                                 {"name":"a","description":"second"},
                                                 {"name":"e"}]})",
                                    {"--tools-pages", "3", "--record", record})}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Array({Fn("p__a", "first", "{}"), Fn("p__b", "", "{}"), Fn("p__c", "", "{}"),
                          Fn("p__d", "", "{}"), Fn("p__e", "", "{}")}) +
                       "\n");
  EXPECT_EQ(r.err,
            "server \"p\": tool at position 2: null entry in tool listing, skipped\n"
            "server \"p\": tool at position 5: duplicate qualified name \"p__a\" "
            "(already provided by server \"p\"), dropped\n");

  std::vector<std::string> lists;
  for (const auto& line : SplitLines(ReadFile(record))) {
    // The record holds other messages too, so only the tools/list requests are kept, in the order
    // they were recorded.
    if (line.find(R"("method":"tools/list")") != std::string::npos) lists.push_back(line);
  }
  // The first request has no cursor at all, and each later one names the page to fetch. Three
  // requests for seven entries also show that the listing stops after the short last page instead
  // of asking for a fourth.
  EXPECT_EQ(lists,
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
                R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"page-2"}})",
                R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"page-3"}})",
            }));
}

// A listing counts only as a whole: "a" arrived on a page that succeeded, yet it is not listed
// once the next page fails.
TEST_F(ToolsCommand, FailingSecondPageFailsOnlyThatServer) {
  // The first page, [a null], is converted before the second fails; what
  // converting it reported (the null entry) is not written for a failed
  // listing.
  Outcome r = Tools(
      {
          {"p", Scripted(R"({"tools":[{"name":"a"},null,{"name":"b"},{"name":"c"}]})",
                         {"--tools-pages", "3", "--tools-page-error", "2"})},
          {"q", Scripted(kOneTool)},
      },
      "full");
  EXPECT_EQ(r.status, 0);
  // "p" is missing from servers as well as from tools, although it had been initialized before its
  // listing failed.
  EXPECT_EQ(r.out, R"({"servers":{"q":{"name":"fixture","version":"1.0.0",)"
                   R"("protocolVersion":"2025-11-25"}},"tools":)" +
                       Array({FullFn("q__t", "up", "{}", PlainMCP("q", "t"))}) + "}\n");
  EXPECT_EQ(r.err, "server \"p\": list tools: calling \"tools/list\": page 2 failed\n");
}

// A null entry costs one diagnostic and nothing more: its neighbours are kept, the other server is
// untouched and the status stays 0. It still takes up a position, so it is reported at 1.
TEST_F(ToolsCommand, NullEntryIsSkippedAndDisturbsNothingElse) {
  const std::vector<std::pair<std::string, std::string>> servers = {
      {"n", Scripted(R"({"tools":[{"name":"a"},null,{"name":"b"}]})")},
      {"o", Scripted(kOneTool)},
  };
  // Shared by both runs, since the line does not depend on the format.
  const std::string skipped =
      "server \"n\": tool at position 1: null entry in tool listing, skipped\n";

  Outcome r = Tools(servers);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            Array({Fn("n__a", "", "{}"), Fn("n__b", "", "{}"), Fn("o__t", "up", "{}")}) + "\n");
  EXPECT_EQ(r.err, skipped);

  // The full format is checked separately because each tool there also carries an "mcp" member,
  // and the null entry must leave no trace among them or in the server's identity.
  Outcome full = Tools(servers, "full");
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.out,
            R"({"servers":{)"
            R"("n":{"name":"fixture","version":"1.0.0","protocolVersion":"2025-11-25"},)"
            R"("o":{"name":"fixture","version":"1.0.0","protocolVersion":"2025-11-25"}},"tools":)" +
                Array({FullFn("n__a", "", "{}", PlainMCP("n", "a")),
                       FullFn("n__b", "", "{}", PlainMCP("n", "b")),
                       FullFn("o__t", "up", "{}", PlainMCP("o", "t"))}) +
                "}\n");
  EXPECT_EQ(full.err, skipped);
}

}  // namespace
}  // namespace tavrik::testing
