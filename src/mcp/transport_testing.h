// A transport base for tests in which the test plays the server: what it
// answers reaches the session's reader through a channel. Test-only;
// header-only.
#pragma once

#include <string>
#include <utility>

#include "base/channel.h"
#include "base/strings.h"
#include "mcp/transport.h"

namespace tavrik::mcp::testing {

class SelfAnsweringTransport : public Transport {
 public:
  Status Start(const Context&) override { return {}; }
  Result<std::string> Receive() override {
    auto next = incoming_.Recv();
    if (!next) return Fail(kEndOfStream);
    return std::move(*next);
  }
  Status Close() override {
    incoming_.Close();
    return {};
  }

 protected:
  void AnswerInitialize() {
    (void)incoming_.TrySend(
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})");
  }
  // Answers a request with the text "answer <id>".
  void Answer(const Message& m) {
    (void)incoming_.TrySend(StrCat(R"({"jsonrpc":"2.0","id":)", m.id,
                                   R"(,"result":{"content":[{"type":"text","text":"answer )", m.id,
                                   R"("}]}})"));
  }

 private:
  Channel<std::string> incoming_{64};
};

}  // namespace tavrik::mcp::testing
