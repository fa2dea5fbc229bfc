// Server-sent event streams as the HTTP transports read them.
//
// Lines end at "\n" (trailing "\r" and "\n" removed). The fields "event",
// "id", "data" and "retry" are kept, their values trimmed of surrounding
// white space; several "data" lines of one event are joined with "\n"; any
// other field, comment lines (beginning with ":") among them, is skipped. A
// blank line ends an event, and so does the end of the stream. A non-empty
// line without ":" makes the stream malformed.
//
// Not thread-safe: one parser per stream, used by the stream's reader.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace tavrik::mcp {

// The chain of a malformed stream's error holds this.
extern const Sentinel kMalformedEventStream;  // "malformed event stream"

struct Event {
  std::string name;  // the "event" field; empty when not set
  std::string id;    // the "id" field; empty when not set
  std::string data;  // the "data" lines joined with "\n"
  // The "retry" field when it is a decimal number of milliseconds.
  std::optional<std::chrono::milliseconds> retry;

  bool operator==(const Event&) const = default;
};

class EventParser {
 public:
  // Parses the next bytes of the stream; the events they complete are
  // queued for Next(). A non-empty line without ":" fails with "malformed
  // line in SSE stream: %q" (the line): the events before it stay queued and
  // nothing after it is parsed.
  Status Feed(std::string_view bytes);
  // The end of the stream: ends a pending event (and a last line without
  // its "\n").
  Status End();
  // The next complete event, in stream order. Every event that set at least
  // one of the four fields is returned, with or without data; whether an
  // event without data means anything is the caller's business.
  std::optional<Event> Next();

 private:
  Status Line(std::string_view line);
  void Dispatch();

  std::string partial_;  // bytes after the last line end
  Event current_;
  bool has_fields_ = false;
  bool has_data_ = false;
  bool broken_ = false;
  std::deque<Event> ready_;
};

// Reads `response`'s body as an event stream and calls `fn` with each event
// in order until `fn` returns false. Returns true when `fn` stopped the
// reading, false when the stream ended. Fails with the body's read error, or
// with the parser's error (kMalformedEventStream in its chain); the events
// before a malformed line are delivered first.
Result<bool> ReadEvents(http::Response& response,
                        const std::function<bool(Event&)>& fn);

// The media type of a Content-Type value: before any ";", trimmed, lower case.
std::string MediaType(std::string_view content_type);

}  // namespace tavrik::mcp
