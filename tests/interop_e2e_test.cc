// tavrik against MCP servers nobody here wrote, over each transport: the
// reference server ("everything") and a server built on the official
// TypeScript SDK (tests/peers/sdk_server.mjs), both run under Node from the
// packages tests/package-lock.json pins.
//
// What the reference server says is its own; where its text depends on the
// time of day or on the wording of its release, the tests check structure
// (kinds, member names and their order, counts) instead of bytes. The SDK
// peer's answers are ours and are compared byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace tavrik::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Decides through GetParam how Everything and Sdk reach their server: kStdio yields a command that
// tavrik spawns itself, the other two a URL on a peer the test has already started. Tests also
// branch on it, because only spawned servers carry the marker and can be counted as processes.
enum class Transport { kStdio, kHttp, kSse };

// Supplies the suffix of each parameterized test's name. GoogleTest wants these unique and free of
// punctuation, so a new enumerator needs its own plain word here. The return after the switch is
// reached only by a value outside the enumerators.
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::kStdio:
      return "Stdio";
    case Transport::kHttp:
      return "StreamableHttp";
    case Transport::kSse:
      return "Sse";
  }
  return "Unknown";
}

// The path comes from a macro that must expand to a string. It may be empty, and SetUp turns that
// into a test failure.
std::string Node() { return TAVRIK_NODE; }
std::string PeerScript(std::string_view name) {
  return std::string(TAVRIK_SOURCE_DIR) + "/tests/peers/" + std::string(name);
}
std::string NodeModules() {
  return std::string(TAVRIK_SOURCE_DIR) + "/tests/node_modules";
}
// Also the place ReferenceTinyImage reads its expected data from, and one of the two paths SetUp
// probes to decide whether to skip.
std::string EverythingDist() {
  return NodeModules() + "/@modelcontextprotocol/server-everything/dist";
}

// Every process started here talks to 127.0.0.1 only: no proxy in between.
const std::vector<std::string> kNoProxy = {
    "http_proxy=",  "https_proxy=", "all_proxy=", "HTTP_PROXY=",
    "HTTPS_PROXY=", "ALL_PROXY=",   "no_proxy=*", "NO_PROXY=*"};

// The reference server's close may need a signal: it keeps timers running
// after its input ends, so tavrik's close sequence may end it with SIGTERM
// after the one-second wait and report that. Any other diagnostic is a fault.
std::string WithoutReferenceClose(std::string err) {
  // The line is matched byte for byte, server name included, so tests that use this helper must
  // configure the reference server under the key "everything".
  const std::string line = "server \"everything\": close: signal: terminated\n";
  // Removes one occurrence and keeps the text around it, so another diagnostic, or the same line a
  // second time, still fails the caller's comparison with "".
  if (auto at = err.find(line); at != std::string::npos)
    err.erase(at, line.size());
  return err;
}

// Gives nullopt for malformed text instead of throwing, so a test can assert on the result and
// print the offending output.
std::optional<bj::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The contents of one batch output line, by position.
std::vector<std::string> Contents(std::string_view line) {
  // Callers index the result by call position, so they assert its size first: after a reported
  // failure it is empty.
  std::vector<std::string> out;
  auto v = ParseJSON(line);
  if (!v || !v->is_array()) {
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The test
    // is marked failed, but control goes on to the return.
    ADD_FAILURE() << "not a batch line: " << line.substr(0, 300);
    return out;
  }
  for (const bj::value& e : v->as_array()) {
    const bj::object& o = e.as_object();
    // The three members are role, tool_call_id and content. Only the count and the leading
    // position of role are checked here; a missing content makes at() throw, which GoogleTest by
    // default reports as a failure.
    EXPECT_EQ(o.size(), 3u);
    EXPECT_EQ(o.begin()->key(), "role");
    out.emplace_back(o.at("content").as_string());
  }
  return out;
}

// Empty parts are kept, so part counts are exact: "a\n\nb" gives "a", "", "b", and an empty text
// gives one empty part.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    // For the last part `at` is npos, which makes the length huge; substr cuts it to what is left,
    // so the final part needs no case of its own.
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Boost.JSON keeps a parsed object's members in the order of the text, so comparing this list with
// an expected one checks the order as well as the names.
std::vector<std::string> Keys(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// Whether the object's member names appear in the order `canonical` gives
// (some may be left out) and include every name in `required`.
void ExpectMemberOrder(const bj::object& o,
                       const std::vector<std::string>& canonical,
                       const std::vector<std::string>& required) {
  // Index of the first canonical name still allowed. It only moves forward, so one pass proves the
  // order. With {uri, mimeType, text, blob, _meta} and the members uri, blob, it goes 0 to 1,
  // skips to 3 and ends at 4.
  size_t next = 0;
  for (const std::string& key : Keys(o)) {
    while (next < canonical.size() && canonical[next] != key) next++;
    // An unknown name and a name that comes too late both run the index to the end of the list.
    // With blob before uri, the index is 4 when uri is looked up and reaches 5, the size, so the
    // check fails.
    EXPECT_LT(next, canonical.size())
        << "member " << key << " out of order in " << bj::serialize(o);
    // Steps past the match. After a failure the index stays beyond the end, so the members that
    // follow are reported too.
    next++;
  }
  // Separate from the order check, which passes when names are left out and would even accept an
  // empty object.
  for (const std::string& key : required) {
    EXPECT_TRUE(o.contains(key)) << "no " << key << " in " << bj::serialize(o);
  }
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWFu", T and W
// (19, 22) give 1238 with 12 bits; shifted right by 4 that is 77, 'M', and 4 bits wait for the
// next character.
std::string DecodeBase64(std::string_view in) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (char c : in) {
    // Padding ends the data. The bits still waiting at that point are fill and are dropped.
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    // Line breaks and the URL alphabet's '-' and '_' count as errors too, so a wrapped or
    // re-encoded blob fails the test instead of decoding to something close.
    if (v == std::string_view::npos) {
      ADD_FAILURE() << "not Base64: " << in;
      return "";
    }
    // Bits already emitted are never cleared: they drift upward and fall off the unsigned value,
    // which is well defined. At most 12 bits are pending at a time, and the 0xFF mask below
    // removes the older ones.
    bits = bits << 6 | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>(bits >> have & 0xFF));
    }
  }
  return out;
}

