#include "app/app.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/log.h"
#include "build_config.h"
#include "platform/platform.h"

namespace companion {
namespace {

constexpr const char kTitle[] = "Varnhold Companion";
constexpr auto kHandoffWait = std::chrono::seconds(60);

// Ends the process where every thread stands; nothing is flushed (blocks
// already spooled are uploaded after the next start).
[[noreturn]] void endProcess() { std::_Exit(0); }

}  // namespace

void App::exit() {
  if (!quit.close()) return;
  // The tray, once it exists, is asked to end here.
  if (headless) endProcess();
}

void App::logout() {
  tokens->Clear();
  state->Update([](State::Fields& f) { f.DeviceID = 0; });
  up->Wake();
}

void App::setPaused(bool on) {
  paused.store(on);
  state->Update([on](State::Fields& f) { f.Paused = on; });
}

int runLive(const LiveOptions& opts) {
  // 1. The application object and its data directory.
  App app(opts.server, opts.data.empty() ? platform::dataDir() : std::filesystem::path(opts.data),
          opts.headless);
  // Ctrl+C and termination requests end the run as the tray's quit does.
  platform::onTerminate([&app] { app.exit(); });
  // 2. Errors show in the later steps (log on standard error, spool fails).
  std::error_code ec;
  std::filesystem::create_directories(app.dir, ec);
  std::filesystem::permissions(app.dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  // 3.
  setupLog(app.dir, app.headless);
  // 4. Announces this process to the one that started it, before waiting
  //    for the lock that process gives up only once it has seen the file.
  if (!opts.handoff.empty()) {
    (void)writeFileAtomic(opts.handoff,
                          ByteView(reinterpret_cast<const uint8_t*>(kVersion), sizeof kVersion - 1));
  }
  // 5.
  platform::InstanceLock lock = platform::singleInstance(
      app.dir, opts.handoff.empty() ? std::chrono::milliseconds(0) : kHandoffWait);
  if (!lock.acquired) {
    logf("another companion is already running");
    if (!app.headless && opts.handoff.empty())
      platform::msgBox(kTitle, "Der Companion läuft bereits (Symbol unten rechts in der Taskleiste).",
                       false);
    return 0;
  }
  // 6. Left behind by an update.
  if (auto exe = platform::exePath(); !exe.empty()) {
    exe += ".old";
    std::filesystem::remove(exe, ec);
  }
  // 7.
  logf("Varnhold Companion {} on {}, data {}", kVersion, platform::osVersion(), app.dir.string());
  // 8.-11.
  app.state = LoadState(app.dir);
  app.paused.store(app.state->Get().Paused);
  app.tokens = std::make_unique<TokenStore>(app.dir / "token.bin");
  app.stats = std::make_unique<Stats>();
  app.mask = Masker::NewMasker(app.dir / "mask.bin");
  // 12.
  auto spool = OpenSpool(app.dir / "spool", 1);
  if (!spool) {
    logf("spool: {}", spool.error());
    platform::msgBox(kTitle, "Pufferverzeichnis nicht nutzbar: " + spool.error().text, true);
    return 0;
  }
  app.spool = std::move(*spool);
  // 13.
  platform::ensureAutostart(platform::exePath());
  // 14. The recorder, feeding the spool.
  app.recorder = NewCompanion(
      *app.mask, *app.stats,
      [&app](Bytes block) {
        if (auto r = app.spool->Append(block); !r) app.stats->error("spool: " + r.error().text);
      },
      &app.paused);
  std::thread([&app] { app.recorder->Run(); }).detach();
  // 15. Frame input: a capture file, or the adapters.
  if (!opts.pcap.empty()) {
    std::thread([&app, name = opts.pcap, realtime = opts.realtime] {
      pcapInput(name, app.recorder->in(), realtime);
    }).detach();
  } else {
    logf("capture: live capture is not available in this build yet");
  }
  // 16. The uploader; a rejected token starts a new pairing.
  app.up = std::make_unique<Uploader>(app.server, *app.spool, *app.state, *app.tokens, *app.stats, [&app] {
    std::thread([&app] { app.startPairing(); }).detach();
  });
  std::thread([&app] { app.up->Run(); }).detach();
  // 17. The updater starts here once it exists.
  // 18. An unpaired device pairs at once.
  if (app.tokens->Load().empty()) std::thread([&app] { app.startPairing(); }).detach();
  // 19. Headless: wait to be told to end. The tray takes the main thread
  //     here once it exists; until then a run with a tray waits the same way.
  if (!app.headless) logf("tray: not available in this build yet");
  app.quit.wait();
  // 20.
  lock.release();
  endProcess();
}

}  // namespace companion
