#include "mcp/sse.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "json/json.h"
#include "mcp/event_stream.h"
#include "mcp/internal/scope.h"
#include "mcp/jsonrpc.h"

namespace tavrik::mcp {

namespace {

// The origin of an absolute URL: scheme and host in lower case, and the port
// as a number, the scheme's default when none is written
// ("http://127.0.0.1:80").
std::string Origin(const boost::urls::url_view& u) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  std::string scheme = lower(u.scheme());
  std::string port(u.port());
  // "080" is port 80.
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  if (port.empty() && scheme == "http") port = "80";
  if (port.empty() && scheme == "https") port = "443";
  return StrCat(scheme, "://", lower(u.encoded_host()), port.empty() ? "" : ":", port);
}

// What an answer to a POST may carry that is read and dropped; more ends
// the exchange.
constexpr size_t kMaxPostAnswer = 64 << 10;

// The address that messages go to, named by the stream's first event (one
// with data), or why there is none: "first event is \"x\", want
// \"endpoint\"", the address's parse error, or an origin other than the
// stream's.
Result<std::string> MessageURL(const boost::urls::url_view& base, const Event& first) {
  if (first.name != "endpoint") {
    return Fail(StrCat("first event is ", Quote(first.name), ", want ", Quote("endpoint")));
  }
  auto ref = boost::urls::parse_uri_reference(first.data);
  if (!ref) return Fail(ref.error().message());
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(base, *ref, resolved); !r) return Fail(r.error().message());
  // Every POST carries the configured headers, credentials among them: the
  // server may name another path for them, never another origin (another
  // scheme, host or port).
  if (std::string want = Origin(base), got = Origin(resolved); got != want) {
    return Fail(StrCat("endpoint origin ", Quote(got), " does not match connection origin ",
                       Quote(want)));
  }
  return std::string(resolved.buffer());
}

}  // namespace

// How the opening of the stream came out, for Start, which waits for it.
class SSETransport::Opening {
 public:
  enum class Stage { kConnect, kStatus, kEndpoint };

  void Settle(Stage stage, Status outcome) {
    {
      std::lock_guard lock(mu_);
      if (outcome_) return;
      stage_ = stage;
      outcome_ = std::move(outcome);
    }
    cv_.notify_all();
  }

  // Where the opening failed, and its outcome.
  std::pair<Stage, Status> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outcome_.has_value(); });
    return {stage_, *outcome_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Stage stage_ = Stage::kConnect;  // Guarded by mu_.
  std::optional<Status> outcome_;  // Guarded by mu_.
};

// Reads the stream: first the endpoint event, which settles the opening,
// then the session's messages.
class SSETransport::StreamReader final : public http::ResponseHandler {
 public:
  StreamReader(SSETransport* t, boost::urls::url base, std::shared_ptr<Opening> opening,
               std::shared_ptr<CancelFunc> cancel)
      : t_(t), base_(std::move(base)), opening_(std::move(opening)), cancel_(std::move(cancel)) {}

  bool OnHead(const http::ResponseHead& head) override {
    answered_ = true;
    if (head.status >= 200 && head.status <= 299) return true;
    std::string text(http::StatusText(head.status));
    if (text.empty()) text = head.status_line;
    opening_->Settle(Opening::Stage::kStatus, Fail(StrCat("failed to connect: ", text)));
    return false;
  }

  bool OnBody(std::string_view piece) override {
    Status st = parser_.Feed(piece);
    if (!TakeEvents()) return false;
    if (!st) {
      Ended(st.error());
      return false;
    }
    return true;
  }

  void OnEnd(Status end) override {
    if (!stopped_) {
      if (end) {
        Status st = parser_.End();
        if (TakeEvents()) Ended(st ? std::nullopt : std::optional<Error>(st.error()));
      } else {
        Ended(end.error());
      }
    }
    SSETransport* t = t_;
    cancel_.reset();
    t->Release();
  }

 private:
  bool TakeEvents() {
    while (auto event = parser_.Next()) {
      if (event->data.empty()) continue;
      if (!open_) {
        auto url = MessageURL(base_, *event);
        if (!url) {
          opening_->Settle(Opening::Stage::kEndpoint, Fail(url.error()));
          stopped_ = true;
          return false;
        }
        t_->message_url_ = std::move(*url);
        open_ = true;
        opening_->Settle(Opening::Stage::kEndpoint, {});
        continue;
      }
      if (!t_->Take(*event)) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }

  // The stream ended, in order (no error) or not.
  void Ended(std::optional<Error> err) {
    stopped_ = true;
    if (!open_) {
      opening_->Settle(answered_ ? Opening::Stage::kEndpoint : Opening::Stage::kConnect,
                       Fail(err ? *err : Error("EOF")));
      return;
    }
    // Reading stops with an error also when Close cut the stream.
    t_->End(t_->life_.Done() ? std::nullopt : std::move(err));
  }

  SSETransport* const t_;
  const boost::urls::url base_;
  const std::shared_ptr<Opening> opening_;
  std::shared_ptr<CancelFunc> cancel_;  // keeps the stream's context
  EventParser parser_;
  bool answered_ = false;  // the head came
  bool open_ = false;      // the endpoint came
  bool stopped_ = false;   // nothing more is read
};

// A POST of one message: its answer's status is all that counts.
class SSETransport::Post final : public http::ResponseHandler {
 public:
  Post(SSETransport* t, const Context& caller, std::shared_ptr<internal::Scope> scope,
       SendDone done)
      : t_(t), caller_(caller), scope_(std::move(scope)), done_(std::move(done)) {}