// The reference server's tiny image, as its source spells it.
std::string ReferenceTinyImage() {
  // Taken from the installed package rather than copied into the test, so the expected image
  // follows the release in use. An empty result means the constant was not found, and the caller
  // asserts against that.
  std::string source = ReadFile(EverythingDist() + "/tools/get-tiny-image.js");
  const std::string_view key = "MCP_TINY_IMAGE = \"";
  size_t start = source.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  // Base64 has no quote character, so the next quote closes the literal.
  return source.substr(start, source.find('"', start) - start);
}

// Live processes (not zombies) whose command line holds `marker`.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  // Matches servers only, not tavrik: the marker is an argument that StdioEntry gives to Node,
  // while tavrik's own command line names just the configuration file that contains it. Peers
  // started by StartHttpPeer do not carry it either.
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps the numeric entries, which are the processes. For "self" strtol converts nothing and
    // `end` stays on the 's'; for "1234" it reaches the terminator. The test's own process is left
    // out.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::string cmdline =
        ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    // The kernel separates the arguments with NUL bytes; as spaces they read as one command line.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(marker) != std::string::npos &&
        Alive(static_cast<pid_t>(pid))) {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return pids;
}

// Waits up to `limit` for `path` to exist.
bool WaitForFile(const std::string& path, milliseconds limit) {
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  // The file is looked for before the deadline is, so one that already exists counts even with a
  // limit of zero.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// A peer server that the test runs over HTTP on 127.0.0.1; killed with the
// test.
struct HttpPeer {
  // Null until the peer is started. Users test this pointer and not the port, so a peer that
  // failed to come up keeps port 0 and is not started a second time within the test.
  std::unique_ptr<Process> process;
  int port = 0;
};

// Starts `script` with `args` under Node.
HttpPeer StartHttpPeer(const std::string& script,
                       std::vector<std::string> args) {
  HttpPeer peer;
  // Node takes the script as its first argument and hands the rest to it.
  args.insert(args.begin(), script);
  peer.process = std::make_unique<Process>(Node(), args, kNoProxy);
  // The peer reports its port on its first output line. Waiting for that line both learns the port
  // and ensures that tavrik does not connect before the peer listens.
  auto line = peer.process->ReadLine(seconds(30));
  const std::string_view prefix = "listening on 127.0.0.1:";
  if (!line || !line->starts_with(prefix)) {
    ADD_FAILURE() << script
                  << " did not start: " << line.value_or("(no output)");
    return peer;
  }
  peer.port = std::stoi(line->substr(prefix.size()));
  return peer;
}

// The SDK peer's arguments for `mode`, answering with `revision` (its own
// when empty).
std::vector<std::string> RevisionArgs(const std::string& mode,
                                      const std::string& revision) {
  // ("http", "") gives just "http"; ("stdio", "2024-11-05") gives "stdio" and
  // "--protocol-version=2024-11-05".
  std::vector<std::string> args{mode};
  if (!revision.empty()) args.push_back("--protocol-version=" + revision);
  return args;
}

std::string UrlEntry(int port, std::string_view path, std::string_view type,
                     int64_t timeout_ms) {
  return "{\"url\":\"http://127.0.0.1:" + std::to_string(port) +
         std::string(path) + "\",\"type\":\"" + std::string(type) +
         "\",\"timeout\":" + std::to_string(timeout_ms) + "}";
}

// Skips when the peers are not installed, and checks after every test that
// nothing tavrik started outlived it.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing packages skip the test, whereas a missing Node below fails it. Both leave SetUp
    // before marker_ is set, and TearDown still runs afterwards and depends on that.
    if (!fs::exists(NodeModules() +
                    "/@modelcontextprotocol/sdk/package.json") ||
        !fs::exists(EverythingDist() + "/index.js")) {
      GTEST_SKIP() << "tests/node_modules lacks the MCP peer servers; run `npm "
                      "ci` in tests/ "
                      "(bash scripts/test.sh does it)";
    }
    ASSERT_FALSE(Node().empty())
        << "node was not found when the build was configured";
    // Used as a piece of text to search for, not as a file. It lies in this test's own directory,
    // which keeps servers of tests running in parallel apart.
    marker_ = dir_.File("stdio-server-marker");
  }

  void TearDown() override {
    // An empty marker would be found in every command line and report unrelated processes as
    // leftovers, so a test that stopped in SetUp is not checked.
    if (!marker_.empty()) {
      EXPECT_EQ(ProcessesWith(marker_), std::vector<pid_t>{})
          << "stdio servers left behind";
    }
  }

  // The mcp.json entry of a stdio server run by Node with `args`. Both peers
  // ignore arguments they do not know; the marker finds their processes.
  std::string StdioEntry(const std::string& script,
                         std::vector<std::string> args, int64_t timeout_ms) {
    // Goes last, after the arguments the peer does interpret, such as "stdio" and the protocol
    // version.
    args.push_back(marker_);
    std::string entry = "{\"command\":" + JSONString(Node()) + ",\"args\":[" +
                        JSONString(script);
    // The script is already the first element, so each further argument brings its own comma. The
    // process then runs as: node script stdio marker.
    for (const std::string& arg : args) entry += "," + JSONString(arg);
    return entry + "],\"timeout\":" + std::to_string(timeout_ms) + "}";
  }

  // The SDK peer over HTTP answering with `revision` (its own when empty),
  // started on first use.
  const HttpPeer& SdkHttpPeer(const std::string& revision = "") {
    // One peer per revision, since the revision is fixed by the arguments at start. References
    // into a std::map stay valid when other entries are added, so a caller may hold one peer while
    // asking for another.
    HttpPeer& peer = sdk_http_[revision];
    if (!peer.process)
      peer = StartHttpPeer(PeerScript("sdk_server.mjs"),
                           RevisionArgs("http", revision));
    return peer;
  }

  std::string WriteConfig(
      const std::vector<std::pair<std::string, std::string>>& servers) {
    return dir_.Write("mcp.json", Config(servers));
  }

  // Runs tavrik to its end and checks that it left no server behind.
  Outcome Tavrik(std::vector<std::string> args, std::string input = "") {
    // A run that has not ended after 60 seconds is bounded here. Use StartTavrik instead when a
    // test must react to a line of output or send a signal.
    Outcome r =
        RunTavrik(std::move(args), std::move(input), kNoProxy, seconds(60));
    // Checked at once, without a grace period: tavrik must have ended its servers before it exits
    // itself.
    EXPECT_EQ(ProcessesWith(marker_), std::vector<pid_t>{})
        << "stdio servers left behind";
    return r;
  }

  // Leaves the session open between input lines. Nothing is checked on exit here, so tests that
  // use it call ProcessesWith themselves after Wait.
  std::unique_ptr<Process> StartTavrik(const std::string& config) {
    return std::make_unique<Process>(
        TavrikBinary(), std::vector<std::string>{"--config", config}, kNoProxy);
  }

  TempDir dir_;
  std::string marker_;
  // One slot is enough, because a test runs on a single transport. GoogleTest builds a new fixture
  // for each test, so the peer is not shared between tests.
  HttpPeer everything_http_;

 private:
  // Keyed by protocol revision; the empty key is the peer that answers with its own.
  std::map<std::string, HttpPeer> sdk_http_;
};

