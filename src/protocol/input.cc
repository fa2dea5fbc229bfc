#include "protocol/input.h"

#include <optional>
#include <utility>

#include <boost/json/monotonic_resource.hpp>

#include "base/strings.h"
#include "json/scan.h"

namespace tavrik::protocol {

namespace {

bool keyMatches(std::string_view key, std::string_view field) {
  return key == field || json::EqualFold(key, field);
}

std::string_view keyOf(const boost::json::key_value_pair& member) {
  return {member.key().data(), member.key().size()};
}

Error wrongKind(const json::Value& v, std::string_view field,
                std::string_view type) {
  return Error(StrCat("cannot read ", json::KindName(v), " into field \"",
                      field, "\" of type ", type));
}

// A text field: null leaves it as it was, so that of two members naming the
// same field a later null does not erase an earlier text.
Status readText(const json::Value& v, std::string_view field,
                std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(wrongKind(v, field, "string"));
  out->assign(json::View(v.get_string()));
  return {};
}

Status readFunction(const json::Value& v, ToolFunction* fn) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(wrongKind(v, "function", "object"));
  // Every member is looked at, not just the last one per field: a member of
  // the wrong kind fails the read even when a later one would have fitted.
  for (const auto& member : v.get_object()) {
    std::string_view key = keyOf(member);
    Status st;
    if (keyMatches(key, "name")) {
      st = readText(member.value(), "function.name", &fn->Name);
    } else if (keyMatches(key, "arguments")) {
      st = readText(member.value(), "function.arguments", &fn->Arguments);
    }
    if (!st) return st;
  }
  return {};
}

Status readCall(const json::Value& v, ToolCall* call) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Fail(StrCat("cannot read ", json::KindName(v),
                       " into value of type ToolCall"));
  }
  for (const auto& member : v.get_object()) {
    std::string_view key = keyOf(member);
    Status st;
    if (keyMatches(key, "id")) {
      st = readText(member.value(), "id", &call->ID);
    } else if (keyMatches(key, "type")) {
      st = readText(member.value(), "type", &call->Type);
    } else if (keyMatches(key, "function")) {
      st = readFunction(member.value(), &call->Function);
    }
    if (!st) return st;
  }
  return {};
}

// The members of an object as written; null reads as no members. Returns
// nullptr for anything else.
const json::Object* asMembers(const json::Value& v) {
  static const json::Object kNoMembers;
  if (v.is_null()) return &kNoMembers;
  if (v.is_object()) return &v.get_object();
  return nullptr;
}

// The common call line, read in one pass: an array of call objects whose
// members are spelled exactly, each once, with texts for values. Anything
// else is left to the full reader (nullopt).
std::optional<std::vector<ToolCall>> readCommonBatch(std::string_view line) {
  json::Scanner s(line);
  std::vector<ToolCall> calls;
  if (!s.Eat('[')) return std::nullopt;
  do {
    ToolCall& call = calls.emplace_back();
    bool id = false;
    bool type = false;
    bool function = false;
    bool ok = json::Members(s, [&](std::string_view name) {
      if (name == "id" && !id) return id = s.String(&call.ID);
      if (name == "type" && !type) return type = s.String(&call.Type);
      if (name != "function" || function) return false;
      function = true;
      bool fnName = false;
      bool args = false;
      return json::Members(s, [&](std::string_view member) {
               if (member == "name" && !fnName) return fnName = s.String(&call.Function.Name);
               if (member == "arguments" && !args) {
                 return args = s.String(&call.Function.Arguments);
               }
               return false;
             }) &&
             fnName;
    });
    if (!ok || !id || !function) return std::nullopt;
  } while (s.Eat(','));
  if (!s.Eat(']') || !s.AtEnd()) return std::nullopt;
  return calls;
}

}  // namespace

Result<ToolCall> parseCall(const json::Value& element) {
  ToolCall call;
  if (auto st = readCall(element, &call); !st) {
    return Fail(Error::Wrap(st.error(), "invalid call object"));
  }
  const json::Object* fields = asMembers(element);
  if (fields == nullptr) return Fail("call object is not a JSON object");
  // Presence is checked on the members as written, exact case, although the
  // fields above were filled without regard to case.
  if (!fields->contains("id")) return Fail("missing required field \"id\"");
  const json::Value* funcRaw = fields->if_contains("function");
  const json::Object* funcFields =
      funcRaw != nullptr ? asMembers(*funcRaw) : nullptr;
  if (funcFields == nullptr || !funcFields->contains("name")) {
    return Fail("missing required field \"function.name\"");
  }
  return call;
}

Result<std::vector<ToolCall>> ParseBatch(std::string_view line) {
  if (auto calls = readCommonBatch(line)) return std::move(*calls);
  // The parsed line only lives until its texts are copied into the calls:
  // its memory comes from one arena, which starts on the stack.
  unsigned char arena[4096];
  boost::json::monotonic_resource memory(arena, sizeof arena);
  auto parsed = json::Parse(line, &memory);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "invalid JSON"));
  if (!parsed->is_array()) return Fail("input line is not a JSON array");
  const json::Array& rawCalls = parsed->get_array();
  std::vector<ToolCall> calls;
  calls.reserve(rawCalls.size());
  for (size_t i = 0; i < rawCalls.size(); i++) {
    auto call = parseCall(rawCalls[i]);
    if (!call) return Fail(Error::Wrap(call.error(), StrCat("call ", i)));
    calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace tavrik::protocol
