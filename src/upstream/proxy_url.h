// An account's HTTP proxy, "http://[user[:password]@]host[:port][/]": the outbound client sends
// that account's exchanges (upstream and token) through it, as CONNECT tunnels. And the proxy the
// environment names, which token exchanges of accounts without a proxy of their own take.
//
// The password is a secret like a token: no error text made here contains the URL or any part of
// its userinfo, and RedactProxyURL is the only way to show a proxy URL.
#pragma once

#include <functional>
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

// Reads one environment variable: its value, or null when it is not set.
using EnvironmentReader = std::function<const char*(const char*)>;

// The proxy the environment names for requests to `url`, read as libcurl reads it:
// - no_proxy, else NO_PROXY: "*" sends every host direct; otherwise a list separated by commas or
//   blanks, where a name matches itself and its sub-domains (case aside, a leading or trailing dot
//   ignored) and an IP address matches itself, or its network with a "/bits" suffix;
// - else, for an https URL https_proxy, else HTTPS_PROXY; for an http URL http_proxy only (the
//   upper-case name is what a CGI program's environment takes from a request's Proxy header);
// - else all_proxy, else ALL_PROXY.
// An empty variable counts as unset. A value without "://" is an http:// proxy, and one without a
// port listens on 1080. The result is the proxy URL in the form HttpRequest::proxyURL takes, with
// the port written out; empty when the request goes direct. A proxy that cannot be used (only
// http:// proxies can) is an error naming the variable, without its value:
// "HTTPS_PROXY: unsupported scheme \"socks5\": only http:// proxies".
Result<std::string> ProxyFromEnvironment(std::string_view url,
                                         const EnvironmentReader& getenv = nullptr);

}  // namespace zg::upstream