// The same cases over each transport, against both servers.
class Interop : public PeerTest,
                public ::testing::WithParamInterface<Transport> {
 protected:
  // The mcp.json entry of the reference server on this test's transport.
  std::string Everything(int64_t timeout_ms = 30000) {
    // On stdio this only composes text and the server starts when tavrik runs it. On the HTTP
    // transports the first call starts the peer, and later calls in the same test return an entry
    // for that same process.
    switch (GetParam()) {
      case Transport::kStdio:
        return StdioEntry(EverythingDist() + "/index.js", {"stdio"},
                          timeout_ms);
      case Transport::kHttp:
        if (!everything_http_.process) {
          everything_http_ = StartHttpPeer(PeerScript("everything_http.mjs"),
                                           {"streamableHttp"});
        }
        return UrlEntry(everything_http_.port, "/mcp", "http", timeout_ms);
      case Transport::kSse:
        if (!everything_http_.process) {
          everything_http_ =
              StartHttpPeer(PeerScript("everything_http.mjs"), {"sse"});
        }
        return UrlEntry(everything_http_.port, "/sse", "sse", timeout_ms);
    }
    return "";
  }

  // The mcp.json entry of the SDK peer on this test's transport, answering
  // with `revision` (its own when empty).
  std::string Sdk(int64_t timeout_ms = 30000,
                  const std::string& revision = "") {
    // The timeout belongs to tavrik's entry and not to the peer, so entries with different limits
    // share one HTTP peer. Different revisions do not.
    switch (GetParam()) {
      case Transport::kStdio:
        return StdioEntry(PeerScript("sdk_server.mjs"),
                          RevisionArgs("stdio", revision), timeout_ms);
      case Transport::kHttp:
        // One peer process serves both HTTP transports; only the path and the type differ between
        // this case and the next.
        return UrlEntry(SdkHttpPeer(revision).port, "/mcp", "http", timeout_ms);
      case Transport::kSse:
        return UrlEntry(SdkHttpPeer(revision).port, "/sse", "sse", timeout_ms);
    }
    return "";
  }
};

// Each TEST_P of Interop runs once per transport, under names such as
// Transports/Interop.SdkServerResultsRenderByteForByte/Sse.
INSTANTIATE_TEST_SUITE_P(Transports, Interop,
                         ::testing::Values(Transport::kStdio, Transport::kHttp,
                                           Transport::kSse),
                         TransportName);

// The SDK peer lists its tools three to a page, in this (unsorted) order.
const std::vector<std::string> kSdkTools = {
    "echo", "content-kinds", "structured",      "fail",          "throw",
    "hang", "cancellations", "server-requests", "progress",      "session-id",
    "poll", "big",           "annotated",       "no-description"};

// Sorts the bare names. Putting the same "sdk__" in front of each one does not change their order,
// so the list also serves for qualified names.
std::vector<std::string> SortedSdkTools() {
  std::vector<std::string> names = kSdkTools;
  std::sort(names.begin(), names.end());
  return names;
}

// What the SDK peer's content-kinds tool renders to.
const std::string kContentKinds =
    "kinds:\n"
    R"({"type":"image","mimeType":"image/png","data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==","_meta":{"source":"peer"},"annotations":{"audience":["user","assistant"],"priority":0.25}})"
    "\n"
    R"({"type":"audio","mimeType":"audio/wav","data":"UklGRiwAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQgAAAAAAP9/AID/fw=="})"
    "\n"
    R"({"type":"resource","resource":{"uri":"file:///notes.txt","mimeType":"text/plain","text":"a \u003c b \u0026 c","_meta":{"rev":2}}})"
    "\n"
    R"({"type":"resource","resource":{"uri":"file:///blob.bin","blob":"AAEC/w=="},"annotations":{"lastModified":"2025-01-02T03:04:05Z"}})"
    "\n"
    R"({"type":"resource_link","mimeType":"application/pdf","uri":"file:///report.pdf","name":"report","title":"Quarterly report","description":"The numbers","size":1234,"_meta":{"k":"v"},"annotations":{"audience":["assistant"],"priority":1},"icons":[{"src":"https://127.0.0.1/icon.png","mimeType":"image/png","sizes":["16x16","32x32"]}]})";

const std::string kStructured =
    R"({"a":[true,null,1],"n":{"big":12345678901234567000,"half":0.5,"huge":1e+21,"tiny":1e-7},"z":"last \u003c\u0026\u003e"})";

// The qualified tool names of a `tools --format openai` document, in order.
std::vector<std::string> ToolNames(std::string_view document) {
  // Takes only the array form. A document from --format full is an object and is reported as a
  // failure.
  std::vector<std::string> names;
  auto doc = ParseJSON(document);
  if (!doc || !doc->is_array()) {
    ADD_FAILURE() << "not a tools array: " << document.substr(0, 300);
    return names;
  }
  for (const bj::value& t : doc->as_array()) {
    names.emplace_back(
        t.as_object().at("function").as_object().at("name").as_string());
  }
  return names;
}

