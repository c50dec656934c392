#include "upstream/proxy_url.h"

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zg::upstream {
namespace {

TEST(ProxyURLTest, ParsesHttpProxies) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* authority;
    bool ipLiteral;
    const char* authorization;  // empty: no credentials
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", "3128", "127.0.0.1:3128", true, ""},
      // The userinfo is percent-decoded before it is encoded for Basic.
      {"http://user:pa%40ss@127.0.0.1:3128", "127.0.0.1", "3128", "127.0.0.1:3128", true,
       "Basic dXNlcjpwYUBzcw=="},
      {"http://user@proxy.example:8080/", "proxy.example", "8080", "proxy.example:8080", false,
       "Basic dXNlcjo="},
      // Without a port, 80 as for any http:// URL (not curl's 1080 for proxies).
      {"http://proxy.example", "proxy.example", "80", "proxy.example:80", false, ""},
      {"HTTP://[::1]:3128", "::1", "3128", "[::1]:3128", true, ""},
      {"http://a%62:c@h:1", "h", "1", "h:1", false, "Basic YWI6Yw=="},
  };
  for (const auto& c : cases) {
    auto proxy = ParseProxyURL(c.url);
    ASSERT_TRUE(proxy.ok()) << c.url << ": " << proxy.error().text;
    EXPECT_EQ(proxy->host, c.host) << c.url;
    EXPECT_EQ(proxy->port, c.port) << c.url;
    EXPECT_EQ(proxy->authority, c.authority) << c.url;
    EXPECT_EQ(proxy->ipLiteral, c.ipLiteral) << c.url;
    EXPECT_EQ(proxy->ProxyAuthorization(), c.authorization) << c.url;
  }
}

TEST(ProxyURLTest, RefusesWhatIsNoHttpProxyWithoutQuotingIt) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"https://user:secret@h:3128", "unsupported scheme \"https\": only http:// proxies"},
      {"socks5://user:secret@h:1080", "unsupported scheme \"socks5\": only http:// proxies"},
      // A bare host:port reads as scheme "h"; an address cannot start a scheme at all.
      {"h:3128", "unsupported scheme \"h\": only http:// proxies"},
      {"http://user:secret@:3128", "missing host"},
      {"http://user:secret@h:99999", "invalid port"},
      {"http://user:secret@h:0", "invalid port"},
      {"http://user:secret@h:3128/path", "a proxy URL has no path, query or fragment"},
      {"http://user:secret@h:3128?x=1", "a proxy URL has no path, query or fragment"},
      {"http://us%3Aer:secret@h:3128", "user name has a colon"},
  };
  for (const auto& c : cases) {
    auto proxy = ParseProxyURL(c.url);
    ASSERT_FALSE(proxy.ok()) << c.url;
    EXPECT_EQ(proxy.error().text, c.error) << c.url;
  }
  for (const char* url : {"", "127.0.0.1:3128", "http://user:secret@h:3128 x", "http://[::1"}) {
    auto proxy = ParseProxyURL(url);
    ASSERT_FALSE(proxy.ok()) << url;
    EXPECT_TRUE(proxy.error().text.starts_with("not a URL")) << url << ": " << proxy.error().text;
    EXPECT_EQ(proxy.error().text.find("secret"), std::string::npos) << proxy.error().text;
  }
}

TEST(ProxyURLTest, RedactsThePassword) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"", ""},
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://user:pa%40ss@127.0.0.1:3128", "http://user:****@127.0.0.1:3128"},
      {"http://user:@h:1", "http://user:****@h:1"},
      {"http://user@h:1", "http://user@h:1"},
      {"socks5://user:secret@h:1", "socks5://user:****@h:1"},
      {"http://user:secret@h:1 x", "(invalid proxy url)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactProxyURL(c.url), c.shown) << c.url;
}

