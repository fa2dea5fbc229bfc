#include "mcp/sse.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "json/json.h"
#include "mcp/event_stream.h"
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

}  // namespace

// The next event with data of a stream, reading more of its body as needed.
class SSEEventSource {
 public:
  explicit SSEEventSource(http::Response& response) : response_(response) {}

  // An event with data; nullopt at the end of the stream. Fails with the
  // read failure or the parser's error.
  Result<std::optional<Event>> Next() {
    for (;;) {
      while (auto event = parser_.Next()) {
        if (!event->data.empty()) return event;
      }
      if (broken_) return Fail(*broken_);
      if (ended_) return std::optional<Event>();
      auto chunk = response_.Read();
      if (!chunk) return Fail(chunk.error());
      ended_ = chunk->empty();
      Status st = ended_ ? parser_.End() : parser_.Feed(*chunk);
      // Events before a malformed line still count.
      if (!st) broken_ = st.error();
    }
  }

 private:
  http::Response& response_;
  EventParser parser_;
  bool ended_ = false;
  std::optional<Error> broken_;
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
  if (reader_.joinable()) reader_.join();
}

Status SSETransport::Start(const Context& ctx) {
  auto base = boost::urls::parse_uri(endpoint_);
  if (!base) return Fail(StrCat("invalid endpoint: ", base.error().message()));

  // The stream belongs to the session: it hangs off the transport's life,
  // and the opening context may only cut it short until the endpoint event.
  auto [stream_ctx, stream_cancel] = WithCancel(life_);
  auto cancel = std::make_shared<CancelFunc>(std::move(stream_cancel));
  DoneCallback opening = ctx.OnDone([cancel] { (*cancel)(); });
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
  auto response = client_->RoundTrip(stream_ctx, request);
  if (!response) return Fail(cause(response.error()));
  stream_ = std::move(*response);
  const int status = stream_->status();
  if (status < 200 || status > 299) {
    std::string text(http::StatusText(status));
    if (text.empty()) text = stream_->status_line();
    stream_.reset();
    return Fail(StrCat("failed to connect: ", text));
  }

  auto source = std::make_shared<SSEEventSource>(*stream_);
  auto first = source->Next();
  auto missing = [&](const Error& err) {
    stream_.reset();
    return Fail(Error::Wrap(err, "missing endpoint"));
  };
  if (!first) return missing(cause(first.error()));
  if (!*first) return missing(Error("EOF"));
  if ((*first)->name != "endpoint") {
    return missing(Error(StrCat("first event is ", Quote((*first)->name),
                                ", want ", Quote("endpoint"))));
  }
  auto ref = boost::urls::parse_uri_reference((*first)->data);
  if (!ref) return missing(Error(ref.error().message()));
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(*base, *ref, resolved); !r)
    return missing(Error(r.error().message()));
  // Every POST carries the configured headers, credentials among them: the
  // server may name another path for them, never another origin (another
  // scheme, host or port).
  if (std::string want = Origin(*base), got = Origin(resolved); got != want) {
    return missing(Error(StrCat("endpoint origin ", Quote(got),
                                " does not match connection origin ", Quote(want))));
  }
  message_url_ = std::string(resolved.buffer());

  opening.Reset();
  reader_ = std::jthread([this, source, cancel] {
    (void)cancel;  // keeps the stream's context until the reader ends
    ReadStream(*source);
  });
  return {};
}

void SSETransport::ReadStream(SSEEventSource& source) {
  for (;;) {
    auto event = source.Next();
    if (!event) {
      // Reading stops with an error also when Close cut the stream.
      End(life_.Done() ? std::nullopt : std::optional<Error>(event.error()));
      return;
    }
    if (!*event) {
      End(std::nullopt);
      return;
    }
    std::string& data = (*event)->data;
    auto parsed = json::Parse(data);
    std::optional<Error> bad;
    if (!parsed) {
      bad = parsed.error();
    } else if (auto in = jsonrpc::DecodeAll(std::move(*parsed)); !in) {
      bad = in.error();
    }
    if (bad) {
      End(Error(StrCat("failed to decode event: ", bad->message())));
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      incoming_.push_back(std::move(data));
    }
    cv_.notify_all();
  }
}

void SSETransport::End(std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    failure_ = std::move(err);
  }
  cv_.notify_all();
}

Status SSETransport::Send(const Context& ctx, const Message& message) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return failure_ ? Fail(*failure_) : Fail(kEndOfStream);
  }
  http::Request request;
  request.method = "POST";
  request.url = message_url_;
  request.header.Set("Content-Type", "application/json");
  request.body = std::string(message.json);

  auto [post_ctx, post_cancel] = WithCancel(ctx);
  auto cancel = std::make_shared<CancelFunc>(std::move(post_cancel));
  DoneCallback closing = life_.OnDone([cancel] { (*cancel)(); });
  auto response = client_->RoundTrip(post_ctx, request);
  if (!response) {
    // A caller that gave up leaves the session as it was.
    if (!ctx.Done() && !life_.Done()) End(response.error());
    return Fail(response.error());
  }
  const int status = (*response)->status();
  if (status < 200 || status > 299) {
    Error err(StrCat("failed to write: ", (*response)->status_line()));
    End(err);
    return Fail(err);
  }
  return {};
}

Result<std::string> SSETransport::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || !incoming_.empty(); });
  // Messages that came before the end are still the session's.
  if (!incoming_.empty()) {
    std::string message = std::move(incoming_.front());
    incoming_.pop_front();
    return message;
  }
  if (failure_) return Fail(*failure_);
  return Fail(kEndOfStream);
}

Status SSETransport::Close() {
  end_life_();
  if (reader_.joinable()) reader_.join();
  End(std::nullopt);
  return {};
}

}  // namespace tavrik::mcp
