#include "update/update.h"

#include <sodium.h>

#include <cstdlib>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "capturelog.h"
#include "platform/desktop_test.h"
#include "testutil.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string toBase64(ByteView b) {
  std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

std::string sha256Hex(ByteView b) {
  uint8_t d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, b.data(), b.size());
  std::string hex(2 * sizeof d + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), d, sizeof d);
  hex.pop_back();
  return hex;
}

// A key pair of this test run and the service's download folder, served
// from memory: every URL maps to an answer, and each fetch is counted.
struct Release {
  Release() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pub, sec);
  }

  std::string publicKey() const { return toBase64(ByteView(pub, sizeof pub)); }
  std::string sign(std::string_view bytes) const {
    uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), sec);
    return toBase64(ByteView(sig, sizeof sig));
  }

  // Publishes version with program under its own URL, signed.
  void publish(const std::string& version, const std::string& program, std::string digest = "") {
    const std::string url = "http://files.test/" + version;
    if (digest.empty()) digest = sha256Hex(bytesOf(program));
    manifest = nlohmann::json{{"version", version},
                              {"exe", {{"url", url}, {"sha256", digest}, {"size", program.size()}}}}
                   .dump();
    files[kBase + "latest.json"] = bytesOf(manifest);
    files[kBase + "latest.json.sig"] = bytesOf(sign(manifest) + "\n");
    files[url] = bytesOf(program);
  }

  FetchFn fetcher() {
    return [this](std::string_view url, size_t max) -> Result<Bytes> {
      ++fetches[std::string(url)];
      auto it = files.find(std::string(url));
      if (it == files.end()) return fail(std::string(url) + ": HTTP 404");
      Bytes b = it->second;
      if (b.size() > max) b.resize(max);
      return b;
    };
  }

  static inline const std::string kServer = "http://service.test";
  static inline const std::string kBase = kServer + "/downloads/companion/";
  uint8_t pub[crypto_sign_PUBLICKEYBYTES];
  uint8_t sec[crypto_sign_SECRETKEYBYTES];
  std::string manifest;
  std::map<std::string, Bytes> files;
  std::map<std::string, int> fetches;
};

TEST(NewerVersion, ComparesDottedNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"1.10", "1.9", true},  {"1.9", "1.10", false}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true}, {"1.2-beta", "1.0", false}, {"1.2-beta", "0.9", true}, {"", "0.0.1", false},
      {"0.0.1", "", true},    {"1..2", "1.0.1", true},  {"2", "1.99.99", true}, {"0.1.0", "0.1.0", false},
      {" 1", "0", false},     {"+1", "0", false},       {"v2", "1", false},    {"0.1.1", "0.1.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(HandoffArgs, NewPathFirstAndOldHandoffDropped) {
  EXPECT_EQ(handoffArgs("H", {"--autostart", "--handoff", "X", "--headless"}),
            (std::vector<std::string>{"--handoff", "H", "--autostart", "--headless"}));
  EXPECT_EQ(handoffArgs("H", {"-handoff", "X", "--data", "D", "--handoff=Y", "--handoff"}),
            (std::vector<std::string>{"--handoff", "H", "--data", "D", "--handoff=Y"}));
}

