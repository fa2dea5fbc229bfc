// The bundled example, run exactly as the README shows it.
#include <gtest/gtest.h>

#include "harness.h"

namespace tavrik::testing {
namespace {

// Runs the built program from a shell on the bundled config and call file, then compares its three
// output lines with exact JSON, which pins batch order, call order and error wording.
TEST(Example, CallBatchesAnswerEveryLineInOrder) {
  std::string config = std::string(TAVRIK_SOURCE_DIR) + "/examples/mcp.json";
  // Read by absolute path, since only the shell child changes its directory.
  std::string input = ReadFile(std::string(TAVRIK_SOURCE_DIR) + "/examples/calls.jsonl");
  // The example's paths are relative to the repository root.
  Process p("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --config examples/mcp.json",
                        TAVRIK_SOURCE_DIR, TavrikBinary()});
  p.Write(input);
  // Ends the input, so the program can finish before Wait collects its status and output.
  p.CloseStdin();
  Outcome r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = SplitLines(r.out);
  // ASSERT, because the lines are indexed below and a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], R"([{"role":"tool","tool_call_id":"call_1","content":"hello from tavrik"}])");
  EXPECT_EQ(lines[1],
            R"([{"role":"tool","tool_call_id":"call_2","content":"{\"sum\":42}"},)"
            R"({"role":"tool","tool_call_id":"call_3","content":"{\"characters\":19,\"words\":4}"}])");
  EXPECT_EQ(lines[2],
            R"([{"role":"tool","tool_call_id":"call_4","content":"Error: failed on purpose: demo"},)"
            R"({"role":"tool","tool_call_id":"call_5","content":"Error: server 'example': calling \"tools/call\": unknown tool: missing"},)"
            R"({"role":"tool","tool_call_id":"call_6","content":"Error: unknown tool: nosuchserver__echo"}])");
}

}  // namespace
}  // namespace tavrik::testing
