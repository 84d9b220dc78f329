#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/logfile.h"
#include "app/spoolsink.h"
#include "app/tray.h"
#include "build_config.h"
#include "capture/capture.h"
#include "pipeline/maskstore.h"
#include "pipeline/pcapfile.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "service/http.h"
#include "service/net.h"
#include "service/pairing.h"
#include "util/log.h"

namespace companion {
namespace {

constexpr const char kTitle[] = "Varnhold Companion";
constexpr auto kHandoffWait = std::chrono::seconds(60);

// Ends the process where every thread stands; nothing is flushed (blocks
// already spooled are uploaded after the next start).
[[noreturn]] void endProcess() { std::_Exit(0); }

}  // namespace

std::string serviceHost() {
  auto u = parseURL(kServerURL);
  return u ? u->host : std::string();
}

void App::exit() {
  if (!quit.close()) return;
  if (tray) tray->quit();  // runTray returns on the main thread
  if (headless) endProcess();
}

void App::logout() {
  {
    std::lock_guard lk(pairMu);
    // Its code would sign this machine in again right after the logout.
    if (pairEnd) endPairing("pairing: ended by logout");
    pairEnd.reset();
  }
  tokens->clear();
  state->update([](State::Fields& f) { f.deviceId = 0; });
  up->wake();
}

void App::endPairing(std::string_view why) {
  pairEnd->close();
  // What it showed is its code, or its failure to reach the service.
  pairMsg.clear();
  logf("{}", why);
}

void App::setPaused(bool on) {
  paused.store(on);
  state->update([on](State::Fields& f) { f.paused = on; });
}

void App::setPairMsg(std::string msg) {
  std::lock_guard lk(pairMu);
  pairMsg = std::move(msg);
}

bool App::pairingRunning() {
  std::lock_guard lk(pairMu);
  return pairEnd != nullptr;
}

std::string App::getPairMsg() {
  std::lock_guard lk(pairMu);
  return pairMsg;
}

void App::startPairing() {
  const auto ended = std::make_shared<Quit>();
  {
    std::lock_guard lk(pairMu);
    if (pairEnd) endPairing("pairing: ended, a new pairing starts");
    pairEnd = ended;
  }
  // On every way out: the pairing is over, unless a logout or a newer pairing
  // took over.
  struct done {
    App& app;
    const std::shared_ptr<Quit>& mine;
    ~done() {
      std::lock_guard lk(app.pairMu);
      if (app.pairEnd != mine) return;
      app.pairEnd.reset();
    }
  } lowered{*this, ended};
  // Sets the message while this pairing is still wanted; false once it was
  // ended, and the pairing then goes quietly.
  auto say = [this, &ended](std::string msg) {
    std::lock_guard lk(pairMu);
    if (ended->closed()) return false;
    pairMsg = std::move(msg);
    return true;
  };

  auto show = [this, &say](const std::string& code, const std::string& url) {
    if (!say("Code " + code + " im Browser bestätigen")) return;
    // Headless, this line is the only place where the user finds the code.
    logf("pairing: confirm code {} at {}", code, withoutUserInfo(url));
    if (headless) return;
    if (auto st = platform::openURL(url); !st) logf("pairing: browser: {}", st.error());
    // Polling goes on while the box is open.
    std::thread([text = "Im Browser hat sich " + serviceHost() +
                        " geöffnet.\n\nMelde dich dort an und bestätige das Gerät mit dem Code\n\n    " + code +
                        "\n\nDanach läuft alles automatisch."] {
      platform::msgBox("Varnhold Companion – Anmelden", text, false);
    }).detach();
  };
  PairOptions opts;
  opts.ended = ended.get();
  auto paired = pair(server, show, opts);
  // Headless there is no "Anmelden …" to click: a start that found no
  // service (an autostart before the network is up, a service that is
  // down) is tried again with the uploader's back-off until one gets an
  // answer.
  const UploadTiming backoff;
  for (auto wait = backoff.backoffFirst; headless && !paired && paired.error().kind == ErrorKind::transient;
       wait = std::min(wait * 2, backoff.backoffMax)) {
    if (!say("Anmeldung fehlgeschlagen: " + paired.error().text)) return;
    logf("pairing: {} (trying again in {} s)", paired.error(), wait.count() / 1000);
    if (ended->waitFor(wait)) return;
    paired = pair(server, show, opts);
  }
  if (!paired) {
    if (!say("Anmeldung fehlgeschlagen: " + paired.error().text)) return;
    logf("pairing: {}", paired.error());
    return;
  }
  const int64_t device = paired->deviceId;
  {
    // Under pairMu: a logout either comes first and this pairing stores
    // nothing, or comes after and forgets what it stored.
    std::lock_guard lk(pairMu);
    if (ended->closed()) return;
    if (auto st = tokens->save(paired->token); !st) {
      pairMsg = "Token nicht speicherbar: " + st.error().text;
      // Headless, the log is the only place where this shows.
      logf("pairing: token cannot be saved: {}", st.error());
      return;
    }
    state->update([device](State::Fields& f) { f.deviceId = device; });
    pairMsg.clear();
  }
  logf("paired as device {}", device);
  up->wake();
}

int runLive(const LiveOptions& opts) {
  // Before any thread allocates: a run of days keeps no freed large
  // buffers resident.
  platform::mapLargeAllocations();
  // The application object and its data directory.
  App app(opts.server, opts.data.empty() ? platform::dataDir() : opts.data, opts.headless);
  if (!app.headless) app.tray = newTrayToolkit();
  // Ctrl+C and termination requests end the run as the tray's quit does.
  platform::onTerminate([&app] { app.exit(); });
  // The data directory, private to the user. Errors show in the later
  // steps (the log stays on standard error, the spool fails).
  std::error_code ec;
  std::filesystem::create_directories(app.dir, ec);
  std::filesystem::permissions(app.dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  // The log file, from here on the place where everything is told.
  setupLog(app.dir, app.headless);
  // After an update: announces this process to the one that started it,
  // before waiting for the lock that process gives up only once it has
  // seen the file.
  if (!opts.handoff.empty()) {
    (void)platform::writeFileAtomic(opts.handoff,
                                    ByteView(reinterpret_cast<const uint8_t*>(kVersion), sizeof kVersion - 1));
  }
  // One companion per user: a second one ends here (after an update it
  // waits for the old one to let go).
  platform::InstanceLock lock =
      platform::singleInstance(opts.handoff.empty() ? std::chrono::milliseconds(0) : kHandoffWait);
  if (!lock.acquired && !lock.error.empty()) {
    logf("cannot take the single-instance lock: {}", lock.error);
    return 1;
  }
  if (!lock.acquired) {
    logf("another companion is already running");
    if (!app.headless && opts.handoff.empty())
      platform::msgBox(kTitle, "Der Companion läuft bereits (Symbol unten rechts in der Taskleiste).",
                       false);
    return 0;
  }
  // The previous program file, left behind by an update.
  if (auto exe = platform::exePath(); !exe.empty()) {
    exe += ".old";
    std::filesystem::remove(exe, ec);
  }
  // The start line: version, system and data directory.
  logf("Varnhold Companion {} on {}, data {}", kVersion, platform::osVersion(), platform::utf8Text(app.dir));
  // The persisted state, the device token, the status board and the
  // learned credentials.
  app.state = loadState(app.dir);
  app.paused.store(app.state->get().paused);
  app.tokens = std::make_unique<TokenStore>(app.dir / "token.bin");
  app.stats = std::make_unique<Stats>();
  app.mask = openMasker(app.dir / "mask.bin");
  // The spool; without it nothing could be kept, so the run ends.
  auto spool = openSpool(app.dir / "spool", 1);
  if (!spool) {
    logf("spool: {}", spool.error());
    platform::msgBox(kTitle, "Pufferverzeichnis nicht nutzbar: " + spool.error().text, true);
    return 0;
  }
  app.spool = std::move(*spool);
  // The start at logon.
  platform::ensureAutostart(platform::exePath());
  // The recorder, feeding the spool.
  app.recorder = newRecorder(
      *app.mask, *app.stats,
      [sink = std::make_shared<SpoolSink>(*app.spool, *app.stats)](ByteView block) { sink->put(block); },
      &app.paused);
  std::thread([&app] { app.recorder->run(); }).detach();
  // Frame input: a capture file, or the adapters.
  if (!opts.pcap.empty()) {
    std::thread([&app, name = opts.pcap, realtime = opts.realtime] {
      pcapInput(name, app.recorder->in(), realtime);
    }).detach();
  } else {
    startCapture(app.recorder->in(), *app.stats);
  }
  // The uploader; a rejected token starts a new pairing.
  app.up = std::make_unique<Uploader>(app.server, *app.spool, *app.state, *app.tokens, *app.stats, [&app] {
    std::thread([&app] { app.startPairing(); }).detach();
  });
  std::thread([&app] { app.up->run(); }).detach();
  // The updater; after a hand-off it gives up the lock and quits as the
  // tray's quit does.
  app.upd = std::make_unique<Updater>(
      Updater::Options{.server = app.server,
                       .fetch = [](std::string_view url, size_t max) { return fetch(url, max); },
                       .release = lock.release,
                       .quit = [&app] { app.exit(); },
                       .key = kUpdateKey,
                       .version = kVersion,
                       .args = opts.args,
                       .handoffDir = platform::handoffDir(app.dir)},
      *app.state, *app.stats);
  std::thread([&app] { app.upd->run(); }).detach();
  // An unpaired device pairs at once.
  if (app.tokens->load().empty()) std::thread([&app] { app.startPairing(); }).detach();
  // The main thread now belongs to the tray; headless, it waits to be told
  // to end.
  if (app.headless)
    app.quit.wait();
  else
    runTray(app);
  // The end: the lock is given up first, so that a successor starting
  // right now finds it free.
  lock.release();
  endProcess();
}

}  // namespace companion
