/*
 * Tests tool conversion, ordering and document writing without contacting a server. Tools are
 * built from JSON text by ToolFromJSON, and diagnostics are captured by Lines where a test checks
 * them. Documents are compared as exact strings, so the expectations also pin key order, escaping,
 * number formatting and which members are omitted.
 */
#include "cli/tools_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace tavrik::cli {
namespace {

// Collects each logged line, final newline included, which is why the expected full lines end in
// \n. The logger's callback captures this, so the object must stay in place and outlive any use of
// its logger.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger logger{[this](std::string_view s) {
                           std::lock_guard lock(mu);
                           lines.emplace_back(s);
                         },
                         false};
};

// The text must be a JSON object: EXPECT_TRUE reports a parse failure but does not stop the
// function before the value is dereferenced.
schema::Tool ToolFromJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  const auto& o = v->as_object();
  schema::Tool t;
  (void)json::ReadString(o, "name", &t.name);
  (void)json::ReadString(o, "title", &t.title);
  (void)json::ReadString(o, "description", &t.description);
  if (const auto* s = json::Field(o, "inputSchema")) t.inputSchema = *s;
  if (const auto* s = json::Field(o, "outputSchema")) t.outputSchema = *s;
  if (const auto* m = json::Field(o, "_meta")) t.meta = m->as_object();
  if (const auto* a = json::Field(o, "annotations")) {
    schema::ToolAnnotations ann;
    const auto& ao = a->as_object();
    (void)json::ReadString(ao, "title", &ann.title);
    auto hint = [&](const char* name, std::optional<bool>* out) {
      // A hint missing from the text stays nullopt, so that resolveAnnotations can tell it from an
      // explicit false.
      if (const auto* h = json::Field(ao, name)) *out = h->as_bool();
    };
    hint("readOnlyHint", &ann.readOnlyHint);
    hint("destructiveHint", &ann.destructiveHint);
    hint("idempotentHint", &ann.idempotentHint);
    hint("openWorldHint", &ann.openWorldHint);
    t.annotations = ann;
  }
  return t;
}

TEST(ResolveAnnotations, AppliesTheDefaultsAndTheReadOnlyRule) {
  struct Case {
    const char* name;
    std::optional<schema::ToolAnnotations> in;
    bool ro, destructive, idempotent, open;
  };
  // Contradictory on purpose: the read-only hint must override both of the others.
  schema::ToolAnnotations ro_destructive;
  ro_destructive.readOnlyHint = true;
  ro_destructive.destructiveHint = true;
  ro_destructive.idempotentHint = false;
  // An annotations object with no hints must resolve exactly like no annotations at all.
  schema::ToolAnnotations empty;
  // The three hints set here are the opposite of their defaults, so a default winning over a given
  // value would show.
  schema::ToolAnnotations closed;
  closed.openWorldHint = false;
  closed.destructiveHint = false;
  closed.idempotentHint = true;
  const Case cases[] = {
      {"none", std::nullopt, false, true, false, true},
      {"empty", empty, false, true, false, true},
      {"read-only wins", ro_destructive, true, false, true, true},
      {"given", closed, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolveAnnotations(c.in);
    EXPECT_EQ(r.readOnlyHint, c.ro);
    EXPECT_EQ(r.destructiveHint, c.destructive);
    EXPECT_EQ(r.idempotentHint, c.idempotent);
    EXPECT_EQ(r.openWorldHint, c.open);
  }
}

TEST(ResolveTitle, FallsBackFromTitleToAnnotationsToName) {
  EXPECT_EQ(resolveTitle(ToolFromJSON(R"({"name":"n","title":"T","annotations":{"title":"A"}})")), "T");
  EXPECT_EQ(resolveTitle(ToolFromJSON(R"({"name":"n","annotations":{"title":"A"}})")), "A");
  // An annotations object without a title must fall through to the name.
  EXPECT_EQ(resolveTitle(ToolFromJSON(R"({"name":"n","annotations":{}})")), "n");
  EXPECT_EQ(resolveTitle(ToolFromJSON(R"({"name":"n"})")), "n");
}

TEST(OpenAIDocument, WritesSchemasAgainSortedWithDefaults) {
  std::vector<toolEntry> entries;
  auto a = convertTool("srv", 0, ToolFromJSON(R"({"name":"a","description":"x < y & z",
      "inputSchema":{"type":"object","properties":{"b":{"type":"number","maximum":1e3},"a":{"default":1.0}}}})"),
                       false, nullptr);
  // Neither description nor schema, so the document must show "" and {}.
  auto b = convertTool("srv", 1, ToolFromJSON(R"({"name":"b"})"), false, nullptr);
  ASSERT_TRUE(a && b);
  entries.push_back(*a);
  entries.push_back(*b);
  EXPECT_EQ(openAIDocument(entries),
            R"([{"type":"function","function":{"name":"srv__a","description":"x \u003c y \u0026 z",)"
            R"("parameters":{"properties":{"a":{"default":1},"b":{"maximum":1000,"type":"number"}},"type":"object"}}},)"
            R"({"type":"function","function":{"name":"srv__b","description":"","parameters":{}}}])");
  EXPECT_EQ(openAIDocument({}), "[]");
}

TEST(ConvertTool, DropsAToolWhoseInputSchemaCannotBeWritten) {
  Lines out;
  // 1e400 is beyond the double range (about 1.8e308): it gets through parsing and fails only when
  // the schema is written.
  auto t = ToolFromJSON(R"({"name":"bad","inputSchema":{"x":1e400}})");
  EXPECT_FALSE(convertTool("s", 3, t, false, &out.logger));
  ASSERT_EQ(out.lines.size(), 1u);
  // rfind with position 0 tests for a prefix, leaving the wording of the underlying error open.
  EXPECT_EQ(out.lines[0].rfind("server \"s\": tool \"bad\": marshal input schema: ", 0), 0u)
      << out.lines[0];
}

