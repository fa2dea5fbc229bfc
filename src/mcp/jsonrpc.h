// JSON-RPC 2.0 messages as the session writes and reads them.
//
// Outgoing messages are built straight into one compact text, ready for a
// single write. Incoming ones are parsed once into a json::Value and sorted
// into requests, notifications and responses; a response's result is moved
// out, never copied.
//
// Thread-safe (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace tavrik::mcp::jsonrpc {

// Error codes the client answers with.
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kUnsupportedSampling = -31001;

// `params_json` is a compact JSON object text.
std::string Request(int64_t id, std::string_view method, std::string_view params_json);
std::string Notification(std::string_view method, std::string_view params_json);
// Answers to a server's request; `id` is the request's id as received.
std::string ResultResponse(const json::Value& id, std::string_view result_json);
std::string ErrorResponse(const json::Value& id, int64_t code, std::string_view message);

// The JSON text of an id as the server wrote it (integers stay integers).
std::string IDText(const json::Value& id);

// Appends `text`, one JSON value, without its insignificant white space, so
// that a pretty-printed object still travels on one line. Member order,
// duplicate members and number spellings are kept. Fails, appending
// nothing, when `text` is not exactly one JSON value.
Status AppendCompact(std::string& out, std::string_view text);

struct WireError {
  int64_t code = 0;
  std::string message;
};

// One incoming message.
struct Incoming {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  json::Value id;      // requests and responses
  std::string method;  // requests and notifications
  json::Value params;  // requests and notifications; null when absent
  json::Value result;  // responses without error
  std::optional<WireError> error;
};

// Sorts a parsed message. Fails with "invalid message: ..." for anything
// that is neither a request, a notification nor a response.
Result<Incoming> Decode(json::Value&& message);

// Sorts a parsed message or batch: a single message gives one entry, an
// array (as revision 2025-03-26 allows) one per element, in order. Fails as
// Decode does, or with "invalid message: empty batch".
Result<std::vector<Incoming>> DecodeAll(json::Value&& message);

// The integer value of a response's id, or nullopt for any other id.
std::optional<int64_t> IntegerID(const json::Value& id);

}  // namespace tavrik::mcp::jsonrpc
