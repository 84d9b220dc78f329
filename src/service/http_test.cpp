#include "service/http.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/jsondecode.h"
#include "refservice.h"
#include "service/net.h"
#include "testutil.h"

namespace companion {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::envOf;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Record {
  std::string s = "keep";
  int64_t i = 11;
  uint64_t u = 22;
};
Status decodeRecord(const json& j, Record& r) {
  return JsonRecord(j).field("s", r.s).field("i", r.i).field("u", r.u).status();
}

TEST(JsonRecord, DecodesStrictly) {
  struct Case {
    const char* text;
    std::string s;
    int64_t i;
    uint64_t u;
  };
  for (const Case& c : {
           Case{R"({"s":"x","i":-5,"u":7,"other":[1]})", "x", -5, 7},
           Case{R"({"s":null})", "keep", 11, 22},
           Case{R"({"i":9223372036854775807,"u":18446744073709551615})", "keep", INT64_MAX, UINT64_MAX},
           Case{R"({"i":-9223372036854775808})", "keep", INT64_MIN, 22},
       }) {
    Record r;
    auto st = decodeJSON(c.text, r);
    ASSERT_TRUE(st) << c.text << ": " << st.error().text;
    EXPECT_EQ(std::tie(r.s, r.i, r.u), std::tie(c.s, c.i, c.u)) << c.text;
  }
  for (const char* bad : {R"({"i":9223372036854775808})", R"({"u":-1})", R"({"u":18446744073709551616})",
                          R"({"u":1.0})", R"({"u":"7"})", R"({"s":5})", R"([{"s":"x"}])", "", R"({"s":"x")"}) {
    Record r;
    EXPECT_FALSE(decodeJSON(bad, r)) << bad;
  }
}

TEST(JsonRecord, DeepNestingIsAnErrorNotACrash) {
  std::string deep(500000, '[');
  deep += std::string(500000, ']');
  Record r;
  EXPECT_FALSE(decodeJSON(deep, r));
}

class HttpService : public test::ServiceTest {
 protected:
  void answer(const json& a) const { svc().control("answers", a); }
  json lastRequest() const { return svc().control("requests").back(); }
  HttpOptions opts(std::chrono::milliseconds limit = 10s) const { return HttpOptions{limit, svc().net()}; }
  std::string at(std::string_view path) const { return svc().url + std::string(path); }
};

TEST_F(HttpService, SendsItsHeadersAndTheTokenOnlyWhenGiven) {
  answer({{"path", "/t/post"}, {"body", R"({"ok":true})"}});
  json out;
  ASSERT_TRUE(postJSONAuth(at("/t/post"), "", json{{"b", "x"}, {"a", 1}}, out));
  json req = lastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], R"({"a":1,"b":"x"})");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(req["headers"]["User-Agent"], userAgent());
  EXPECT_THAT(userAgent(), StartsWith("VarnholdCompanion/0.1.0 ("));
  EXPECT_FALSE(req["headers"].contains("Authorization"));

  ASSERT_TRUE(postJSONAuth(at("/t/post"), "tok-1", json::object(), out));
  EXPECT_EQ(lastRequest()["headers"]["Authorization"], "Bearer tok-1");

  answer({{"path", "/t/get"}, {"body", "data"}});
  ASSERT_TRUE(fetch(at("/t/get"), 100));
  req = lastRequest();
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["headers"]["User-Agent"], userAgent());
  EXPECT_EQ(req["headers"]["Cache-Control"], "no-cache");
  EXPECT_FALSE(req["headers"].contains("Authorization"));
}

