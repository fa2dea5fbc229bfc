#include "mcp/streamable_http.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/quote.h"
#include "base/strings.h"
#include "json/json.h"
#include "mcp/event_stream.h"
#include "mcp/jsonrpc.h"

namespace tavrik::mcp {

const Sentinel kSessionNotFound{"session not found"};
const Sentinel kRejected{"rejected by transport"};

namespace {

constexpr std::string_view kProtocolVersionHeader = "Mcp-Protocol-Version";
constexpr std::string_view kSessionIDHeader = "Mcp-Session-Id";
constexpr std::string_view kStandaloneLabel = "standalone SSE stream";
constexpr int64_t kInternalError = -32603;
// The DELETE of a close is not worth waiting for longer than this: the
// session is over either way.
constexpr auto kDeleteLimit = std::chrono::seconds(10);

bool Transient(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

std::string StatusTextOf(const http::Response& r) {
  std::string_view text = http::StatusText(r.status());
  if (!text.empty()) return std::string(text);
  // A code without a standard phrase: the server's own, if it gave one.
  std::string_view line = r.status_line();
  size_t sp = line.find(' ');
  return sp == std::string_view::npos ? std::string()
                                      : std::string(line.substr(sp + 1));
}

double UniformDraw() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

bool SameID(const json::Value& a, const json::Value& b) {
  auto ia = jsonrpc::IntegerID(a);
  auto ib = jsonrpc::IntegerID(b);
  if (ia || ib) return ia == ib;
  return jsonrpc::IDText(a) == jsonrpc::IDText(b);
}

}  // namespace

Clock::duration ReconnectDelay(int attempt, double unit) {
  if (attempt <= 0) return Clock::duration::zero();
  using Seconds = std::chrono::duration<double>;
  double d = std::min(std::pow(1.5, attempt - 1), 30.0);
  return std::chrono::duration_cast<Clock::duration>(Seconds(d + unit * d));
}

// The context a request's exchange runs under: the caller's, ended also when
// the transport closes.
struct StreamableHTTPTransport::Scope {
  Scope(const Context& parent, const Context& life)
      : Scope(WithCancel(parent), life) {}
  Scope(std::pair<Context, CancelFunc> scope, const Context& life)
      : ctx(scope.first),
        cancel(std::make_shared<CancelFunc>(std::move(scope.second))),
        link(life.OnDone([cancel = cancel] { (*cancel)(); })) {}
  Context ctx;
  std::shared_ptr<CancelFunc> cancel;
  DoneCallback link;  // destroyed before `cancel`
};

struct StreamableHTTPTransport::StreamOutcome {
  bool finished =
      false;  // the response came, the session ended, or the caller left
  std::string last_id;
  std::optional<Clock::duration> retry;
};

StreamableHTTPTransport::StreamableHTTPTransport(
    std::string endpoint, std::shared_ptr<http::RoundTripper> client,
    StreamableHTTPOptions options)
    : StreamableHTTPTransport(std::move(endpoint), std::move(client),
                              std::move(options),
                              WithCancel(Context::Background())) {}

StreamableHTTPTransport::StreamableHTTPTransport(
    std::string endpoint, std::shared_ptr<http::RoundTripper> client,
    StreamableHTTPOptions options, std::pair<Context, CancelFunc> life)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      options_(std::move(options)),
      life_(life.first),
      end_life_(std::move(life.second)) {}

StreamableHTTPTransport::~StreamableHTTPTransport() {
  end_life_();
  tasks_.Wait();
}

Status StreamableHTTPTransport::Start(const Context& ctx) {
  (void)ctx;
  return {};
}

void StreamableHTTPTransport::SetMCPHeaders(http::Request& request) {
  std::lock_guard lock(mu_);
  if (!protocol_version_.empty())
    request.header.Set(kProtocolVersionHeader, protocol_version_);
  if (!session_id_.empty()) request.header.Set(kSessionIDHeader, session_id_);
}

std::string StreamableHTTPTransport::SessionID() {
  std::lock_guard lock(mu_);
  return session_id_;
}

Status StreamableHTTPTransport::CheckResponse(std::string_view label,
                                              const http::Response& response) {
  const int status = response.status();
  if (status == 404) {
    // The server ended the session; it answers 404 to its id from now on.
    return Fail(Error::WithCause(
        StrCat(label, ": failed to connect (session ID: ", SessionID(),
               "): ", kSessionNotFound.text),
        kSessionNotFound));
  }
  if (Transient(status)) {
    return Fail(Error::WithCause(
        StrCat(kRejected.text, ": ", label, ": ", StatusTextOf(response)),
        kRejected));
  }
  if (status < 200 || status > 299)
    return Fail(StrCat(label, ": ", StatusTextOf(response)));
  return {};
}

void StreamableHTTPTransport::FailSession(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = err;
  }
  cv_.notify_all();
}

std::optional<Error> StreamableHTTPTransport::Failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

bool StreamableHTTPTransport::Deliver(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (failure_ || closed_) return false;
    incoming_.push_back(std::move(message));
  }
  cv_.notify_all();
  return true;
}

