// A URL text cut into the parts that can hold credentials, the way libcurl
// cuts it before it connects, but without judging whether the text is a
// valid URL: libcurl sends and connects to many texts that a strict RFC 3986
// reader refuses ("/mcp/{id}", a non-ASCII host, "%zz" in the path, an IPv6
// zone id), and their user information and query must be found all the same.
//
// The reading, for any text:
//  - A scheme is a run of letters, digits, "+", "-" and "." followed by ":"
//    and "/"; the slashes after it are skipped. Without a scheme the text
//    begins with its authority, as libcurl guesses (leading slashes skipped).
//  - The authority ends at the first "/", "?" or "#"; the fragment begins at
//    the first "#", the query at the first "?" before it.
//  - The user information ends at the authority's last "@" (libcurl stops at
//    the first; the longer reading covers both); the password is what
//    follows its first ":".
//  - The port follows the host's first ":", or the "]" of an IP literal.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace tavrik {

struct URLSplit {
  // All views into the text given to SplitURL.
  std::string_view authority;
  std::optional<std::string_view> password;  // as written; present when ":" is
  std::string_view host_port;                // the authority after the "@"
  // What follows the host: the port, or stray text after an IP literal's "]".
  std::optional<std::string_view> port;
  std::optional<std::string_view> query;  // as written, without the "?"

  // Whether the port, when there is one, is decimal digits (or empty). A
  // text that fails this may hold a user name or password with an
  // unescaped "/", "?" or "#" in it, which cuts the authority short.
  bool PortIsNumber() const;
};

URLSplit SplitURL(std::string_view url);

}  // namespace tavrik