TEST(CheckUpdate, VerifiesTheBytesAsServed) {
  Release r;
  r.publish("2.0", "program");
  const std::string m = r.manifest;
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    std::string key;  // empty: the release's
    std::string error;  // empty: success
  } cases[] = {
      {"as published", [](Release&) {}, "", ""},
      {"key with a line break", [](Release&) {}, r.publicKey() + "\n", ""},
      {"signature without line break",
       [&](Release& x) { x.files[Release::kBase + "latest.json.sig"] = bytesOf(x.sign(m)); }, "", ""},
      {"one byte changed",
       [&](Release& x) {
         std::string changed = m;
         changed[changed.find("2.0")] = '3';
         x.files[Release::kBase + "latest.json"] = bytesOf(changed);
       },
       "", "latest.json: signature invalid"},
      {"signature not base64",
       [](Release& x) { x.files[Release::kBase + "latest.json.sig"] = bytesOf("not base64!"); }, "",
       "latest.json: signature invalid"},
      {"signature of 63 bytes",
       [](Release& x) { x.files[Release::kBase + "latest.json.sig"] = bytesOf(toBase64(Bytes(63, 1))); }, "",
       "latest.json: signature invalid"},
      {"manifest over the limit, cut",
       [](Release& x) {
         const std::string big = R"({"version":"2.0","pad":")" + std::string(kManifestCap, 'x') + "\"}";
         x.files[Release::kBase + "latest.json"] = bytesOf(big);
         x.files[Release::kBase + "latest.json.sig"] = bytesOf(x.sign(big));
       },
       "", "latest.json: signature invalid"},
      {"no key", [](Release&) {}, " ", "update key broken"},
      {"key of 31 bytes", [](Release&) {}, toBase64(Bytes(31, 7)), "update key broken"},
      {"signed but not JSON",
       [](Release& x) {
         x.files[Release::kBase + "latest.json"] = bytesOf("{oops");
         x.files[Release::kBase + "latest.json.sig"] = bytesOf(x.sign("{oops"));
       },
       "", "*"},
      {"no signature file", [](Release& x) { x.files.erase(Release::kBase + "latest.json.sig"); }, "",
       Release::kBase + "latest.json.sig: HTTP 404"},
      {"no manifest, no key",
       [](Release& x) { x.files.erase(Release::kBase + "latest.json"); }, " ",
       Release::kBase + "latest.json: HTTP 404"},
  };
  for (const auto& c : cases) {
    Release x = r;
    c.change(x);
    auto got = checkUpdate(x.fetcher(), Release::kServer, c.key.empty() ? r.publicKey() : c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->version, "2.0") << c.name;
      EXPECT_EQ(got->exe.url, "http://files.test/2.0") << c.name;
      EXPECT_EQ(got->exe.size, 7) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(got.error().text, c.error) << c.name;
      }
    }
  }
  // Both files come before the key is looked at.
  Release x = r;
  (void)checkUpdate(x.fetcher(), Release::kServer, "");
  EXPECT_EQ(x.fetches[Release::kBase + "latest.json"], 1);
  EXPECT_EQ(x.fetches[Release::kBase + "latest.json.sig"], 1);
}

// An updater over a temporary program folder, with clocks the test moves.
struct Rig {
  // at: a folder to work in instead of a fresh one.
  explicit Rig(fs::path at = {}) {
    if (at.empty()) at = tmp.emplace().path();
    root = at;
    exe = root / "companion";
    test::writeFile(exe, bytesOf("old program"));
    state = loadState(root);
    stats = std::make_unique<Stats>([this] { return wall; });
    Updater::Options o;
    o.server = Release::kServer;
    o.fetch = release.fetcher();
    o.release = [this] { events.push_back("release"); };
    o.quit = [this] { events.push_back("quit"); };
    o.key = release.publicKey();
    o.version = "1.0";
    o.args = {"--autostart", "--handoff", "X", "--headless"};
    o.exe = exe;
    o.handoffDir = root;
    o.now = [this] { return now; };
    o.sleep = [this](std::chrono::milliseconds d) {
      if (crashWhileWaiting && d == 500ms) std::_Exit(9);
      sleeps.push_back(d);
      now += d;
      wall += d;
    };
    o.start = [this](const fs::path& p, const std::vector<std::string>& args)
        -> Result<std::unique_ptr<platform::Child>> {
      started.push_back(args);
      startedAt = wall;
      startedProgram = textOf(test::readFile(p));
      if (!startError.empty()) return fail(startError);
      if (takeOver) test::writeFile(args.at(1), bytesOf("2.0"));
      return std::make_unique<FakeChild>(killed);
    };
    o.onStep = [this](Updater::ApplyStep s) {
      if (crashAt == s) std::_Exit(9);
    };
    upd = std::make_unique<Updater>(std::move(o), *state, *stats);
  }

  struct FakeChild : platform::Child {
    explicit FakeChild(int& n) : kills(n) {}
    void kill() override { ++kills; }
    int& kills;
  };

  std::string file(const char* suffix) {
    fs::path p = exe;
    p += suffix;
    return fs::exists(p) ? textOf(test::readFile(p)) : "<none>";
  }

