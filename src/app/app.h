// The live run: the application object that owns the long-lived objects,
// start-up in its fixed order, and the operations the tray and the updater
// call (pause, logout, quit).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/protect.h"
#include "core/state.h"
#include "core/stats.h"
#include "pipeline/recorder.h"
#include "pipeline/scrub.h"
#include "service/upload.h"
#include "spool/spool.h"
#include "tray/toolkit.h"
#include "update/update.h"
#include "util/quit.h"

namespace companion {

// The options the live run reads.
struct LiveOptions {
  std::string server;
  std::filesystem::path data;  // empty: the platform's per-user place
  std::string pcap;             // UTF-8 text, or "-" for standard input
  bool realtime = false;
  bool headless = false;
  std::filesystem::path handoff;
  std::vector<std::string> args;  // the whole command line after the program name
};

class App {
 public:
  App(std::string server, std::filesystem::path dir, bool headless)
      : server(std::move(server)), dir(std::move(dir)), headless(headless) {}

  // Closes quit exactly once, also when called from two threads at once;
  // a headless run then ends the process at once.
  void exit();
  // Ends a running pairing, forgets the device token and the device number
  // and wakes the uploader; a running session goes on with the old token
  // until it ends.
  void logout();
  // Sets the pause switch and persists it; the recorder drops frames while set.
  void setPaused(bool on);

  // Runs one pairing on the calling thread (callers give it a thread of
  // its own): shows the code, stores the token and the device number, and
  // wakes the uploader. A pairing that runs already ends at once (or when
  // its poll in flight returns) without a message or a token: the newest
  // request is the one the user acts on.
  void startPairing();
  // Whether a pairing runs.
  bool pairingRunning();
  // The pairing message the tray shows in place of the account line while
  // it is not empty.
  void setPairMsg(std::string msg);
  std::string getPairMsg();

  // Set during start-up, before any thread that reads them starts; not
  // changed afterwards. The objects guard themselves.
  const std::string server;
  const std::filesystem::path dir;
  std::unique_ptr<State> state;
  std::unique_ptr<TokenStore> tokens;
  std::unique_ptr<Stats> stats;
  std::unique_ptr<Masker> mask;
  std::unique_ptr<Spool> spool;
  std::unique_ptr<Uploader> up;
  std::unique_ptr<Updater> upd;
  std::unique_ptr<Recorder> recorder;
  std::atomic<bool> paused{false};
  std::mutex pairMu;
  std::string pairMsg;  // guarded by pairMu
  // The running pairing's end signal, null when none runs; guarded by
  // pairMu. A pairing writes its message, token and device number only
  // under pairMu and while its signal is open, so nothing it does shows
  // after it was ended. Lock order: pairMu before the token store's and
  // the state's locks.
  std::shared_ptr<Quit> pairEnd;
  const bool headless;
  Quit quit;
  // The notification-area icon; null with headless. Made before any other
  // thread starts; its quit may be called from any thread.
  std::unique_ptr<TrayToolkit> tray;

 private:
  // With pairMu held and a pairing running: ends it, takes its message
  // down and logs why.
  void endPairing(std::string_view why);
};

// The service's host as the pairing box and the tray name it: that of the
// built-in base URL, whatever --server says.
std::string serviceHost();

// Runs the live run to its end; returns the process's exit status.
int runLive(const LiveOptions& opts);

}  // namespace companion
