// Qualified tool names: the server's name, "__", then the tool's name. Server
// names never contain "__", so the first "__" is the separator; the tool's own
// name may contain more.
//
// Thread-safe (no state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrik::protocol {

struct QualifiedName {
  std::string_view server;
  std::string_view tool;
};

// The two parts of `name`, viewing into it; nullopt when there is no "__" or
// either side of the first one is empty.
std::optional<QualifiedName> SplitQualified(std::string_view name);

std::string JoinQualified(std::string_view server, std::string_view tool);

}  // namespace tavrik::protocol
