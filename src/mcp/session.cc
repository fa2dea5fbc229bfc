#include "mcp/session.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/defer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/task.h"
#include "json/writer.h"
#include "mcp/fast_reply.h"
#include "mcp/jsonrpc.h"

namespace tavrik::mcp {

const Sentinel kEndOfStream{"EOF"};

Error MessageTooLarge() { return Error("server message exceeds 64 MiB"); }
const Sentinel kConnectionClosed{"connection closed"};

namespace {

constexpr std::array<std::string_view, 4> kAcceptedVersions = {"2025-11-25", "2025-06-18",
                                                               "2025-03-26", "2024-11-05"};

// Sending a cancellation notice may take this long, whatever ended the
// request it cancels.
constexpr auto kCancelNoticeLimit = std::chrono::seconds(5);

bool IsContextError(const Error& err) { return Is(err, kCanceled) || Is(err, kDeadlineExceeded); }

// The context error itself rather than a wrap of it.
bool IsBareContextError(const Error& err) {
  return err.sentinel() == &kCanceled || err.sentinel() == &kDeadlineExceeded;
}

// Whether `a` and `b` are copies of one error rather than two errors with the
// same text: copies of an Error share its immutable message.
bool SameError(const Error& a, const Error& b) { return &a.message() == &b.message(); }

Error Calling(std::string_view method, const Error& cause) {
  return Error::Wrap(cause, StrCat("calling ", Quote(method)));
}

constexpr std::string_view kCancelled = "notifications/cancelled";

std::string CancelParams(int64_t id, const Error& why) {
  std::string params = R"({"requestId":)";
  params += StrCat(id);
  params += R"(,"reason":)";
  json::AppendString(params, why.message());
  params += '}';
  return params;
}

// What a cancelled request comes to when its notice could not be sent.
Error NoticeFailed(const Error& why, const Error& notice) {
  return Error::WithCause(StrCat(why.message(), "\n", notice.message()), why);
}

// The session proper. Its lifecycle:
//
//   opening  Open() runs the handshake; on any failure it closes the
//            transport itself, so the caller never holds a half-open session.
//   open     requests flow; the reader thread matches responses by id.
//   failed   the transport broke (end of the server's output, a failed
//            write, a framing fault, a message that is not JSON-RPC): every
//            waiting request is woken with "connection closed", every later
//            one fails at once. Nothing is retried here.
//   closed   Close() closed the transport (the stdio close sequence), joined
//            the reader and waited for the answers to server requests.
//
// Failure scenarios it guards against: a caller that stops waiting (its
// request is cancelled on the wire and its late response dropped); a server
// that stops reading while we write (what cannot leave at once waits in a
// queue, bounded by each request's context, never on the reader, so the
// server's own output keeps being drained); a reply racing a deadline
// (whichever is delivered first under the lock wins, nothing is lost or
// delivered twice).
class ClientSession final : public Session, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(std::unique_ptr<Transport> transport, logging::Logger* logger)
      : transport_(std::move(transport)), logger_(logger) {}

  ~ClientSession() override { (void)Close(); }

  Status Start(const Context& ctx, const schema::Implementation& client);

  Result<schema::CallToolResult> CallTool(const Context& ctx, std::string_view name,
                                          std::string_view args_json) override;
  void CallToolAsync(const Context& ctx, std::string_view name, std::string_view args_json,
                     CallToolDone done) override;
  Result<schema::ToolsPage> ListTools(const Context& ctx, std::string_view cursor) override;
  // Asks for each next page as soon as a page arrives, from the reader's
  // thread and before the page is decoded: the server works on the next
  // page while this thread decodes and hands on the last.
  Status ListAllTools(const Context& ctx,
                      const std::function<Status(schema::ToolsPage)>& onPage) override;
  const schema::InitializeResult& InitializeResult() const override { return init_; }
  Status Close() override;

 private:
  // What the reader hands a waiting request.
  struct Reply {
    json::Value result;
    std::optional<jsonrpc::WireError> error;
    bool closed = false;  // the session failed or closed first
    // A tools/call result read without a document (fast_reply.h).
    std::optional<schema::CallToolResult> decoded = std::nullopt;
  };
  using Waiter = Channel<Reply>;
  using ReplyFunc = std::function<void(Result<json::Value>)>;

  // A request waiting for its reply: a blocked caller's waiter, or the
  // completion of a caller that did not wait.
  struct Pending {
    std::shared_ptr<Waiter> waiter;
    // A caller that did not wait: its method, its context, and what to do
    // with the outcome.
    std::string_view method;
    std::optional<Context> ctx;
    // What to do with the outcome: on_reply, or for a tools/call, tool_done
    // with the result decoded (which may arrive decoded already).
    ReplyFunc on_reply;
    CallToolDone tool_done;

