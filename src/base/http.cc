// The libcurl transport.
//
// Each Transport owns one multi handle and the one thread that drives it, so
// every curl call on the multi and its easy handles happens on that thread.
// Other threads talk to it through a mailbox: they post a command (start this
// transfer, abort that one) and wake the thread with curl_multi_wakeup. An
// aborted transfer is removed from the multi handle at once, which closes its
// connection (or resets its HTTP/2 stream) without waiting for the server.
//
// A transfer's status and headers are published when the final header block
// has ended: not after a 1xx block, and not after a redirect that libcurl will
// follow. Body bytes are buffered for the Response's reader.
//
// A request body is handed to libcurl through a read callback, never as a
// plain buffer, so that libcurl must ask us before it sends the body again.
// It asks in two situations: a response (a redirect, an authentication
// challenge) tells it to send the request anew, which is safe; or a reused
// connection closed without a byte of answer, which libcurl takes for a
// connection that died idle and answers with a silent resend on a fresh
// one. The server may well have read and acted on the request before
// closing, and a resent tools/call runs its tool twice. So the body is only
// read again from its start once a response to it has arrived; otherwise
// the transfer fails as the same close on a fresh connection does.
#include "base/http.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/curl_loader.h"
#include "base/http_internal.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url_split.h"

namespace tavrik::http {

namespace internal {

struct Mailbox;

// One exchange. Once started it belongs to the loop thread: every field is
// read and written there alone.
struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string method;
  std::string url;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool in_multi = false;
  // How much of `body` libcurl has read for the request being sent.
  size_t body_read = 0;
  // Whether a final status has arrived since the body was last read from its
  // start: only then may it be sent again.
  bool answered = false;
  // Whether a resend of the body was refused, so that libcurl's own failure
  // (an aborted or unrewindable transfer) reads as what happened.
  bool resend_refused = false;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<ResponseHandler> handler;  // until the end is handed over
  DoneCallback on_done;  // aborts the transfer when its context ends

  // The head being read: the last block's, until the final one has ended.
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> header;
  bool has_location = false;
  bool head_sent = false;
  bool done = false;

  // Whether the body may be read from its start for a request about to be
  // sent; rewinds it if so.
  bool Rewind() {
    if (body_read == 0) return true;
    if (!answered) {
      resend_refused = true;
      return false;
    }
    body_read = 0;
    answered = false;
    return true;
  }

  // Hands the final head to the handler: its verdict on going on.
  bool SendHead() {
    head_sent = true;
    ResponseHead head;
    head.status = status;
    std::string_view text = reason.empty() ? StatusText(status) : std::string_view(reason);
    head.status_line = text.empty() ? StrCat(status) : StrCat(status, " ", text);
    for (const auto& [name, value] : header) head.header.Add(name, value);
    return handler->OnHead(head);
  }

  // "Post \"http://...\"": how failures of this request begin.
  std::string Op() const {
    std::string op;
    for (size_t i = 0; i < method.size(); i++) {
      char c = method[i];
      op.push_back(
          i > 0 && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return StrCat(op, " ", Quote(DisplayURL(url)));
  }
};

struct Command {
  enum class Kind { kStart, kAbort };
  Kind kind;
  std::shared_ptr<Transfer> transfer;
  std::optional<Error> why;  // of kAbort
  DoneCallback watch;  // of kStart: the abort on the context's end
};

struct Mailbox {
  explicit Mailbox(CURLM* m) : multi(m) {}

  // False once the transport is closing: the command is dropped.
  bool Post(Command command) {
    std::lock_guard lock(mu);
    if (closed) return false;
    commands.push_back(std::move(command));
    curl_multi_wakeup(multi);
    return true;
  }

  std::mutex mu;
  CURLM* const multi;
  bool closed = false;            // Guarded by mu.
  std::vector<Command> commands;  // Guarded by mu.
};

}  // namespace internal

using internal::Command;
using internal::Mailbox;
using internal::Transfer;

std::string DisplayURL(std::string_view url) {
  // Read as libcurl reads it, not as RFC 3986 allows: a text that a strict
  // reader refuses may still reach a server, and fail there with its URL.
  URLSplit split = SplitURL(url);
  if (!split.password) return std::string(url);
  size_t at = static_cast<size_t>(split.password->data() - url.data());
  return StrCat(url.substr(0, at), "***", url.substr(at + split.password->size()));
}

namespace {

std::once_flag global_init;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' ||
                        s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);