// Runs the command once per format over two servers and compares the lists with each other at the
// end, so `names` from the first half must survive into the second.
TEST_P(Interop, ToolsListsEveryPageOfEveryServerInBothFormats) {
  std::string config =
      WriteConfig({{"everything", Everything()}, {"sdk", Sdk()}});

  // --format openai: one sorted array of functions.
  Outcome r = Tavrik({"tools", "--config", config});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WithoutReferenceClose(r.err), "");
  ASSERT_TRUE(r.out.ends_with("\n"));
  // The whole document is one line, however many tools it holds.
  ASSERT_EQ(SplitLines(r.out).size(), 1u);
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc && doc->is_array()) << r.out.substr(0, 300);
  std::vector<std::string> names, sdk_names;
  for (const bj::value& t : doc->as_array()) {
    const bj::object& o = t.as_object();
    // Comparing the full key list rejects extra members and a changed order, not just missing
    // ones.
    EXPECT_EQ(Keys(o), (std::vector<std::string>{"type", "function"}));
    EXPECT_EQ(Keys(o.at("function").as_object()),
              (std::vector<std::string>{"name", "description", "parameters"}));
    std::string name(o.at("function").as_object().at("name").as_string());
    if (!names.empty()) {
      // Strictly less, so a name listed twice fails just like one out of order. Because the order
      // covers both servers, the everything__ names come before the sdk__ ones.
      EXPECT_LT(names.back(), name) << "not sorted or duplicated";
    }
    names.push_back(name);
    // Drops the five characters of "sdk__", which makes the names comparable with the peer's own
    // list.
    if (name.starts_with("sdk__")) sdk_names.push_back(name.substr(5));
  }
  // Fourteen tools at three to a page take five pages. A listing that stopped after the first page
  // would hold only echo, content-kinds and structured.
  EXPECT_EQ(sdk_names, SortedSdkTools())
      << "every page of the listing, nothing twice";
  for (const char* tool :
       {"everything__echo", "everything__get-sum", "everything__get-tiny-image",
        "everything__get-structured-content", "everything__get-roots-list"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << tool;
  }
  // The reference server offers these only to clients that declare sampling
  // or elicitation, which tavrik does not (it declares roots only).
  for (const char* tool : {"everything__trigger-sampling-request",
                           "everything__trigger-elicitation-request"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), tool), names.end()) << tool;
  }
  // The schema is written again: members sorted, 1.0 as 1, escapes for < & >.
  EXPECT_NE(
      r.out.find(
          R"({"type":"function","function":{"name":"sdk__annotated","description":"Carries a title, hints, metadata \u0026 an output schema.","parameters":{"properties":{"q":{"minLength":1,"type":"string"}},"required":["q"],"type":"object"}}})"),
      std::string::npos)
      << r.out;
  // A tool without a description keeps the member with an empty string, so readers of the document
  // can rely on it being there.
  EXPECT_NE(
      r.out.find(
          R"({"type":"function","function":{"name":"sdk__no-description","description":"","parameters":{"type":"object"}}})"),
      std::string::npos);

  // --format full: the same tools beside their metadata and each server's
  // identity.
  r = Tavrik({"tools", "--format", "full", "--config", config});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WithoutReferenceClose(r.err), "");
  ASSERT_EQ(SplitLines(r.out).size(), 1u);
  doc = ParseJSON(r.out);
  ASSERT_TRUE(doc && doc->is_object()) << r.out.substr(0, 300);
  // This reference and `reference` below point into `doc`, so `doc` must not be assigned again
  // while they are in use.
  const bj::object& full = doc->as_object();
  EXPECT_EQ(Keys(full), (std::vector<std::string>{"servers", "tools"}));
  EXPECT_EQ(Keys(full.at("servers").as_object()),
            (std::vector<std::string>{"everything", "sdk"}));
  EXPECT_NE(
      r.out.find(
          R"("sdk":{"name":"sdk-peer","title":"SDK peer","version":"1.2.3","websiteUrl":"https://127.0.0.1/peer","protocolVersion":"2025-11-25","instructions":"Test peer \u0026 friends"})"),
      std::string::npos)
      << r.out.substr(0, 600);
  const bj::object& reference =
      full.at("servers").as_object().at("everything").as_object();
  // The title and the website are left optional, since whether the reference server sends them is
  // up to its release.
  ExpectMemberOrder(reference,
                    {"name", "title", "version", "websiteUrl",
                     "protocolVersion", "instructions"},
                    {"name", "version", "protocolVersion", "instructions"});
  EXPECT_EQ(reference.at("protocolVersion"), "2025-11-25");

  std::vector<std::string> full_names;
  for (const bj::value& t : full.at("tools").as_array()) {
    const bj::object& o = t.as_object();
    EXPECT_EQ(Keys(o), (std::vector<std::string>{"type", "function", "mcp"}));
    full_names.emplace_back(
        o.at("function").as_object().at("name").as_string());
    const bj::object& mcp = o.at("mcp").as_object();
    // The members missing from the second list depend on the tool: a title, an output schema or
    // metadata shows up only where the server gave one.
    ExpectMemberOrder(
        mcp,
        {"server", "tool", "resolvedTitle", "title", "annotationsTitle",
         "annotations", "outputSchema", "meta"},
        {"server", "tool", "resolvedTitle", "annotations"});
    if (full_names.back() == "everything__get-sum") {
      EXPECT_EQ(mcp.at("title"), "Get Sum Tool");
      // Serializing the parsed value keeps the member order, so this string comparison covers the
      // order of the four hints too.
      EXPECT_EQ(
          bj::serialize(mcp.at("annotations")),
          R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
    }
    if (full_names.back() == "everything__get-structured-content") {
      const bj::object& schema = mcp.at("outputSchema").as_object();
      EXPECT_EQ(
          Keys(schema.at("properties").as_object()),
          (std::vector<std::string>{"conditions", "humidity", "temperature"}));
    }
  }
  // Equal as sequences, so the order must agree between the formats and not only the set of names.
  EXPECT_EQ(full_names, names) << "both formats list the same tools";
  // The tool has a title of its own and another one in its annotations. resolvedTitle takes its
  // own, and the other one stays visible as annotationsTitle.
  EXPECT_NE(
      r.out.find(
          R"({"type":"function","function":{"name":"sdk__annotated","description":"Carries a title, hints, metadata \u0026 an output schema.","parameters":{"properties":{"q":{"minLength":1,"type":"string"}},"required":["q"],"type":"object"}},"mcp":{"server":"sdk","tool":"annotated","resolvedTitle":"Annotated \u003cTool\u003e","title":"Annotated \u003cTool\u003e","annotationsTitle":"Annotations title","annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true},"outputSchema":{"properties":{"ok":{"type":"boolean"}},"type":"object"},"meta":{"a-key":{"nested":[1.5,"x"]},"z-key":1e+21}}})"),
      std::string::npos)
      << r.out;
  // With a title only in the annotations, resolvedTitle falls back to that one and the title
  // member is left out instead of being written empty.
  EXPECT_NE(
      r.out.find(
          R"({"type":"function","function":{"name":"sdk__no-description","description":"","parameters":{"type":"object"}},"mcp":{"server":"sdk","tool":"no-description","resolvedTitle":"Only the annotations' title","annotationsTitle":"Only the annotations' title","annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false}}})"),
      std::string::npos)
      << r.out;
}