    // Ends the request with `outcome`.
    void Answer(Result<json::Value> outcome) const {
      if (!tool_done) return on_reply(std::move(outcome));
      // Decoding runs on whichever thread ends the request, often the
      // reader's: a fault raised here belongs to this call alone.
      std::optional<Result<schema::CallToolResult>> decoded;
      try {
        decoded.emplace(DecodeCall(std::move(outcome)));
      } catch (...) {
        tool_done(Fail("internal error"), std::current_exception());
        return;
      }
      tool_done(std::move(*decoded), nullptr);
    }
    // While its send has not returned, a reply (or the session's end) is
    // kept here for the sender to hand over: the sender alone knows whether
    // the send failed, which then decides the outcome. Guarded by mu_.
    bool sending = false;
    std::optional<Reply> early;  // Guarded by mu_.
    // Ends the request when its context ends first. Guarded by mu_.
    DoneCallback watch;
  };

  // Params of tools/call, or the invalid arguments' error.
  static Result<std::string> CallToolParams(std::string_view name, std::string_view args_json);
  static Result<schema::CallToolResult> DecodeCall(Result<json::Value> result);

  Result<json::Value> Call(const Context& ctx, std::string_view method, std::string params_json);
  void CallAsync(const Context& ctx, std::string_view method, std::string params_json,
                 ReplyFunc on_reply, CallToolDone tool_done = {});
  // A request of CallAsync's, registered and ready to go.
  struct Outgoing {
    std::shared_ptr<Pending> entry;
    int64_t id;
    std::string message;
    std::string id_text;

    // A view of the request for the transport, valid while this lives.
    Message View() const { return {Message::Kind::kRequest, message, entry->method, id_text}; }
  };
  // A message that could not leave at once, and what its send comes to.
  // A transport that sends without waiting queues it itself (a pipe the
  // loop writes, an HTTP exchange). Otherwise, on a transport that carries
  // one message at a time it waits in outbox_ for the one task that drains
  // it; on any other a task of its own sends it, since one message must not
  // hold up another.
  struct Queued {
    Message::Kind kind;
    std::string message;
    std::string_view method;  // static, or owned by the request's entry
    std::string id_text;
    // Bounds the wait in the queue and for the medium; none for an answer
    // to the server, which waits until it is sent or the session closes.
    std::optional<Context> ctx;
    CancelFunc release;  // of a context made for this message alone
    // Runs once with the send's outcome, or with the context's error when it
    // ends before the message's turn came.
    std::function<void(Status)> done;
    std::atomic<bool> taken{false};
    // Last, so that it unregisters (waiting for a running callback) before
    // the rest goes.
    DoneCallback expiry;

    Message View() const { return {kind, message, method, id_text}; }
  };
  // Sends at once if the way is clear, and otherwise queues.
  void SendNow(Outgoing out);
  // Sends `q` at once if nothing waits before it and the transport takes it
  // without waiting; otherwise queues it.
  void Post(std::shared_ptr<Queued> q);
  // Sends `message` if nothing waits before it and the transport takes it
  // without waiting: the send's outcome, or nullopt when it must queue.
  std::optional<Status> TryNow(const Message& message);
  void Enqueue(std::shared_ptr<Queued> q);
  // The outbox's one sender, until the outbox is empty.
  void Drain();
  // Holds the request until the calling thread flushes what it deferred (or
  // until enough are held), so that a burst of requests leaves together.
  void Hold(Outgoing out);
  void SendHeld();
  // What a request that was sent (`sent` true) or failed to be sent comes
  // to, for a caller that did not wait.
  void AfterSend(const std::shared_ptr<Pending>& p, int64_t id, const Status& sent);
  void RequestContextDone(int64_t id);
  // Hands a reply to the request it answers; `p` is no longer in pending_.
  void Hand(const std::shared_ptr<Pending>& p, Reply reply);
  // Ends a caller that did not wait with its reply.
  void Complete(const std::shared_ptr<Pending>& p, Reply reply);
  // Hands a tools/call result read without a document to the request it
  // answers; false when that request takes its reply otherwise (or is not
  // waiting), and the message is then read in full.
  bool DeliverDecoded(int64_t id, schema::CallToolResult&& result);
  Result<json::Value> Outcome(std::string_view method, Reply reply);
  Error SendFailure(const Context& ctx, int64_t id, std::string_view method, const Error& err,
                    bool never_answered);
  Status Notify(const Context& ctx, std::string_view method, std::string_view params_json);
  // Tells the server that request `id` of `method` is abandoned, and returns
  // `why` (joined with the notice's own failure, if any).
  Error CancelRequest(int64_t id, std::string_view method, const Error& why);
  // The same without waiting: the notice is queued, and `done` gets what
  // CancelRequest would have returned once it is sent or has failed.
  void CancelRequestAsync(int64_t id, std::string_view method, const Error& why,
                          std::function<void(Error)> done);
  // The error of a notification that could not be sent.
  static Error NoticeFailure(const Context& ctx, std::string_view method, const Error& err);
  // Removes a request that is still waiting; false when the reader (or a
  // shutdown) has already taken it to hand over its reply.
  bool Forget(int64_t id);
  // The error of a request on a failed or closed session. Needs mu_.
  Error ConnectionClosedLocked(std::string_view method);

