#include "capture/capture.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "util/log.h"

namespace companion {
namespace {

using platform::PcapLib;

constexpr auto kReadError = "Read Error";

// Status and message of a failed activation in one text. The message
// usually says more ("socket: Operation not permitted"); where it merely
// repeats the status, or the status is the generic one, it stands alone.
std::string activateError(const PcapLib& lib, pcap_t* h, int status) {
  std::string msg = lib.getErr(h);
  std::string what = lib.statusToStr ? lib.statusToStr(status) : fmt::format("status {}", status);
  if (msg.empty()) return what;
  if (status == PCAP_ERROR || msg == what) return msg;
  return fmt::format("{} ({})", what, msg);
}

bool isIPv4(const sockaddr* a) {
  if (!a) return false;
  if (a->sa_family == AF_INET) return true;
  if (a->sa_family != AF_INET6) return false;
  // sockaddr_in6: family, port, flow info, then the 16-byte address, laid
  // out alike on every platform. IPv4-mapped: ten zero bytes, FF FF, IPv4.
  const auto* addr = reinterpret_cast<const uint8_t*>(a) + 8;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr, kMapped, sizeof kMapped) == 0;
}

std::string displayName(const pcap_if_t& dev) {
  return dev.description && *dev.description ? dev.description : dev.name;
}

}  // namespace

CaptureLibrary npcapAvailable() {
  const PcapLib* lib = platform::loadPcapLib();
  if (!lib) return {};
  return {true, lib->libVersion()};
}

bool capturable(const pcap_if_t& dev) {
  if ((dev.flags & PCAP_IF_LOOPBACK) || std::strstr(dev.name, "Loopback")) return false;
  for (const pcap_addr_t* a = dev.addresses; a; a = a->next)
    if (isIPv4(a->addr)) return true;
  return false;
}

std::expected<OpenHandle, OpenError> openHandle(const PcapLib& lib, const std::string& name) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* h = lib.create(name.c_str(), err);
  if (!h) return std::unexpected(OpenError{err});
  // Failures of these settings leave the library's defaults; activation
  // tells whether the capture works.
  lib.setSnaplen(h, kCaptureSnapLen);
  lib.setPromisc(h, 0);
  lib.setTimeout(h, kCaptureTimeoutMs);
  if (lib.setImmediateMode) lib.setImmediateMode(h, 1);
  lib.setBufferSize(h, kCaptureBufferSize);
  const bool nanoRequested =
      lib.setTstampPrecision && lib.setTstampPrecision(h, PCAP_TSTAMP_PRECISION_NANO) == 0;
  // Warnings count as failures too: a capture that is not exactly as
  // configured (say, not on the device asked for) is not used.
  if (const int st = lib.activate(h); st != 0) {
    OpenError e{activateError(lib, h, st), st == PCAP_ERROR_PERM_DENIED};
    lib.close(h);
    return std::unexpected(std::move(e));
  }
  bpf_u_int32 net = 0, mask = 0;
  if (lib.lookupNet(name.c_str(), &net, &mask, err) != 0) mask = PCAP_NETMASK_UNKNOWN;
  bpf_program prog{};
  if (lib.compile(h, &prog, kCaptureFilter, 1, mask) != 0) {
    OpenError e{lib.getErr(h)};
    lib.close(h);
    return std::unexpected(std::move(e));
  }
  const int set = lib.setFilter(h, &prog);
  lib.freeCode(&prog);
  if (set != 0) {
    OpenError e{lib.getErr(h)};
    lib.close(h);
    return std::unexpected(std::move(e));
  }
  // Without the query, a request the library accepted is what it grants.
  const bool nano = lib.getTstampPrecision
                        ? lib.getTstampPrecision(h) == PCAP_TSTAMP_PRECISION_NANO
                        : nanoRequested;
  return OpenHandle{h, nano};
}

void LiveCapture::loop(std::chrono::milliseconds interval) {
  for (;;) {
    library_ = npcapAvailable();
    stats_.setCapture(captureErr_, library_.loaded, library_.version);
    if (library_.loaded) scan(*platform::loadPcapLib());
    std::this_thread::sleep_for(interval);
  }
}

void LiveCapture::scan(const PcapLib& lib) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_if_t* devs = nullptr;
  if (lib.findAllDevs(&devs, err) != 0) {
    captureErr_ = err;
    stats_.setCapture(captureErr_, library_.loaded, library_.version);
    return;
  }
  for (const pcap_if_t* d = devs; d; d = d->next) {
    if (!capturable(*d)) continue;
    const std::string name = d->name;
    {
      std::lock_guard lk(mu_);
      if (open_.contains(name)) continue;
    }
    const std::string display = displayName(*d);
    auto h = openHandle(lib, name);
    if (!h) {
      stats_.adapter(display, "Fehler: " + h.error().text);
      if (h.error().permissionDenied && !hintLogged_) {
        hintLogged_ = true;
        if (std::string hint = platform::capturePermissionHint(); !hint.empty()) logLine(hint);
      }
      continue;
    }
    {
      std::lock_guard lk(mu_);
      open_.emplace(name, h->handle);
    }
    const int linktype = lib.datalink(h->handle);
    stats_.adapter(display, "aktiv");
    logf("capture: {} ({}), link type {}", display, name, linktype);
    std::thread(&LiveCapture::read, this, std::cref(lib), name, display, *h, linktype).detach();
  }
  lib.freeAllDevs(devs);
}

size_t LiveCapture::openCount() {
  std::lock_guard lk(mu_);
  return open_.size();
}

void LiveCapture::read(const PcapLib& lib, std::string name, std::string display, OpenHandle open,
                       int linktype) {
  pcap_t* const h = open.handle;
  const bool nano = open.nanoseconds;
  Frame f;  // refilled in place: exchange hands back storage the recorder is done with
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  for (;;) {
    const int r = lib.nextEx(h, &hdr, &data);
    if (r == 0) continue;  // the read timeout passed without a packet
    if (r != 1) break;
    const auto frac = std::chrono::nanoseconds(nano ? hdr->ts.tv_usec : int64_t(hdr->ts.tv_usec) * 1000);
    f.ts = Timestamp(std::chrono::seconds(hdr->ts.tv_sec) + frac);
    f.linktype = static_cast<uint32_t>(linktype);
    const size_t n = std::min<size_t>(hdr->caplen, kCaptureSnapLen);
    f.data.assign(data, data + n);
    // Waits while the queue is full: the driver's buffer takes up the
    // slack and the driver drops what does not fit, never this reader.
    if (!out_.exchange(f)) break;
  }
  logf("capture {} stopped: {}", display, kReadError);
  stats_.adapter(display, std::string("beendet: ") + kReadError);
  if (pcap_stat ps{}; lib.stats && lib.stats(h, &ps) == 0 && ps.ps_drop > 0)
    logf("capture {}: the driver dropped {} packets", display, ps.ps_drop);
  lib.close(h);
  std::lock_guard lk(mu_);
  open_.erase(name);
}

void startCapture(Channel<Frame>& queue, Stats& stats) {
  auto* capture = new LiveCapture(queue, stats);  // lives until the process ends
  std::thread([capture] { capture->loop(); }).detach();
}

}  // namespace companion
