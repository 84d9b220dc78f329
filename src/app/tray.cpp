#include "app/tray.h"

#include <chrono>
#include <string_view>

#include "app/app.h"
#include "app/diagnose.h"
#include "app/npcap.h"
#include "build_config.h"
#include "platform/desktop.h"
#include "util/log.h"

namespace companion {

namespace {

// The capture driver's site without its final slash, as the menu names it.
std::string npcapSite() {
  std::string_view site = kNpcapURL;
  if (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site);
}

// What one refresh of the menu shows, read through the owners' locks.
TrayInput trayInput(App& app) {
  TrayInput in;
  const StatsSnapshot s = app.stats->snapshot();
  in.gameActive = app.stats->gameActive(std::chrono::seconds(60));
  in.paused = app.paused.load();
  in.npcapLoaded = s.npcapLoaded;
  in.captureError = s.captureError;
  in.uploadState = s.upload.state;
  in.backlog = s.upload.backlog;
  in.lastAckAt = s.upload.lastAckAt;
  in.tokenStored = !app.tokens->load().empty();
  in.deviceId = app.state->get().deviceId;
  in.pairMsg = app.getPairMsg();
  return in;
}

}  // namespace

void runTray(App& app) {
  TrayHooks h;
  h.read = [&app] { return trayInput(app); };
  h.paused = [&app] { return app.paused.load(); };
  h.setPaused = [&app](bool on) { app.setPaused(on); };
  h.startPairing = [&app] { app.startPairing(); };
  h.installNpcap = installNpcap;
  h.openPage = [&app] { (void)platform::openURL(app.server + "/companion"); };
  h.diagnose = [&app] { return diagnose(app); };
  h.checkUpdate = [&app] { return app.upd->check(); };
  h.logout = [&app] { app.logout(); };
  h.exit = [&app] { app.exit(); };
  // Lives until the process ends, as its event loop thread does.
  auto* menu = new TrayMenu(*app.tray, std::move(h), TrayTexts{kVersion, serviceHost(), npcapSite()});
  if (auto st = app.tray->run([menu] { menu->ready(); }); !st) {
    logf("tray: {}; recording goes on without an icon", st.error());
    app.quit.wait();
  }
}

}  // namespace companion