  void ReadLoop();
  // Handles one incoming message, or the stream's end or failure; false once
  // the session has ended and wants nothing more.
  bool Take(Result<std::string> text);
  Status Dispatch(json::Value message);
  void Deliver(jsonrpc::Incoming in);
  void AnswerServerRequest(jsonrpc::Incoming in);
  void CancelServerRequest(const json::Value& params);
  // Fails the session with `cause` (the first cause wins) and wakes every
  // waiting request.
  void Shutdown(const Error& cause);
  void Warn(std::string_view msg) {
    if (logger_ != nullptr) logger_->Warn(StrCat("mcp session: ", msg));
  }

  std::unique_ptr<Transport> transport_;
  logging::Logger* const logger_;
  schema::InitializeResult init_;  // written once, before the session is shared
  std::jthread reader_;
  std::thread::id reader_id_;  // Set before any request is made, never changed.
  TaskGroup answers_;  // answers to server requests, and the outbox's sender

  std::mutex mu_;
  int64_t next_id_ = 1;  // Guarded by mu_.
  // Shared with the reader, which may still be handing a reply over while
  // the caller, already holding it, returns.
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending_;  // Guarded by mu_.
  // Requests the reader has ended, for the next request made to free: their
  // memory (and that of what their completions hold) was allocated by the
  // thread that makes requests, and freeing it there keeps the two threads
  // off one allocator lock. Guarded by mu_.
  std::vector<std::shared_ptr<Pending>> ended_;
  std::unordered_map<std::string, CancelFunc> serving_;           // Guarded by mu_.
  bool failed_ = false;                                           // Guarded by mu_.
  std::optional<Error> failure_;                                  // Guarded by mu_.

  std::mutex close_mu_;
  std::optional<Status> close_result_;  // Guarded by close_mu_.

  std::mutex out_mu_;
  std::deque<std::shared_ptr<Queued>> outbox_;  // Guarded by out_mu_.
  bool draining_ = false;                       // Guarded by out_mu_.

  std::mutex held_mu_;
  std::vector<Outgoing> held_;   // Guarded by held_mu_.
  size_t held_bytes_ = 0;        // Guarded by held_mu_.
  std::thread::id held_by_;      // Guarded by held_mu_. The thread that flushes held_.
};

Status ClientSession::Start(const Context& ctx, const schema::Implementation& client) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto st = transport_->Start(ctx); !st) return st;
  // A transport on the event loop hands its messages over there; any other
  // is read by a thread of the session's own. Either way Close returns only
  // after the last one.
  if (!transport_->Subscribe([this](Result<std::string> text) { return Take(std::move(text)); })) {
    reader_ = std::jthread([this] { ReadLoop(); });
    reader_id_ = reader_.get_id();
  }

  std::string params = R"({"capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":)";
  json::AppendString(params, client.name);
  if (!client.title.empty()) {
    params += R"(,"title":)";
    json::AppendString(params, client.title);
  }
  params += R"(,"version":)";
  json::AppendString(params, client.version);
  if (!client.websiteUrl.empty()) {
    params += R"(,"websiteUrl":)";
    json::AppendString(params, client.websiteUrl);
  }
  params += R"(},"protocolVersion":)";
  json::AppendString(params, kProtocolVersion);
  params += '}';

  auto result = Call(ctx, "initialize", std::move(params));
  if (!result) return Fail(result.error());
  auto init = schema::DecodeInitializeResult(*result);
  if (!init) return Fail(Calling("initialize", init.error()));
  if (std::find(kAcceptedVersions.begin(), kAcceptedVersions.end(), init->protocolVersion) ==
      kAcceptedVersions.end()) {
    return Fail(StrCat("unsupported protocol version: ", Quote(init->protocolVersion)));
  }
  init_ = std::move(*init);
  if (auto st = transport_->Initialized(ctx, init_); !st) return st;
  return Notify(ctx, "notifications/initialized", "{}");
}

Result<std::string> ClientSession::CallToolParams(std::string_view name,
                                                  std::string_view args_json) {
  std::string params;
  // Room for all of it: the arguments are copied once, never moved again.
  params.reserve(name.size() + args_json.size() + 32);
  params += R"({"name":)";
  json::AppendString(params, name);
  params += R"(,"arguments":)";
  bool blank = args_json.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) {
    params += "{}";
  } else if (auto st = jsonrpc::AppendCompact(params, args_json); !st) {
    return Fail(Calling("tools/call", Error::Wrap(st.error(), "invalid arguments")));
  }
  params += '}';
  return params;
}

Result<schema::CallToolResult> ClientSession::DecodeCall(Result<json::Value> result) {
  if (!result) return Fail(result.error());
  auto decoded = schema::DecodeCallToolResult(*result);
  if (!decoded) return Fail(Calling("tools/call", decoded.error()));
  return decoded;
}

Result<schema::CallToolResult> ClientSession::CallTool(const Context& ctx, std::string_view name,
                                                       std::string_view args_json) {
  auto params = CallToolParams(name, args_json);
  if (!params) return Fail(params.error());
  return DecodeCall(Call(ctx, "tools/call", std::move(*params)));
}

