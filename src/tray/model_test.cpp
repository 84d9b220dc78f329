#include "tray/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

namespace companion {
namespace {

using namespace std::chrono_literals;

const Timestamp kNow = Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) + 17h;

TEST(TrayFormatTest, HumanBytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},      {1024, "1 KB"},
      {1536, "2 KB"},      {2560, "2 KB"},        {1048575, "1024 KB"},
      {1048576, "1.0 MB"}, {5 * 1048576, "5.0 MB"}, {1048576 + 52429, "1.1 MB"},
      {1048576 + 52428, "1.0 MB"},  // just below a half
      {1073741824, "1.0 GB"}, {int64_t(1) << 40, "1024.0 GB"}, {-5, "-5 B"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(TrayFormatTest, Ago) {
  EXPECT_EQ(ago(std::nullopt, kNow), "nie");
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "vor 0 s"},       {59s, "vor 59 s"},      {59900ms, "vor 59 s"},
      {60s, "vor 1 min"},    {3599s, "vor 59 min"},  {3600s, "vor 1 h"},
      {119min, "vor 1 h"},   {-5s, "vor 0 s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(ago(kNow - d, kNow), want) << d.count();
}

TrayInput paired() {
  TrayInput in;
  in.npcapLoaded = true;
  in.tokenStored = true;
  in.deviceId = 17;
  in.uploadState = "connected";
  return in;
}

TEST(TrayViewTest, StatusLinesAndColour) {
  struct Case {
    const char* name;
    std::function<void(TrayInput&)> set;
    const char *game, *upload, *account;
    Colour colour;
  };
  const Case cases[] = {
      {"fresh install", [](TrayInput& in) { in = TrayInput{}; in.uploadState = "no token"; },
       "Npcap fehlt – bitte installieren", "Übertragung: nicht angemeldet",
       "Konto: nicht angemeldet", kRed},
      {"before the uploader's first report", [](TrayInput& in) { in.uploadState = ""; },
       "Spiel: nicht verbunden", "Übertragung: offline – Daten werden gepuffert",
       "Konto: verbunden (Gerät 17)", kGrey},
      {"paused while playing", [](TrayInput& in) { in.paused = in.gameActive = true; },
       "Mitschnitt pausiert", "Übertragung: verbunden", "Konto: verbunden (Gerät 17)", kAmber},
      {"paused without the capture library",
       [](TrayInput& in) { in.paused = true; in.npcapLoaded = false; },
       "Npcap fehlt – bitte installieren", "Übertragung: verbunden", "Konto: verbunden (Gerät 17)",
       kRed},
      {"capture library missing with a capture error",
       [](TrayInput& in) { in.npcapLoaded = false; in.captureError = "no adapters"; },
       "Spiel: nicht verbunden", "Übertragung: verbunden", "Konto: verbunden (Gerät 17)", kRed},
      {"playing and connected, backlog, acknowledged 90 s ago",
       [](TrayInput& in) { in.gameActive = true; in.backlog = 1536; in.lastAckAt = kNow - 90s; },
       "Spiel: verbunden – wird mitgeschnitten",
       "Übertragung: verbunden, 2 KB ausstehend (zuletzt vor 1 min)",
       "Konto: verbunden (Gerät 17)", kGreen},
      {"playing while offline with 5 MiB",
       [](TrayInput& in) { in.gameActive = true; in.uploadState = "offline"; in.backlog = 5 << 20; },
       "Spiel: verbunden – wird mitgeschnitten",
       "Übertragung: offline – Daten werden gepuffert (5.0 MB)", "Konto: verbunden (Gerät 17)",
       kAmber},
      {"connecting", [](TrayInput& in) { in.uploadState = "connecting"; in.backlog = 10; },
       "Spiel: nicht verbunden", "Übertragung: verbinde …", "Konto: verbunden (Gerät 17)", kGrey},
      {"account not enabled", [](TrayInput& in) { in.uploadState = "not allowed"; },
       "Spiel: nicht verbunden", "Übertragung: Konto noch nicht freigeschaltet",
       "Konto: verbunden (Gerät 17)", kRed},
      {"device number 0", [](TrayInput& in) { in.deviceId = 0; },
       "Spiel: nicht verbunden", "Übertragung: verbunden", "Konto: verbunden (Gerät 0)", kGrey},
      {"pairing shows its code",
       [](TrayInput& in) { in.tokenStored = false; in.pairMsg = "Code ABCD-1234 bestätigen"; },
       "Spiel: nicht verbunden", "Übertragung: verbunden", "Code ABCD-1234 bestätigen", kRed},
  };
  for (const Case& c : cases) {
    TrayInput in = paired();
    c.set(in);
    const TrayView v = trayView(in, kNow);
    EXPECT_EQ(v.game, c.game) << c.name;
    EXPECT_EQ(v.upload, c.upload) << c.name;
    EXPECT_EQ(v.account, c.account) << c.name;
    EXPECT_EQ(v.colour, c.colour) << c.name;
    EXPECT_EQ(v.tooltip, std::string("Varnhold Companion\n") + c.game + "\n" + c.upload) << c.name;
    EXPECT_NE(v.showPair, v.showLogout) << c.name;
    EXPECT_EQ(v.showPair, !in.tokenStored) << c.name;
    EXPECT_EQ(v.showNpcap, !in.npcapLoaded) << c.name;
  }
}

// A toolkit without a desktop: the item list of the base, the icon and
// tooltip as last set, message boxes collected.
class FakeToolkit : public TrayToolkit {
 public:
  Status run(const std::function<void()>& ready) override { ready(); return {}; }
  void quit() override {}
  void setIcon(Bytes ico) override { std::lock_guard lk(mu_); icon_ = std::move(ico); }
  void setTooltip(std::string text) override { std::lock_guard lk(mu_); tooltip_ = std::move(text); }
  void msgBox(const std::string& title, const std::string& text, bool warning) override {
    std::lock_guard lk(mu_);
    boxes_.push_back({title, text, warning});
    cv_.notify_all();
  }
  void click(int id) { clicked(id); }
  void askToClose() { closeRequested(); }

  struct Box {
    std::string title, text;
    bool warning;
    bool operator==(const Box&) const = default;
  };
  // Waits up to 5 s for the n-th message box.
  std::optional<Box> box(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 5s, [&] { return boxes_.size() > n; })) return std::nullopt;
    return boxes_[n];
  }
  Bytes icon() { std::lock_guard lk(mu_); return icon_; }
  std::string tooltip() { std::lock_guard lk(mu_); return tooltip_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes icon_;
  std::string tooltip_;
  std::vector<Box> boxes_;
};

// The menu over a fake toolkit and hooks that record what they were asked.
struct TrayMenuTest : ::testing::Test {
  FakeToolkit kit;
  std::mutex mu;
  TrayInput input;  // guarded by mu
  std::atomic<bool> pausedFlag{false};
  std::atomic<int> pairings{0}, exits{0}, pages{0}, reads{0};
  Status installResult, diagnoseResult;
  std::promise<void> releaseDiagnose;
  bool holdDiagnose = false;
  std::unique_ptr<TrayMenu> menu;