TEST_P(Interop, ReferenceServerResultsKeepEveryContentKind) {
  std::string config = WriteConfig({{"everything", Everything()}});
  // Results are read by position below, c[0] for echo up to c[11] for logging, so inserting a call
  // shifts the indexes after it. Two of the calls, image and logging, leave out the arguments
  // member altogether.
  std::string input =
      R"([{"id":"echo","type":"function","function":{"name":"everything__echo","arguments":"{\"message\":\"hi <there> & you\"}"}},)"
      R"({"id":"sum","type":"function","function":{"name":"everything__get-sum","arguments":"{\"a\":2,\"b\":3.5}"}},)"
      R"({"id":"image","type":"function","function":{"name":"everything__get-tiny-image"}},)"
      R"({"id":"annotated","type":"function","function":{"name":"everything__get-annotated-message","arguments":"{\"messageType\":\"success\",\"includeImage\":true}"}},)"
      R"({"id":"links","type":"function","function":{"name":"everything__get-resource-links","arguments":"{\"count\":2}"}},)"
      R"({"id":"blob","type":"function","function":{"name":"everything__get-resource-reference","arguments":"{\"resourceType\":\"Blob\",\"resourceId\":1}"}},)"
      R"({"id":"text","type":"function","function":{"name":"everything__get-resource-reference","arguments":"{\"resourceType\":\"Text\",\"resourceId\":2}"}},)"
      R"({"id":"structured","type":"function","function":{"name":"everything__get-structured-content","arguments":"{\"location\":\"Chicago\"}"}},)"
      R"({"id":"roots","type":"function","function":{"name":"everything__get-roots-list","arguments":"{}"}},)"
      R"({"id":"long","type":"function","function":{"name":"everything__trigger-long-running-operation","arguments":"{\"duration\":1,\"steps\":2}"}},)"
      R"({"id":"invalid","type":"function","function":{"name":"everything__echo","arguments":"{}"}},)"
      R"({"id":"logging","type":"function","function":{"name":"everything__toggle-simulated-logging"}}])"
      "\n";
  Outcome r = Tavrik({"--config", config}, input);
  // The batch contains a call that is bound to fail, yet the status is 0: a failed call is
  // reported in its own result, not in the exit status.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WithoutReferenceClose(r.err), "");
  ASSERT_EQ(SplitLines(r.out).size(), 1u);
  std::vector<std::string> c = Contents(r.out);
  ASSERT_EQ(c.size(), 12u) << r.out.substr(0, 500);

  EXPECT_EQ(c[0], "Echo: hi <there> & you");
  // The same text as it stands in the output line, where <, > and & must be escaped.
  EXPECT_NE(r.out.find(R"("content":"Echo: hi \u003cthere\u003e \u0026 you")"),
            std::string::npos);
  EXPECT_EQ(c[1], "The sum of 2 and 3.5 is 5.5.");

  // Text, image, text: the image as its JSON form, Base64 data unchanged.
  std::vector<std::string> parts = Split(c[2], '\n');
  // A result's items are joined by newlines. Neither the texts nor the image's JSON contains a raw
  // one here, so three parts mean three items.
  ASSERT_EQ(parts.size(), 3u) << c[2].substr(0, 300);
  EXPECT_EQ(parts[0], "Here's the image you requested:");
  std::string image = ReferenceTinyImage();
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(parts[1], R"({"type":"image","mimeType":"image/png","data":")" +
                          image + R"("})");
  EXPECT_EQ(parts[2], "The image above is the MCP logo.");

  // An annotated image: annotations after the data, audience before priority.
  parts = Split(c[3], '\n');
  ASSERT_EQ(parts.size(), 2u) << c[3].substr(0, 300);
  EXPECT_EQ(parts[0], "Operation completed successfully");
  EXPECT_EQ(parts[1],
            R"({"type":"image","mimeType":"image/png","data":")" + image +
                R"(","annotations":{"audience":["user"],"priority":0.5}})");

  // Resource links.
  parts = Split(c[4], '\n');
  ASSERT_EQ(parts.size(), 3u) << c[4];
  // Starts at 1 because the first part is the introductory text; the two requested links follow
  // it.
  for (size_t i = 1; i < parts.size(); i++) {
    auto link = ParseJSON(parts[i]);
    ASSERT_TRUE(link && link->is_object()) << parts[i];
    const bj::object& o = link->as_object();
    EXPECT_EQ(o.begin()->key(), "type");
    EXPECT_EQ(o.at("type"), "resource_link");
    ExpectMemberOrder(o,
                      {"type", "mimeType", "uri", "name", "title",
                       "description", "size", "_meta", "annotations", "icons"},
                      {"uri", "name"});
    // Only the scheme and the start of the path are fixed; the rest of the URI is the server's
    // choice.
    EXPECT_TRUE(o.at("uri").as_string().starts_with("demo://resource/"))
        << parts[i];
  }

  // Embedded resources, blob and text.
  for (size_t i : {5u, 6u}) {
    parts = Split(c[i], '\n');
    // A sentence before and one after the resource, so the JSON is always parts[1].
    ASSERT_EQ(parts.size(), 3u) << c[i];
    auto item = ParseJSON(parts[1]);
    ASSERT_TRUE(item && item->is_object()) << parts[1];
    const bj::object& o = item->as_object();
    EXPECT_EQ(Keys(o), (std::vector<std::string>{"type", "resource"}));
    EXPECT_EQ(o.at("type"), "resource");
    const bj::object& resource = o.at("resource").as_object();
    // c[5] asked for the Blob resource with id 1, c[6] for the Text resource with id 2; the URIs
    // and the text prefixes below follow from that.
    bool blob = i == 5;
    ExpectMemberOrder(resource, {"uri", "mimeType", "text", "blob", "_meta"},
                      {"uri", blob ? "blob" : "text"});
    if (blob) {
      EXPECT_EQ(resource.at("uri"), "demo://resource/dynamic/blob/1");
      // Only the beginning is compared, since what follows in the resource's text is not stable
      // between runs.
      EXPECT_TRUE(DecodeBase64(resource.at("blob").as_string())
                      .starts_with("Resource 1: "))
          << parts[1];
    } else {
      EXPECT_EQ(resource.at("uri"), "demo://resource/dynamic/text/2");
      EXPECT_TRUE(resource.at("text").as_string().starts_with("Resource 2: "))
          << parts[1];
    }
  }

  // Structured content wins over the text items, its members sorted.
  EXPECT_EQ(
      c[7],
      R"({"conditions":"Light rain / drizzle","humidity":82,"temperature":36})");
  // The server asked tavrik for its roots and got the empty list.
  EXPECT_NE(c[8].find("no roots"), std::string::npos) << c[8];
  EXPECT_EQ(c[9],
            "Long running operation completed. Duration: 1 seconds, Steps: 2.");
  // The server's own isError result for arguments that fail its schema.
  EXPECT_TRUE(c[10].starts_with("Error: ")) << c[10];
  // The wording of the refusal belongs to the server's release, so the test looks only for the
  // tool's name in it.
  EXPECT_NE(c[10].find("echo"), std::string::npos) << c[10];
  // Log notifications start flowing, outside any request; they are ignored.
  EXPECT_TRUE(c[11].starts_with("Started simulated")) << c[11];
}

