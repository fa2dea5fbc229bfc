#include "mcp/streamable_http.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/quote.h"
#include "base/strings.h"
#include "json/json.h"
#include "mcp/event_stream.h"
#include "mcp/internal/scope.h"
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

std::string StatusTextOf(const http::ResponseHead& r) {
  std::string_view text = http::StatusText(r.status);
  if (!text.empty()) return std::string(text);
  // A code without a standard phrase: the server's own, if it gave one.
  std::string_view line = r.status_line;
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
  std::unique_lock lock(live_mu_);
  live_cv_.wait(lock, [&] { return live_ == 0; });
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
                                              const http::ResponseHead& head) {
  const int status = head.status;
  if (status == 404) {
    // The server ended the session; it answers 404 to its id from now on.
    return Fail(Error::WithCause(
        StrCat(label, ": failed to connect (session ID: ", SessionID(),
               "): ", kSessionNotFound.text),
        kSessionNotFound));
  }
  if (Transient(status)) {
    return Fail(Error::WithCause(
        StrCat(kRejected.text, ": ", label, ": ", StatusTextOf(head)),
        kRejected));
  }
  if (status < 200 || status > 299)
    return Fail(StrCat(label, ": ", StatusTextOf(head)));
  return {};
}

Status StreamableHTTPTransport::AdoptSessionID(const http::ResponseHead& head) {
  std::string id = head.header.Get(kSessionIDHeader);
  if (id.empty()) return {};
  std::string had;
  {
    std::lock_guard lock(mu_);
    had = session_id_;
    if (had.empty()) session_id_ = id;
  }
  if (!had.empty() && had != id) {
    Error err(StrCat("mismatching session IDs ", Quote(had), " and ", Quote(id)));
    FailSession(err);
    return Fail(err);
  }
  return {};
}

void StreamableHTTPTransport::FailSession(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = err;
  }
  inbox_.End(err);
}

std::optional<Error> StreamableHTTPTransport::Failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

bool StreamableHTTPTransport::Deliver(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (failure_ || closed_) return false;
  }
  return inbox_.Deliver(std::move(message));
}

void StreamableHTTPTransport::Warn(const std::string& message) {
  if (options_.logger != nullptr) options_.logger->Warn(message);
}

Clock::duration StreamableHTTPTransport::DelayFor(int attempt) const {
  if (attempt == 0) return Clock::duration::zero();
  return options_.delay ? options_.delay(attempt)
                        : ReconnectDelay(attempt, UniformDraw());
}

void StreamableHTTPTransport::Hold() {
  std::lock_guard lock(live_mu_);
  live_++;
}

void StreamableHTTPTransport::Release() {
  // Notified under the lock: once the count is zero the transport may be
  // destroyed, its condition variable with it.
  std::lock_guard lock(live_mu_);
  if (--live_ == 0) live_cv_.notify_all();
}

// Counts the exchange from its start to its end, so that Close waits for
// its last word.
void StreamableHTTPTransport::Begin(const Context& ctx, const http::Request& request,
                                    std::shared_ptr<http::ResponseHandler> handler) {
  Hold();
  client_->Start(ctx, request, std::move(handler));
}

// One stream of events, across the connections that resume it: a request's
// answer (waiting for its response) or the standalone stream. Its
// connections and timers follow one another, never overlapping, so it is
// used by one thread at a time.
class StreamableHTTPTransport::Stream : public std::enable_shared_from_this<Stream> {
 public:
  // `settled`, if any, hears once whether the first connection is open
  // (its headers judged) or never will be.
  Stream(StreamableHTTPTransport* t, std::string label, std::shared_ptr<internal::Scope> scope,
         std::string call_id, std::function<void()> settled = nullptr)
      : t_(t),
        label_(std::move(label)),
        scope_(std::move(scope)),
        call_id_(std::move(call_id)),
        settled_(std::move(settled)) {
    if (!call_id_.empty()) {
      if (auto id = json::Parse(call_id_)) want_ = std::move(*id);
    }
  }

