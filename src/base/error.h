// Error values. Failures travel as returned values, never as exceptions across
// modules. An Error is immutable and cheap to copy (one shared pointer).
//
// Wrapping prepends context and keeps the cause reachable, so Is() finds a
// sentinel through any number of wraps. A sentinel is a static Sentinel object
// compared by address; its text is the error's message.
//
// Thread-safe: Errors may be shared freely between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tavrik {

// An error identity, recognised by address through wrapping. Define each one
// once, as a namespace-scope constant: `const Sentinel kFoo{"foo"};`.
struct Sentinel {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  // A plain error with `message` as its whole text.
  explicit Error(std::string message);
  // The sentinel's own error: text is the sentinel's text, Is(*this, s) holds.
  Error(const Sentinel& sentinel);  // NOLINT: implicit by design.

  // "prefix: <cause text>", with `cause` reachable.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // An error whose whole text is `message` and whose cause is `cause`; for
  // formats where the cause's text stands elsewhere than at the end, or not at
  // all.
  static Error WithCause(std::string message, const Error& cause);

  const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }
  // The sentinel this very error was made from (not its causes), or nullptr.
  const Sentinel* sentinel() const { return rep_->sentinel; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    const Sentinel* sentinel = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Whether `err` or any error in its cause chain was made from `sentinel`.
bool Is(const Error& err, const Sentinel& sentinel);

template <typename T>
using Result = tl::expected<T, Error>;
// The result of an operation that yields nothing but may fail.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error err) {
  return tl::unexpected<Error>(std::move(err));
}
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tavrik
