// The orderly end of a run: every way out of a mode closes the servers within
// shutdownGrace, on a context that an interrupt does not cancel, so that
// children are stopped even when the run was interrupted.
#pragma once

#include <chrono>

#include "base/context.h"
#include "mcpconn/manager.h"

namespace tavrik::cli {

inline constexpr auto shutdownGrace = std::chrono::seconds(2);

class closeOnExit {
 public:
  closeOnExit(const Context& ctx, mcpconn::Manager& manager) : ctx_(ctx), manager_(manager) {}
  closeOnExit(const closeOnExit&) = delete;
  closeOnExit& operator=(const closeOnExit&) = delete;
  ~closeOnExit() {
    auto [ctx, cancel] = WithTimeout(WithoutCancel(ctx_), shutdownGrace);
    manager_.CloseAll(ctx);
  }

 private:
  const Context& ctx_;
  mcpconn::Manager& manager_;
};

}  // namespace tavrik::cli