  StreamableHTTPTransport* transport() const { return t_; }
  const Context& ctx() const { return scope_->ctx; }
  bool standalone() const { return call_id_.empty(); }

  // A connection's headers have come and were accepted: its body follows.
  void Opened() {
    parser_ = EventParser();
    retry_.reset();
    opened_from_ = last_id_;
    ever_opened_ = true;
    Settle();
  }

  // The next bytes of the open connection; false once nothing more is
  // wanted of it.
  bool Feed(std::string_view piece) {
    Status st = parser_.Feed(piece);
    if (!TakeEvents()) return false;
    if (!st) {
      Broken(st.error());
      return false;
    }
    return true;
  }

  // The open connection ended: at the end of its body, or with `end`'s
  // failure.
  void Closed(const Status& end) {
    if (finished_) return;
    if (end) {
      Status st = parser_.End();
      if (!TakeEvents()) return;
      if (!st) return Broken(st.error());
    } else if (ctx().Done()) {
      // The caller gave up or the transport closed: nobody waits for more.
      return Finish();
    }
    Resume();
  }

  // Connects from scratch: the standalone stream's first GET.
  void Connect() {
    attempt_ = 0;
    Attempt();
  }

  // Attempt `attempt_` ended without an answer.
  void AttemptFailed(const Error& err) {
    if (attempt_ >= t_->options_.max_retries) {
      return GiveUp(Error::WithCause(StrCat("connection failed after ", t_->options_.max_retries,
                                            " attempts: ", err.message()),
                                     err));
    }
    attempt_++;
    Schedule(t_->DelayFor(attempt_));
  }

  // The answer to attempt `attempt_` came with `head`: false when the
  // stream ends there.
  bool Answered(const http::ResponseHead& head) {
    if (!ever_opened_ && standalone()) {
      if (head.status == 405) return Stop();  // the server offers no such stream
      const std::string type = head.header.Get("Content-Type");
      if (MediaType(type) != "text/event-stream") {
        t_->Warn(StrCat("got Content-Type ", type,
                        " instead of text/event-stream for standalone SSE stream"));
        return Stop();
      }
      if (head.status >= 400 && head.status <= 499) {
        // Some servers answer 404 or the like where 405 was meant.
        t_->Warn(StrCat("got ", head.status, " instead of 405 for standalone SSE stream"));
        return Stop();
      }
    }
    if (auto st = t_->CheckResponse(label_, head); !st) {
      t_->FailSession(st.error());
      return Stop();
    }
    Opened();
    return true;
  }

 private:
  bool TakeEvents() {
    while (auto event = parser_.Next()) {
      if (!Take(*event)) return false;
    }
    return true;
  }

  // One event; false once the stream is finished.
  bool Take(Event& event) {
    if (!event.id.empty()) last_id_ = event.id;
    // 0 is a real answer: reconnect at once.
    if (event.retry) retry_ = *event.retry;
    // Events without data (such as one that only primes the id) and events
    // of other names carry no message.
    if (event.data.empty() || (!event.name.empty() && event.name != "message")) return true;
    auto parsed = json::Parse(event.data);
    std::vector<jsonrpc::Incoming> in;
    std::optional<Error> bad;
    if (!parsed) {
      bad = parsed.error();
    } else if (auto decoded = jsonrpc::DecodeAll(std::move(*parsed)); !decoded) {
      bad = decoded.error();
    } else {
      in = std::move(*decoded);
    }
    if (bad) {
      t_->FailSession(Error(StrCat(label_, ": failed to decode event: ", bad->message())));
      return Stop();
    }
    // The session has failed or closed.
    if (!t_->Deliver(std::move(event.data))) return Stop();
    // The response may come alone or within a batch.
    if (want_ && std::any_of(in.begin(), in.end(), [&](const auto& m) {
          return m.kind == jsonrpc::Incoming::Kind::kResponse && SameID(m.id, *want_);
        })) {
      return Stop();
    }
    return true;
  }