  // Trailers after the body, or anything after the final block: not ours.
  if (t->head_sent) return total;
  if (line.starts_with("HTTP/")) {
    t->header.clear();
    t->has_location = false;
    t->status = 0;
    t->reason.clear();
    size_t sp = line.find(' ');
    std::string_view rest =
        sp == std::string_view::npos ? "" : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    for (char c : code) {
      if (c < '0' || c > '9') break;
      t->status = t->status * 10 + (c - '0');
    }
    if (sp2 != std::string_view::npos)
      t->reason = std::string(TrimSpace(rest.substr(sp2 + 1)));
    if (t->status >= 200) t->answered = true;
    return total;
  }
  if (line.empty()) {
    const int cls = t->status / 100;
    // libcurl follows a 3xx that names a Location; its body is skipped and
    // the next block follows.
    if (cls == 1 || (cls == 3 && t->has_location)) return total;
    // Anything but `total` makes libcurl stop the transfer.
    return t->SendHead() ? total : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header.
    if (!t->header.empty())
      t->header.back().second.append(" ").append(TrimSpace(line));
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string_view name = TrimSpace(line.substr(0, colon));
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (internal::EqualFoldASCII(name, "Location")) t->has_location = true;
  t->header.emplace_back(name, value);
  return total;
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t total = size * n;
  if (!t->head_sent && !t->SendHead()) return 0;
  return t->handler->OnBody(std::string_view(data, total)) ? total : 0;
}

size_t OnBodyRead(char* buffer, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = std::min(size * n, t->body.size() - t->body_read);
  std::memcpy(buffer, t->body.data() + t->body_read, len);
  t->body_read += len;
  return len;
}

// libcurl seeks only to rewind the body for sending it again.
int OnBodySeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return t->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// Called before each request goes out, on a new or reused connection: a
// resend that libcurl did not rewind for (it rewinds only once some of the
// body was written) must not go out with the body half read.
int OnRequestStart(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->Rewind() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// The curl header list for `request`. Accept and Content-Type are suppressed
// when the request has none, so libcurl adds no defaults of its own, and so is
// "Expect: 100-continue", so a POST never waits for a 100 answer.
Result<curl_slist*> BuildHeaderList(const Request& request) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  };
  for (const auto& [name, value] : request.header.entries()) {
    if (!internal::ValidHeaderName(name)) {
      curl_slist_free_all(list);
      return Fail(StrCat("invalid header field name ", Quote(name)));
    }
    if (!internal::ValidHeaderValue(value)) {
      curl_slist_free_all(list);
      return Fail(StrCat("invalid header field value for ", Quote(name)));
    }
    // libcurl sends "Name:" with an empty value only when written "Name;".
    add(value.empty() ? StrCat(name, ";") : StrCat(name, ": ", value));
  }
  if (!request.header.Has("Accept")) add("Accept:");
  if (!request.header.Has("Content-Type")) add("Content-Type:");
  if (!request.header.Has("Expect")) add("Expect:");
  return list;
}

}  // namespace

