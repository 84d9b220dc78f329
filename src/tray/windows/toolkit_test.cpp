#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/windows/utf16.h"
#include "tray/model.h"
#include "tray/windows/notify.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

TEST(WinTrayTest, TooltipFitsTheNotificationArea) {
  const std::wstring clef = L"\U0001D11E";  // one character, two UTF-16 units
  struct Case { std::wstring in; size_t want; };
  const Case cases[] = {
      {std::wstring(127, L'a'), 127},
      {std::wstring(300, L'a'), 127},
      {std::wstring(126, L'a') + clef, 126},         // the pair would straddle the limit
      {std::wstring(125, L'a') + clef + L"b", 127},  // the pair fits whole
  };
  for (const Case& c : cases) EXPECT_EQ(cutTooltip(c.in), c.in.substr(0, c.want)) << c.in.size();
}

// Polls cond every 20 ms for up to 10 s.
template <class F>
bool waitFor(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Ends the tray when a test's driver is done, whatever happened, so that
// run returns.
struct EndTray {
  TrayToolkit& kit;
  ~EndTray() { kit.quit(); }
};

// One entry of an open popup menu.
struct Entry {
  std::string title;
  bool separator, grayed, checked;
};

std::vector<Entry> readMenu(HMENU menu) {
  std::vector<Entry> out;
  for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    mi.dwTypeData = text;
    mi.cch = UINT(std::size(text));
    GetMenuItemInfoW(menu, UINT(i), TRUE, &mi);
    out.push_back({platform::fromWide(text), (mi.fType & MFT_SEPARATOR) != 0,
                   (mi.fState & MFS_GRAYED) != 0, (mi.fState & MFS_CHECKED) != 0});
  }
  return out;
}

// The real notification area of a (virtual) desktop: run under Wine with
// "explorer /desktop=…", as tests/tray_desktop_test.py does.
struct WinTrayDesktop : ::testing::Test {
  std::unique_ptr<TrayToolkit> kit = newTrayToolkit();
  std::atomic<int> exits{0};
  std::atomic<bool> paused{true};
  std::unique_ptr<TrayMenu> menu;

  void SetUp() override {
    if (!std::getenv("COMPANION_DESKTOP_TESTS"))
      GTEST_SKIP() << "needs a desktop, see tests/tray_desktop_test.py";
    TrayHooks h;
    h.read = [this] {
      TrayInput in;
      in.paused = paused;
      in.uploadState = "no token";
      return in;
    };
    h.paused = [this] { return paused.load(); };
    h.setPaused = [this](bool on) { paused = on; };
    h.startPairing = [] {};
    h.installNpcap = [] { return Status{}; };
    h.openPage = [] {};
    h.diagnose = [] { return Status{}; };
    h.checkUpdate = [] { return std::string(); };
    h.logout = [] {};
    h.exit = [this] {
      ++exits;
      kit->quit();
    };
    menu = std::make_unique<TrayMenu>(*kit, h, TrayTexts{"0.1.0", "varnhold.example", "https://npcap.com"});
  }

  static HWND window() { return FindWindowW(kTrayWindowClass, L"Varnhold Companion"); }
  static bool iconExists(HWND w) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = kTrayIconId;
    return Shell_NotifyIconW(NIM_MODIFY, &nid);
  }
};

TEST_F(WinTrayDesktop, MenuShowsTheItemsAndBeendenEndsTheLoop) {
  std::vector<Entry> seen;
  bool added = false;
  std::thread driver([&] {
    EndTray end{*kit};
    HWND w = nullptr;
    if (!waitFor([&] { return (w = window()) != nullptr; })) return;
    added = waitFor([&] { return iconExists(w); });
    std::this_thread::sleep_for(300ms);  // the first refresh has run
    // A right click on the icon opens the menu.
    PostMessageW(w, kTrayCallback, kTrayIconId, WM_RBUTTONUP);
    HWND popup = nullptr;
    if (!waitFor([&] { return (popup = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(popup); }))
      return;
    seen = readMenu(reinterpret_cast<HMENU>(SendMessageW(popup, 0x01E1 /* MN_GETHMENU */, 0, 0)));
    // Up from no selection selects the last entry, "Beenden"; Enter chooses it.
    PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
    waitFor([&] { return exits.load() > 0; });
  });
  const Status st = kit->run([&] { menu->ready(); });
  driver.join();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(added);
  EXPECT_EQ(exits, 1);
  // Hidden items are left out; check mark and grey lines as the model says.
  const Entry want[] = {
      {"Npcap fehlt – bitte installieren", false, true, false},
      {"Übertragung: nicht angemeldet", false, true, false},
      {"Konto: nicht angemeldet", false, true, false},
      {"", true, false, false},
      {"Anmelden …", false, false, false},
      {"Npcap installieren …", false, false, false},
      {"Pausieren", false, false, true},
      {"Auf varnhold.example ansehen", false, false, false},
      {"Diagnose senden", false, false, false},
      {"Nach Updates suchen", false, false, false},
      {"", true, false, false},
      {"Version 0.1.0", false, true, false},
      {"Beenden", false, false, false},
  };
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].separator, want[i].separator) << i;
    if (want[i].separator) continue;  // separators count as disabled
    EXPECT_EQ(seen[i].title, want[i].title) << i;
    EXPECT_EQ(seen[i].grayed, want[i].grayed) << i;
    EXPECT_EQ(seen[i].checked, want[i].checked) << i;
  }
}

// A polite request to end (taskkill without /f), and the end of the session
// at log-off or shutdown: both end the program as "Beenden" does.
struct WinTrayDesktopClose : WinTrayDesktop, ::testing::WithParamInterface<std::pair<UINT, WPARAM>> {};

TEST_P(WinTrayDesktopClose, EndsAsBeendenAndRemovesTheIcon) {
  const auto [message, wparam] = GetParam();
  HWND w = nullptr;
  bool added = false, afterRestart = false;
  std::thread driver([&] {
    EndTray end{*kit};
    if (!waitFor([&] { return (w = window()) != nullptr; })) return;
    added = waitFor([&] { return iconExists(w); });
    // What Explorer broadcasts when it restarts: the icon is added again.
    SendMessageW(w, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    afterRestart = iconExists(w);
    PostMessageW(w, message, wparam, 0);
    waitFor([&] { return exits.load() > 0; });
  });
  const Status st = kit->run([&] { menu->ready(); });
  driver.join();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(added);
  EXPECT_TRUE(afterRestart);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(iconExists(w));
}

INSTANTIATE_TEST_SUITE_P(Messages, WinTrayDesktopClose,
                         ::testing::Values(std::pair<UINT, WPARAM>{WM_CLOSE, 0},
                                           std::pair<UINT, WPARAM>{WM_ENDSESSION, TRUE}));

}  // namespace
}  // namespace companion