void StreamableHTTPTransport::Warn(const std::string& message) {
  if (options_.logger != nullptr) options_.logger->Warn(message);
}

Status StreamableHTTPTransport::Send(const Context& ctx,
                                     const Message& message) {
  if (auto failure = Failure()) return Fail(*failure);
  const std::string label =
      message.kind == Message::Kind::kResponse
          ? StrCat("sending jsonrpc response #", message.id)
          : StrCat("sending ", Quote(message.method));

  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = std::string(message.json);
  SetMCPHeaders(request);
  request.header.Set("Content-Type", "application/json");
  request.header.Set("Accept", "application/json, text/event-stream");

  auto scope = std::make_shared<Scope>(ctx, life_);
  auto response = client_->RoundTrip(scope->ctx, request);
  if (!response) {
    // Nothing reached the server, so the session is as good as before.
    return Fail(Error::WithCause(
        StrCat(label, ": ", kRejected.text, ": ", response.error().message()),
        response.error()));
  }
  std::shared_ptr<http::Response> answer = std::move(*response);
  if (auto st = CheckResponse(label, *answer); !st) {
    if (!Is(st.error(), kRejected)) FailSession(st.error());
    return st;
  }

  if (std::string id = answer->header().Get(kSessionIDHeader); !id.empty()) {
    std::string had;
    {
      std::lock_guard lock(mu_);
      had = session_id_;
      if (had.empty()) session_id_ = id;
    }
    if (!had.empty() && had != id) {
      Error err(
          StrCat("mismatching session IDs ", Quote(had), " and ", Quote(id)));
      FailSession(err);
      return Fail(err);
    }
  }

  if (message.kind != Message::Kind::kRequest) {
    if (answer->status() != 202 && answer->status() != 204) {
      Warn(StrCat("unexpected status code ", answer->status(),
                  " from non-call"));
    }
    return {};
  }

  const std::string type = MediaType(answer->header().Get("Content-Type"));
  if (type == "application/json") {
    tasks_.Go([this, label, answer, scope, call_id = std::string(message.id)] {
      HandleJSON(label, *answer, *scope, call_id);
    });
  } else if (type == "text/event-stream") {
    tasks_.Go([this, label, answer, scope, call_id = std::string(message.id)] {
      HandleStream(label, answer, *scope, call_id);
    });
  } else {
    return Fail(StrCat(label, ": unsupported content type ", Quote(type)));
  }
  return {};
}

void StreamableHTTPTransport::HandleJSON(const std::string& label,
                                         http::Response& response,
                                         const Scope& scope,
                                         const std::string& call_id) {
  auto body = response.ReadAll(kMaxMessageSize);
  if (!body) {
    // A body cut short is this request's loss alone: the exchange ended
    // with its connection, and the session's other requests and streams do
    // not depend on it. A caller that gave up has its own error.
    auto id = json::Parse(call_id);
    if (!scope.ctx.Done() && id) {
      Deliver(jsonrpc::ErrorResponse(
          *id, kInternalError,
          StrCat(label, ": failed to read body: ", body.error().message())));
    }
    return;
  }
  auto parsed = json::Parse(*body);
  Status st = parsed ? Status() : Status(Fail(parsed.error()));
  if (st) {
    auto in = jsonrpc::DecodeAll(std::move(*parsed));
    if (!in) st = Fail(in.error());
  }
  if (!st) {
    FailSession(Error(
        StrCat(label, ": failed to decode response: ", st.error().message())));
    return;
  }
  Deliver(std::move(*body));
}