  TrayMenu& make() {
    TrayHooks h;
    h.read = [this] { ++reads; std::lock_guard lk(mu); TrayInput in = input; in.paused = pausedFlag; return in; };
    h.paused = [this] { return pausedFlag.load(); };
    h.setPaused = [this](bool on) { pausedFlag = on; };
    h.startPairing = [this] { ++pairings; };
    h.installNpcap = [this] { return installResult; };
    h.openPage = [this] { ++pages; };
    h.diagnose = [this, f = releaseDiagnose.get_future().share()] {
      if (holdDiagnose) f.wait();
      return diagnoseResult;
    };
    h.checkUpdate = [] { return std::string("aktuell (0.1.0)"); };
    h.logout = [this] { std::lock_guard lk(mu); input.tokenStored = false; input.deviceId = 0; };
    h.exit = [this] { ++exits; };
    h.now = [] { return kNow; };
    menu = std::make_unique<TrayMenu>(kit, h, TrayTexts{"0.1.0", "varnhold.example", "https://npcap.com"});
    return *menu;
  }
  TrayItem item(TrayMenu::Item i) { return kit.items()[size_t(menu->id(i))]; }
};

TEST_F(TrayMenuTest, BuildsTheTwelveItemsInOrder) {
  input = paired();
  pausedFlag = true;
  make().build();
  const auto items = kit.items();
  struct Want { const char *title, *tooltip; bool separator, checkbox, checked, enabled, visible; };
  const Want want[] = {
      {"Mitschnitt pausiert", "", false, false, false, false, true},
      {"Übertragung: verbunden", "", false, false, false, false, true},
      {"Konto: verbunden (Gerät 17)", "", false, false, false, false, true},
      {"", "", true, false, false, true, true},
      {"Anmelden …", "Dieses Gerät mit deinem varnhold-Konto verbinden", false, false, false, true, false},
      {"Npcap installieren …", "Ohne Npcap kann der Companion nichts mitschneiden", false, false, false, true, false},
      {"Pausieren", "Mitschnitt anhalten", false, true, true, true, true},
      {"Auf varnhold.example ansehen", "", false, false, false, true, true},
      {"Diagnose senden",
       "Zähler, Netzwerkadapter und Log an varnhold.example schicken (keine Mitschnitte)", false,
       false, false, true, true},
      {"Nach Updates suchen", "", false, false, false, true, true},
      {"Abmelden", "Gerät von diesem Konto trennen", false, false, false, true, true},
      {"", "", true, false, false, true, true},
      {"Version 0.1.0", "", false, false, false, false, true},
      {"Beenden", "", false, false, false, true, true},
  };
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].title, want[i].title) << i;
    EXPECT_EQ(items[i].tooltip, want[i].tooltip) << i;
    EXPECT_EQ(items[i].separator, want[i].separator) << i;
    EXPECT_EQ(items[i].checkbox, want[i].checkbox) << i;
    EXPECT_EQ(items[i].checked, want[i].checked) << i;
    EXPECT_EQ(items[i].enabled, want[i].enabled) << i;
    EXPECT_EQ(items[i].visible, want[i].visible) << i;
  }
  EXPECT_EQ(kit.icon(), trayIcon(kAmber));
  EXPECT_EQ(kit.tooltip(), "Varnhold Companion\nMitschnitt pausiert\nÜbertragung: verbunden");
}

