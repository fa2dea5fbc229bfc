#include "base/env.h"

#include <cstdlib>

namespace tavrik {

std::optional<std::string> LookupProcessEnv(std::string_view name) {
  // getenv would read "A=B" as A's value when that begins with "B=", and a
  // name cut short at a NUL as the shorter name.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tavrik
