// An account's HTTP proxy, "http://[user[:password]@]host[:port][/]": both outbound clients send
// that account's exchanges through it, as CONNECT tunnels.
//
// The password is a secret like a token: no error text made here contains the URL or any part of
// its userinfo, and RedactProxyURL is the only way to show a proxy URL.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zg::upstream {

struct ProxyEndpoint {
  std::string host;  // name or address, without brackets
  std::string port;  // numeric; 80 when the URL names none, as for any http:// URL
  bool ipLiteral = false;
  std::string authority;  // host (bracketed when IPv6) ":" port, for messages and connecting
  bool hasCredentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded

  // "Basic <base64 of user:password>" with credentials, else empty.
  std::string ProxyAuthorization() const;
};

// Accepts only http:// URLs with a host and nothing after the authority but an optional "/".
// Errors say what is wrong ("unsupported scheme \"socks5\"", "missing host", ...) without quoting
// the URL.
Result<ProxyEndpoint> ParseProxyURL(std::string_view url);

// The URL with its password replaced by "****" ("http://user:****@host:3128"); the URL as given
// when it has no password; "(invalid proxy url)" when it does not parse, since what cannot be
// parsed cannot be told apart from its secret.
std::string RedactProxyURL(std::string_view url);

// `text` with every occurrence of the URL's password, as written and percent-decoded, replaced by
// "****": for error texts of libraries that may quote what they were given.
std::string ScrubProxyPassword(std::string text, std::string_view url);

}  // namespace zg::upstream
