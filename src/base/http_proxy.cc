// Choosing a request's proxy from the environment.
//
// libcurl reads only some spellings of the proxy variables (it ignores an
// upper-case HTTP_PROXY on purpose), and its NO_PROXY rules differ from the
// usual ones, so the choice is made here and handed to libcurl explicitly.
#include <algorithm>
#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/http_internal.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavrik::http {

namespace {

using Bytes16 = std::array<unsigned char, 16>;

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The first of `names` that is set to a non-empty value.
std::string FirstSet(const LookupEnvFunc& env,
                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto v = env(name); v && !v->empty()) return *v;
  }
  return "";
}

// An IP address as 16 bytes, IPv4 in its IPv4-mapped form, so that "1.2.3.4"
// and "::ffff:1.2.3.4" compare equal.
std::optional<Bytes16> ParseIP(std::string_view s) {
  if (auto v4 = boost::urls::parse_ipv4_address(s)) {
    return boost::urls::ipv6_address(*v4).to_bytes();
  }
  if (auto v6 = boost::urls::parse_ipv6_address(s)) return v6->to_bytes();
  return std::nullopt;
}

bool IsV4Mapped(const Bytes16& ip) {
  for (int i = 0; i < 10; i++) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool IsLoopback(const Bytes16& ip) {
  if (IsV4Mapped(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; i++) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool PrefixMatch(const Bytes16& a, const Bytes16& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" split; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(
    std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() ||
        s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair(std::string(s.substr(1, close - 1)),
                     std::string(s.substr(close + 2)));
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos ||
      s.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair(std::string(s.substr(0, colon)),
                   std::string(s.substr(colon + 1)));
}

// One NO_PROXY entry.
struct Exception {
  enum class Kind { kAll, kIP, kCIDR, kDomain };
  explicit Exception(Kind k) : kind(k) {}
  Kind kind;
  Bytes16 ip{};
  int bits = 0;
  std::string domain;  // with a leading "."
  bool match_self =
      false;         // "foo.com" matches foo.com too, ".foo.com" does not
  std::string port;  // empty: any port

  bool Matches(std::string_view host, const std::optional<Bytes16>& host_ip,
               std::string_view host_port) const {
    if (!port.empty() && port != host_port) return false;
    switch (kind) {
      case Kind::kAll:
        return true;
      case Kind::kIP:
        return host_ip && *host_ip == ip;
      case Kind::kCIDR:
        return host_ip && PrefixMatch(*host_ip, ip, bits);
      case Kind::kDomain:
        return host.ends_with(domain) ||
               (match_self && host == std::string_view(domain).substr(1));
    }
    return false;
  }
};

std::vector<Exception> ParseNoProxy(std::string_view list) {
  std::vector<Exception> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = ToLower(Trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return {Exception(Exception::Kind::kAll)};

    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      std::string_view addr = std::string_view(entry).substr(0, slash);
      std::string_view len = std::string_view(entry).substr(slash + 1);
      auto ip = ParseIP(addr);
      int bits = 0;
      bool digits = !len.empty() && len.size() <= 3 &&
                    std::all_of(len.begin(), len.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
      if (digits) bits = std::stoi(std::string(len));
      bool v4 = boost::urls::parse_ipv4_address(addr).has_value();
      if (ip && digits && bits <= (v4 ? 32 : 128)) {
        Exception& e = out.emplace_back(Exception::Kind::kCIDR);
        e.ip = *ip;
        e.bits = v4 ? bits + 96 : bits;
      }
      continue;
    }

    std::string host = entry;
    std::string port;
    if (auto hp = SplitHostPort(entry)) {
      if (hp->first.empty()) continue;
      host = hp->first;
      port = hp->second;
    } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (auto ip = ParseIP(host)) {
      Exception& e = out.emplace_back(Exception::Kind::kIP);
      e.ip = *ip;
      e.port = port;
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_self = host.front() != '.';
    // Not host.insert(0, "."): g++ 12 takes that for an overlapping copy
    // (-Wrestrict) at -O2.
    if (match_self) host = StrCat(".", host);
    Exception& e = out.emplace_back(Exception::Kind::kDomain);
    e.domain = host;
    e.match_self = match_self;
    e.port = port;
  }
  return out;
}

// The proxy variable's value as a URL libcurl takes; a value without a scheme
// is an http proxy. The value is never echoed: it may hold credentials.
Result<std::string> NormalizeProxy(std::string_view var,
                                   const std::string& value) {
  std::string full =
      value.find("://") == std::string::npos ? "http://" + value : value;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed || parsed->host().empty()) {
    return Fail(StrCat("invalid proxy address in ", var));
  }
  std::string scheme = ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5" &&
      scheme != "socks5h") {
    return Fail(StrCat("invalid proxy address in ", var,
                       ": unsupported scheme ", Quote(scheme)));
  }
  return full;
}

}  // namespace

Result<std::string> ProxyForURL(std::string_view url,
                                const LookupEnvFunc& lookup_env) {
  const LookupEnvFunc env =
      lookup_env ? lookup_env : LookupEnvFunc(LookupProcessEnv);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string();  // libcurl reports the bad URL itself.
  const std::string scheme = ToLower(parsed->scheme());

  std::string proxy;
  std::string_view var;
  if (scheme == "https") {
    proxy = FirstSet(env, {"HTTPS_PROXY", "https_proxy"});
    var = "HTTPS_PROXY";
  } else if (scheme == "http") {
    proxy = FirstSet(env, {"HTTP_PROXY", "http_proxy"});
    var = "HTTP_PROXY";
  }
  if (proxy.empty()) return std::string();

  std::string host = ToLower(parsed->encoded_host());
  std::optional<Bytes16> host_ip;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      host_ip =
          boost::urls::ipv6_address(parsed->host_ipv4_address()).to_bytes();
      break;
    case boost::urls::host_type::ipv6:
      host_ip = parsed->host_ipv6_address().to_bytes();
      break;
    default:
      break;
  }
  if (host == "localhost" || host == "localhost." ||
      (host_ip && IsLoopback(*host_ip))) {
    return std::string();
  }
  std::string port = parsed->has_port()
                         ? std::string(parsed->port())
                         : std::string(scheme == "https" ? "443" : "80");
  for (const Exception& e :
       ParseNoProxy(FirstSet(env, {"NO_PROXY", "no_proxy"}))) {
    if (e.Matches(host, host_ip, port)) return std::string();
  }

  if (scheme == "http") {
    if (auto cgi = env("REQUEST_METHOD"); cgi && !cgi->empty()) {
      return Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  return NormalizeProxy(var, proxy);
}

}  // namespace tavrik::http
