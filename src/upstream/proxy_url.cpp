#include "upstream/proxy_url.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace zg::upstream {

namespace {

constexpr std::string_view kMask = "****";
// libcurl's port for a proxy URL that names none.
constexpr std::string_view kDefaultEnvironmentProxyPort = "1080";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// `host` (without brackets) is `pattern` or a sub-domain of it.
bool matchesName(std::string_view host, std::string_view pattern) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
  if (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
  if (pattern.empty() || pattern.size() > host.size()) return false;
  if (pattern.size() == host.size()) return boost::beast::iequals(host, pattern);
  std::size_t at = host.size() - pattern.size();
  return host[at - 1] == '.' && boost::beast::iequals(host.substr(at), pattern);
}

// `host`, an IP address, is `pattern` ("address" or "address/bits"), or in that network.
bool matchesAddress(const boost::asio::ip::address& host, std::string_view pattern) {
  unsigned bits = 0;
  if (std::size_t slash = pattern.find('/'); slash != std::string_view::npos) {
    std::string_view digits = pattern.substr(slash + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    pattern = pattern.substr(0, slash);
  }
  boost::system::error_code ec;
  auto network = boost::asio::ip::make_address(std::string(pattern), ec);
  if (ec || network.is_v4() != host.is_v4()) return false;
  std::array<unsigned char, 16> a{};
  std::array<unsigned char, 16> b{};
  std::size_t size = 4;
  if (host.is_v4()) {
    auto x = host.to_v4().to_bytes();
    auto y = network.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
  } else {
    a = host.to_v6().to_bytes();
    b = network.to_v6().to_bytes();
    size = 16;
  }
  if (bits == 0) bits = static_cast<unsigned>(size * 8);
  if (bits > size * 8) return false;
  for (std::size_t i = 0; bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Whether the no-proxy list sends `host` direct.
bool bypasses(std::string_view host, bool ipLiteral, std::string_view list) {
  if (list == "*") return true;
  std::optional<boost::asio::ip::address> address;
  if (ipLiteral) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) address = parsed;
  }
  std::size_t at = 0;
  while (at < list.size()) {
    if (isBlank(list[at]) || list[at] == ',') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < list.size() && !isBlank(list[end]) && list[end] != ',') ++end;
    std::string_view pattern = list.substr(at, end - at);
    at = end;
    if (address ? matchesAddress(*address, pattern) : matchesName(host, pattern)) return true;
  }
  return false;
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

Result<std::string> ProxyFromEnvironment(std::string_view url, const EnvironmentReader& getenv) {
  auto read = [&getenv](const char* name) -> std::string_view {
    const char* value = getenv ? getenv(name) : std::getenv(name);
    return value != nullptr ? value : "";
  };
  auto target = boost::urls::parse_uri(url);
  if (!target) return std::string();  // the exchange itself reports the URL
  const bool https = target->scheme_id() == boost::urls::scheme::https;
  if (!https && target->scheme_id() != boost::urls::scheme::http) return std::string();
  const auto hostType = target->host_type();
  const bool ipLiteral =
      hostType == boost::urls::host_type::ipv4 || hostType == boost::urls::host_type::ipv6;

  std::string_view noProxy = read("no_proxy");
  if (noProxy.empty()) noProxy = read("NO_PROXY");
  if (!noProxy.empty() && bypasses(target->host_address(), ipLiteral, noProxy)) {
    return std::string();
  }
  const char* const names[] = {https ? "https_proxy" : "http_proxy",
                               https ? "HTTPS_PROXY" : nullptr, "all_proxy", "ALL_PROXY"};
  const char* variable = nullptr;
  std::string_view value;
  for (const char* name : names) {
    if (name == nullptr) continue;
    value = read(name);
    if (!value.empty()) {
      variable = name;
      break;
    }
  }
  if (variable == nullptr) return std::string();

  std::string proxy(value);
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  if (auto checked = ParseProxyURL(proxy); !checked) return checked.error().Wrap(variable);
  boost::urls::url normalized(boost::urls::parse_uri(proxy).value());
  if (!normalized.has_port() || normalized.port().empty()) {
    normalized.set_port(kDefaultEnvironmentProxyPort);
  }
  return std::string(normalized.buffer());
}

}  // namespace zg::upstream
