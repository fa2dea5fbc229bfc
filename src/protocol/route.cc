/*
 * Splits and joins qualified tool names around one shared separator, without checking the
 * characters of either part.
 */
#include "protocol/route.h"

namespace tavrik::protocol {

namespace {
constexpr std::string_view kSeparator = "__";
}  // namespace

std::optional<QualifiedName> SplitQualified(std::string_view name) {
  size_t at = name.find(kSeparator);
  // The search finds the leftmost match, so "a___b" splits into "a" and "_b". An empty server or
  // tool part gives nullopt.
  if (at == std::string_view::npos || at == 0 ||
      at + kSeparator.size() == name.size()) {
    return std::nullopt;
  }
  return QualifiedName{name.substr(0, at), name.substr(at + kSeparator.size())};
}

std::string JoinQualified(std::string_view server, std::string_view tool) {
  std::string out;
  out.reserve(server.size() + kSeparator.size() + tool.size());
  out.append(server).append(kSeparator).append(tool);
  return out;
}

}  // namespace tavrik::protocol