TEST_F(TrayMenuTest, FreshInstallOffersPairingAndTheDriver) {
  input.uploadState = "no token";
  make().build();
  EXPECT_TRUE(item(TrayMenu::pair).visible);
  EXPECT_TRUE(item(TrayMenu::installNpcap).visible);
  EXPECT_FALSE(item(TrayMenu::logout).visible);
  EXPECT_EQ(item(TrayMenu::game).title, "Npcap fehlt – bitte installieren");
  EXPECT_EQ(kit.icon(), trayIcon(kRed));
}

TEST_F(TrayMenuTest, LogoutAndPauseTakeEffectAtOnce) {
  input = paired();
  make().build();
  EXPECT_EQ(kit.icon(), trayIcon(kGrey));

  ASSERT_TRUE(menu->handle(TrayMenu::pause));
  EXPECT_TRUE(pausedFlag);
  EXPECT_TRUE(item(TrayMenu::pause).checked);
  EXPECT_EQ(item(TrayMenu::game).title, "Mitschnitt pausiert");
  EXPECT_EQ(kit.icon(), trayIcon(kAmber));
  ASSERT_TRUE(menu->handle(TrayMenu::pause));
  EXPECT_FALSE(pausedFlag);
  EXPECT_FALSE(item(TrayMenu::pause).checked);

  ASSERT_TRUE(menu->handle(TrayMenu::logout));
  EXPECT_FALSE(item(TrayMenu::logout).visible);
  EXPECT_TRUE(item(TrayMenu::pair).visible);
  EXPECT_EQ(item(TrayMenu::account).title, "Konto: nicht angemeldet");
  EXPECT_EQ(kit.icon(), trayIcon(kRed));
  EXPECT_EQ(pairings, 0);  // logging out does not start a pairing
}

TEST_F(TrayMenuTest, ActionsShowTheirMessageBoxes) {
  installResult = fail("HTTP 404");
  diagnoseResult = fail("nicht angemeldet");
  make().build();
  using Box = FakeToolkit::Box;
  menu->handle(TrayMenu::installNpcap);
  EXPECT_EQ(kit.box(0), (Box{"Npcap",
                             "Npcap konnte nicht automatisch geladen werden: HTTP 404\n\nBitte von "
                             "https://npcap.com herunterladen und installieren.",
                             true}));
  menu->handle(TrayMenu::diagnose);
  EXPECT_EQ(kit.box(1), (Box{"Diagnose", "Senden fehlgeschlagen: nicht angemeldet", true}));
  diagnoseResult = {};
  menu->handle(TrayMenu::diagnose);
  EXPECT_EQ(kit.box(2), (Box{"Diagnose", "Danke – die Diagnose ist angekommen.", false}));
  menu->handle(TrayMenu::checkUpdate);
  EXPECT_EQ(kit.box(3), (Box{"Update", "Stand: aktuell (0.1.0)", false}));
  // A successful installer start shows nothing.
  installResult = {};
  menu->handle(TrayMenu::installNpcap);
  menu->handle(TrayMenu::checkUpdate);
  EXPECT_EQ(kit.box(4)->title, "Update");
  menu->handle(TrayMenu::openPage);
  EXPECT_EQ(pages, 1);
}

TEST_F(TrayMenuTest, LoopTicksAndEndsOnQuitWhileAnActionRuns) {
  input = paired();
  input.tokenStored = false;
  holdDiagnose = true;
  make().build();
  const int afterBuild = reads;
  std::thread loop([&] { menu->loop(20ms); });
  // Clicks on lines that cannot be clicked never reach the loop.
  kit.click(menu->id(TrayMenu::game));
  kit.click(menu->id(TrayMenu::version));
  kit.click(menu->id(TrayMenu::pair));
  kit.click(menu->id(TrayMenu::diagnose));  // blocks in its own thread
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(reads - afterBuild, 3);  // the timer keeps refreshing meanwhile
  kit.click(menu->id(TrayMenu::quit));
  loop.join();
  EXPECT_EQ(exits, 1);
  for (int i = 0; i < 100 && pairings == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pairings, 1);
  releaseDiagnose.set_value();
  EXPECT_TRUE(kit.box(0).has_value());
}

TEST_F(TrayMenuTest, TheSystemsCloseRequestEndsAsBeendenDoes) {
  make().build();
  std::thread loop([&] { menu->loop(); });
  kit.askToClose();
  loop.join();
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace companion