TEST(FullDocument, WritesMetadataAndServers) {
  Lines out;
  // The empty title must be skipped in favour of the annotations title, and left out of the output
  // itself.
  auto t = ToolFromJSON(R"({"name":"w","title":"","annotations":{"title":"Writer","readOnlyHint":true,"destructiveHint":true},
      "outputSchema":{"type":"object","z":1,"a":2},"_meta":{"k":"v","a":[1.50]}})");
  auto e = convertTool("s", 0, t, true, &out.logger);
  ASSERT_TRUE(e);
  // The same kind of number in an output schema costs only that schema, and one log line.
  auto bad = convertTool("s", 1, ToolFromJSON(R"({"name":"o","outputSchema":{"x":-1e999}})"), true,
                         &out.logger);
  ASSERT_TRUE(bad);  // kept without its output schema
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].rfind("server \"s\": tool \"o\": marshal output schema (omitted): ", 0), 0u);

  schema::InitializeResult init;
  init.protocolVersion = "2025-06-18";
  // The empty title and website must not appear in the server's record.
  init.serverInfo = schema::Implementation{"srv", "", "1.2", ""};
  std::map<std::string, serverMeta> servers{{"s", newServerMeta(init)}, {"empty", serverMeta{}}};
  // Tool w stays ahead of o although o sorts first: the writer keeps the order it is given. The
  // servers do come out sorted, "empty" before "s".
  EXPECT_EQ(fullDocument({*e, *bad}, servers),
            R"({"servers":{"empty":{},"s":{"name":"srv","version":"1.2","protocolVersion":"2025-06-18"}},"tools":[)"
            R"({"type":"function","function":{"name":"s__w","description":"","parameters":{}},)"
            R"("mcp":{"server":"s","tool":"w","resolvedTitle":"Writer","annotationsTitle":"Writer",)"
            R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true},)"
            R"("outputSchema":{"a":2,"type":"object","z":1},"meta":{"a":[1.5],"k":"v"}}},)"
            R"({"type":"function","function":{"name":"s__o","description":"","parameters":{}},)"
            R"("mcp":{"server":"s","tool":"o","resolvedTitle":"o",)"
            R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}}}]})");
  EXPECT_EQ(fullDocument({}, {}), R"({"servers":{},"tools":[]})");
}

TEST(SortAndDedup, OrdersTotallyAndDropsLaterDuplicates) {
  Lines out;
  auto entry = [](std::string server, int64_t index, std::string tool) {
    toolEntry e;
    e.server = server;
    e.index = index;
    // Joined by hand rather than through convertTool, so the test controls server, index and name
    // directly.
    e.fn.name = server + "__" + tool;
    return e;
  };
  // Servers "a_" with tool "x" and "a" with tool "_x" both give "a___x". Server "a" sorts first
  // and keeps the name, although its index is the higher one. For "c", server and name are equal,
  // so index 0 beats 4.
  std::vector<toolEntry> in = {entry("b", 0, "a"), entry("a_", 0, "x"), entry("a", 0, "z"),
                               entry("a", 1, "_x"), entry("c", 0, "t"), entry("c", 4, "t")};
  auto got = sortAndDedup(in, &out.logger);
  std::vector<std::string> names;
  // The server prefix shows which of the duplicates survived.
  for (const auto& e : got) names.push_back(e.server + "/" + e.fn.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a/a___x", "a/a__z", "b/b__a", "c/c__t"}));
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0],
            "server \"a_\": tool at position 0: duplicate qualified name \"a___x\" (already "
            "provided by server \"a\"), dropped\n");
  EXPECT_EQ(out.lines[1],
            "server \"c\": tool at position 4: duplicate qualified name \"c__t\" (already "
            "provided by server \"c\"), dropped\n");
}

// Entries are moved into place along the cycles of the sorting permutation:
// every entry must arrive whole, whatever the cycles look like.
TEST(SortAndDedup, MovesEveryEntryWholeIntoPlace) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::vector<toolEntry> in;
    for (int i = 0; i < 300; i++) {
      toolEntry e;
      e.server = "s";
      e.index = i;
      // Starting at 1000 keeps the numbers four digits wide, so that sorting by name matches
      // numeric order and entry i must end at position i.
      e.fn.name = "s__t" + std::to_string(1000 + i);
      // Description and parameters are derived from the entry's own number, so fields mixed up
      // between entries would be noticed.
      e.fn.description = "description of " + e.fn.name;
      e.fn.parameters = R"({"i":)" + std::to_string(i) + "}";
      in.push_back(std::move(e));
    }
    std::mt19937 rng(seed);
    // The expectations hold for any permutation, so they do not depend on how the library shuffles
    // for a given seed.
    std::shuffle(in.begin(), in.end(), rng);
    if (seed == 4) std::reverse(in.begin(), in.end());
    // A null logger is accepted; these names are unique, so nothing may be dropped.
    auto got = sortAndDedup(std::move(in), nullptr);
    ASSERT_EQ(got.size(), 300u);
    for (int i = 0; i < 300; i++) {
      EXPECT_EQ(got[i].index, i);
      EXPECT_EQ(got[i].fn.name, "s__t" + std::to_string(1000 + i));
      EXPECT_EQ(got[i].fn.description, "description of " + got[i].fn.name);
      EXPECT_EQ(got[i].fn.parameters, R"({"i":)" + std::to_string(i) + "}");
    }
  }
}

}  // namespace
}  // namespace tavrik::cli