void ClientSession::CallToolAsync(const Context& ctx, std::string_view name,
                                  std::string_view args_json, CallToolDone done) {
  auto params = CallToolParams(name, args_json);
  if (!params) {
    done(Fail(params.error()), nullptr);
    return;
  }
  CallAsync(ctx, "tools/call", std::move(*params), nullptr, std::move(done));
}

std::string ListToolsParams(std::string_view cursor) {
  if (cursor.empty()) return "{}";
  std::string params = R"({"cursor":)";
  json::AppendString(params, cursor);
  params += '}';
  return params;
}

Result<schema::ToolsPage> ClientSession::ListTools(const Context& ctx, std::string_view cursor) {
  auto result = Call(ctx, "tools/list", ListToolsParams(cursor));
  if (!result) return Fail(result.error());
  auto page = schema::DecodeToolsPage(std::move(*result));
  if (!page) return Fail(Calling("tools/list", page.error()));
  return page;
}

// The pages of one listing as they arrive, asked for one after another by
// the thread that delivers them. Every request asked for ends in exactly
// one arrival, so the taker never waits for nothing.
struct pageChain : std::enable_shared_from_this<pageChain> {
  using AskFunc = std::function<void(std::string params, std::function<void(Result<json::Value>)>)>;

  explicit pageChain(AskFunc ask) : ask(std::move(ask)) {}

  void Ask(std::string_view cursor) {
    ask(ListToolsParams(cursor),
        [self = shared_from_this()](Result<json::Value> page) { self->Arrived(std::move(page)); });
  }

  void Arrived(Result<json::Value> page) {
    // The cursor is read ahead of decoding; one that is not a string stops
    // the chain, and decoding the page reports it.
    std::string next;
    if (page && page->is_object()) (void)json::ReadString(page->get_object(), "nextCursor", &next);
    bool more;
    {
      std::lock_guard lock(mu);
      more = !stopped && !next.empty();
      if (more) asking = true;
      ready.push_back(std::move(page));
    }
    cv.notify_all();
    if (!more) return;
    // After the push: a request that fails at once arrives from within Ask,
    // and must come after this page.
    Ask(next);
    {
      std::lock_guard lock(mu);
      asking = false;
    }
    cv.notify_all();
  }

  // The next page to arrive.
  Result<json::Value> Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !ready.empty(); });
    Result<json::Value> page = std::move(ready.front());
    ready.pop_front();
    return page;
  }

  // Asks for nothing more; a page asked for already is dropped when it comes.
  // Returns once no request is being made, so that the session may go.
  void Stop() {
    std::unique_lock lock(mu);
    stopped = true;
    cv.wait(lock, [&] { return !asking; });
  }

  const AskFunc ask;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<json::Value>> ready;  // Guarded by mu.
  bool stopped = false;                   // Guarded by mu.
  bool asking = false;                    // Guarded by mu. Ask is under way.
};

Status ClientSession::ListAllTools(const Context& ctx,
                                   const std::function<Status(schema::ToolsPage)>& onPage) {
  // The chain holds no reference to the session, which must not end up
  // destroyed from its own reader (that is where a finished request is
  // dropped): the session outlives this call, and once Stop returns the
  // chain makes no more requests.
  auto chain = std::make_shared<pageChain>(
      [this, ctx](std::string params, std::function<void(Result<json::Value>)> arrived) {
        CallAsync(ctx, "tools/list", std::move(params), std::move(arrived));
      });
  chain->Ask("");
  for (;;) {
    auto result = chain->Take();
    Status st;
    bool last = false;
    if (!result) {
      st = Fail(result.error());
    } else if (auto page = schema::DecodeToolsPage(std::move(*result)); !page) {
      st = Fail(Calling("tools/list", page.error()));
    } else {
      last = page->nextCursor.empty();
      st = onPage(std::move(*page));
    }
    if (!st || last) {
      chain->Stop();
      return st;
    }
  }
}

Result<json::Value> ClientSession::Call(const Context& ctx, std::string_view method,
                                        std::string params_json) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto waiter = std::make_shared<Waiter>(1);
  auto entry = std::make_shared<Pending>();
  entry->waiter = waiter;
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (failed_) return Fail(ConnectionClosedLocked(method));
    id = next_id_++;
    pending_.emplace(id, std::move(entry));
  }
  std::string id_text = StrCat(id);
  std::string message = jsonrpc::Request(id, method, params_json);
  params_json = std::string();
  if (auto st = transport_->Send(ctx, {Message::Kind::kRequest, message, method, id_text}); !st) {
    bool never_answered = Forget(id);
    return Fail(SendFailure(ctx, id, method, st.error(), never_answered));
  }
  message = std::string();

  auto reply = waiter->Recv(ctx);
  if (!reply) {
    if (Forget(id)) return Fail(CancelRequest(id, method, *ctx.Err()));
    // The reader took the entry as the context ended: the reply is on its
    // way (or already there), so take it rather than drop an answer.
    reply = waiter->Recv();
    if (!reply) return Fail(*ctx.Err());
  }
  return Outcome(method, std::move(*reply));
}

