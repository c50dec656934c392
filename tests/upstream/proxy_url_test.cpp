#include "upstream/proxy_url.h"

#include <string>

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

TEST(ProxyURLTest, ScrubsThePasswordAsWrittenAndDecoded) {
  EXPECT_EQ(ScrubProxyPassword("bad proxy 'http://u:pa%40ss@h:1' (pa@ss)", "http://u:pa%40ss@h:1"),
            "bad proxy 'http://u:****@h:1' (****)");
  EXPECT_EQ(ScrubProxyPassword("nothing secret here", "http://h:1"), "nothing secret here");
}

}  // namespace
}  // namespace zg::upstream