  std::optional<TempDir> tmp;
  fs::path root;
  fs::path exe;
  Release release;
  std::unique_ptr<State> state;
  std::unique_ptr<Stats> stats;
  std::unique_ptr<Updater> upd;
  Updater::Clock::time_point now{};
  Timestamp wall{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> events;
  std::vector<std::vector<std::string>> started;
  std::string startedProgram;
  Timestamp startedAt{};
  std::string startError;
  bool takeOver = true;
  int killed = 0;
  std::optional<Updater::ApplyStep> crashAt;
  bool crashWhileWaiting = false;
};

TEST(UpdaterCheck, StatusTexts) {
  test::CaptureLog log;
  Rig rig;
  EXPECT_EQ(rig.upd->status(), "");
  const std::string programURL = "http://files.test/2.0";

  rig.release.publish("1.0", "same");
  EXPECT_EQ(rig.upd->check(), "aktuell (1.0)");
  rig.release.publish("0.9", "older");
  EXPECT_EQ(rig.upd->check(), "aktuell (1.0)");
  EXPECT_EQ(rig.release.fetches.size(), 2u);  // the two manifest files only

  rig.release.publish("2.0", "new program", sha256Hex(bytesOf("other bytes")));
  EXPECT_EQ(rig.upd->check(), "Update beschädigt");
  EXPECT_TRUE(log.has("update 2.0: checksum mismatch"));
  EXPECT_EQ(rig.file(".new"), "<none>");

  rig.release.files.erase(programURL);
  EXPECT_EQ(rig.upd->check(), "Update-Download fehlgeschlagen");
  EXPECT_TRUE(log.has("update download: " + programURL + ": HTTP 404"));

  std::string upper = sha256Hex(bytesOf("new program"));
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  rig.release.publish("2.0", "new program", upper);
  EXPECT_EQ(rig.upd->check(), "Update 2.0 bereit (nach dem Spiel)");
  EXPECT_TRUE(log.has("update 2.0 downloaded"));
  EXPECT_EQ(rig.file(".new"), "new program");
  EXPECT_EQ(rig.upd->readyVersion(), "2.0");
  EXPECT_EQ(rig.release.fetches[programURL], 3);
  // Already waiting: the same text, nothing downloaded again.
  EXPECT_EQ(rig.upd->check(), "Update 2.0 bereit (nach dem Spiel)");
  EXPECT_EQ(rig.release.fetches[programURL], 3);

  // A failed check or download leaves the waiting file alone.
  rig.release.publish("3.0", "newer", sha256Hex(bytesOf("x")));
  EXPECT_EQ(rig.upd->check(), "Update beschädigt");
  rig.release.files[Release::kBase + "latest.json.sig"] = bytesOf(rig.release.sign("other"));
  EXPECT_EQ(rig.upd->check(), "Update-Prüfung fehlgeschlagen");
  EXPECT_TRUE(log.has("update check: latest.json: signature invalid"));
  EXPECT_EQ(rig.file(".new"), "new program");
}

TEST(UpdaterCheck, SkippedVersionIsNotOfferedButANewerOneIs) {
  Rig rig;
  rig.state->update([](State::Fields& f) { f.skipVersion = "2.0"; });
  rig.release.publish("2.0", "bad program");
  EXPECT_EQ(rig.upd->check(), "aktuell (1.0)");
  EXPECT_EQ(rig.release.fetches["http://files.test/2.0"], 0);
  rig.release.publish("2.1", "good program");
  EXPECT_EQ(rig.upd->check(), "Update 2.1 bereit (nach dem Spiel)");
}

TEST(UpdaterCheck, UnwritableNewFileKeepsTheStatus) {
  Rig rig;
  rig.release.publish("2.0", "new program");
  fs::create_directories(rig.root / "companion.new.tmp");  // the write's temporary name is taken
  test::writeFile(rig.root / "companion.new.tmp" / "x", bytesOf("x"));
  test::CaptureLog log;
  EXPECT_EQ(rig.upd->check(), "Update nicht speicherbar");
  EXPECT_EQ(rig.upd->status(), "");
  EXPECT_EQ(rig.upd->readyVersion(), "");
  EXPECT_TRUE(log.has("update write: "));
}

TEST(UpdaterApply, HandsOverToTheNewProgram) {
  test::CaptureLog log;
  Rig rig;
  rig.release.publish("2.0", "new program");
  test::writeFile(rig.root / "companion.old", bytesOf("older program"));
  ASSERT_EQ(rig.upd->check(), "Update 2.0 bereit (nach dem Spiel)");
  rig.upd->apply();

  ASSERT_EQ(rig.started.size(), 1u);
  const auto& args = rig.started[0];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--handoff");
  EXPECT_EQ(fs::path(args[1]).parent_path(), rig.root);
  EXPECT_TRUE(std::regex_match(fs::path(args[1]).filename().string(),
                               std::regex("varnhold-companion-handoff-[0-9a-f]{12}")));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--autostart", "--headless"}));
  EXPECT_EQ(rig.startedProgram, "new program");
  EXPECT_EQ(rig.events, (std::vector<std::string>{"release", "quit"}));
  EXPECT_TRUE(rig.sleeps.empty());  // found at the first look
  EXPECT_FALSE(fs::exists(args[1]));
  EXPECT_EQ(rig.file(""), "new program");
  EXPECT_EQ(rig.file(".old"), "old program");
  EXPECT_EQ(rig.file(".new"), "<none>");
  EXPECT_TRUE(log.has("update: 2.0 took over, exiting"));
}

TEST(UpdaterApply, RollsBackWhenTheNewProgramStaysSilent) {
  test::CaptureLog log;
  Rig rig;
  rig.takeOver = false;
  rig.release.publish("2.0", "silent program");
  ASSERT_EQ(rig.upd->check(), "Update 2.0 bereit (nach dem Spiel)");
  rig.upd->apply();

  EXPECT_EQ(rig.sleeps, std::vector<std::chrono::milliseconds>(60, 500ms));
  EXPECT_EQ(rig.killed, 1);
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.file(""), "old program");
  EXPECT_EQ(rig.file(".bad"), "silent program");
  EXPECT_EQ(rig.file(".old"), "<none>");
  EXPECT_EQ(rig.upd->status(), "Update 2.0 fehlgeschlagen");
  EXPECT_EQ(rig.upd->readyVersion(), "");
  EXPECT_TRUE(log.has("update 2.0 failed: new version did not report back \u2014 keeping 1.0"));
  // Saved at once, and never offered again.
  EXPECT_EQ(loadState(rig.root)->get().skipVersion, "2.0");
  EXPECT_EQ(rig.upd->check(), "aktuell (1.0)");