TEST(ProxyURLTest, ReadsTheEnvironmentAsLibcurlDoes) {
  using Environment = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Environment env;
    const char* url;
    const char* proxy;  // expected; empty: direct
  };
  const char* const kId = "https://id.example.com/oauth2/token";
  const Environment kProxied = {{"HTTPS_PROXY", "http://p:1"}};
  auto with = [&kProxied](std::string name, std::string value) {
    Environment env = kProxied;
    env[std::move(name)] = std::move(value);
    return env;
  };
  const Case cases[] = {
      {"nothing set", {}, kId, ""},
      {"upper case", kProxied, kId, "http://p:1"},
      {"lower case first", with("https_proxy", "http://lower:2"), kId, "http://lower:2"},
      {"empty counts as unset", with("https_proxy", ""), kId, "http://p:1"},
      {"http_proxy only for http", {{"http_proxy", "http://h:3"}}, kId, ""},
      {"http_proxy", {{"http_proxy", "http://h:3"}}, "http://id.example.com/t", "http://h:3"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://h:3"}}, "http://id.example.com/t", ""},
      {"all_proxy after the scheme's",
       {{"all_proxy", "http://a:4"}, {"ALL_PROXY", "http://b:5"}},
       kId,
       "http://a:4"},
      {"ALL_PROXY", {{"ALL_PROXY", "http://b:5"}}, kId, "http://b:5"},
      {"scheme's before all_proxy", with("all_proxy", "http://a:4"), kId, "http://p:1"},
      {"no scheme", {{"HTTPS_PROXY", "proxy.corp:3128"}}, kId, "http://proxy.corp:3128"},
      {"no port: 1080, userinfo kept",
       {{"HTTPS_PROXY", "http://user:pa%40ss@proxy.corp"}},
       kId,
       "http://user:pa%40ss@proxy.corp:1080"},
      {"no_proxy *", with("no_proxy", "*"), kId, ""},
      {"no_proxy domain", with("no_proxy", "example.com"), kId, ""},
      {"no_proxy leading dot", with("no_proxy", ".example.com"), "https://example.com/t", ""},
      {"no_proxy not a domain boundary", with("no_proxy", "ample.com"), kId, "http://p:1"},
      {"no_proxy list, blanks and case", with("no_proxy", "other.org  EXAMPLE.COM."), kId, ""},
      {"no_proxy trailing dot of the host", with("no_proxy", "id.example.com"),
       "https://id.example.com./t", ""},
      {"no_proxy * among others", with("no_proxy", "*,other.org"), kId, "http://p:1"},
      {"no_proxy network", with("no_proxy", "a.org,10.0.0.0/8"), "https://10.1.2.3/t", ""},
      {"no_proxy other network", with("no_proxy", "10.0.0.0/8"), "https://11.1.2.3/t",
       "http://p:1"},
      {"no_proxy address", with("no_proxy", "10.1.2.3"), "https://10.1.2.3:8443/t", ""},
      {"no_proxy IPv6", with("no_proxy", "::1"), "https://[::1]:8443/t", ""},
      {"no_proxy IPv6 network", with("no_proxy", "fd00::/8"), "https://[fd12::1]/t", ""},
      {"no_proxy names do not match addresses", with("no_proxy", "127.0.0.1"),
       "https://localhost/t", "http://p:1"},
      {"NO_PROXY", with("NO_PROXY", "id.example.com"), kId, ""},
      {"no_proxy before NO_PROXY",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "x.org"}, {"NO_PROXY", "example.com"}},
       kId,
       "http://p:1"},
  };
  for (const auto& c : cases) {
    auto getenv = [&c](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    auto proxy = ProxyFromEnvironment(c.url, getenv);
    ASSERT_TRUE(proxy.ok()) << c.name << ": " << proxy.error().text;
    EXPECT_EQ(*proxy, c.proxy) << c.name;
  }
}

TEST(ProxyURLTest, AnEnvironmentProxyThatCannotBeUsedIsNamedNotQuoted) {
  struct Case {
    const char* variable;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "socks5://user:secret@h:1080",
       "HTTPS_PROXY: unsupported scheme \"socks5\": only http:// proxies"},
      {"all_proxy", "https://user:secret@h",
       "all_proxy: unsupported scheme \"https\": only http:// proxies"},
      {"https_proxy", "http://user:secret@h:1/path",
       "https_proxy: a proxy URL has no path, query or fragment"},
  };
  for (const auto& c : cases) {
    auto getenv = [&c](const char* name) -> const char* {
      return std::string_view(name) == c.variable ? c.value : nullptr;
    };
    auto proxy = ProxyFromEnvironment("https://id.example.com/oauth2/token", getenv);
    ASSERT_FALSE(proxy.ok()) << c.variable;
    EXPECT_EQ(proxy.error().text, c.error);
  }
}

}  // namespace
}  // namespace zg::upstream