  bool OnHead(const http::ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      Error err(StrCat("failed to write: ", head.status_line));
      t_->End(err);
      Sent(Fail(err));
      return false;
    }
    Sent({});
    return true;
  }

  // A body ("Accepted") is read to its end, so that the connection is kept.
  bool OnBody(std::string_view piece) override {
    dropped_ += piece.size();
    return dropped_ <= kMaxPostAnswer;
  }

  void OnEnd(Status end) override {
    if (done_) {
      const Error& err = end ? Error("no response") : end.error();
      // A caller that gave up leaves the session as it was.
      if (!caller_.Done() && !t_->life_.Done()) t_->End(err);
      Sent(Fail(err));
    }
    SSETransport* t = t_;
    scope_.reset();
    t->Release();
  }

 private:
  void Sent(Status st) {
    SendDone done = std::move(done_);
    done_ = nullptr;
    done(std::move(st));
  }

  SSETransport* const t_;
  const Context caller_;
  std::shared_ptr<internal::Scope> scope_;
  SendDone done_;  // until the send's outcome is known
  size_t dropped_ = 0;
};

SSETransport::SSETransport(std::string endpoint,
                           std::shared_ptr<http::RoundTripper> client)
    : SSETransport(std::move(endpoint), std::move(client),
                   WithCancel(Context::Background())) {}

SSETransport::SSETransport(std::string endpoint,
                           std::shared_ptr<http::RoundTripper> client,
                           std::pair<Context, CancelFunc> life)
    : endpoint_(std::move(endpoint)),
      client_(std::move(client)),
      life_(life.first),
      end_life_(std::move(life.second)) {}

SSETransport::~SSETransport() {
  end_life_();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return live_ == 0; });
}

void SSETransport::Hold() {
  std::lock_guard lock(mu_);
  live_++;
}

void SSETransport::Release() {
  // Notified under the lock: once the count is zero the transport may be
  // destroyed, its condition variable with it.
  std::lock_guard lock(mu_);
  if (--live_ == 0) cv_.notify_all();
}

Status SSETransport::Start(const Context& ctx) {
  auto base = boost::urls::parse_uri(endpoint_);
  if (!base) return Fail(StrCat("invalid endpoint: ", base.error().message()));

  // The stream belongs to the session: it hangs off the transport's life,
  // and the opening context may only cut it short until the endpoint event.
  auto [stream_ctx, stream_cancel] = WithCancel(life_);
  auto cancel = std::make_shared<CancelFunc>(std::move(stream_cancel));
  DoneCallback opening_link = ctx.OnDone([cancel] { (*cancel)(); });
  // The opening context's own error, in place of the cancellation it caused.
  auto cause = [&](const Error& err) -> Error {
    if (auto ctx_err = ctx.Err(); ctx_err && !life_.Done()) {
      return Error::Wrap(*ctx_err, StrCat("Get ", Quote(http::DisplayURL(endpoint_))));
    }
    return err;
  };

  http::Request request;
  request.url = endpoint_;
  request.header.Set("Accept", "text/event-stream");
  auto opening = std::make_shared<Opening>();
  Hold();
  client_->Start(stream_ctx, request,
                 std::make_shared<StreamReader>(this, boost::urls::url(*base), opening, cancel));
  cancel.reset();
  auto [stage, outcome] = opening->Wait();
  opening_link.Reset();
  if (outcome) return {};
  switch (stage) {
    case Opening::Stage::kConnect:
      return Fail(cause(outcome.error()));
    case Opening::Stage::kStatus:
      return outcome;
    case Opening::Stage::kEndpoint:
      break;
  }
  return Fail(Error::Wrap(cause(outcome.error()), "missing endpoint"));
}

bool SSETransport::Take(Event& event) {
  std::string& data = event.data;
  auto parsed = json::Parse(data);
  std::optional<Error> bad;
  if (!parsed) {
    bad = parsed.error();
  } else if (auto in = jsonrpc::DecodeAll(std::move(*parsed)); !in) {
    bad = in.error();
  }
  if (bad) {
    End(Error(StrCat("failed to decode event: ", bad->message())));
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
  }
  return inbox_.Deliver(std::move(data));
}

void SSETransport::End(std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    failure_ = err;
  }
  inbox_.End(err ? *err : Error(kEndOfStream));
}

Status SSETransport::Send(const Context& ctx, const Message& message) {
  return AwaitSend(ctx, message);
}

void SSETransport::SendAsync(const Context& ctx, const Message& message, SendDone done) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return done(failure_ ? Fail(*failure_) : Fail(kEndOfStream));
  }
  http::Request request;
  request.method = "POST";
  request.url = message_url_;
  request.header.Set("Content-Type", "application/json");
  request.body = std::string(message.json);

  auto scope = std::make_shared<internal::Scope>(ctx, life_);
  Hold();
  client_->Start(scope->ctx, request, std::make_shared<Post>(this, ctx, scope, std::move(done)));
}

bool SSETransport::Subscribe(MessageSink sink) {
  inbox_.Subscribe(std::move(sink));
  return true;
}

Result<std::string> SSETransport::Receive() { return inbox_.Receive(); }

Status SSETransport::Close() {
  end_life_();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return live_ == 0; });
  }
  End(std::nullopt);
  return {};
}

}  // namespace tavrik::mcp
