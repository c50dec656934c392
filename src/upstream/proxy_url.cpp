#include "upstream/proxy_url.h"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zg::upstream {

namespace {

constexpr std::string_view kMask = "****";

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string ProxyEndpoint::ProxyAuthorization() const {
  if (!hasCredentials) return {};
  std::string plain = user + ":" + password;
  std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
  int written =
      EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()),
                                static_cast<std::size_t>(written));
}

Result<ProxyEndpoint> ParseProxyURL(std::string_view url) {
  // The parser's own messages say only what kind of syntax failed, never the text.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("not a URL (" + std::string(parsed.error().message()) + ")");
  if (parsed->scheme_id() != boost::urls::scheme::http) {
    return Error("unsupported scheme \"" + std::string(parsed->scheme()) +
                 "\": only http:// proxies");
  }
  ProxyEndpoint proxy;
  proxy.host = parsed->host_address();
  if (proxy.host.empty()) return Error("missing host");
  auto hostType = parsed->host_type();
  if (hostType == boost::urls::host_type::ipvfuture) return Error("unsupported host");
  proxy.ipLiteral =
      hostType == boost::urls::host_type::ipv4 || hostType == boost::urls::host_type::ipv6;
  proxy.port = "80";
  if (parsed->has_port() && !parsed->port().empty()) {
    std::string_view text = parsed->port();
    unsigned number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > 65535) {
      return Error("invalid port");
    }
    proxy.port = std::to_string(number);
  }
  std::string_view path = parsed->encoded_path();
  if (!(path.empty() || path == "/") || parsed->has_query() || parsed->has_fragment()) {
    return Error("a proxy URL has no path, query or fragment");
  }
  bool bracketed = hostType == boost::urls::host_type::ipv6;
  proxy.authority = (bracketed ? "[" + proxy.host + "]" : proxy.host) + ":" + proxy.port;
  if (parsed->has_userinfo()) {
    proxy.hasCredentials = true;
    proxy.user = parsed->user();
    proxy.password = parsed->password();
    // Basic credentials are "user:password": a colon in the user would move the boundary.
    if (proxy.user.find(':') != std::string::npos) return Error("user name has a colon");
  }
  return proxy;
}

std::string RedactProxyURL(std::string_view url) {
  if (url.empty()) return {};
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "(invalid proxy url)";
  if (!parsed->has_password()) return std::string(url);
  boost::urls::url redacted(*parsed);
  redacted.set_encoded_password(kMask);
  return std::string(redacted.buffer());
}

std::string ScrubProxyPassword(std::string text, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_password()) return text;
  replaceAll(text, parsed->encoded_password(), kMask);
  replaceAll(text, parsed->password(), kMask);
  return text;
}

}  // namespace zg::upstream
