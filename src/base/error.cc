/*
 * Builds errors as shared, immutable records holding a text and at most one of a cause and a
 * sentinel, and searches the chain of causes for a sentinel.
 */
#include "base/error.h"

namespace tavrik {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr})) {}

Error::Error(const Sentinel& sentinel)
    : rep_(std::make_shared<const Rep>(
          Rep{std::string(sentinel.text), nullptr, &sentinel})) {}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  // Copying the cause shares its record. The sentinel stays null, so Is must walk down to the
  // cause to find one.
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::make_shared<const Error>(cause), nullptr}));
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

}  // namespace tavrik
