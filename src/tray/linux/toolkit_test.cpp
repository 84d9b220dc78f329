#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "tray/model.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

// Runs fn on the GUI thread and waits for it.
template <class F>
void onGui(F fn) {
  QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

template <class F>
bool waitFor(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void click(QPoint at, int button) {
  EXPECT_EQ(std::system(fmt::format("xdotool mousemove {} {} click {}", at.x(), at.y(), button).c_str()), 0);
}

struct Entry {
  std::string title;
  bool separator, enabled, checked;
};

// A desktop with a notification area: an X server with a tray host, as
// tests/tray_desktop_test.py provides them.
TEST(QtTrayDesktop, MenuOpensOnAClickAndBeendenEndsTheLoop) {
  if (!std::getenv("COMPANION_DESKTOP_TESTS"))
    GTEST_SKIP() << "needs a desktop, see tests/tray_desktop_test.py";
  std::unique_ptr<TrayToolkit> kit = newTrayToolkit();
  std::atomic<int> exits{0};
  std::atomic<bool> ready{false};
  TrayHooks h;
  h.read = [] {
    TrayInput in;
    in.npcapLoaded = true;
    in.tokenStored = true;
    in.deviceId = 7;
    in.uploadState = "offline";
    in.backlog = 5 << 20;
    return in;
  };
  h.paused = [] { return false; };
  h.setPaused = [](bool) {};
  h.startPairing = [] {};
  h.installNpcap = [] { return Status{}; };
  h.openPage = [] {};
  h.diagnose = [] { return Status{}; };
  h.checkUpdate = [] { return std::string(); };
  h.logout = [] {};
  h.exit = [&] {
    ++exits;
    kit->quit();
  };
  TrayMenu menu(*kit, h, TrayTexts{"0.1.0", "varnhold.example", "https://npcap.com"});

  std::vector<Entry> seen;
  std::string failure;
  std::thread driver([&] {
    // Whatever happens here, the tray ends, so that run returns.
    struct EndTray {
      TrayToolkit& kit;
      ~EndTray() { kit.quit(); }
    } end{*kit};
    if (!waitFor([&] { return ready.load(); })) return void(failure = "never ready");
    // The icon's own window, once the tray host has embedded it: a place
    // on the screen away from the origin that stays put.
    QRect icon, last;
    const bool placed = waitFor([&] {
      last = icon;
      onGui([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible() && QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys")
            icon = QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
      });
      return icon.width() > 1 && icon.topLeft() != QPoint(0, 0) && icon == last;
    });
    if (!placed) return void(failure = "no icon in the tray host");
    // A left click opens the menu too; a click lost under load is repeated.
    QMenu* open = nullptr;
    for (int attempt = 0; attempt < 5 && !open; ++attempt) {
      click(icon.center(), 1);
      for (int i = 0; i < 100 && !open; ++i) {
        std::this_thread::sleep_for(20ms);
        onGui([&] { open = qobject_cast<QMenu*>(QApplication::activePopupWidget()); });
      }
    }
    if (!open) return void(failure = "no menu after a click");
    QPoint quitAt;
    onGui([&] {
      for (QAction* a : open->actions()) {
        if (!a->isVisible()) continue;
        seen.push_back({a->text().toStdString(), a->isSeparator(), a->isEnabled(), a->isChecked()});
        if (a->text() == "Beenden") quitAt = open->mapToGlobal(open->actionGeometry(a).center());
      }
    });
    click(quitAt, 1);
    if (!waitFor([&] { return exits.load() > 0; })) failure = "Beenden did not end the loop";
  });
  const Status st = kit->run([&] {
    menu.ready();
    ready = true;
  });
  driver.join();
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_EQ(failure, "");
  EXPECT_EQ(exits, 1);
  const Entry want[] = {
      {"Spiel: nicht verbunden", false, false, false},
      {"Übertragung: offline – Daten werden gepuffert (5.0 MB)", false, false, false},
      {"Konto: verbunden (Gerät 7)", false, false, false},
      {"", true, true, false},
      {"Pausieren", false, true, false},
      {"Auf varnhold.example ansehen", false, true, false},
      {"Diagnose senden", false, true, false},
      {"Nach Updates suchen", false, true, false},
      {"Abmelden", false, true, false},
      {"", true, true, false},
      {"Version 0.1.0", false, false, false},
      {"Beenden", false, true, false},
  };
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].separator, want[i].separator) << i;
    if (want[i].separator) continue;
    EXPECT_EQ(seen[i].title, want[i].title) << i;
    EXPECT_EQ(seen[i].enabled, want[i].enabled) << i;
    EXPECT_EQ(seen[i].checked, want[i].checked) << i;
  }
}

}  // namespace
}  // namespace companion
