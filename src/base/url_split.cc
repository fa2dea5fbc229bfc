#include "base/url_split.h"

namespace tavrik {

namespace {

bool IsSchemeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of `url` begins.
size_t AuthorityStart(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && IsSchemeChar(url[i])) i++;
  // "host:8080/x" has no scheme: like libcurl, only ":/" ends one.
  size_t start = (i > 0 && url.substr(i).starts_with(":/")) ? i + 1 : 0;
  while (start < url.size() && url[start] == '/') start++;
  return start;
}

}  // namespace

bool URLSplit::PortIsNumber() const {
  if (!port) return true;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

URLSplit SplitURL(std::string_view url) {
  URLSplit out;
  std::string_view rest = url.substr(AuthorityStart(url));
  size_t end = rest.find_first_of("/?#");
  out.authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  rest = rest.substr(0, rest.find('#'));
  if (size_t q = rest.find('?'); q != std::string_view::npos)
    out.query = rest.substr(q + 1);

  out.host_port = out.authority;
  if (size_t at = out.authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = out.authority.substr(0, at);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      out.password = userinfo.substr(colon + 1);
    }
    out.host_port = out.authority.substr(at + 1);
  }

  std::string_view hp = out.host_port;
  if (hp.starts_with('[')) {
    // An IP literal: its colons are no port's. Without its "]" there is no
    // telling where the host ends; libcurl refuses such a text.
    size_t close = hp.find(']');
    if (close != std::string_view::npos && close + 1 < hp.size()) {
      std::string_view after = hp.substr(close + 1);
      out.port = after.starts_with(':') ? after.substr(1) : after;
    }
  } else if (size_t colon = hp.find(':'); colon != std::string_view::npos) {
    out.port = hp.substr(colon + 1);
  }
  return out;
}

}  // namespace tavrik