  // A second failure, of another version, replaces the first .bad; a start
  // that fails rolls back the same way.
  rig.startError = "start refused";
  rig.release.publish("2.1", "unstartable program");
  ASSERT_EQ(rig.upd->check(), "Update 2.1 bereit (nach dem Spiel)");
  rig.upd->apply();
  EXPECT_TRUE(log.has("update 2.1 failed: start refused \u2014 keeping 1.0"));
  EXPECT_EQ(rig.file(""), "old program");
  EXPECT_EQ(rig.file(".bad"), "unstartable program");
  EXPECT_EQ(rig.state->get().skipVersion, "2.1");
}

TEST(UpdaterApply, FailedRenamesKeepTheRunningProgram) {
  test::CaptureLog log;
  {
    Rig rig;  // the new file vanished after the check
    rig.release.publish("2.0", "new program");
    ASSERT_EQ(rig.upd->check(), "Update 2.0 bereit (nach dem Spiel)");
    fs::remove(rig.root / "companion.new");
    rig.upd->apply();
    EXPECT_TRUE(log.has("update: cannot place new binary: "));
    EXPECT_EQ(rig.file(""), "old program");
    EXPECT_EQ(rig.file(".old"), "<none>");
    EXPECT_EQ(rig.upd->readyVersion(), "");
    EXPECT_TRUE(rig.started.empty());
    EXPECT_EQ(rig.state->get().skipVersion, "");  // tried again after the next check
  }
  {
    Rig rig;  // the running program cannot be set aside
    rig.release.publish("2.0", "new program");
    ASSERT_EQ(rig.upd->check(), "Update 2.0 bereit (nach dem Spiel)");
    fs::remove(rig.exe);
    rig.upd->apply();
    EXPECT_TRUE(log.has("update: cannot move running binary: "));
    EXPECT_EQ(rig.file(".new"), "new program");
    EXPECT_EQ(rig.upd->readyVersion(), "");
    EXPECT_TRUE(rig.started.empty());
  }
}

