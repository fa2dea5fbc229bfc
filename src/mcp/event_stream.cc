/*
 * Turns the bytes of a response body into events. Feed() cuts them into lines, Line() collects the
 * fields in current_, and a blank line or End() has Dispatch() move the event to ready_, where
 * Next() takes it. ReadEvents() runs that cycle over a response. After a failure broken_ makes
 * Feed() and End() do nothing and return success, so the caller must keep the first error.
 */
#include "mcp/event_stream.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "mcp/transport.h"

namespace tavrik::mcp {

const Sentinel kMalformedEventStream{"malformed event stream"};

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// At most 15 digits are taken, so the sum stays below 10^15 and cannot overflow an int64_t. A
// sign, a point or an empty value gives nullopt.
std::optional<std::chrono::milliseconds> ParseRetry(std::string_view v) {
  if (v.empty() || v.size() > 15) return std::nullopt;
  int64_t ms = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

Status EventParser::Feed(std::string_view bytes) {
  if (broken_) return {};
  size_t start = 0;
  // A line may span several reads: only the part after the last line end
  // waits in partial_.
  for (size_t nl = bytes.find('\n'); nl != std::string_view::npos;
       nl = bytes.find('\n', start)) {
    Status st;
    if (partial_.empty()) {
      st = Line(bytes.substr(start, nl - start));
    } else {
      partial_.append(bytes.substr(start, nl - start));
      std::string line = std::move(partial_);
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // bytes are appended.
      partial_.clear();
      st = Line(line);
    }
    start = nl + 1;
    if (!st) return st;
  }
  partial_.append(bytes.substr(start));
  // What counts is the unfinished part: the open line plus the data of the open event. Exactly
  // kMaxMessageSize still passes.
  if (partial_.size() + current_.data.size() > kMaxMessageSize) {
    broken_ = true;
    return Fail(MessageTooLarge());
  }
  return {};
}

Status EventParser::End() {
  if (broken_) return {};
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (auto st = Line(line); !st) return st;
  }
  Dispatch();
  return {};
}

std::optional<Event> EventParser::Next() {
  if (ready_.empty()) return std::nullopt;
  Event e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

Status EventParser::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (line.empty()) {
    Dispatch();
    return {};
  }
  // The first colon splits, so "data: a: b" has the value "a: b". A comment such as ": ping" has
  // an empty name and is skipped below as an unknown field.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    broken_ = true;
    return Fail(
        Error::WithCause(StrCat("malformed line in SSE stream: ", Quote(line)),
                         kMalformedEventStream));
  }
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (name == "data") {
    // The flag, not the text, tells whether a line came before: "data:" and then "data: x" must
    // give "\nx", though the data is still empty at the second line.
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
  } else if (name == "event") {
    current_.name = std::string(value);
  } else if (name == "id") {
    current_.id = std::string(value);
  } else if (name == "retry") {
    current_.retry = ParseRetry(value);
  } else {
    // Returning before has_fields_ is set keeps a block of comments alone from becoming an event.
    return {};
  }
  has_fields_ = true;
  return {};
}

void EventParser::Dispatch() {
  if (!has_fields_) return;
  ready_.push_back(std::move(current_));
  current_ = Event();
  has_fields_ = false;
  has_data_ = false;
}

Result<bool> ReadEvents(http::Response& response,
                        const std::function<bool(Event&)>& fn) {
  EventParser parser;
  for (;;) {
    auto chunk = response.Read();
    if (!chunk) return Fail(chunk.error());
    Status st = chunk->empty() ? parser.End() : parser.Feed(*chunk);
    // The queue is drained before the status is looked at, so events ahead of a malformed line
    // still reach fn.
    while (auto event = parser.Next()) {
      if (!fn(*event)) return true;
    }
    if (!st) return Fail(st.error());
    // An empty chunk marks the end of the body.
    if (chunk->empty()) return false;
  }
}

std::string MediaType(std::string_view content_type) {
  // Without a ";" find() gives npos and substr() takes the whole value.
  std::string out(TrimSpace(content_type.substr(0, content_type.find(';'))));
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace tavrik::mcp