Error ClientSession::SendFailure(const Context& ctx, int64_t id, std::string_view method,
                                 const Error& err, bool never_answered) {
  if (ctx.Done() && IsContextError(err)) {
    // The context's own error, unchanged, means nothing was sent. Wrapped
    // in the transport's words it may have been sent (an HTTP POST whose
    // answer never came), so the server hears that it is cancelled.
    if (IsBareContextError(err)) return *ctx.Err();
    return CancelRequest(id, method, *ctx.Err());
  }
  if (never_answered) {
    // A transport that fails the session over this very send (an HTTP 401)
    // hands the same error to the reader, which may record it first; the
    // send's failure is still the cause to report, not a closed session.
    std::lock_guard lock(mu_);
    if (failed_ && !(failure_ && SameError(*failure_, err))) {
      return ConnectionClosedLocked(method);
    }
  }
  return Calling(method, err);
}

Result<json::Value> ClientSession::Outcome(std::string_view method, Reply reply) {
  if (reply.closed) {
    std::lock_guard lock(mu_);
    return Fail(ConnectionClosedLocked(method));
  }
  if (reply.error) return Fail(Calling(method, Error(std::move(reply.error->message))));
  return std::move(reply.result);
}

// The same steps as Call, with its waits turned into hand-overs: the send is
// tried at once and otherwise made by a task; the reply, the session's end
// or the context's end (through `watch`) each take the entry out of
// pending_ under mu_, so exactly one of them ends the request. While the
// send is under way an arriving reply is parked in the entry, so that a
// failed send is judged exactly as Call judges it.
void ClientSession::CallAsync(const Context& ctx, std::string_view method,
                              std::string params_json, ReplyFunc on_reply,
                              CallToolDone tool_done) {
  auto entry = std::make_shared<Pending>();
  entry->method = method;
  entry->on_reply = std::move(on_reply);
  entry->tool_done = std::move(tool_done);
  if (auto err = ctx.Err()) {
    entry->Answer(Fail(*err));
    return;
  }
  entry->ctx = ctx;
  entry->sending = true;
  std::vector<std::shared_ptr<Pending>> ended;
  int64_t id;
  {
    std::unique_lock lock(mu_);
    if (failed_) {
      Error closed = ConnectionClosedLocked(method);
      lock.unlock();
      entry->Answer(Fail(std::move(closed)));
      return;
    }
    id = next_id_++;
    pending_.emplace(id, entry);
    ended.swap(ended_);
  }
  // Freed before this request allocates, which then reuses the memory.
  ended.clear();
  Outgoing out{std::move(entry), id, jsonrpc::Request(id, method, params_json), StrCat(id)};
  // Never on the reader's thread: what it defers would keep the session,
  // which must not end on that thread.
  if (Deferring() && std::this_thread::get_id() != reader_id_) {
    Hold(std::move(out));
  } else {
    SendNow(std::move(out));
  }
}

void ClientSession::SendNow(Outgoing out) {
  if (auto sent = TryNow(out.View())) return AfterSend(out.entry, out.id, *sent);
  auto q = std::make_shared<Queued>();
  q->kind = Message::Kind::kRequest;
  q->message = std::move(out.message);
  q->method = out.entry->method;
  q->id_text = std::move(out.id_text);
  q->ctx = *out.entry->ctx;
  q->done = [this, entry = std::move(out.entry), id = out.id](Status sent) {
    AfterSend(entry, id, sent);
  };
  Enqueue(std::move(q));
}

std::optional<Status> ClientSession::TryNow(const Message& message) {
  {
    std::lock_guard lock(out_mu_);
    if (!outbox_.empty() || draining_) return std::nullopt;
  }
  Result<bool> sent = transport_->TrySend(message);
  if (!sent) return Status(Fail(sent.error()));
  if (*sent) return Status();
  return std::nullopt;
}

void ClientSession::Post(std::shared_ptr<Queued> q) {
  if (auto sent = TryNow(q->View())) return q->done(*sent);
  Enqueue(std::move(q));
}

void ClientSession::Enqueue(std::shared_ptr<Queued> q) {
  if (transport_->SendsAsync()) {
    // The transport's Close, which the session's own precedes, waits for
    // the send's end.
    Message m = q->View();
    Context ctx = q->ctx ? *q->ctx : Context::Background();
    transport_->SendAsync(ctx, m, [q = std::move(q)](Status st) { q->done(st); });
    return;
  }
  if (!transport_->OneAtATime()) {
    // The session lives until the send is over.
    Go([self = shared_from_this(), q = std::move(q)] {
      Status st = self->transport_->Send(q->ctx ? *q->ctx : Context::Background(), q->View());
      q->done(st);
    });
    return;
  }
  bool start;
  {
    std::lock_guard lock(out_mu_);
    outbox_.push_back(q);
    start = !draining_;
    draining_ = true;
  }
  // A message whose context ends while it waits its turn is done with at
  // once, whatever holds up the messages before it; the sender skips it.
  if (q->ctx) {
    q->expiry = q->ctx->OnDone([q = q.get()] {
      if (!q->taken.exchange(true)) q->done(Fail(*q->ctx->Err()));
    });
  }
  if (start) answers_.Go([this] { Drain(); });
}

