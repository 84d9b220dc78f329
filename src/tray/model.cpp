#include "tray/model.h"

#include <thread>

#include <fmt/format.h>

namespace companion {
namespace {

// n / unit with `decimals` decimals (0 or 1), rounded to the nearest value,
// an exact half to the even neighbour. Integer arithmetic, so every
// platform prints the same digits.
std::string scaled(int64_t n, int64_t unit, int decimals) {
  const unsigned __int128 scale = decimals ? 10 : 1;
  const unsigned __int128 num = (unsigned __int128)(uint64_t)n * scale;
  unsigned __int128 q = num / (uint64_t)unit;
  const unsigned __int128 twiceRem = (num % (uint64_t)unit) * 2;
  if (twiceRem > (uint64_t)unit || (twiceRem == (uint64_t)unit && q % 2 == 1)) ++q;
  const auto whole = uint64_t(q / scale);
  if (!decimals) return fmt::format("{}", whole);
  return fmt::format("{}.{}", whole, uint64_t(q % scale));
}

constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

std::string gameLine(const TrayInput& in) {
  if (!in.npcapLoaded && in.captureError.empty()) return "Npcap fehlt – bitte installieren";
  if (in.paused) return "Mitschnitt pausiert";
  if (in.gameActive) return "Spiel: verbunden – wird mitgeschnitten";
  return "Spiel: nicht verbunden";
}

std::string uploadLine(const TrayInput& in, Timestamp now) {
  const std::string& s = in.uploadState;
  if (s == "no token") return "Übertragung: nicht angemeldet";
  if (s == "connecting") return "Übertragung: verbinde …";
  if (s == "not allowed") return "Übertragung: Konto noch nicht freigeschaltet";
  if (s == "connected") {
    std::string line = "Übertragung: verbunden";
    if (in.backlog > 0) line += ", " + humanBytes(in.backlog) + " ausstehend";
    if (in.lastAckAt) line += " (zuletzt " + ago(in.lastAckAt, now) + ")";
    return line;
  }
  std::string line = "Übertragung: offline – Daten werden gepuffert";
  if (in.backlog > 0) line += " (" + humanBytes(in.backlog) + ")";
  return line;
}

std::string accountLine(const TrayInput& in) {
  if (!in.pairMsg.empty()) return in.pairMsg;
  if (in.tokenStored) return fmt::format("Konto: verbunden (Gerät {})", in.deviceId);
  return "Konto: nicht angemeldet";
}

Colour iconColour(const TrayInput& in) {
  if (!in.npcapLoaded || !in.tokenStored || in.uploadState == "not allowed") return kRed;
  if (in.paused) return kAmber;
  if (in.gameActive) return in.uploadState == "connected" ? kGreen : kAmber;
  return kGrey;
}

}  // namespace

std::string humanBytes(int64_t n) {
  if (n >= kGiB) return scaled(n, kGiB, 1) + " GB";
  if (n >= kMiB) return scaled(n, kMiB, 1) + " MB";
  if (n < kKiB) return fmt::format("{} B", n);
  return scaled(n, kKiB, 0) + " KB";
}

std::string ago(std::optional<Timestamp> t, Timestamp now) {
  if (!t) return "nie";
  using namespace std::chrono;
  // A clock set back shows as just now rather than as a negative age.
  const auto d = std::max(now - *t, Timestamp::duration::zero());
  if (d < 60s) return fmt::format("vor {} s", duration_cast<seconds>(d).count());
  if (d >= 3600s) return fmt::format("vor {} h", duration_cast<hours>(d).count());
  return fmt::format("vor {} min", duration_cast<minutes>(d).count());
}

TrayView trayView(const TrayInput& in, Timestamp now) {
  TrayView v;
  v.game = gameLine(in);
  v.upload = uploadLine(in, now);
  v.account = accountLine(in);
  v.tooltip = "Varnhold Companion\n" + v.game + "\n" + v.upload;
  v.colour = iconColour(in);
  v.showPair = !in.tokenStored;
  v.showLogout = in.tokenStored;
  v.showNpcap = !in.npcapLoaded;
  return v;
}

TrayMenu::TrayMenu(TrayToolkit& kit, TrayHooks hooks, TrayTexts texts)
    : kit_(kit), hooks_(std::move(hooks)), texts_(std::move(texts)) {}

void TrayMenu::build() {
  kit_.setIcon(trayIcon(kGrey));
  kit_.setTooltip("Varnhold Companion");
  ids_[game] = kit_.addItem("Spiel: –", "");
  ids_[upload] = kit_.addItem("Übertragung: –", "");
  ids_[account] = kit_.addItem("Konto: –", "");
  for (Item it : {game, upload, account}) kit_.disable(ids_[it]);
  kit_.addSeparator();
  ids_[pair] = kit_.addItem("Anmelden …", "Dieses Gerät mit deinem varnhold-Konto verbinden");
  ids_[installNpcap] =
      kit_.addItem("Npcap installieren …", "Ohne Npcap kann der Companion nichts mitschneiden");
  ids_[pause] = kit_.addItem("Pausieren", "Mitschnitt anhalten", true, hooks_.paused());
  ids_[openPage] = kit_.addItem("Auf " + texts_.host + " ansehen", "");
  ids_[diagnose] = kit_.addItem(
      "Diagnose senden",
      "Zähler, Netzwerkadapter und Log an " + texts_.host + " schicken (keine Mitschnitte)");
  ids_[checkUpdate] = kit_.addItem("Nach Updates suchen", "");
  ids_[logout] = kit_.addItem("Abmelden", "Gerät von diesem Konto trennen");
  kit_.addSeparator();
  ids_[version] = kit_.addItem("Version " + texts_.version, "");
  kit_.disable(ids_[version]);
  ids_[quit] = kit_.addItem("Beenden", "");
  refresh();
}

void TrayMenu::refresh() {
  // The input is gathered under its owners' locks; none is held below.
  const TrayView v = trayView(hooks_.read(), hooks_.now());
  kit_.setTitle(ids_[game], v.game);
  kit_.setTitle(ids_[upload], v.upload);
  kit_.setTitle(ids_[account], v.account);
  kit_.setVisible(ids_[pair], v.showPair);
  kit_.setVisible(ids_[logout], v.showLogout);
  kit_.setVisible(ids_[installNpcap], v.showNpcap);
  kit_.setIcon(trayIcon(v.colour));
  kit_.setTooltip(v.tooltip);
}

void TrayMenu::onThread(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

bool TrayMenu::handle(Item item) {
  switch (item) {
    case pair:
      onThread(hooks_.startPairing);
      break;
    case installNpcap:
      onThread([this] {
        if (auto st = hooks_.installNpcap(); !st)
          kit_.msgBox("Npcap",
                      "Npcap konnte nicht automatisch geladen werden: " + st.error().text +
                          "\n\nBitte von " + texts_.npcapSite + " herunterladen und installieren.",
                      true);
      });
      break;
    case pause: {
      const bool on = !hooks_.paused();
      hooks_.setPaused(on);
      kit_.setChecked(ids_[pause], on);
      refresh();
      break;
    }
    case openPage:
      hooks_.openPage();
      break;
    case diagnose:
      onThread([this] {
        if (auto st = hooks_.diagnose(); !st)
          kit_.msgBox("Diagnose", "Senden fehlgeschlagen: " + st.error().text, true);
        else
          kit_.msgBox("Diagnose", "Danke – die Diagnose ist angekommen.", false);
      });
      break;
    case checkUpdate:
      onThread([this] { kit_.msgBox("Update", "Stand: " + hooks_.checkUpdate(), false); });
      break;
    case logout:
      hooks_.logout();
      refresh();
      break;
    case quit:
      hooks_.exit();
      return false;
    default:  // the status lines and the version cannot be clicked
      break;
  }
  return true;
}

void TrayMenu::loop(std::chrono::milliseconds tick) {
  auto next = std::chrono::steady_clock::now() + tick;
  for (;;) {
    int clicked = -1;
    const RecvStatus st = kit_.clicks().receiveUntil(clicked, next);
    if (st == RecvStatus::closed) return;
    if (st == RecvStatus::timeout) {
      refresh();
      // A periodic timer: late ticks are not made up for.
      next += tick;
      if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + tick;
      continue;
    }
    if (clicked == TrayToolkit::kCloseRequest) clicked = ids_[quit];
    for (int i = 0; i < count; ++i)
      if (ids_[i] == clicked && !handle(Item(i))) return;
  }
}

void TrayMenu::ready() {
  build();
  onThread([this] { loop(); });
}

}  // namespace companion