void StreamableHTTPTransport::HandleStream(
    const std::string& label, std::shared_ptr<http::Response> response,
    const Scope& scope, const std::string& call_id) {
  const bool standalone = call_id.empty();
  std::string last_id;
  int without_progress = 0;
  for (;;) {
    StreamOutcome out =
        ProcessStream(label, *response, scope.ctx, call_id, last_id);
    response.reset();
    if (out.finished) return;
    if (out.last_id.empty() && !standalone) {
      // Without an event id there is nothing to resume from: the response
      // can never come.
      if (!scope.ctx.Done()) {
        auto id = json::Parse(call_id);
        if (id) {
          Deliver(jsonrpc::ErrorResponse(
              *id, kInternalError, "request terminated without response"));
        }
      }
      return;
    }
    bool progress = out.last_id != last_id;
    last_id = out.last_id;
    without_progress = progress ? 0 : without_progress + 1;
    if (without_progress > options_.max_retries) {
      FailSession(Error(
          StrCat(label, ": exceeded ", options_.max_retries,
                 " retries without progress (session ID: ", SessionID(), ")")));
      return;
    }
    auto next = ConnectSSE(scope.ctx, last_id, out.retry, /*initial=*/false);
    if (!next) {
      if (!scope.ctx.Done()) {
        FailSession(Error(StrCat(label, ": failed to reconnect (session ID: ",
                                 SessionID(), "): ", next.error().message())));
      }
      return;
    }
    response = std::move(*next);
    if (auto st = CheckResponse(label, *response); !st) {
      FailSession(st.error());
      return;
    }
  }
}

StreamableHTTPTransport::StreamOutcome StreamableHTTPTransport::ProcessStream(
    const std::string& label, http::Response& response, const Context& ctx,
    const std::string& call_id, std::string last_id) {
  StreamOutcome out;
  std::optional<json::Value> want;
  if (!call_id.empty()) {
    if (auto id = json::Parse(call_id)) want = std::move(*id);
  }
  auto read = ReadEvents(response, [&](Event& event) {
    if (!event.id.empty()) last_id = event.id;
    // 0 is a real answer: reconnect at once.
    if (event.retry) out.retry = *event.retry;
    // Events without data (such as one that only primes the id) and events
    // of other names carry no message.
    if (event.data.empty() || (!event.name.empty() && event.name != "message"))
      return true;
    auto parsed = json::Parse(event.data);
    std::vector<jsonrpc::Incoming> in;
    std::optional<Error> bad;
    if (!parsed) {
      bad = parsed.error();
    } else if (auto decoded = jsonrpc::DecodeAll(std::move(*parsed));
               !decoded) {
      bad = decoded.error();
    } else {
      in = std::move(*decoded);
    }
    if (bad) {
      FailSession(
          Error(StrCat(label, ": failed to decode event: ", bad->message())));
      out.finished = true;
      return false;
    }
    if (!Deliver(std::move(event.data))) {
      out.finished = true;  // the session has failed or closed
      return false;
    }
    // The response may come alone or within a batch.
    if (want && std::any_of(in.begin(), in.end(), [&](const auto& m) {
          return m.kind == jsonrpc::Incoming::Kind::kResponse &&
                 SameID(m.id, *want);
        })) {
      out.finished = true;
      return false;
    }
    return true;
  });
  if (out.finished) return out;
  if (!read) {
    if (Is(read.error(), kMalformedEventStream)) {
      FailSession(Error(StrCat(label, ": ", read.error().message())));
      out.finished = true;
      return out;
    }
    // The caller gave up or the transport closed: nobody waits for more.
    if (ctx.Done()) {
      out.finished = true;
      return out;
    }
  }
  out.last_id = std::move(last_id);
  return out;
}

