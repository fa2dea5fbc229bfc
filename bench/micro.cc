// Micro-benchmarks of the functions every call passes through: parsing a
// batch line, rendering a tool result, writing the batch line, and masking a
// text with 50 registered secrets.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "json/json.h"
#include "json/writer.h"
#include "logging/logger.h"
#include "payload.h"
#include "pipeline/batch.h"
#include "protocol/input.h"
#include "protocol/mapping.h"
#include "protocol/output.h"
#include "schema/decode.h"

namespace {

using namespace tavrik;

// Times the bridge's parsing, decoding, rendering, writing and masking functions one by one on
// synthetic input. BatchLine and EchoResult build such input in memory, so no server or file is
// involved. Each benchmark prepares its data before the state loop, and only the loop body is
// timed. Results go through DoNotOptimize so that the compiler can't drop the work as unused.
std::string BatchLine(long calls) {
  std::string a = "[";
  for (long k = 0; k < calls; k++) {
    if (k > 0) a += ',';
    a += R"({"id":")" + bench::CallID(1, k) +
         R"(","type":"function","function":{"name":"echo__echo","arguments":"{\"text\":\")" +
         bench::CallText(1, k) + R"(\"}"}})";
  }
  return a + "]";
}

void BM_ParseBatch(benchmark::State& state) {
  std::string line = BatchLine(state.range(0));
  for (auto _ : state) {
    auto calls = protocol::ParseBatch(line);
    benchmark::DoNotOptimize(calls);
  }
  // Counts calls rather than batches, so rates compare across batch sizes: 100 iterations at 10
  // calls report 1000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseBatch)->Arg(1)->Arg(10)->Arg(10000);

void BM_ParseArguments(benchmark::State& state) {
  std::string args = R"({"text":"m1.0"})";
  for (auto _ : state) {
    auto sent = pipeline::parseArguments(args);
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_ParseArguments);

// The echo server's answer, as the session decodes it.
schema::CallToolResult EchoResult(size_t text_size) {
  std::string text(text_size, 'x');
  // Both results are dereferenced unchecked, which relies on this literal being valid; a run of x
  // needs no JSON escaping.
  json::Value v = *json::Parse(R"({"content":[{"type":"text","text":")" + text + R"("}]})");
  return *schema::DecodeCallToolResult(v);
}

void BM_DecodeCallToolResult(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  std::string wire = R"({"content":[{"type":"text","text":")" + text + R"("}]})";
  for (auto _ : state) {
    // Parsing sits inside the loop on purpose of the measure: the figure covers JSON parsing plus
    // decoding, from wire text to result.
    json::Value v = *json::Parse(wire);
    auto r = schema::DecodeCallToolResult(v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeCallToolResult)->Arg(8)->Arg(65536);

void BM_RenderContent(benchmark::State& state) {
  schema::CallToolResult result = EchoResult(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The render call is handed an rvalue it may consume, so every iteration needs a fresh copy.
    // The copy's cost is part of the measured time.
    schema::CallToolResult copy = result;
    std::string content = protocol::RenderContent(std::move(copy));
    benchmark::DoNotOptimize(content);
  }
}
BENCHMARK(BM_RenderContent)->Arg(8)->Arg(65536);

void BM_RenderContentStructured(benchmark::State& state) {
  // Has both content and structuredContent, with nesting, keys out of alphabetical order, a
  // fraction, a null and the characters <&>.
  json::Value v = *json::Parse(
      R"({"content":[{"type":"text","text":"ignored"}],)"
      R"("structuredContent":{"b":[1,2.5,"three",{"z":null,"a":true}],"a":"text <&>"}})");
  schema::CallToolResult result = *schema::DecodeCallToolResult(v);
  for (auto _ : state) {
    std::string content = protocol::RenderContent(result);
    benchmark::DoNotOptimize(content);
  }
}
BENCHMARK(BM_RenderContentStructured);

void BM_MarshalResults(benchmark::State& state) {
  std::vector<protocol::ToolResult> results;
  for (long k = 0; k < state.range(0); k++) {
    results.push_back(protocol::NewToolResult(bench::CallID(1, k), bench::CallText(1, k)));
  }
  for (auto _ : state) {
    auto line = protocol::MarshalResults(results);
    benchmark::DoNotOptimize(line);
  }
  // Items are single tool results, as in BM_ParseBatch.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MarshalResults)->Arg(1)->Arg(10)->Arg(10000);

void BM_AppendString(benchmark::State& state) {
  std::string text;
  // Mixes one 14-byte piece of non-ASCII, markup, quotes and a line feed with six plain 17-byte
  // ones. Whole pieces are added, so the target can be passed: for 64 the sizes run 14, 31, 48,
  // 65.
  for (int i = 0; static_cast<long>(text.size()) < state.range(0); i++) {
    text += i % 7 == 0 ? "caf\xc3\xa9 <b>&\"q\"\n" : "plain ascii text ";
  }
  std::string out;
  for (auto _ : state) {
    // Emptied but reused, so later iterations mostly measure appending rather than allocation.
    out.clear();
    json::AppendString(out, text);
    benchmark::DoNotOptimize(out);
  }
  // Uses the real text size, which may exceed the argument.
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}
BENCHMARK(BM_AppendString)->Arg(64)->Arg(65536);

void BM_Redact50Secrets(benchmark::State& state) {
  logging::Logger logger([](std::string_view) {}, false);
  // Registers secret-value-0, secret-value-7919, secret-value-15838 and so on. The text below
  // contains just the second, so one secret matches and 49 don't.
  for (int i = 0; i < 50; i++) logger.RegisterSecret("secret-value-" + std::to_string(i * 7919));
  std::string text =
      "Error: server 'files': calling \"tools/call\": connection refused while posting to "
      "http://127.0.0.1:8080/mcp with header Authorization: Bearer secret-value-7919";
  for (auto _ : state) {
    std::string masked = logger.Redact(text);
    benchmark::DoNotOptimize(masked);
  }
}
BENCHMARK(BM_Redact50Secrets);

}  // namespace

BENCHMARK_MAIN();