void ClientSession::Drain() {
  for (;;) {
    std::shared_ptr<Queued> q;
    {
      std::lock_guard lock(out_mu_);
      if (outbox_.empty()) {
        draining_ = false;
        return;
      }
      q = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (q->taken.exchange(true)) continue;
    // The send ends with the message's context, also when the server has
    // stopped reading halfway through it (the transport finishes it ahead
    // of the next message), so no message holds up the others for longer.
    Status st = transport_->Send(q->ctx ? *q->ctx : Context::Background(), q->View());
    q->done(st);
  }
}

void ClientSession::Hold(Outgoing out) {
  // Enough for a pipe's atomic writes to be full ones, little enough that
  // a line of thousands of calls starts sending before all are made.
  constexpr size_t kMaxHeld = 16 * 1024;
  bool defer = false;
  bool full;
  {
    std::lock_guard lock(held_mu_);
    // Each thread that holds a request flushes: another one's flush may be
    // far off.
    if (held_.empty() || held_by_ != std::this_thread::get_id()) {
      held_by_ = std::this_thread::get_id();
      defer = true;
    }
    held_bytes_ += out.message.size() + 1;
    held_.push_back(std::move(out));
    full = held_bytes_ >= kMaxHeld;
  }
  if (full) {
    SendHeld();
  } else if (defer) {
    Defer([self = shared_from_this()] { self->SendHeld(); });
  }
}

void ClientSession::SendHeld() {
  std::vector<Outgoing> held;
  {
    std::lock_guard lock(held_mu_);
    held.swap(held_);
    held_bytes_ = 0;
  }
  if (held.empty()) return;
  std::vector<Message> messages;
  messages.reserve(held.size());
  for (const Outgoing& out : held) messages.push_back(out.View());
  Result<size_t> sent = transport_->TrySendSome(messages);
  size_t n = sent ? *sent : 0;
  for (size_t i = 0; i < n; i++) AfterSend(held[i].entry, held[i].id, {});
  // The rest, each on its own: the first one's failure is its own, and the
  // others are judged by their own sends.
  if (!sent) {
    AfterSend(held[0].entry, held[0].id, Fail(sent.error()));
    n = 1;
  }
  for (size_t i = n; i < held.size(); i++) SendNow(std::move(held[i]));
}

void ClientSession::AfterSend(const std::shared_ptr<Pending>& p, int64_t id, const Status& sent) {
  std::optional<Reply> early;
  bool never_answered = false;
  {
    std::lock_guard lock(mu_);
    p->sending = false;
    early = std::move(p->early);
    if (!sent) never_answered = pending_.erase(id) > 0;
  }
  if (!sent) {
    const Error& err = sent.error();
    if (p->ctx->Done() && IsContextError(err) && !IsBareContextError(err)) {
      // Part of it may have reached the server: tell it, without waiting
      // here for the notice to leave.
      CancelRequestAsync(id, p->method, *p->ctx->Err(),
                         [p](Error why) { p->Answer(Fail(std::move(why))); });
      return;
    }
    p->Answer(Fail(SendFailure(*p->ctx, id, p->method, err, never_answered)));
    return;
  }
  if (early) {
    Complete(p, std::move(*early));
    return;
  }
  // Registered only now: a context that ends during the send is seen here,
  // at once, as it is by a blocked caller after its send.
  DoneCallback watch = p->ctx->OnDone([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->RequestContextDone(id);
  });
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second == p) {
      p->watch = std::move(watch);
      return;
    }
  }
  // Ended meanwhile by a reply, the session's end or the context: `watch`
  // unregisters here, outside mu_.
}

void ClientSession::RequestContextDone(int64_t id) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
  }
  // The notice is queued, never waited for on the thread that ended the
  // context.
  CancelRequestAsync(id, p->method, *p->ctx->Err(),
                     [p](Error why) { p->Answer(Fail(std::move(why))); });
}

void ClientSession::Hand(const std::shared_ptr<Pending>& p, Reply reply) {
  if (p->waiter != nullptr) {
    (void)p->waiter->TrySend(std::move(reply));
    return;
  }
  DoneCallback watch;
  {
    std::lock_guard lock(mu_);
    if (p->sending) {
      p->early = std::move(reply);
      return;
    }
    watch = std::move(p->watch);
    ended_.push_back(p);
  }
  // Unregistered before the outcome is handed on, so that the caller may
  // end the context at once without this request noticing.
  watch.Reset();
  Complete(p, std::move(reply));
}

void ClientSession::Complete(const std::shared_ptr<Pending>& p, Reply reply) {
  if (reply.decoded) return p->tool_done(std::move(*reply.decoded), nullptr);
  p->Answer(Outcome(p->method, std::move(reply)));
}

bool ClientSession::DeliverDecoded(int64_t id, schema::CallToolResult&& result) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || !it->second->tool_done) return false;
    p = std::move(it->second);
    pending_.erase(it);
  }
  Hand(p, Reply{json::Value(), std::nullopt, false, std::move(result)});
  return true;
}