TEST_F(HttpService, PostJSONStatusesAndBodies) {
  const std::string url = at("/t/answer");
  struct Case {
    int status;
    std::string body;
    std::string want;  // "": success; else the error, or for the decoder's errors its start
  };
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", ""},
      {201, R"({"ok":true})", ""},
      {204, "", "[json.exception.parse_error.101]"},
      {200, "", "[json.exception.parse_error.101]"},
      {200, "<html>not json</html>", "[json.exception.parse_error.101]"},
      {404, "  not found \n", url + ": HTTP 404 not found"},
      {500, "\n" + std::string(999, 'e'), url + ": HTTP 500 " + std::string(199, 'e')},
      {503, "", url + ": HTTP 503 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    answer({{"path", "/t/answer"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    json out;
    auto st = postJSONAuth(url, "", json::object(), out);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().text;
      EXPECT_EQ(out, json({{"ok", true}}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().text, StartsWith(c.want));
      if (c.status >= 300) {
        EXPECT_EQ(st.error().text, c.want);
      }
    }
  }
}

TEST_F(HttpService, AnswersAreReadUpToOneMebibyte) {
  json out;
  answer({{"path", "/t/cap"}, {"json_size", kAnswerCap}, {"times", 1}});
  EXPECT_TRUE(postJSONAuth(at("/t/cap"), "", json::object(), out));
  EXPECT_EQ(out["p"].get<std::string>().size(), kAnswerCap - 8);
  answer({{"path", "/t/cap"}, {"json_size", kAnswerCap + 1}, {"times", 1}});
  EXPECT_FALSE(postJSONAuth(at("/t/cap"), "", json::object(), out));
  answer({{"path", "/t/cap"}, {"size", 32 << 20}, {"times", 1}});  // a huge body is not read
  EXPECT_FALSE(postJSONAuth(at("/t/cap"), "", json::object(), out));
}

TEST_F(HttpService, AnswersThatDoNotFitTheRecordFail) {
  answer({{"path", "/t/rec"}, {"body", R"({"s":"x","u":-1})"}, {"times", 1}});
  Record r;
  auto st = postJSONAuth(at("/t/rec"), "", json::object(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "\"u\": want an unsigned 64-bit integer, got -1");
}

TEST_F(HttpService, FetchCutsAtTheLimitAndWantsExactly200) {
  answer({{"path", "/t/file"}, {"size", 300}, {"fill", "0123456789"}});
  auto cut = fetch(at("/t/file"), 100);
  ASSERT_TRUE(cut) << cut.error().text;
  std::string first100;
  for (int i = 0; i < 10; ++i) first100 += "0123456789";
  EXPECT_EQ(std::string(cut->begin(), cut->end()), first100);
  auto whole = fetch(at("/t/file"), 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 300u);

  for (int status : {201, 304, 404, 500}) {
    answer({{"path", "/t/status"}, {"status", status}, {"times", 1}});
    auto r = fetch(at("/t/status"), 100);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().text, fmt::format("{}: HTTP {}", at("/t/status"), status));
  }
  EXPECT_EQ(fetch(at("/downloads/companion/latest.json"), 100).error().text,
            at("/downloads/companion/latest.json") + ": HTTP 404");
}