  // A malformed stream, or an event past the size limit, fails the session:
  // reading on could only go wrong.
  void Broken(const Error& err) {
    t_->FailSession(Error(StrCat(label_, ": ", err.message())));
    Finish();
  }

  void Resume() {
    if (last_id_.empty() && !standalone()) {
      // Without an event id there is nothing to resume from: the response
      // can never come.
      if (!ctx().Done() && want_) {
        t_->Deliver(jsonrpc::ErrorResponse(*want_, kInternalError,
                                           "request terminated without response"));
      }
      return Finish();
    }
    without_progress_ = last_id_ != opened_from_ ? 0 : without_progress_ + 1;
    if (without_progress_ > t_->options_.max_retries) {
      t_->FailSession(Error(StrCat(label_, ": exceeded ", t_->options_.max_retries,
                                   " retries without progress (session ID: ", t_->SessionID(),
                                   ")")));
      return Finish();
    }
    // After a stream that worked, the first attempt waits too, so that a
    // server ending its streams at once is not hammered.
    attempt_ = 1;
    Schedule(retry_ ? *retry_ : t_->DelayFor(attempt_));
  }

  // Makes attempt `attempt_` once `delay` has passed (or the stream's
  // context ended, which the attempt then reports).
  void Schedule(Clock::duration delay) {
    if (delay <= Clock::duration::zero()) return Attempt();
    t_->Hold();
    auto [timer, stop] = WithTimeout(ctx(), delay);
    timer_stop_ = std::move(stop);
    timer_ = timer.OnDone([self = shared_from_this()] {
      self->Attempt();
      self->t_->Release();
    });
  }

  void Attempt();

  // No connection could be made.
  void GiveUp(const Error& err) {
    if (!ever_opened_ && standalone()) {
      if (!t_->life_.Done()) {
        t_->FailSession(Error(StrCat("standalone SSE request failed (session ID: ",
                                     t_->SessionID(), "): ", err.message())));
      }
    } else if (!ctx().Done()) {
      t_->FailSession(Error(StrCat(label_, ": failed to reconnect (session ID: ", t_->SessionID(),
                                   "): ", err.message())));
    }
    Finish();
  }

  void Finish() {
    finished_ = true;
    Settle();
  }

  // Finishes the stream, for a reader that then stops: always false.
  bool Stop() {
    Finish();
    return false;
  }

  void Settle() {
    if (auto settled = std::move(settled_)) {
      settled_ = nullptr;
      settled();
    }
  }

  StreamableHTTPTransport* const t_;
  const std::string label_;
  const std::shared_ptr<internal::Scope> scope_;
  const std::string call_id_;  // JSON text of the request's id; empty: standalone
  std::optional<json::Value> want_;
  std::function<void()> settled_;

  EventParser parser_;  // the open connection's
  std::string last_id_;
  std::string opened_from_;  // last_id_ when the open connection began
  std::optional<Clock::duration> retry_;  // the open connection's advice
  int without_progress_ = 0;
  int attempt_ = 0;
  bool finished_ = false;
  bool ever_opened_ = false;
  CancelFunc timer_stop_;
  DoneCallback timer_;
};

