// Live capture with the real libpcap on veth pairs, inside a network
// namespace of the test's own (unshared by the test thread, so the
// capture's threads live there too, and left again at the end). Needs
// root; skipped otherwise.
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "capture/capture.h"
#include "capturelog.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// An Ethernet frame of one TCP segment from 10.1.0.2:40000 to dstPort.
Bytes tcpFrame(uint16_t dstPort, std::string_view payload) {
  Bytes f(14 + 20 + 20);
  std::fill(f.begin(), f.begin() + 6, 0xff);
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  const size_t total = 40 + payload.size();
  ip[2] = total >> 8, ip[3] = total & 0xff;
  ip[8] = 64, ip[9] = 6;
  ip[12] = 10, ip[13] = 1, ip[14] = 0, ip[15] = 2;
  ip[16] = 10, ip[17] = 1, ip[18] = 0, ip[19] = 1;
  uint8_t* tcp = ip + 20;
  tcp[0] = 40000 >> 8, tcp[1] = 40000 & 0xff;
  tcp[2] = dstPort >> 8, tcp[3] = dstPort & 0xff;
  tcp[12] = 5 << 4, tcp[13] = 0x18;
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Sends raw frames out of one adapter: they arrive on its veth peer.
void sendFrames(const char* adapter, const std::vector<Bytes>& frames) {
  const int s = socket(AF_PACKET, SOCK_RAW, 0);
  ASSERT_GE(s, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = if_nametoindex(adapter);
  to.sll_halen = 6;
  std::fill(to.sll_addr, to.sll_addr + 6, 0xff);
  for (const Bytes& f : frames)
    ASSERT_EQ(sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(f.size()));
  close(s);
}

// Clears or restores the capabilities to capture in the calling thread's
// effective set (the permitted set keeps them, so they can come back).
void setCaptureCaps(bool on) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
  for (int cap : {CAP_NET_RAW, CAP_NET_ADMIN}) {
    if (on)
      data[0].effective |= 1u << cap;
    else
      data[0].effective &= ~(1u << cap);
  }
  ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
}

class CaptureNetns : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    if (unshare(CLONE_NEWNET) != 0) {
      close(home_);
      home_ = -1;
      GTEST_SKIP() << "cannot make a network namespace";
    }
    lib_ = platform::loadPcapLib();
    ASSERT_NE(lib_, nullptr);
    sh("ip link set lo up");
  }

  void TearDown() override {
    if (home_ < 0) return;
    // Deleting the adapters ends their readers, which use this object.
    std::system("for l in $(ip -o link show | cut -d: -f2 | cut -d@ -f1); do"
                " [ $l = lo ] || ip link del $l 2>/dev/null; done");
    for (int i = 0; i < 100 && capture_.openCount() > 0; i++) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(capture_.openCount(), 0u);
    setns(home_, CLONE_NEWNET);
    close(home_);
  }

  std::map<std::string, std::string> adapters() { return stats_.snapshot().adapters; }

  // Waits for a frame; fails after a few seconds.
  Frame next() {
    Frame f;
    EXPECT_EQ(queue_.receiveUntil(f, std::chrono::steady_clock::now() + 5s), RecvStatus::value);
    return f;
  }

  void waitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 100 && !pred(); i++) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(pred());
  }

  int home_ = -1;
  const platform::PcapLib* lib_ = nullptr;
  test::CaptureLog log_;
  Channel<Frame> queue_{4};
  Stats stats_;
  LiveCapture capture_{queue_, stats_};
};