TEST_F(HttpService, TotalTimeLimitCoversSlowAndTricklingAnswers) {
  answer({{"path", "/t/slow"}, {"delay", 5}, {"body", "{}"}});
  answer({{"path", "/t/trickle"}, {"size", 100}, {"chunk", 1}, {"trickle", 0.05}});
  json out;
  auto slow = postJSONAuth(at("/t/slow"), "", json::object(), out, opts(300ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, at("/t/slow") + ": read answer: time limit of 300ms exceeded");
  auto trickle = fetch(at("/t/trickle"), 1000, opts(300ms));
  ASSERT_FALSE(trickle);
  EXPECT_EQ(trickle.error().text, at("/t/trickle") + ": read body: time limit of 300ms exceeded");
}

TEST_F(HttpService, FollowsRedirects) {
  answer(json::array({
      {{"path", "/t/r0"}, {"status", 302}, {"headers", {{"Location", "/t/r1"}}}},
      {{"path", "/t/r1"}, {"status", 301}, {"headers", {{"Location", "r2"}}}},
      {{"path", "/t/r2"}, {"status", 303}, {"headers", {{"Location", at("/t/end")}}}},
      {{"path", "/t/end"}, {"body", R"({"at":"end"})"}},
      {{"path", "/t/keep"}, {"status", 307}, {"headers", {{"Location", "/t/end"}}}},
      {{"path", "/t/loop"}, {"status", 302}, {"headers", {{"Location", "/t/loop"}}}},
  }));
  json out;
  ASSERT_TRUE(postJSONAuth(at("/t/r0"), "tok", json{{"x", 1}}, out));
  EXPECT_EQ(out["at"], "end");
  json req = lastRequest();  // a POST redirected with 301/302/303 becomes a GET without body
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["body"], "");
  EXPECT_EQ(req["headers"]["Authorization"], "Bearer tok");  // same host

  ASSERT_TRUE(postJSONAuth(at("/t/keep"), "", json{{"x", 1}}, out));
  req = lastRequest();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], R"({"x":1})");

  auto loop = fetch(at("/t/loop"), 100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text, at("/t/loop") + ": stopped after 10 redirects");
  EXPECT_EQ(svc().control("requests").size(), 6u + 11u);
}

TEST_F(HttpService, RedirectsKeepTheTokenOnItsHostAndNeverLeaveHttps) {
  const std::string port = svc().url.substr(svc().url.rfind(':') + 1);
  answer(json::array({
      {{"path", "/t/away"}, {"status", 302}, {"headers", {{"Location", "http://localhost:" + port + "/t/end"}}}},
      {{"path", "/t/end"}, {"body", "{}"}},
      {{"path", "/t/down"}, {"status", 302}, {"headers", {{"Location", at("/t/end")}}}},
      {{"path", "/t/body-away"}, {"status", 307}, {"headers", {{"Location", "http://localhost:" + port + "/t/end"}}}},
  }));
  json out;
  ASSERT_TRUE(postJSONAuth(at("/t/away"), "tok", json::object(), out));
  EXPECT_FALSE(lastRequest()["headers"].contains("Authorization"));
  // A body is for the service's host only (a device code works like a
  // password); a download follows anywhere.
  auto body = postJSONAuth(at("/t/body-away"), "", json{{"device_code", "c0de"}}, out);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, at("/t/body-away") + ": redirect to another host refused for a request with a body");
  EXPECT_EQ(lastRequest()["path"], "/t/body-away");
  ASSERT_TRUE(fetch(at("/t/away"), 100));
  EXPECT_EQ(lastRequest()["path"], "/t/end");

  auto down = fetch(svc().tlsURL + "/t/down", 100, opts());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, svc().tlsURL + "/t/down: redirect from https to http refused");
}

TEST_F(HttpService, VerifiesTheServiceCertificate) {
  json out;
  EXPECT_TRUE(postJSONAuth(svc().tlsURL + "/_control/state", "", json::object(), out, opts()));
  EXPECT_TRUE(out.contains("counters"));

  // The test CA signed the certificate for 127.0.0.1 and refservice.test only.
  const std::string port = svc().tlsURL.substr(svc().tlsURL.rfind(':') + 1);
  auto wrongName = fetch("https://localhost:" + port + "/companion", 100, opts());
  ASSERT_FALSE(wrongName);
  EXPECT_THAT(wrongName.error().text, HasSubstr("certificate verify failed: hostname mismatch"));

}

TEST_F(HttpService, RefusesACertificateOutsideItsRoots) {
  if (svc().caFile.empty()) GTEST_SKIP() << "the system store trusts the test CA here";
  auto untrusted = fetch(svc().tlsURL + "/companion", 100, HttpOptions{10s, {}});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().text, HasSubstr("certificate verify failed: unable to get local issuer certificate"));
}

