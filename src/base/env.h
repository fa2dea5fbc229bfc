// Environment lookup, as configuration loading and child processes see it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik {

// A variable's value, or nullopt when it is not set. A variable set to the
// empty text is found, with an empty value.
using LookupEnvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. Names compare exactly on POSIX systems and
// without regard to letter case on Windows, as each system does. A name
// that is empty or holds "=" or NUL names no variable.
std::optional<std::string> LookupProcessEnv(std::string_view name);

}  // namespace tavrik