TEST_P(Interop, SdkServerResultsRenderByteForByte) {
  std::string config = WriteConfig({{"sdk", Sdk()}});
  constexpr int kBig =
      150000;  // repetitions of an 8-character unit: about 1.2 MB
  constexpr int kEchoes = 16;  // concurrent calls on the one session
  std::string input =
      R"([{"id":"kinds","type":"function","function":{"name":"sdk__content-kinds"}},)"
      R"({"id":"structured","type":"function","function":{"name":"sdk__structured"}},)"
      R"({"id":"args","type":"function","function":{"name":"sdk__echo","arguments":" {\"z\":1,\"a\":[true,{\"y\":null,\"b\":\"\u00e9\"}]} "}},)"
      R"({"id":"noargs","type":"function","function":{"name":"sdk__echo"}},)"
      R"({"id":"fail","type":"function","function":{"name":"sdk__fail","arguments":"{\"text\":\"disk full\"}"}},)"
      R"({"id":"prefixed","type":"function","function":{"name":"sdk__fail","arguments":"{\"text\":\"Error: already said\"}"}},)"
      R"({"id":"empty","type":"function","function":{"name":"sdk__fail"}},)"
      R"({"id":"throw","type":"function","function":{"name":"sdk__throw"}},)"
      R"({"id":"unknown","type":"function","function":{"name":"sdk__nope"}},)"
      R"({"id":"big","type":"function","function":{"name":"sdk__big","arguments":"{\"count\":)" +
      std::to_string(kBig) + R"(}"}})";
  // Each call carries a different number, so an answer delivered to the wrong call shows up as a
  // wrong content.
  for (int i = 0; i < kEchoes; i++) {
    input +=
        R"(,{"id":"e)" + std::to_string(i) +
        R"(","type":"function","function":{"name":"sdk__echo","arguments":"{\"i\":)" +
        std::to_string(i) + R"(}"}})";
  }
  input += "]\n";
  Outcome r = Tavrik({"--config", config}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(SplitLines(r.out).size(), 1u);
  std::vector<std::string> c = Contents(r.out);
  // Ten fixed calls and sixteen echoes make 26 results; the echoes begin at index 10.
  ASSERT_EQ(c.size(), static_cast<size_t>(10 + kEchoes))
      << r.out.substr(0, 500);

  EXPECT_EQ(c[0], kContentKinds);
  EXPECT_EQ(c[1], kStructured);
  // The arguments reach the server as the object given, members in order.
  EXPECT_EQ(c[2], "{\"z\":1,\"a\":[true,{\"y\":null,\"b\":\"\u00e9\"}]}");
  EXPECT_EQ(c[3], "{}");
  EXPECT_EQ(c[4], "Error: disk full");
  // The prefix is not doubled when the tool's text already starts with it.
  EXPECT_EQ(c[5], "Error: already said");
  // An error result without text still reads as an error: the prefix stands alone, with its
  // trailing space.
  EXPECT_EQ(c[6], "Error: ");
  // Naming the server and the method marks a call that failed as a request, in contrast to the
  // bare "Error: " of a tool that reports its own failure.
  EXPECT_EQ(
      c[7],
      R"(Error: server 'sdk': calling "tools/call": the tool broke on purpose)");
  // The message comes from the server, so a name that is not in its listing is still sent and not
  // refused locally.
  EXPECT_EQ(c[8],
            R"(Error: server 'sdk': calling "tools/call": unknown tool: nope)");

  // A large text of one-to-four-byte characters arrives whole, U+2028
  // escaped in the output line, never written raw.
  std::string unit = "ab\u00e9\u20ac\U0001F600\u2028\"\n";
  // In UTF-8 the unit takes 1+1+2+3+4+3+1+1 = 16 bytes, so 150000 repetitions make 2,400,000
  // bytes.
  std::string want;
  for (int i = 0; i < kBig; i++) want += unit;
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the two sizes instead of
  // megabytes of text.
  EXPECT_TRUE(c[9] == want)
      << "big text differs: " << c[9].size() << " bytes, want " << want.size();
  EXPECT_EQ(r.out.find("\u2028"), std::string::npos);
  for (int i = 0; i < kEchoes; i++) {
    EXPECT_EQ(c[static_cast<size_t>(10 + i)],
              "{\"i\":" + std::to_string(i) + "}");
  }
}