// A GET that resumes or opens a stream.
class StreamableHTTPTransport::StreamGet final : public http::ResponseHandler {
 public:
  explicit StreamGet(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  bool OnHead(const http::ResponseHead& head) override {
    answered_ = true;
    return open_ = stream_->Answered(head);
  }

  bool OnBody(std::string_view piece) override { return stream_->Feed(piece); }

  void OnEnd(Status end) override {
    StreamableHTTPTransport* t = stream_->transport();
    if (!answered_) {
      stream_->AttemptFailed(end ? Error("no response") : end.error());
    } else if (open_) {
      stream_->Closed(end);
    }
    stream_.reset();
    t->Release();
  }

 private:
  std::shared_ptr<Stream> stream_;
  bool answered_ = false;
  bool open_ = false;
};

void StreamableHTTPTransport::Stream::Attempt() {
  if (t_->life_.Done()) return GiveUp(Error("connection closed by client during reconnect"));
  if (auto err = ctx().Err()) return GiveUp(Error::Wrap(*err, "connection aborted"));
  http::Request request;
  request.url = t_->endpoint_;
  t_->SetMCPHeaders(request);
  if (!last_id_.empty()) request.header.Set("Last-Event-ID", last_id_);
  request.header.Set("Accept", "text/event-stream");
  t_->Begin(ctx(), request, std::make_shared<StreamGet>(shared_from_this()));
}

// A POST of one message, and the reading of its answer: a JSON body or a
// stream.
class StreamableHTTPTransport::Post final : public http::ResponseHandler {
 public:
  Post(StreamableHTTPTransport* t, std::string label, const Message& message,
       std::shared_ptr<internal::Scope> scope, SendDone done)
      : t_(t),
        label_(std::move(label)),
        kind_(message.kind),
        call_id_(message.id),
        scope_(std::move(scope)),
        done_(std::move(done)) {}

  bool OnHead(const http::ResponseHead& head) override {
    if (auto st = t_->CheckResponse(label_, head); !st) {
      if (!Is(st.error(), kRejected)) t_->FailSession(st.error());
      return Sent(std::move(st));
    }
    if (auto st = t_->AdoptSessionID(head); !st) return Sent(std::move(st));
    if (kind_ != Message::Kind::kRequest) {
      if (head.status != 202 && head.status != 204) {
        t_->Warn(StrCat("unexpected status code ", head.status, " from non-call"));
      }
      // A body, which none is expected, is not read: the exchange ends.
      mode_ = Mode::kDiscard;
      return Sent({});
    }
    const std::string type = MediaType(head.header.Get("Content-Type"));
    if (type == "application/json") {
      mode_ = Mode::kJSON;
    } else if (type == "text/event-stream") {
      mode_ = Mode::kStream;
      stream_ = std::make_shared<Stream>(t_, label_, scope_, call_id_);
      stream_->Opened();
    } else {
      return Sent(Fail(StrCat(label_, ": unsupported content type ", Quote(type))));
    }
    return Sent({});
  }

  bool OnBody(std::string_view piece) override {
    switch (mode_) {
      case Mode::kJSON:
        if (piece.size() > kMaxMessageSize - body_.size()) {
          too_large_ = true;
          return false;
        }
        body_.append(piece);
        return true;
      case Mode::kStream:
        return stream_->Feed(piece);
      case Mode::kNone:
      case Mode::kDiscard:
        break;
    }
    return false;
  }

  void OnEnd(Status end) override {
    if (done_) {
      // No answer came: nothing reached the server, so the session is as
      // good as before.
      const Error& err = end ? Error("no response") : end.error();
      Sent(Fail(Error::WithCause(StrCat(label_, ": ", kRejected.text, ": ", err.message()), err)));
    } else if (mode_ == Mode::kJSON) {
      Answer(end);
    } else if (mode_ == Mode::kStream) {
      stream_->Closed(end);
      stream_.reset();
    }
    StreamableHTTPTransport* t = t_;
    scope_.reset();
    t->Release();
  }

 private:
  enum class Mode { kNone, kDiscard, kJSON, kStream };

  // Hands the send's outcome over; whether the exchange goes on: only
  // after a success.
  bool Sent(Status st) {
    const bool ok = st.has_value();
    SendDone done = std::move(done_);
    done_ = nullptr;
    done(std::move(st));
    return ok;
  }