class Transport::Loop {
 public:
  Loop()
      : multi_(curl_multi_init()), mailbox_(std::make_shared<Mailbox>(multi_)) {
    curl::MultiSetOption(multi_, CURLMOPT_MAXCONNECTS, 100L);
    thread_ = std::jthread([this] { Run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mailbox_->mu);
      mailbox_->closed = true;
      curl_multi_wakeup(multi_);
    }
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

 private:
  void Run() {
    for (;;) {
      std::vector<Command> commands;
      bool closed;
      {
        std::lock_guard lock(mailbox_->mu);
        commands.swap(mailbox_->commands);
        closed = mailbox_->closed;
      }
      for (Command& c : commands) {
        if (c.kind == Command::Kind::kStart) {
          Start(c.transfer, std::move(c.watch));
        } else {
          Finish(c.transfer, std::move(c.why));
        }
      }
      if (closed) {
        while (!active_.empty()) {
          auto t = active_.begin()->second;
          Finish(t, Error(StrCat(t->Op(), ": HTTP transport closed")));
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        if (code == CURLE_OK) {
          Finish(t, std::nullopt);
        } else {
          // libcurl resends only when the connection closed without a byte
          // of answer, and says so of a fresh connection in these words.
          std::string detail = t->resend_refused ? "Empty reply from server"
                               : t->errbuf[0] != '\0'
                                   ? t->errbuf
                                   : curl_easy_strerror(code);
          Finish(t, Error(StrCat(t->Op(), ": ", detail)));
        }
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void Start(const std::shared_ptr<Transfer>& t, DoneCallback watch) {
    if (t->done) return;  // aborted before it started
    t->on_done = std::move(watch);
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      Finish(t, Error(StrCat(t->Op(), ": cannot start transfer")));
      return;
    }
    t->in_multi = true;
    active_[t->easy] = t;
  }

  // Ends `t` with `err` (none: success) and frees its handle, closing its
  // connection if the transfer was still running.
  void Finish(const std::shared_ptr<Transfer>& t, std::optional<Error> err) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi_, t->easy);
      t->in_multi = false;
      active_.erase(t->easy);
    }
    if (t->easy != nullptr) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->done) return;
    t->done = true;
    // Waits for an abort being posted on another thread, which then finds
    // the transfer done.
    t->on_done.Reset();
    Status end;
    if (err) {
      end = Fail(std::move(*err));
    } else if (t->status == 0) {
      end = Fail(StrCat(t->Op(), ": no response"));
    } else if (!t->head_sent) {
      // A response without body bytes whose head had no end of its own.
      (void)t->SendHead();
    }
    std::shared_ptr<ResponseHandler> handler = std::move(t->handler);
    handler->OnEnd(std::move(end));
  }

  CURLM* const multi_;
  const std::shared_ptr<Mailbox> mailbox_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>>
      active_;  // Loop thread only.
  std::jthread thread_;
};

Transport::Transport(TransportOptions options) : options_(std::move(options)) {
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  loop_ = std::make_unique<Loop>();
}

Transport::~Transport() = default;