TEST_P(Interop, ServerRequestsAreAnsweredAndTheSessionGoesOn) {
  std::string config = WriteConfig({{"sdk", Sdk()}});
  // Started as a live process because the second batch must be written only after the first has
  // been answered, on the same session.
  auto tavrik = StartTavrik(config);

  // The server asks for sampling, elicitation, a ping and the roots while
  // the call is running, and reports each answer.
  tavrik->Write(
      R"([{"id":"asks","type":"function","function":{"name":"sdk__server-requests","arguments":"{}"}},)"
      R"({"id":"session","type":"function","function":{"name":"sdk__session-id"}}])"
      "\n");
  auto line = tavrik->ReadLine(seconds(30));
  ASSERT_TRUE(line.has_value());
  std::vector<std::string> first = Contents(*line);
  ASSERT_EQ(first.size(), 2u) << *line;
  EXPECT_EQ(
      first[0],
      "sampling/createMessage: error -31001 client does not support "
      "CreateMessage\n"
      "elicitation/create: error -32602 client does not support elicitation\n"
      "ping: result {}\n"
      "roots/list: result {\"roots\":[]}");
  // The peer has no session id on stdio, so there the process count stands in for it. On the other
  // transports the id must not be empty, or the comparison with the next batch would prove
  // nothing.
  if (GetParam() == Transport::kStdio) {
    EXPECT_EQ(first[1], "");
    EXPECT_EQ(ProcessesWith(marker_).size(), 1u) << "one server, started once";
  } else {
    EXPECT_NE(first[1], "");
  }

  // Progress, log and list-changed notifications arrive during the next
  // calls; they are ignored, and the same session answers.
  tavrik->Write(
      R"([{"id":"p","type":"function","function":{"name":"sdk__progress","arguments":"{\"steps\":4}"}},)"
      R"({"id":"e","type":"function","function":{"name":"sdk__echo","arguments":"{\"after\":\"requests\"}"}},)"
      R"({"id":"session","type":"function","function":{"name":"sdk__session-id"}}])"
      "\n");
  line = tavrik->ReadLine(seconds(30));
  ASSERT_TRUE(line.has_value());
  // The id from the first batch is spliced in as it is: if tavrik had opened a new session in
  // between, the last content would differ.
  EXPECT_EQ(
      *line,
      R"([{"role":"tool","tool_call_id":"p","content":"done after 4 steps"},)"
      R"({"role":"tool","tool_call_id":"e","content":"{\"after\":\"requests\"}"},)"
      R"({"role":"tool","tool_call_id":"session","content":")" +
          first[1] + R"("}])");
  if (GetParam() == Transport::kStdio) {
    EXPECT_EQ(ProcessesWith(marker_).size(), 1u)
        << "the session was not reopened";
  }

  Outcome r = tavrik->Wait(seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ProcessesWith(marker_), std::vector<pid_t>{});
}

TEST_P(Interop, ToolThatNeverAnswersTimesOutAndIsCancelledOnTheWire) {
  // The limit also covers the first call's connect, which on stdio starts
  // Node: room for a slow start on a busy machine.
  const int64_t limit = GetParam() == Transport::kStdio ? 5000 : 1500;
  const std::string timeout_text =
      "Error: timeout: call exceeded " + std::to_string(limit) + " ms";
  std::string config = WriteConfig({{"sdk", Sdk(limit)}});
  auto tavrik = StartTavrik(config);
  // The echo shares the batch with the hanging call. The line is written only once both have
  // results, so it also shows that one call's timeout leaves its neighbour alone.
  tavrik->Write(
      R"([{"id":"h","type":"function","function":{"name":"sdk__hang"}},)"
      R"({"id":"e","type":"function","function":{"name":"sdk__echo","arguments":"{\"n\":1}"}}])"
      "\n");
  // Must stay well above the limit, or the test would give up before tavrik's own timeout fires.
  auto line = tavrik->ReadLine(seconds(30));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(
      *line,
      R"([{"role":"tool","tool_call_id":"h","content":")" + timeout_text +
          R"("},{"role":"tool","tool_call_id":"e","content":"{\"n\":1}"}])");

  // The server learnt why, and the session still serves calls.
  tavrik->Write(
      R"([{"id":"c","type":"function","function":{"name":"sdk__cancellations","arguments":"{\"atLeast\":1}"}}])"
      "\n");
  line = tavrik->ReadLine(seconds(30));
  ASSERT_TRUE(line.has_value());
  // This is the reason the peer received with the cancellation. An interrupt sends "context
  // canceled" instead, which the next test relies on to tell the two apart.
  EXPECT_EQ(
      *line,
      R"([{"role":"tool","tool_call_id":"c","content":"context deadline exceeded"}])");

  Outcome r = tavrik->Wait(seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ProcessesWith(marker_), std::vector<pid_t>{});
}

TEST_P(Interop, InterruptDuringACallClosesEveryServer) {
  std::string config =
      WriteConfig({{"everything", Everything()}, {"sdk", Sdk()}});
  // The peer creates this file when the hanging call reaches it, which gives the test something to
  // wait for.
  std::string hanging = dir_.File("hanging");
  auto tavrik = StartTavrik(config);
  // The path is quoted twice: the inner JSONString makes it a JSON string inside the arguments
  // object, the outer one turns that object into the string the arguments member requires.
  tavrik->Write(
      R"([{"id":"e","type":"function","function":{"name":"everything__echo","arguments":"{\"message\":\"x\"}"}}])"
      "\n"
      R"([{"id":"h","type":"function","function":{"name":"sdk__hang","arguments":)" +
      JSONString("{\"touch\":" + JSONString(hanging) + "}") + "}}]\n");
  // Reading the first answer before going on ensures that one completed line precedes the
  // interrupt.
  auto line = tavrik->ReadLine(seconds(30));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"([{"role":"tool","tool_call_id":"e","content":"Echo: x"}])");
  // Without this wait the signal could arrive before the call was sent, and there would be nothing
  // to cancel at the server.
  ASSERT_TRUE(WaitForFile(hanging, seconds(30)))
      << "the hanging call never reached the server";
  if (GetParam() == Transport::kStdio) {
    EXPECT_EQ(ProcessesWith(marker_).size(), 2u);
  }

  tavrik->Signal(SIGINT);
  Outcome r = tavrik->Wait(seconds(30));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(WithoutReferenceClose(r.err), "");
  // The outcome holds the complete output, including the line already read above. The interrupted
  // batch still gets its line, with the cancellation as the call's result.
  EXPECT_EQ(
      r.out,
      R"([{"role":"tool","tool_call_id":"e","content":"Echo: x"}])"
      "\n"
      R"([{"role":"tool","tool_call_id":"h","content":"Error: server 'sdk': context canceled"}])"
      "\n");
  EXPECT_EQ(ProcessesWith(marker_), std::vector<pid_t>{});

  // On stdio the peer has ended together with tavrik, so there is nobody left to ask.
  if (GetParam() != Transport::kStdio) {
    // The HTTP server outlives tavrik and says what the cancellation notice
    // told it.
    Outcome again = Tavrik(
        {"--config", config},
        R"([{"id":"c","type":"function","function":{"name":"sdk__cancellations","arguments":"{\"atLeast\":1}"}}])"
        "\n");
    EXPECT_EQ(again.status, 0) << again.err;
    // This is a second tavrik with a session of its own, so the peer must keep the reasons across
    // sessions.
    EXPECT_EQ(
        again.out,
        R"([{"role":"tool","tool_call_id":"c","content":"context canceled"}])"
        "\n");
  }
}

