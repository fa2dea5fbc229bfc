// The context an HTTP exchange of a transport runs under.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"

namespace tavrik::mcp::internal {

// The caller's context, ended also when the transport closes (`life` ends).
struct Scope {
  Scope(const Context& parent, const Context& life) : Scope(WithCancel(parent), life) {}
  Scope(std::pair<Context, CancelFunc> scope, const Context& life)
      : ctx(scope.first),
        cancel(std::make_shared<CancelFunc>(std::move(scope.second))),
        link(life.OnDone([cancel = cancel] { (*cancel)(); })) {}
  Context ctx;
  std::shared_ptr<CancelFunc> cancel;
  DoneCallback link;  // destroyed before `cancel`
};

}  // namespace tavrik::mcp::internal
