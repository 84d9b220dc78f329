#include "app/diagnose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <sodium.h>

#include "app/app.h"
#include "build_config.h"
#include "capturelog.h"
#include "pipeline/blocks.h"
#include "pipeline/maskstore.h"
#include "platform/desktop.h"
#include "refservice.h"
#include "service/pairing.h"
#include "testutil.h"

namespace companion {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
constexpr const char* kPath = "/api/companion/diagnose";

// A live run's long-lived objects in a fresh data directory, without its threads.
class DiagnoseService : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    app_ = std::make_unique<App>(svc().url, dir_.path(), true);
    app_->state = loadState(dir_.path());
    app_->tokens = std::make_unique<TokenStore>(dir_ / "token.bin");
    app_->stats = std::make_unique<Stats>();
    app_->mask = openMasker(dir_ / "mask.bin");
    app_->spool = std::move(openSpool(dir_ / "spool", 1).value());
  }
  // A token the service accepts, stored as pairing stores it.
  void storeToken(const std::string& token) {
    svc().control("token", {{"token", token}});
    ASSERT_TRUE(app_->tokens->save(token));
  }
  std::vector<json> reports() const {
    std::vector<json> out;
    for (const json& r : svc().control("requests"))
      if (r["path"] == kPath) out.push_back(r);
    return out;
  }
  // The body of the one report the service has, decoded.
  json sentReport() const {
    auto all = reports();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json() : json::parse(all.back()["body"].get<std::string>());
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
};