  // The JSON answer to the request has ended with `end`.
  void Answer(const Status& end) {
    if (too_large_ || !end) {
      // A body cut short is this request's loss alone: the exchange ended
      // with its connection, and the session's other requests and streams
      // do not depend on it. A caller that gave up has its own error.
      auto id = json::Parse(call_id_);
      if (!scope_->ctx.Done() && id) {
        std::string cause = too_large_ ? StrCat("body exceeds ", kMaxMessageSize, " bytes")
                                       : end.error().message();
        t_->Deliver(jsonrpc::ErrorResponse(
            *id, kInternalError, StrCat(label_, ": failed to read body: ", cause)));
      }
      return;
    }
    auto parsed = json::Parse(body_);
    Status st = parsed ? Status() : Status(Fail(parsed.error()));
    if (st) {
      auto in = jsonrpc::DecodeAll(std::move(*parsed));
      if (!in) st = Fail(in.error());
    }
    if (!st) {
      t_->FailSession(
          Error(StrCat(label_, ": failed to decode response: ", st.error().message())));
      return;
    }
    t_->Deliver(std::move(body_));
  }

  StreamableHTTPTransport* const t_;
  const std::string label_;
  const Message::Kind kind_;
  const std::string call_id_;
  std::shared_ptr<internal::Scope> scope_;
  SendDone done_;  // until the send's outcome is known
  Mode mode_ = Mode::kNone;
  std::string body_;
  bool too_large_ = false;
  std::shared_ptr<Stream> stream_;
};

Status StreamableHTTPTransport::Send(const Context& ctx, const Message& message) {
  return AwaitSend(ctx, message);
}

void StreamableHTTPTransport::SendAsync(const Context& ctx, const Message& message,
                                        SendDone done) {
  if (auto failure = Failure()) return done(Fail(*failure));
  std::string label = message.kind == Message::Kind::kResponse
                          ? StrCat("sending jsonrpc response #", message.id)
                          : StrCat("sending ", Quote(message.method));

  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = std::string(message.json);
  SetMCPHeaders(request);
  request.header.Set("Content-Type", "application/json");
  request.header.Set("Accept", "application/json, text/event-stream");

  auto scope = std::make_shared<internal::Scope>(ctx, life_);
  Begin(scope->ctx, request,
        std::make_shared<Post>(this, std::move(label), message, scope, std::move(done)));
}

Status StreamableHTTPTransport::Initialized(
    const Context& ctx, const schema::InitializeResult& result) {
  // The standalone stream belongs to the session, not to the opening.
  (void)ctx;
  {
    std::lock_guard lock(mu_);
    protocol_version_ = result.protocolVersion;
  }
  if (!options_.standalone_stream) return {};
  // Waits until the stream is open or has failed for good, so that nothing
  // the server sends on it goes unheard by the calls that follow.
  struct Settled {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // Guarded by mu.
  };
  auto settled = std::make_shared<Settled>();
  auto stream = std::make_shared<Stream>(
      this, std::string(kStandaloneLabel), std::make_shared<internal::Scope>(life_, life_), "",
      [settled] {
        {
          std::lock_guard lock(settled->mu);
          settled->done = true;
        }
        settled->cv.notify_all();
      });
  stream->Connect();
  stream.reset();
  std::unique_lock lock(settled->mu);
  settled->cv.wait(lock, [&] { return settled->done; });
  return {};
}

bool StreamableHTTPTransport::Subscribe(MessageSink sink) {
  inbox_.Subscribe(std::move(sink));
  return true;
}

Result<std::string> StreamableHTTPTransport::Receive() { return inbox_.Receive(); }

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
  // Once closed, nothing more reaches the session.
  inbox_.End(kEndOfStream, /*drop_waiting=*/true);
  end_life_();
  {
    std::unique_lock lock(live_mu_);
    live_cv_.wait(lock, [&] { return live_ == 0; });
  }
  close_result_ = result;
  return result;
}

}  // namespace tavrik::mcp
