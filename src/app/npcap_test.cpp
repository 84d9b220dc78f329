#include "app/npcap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <sodium.h>

#include "platform/installer.h"
#include "refservice.h"
#include "service/http.h"
#include "testutil.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The whole installation against the reference service, with the service
// link's requests.

// Serves the driver's page and installer from the reference service and
// records what the platform steps are asked to do.
class InstallerService : public test::ServiceTest {
 protected:
  std::string site() const { return svc().url + "/npcap/"; }
  void serve(const std::string& path, const json& answer) {
    json a = answer;
    a["path"] = path;
    svc().control("answers", a);
  }
  void servePage(const std::string& html) { serve("/npcap/", {{"body", html}, {"content_type", "text/html"}}); }
  void serveProgram(const std::string& path, const Bytes& program) {
    std::string b64(sodium_base64_ENCODED_LEN(program.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), program.data(), program.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.find('\0'));
    serve(path, {{"body_b64", b64}});
  }
  json requestsTo(const std::string& path) const {
    json out = json::array();
    for (const json& r : svc().control("requests"))
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  Status install() {
    platform::InstallerSteps steps{dir_.path(),
                                   [this](const fs::path& f) -> Status {
                                     verified_.push_back(f);
                                     if (verifyError_.empty()) return {};
                                     return fail(verifyError_);
                                   },
                                   [this](const fs::path& f) -> Status {
                                     started_.push_back(f);
                                     return {};
                                   },
                                   [this](std::string_view url) -> Status {
                                     opened_.emplace_back(url);
                                     return {};
                                   }};
    return installNpcapFrom(site(), installerRequests(), steps);
  }

  test::TempDir dir_;
  std::string verifyError_;
  std::vector<fs::path> verified_, started_;
  std::vector<std::string> opened_;
};

const Bytes kProgram = {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 'p', 'r', 'o', 'g'};

TEST_F(InstallerService, RelativeLinkDownloadedCheckedAndStarted) {
  servePage(R"(<p><a href="https://mirror.example/dist/npcap-0.1.exe">x</a> <a href="dist/npcap-1.79.exe">)");
  serveProgram("/npcap/dist/npcap-1.79.exe", kProgram);
  auto st = install();
  ASSERT_TRUE(st) << st.error().text;
  const fs::path file = dir_ / "npcap-1.79.exe";
  EXPECT_EQ(test::readFile(file), kProgram);
  EXPECT_EQ(verified_, std::vector<fs::path>{file});
  EXPECT_EQ(started_, std::vector<fs::path>{file});
  EXPECT_TRUE(opened_.empty());

  const json page = requestsTo("/npcap/"), download = requestsTo("/npcap/dist/npcap-1.79.exe");
  ASSERT_EQ(page.size(), 1u);
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(page[0]["headers"]["Cache-Control"], "no-cache");
  EXPECT_EQ(page[0]["headers"]["User-Agent"], userAgent());
  EXPECT_FALSE(download[0]["headers"].contains("Cache-Control"));
  EXPECT_FALSE(download[0]["headers"].contains("Authorization"));
  EXPECT_EQ(download[0]["headers"]["User-Agent"], userAgent());
}

TEST_F(InstallerService, AbsoluteLinkOnTheSiteIsUsedAsItIs) {
  servePage(R"(<a href=")" + site() + R"(dist/npcap-2.0.exe">)");
  serveProgram("/npcap/dist/npcap-2.0.exe", kProgram);
  ASSERT_TRUE(install());
  EXPECT_EQ(started_, std::vector<fs::path>{dir_ / "npcap-2.0.exe"});
}

TEST_F(InstallerService, FailuresStartNothing) {
  const struct {
    const char* name;
    std::string page;        // empty: the page is not served (404)
    json download;           // null: not served (404)
    std::string verifyError;
    std::string error;       // {site} stands for the site's address
    bool opened, verified;
  } cases[] = {
      {"no page", "", nullptr, "", "{site}: HTTP 404", false, false},
      {"no link on the site", R"(<a href="https://mirror.example/dist/npcap-1.79.exe">)", nullptr, "",
       "Download-Link nicht gefunden, Seite geöffnet", true, false},
      {"link beyond the page's first 2 MiB", std::string(kNpcapPageLimit - 4, ' ') + "dist/npcap-1.79.exe",
       nullptr, "", "Download-Link nicht gefunden, Seite geöffnet", true, false},
      {"download refused", R"(dist/npcap-1.79.exe)", {{"status", 403}, {"body", "no"}}, "",
       "npcap download: HTTP 403", false, false},
      {"download missing", R"(dist/npcap-1.79.exe)", nullptr, "", "npcap download: HTTP 404", false, false},
      {"signature refused", R"(dist/npcap-1.79.exe)", {{"body", "MZ unsigned"}}, "no signature",
       "no signature", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc().control("reset");
    verified_.clear();
    started_.clear();
    opened_.clear();
    verifyError_ = c.verifyError;
    if (!c.page.empty()) servePage(c.page);
    if (!c.download.is_null()) serve("/npcap/dist/npcap-1.79.exe", c.download);
    auto st = install();
    ASSERT_FALSE(st);
    std::string want = c.error;
    if (auto at = want.find("{site}"); at != std::string::npos) want.replace(at, 6, site());
    EXPECT_EQ(st.error().text, want);
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(opened_, c.opened ? std::vector<std::string>{site() + "#download"} : std::vector<std::string>{});
    EXPECT_EQ(verified_.size(), c.verified ? 1u : 0u);
  }
  // The refused download stays where it was written.
  EXPECT_EQ(test::readFile(dir_ / "npcap-1.79.exe"), Bytes({'M', 'Z', ' ', 'u', 'n', 's', 'i', 'g', 'n', 'e', 'd'}));
}

TEST_F(InstallerService, DownloadCutAtItsLimitIsStillStarted) {
  servePage("dist/npcap-3.0.exe");
  serve("/npcap/dist/npcap-3.0.exe", {{"size", kNpcapDownloadLimit + 4096}, {"fill", "z"}});
  ASSERT_TRUE(install());
  EXPECT_EQ(fs::file_size(dir_ / "npcap-3.0.exe"), kNpcapDownloadLimit);
  EXPECT_EQ(started_.size(), 1u);
}

// ---- with the platform's own steps ----

TEST_F(InstallerService, PlatformStepsStartOnlyASignedInstaller) {
  auto steps = platform::installerSteps();
  if (!steps) {
    // No download where the distribution provides the library: the
    // action names the package, asks nothing of the network, opens nothing.
    EXPECT_THAT(steps.error().text, ::testing::HasSubstr("libpcap0.8"));
    auto st = installNpcap();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, steps.error().text);
    EXPECT_TRUE(svc().control("requests").empty());
    return;
  }
#ifdef COMPANION_MARK_PROGRAM
  steps->dir = dir_.path();  // instead of the user's temporary directory
  steps->openPage = [](std::string_view) -> Status { return fail("no browser in this test"); };
  const auto program = [](const char* path) { return test::readFile(path); };

  servePage("dist/npcap-1.0.exe");
  serveProgram("/npcap/dist/npcap-1.0.exe", program(COMPANION_MARK_PROGRAM));
  auto refused = installNpcapFrom(site(), installerRequests(), *steps);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, ::testing::StartsWith("npcap-1.0.exe: "));
  EXPECT_TRUE(fs::exists(dir_ / "npcap-1.0.exe"));

  svc().control("reset");
  servePage("dist/npcap-2.0.exe");
  serveProgram("/npcap/dist/npcap-2.0.exe", program(COMPANION_MARK_PROGRAM_SIGNED));
  auto started = installNpcapFrom(site(), installerRequests(), *steps);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_TRUE(test::fileAppears(dir_ / "npcap-2.0.exe.ran", std::chrono::seconds(30)));
  // By now a start of the unsigned one would have left its mark too.
  EXPECT_FALSE(fs::exists(dir_ / "npcap-1.0.exe.ran"));
#else
  FAIL() << "the build provides no program to serve";
#endif
}

}  // namespace
}  // namespace companion