Result<std::unique_ptr<http::Response>> StreamableHTTPTransport::ConnectSSE(
    const Context& ctx, const std::string& last_id,
    std::optional<Clock::duration> retry, bool initial) {
  auto delay_for = [&](int attempt) {
    if (attempt == 0) return Clock::duration::zero();
    return options_.delay ? options_.delay(attempt)
                          : ReconnectDelay(attempt, UniformDraw());
  };
  // After a stream that worked, the first attempt waits too, so that a
  // server ending its streams at once is not hammered.
  int attempt = initial ? 0 : 1;
  Clock::duration delay = retry ? *retry : delay_for(attempt);
  std::optional<Error> last_err;
  for (; attempt <= options_.max_retries; attempt++) {
    if (delay > Clock::duration::zero()) ctx.WaitUntil(Clock::now() + delay);
    if (life_.Done())
      return Fail("connection closed by client during reconnect");
    if (auto err = ctx.Err())
      return Fail(Error::Wrap(*err, "connection aborted"));

    http::Request request;
    request.url = endpoint_;
    SetMCPHeaders(request);
    if (!last_id.empty()) request.header.Set("Last-Event-ID", last_id);
    request.header.Set("Accept", "text/event-stream");
    auto response = client_->RoundTrip(ctx, request);
    if (response) return response;
    last_err = response.error();
    if (attempt < options_.max_retries) delay = delay_for(attempt + 1);
  }
  if (!last_err)
    return Fail(
        StrCat("connection aborted after ", options_.max_retries, " attempts"));
  return Fail(
      Error::WithCause(StrCat("connection failed after ", options_.max_retries,
                              " attempts: ", last_err->message()),
                       *last_err));
}

Status StreamableHTTPTransport::Initialized(
    const Context& ctx, const schema::InitializeResult& result) {
  (void)
      ctx;  // the standalone stream belongs to the session, not to the opening
  {
    std::lock_guard lock(mu_);
    protocol_version_ = result.protocolVersion;
  }
  if (options_.standalone_stream) ConnectStandalone();
  return {};
}

void StreamableHTTPTransport::ConnectStandalone() {
  auto response = ConnectSSE(life_, "", std::nullopt, /*initial=*/true);
  if (!response) {
    if (!life_.Done()) {
      FailSession(Error(
          StrCat("standalone SSE request failed (session ID: ", SessionID(),
                 "): ", response.error().message())));
    }
    return;
  }
  std::shared_ptr<http::Response> stream = std::move(*response);
  if (stream->status() == 405) return;  // the server offers no such stream
  const std::string type = stream->header().Get("Content-Type");
  if (MediaType(type) != "text/event-stream") {
    Warn(StrCat("got Content-Type ", type,
                " instead of text/event-stream for standalone SSE stream"));
    return;
  }
  if (stream->status() >= 400 && stream->status() <= 499) {
    // Some servers answer 404 or the like where 405 was meant.
    Warn(StrCat("got ", stream->status(),
                " instead of 405 for standalone SSE stream"));
    return;
  }
  if (auto st = CheckResponse(kStandaloneLabel, *stream); !st) {
    FailSession(st.error());
    return;
  }
  auto scope = std::make_shared<Scope>(life_, life_);
  tasks_.Go([this, stream, scope] {
    HandleStream(std::string(kStandaloneLabel), stream, *scope, "");
  });
}

Result<std::string> StreamableHTTPTransport::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return failure_ || closed_ || !incoming_.empty(); });
  if (closed_) return Fail(kEndOfStream);
  // Messages that came before the failure are still the session's: a
  // response among them is a call that got its answer.
  if (incoming_.empty()) return Fail(*failure_);
  std::string message = std::move(incoming_.front());
  incoming_.pop_front();
  return message;
}

Status StreamableHTTPTransport::Close() {
  std::lock_guard close_lock(close_mu_);
  if (close_result_) return *close_result_;
  Status result;
  auto failure = Failure();
  if (!failure || !Is(*failure, kSessionNotFound)) {
    http::Request request;
    request.method = "DELETE";
    request.url = endpoint_;
    SetMCPHeaders(request);
    auto [ctx, cancel] = WithTimeout(life_, kDeleteLimit);
    auto response = client_->RoundTrip(ctx, request);
    if (!response) result = Fail(response.error());
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  end_life_();
  tasks_.Wait();
  close_result_ = result;
  return result;
}

}  // namespace tavrik::mcp