Status ClientSession::Notify(const Context& ctx, std::string_view method,
                             std::string_view params_json) {
  std::string message = jsonrpc::Notification(method, params_json);
  if (auto st = transport_->Send(ctx, {Message::Kind::kNotification, message, method, ""}); !st) {
    return Fail(NoticeFailure(ctx, method, st.error()));
  }
  return {};
}

Error ClientSession::NoticeFailure(const Context& ctx, std::string_view method,
                                   const Error& err) {
  if (IsContextError(err) && ctx.Done()) return *ctx.Err();
  return Calling(method, err);
}

Error ClientSession::CancelRequest(int64_t id, std::string_view method, const Error& why) {
  // MCP forbids cancelling the handshake: a server that has not seen it
  // answered has no session to cancel anything in. The opening fails all the
  // same and closes the transport.
  if (method == "initialize") return why;
  {
    std::lock_guard lock(mu_);
    if (failed_) return why;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCancelNoticeLimit);
  if (auto st = Notify(ctx, kCancelled, CancelParams(id, why)); !st) {
    return NoticeFailed(why, st.error());
  }
  return why;
}

void ClientSession::CancelRequestAsync(int64_t id, std::string_view method, const Error& why,
                                       std::function<void(Error)> done) {
  if (method == "initialize") return done(why);
  {
    std::lock_guard lock(mu_);
    if (failed_) return done(why);
  }
  auto q = std::make_shared<Queued>();
  q->kind = Message::Kind::kNotification;
  q->message = jsonrpc::Notification(kCancelled, CancelParams(id, why));
  q->method = kCancelled;
  auto [ctx, release] = WithTimeout(Context::Background(), kCancelNoticeLimit);
  q->ctx = ctx;
  q->release = std::move(release);
  q->done = [ctx = ctx, why, done = std::move(done)](Status sent) {
    if (!sent) return done(NoticeFailed(why, NoticeFailure(ctx, kCancelled, sent.error())));
    done(why);
  };
  Post(std::move(q));
}

bool ClientSession::Forget(int64_t id) {
  std::lock_guard lock(mu_);
  return pending_.erase(id) > 0;
}

Error ClientSession::ConnectionClosedLocked(std::string_view method) {
  std::string cause = "client is closing";
  if (failure_) cause += StrCat(": ", failure_->message());
  return Error::WithCause(StrCat(kConnectionClosed.text, ": calling ", Quote(method), ": ", cause),
                          kConnectionClosed);
}

void ClientSession::ReadLoop() {
  // Wake-ups of the threads that take what the messages complete wait while
  // more messages are at hand, and go out before the reader waits, or after
  // kMaxBurst messages when a server never pauses.
  constexpr int kMaxBurst = 16;
  DeferScope scope;
  int burst = 0;
  for (;;) {
    Result<std::string> text;
    if (auto ready = transport_->ReceiveReady(); !ready) {
      text = Fail(ready.error());
    } else if (*ready && ++burst < kMaxBurst) {
      text = std::move(**ready);
    } else {
      FlushDeferred();
      burst = 0;
      text = *ready ? std::move(**ready) : transport_->Receive();
    }
    if (!Take(std::move(text))) return;
  }
}

bool ClientSession::Take(Result<std::string> text) {
  if (!text) {
    // No warning here: the transport's failure becomes the cause in the
    // "connection closed" error of every request that follows, and a
    // failed send has already been reported to its own caller.
    Shutdown(text.error());
    return false;
  }
  // The common reply first, read without a document.
  if (auto fast = ReadFastToolReply(*text); fast && DeliverDecoded(fast->id, std::move(fast->result))) {
    return true;
  }
  // The message's values are moved to their readers, and live as long as
  // the longest of them: one arena serves them all.
  auto message = json::Parse(*text, json::NewSharedArena(text->size()));
  text->clear();
  text->shrink_to_fit();
  Status st = message ? Status() : Status(Fail(Error::Wrap(message.error(), "invalid JSON")));
  if (st && message->is_array()) {
    // A batch, as servers of the older revisions may send.
    json::Array batch = std::move(message->get_array());
    if (batch.empty()) st = Fail("invalid message: empty batch");
    for (json::Value& m : batch) {
      if (st) st = Dispatch(std::move(m));
    }
  } else if (st) {
    st = Dispatch(std::move(*message));
  }
  if (!st) {
    Warn(StrCat("protocol error, ending the session: ", st.error().message()));
    Shutdown(st.error());
    return false;
  }
  return true;
}

Status ClientSession::Dispatch(json::Value message) {
  auto in = jsonrpc::Decode(std::move(message));
  if (!in) return Fail(in.error());
  switch (in->kind) {
    case jsonrpc::Incoming::Kind::kResponse:
      Deliver(std::move(*in));
      break;
    case jsonrpc::Incoming::Kind::kRequest:
      AnswerServerRequest(std::move(*in));
      break;
    case jsonrpc::Incoming::Kind::kNotification:
      if (in->method == "notifications/cancelled") CancelServerRequest(in->params);
      // Every other notification (progress, log messages, list changes) is
      // of no use to a bridge and is ignored.
      break;
  }
  return {};
}