TEST_F(DiagnoseService, WithoutATokenNothingIsSent) {
  auto r = diagnose(*app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nicht angemeldet");
  EXPECT_TRUE(reports().empty());
}

TEST_F(DiagnoseService, ReportMembers) {
  const std::string token = "diagnose-token-7f3a";
  storeToken(token);  // no device number stored: "device" is 0
  app_->state->update([](State::Fields& f) { f.paused = true; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app_->spool->append(compressBlock(Bytes(100 + i, uint8_t(i)))));
  app_->spool->ack(1);
  app_->stats->packet(48001, true, 1200);
  app_->upd = std::make_unique<Updater>(
      Updater::Options{.fetch = [](std::string_view, size_t) -> Result<Bytes> { return fail("offline"); },
                       .exe = dir_.path() / "program"},
      *app_->state, *app_->stats);
  app_->upd->check();

  ASSERT_TRUE(diagnose(*app_));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer " + token);
  EXPECT_EQ(sent[0]["headers"]["Content-Type"], "application/json");
  const json r = json::parse(sent[0]["body"].get<std::string>());

  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("device", "epoch", "game_connections", "log", "masker_has_values", "os",
                                           "paused", "spool", "stats", "time", "update", "version"));
  EXPECT_EQ(r["version"], kVersion);
  EXPECT_EQ(r["os"], platform::osVersion());
  EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << r["time"];
  EXPECT_EQ(r["epoch"], app_->state->get().epoch);
  EXPECT_EQ(r["device"], 0);
  EXPECT_EQ(r["paused"], true);
  EXPECT_EQ(r["spool"], json({{"backlog", app_->spool->backlog()}, {"first", 2}, {"next", 4}}));
  EXPECT_GT(r["spool"]["backlog"].get<int64_t>(), 0);
  EXPECT_EQ(r["stats"].size(), 13u);
  EXPECT_EQ(r["stats"]["packets"], json({{"48001 S→C", 1}}));
  EXPECT_EQ(r["stats"]["recent_errors"], nullptr);
  EXPECT_EQ(r["masker_has_values"], false);
  EXPECT_EQ(r["update"], "Update-Prüfung fehlgeschlagen");
  EXPECT_TRUE(r["game_connections"].is_null() || (r["game_connections"].is_array() && !r["game_connections"].empty()));
  EXPECT_EQ(r["log"], "");  // no log file
}

TEST_F(DiagnoseService, LogTailIsValidText) {
  storeToken("diagnose-token-log");
  // 100000 bytes whose last 65536 begin inside the three-byte arrow, with a
  // byte that is not UTF-8 further on.
  const size_t cut = 100000 - kDiagnoseLogTail;
  std::string big(cut - 1, 'a');
  big += "→";
  big += std::string(1000, 'b') + "\xff";
  big += std::string(100000 - big.size(), 'c');
  const struct {
    const char* name;
    std::string file;
    std::string log;
  } cases[] = {
      {"short log, whole", std::string(999, 'x') + "\n", std::string(999, 'x') + "\n"},
      {"long log, its end", big,
       "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(1000, 'b') + "\xEF\xBF\xBD" + std::string(100000 - cut - 1003, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc().control("reset");
    svc().control("token", {{"token", "diagnose-token-log"}});
    test::writeFile(dir_ / "companion.log", ByteView(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()));
    auto st = diagnose(*app_);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(sentReport()["log"], c.log);
  }
}

TEST_F(DiagnoseService, AnswersThatAreNotAJsonObjectFail) {
  storeToken("diagnose-token-answers");
  const struct {
    json answer;
    bool ok;
  } cases[] = {
      {{{"status", 204}}, false},
      {{{"status", 200}, {"body", ""}}, false},
      {{{"status", 200}, {"body", "[1]"}}, false},
      {{{"status", 200}, {"body", "{}"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    svc().control("reset");
    svc().control("token", {{"token", "diagnose-token-answers"}});
    json a = c.answer;
    a["path"] = kPath;
    svc().control("answers", a);
    auto st = diagnose(*app_);
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().text);
    EXPECT_EQ(reports().size(), 1u) << "the service received it either way";
  }
  // A token the service does not know: its refusal, with the URL.
  svc().control("reset");
  ASSERT_TRUE(app_->tokens->save("diagnose-token-never-issued"));
  auto st = diagnose(*app_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text, StartsWith(svc().url + kPath + ": HTTP 401 "));
}

// ---- the report holds no secret ----

// A raw IPv4/TCP frame (link type 101) of the login connection
// 192.168.1.5:50000 <-> 203.0.113.9:47300.
Frame loginFrame(Timestamp ts, bool fromServer, uint32_t seq, uint8_t flags, const Bytes& payload) {
  Frame f{ts, 101, Bytes(40, 0)};
  uint8_t* p = f.data.data();
  const uint8_t server[4] = {203, 0, 113, 9}, player[4] = {192, 168, 1, 5};
  p[0] = 0x45;
  putBe16(p + 2, uint16_t(40 + payload.size()));
  p[8] = 64;
  p[9] = 6;
  std::copy_n(fromServer ? server : player, 4, p + 12);
  std::copy_n(fromServer ? player : server, 4, p + 16);
  putBe16(p + 20, fromServer ? 47300 : 50000);
  putBe16(p + 22, fromServer ? 50000 : 47300);
  putBe32(p + 24, seq);
  p[32] = 0x50;
  p[33] = flags;
  f.data.insert(f.data.end(), payload.begin(), payload.end());
  return f;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(DiagnoseService, ReportHoldsNoTokenSecretOrTraffic) {
  // Paired through the real exchange.
  svc().control("config", {{"approve_after", 1}});
  PairOptions po;
  po.sleep = [](std::chrono::milliseconds) {};
  auto paired = pair(svc().url, [](const std::string&, const std::string&) {}, po);
  ASSERT_TRUE(paired) << paired.error().text;
  ASSERT_TRUE(app_->tokens->save(paired->token));
  app_->state->update([&](State::Fields& f) { f.deviceId = paired->deviceId; });

  // A capture of one login, recorded into the spool; the program's log
  // lines of the run become the log file.
  const std::string user = "Wanderer77", hash = "5f4dcc3b5aa765d61d8327deb882cf99";
  Bytes login = {'M', 'S', 'G', '0'};
  for (int i = 0; i < 12; ++i) login.push_back(uint8_t(0xf0 + i));
  Bytes name(32, 0);
  std::copy(user.begin(), user.end(), name.begin());
  login.insert(login.end(), name.begin(), name.end());
  login.insert(login.end(), hash.begin(), hash.end());
  const std::string chat = "hello from " + user + " " + hash;
  const Bytes chatBytes(chat.begin(), chat.end());
  {
    test::CaptureLog log;
    Recorder rec(*app_->mask, *app_->stats, [this](ByteView b) { ASSERT_TRUE(app_->spool->append(b)); }, nullptr);
    rec.offline = true;
    const Timestamp t0 = wallNow();
    using std::chrono::milliseconds;
    ASSERT_TRUE(rec.in().send(loginFrame(t0, false, 1000, 0x02, {})));  // SYN
    ASSERT_TRUE(rec.in().send(loginFrame(t0 + milliseconds(1), true, 5000, 0x12, {})));
    ASSERT_TRUE(rec.in().send(loginFrame(t0 + milliseconds(2), false, 1001, 0x18, login)));
    ASSERT_TRUE(rec.in().send(
        loginFrame(t0 + milliseconds(3), false, 1001 + uint32_t(login.size()), 0x18, chatBytes)));
    rec.in().close();
    rec.run();
    const std::string text = log.text();
    test::writeFile(dir_ / "companion.log", ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  ASSERT_TRUE(app_->mask->known());
  ASSERT_GT(app_->spool->next(), 1u);

  auto st = diagnose(*app_);
  ASSERT_TRUE(st) << st.error().text;
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  const std::string body = sent[0]["body"];
  const json r = json::parse(body);
  EXPECT_EQ(r["masker_has_values"], true);
  EXPECT_EQ(r["device"], paired->deviceId);
  EXPECT_EQ(r["stats"]["logins"], json({{"recognized", 1}}));
  EXPECT_THAT(r["log"].get<std::string>(), HasSubstr("login connection: recognized"));

  Bytes digest(16);
  ASSERT_EQ(sodium_hex2bin(digest.data(), digest.size(), hash.data(), hash.size(), nullptr, nullptr, nullptr), 0);
  std::string digestB64(sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(digestB64.data(), digestB64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  digestB64.resize(digestB64.find('\0'));
  for (const std::string& secret : {paired->token, user, upper(user), hash, upper(hash),
                                    std::string(digest.begin(), digest.end()), digestB64,
                                    std::string("hello from")}) {  // recorded traffic
    EXPECT_FALSE(contains(body, secret)) << "the report holds " << secret;
  }
}

}  // namespace
}  // namespace companion
