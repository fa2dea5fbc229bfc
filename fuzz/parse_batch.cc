// Call mode's input lines. Beyond not crashing: a line is a batch only when
// it is well-formed JSON and an array; the calls of a batch, written again as
// call objects, form a line that parses to the same calls; and their results
// are written as well-formed output lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/json.h"
#include "json/writer.h"
#include "protocol/input.h"
#include "protocol/output.h"
#include "protocol/route.h"

using namespace tavrik;

namespace {

// One call object as the caller would have written it.
std::string CallObject(const protocol::ToolCall& c) {
  std::string out = "{\"id\":";
  json::AppendString(out, c.ID);
  out += ",\"type\":";
  json::AppendString(out, c.Type);
  out += ",\"function\":{\"name\":";
  json::AppendString(out, c.Function.Name);
  out += ",\"arguments\":";
  json::AppendString(out, c.Function.Arguments);
  out += "}}";
  return out;
}

bool SameCall(const protocol::ToolCall& a, const protocol::ToolCall& b) {
  return a.ID == b.ID && a.Type == b.Type && a.Function.Name == b.Function.Name &&
         a.Function.Arguments == b.Function.Arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto calls = protocol::ParseBatch(line);

  if (!calls) {
    // The message is the error line's text: it must fit in one.
    const std::string& msg = calls.error().message();
    bool wellFormed = json::Validate(line).has_value();
    fuzz::Check(msg.starts_with("invalid JSON: ") != wellFormed, "wrong failure class", msg);
    auto errLine = protocol::MarshalErrorLine(7, msg);
    fuzz::Check(errLine.has_value(), "error line not written");
    fuzz::Check(fuzz::WrittenByTheRules(*errLine), "error line breaks the rules", *errLine);
    fuzz::Check(json::Validate(*errLine).has_value(), "error line is not JSON", *errLine);
    return 0;
  }
  auto parsed = json::Parse(line);
  fuzz::Check(parsed.has_value() && parsed->is_array(), "a batch that is no JSON array");
  fuzz::Check(parsed->get_array().size() == calls->size(), "call count differs");

  // Written again, the calls read back as themselves. Texts that are not
  // valid UTF-8 come back with U+FFFD in place of the bad bytes, so the
  // comparison is only exact for valid ones.
  std::string again = "[";
  bool allValid = true;
  for (size_t i = 0; i < calls->size(); i++) {
    const protocol::ToolCall& c = (*calls)[i];
    if (i > 0) again += ",";
    again += CallObject(c);
    allValid = allValid && fuzz::ValidUTF8(c.ID) && fuzz::ValidUTF8(c.Type) &&
               fuzz::ValidUTF8(c.Function.Name) && fuzz::ValidUTF8(c.Function.Arguments);
  }
  again += "]";
  fuzz::Check(fuzz::WrittenByTheRules(again), "call objects break the rules", again);
  auto reparsed = protocol::ParseBatch(again);
  if (!reparsed) fuzz::Broken("written calls do not parse", reparsed.error().message());
  fuzz::Check(reparsed->size() == calls->size(), "written calls differ in count", again);
  if (allValid) {
    for (size_t i = 0; i < calls->size(); i++) {
      fuzz::Check(SameCall((*calls)[i], (*reparsed)[i]), "written call differs", again);
    }
  }

  // Each call's result line: one element per call, in order.
  std::vector<protocol::ToolResult> results;
  for (const protocol::ToolCall& c : *calls) {
    auto name = protocol::SplitQualified(c.Function.Name);
    if (name) {
      fuzz::Check(!name->server.empty() && !name->tool.empty() &&
                      name->server.find("__") == std::string_view::npos &&
                      protocol::JoinQualified(name->server, name->tool) == c.Function.Name,
                  "qualified name does not split back", c.Function.Name);
    }
    results.push_back(protocol::NewToolResult(c.ID, c.Function.Arguments));
  }
  auto out = protocol::MarshalResults(results);
  fuzz::Check(out.has_value(), "results not written");
  fuzz::Check(fuzz::WrittenByTheRules(*out), "result line breaks the rules", *out);
  auto outValue = json::Parse(*out);
  if (!outValue) fuzz::Broken("result line is not JSON", *out);
  fuzz::Check(outValue->is_array() && outValue->get_array().size() == results.size(),
              "result line has the wrong shape", *out);
  return 0;
}