void Transport::Start(const Context& ctx, const Request& request,
                      std::shared_ptr<ResponseHandler> handler) {
  auto t = std::make_shared<Transfer>();
  t->method = request.method;
  t->url = request.url;
  t->body = request.body;
  t->mailbox = loop_->mailbox();

  auto fail = [&](const Error& cause) {
    handler->OnEnd(Fail(Error::Wrap(cause, t->Op())));
  };
  if (auto err = ctx.Err()) return fail(*err);
  auto headers = BuildHeaderList(request);
  if (!headers) return fail(headers.error());
  t->headers = *headers;
  auto proxy = ProxyForURL(request.url, options_.lookup_env);
  if (!proxy) return fail(proxy.error());

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail(Error("cannot create transfer"));
  CURL* e = t->easy;
  curl::EasySetOption(e, CURLOPT_URL, t->url.c_str());
  curl::EasySetOption(e, CURLOPT_NOSIGNAL, 1L);
  curl::EasySetOption(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::EasySetOption(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::EasySetOption(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl::EasySetOption(e, CURLOPT_MAXREDIRS, 10L);
  curl::EasySetOption(e, CURLOPT_POSTREDIR,
                   static_cast<long>(CURL_REDIR_POST_ALL));
  curl::EasySetOption(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl::EasySetOption(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl::EasySetOption(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl::EasySetOption(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl::EasySetOption(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl::EasySetOption(e, CURLOPT_MAXAGE_CONN, 90L);
  if (options_.tls_skip_verify) {
    curl::EasySetOption(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl::EasySetOption(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Set both, even when empty: libcurl would otherwise read its own set of
  // proxy variables. Loopback stays direct also after a redirect.
  curl::EasySetOption(e, CURLOPT_PROXY, proxy->c_str());
  curl::EasySetOption(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl::EasySetOption(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl::EasySetOption(e, CURLOPT_ACCEPT_ENCODING, "");
  curl::EasySetOption(e, CURLOPT_HTTPHEADER, t->headers);
  curl::EasySetOption(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl::EasySetOption(e, CURLOPT_HEADERDATA, t.get());
  curl::EasySetOption(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl::EasySetOption(e, CURLOPT_WRITEDATA, t.get());
  curl::EasySetOption(e, CURLOPT_ERRORBUFFER, t->errbuf);
  if (t->method == "GET") {
    curl::EasySetOption(e, CURLOPT_HTTPGET, 1L);
  } else if (t->method == "HEAD") {
    curl::EasySetOption(e, CURLOPT_NOBODY, 1L);
  } else {
    if (t->method != "POST")
      curl::EasySetOption(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    if (t->method == "POST" || !t->body.empty()) {
      curl::EasySetOption(e, CURLOPT_POST, 1L);
      curl::EasySetOption(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->body.size()));
      curl::EasySetOption(e, CURLOPT_READFUNCTION, OnBodyRead);
      curl::EasySetOption(e, CURLOPT_READDATA, t.get());
      curl::EasySetOption(e, CURLOPT_SEEKFUNCTION, OnBodySeek);
      curl::EasySetOption(e, CURLOPT_SEEKDATA, t.get());
      curl::EasySetOption(e, CURLOPT_PREREQFUNCTION, OnRequestStart);
      curl::EasySetOption(e, CURLOPT_PREREQDATA, t.get());
    }
  }

  t->handler = handler;
  // Registered before the start is posted: an abort that comes at once is
  // then queued ahead of the start, which finds the transfer done.
  std::weak_ptr<Transfer> weak = t;
  DoneCallback watch = ctx.OnDone([weak, ctx] {
    if (auto tr = weak.lock()) {
      tr->mailbox->Post(Command{Command::Kind::kAbort, tr,
                                Error::Wrap(*ctx.Err(), tr->Op()), DoneCallback()});
    }
  });
  if (!t->mailbox->Post(Command{Command::Kind::kStart, t, std::nullopt, std::move(watch)})) {
    t->handler = nullptr;
    fail(Error("HTTP transport closed"));
  }
}

// Keeps a response for a reader that blocks: the head, then the body as it
// comes, until the reader takes it.
class Response::Buffer final : public ResponseHandler {
 public:
  bool OnHead(const ResponseHead& head) override {
    {
      std::lock_guard lock(mu_);
      head_ = head;
    }
    cv_.notify_all();
    return true;
  }

  bool OnBody(std::string_view piece) override {
    {
      std::lock_guard lock(mu_);
      body_.append(piece);
    }
    cv_.notify_all();
    return true;
  }

  void OnEnd(Status end) override {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (!end) err_ = end.error();
    }
    cv_.notify_all();
  }

  // The head once it has come, or why it never will.
  Result<ResponseHead> Head() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return head_ || ended_; });
    if (head_) return *head_;
    return Fail(*err_);
  }

  Result<std::string> Read() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !body_.empty() || ended_; });
    if (!body_.empty()) {
      std::string out;
      out.swap(body_);
      return out;
    }
    if (err_) return Fail(*err_);
    return std::string();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ResponseHead> head_;  // Guarded by mu_.
  std::string body_;                  // Guarded by mu_. Not yet read.
  bool ended_ = false;                // Guarded by mu_.
  std::optional<Error> err_;          // Guarded by mu_.
};

Result<std::unique_ptr<Response>> RoundTripper::RoundTrip(const Context& ctx,
                                                          const Request& request) {
  auto [scope, stop] = WithCancel(ctx);
  auto buffer = std::make_shared<Response::Buffer>();
  Start(scope, request, buffer);
  auto head = buffer->Head();
  if (!head) return Fail(head.error());
  return std::make_unique<Response>(std::move(buffer), std::move(stop), std::move(*head));
}

Response::Response(std::shared_ptr<Buffer> buffer, CancelFunc stop, ResponseHead head)
    : buffer_(std::move(buffer)), stop_(std::move(stop)), head_(std::move(head)) {}

// Ends the exchange if its body has not: the transfer is aborted at once.
Response::~Response() { stop_(); }

Result<std::string> Response::Read() { return buffer_->Read(); }

Result<std::string> Response::ReadAll(size_t limit) {
  std::string all;
  for (;;) {
    auto piece = Read();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return all;
    if (piece->size() > limit - all.size()) return Fail(StrCat("body exceeds ", limit, " bytes"));
    all += *piece;
  }
}

}  // namespace tavrik::http
