#include "service/net.h"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil.h"

namespace companion {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::envOf;

TEST(ParseURL, SplitsWhatARequestNeeds) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* authority;
    const char* target;
  };
  for (const Case& c : {
           Case{"https://varnhold.example", "https", "varnhold.example", 443, "varnhold.example", "/"},
           Case{"HTTP://h:8080/a/b?x=1#frag", "http", "h", 8080, "h:8080", "/a/b?x=1"},
           Case{"ws://h?q", "ws", "h", 80, "h", "/?q"},
           Case{"wss://u:p@[::1]:9/s", "wss", "::1", 9, "[::1]:9", "/s"},
           Case{"https://h//api", "https", "h", 443, "h", "//api"},
       }) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().text;
    EXPECT_EQ(std::tie(u->scheme, u->host, u->port, u->authority, u->target),
              std::tie(c.scheme, c.host, c.port, c.authority, c.target))
        << c.in;
  }
  for (auto [in, why] : std::vector<std::pair<const char*, const char*>>{
           {"varnhold.example/api", "missing scheme"},
           {"ftp://h/", "unsupported scheme \"ftp\""},
           {"http:///x", "missing host"},
           {"http://h:0/", "invalid port \"0\""},
           {"http://h:65536/", "invalid port \"65536\""},
           {"http://h:x/", "invalid port \"x\""},
           {"http://[::1/", "unterminated IPv6 address"},
           {"http://h/a b", "invalid character in URL"},
           {"http://h/\r\nX-Injected: 1", "invalid character in URL"},
       }) {
    auto u = parseURL(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().text, why) << in;
  }
}

TEST(ProxyFor, ChoosesTheVariableAndHonoursExceptions) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> env;
    const char* want;  // the proxy's authority, "" for none
  };
  const std::vector<Case> cases = {
      {"https://svc.example/", {{"https_proxy", "http://p:3128"}}, "p:3128"},
      {"wss://svc.example/", {{"HTTPS_PROXY", "p2"}}, "p2:80"},
      {"https://svc.example/", {{"https_proxy", "p1:1"}, {"HTTPS_PROXY", "p2:2"}}, "p1:1"},
      {"https://svc.example/", {{"http_proxy", "p:1"}}, ""},
      {"http://svc.example/", {{"HTTP_PROXY", "p:1"}}, "p:1"},
      {"ws://svc.example/", {{"http_proxy", "p:1"}}, "p:1"},
      {"http://svc.example/", {{"http_proxy", ""}}, ""},
      {"http://127.0.0.1:9/", {{"http_proxy", "p:1"}}, ""},
      {"http://localhost/", {{"http_proxy", "p:1"}}, ""},
      {"http://svc.example/", {{"http_proxy", "p:1"}, {"no_proxy", "other, svc.example"}}, ""},
      {"http://a.svc.example/", {{"http_proxy", "p:1"}, {"NO_PROXY", "svc.example"}}, ""},
      {"http://svc.example/", {{"http_proxy", "p:1"}, {"no_proxy", ".svc.example"}}, "p:1"},
      {"http://a.svc.example/", {{"http_proxy", "p:1"}, {"no_proxy", "*.svc.example"}}, ""},
      {"http://notsvc.example/", {{"http_proxy", "p:1"}, {"no_proxy", "svc.example"}}, "p:1"},
      {"http://svc.example:8080/", {{"http_proxy", "p:1"}, {"no_proxy", "svc.example:8080"}}, ""},
      {"http://svc.example/", {{"http_proxy", "p:1"}, {"no_proxy", "svc.example:8080"}}, "p:1"},
      {"http://10.1.2.3/", {{"http_proxy", "p:1"}, {"no_proxy", "10.1.2.3"}}, ""},
      {"http://svc.example/", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, ""},
  };
  for (const Case& c : cases) {
    auto p = proxyFor(*parseURL(c.url), envOf(c.env));
    ASSERT_TRUE(p) << c.url << ": " << p.error().text;
    EXPECT_EQ(*p ? (*p)->authority : "", c.want) << c.url;
  }

  auto withAuth = proxyFor(*parseURL("https://s/"), envOf({{"https_proxy", "http://us%40r:p%3Ass@p:8"}}));
  ASSERT_TRUE(withAuth && *withAuth);
  EXPECT_EQ((*withAuth)->authorization, "Basic dXNAcjpwOnNz");  // base64 of "us@r:p:ss"

  // A variable that does not parse is an error that names it, never its value.
  for (const char* bad : {"http://p:notaport", "socks5://p:1080", "http://p:1/path", "http://us:secret@p:x"}) {
    auto p = proxyFor(*parseURL("https://s/"), envOf({{"https_proxy", bad}}));
    ASSERT_FALSE(p) << bad;
    EXPECT_THAT(p.error().text, StartsWith("https_proxy: ")) << bad;
    EXPECT_THAT(p.error().text, Not(HasSubstr("secret"))) << bad;
  }
}

}  // namespace
}  // namespace companion