TEST(UpdaterRun, SwapWaitsForTwoMinutesWithoutGameAndChecksHourly) {
  Rig rig;
  rig.release.publish("2.0", "new program");
  rig.stats->packet(48001, true, 100);  // game traffic
  rig.now += 30s;  // the update becomes ready 30 s after the last game traffic
  rig.wall += 30s;
  const Timestamp lastGame = rig.wall - 30s;

  auto next = rig.upd->round(rig.now);
  EXPECT_EQ(rig.upd->readyVersion(), "2.0");
  while (rig.started.empty() && rig.now < Updater::Clock::time_point(10min)) next = rig.upd->round(next);
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_GE(rig.startedAt - lastGame, 120s);
  EXPECT_LT(rig.startedAt - lastGame, 150s);
  EXPECT_EQ(rig.release.fetches[Release::kBase + "latest.json"], 1);

  // The next check an hour after the first, in rounds of 30 s.
  while (rig.release.fetches[Release::kBase + "latest.json"] == 1) next = rig.upd->round(next);
  EXPECT_GE(rig.now, Updater::Clock::time_point(30s + 1h));
  EXPECT_LE(rig.now, Updater::Clock::time_point(30s + 1h + 30s));
  for (auto d : rig.sleeps) EXPECT_TRUE(d == 30s || d == 500ms);
}

TEST(UpdaterRun, InstallNowSwapsDuringTheGame) {
  Rig rig;
  rig.release.publish("2.0", "new program");
  rig.stats->packet(48001, false, 100);
  auto next = rig.upd->round(rig.now);
  ASSERT_EQ(rig.upd->readyVersion(), "2.0");
  EXPECT_TRUE(rig.started.empty());
  rig.upd->installNow();
  rig.stats->packet(48001, false, 100);
  next = rig.upd->round(next);
  EXPECT_EQ(rig.started.size(), 1u);
}

// The process ends (as by kill -9) at one step of the swap: the next start
// must find a whole program where it looks for it, and the spool beside it
// untouched. Steps: 0-2 Apply's steps, 3 while waiting for the hand-off.
class UpdaterCrashDeathTest : public testing::TestWithParam<int> {};

TEST_P(UpdaterCrashDeathTest, LeavesAProgramInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test again from the start, in the same folder.
  static constexpr char kVar[] = "COMPANION_UPDATE_CRASH_DIR";
  std::optional<TempDir> made;
  std::optional<platform::test::ScopedEnv> passOn;
  fs::path at;
  if (const char* inherited = std::getenv(kVar)) {
    at = inherited;
  } else {
    at = made.emplace().path();
    passOn.emplace(kVar, at.string().c_str());
  }
  Rig rig(at);
  rig.takeOver = false;
  if (GetParam() < 3)
    rig.crashAt = static_cast<Updater::ApplyStep>(GetParam());
  else
    rig.crashWhileWaiting = true;
  fs::create_directories(rig.root / "spool");
  test::writeFile(rig.root / "spool" / "00000000000000000001.spl", bytesOf("blocks"));
  rig.release.publish("2.0", "new program");
  ASSERT_EQ(rig.upd->check(), "Update 2.0 bereit (nach dem Spiel)");
  EXPECT_EXIT(rig.upd->apply(), testing::ExitedWithCode(9), "");
  passOn.reset();

  // Does this system keep a program's name while setting it aside?
  test::writeFile(rig.root / "probe", bytesOf("x"));
  ASSERT_TRUE(platform::keepAside(rig.root / "probe", rig.root / "probe.old"));
  const bool keepsName = fs::exists(rig.root / "probe");

  const std::string atP = rig.file("");
  if (GetParam() == 0 && !keepsName) {
    // Renamed aside: nothing at P until the next rename, an instant later.
    EXPECT_EQ(atP, "<none>");
    EXPECT_EQ(rig.file(".old"), "old program");
  } else {
    EXPECT_EQ(atP, GetParam() == 0 ? "old program" : "new program");
    EXPECT_EQ(rig.file(".old"), "old program");  // deleted by the next start
  }
  EXPECT_EQ(textOf(test::readFile(rig.root / "spool" / "00000000000000000001.spl")), "blocks");
}

INSTANTIATE_TEST_SUITE_P(EachStep, UpdaterCrashDeathTest, testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace companion
