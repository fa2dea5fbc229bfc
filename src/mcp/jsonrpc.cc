/*
 * Turns requests, notifications and answers into text by plain concatenation, and turns parsed
 * incoming values into Incoming records. The builders share one prefix and escape method names,
 * string ids and error messages through the JSON writer, while parameter and result texts are
 * pasted in unchecked. On the way in, Decode lets a non-null method decide first and treats what
 * remains as a response. ClientSession then looks up its waiting request with IntegerID, and keys
 * the server requests it is serving by IDText.
 */
#include "mcp/jsonrpc.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "json/writer.h"

namespace tavrik::mcp::jsonrpc {

namespace {

// Ends in a comma, so a builder must append a member right after it.
constexpr std::string_view kHead = R"({"jsonrpc":"2.0",)";

void AppendID(std::string& out, const json::Value& id) {
  switch (id.kind()) {
    case json::Kind::int64:
      out += StrCat(id.get_int64());
      return;
    case json::Kind::uint64:
      out += StrCat(id.get_uint64());
      return;
    case json::Kind::string:
      json::AppendString(out, json::View(id.get_string()));
      return;
    default:
      // A double or something stranger: written back as the writer spells
      // it. Failure leaves null, which no server matches to a request.
      if (std::string text; json::AppendValue(text, id)) {
        out += text;
      } else {
        out += "null";
      }
  }
}

// Exactly the four characters JSON allows between tokens; std::isspace would also accept vertical
// tab and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Field() for an object we own, so that a member can be moved out.
json::Value* MutableField(json::Object& obj, std::string_view name) {
  // The cast is sound because `obj` itself is not const; Field only adds the const to its result.
  return const_cast<json::Value*>(json::Field(obj, name));
}

}  // namespace

std::string Request(int64_t id, std::string_view method, std::string_view params_json) {
  std::string out;
  // The fixed pieces and the method's quotes take 28 of the 40 bytes, leaving 12 for the id. A
  // longer id or an escaped method name merely makes the string grow.
  out.reserve(kHead.size() + method.size() + params_json.size() + 40);
  out += kHead;
  out += R"("id":)";
  out += StrCat(id);
  out += R"(,"method":)";
  json::AppendString(out, method);
  out += R"(,"params":)";
  // Pasted as it stands: an empty text would leave "params": without a value and spoil the
  // message.
  out += params_json;
  out += '}';
  return out;
}

std::string Notification(std::string_view method, std::string_view params_json) {
  std::string out;
  out += kHead;
  out += R"("method":)";
  json::AppendString(out, method);
  out += R"(,"params":)";
  out += params_json;
  out += '}';
  return out;
}

std::string ResultResponse(const json::Value& id, std::string_view result_json) {
  std::string out;
  out += kHead;
  out += R"("id":)";
  AppendID(out, id);
  out += R"(,"result":)";
  out += result_json;
  out += '}';
  return out;
}

std::string ErrorResponse(const json::Value& id, int64_t code, std::string_view message) {
  std::string out;
  out += kHead;
  out += R"("id":)";
  AppendID(out, id);
  out += R"(,"error":{"code":)";
  out += StrCat(code);
  out += R"(,"message":)";
  json::AppendString(out, message);
  out += "}}";
  return out;
}

std::string IDText(const json::Value& id) {
  std::string out;
  AppendID(out, id);
  return out;
}

Status AppendCompact(std::string& out, std::string_view text) {
  // Must come before anything is appended: it keeps `out` untouched on failure, and the scan below
  // relies on every string being closed.
  if (auto valid = json::Validate(text); !valid) return Fail(valid.error());
  // Valid JSON: white space outside strings is insignificant, and inside a
  // string only an unescaped quote ends it. Runs between those are copied
  // whole.
  out.reserve(out.size() + text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t run = i;
    while (i < n && !IsSpace(text[i]) && text[i] != '"') i++;
    out.append(text, run, i - run);
    if (i == n) break;
    if (IsSpace(text[i])) {
      i++;
      continue;
    }
    // A string, quotes included.
    run = i++;
    while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    i = std::min(i + 1, n);
    out.append(text, run, i - run);
  }
  return {};
}

std::optional<int64_t> IntegerID(const json::Value& id) {
  if (id.is_int64()) return id.get_int64();
  if (id.is_uint64()) {
    // A larger value would turn negative in the cast and could not be an id this client counted up
    // from 1.
    if (id.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(id.get_uint64());
  }
  if (id.is_double()) {
    double d = id.get_double();
    // Below 2^53 every whole double stands for one integer; at 2^53 the neighbour 2^53 + 1 rounds
    // to the same double, so the id would be ambiguous. 2.0 gives 2, 2.5 gives nullopt, and NaN
    // and infinity fail one of the two tests.
    if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

Result<Incoming> Decode(json::Value&& message) {
  if (!message.is_object()) {
    return Fail(StrCat("invalid message: ", json::KindName(message), " instead of an object"));
  }
  json::Object& obj = message.get_object();
  // The parts are moved out of the message; a value moved into one that uses
  // other memory is copied instead, so they use the message's.
  const boost::json::storage_ptr& sp = message.storage();
  Incoming in{.id = json::Value(sp),
              .method = {},
              .params = json::Value(sp),
              .result = json::Value(sp),
              .error = std::nullopt};
  const json::Value* method = json::Field(obj, "method");
  const json::Value* id = json::Field(obj, "id");
  // A null method counts as absent, so {"id":3,"method":null,"result":{}} is still sorted as a
  // response.
  if (method != nullptr && !method->is_null()) {
    if (!method->is_string()) return Fail("invalid message: method is not a string");
    in.method = std::string(json::View(method->get_string()));
    if (json::Value* params = MutableField(obj, "params")) in.params = std::move(*params);
    // A null id next to a method makes a notification, which gets no answer.
    if (id != nullptr && !id->is_null()) {
      if (!id->is_string() && !id->is_number()) {
        return Fail("invalid message: request id is neither a number nor a string");
      }
      in.kind = Incoming::Kind::kRequest;
      in.id = *id;
    } else {
      in.kind = Incoming::Kind::kNotification;
    }
    return in;
  }
  // Only a missing id fails. A null one passes as a response, for which IntegerID later returns
  // nullopt.
  if (id == nullptr) return Fail("invalid message: neither a method nor an id");
  in.kind = Incoming::Kind::kResponse;
  in.id = *id;
  // A non-null error wins over any result, which is then left unread; "error":null falls through
  // to the result.
  if (const json::Value* err = json::Field(obj, "error"); err != nullptr && !err->is_null()) {
    if (!err->is_object()) return Fail("invalid message: error is not an object");
    WireError wire;
    if (auto st = json::ReadInt64(err->get_object(), "code", &wire.code); !st) {
      return Fail(Error::Wrap(st.error(), "invalid message: error"));
    }
    if (auto st = json::ReadString(err->get_object(), "message", &wire.message); !st) {
      return Fail(Error::Wrap(st.error(), "invalid message: error"));
    }
    in.error = std::move(wire);
    return in;
  }
  // Without a result member the response is still accepted, with a null result.
  if (json::Value* result = MutableField(obj, "result")) in.result = std::move(*result);
  return in;
}

// All or nothing: one bad element fails the whole batch, and the entries decoded before it are
// discarded.
Result<std::vector<Incoming>> DecodeAll(json::Value&& message) {
  std::vector<Incoming> out;
  if (!message.is_array()) {
    auto in = Decode(std::move(message));
    if (!in) return Fail(in.error());
    out.push_back(std::move(*in));
    return out;
  }
  json::Array& batch = message.get_array();
  if (batch.empty()) return Fail("invalid message: empty batch");
  out.reserve(batch.size());
  for (json::Value& m : batch) {
    auto in = Decode(std::move(m));
    if (!in) return Fail(in.error());
    out.push_back(std::move(*in));
  }
  return out;
}

}  // namespace tavrik::mcp::jsonrpc