void ClientSession::Deliver(jsonrpc::Incoming in) {
  std::optional<int64_t> id = jsonrpc::IntegerID(in.id);
  std::shared_ptr<Pending> waiter;
  {
    std::lock_guard lock(mu_);
    if (id) {
      auto it = pending_.find(*id);
      if (it != pending_.end()) {
        waiter = std::move(it->second);
        pending_.erase(it);
      } else if (*id >= 1 && *id < next_id_) {
        // A response to a request that gave up waiting is expected; drop it.
        return;
      }
    }
  }
  if (waiter != nullptr) {
    Hand(waiter, Reply{std::move(in.result), std::move(in.error), false});
    return;
  }
  Warn(StrCat("dropping a response to unknown request id ", jsonrpc::IDText(in.id)));
}

void ClientSession::AnswerServerRequest(jsonrpc::Incoming in) {
  std::string key = jsonrpc::IDText(in.id);
  auto [serving, cancel] = WithCancel(Context::Background());
  Context served = serving;  // a plain variable, which a lambda may capture
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    serving_.insert_or_assign(key, std::move(cancel));
  }
  auto q = std::make_shared<Queued>();
  q->kind = Message::Kind::kResponse;
  if (in.method == "ping") {
    q->message = jsonrpc::ResultResponse(in.id, "{}");
  } else if (in.method == "roots/list") {
    q->message = jsonrpc::ResultResponse(in.id, R"({"roots":[]})");
  } else if (in.method == "sampling/createMessage") {
    q->message = jsonrpc::ErrorResponse(in.id, jsonrpc::kUnsupportedSampling,
                                        "client does not support CreateMessage");
  } else if (in.method == "elicitation/create") {
    q->message = jsonrpc::ErrorResponse(in.id, jsonrpc::kInvalidParams,
                                        "client does not support elicitation");
  } else {
    q->message = jsonrpc::ErrorResponse(in.id, jsonrpc::kMethodNotFound,
                                        StrCat("method not found: ", Quote(in.method)));
  }
  q->id_text = key;
  // A request the server cancels before its answer leaves is not answered.
  q->ctx = served;
  q->done = [this, served, key = std::move(key), method = std::string(in.method)](Status sent) {
    if (!sent && !served.Done()) {
      Warn(StrCat("answering ", Quote(method), ": ", sent.error().message()));
    }
    std::lock_guard lock(mu_);
    serving_.erase(key);
  };
  // Never waits here: the reader must keep draining the server's output
  // while the answer waits for the server to read.
  Post(std::move(q));
}

void ClientSession::CancelServerRequest(const json::Value& params) {
  if (!params.is_object()) return;
  const json::Value* id = json::Field(params.get_object(), "requestId");
  if (id == nullptr) return;
  std::lock_guard lock(mu_);
  auto it = serving_.find(jsonrpc::IDText(*id));
  if (it != serving_.end()) it->second();
}

void ClientSession::Shutdown(const Error& cause) {
  std::unordered_map<int64_t, std::shared_ptr<Pending>> waiting;
  std::unordered_map<std::string, CancelFunc> serving;
  {
    std::lock_guard lock(mu_);
    if (!failure_ && !failed_) failure_ = cause;
    failed_ = true;
    waiting.swap(pending_);
    serving.swap(serving_);
  }
  for (auto& [id, waiter] : waiting) Hand(waiter, Reply{{}, std::nullopt, true});
  // `serving` cancels the answers still in progress as it goes.
}

Status ClientSession::Close() {
  std::lock_guard close_lock(close_mu_);
  if (close_result_) return *close_result_;
  {
    // Later requests fail at once; the ones in flight may still get their
    // replies while the server finishes, and are woken when its output ends.
    std::lock_guard lock(mu_);
    failed_ = true;
  }
  Status result = transport_->Close();
  if (reader_.joinable()) reader_.join();
  Shutdown(Error("session closed"));
  answers_.Wait();
  // No request follows to free what the reader ended last.
  std::vector<std::shared_ptr<Pending>> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  close_result_ = result;
  return result;
}

}  // namespace

Status Session::ListAllTools(const Context& ctx,
                             const std::function<Status(schema::ToolsPage)>& onPage) {
  std::string cursor;
  do {
    auto page = ListTools(ctx, cursor);
    if (!page) return Fail(page.error());
    cursor = page->nextCursor;
    if (auto st = onPage(std::move(*page)); !st) return st;
  } while (!cursor.empty());
  return {};
}

Result<std::shared_ptr<Session>> Session::Open(const Context& ctx,
                                               std::unique_ptr<Transport> transport,
                                               const schema::Implementation& client,
                                               logging::Logger* logger) {
  auto session = std::make_shared<ClientSession>(std::move(transport), logger);
  if (auto st = session->Start(ctx, client); !st) {
    // Stops a started child, ends the reader, fails what still waits.
    (void)session->Close();
    return Fail(st.error());
  }
  return session;
}

}  // namespace tavrik::mcp
