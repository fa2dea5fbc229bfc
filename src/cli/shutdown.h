// The orderly end of a run: every way out of a mode closes the servers within
// shutdownGrace, on a context that an interrupt does not cancel, so that
// children are stopped even when the run was interrupted.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/loop.h"
#include "mcpconn/manager.h"

namespace tavrik::cli {

inline constexpr auto shutdownGrace = std::chrono::seconds(2);

class closeOnExit {
 public:
  // With `loop`, the servers' output is read on it during the close: by this
  // thread while it waits for a lone server's close, otherwise by a thread
  // of its own that runs until the loop goes.
  closeOnExit(const Context& ctx, mcpconn::Manager& manager, Loop* loop = nullptr)
      : ctx_(ctx), manager_(manager), loop_(loop) {}
  closeOnExit(const closeOnExit&) = delete;
  closeOnExit& operator=(const closeOnExit&) = delete;
  ~closeOnExit() {
    auto [ctx, cancel] = WithTimeout(WithoutCancel(ctx_), shutdownGrace);
    manager_.CloseAll(ctx, loop_ != nullptr && !loop_->InBackground() ? loop_ : nullptr);
  }

 private:
  const Context& ctx_;
  mcpconn::Manager& manager_;
  Loop* const loop_;
};

}  // namespace tavrik::cli
