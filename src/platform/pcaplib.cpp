#include "platform/pcaplib.h"

namespace companion::platform {
namespace {

template <class F>
bool bind(F*& slot, void* (*lookup)(void*, const char*), void* module, const char* name,
          bool optional = false) {
  slot = reinterpret_cast<F*>(lookup(module, name));
  return slot || optional;
}

}  // namespace

bool resolvePcapLib(PcapLib& l, void* (*lookup)(void*, const char*), void* m) {
  constexpr bool kOptional = true;
  // Every lookup runs, so that an incomplete library leaves no stale slot.
  bool ok = true;
  ok &= bind(l.libVersion, lookup, m, "pcap_lib_version");
  ok &= bind(l.findAllDevs, lookup, m, "pcap_findalldevs");
  ok &= bind(l.freeAllDevs, lookup, m, "pcap_freealldevs");
  ok &= bind(l.create, lookup, m, "pcap_create");
  ok &= bind(l.setSnaplen, lookup, m, "pcap_set_snaplen");
  ok &= bind(l.setPromisc, lookup, m, "pcap_set_promisc");
  ok &= bind(l.setTimeout, lookup, m, "pcap_set_timeout");
  ok &= bind(l.setImmediateMode, lookup, m, "pcap_set_immediate_mode", kOptional);
  ok &= bind(l.setBufferSize, lookup, m, "pcap_set_buffer_size");
  ok &= bind(l.setTstampPrecision, lookup, m, "pcap_set_tstamp_precision", kOptional);
  ok &= bind(l.activate, lookup, m, "pcap_activate");
  ok &= bind(l.getTstampPrecision, lookup, m, "pcap_get_tstamp_precision", kOptional);
  ok &= bind(l.lookupNet, lookup, m, "pcap_lookupnet");
  ok &= bind(l.compile, lookup, m, "pcap_compile");
  ok &= bind(l.setFilter, lookup, m, "pcap_setfilter");
  ok &= bind(l.freeCode, lookup, m, "pcap_freecode");
  ok &= bind(l.datalink, lookup, m, "pcap_datalink");
  ok &= bind(l.nextEx, lookup, m, "pcap_next_ex");
  ok &= bind(l.getErr, lookup, m, "pcap_geterr");
  ok &= bind(l.close, lookup, m, "pcap_close");
  ok &= bind(l.statusToStr, lookup, m, "pcap_statustostr", kOptional);
  ok &= bind(l.stats, lookup, m, "pcap_stats", kOptional);
  return ok;
}

}  // namespace companion::platform
