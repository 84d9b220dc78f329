// The adapter rules and the capture library's function table. The real
// library is used where the machine has it: libpcap on Linux, Wine's
// builtin wpcap.dll under Wine (which lacks pcap_set_immediate_mode).
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace companion {
namespace {

// One adapter as the library lists it, with addresses of the given kinds.
struct FakeDev {
  enum Kind { v4, v6, mapped, nullAddr };
  FakeDev(const char* name, bpf_u_int32 flags, std::vector<Kind> kinds)
      : name_(name), addrs_(kinds.size()), store_(kinds.size()) {
    for (size_t i = 0; i < kinds.size(); i++) {
      auto* raw = reinterpret_cast<uint8_t*>(&store_[i]);
      switch (kinds[i]) {
        case v4:
          store_[i].ss_family = AF_INET;
          raw[4] = 192, raw[5] = 168, raw[6] = 1, raw[7] = 2;
          break;
        case v6:
          store_[i].ss_family = AF_INET6;
          raw[8] = 0xfd, raw[23] = 1;
          break;
        case mapped:
          store_[i].ss_family = AF_INET6;
          raw[18] = raw[19] = 0xff, raw[20] = 10, raw[23] = 7;
          break;
        case nullAddr:
          break;
      }
      addrs_[i].addr = kinds[i] == nullAddr ? nullptr : reinterpret_cast<sockaddr*>(&store_[i]);
      addrs_[i].next = i + 1 < kinds.size() ? &addrs_[i + 1] : nullptr;
    }
    dev_.name = name_.data();
    dev_.flags = flags;
    dev_.addresses = addrs_.empty() ? nullptr : addrs_.data();
  }
  const pcap_if_t& dev() const { return dev_; }

 private:
  std::string name_;
  std::vector<pcap_addr_t> addrs_;
  std::vector<sockaddr_storage> store_;
  pcap_if_t dev_{};
};

TEST(Capture, OpensOnlyAdaptersWithIPv4ThatAreNoLoopback) {
  using K = FakeDev::Kind;
  const struct {
    const char* name;
    bpf_u_int32 flags;
    std::vector<K> addrs;
    bool open;
  } cases[] = {
      {"eth0", 0, {K::v4}, true},
      {"eth0", PCAP_IF_UP, {K::v6, K::v4}, true},
      {"wg0", 0, {K::mapped}, true},
      {"eth1", 0, {K::v6}, false},
      {"eth2", 0, {}, false},
      {"eth3", 0, {K::nullAddr, K::v4}, true},
      {"eth4", 0, {K::nullAddr}, false},
      {"lo", PCAP_IF_LOOPBACK, {K::v4}, false},
      {"\\Device\\NPF_Loopback", 0, {K::v4}, false},
      {"\\Device\\NPF_loopback", 0, {K::v4}, true},  // the name rule is case-sensitive
  };
  for (const auto& c : cases) {
    FakeDev d(c.name, c.flags, c.addrs);
    EXPECT_EQ(capturable(d.dev()), c.open) << c.name << " with " << c.addrs.size() << " addresses";
  }
}

// Resolves against a module where every function exists except the hidden ones.
std::set<std::string>* hidden;
void* lookupExcept(void*, const char* name) {
  static char anything;
  return hidden->contains(name) ? nullptr : &anything;
}

TEST(Capture, OptionalFunctionsMayBeMissingTheOthersNot) {
  const struct {
    std::set<std::string> missing;
    bool loads;
  } cases[] = {
      {{}, true},
      {{"pcap_set_immediate_mode", "pcap_set_tstamp_precision", "pcap_get_tstamp_precision",
        "pcap_statustostr", "pcap_stats"},
       true},
      {{"pcap_activate"}, false},
      {{"pcap_lib_version"}, false},
      {{"pcap_close", "pcap_set_immediate_mode"}, false},
  };
  for (const auto& c : cases) {
    std::set<std::string> h = c.missing;
    hidden = &h;
    platform::PcapLib lib{};
    EXPECT_EQ(platform::resolvePcapLib(lib, lookupExcept, nullptr), c.loads) << *c.missing.begin();
    if (c.loads) {
      EXPECT_NE(lib.nextEx, nullptr);
      EXPECT_EQ(lib.setImmediateMode == nullptr, h.contains("pcap_set_immediate_mode"));
    }
  }
  hidden = nullptr;
}

TEST(Capture, LoadsTheInstalledLibraryOnce) {
  const CaptureLibrary state = npcapAvailable();
  ASSERT_TRUE(state.loaded) << "the test machine has the capture library";
  EXPECT_NE(state.version.find("libpcap"), std::string::npos) << state.version;
  const platform::PcapLib* lib = platform::loadPcapLib();
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(platform::loadPcapLib(), lib);
  EXPECT_NE(lib->activate, nullptr);
}

TEST(Capture, AnAdapterThatDoesNotExistFailsWithTheLibrarysText) {
  const platform::PcapLib* lib = platform::loadPcapLib();
  ASSERT_NE(lib, nullptr);
  auto h = openHandle(*lib, "companion-no-such-adapter");
  ASSERT_FALSE(h);
  EXPECT_FALSE(h.error().text.empty());
}

}  // namespace
}  // namespace companion