TEST_P(Interop, ServersOfOlderRevisionsAreListedAndUnknownRevisionsRefused) {
  // The revision an older server of each transport typically answers with.
  std::string revision =
      GetParam() == Transport::kHttp ? "2025-03-26" : "2024-11-05";
  // Two instances of the same peer that differ only in the revision they answer with: separate
  // commands on stdio, separate processes behind different ports otherwise.
  std::string config = WriteConfig(
      {{"future", Sdk(30000, "2099-01-01")}, {"sdk", Sdk(30000, revision)}});

  Outcome r = Tavrik({"tools", "--format", "full", "--config", config});
  // One server that opens is enough for status 0; the refused one is only reported on stderr.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.err,
      R"(server "future": list tools: connect: unsupported protocol version: "2099-01-01")"
      "\n");
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc && doc->is_object()) << r.out.substr(0, 300);
  const bj::object& servers = doc->as_object().at("servers").as_object();
  // A server that failed to open is left out altogether, not listed with empty details.
  EXPECT_EQ(Keys(servers), std::vector<std::string>{"sdk"});
  EXPECT_EQ(servers.at("sdk").as_object().at("protocolVersion").as_string(),
            revision);
  // All fourteen tools come from the older server, so its paging works and the refused one adds
  // nothing.
  EXPECT_EQ(doc->as_object().at("tools").as_array().size(), kSdkTools.size());
}

// Streamable HTTP servers configured the other ways the SDK offers: JSON
// answers instead of event streams, resumable streams that the server ends
// early on purpose, and no sessions at all.
class StreamableHttpVariants
    : public PeerTest,
      public ::testing::WithParamInterface<std::string_view> {};

// The parameters are paths on one and the same peer program, each configured differently. A new
// one should start with "/mcp-", because the name function cuts that off by length.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, StreamableHttpVariants,
    ::testing::Values("/mcp-json", "/mcp-resumable", "/mcp-stateless"),
    [](const ::testing::TestParamInfo<std::string_view>& info) {
      // Drops the five characters of "/mcp-" and any further dash, which GoogleTest does not
      // accept in a test name: "/mcp-json" becomes "json".
      std::string name;
      for (char c : info.param.substr(5)) {
        if (c != '-') name.push_back(c);
      }
      return name;
    });

TEST_P(StreamableHttpVariants, ListsAndCalls) {
  // The short limit is there for the hanging call below, but it applies to the other calls as
  // well, so each of them has to finish within 2500 ms.
  std::string config = WriteConfig(
      {{"sdk", UrlEntry(SdkHttpPeer().port, GetParam(), "http", 2500)}});

  Outcome r = Tavrik({"tools", "--config", config});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> want;
  for (const std::string& name : SortedSdkTools())
    want.push_back("sdk__" + name);
  EXPECT_EQ(ToolNames(r.out), want);

  // The second batch runs after the first has seen a tool error, a failed request and a timeout,
  // and shows that the server can still be called.
  r = Tavrik(
      {"--config", config},
      R"([{"id":"kinds","type":"function","function":{"name":"sdk__content-kinds"}},)"
      R"({"id":"structured","type":"function","function":{"name":"sdk__structured"}},)"
      R"({"id":"fail","type":"function","function":{"name":"sdk__fail","arguments":"{\"text\":\"no\"}"}},)"
      R"({"id":"throw","type":"function","function":{"name":"sdk__throw"}},)"
      R"({"id":"progress","type":"function","function":{"name":"sdk__progress","arguments":"{\"steps\":2}"}},)"
      R"({"id":"poll","type":"function","function":{"name":"sdk__poll"}},)"
      R"({"id":"hang","type":"function","function":{"name":"sdk__hang"}}])"
      "\n"
      R"([{"id":"echo","type":"function","function":{"name":"sdk__echo","arguments":"{\"last\":true}"}}])"
      "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out.substr(0, 500);
  std::vector<std::string> c = Contents(lines[0]);
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0], kContentKinds);
  EXPECT_EQ(c[1], kStructured);
  EXPECT_EQ(c[2], "Error: no");
  EXPECT_EQ(
      c[3],
      R"(Error: server 'sdk': calling "tools/call": the tool broke on purpose)");
  EXPECT_EQ(c[4], "done after 2 steps");
  // Only the resumable endpoint can end the stream before answering, so only there must tavrik
  // pick the answer up afterwards. The other two say that they had no such stream.
  EXPECT_EQ(c[5], GetParam() == "/mcp-resumable"
                      ? "answered after the stream was closed"
                      : "no resumable stream to close");
  EXPECT_EQ(c[6], "Error: timeout: call exceeded 2500 ms");
  EXPECT_EQ(
      lines[1],
      R"([{"role":"tool","tool_call_id":"echo","content":"{\"last\":true}"}])");
}

// What a stdio server inherits: the few variables every program needs and
// the configured ones, never the rest of tavrik's environment.
TEST_F(PeerTest, StdioServerSeesOnlyInheritedAndConfiguredVariables) {
  std::string entry =
      StdioEntry(EverythingDist() + "/index.js", {"stdio"}, 30000);
  // Inserts before the entry's closing brace: {...,"timeout":30000} becomes
  // {...,"timeout":30000,"env":{"GREETING":"hello"}}.
  entry.insert(entry.size() - 1, ",\"env\":{\"GREETING\":\"hello\"}");
  std::string config = WriteConfig({{"everything", entry}});
  std::vector<std::string> env = kNoProxy;
  // Set for tavrik only. It is not in the list of allowed names, and neither are the proxy
  // variables, so any of them arriving at the server fails the test.
  env.push_back("TAVRIK_INTEROP_PRIVATE=not for servers");
  // Called directly because the Tavrik helper fixes the environment. The check for leftover
  // servers then falls to TearDown.
  Outcome r = RunTavrik(
      {"--config", config},
      R"([{"id":"env","type":"function","function":{"name":"everything__get-env"}}])"
      "\n",
      env, seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WithoutReferenceClose(r.err), "");
  std::vector<std::string> c = Contents(r.out);
  ASSERT_EQ(c.size(), 1u);
  auto vars = ParseJSON(c[0]);
  ASSERT_TRUE(vars && vars->is_object()) << c[0];
  // An upper bound: a name that is missing, such as SHELL on a bare machine, is no failure. Only
  // GREETING and PATH are required, by the checks at the end.
  const std::vector<std::string> allowed = {
      "HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "GREETING"};
  for (const std::string& name : Keys(vars->as_object())) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end())
        << name << " reached the server";
  }
  EXPECT_EQ(vars->as_object().at("GREETING").as_string(), "hello");
  EXPECT_TRUE(vars->as_object().contains("PATH"));
}

}  // namespace
}  // namespace tavrik::testing