TEST_F(CaptureNetns, OpensSuitableAdaptersAndHandsOnTheGamesFrames) {
  sh("ip link add cpa type veth peer name cpb && ip addr add 10.1.0.1/24 dev cpa"
     " && ip -6 addr add fd00::2/64 dev cpb nodad && ip link set cpa up && ip link set cpb up");
  // Down, with an IPv4 address: listed, but activation fails.
  sh("ip link add cpd type veth peer name cpe && ip addr add 10.2.0.1/24 dev cpd");
  capture_.scan(*lib_);

  EXPECT_EQ(adapters(), (std::map<std::string, std::string>{
                            {"cpa", "aktiv"}, {"cpd", "Fehler: That device is not up"}}));
  EXPECT_EQ(capture_.openCount(), 1u);
  EXPECT_TRUE(log_.has("capture: cpa (cpa), link type 1\n")) << log_.text();
  EXPECT_FALSE(log_.has("cpd")) << log_.text();

  const Bytes game = tcpFrame(48001, "game bytes"), other = tcpFrame(9999, "not the game");
  const Timestamp before = wallNow();
  sendFrames("cpb", {other, game});
  const Frame f = next();
  const Timestamp after = wallNow();
  EXPECT_EQ(f.linktype, 1u);
  EXPECT_EQ(f.data, game);
  EXPECT_GE(f.ts, before - 1ms);
  EXPECT_LE(f.ts, after + 1ms);
  EXPECT_NE(f.ts.time_since_epoch().count() % 1000, 0) << "nanosecond time stamps are granted";
  Frame none;
  EXPECT_EQ(queue_.receiveUntil(none, std::chrono::steady_clock::now() + 300ms), RecvStatus::timeout);

  // The failing adapter is tried again at the next pass.
  sh("ip link set cpd up && ip link set cpe up");
  capture_.scan(*lib_);
  EXPECT_EQ(adapters()["cpd"], "aktiv");
  EXPECT_EQ(capture_.openCount(), 2u);
}

TEST_F(CaptureNetns, AnAdapterThatDisappearsEndsItsReaderAndIsReopenedWhenBack) {
  const std::string add =
      "ip link add cpa type veth peer name cpb && ip addr add 10.1.0.1/24 dev cpa"
      " && ip link set cpa up && ip link set cpb up";
  sh(add);
  capture_.scan(*lib_);
  ASSERT_EQ(adapters()["cpa"], "aktiv");

  sh("ip link del cpa");
  waitFor([&] { return capture_.openCount() == 0; });
  EXPECT_EQ(adapters()["cpa"], "beendet: Read Error");
  EXPECT_TRUE(log_.has("capture cpa stopped: Read Error\n")) << log_.text();
  capture_.scan(*lib_);  // gone: its entry keeps the last status
  EXPECT_EQ(adapters()["cpa"], "beendet: Read Error");

  sh(add);
  capture_.scan(*lib_);
  EXPECT_EQ(adapters()["cpa"], "aktiv");
  EXPECT_EQ(capture_.openCount(), 1u);
  sendFrames("cpb", {tcpFrame(47300, "again")});
  EXPECT_EQ(next().data, tcpFrame(47300, "again"));
}

TEST_F(CaptureNetns, AReaderWaitsWhileTheQueueIsFullAndLosesNothing) {
  sh("ip link add cpa type veth peer name cpb && ip addr add 10.1.0.1/24 dev cpa"
     " && ip link set cpa up && ip link set cpb up");
  capture_.scan(*lib_);
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; i++) sent.push_back(tcpFrame(48000, "frame " + std::to_string(i)));
  sendFrames("cpb", sent);
  std::this_thread::sleep_for(300ms);  // the queue of 4 is full; the reader waits
  for (const Bytes& want : sent) ASSERT_EQ(next().data, want);
}

TEST_F(CaptureNetns, WithoutTheRightToCaptureAdaptersFailAndTheLogSaysOnceHowToGrantIt) {
  sh("ip link add cpa type veth peer name cpb && ip addr add 10.1.0.1/24 dev cpa"
     " && ip addr add 10.1.0.2/24 dev cpb && ip link set cpa up && ip link set cpb up");
  setCaptureCaps(false);
  capture_.scan(*lib_);
  capture_.scan(*lib_);
  setCaptureCaps(true);

  const std::string refused =
      "Fehler: You don't have permission to perform this capture on that device "
      "(socket: Operation not permitted)";
  EXPECT_EQ(adapters(), (std::map<std::string, std::string>{{"cpa", refused}, {"cpb", refused}}));
  EXPECT_EQ(capture_.openCount(), 0u);
  const std::string text = log_.text();
  const std::regex hint("capture: no permission to capture; grant the program the capabilities "
                        "with: sudo setcap cap_net_raw,cap_net_admin=eip \\S+\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), hint), std::sregex_iterator()), 1)
      << text;

  capture_.scan(*lib_);  // with the right back, the next pass opens them
  EXPECT_EQ(capture_.openCount(), 2u);
}

}  // namespace
}  // namespace companion