TEST_F(HttpService, GoesThroughTheProxyOfTheEnvironment) {
  const std::string port = svc().url.substr(svc().url.rfind(':') + 1);
  const std::string tlsPort = svc().tlsURL.substr(svc().tlsURL.rfind(':') + 1);
  const std::string proxy = svc().proxyURL;
  const std::string proxyAuthority = proxy.substr(std::string("http://").size());
  HttpOptions o = opts();

  // http: the whole URL goes to the proxy.
  o.net.env = envOf({{"http_proxy", "http://u:pw@" + proxyAuthority}});
  auto page = fetch("http://refservice.test:" + port + "/companion", 1000, o);
  ASSERT_TRUE(page) << page.error().text;
  json seen = svc().control("state")["proxied"].back();
  EXPECT_EQ(seen, json({{"method", "GET"},
                        {"target", "http://refservice.test:" + port + "/companion"},
                        {"proxy_authorization", "Basic dTpwdw=="}}));

  // https: a CONNECT tunnel, TLS verified against the name in the URL.
  o.net.env = envOf({{"https_proxy", proxy}});
  json out;
  ASSERT_TRUE(postJSONAuth("https://refservice.test:" + tlsPort + "/_control/state", "", json::object(), out, o));
  seen = svc().control("state")["proxied"].back();
  EXPECT_EQ(seen["method"], "CONNECT");
  EXPECT_EQ(seen["target"], "refservice.test:" + tlsPort);

  svc().control("config", {{"proxy_status", 407}});
  auto refused = fetch("https://refservice.test:" + tlsPort + "/companion", 100, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "https://refservice.test:" + tlsPort + "/companion: proxy CONNECT: HTTP 407");

  o.net.env = envOf({{"https_proxy", "http://proxy:port"}});
  auto bad = fetch("https://refservice.test:" + tlsPort + "/companion", 100, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "https://refservice.test:" + tlsPort +
                                  "/companion: https_proxy: cannot parse the proxy address: invalid port \"port\"");
}

TEST_F(HttpService, FailuresNameTheURLButNeverTheToken) {
  const std::string token = "tok-SECRET-42";
  answer(json::array({
      {{"path", "/t/denied"}, {"status", 401}, {"body", "no"}},
      {{"path", "/t/garbage"}, {"body", "garbage"}},
      {{"path", "/t/slow"}, {"delay", 5}},
  }));
  json out;
  std::vector<std::string> errors;
  const std::vector<std::string> urls = {at("/t/denied"),          at("/t/garbage"),
                                        at("/t/slow"),            "http://127.0.0.1:1/x",
                                        "https://localhost:1/x",  "nonsense",
                                        "http://alice:SECRET@127.0.0.1:1/x", "http://alice:SECRET@h:x/"};
  for (const std::string& url : urls) {
    auto st = postJSONAuth(url, token, json::object(), out, opts(500ms));
    ASSERT_FALSE(st) << url;
    EXPECT_THAT(st.error().text, Not(HasSubstr("SECRET"))) << st.error().text;
    errors.push_back(st.error().text);
  }
  EXPECT_EQ(errors[0], at("/t/denied") + ": HTTP 401 no");
  EXPECT_THAT(errors[3], StartsWith("http://127.0.0.1:1/x: connect: "));
  EXPECT_EQ(errors[5], "parse \"nonsense\": missing scheme");
  EXPECT_THAT(errors[6], StartsWith("http://127.0.0.1:1/x: connect: "));
  EXPECT_EQ(errors[7], "parse \"http://h:x/\": invalid port \"x\"");
  // A header the library refuses to send is an error, not an exception.
  auto huge = postJSONAuth(at("/t/garbage"), std::string(70000, 't'), json::object(), out);
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().text, StartsWith(at("/t/garbage") + ": "));
}

TEST_F(HttpService, ManyThreadsAtOnce) {
  answer({{"path", "/t/many"}, {"body", R"({"n":1})"}});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        json out;
        if (postJSONAuth(at("/t/many"), "", json::object(), out) && out["n"] == 1) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 80);
}

}  // namespace
}  // namespace companion
