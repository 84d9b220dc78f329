// The tray menu: twelve items, three status lines, the icon's colour and
// tooltip, refreshed every 2 s and on the clicks that change them. Player
// texts are German, word for word.
//
// The menu knows nothing of the objects it shows: a refresh reads a
// TrayInput through TrayHooks::read, and every command is a hook that the
// application wires. The event loop thread performs every refresh and every
// change of items (the first refresh excepted, which runs in build); action
// threads only call hooks and show message boxes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tray/icon.h"
#include "tray/toolkit.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace companion {

// n bytes as "%d B" below 1024, "%.0f KB" below 2^20, "%.1f MB" below
// 2^30, else "%.1f GB"; halves round to the even neighbour.
std::string humanBytes(int64_t n);

// "nie" for an unset time; else the time from t to now, cut towards zero,
// as "vor %d s" below a minute, "vor %d min" below an hour, else "vor %d h".
std::string ago(std::optional<Timestamp> t, Timestamp now);

// What one refresh reads, each part through its owner's lock.
struct TrayInput {
  bool paused = false;
  bool gameActive = false;  // a game segment within the last 60 s
  bool npcapLoaded = false;
  std::string captureError;
  std::string uploadState;  // the upload session's state word; "" before its first report
  int64_t backlog = 0;
  std::optional<Timestamp> lastAckAt;  // set once an acknowledgement arrived in this run
  bool tokenStored = false;
  int64_t deviceId = 0;
  std::string pairMsg;
};

// What a refresh shows.
struct TrayView {
  std::string game, upload, account, tooltip;
  Colour colour;
  bool showPair = false, showNpcap = false, showLogout = false;
};

TrayView trayView(const TrayInput& in, Timestamp now);

// The menu's commands. Hooks that talk to the network or block run on
// threads of their own.
struct TrayHooks {
  std::function<TrayInput()> read;
  std::function<bool()> paused;
  std::function<void(bool)> setPaused;
  std::function<void()> startPairing;
  std::function<Status()> installNpcap;
  std::function<void()> openPage;  // the service's page in the browser
  std::function<Status()> diagnose;
  std::function<std::string()> checkUpdate;  // the text of the check's outcome
  std::function<void()> logout;
  std::function<void()> exit;
  std::function<Timestamp()> now = wallNow;
};

// Build-time texts of the menu.
struct TrayTexts {
  std::string version;    // "0.1.0"
  std::string host;       // the service's host name, e.g. "varnhold.example"
  std::string npcapSite;  // the capture driver's site, without a final slash
};

class TrayMenu {
 public:
  enum Item : int {
    game, upload, account, pair, installNpcap, pause, openPage, diagnose, checkUpdate, logout,
    version, quit, count
  };

  TrayMenu(TrayToolkit& kit, TrayHooks hooks, TrayTexts texts);

  // The toolkit's ready callback: builds the menu, runs one refresh, and
  // starts the event loop on a thread of its own.
  void ready();

  // The parts of ready, for driving the menu without a loop thread.
  void build();
  void refresh();
  // Handles one click; false after "Beenden".
  bool handle(Item item);
  // Waits for ticks and clicks until "Beenden"; the system's request to
  // end the program counts as "Beenden".
  void loop(std::chrono::milliseconds tick = std::chrono::seconds(2));

  // The toolkit's id of an item.
  int id(Item item) const { return ids_[item]; }

 private:
  void onThread(std::function<void()> fn);

  TrayToolkit& kit_;
  const TrayHooks hooks_;
  const TrayTexts texts_;
  int ids_[count] = {};
};

}  // namespace companion
