#include "capture/installer.h"

#include <gtest/gtest.h>

namespace companion {
namespace {

TEST(NpcapLink, FirstLinkOnTheSite) {
  const std::string site = "https://npcap.example/";
  const struct {
    const char* name;
    std::string page;
    std::string link;
  } cases[] = {
      {"relative", R"(<a href="dist/npcap-1.79.exe">)", site + "dist/npcap-1.79.exe"},
      {"absolute on the site", R"(<a href='https://npcap.example/dist/npcap-1.80.1.exe'>)",
       site + "dist/npcap-1.80.1.exe"},
      {"first of several", "dist/npcap-1.2.exe dist/npcap-1.3.exe", site + "dist/npcap-1.2.exe"},
      {"another host's link is not one", R"(<a href="https://mirror.example/dist/npcap-1.79.exe">)", ""},
      {"another host's, then the site's", R"(https://mirror.example/dist/npcap-9.exe "dist/npcap-1.79.exe")",
       site + "dist/npcap-1.79.exe"},
      {"a dot in the site's name is not any character", R"(https://npcapXexample/dist/npcap-1.exe)", ""},
      {"no version", R"(<a href="dist/npcap-.exe">)", ""},
      {"no link", "<html>Npcap</html>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(npcapLink(c.page, site), c.link) << c.name;
}

}  // namespace
}  // namespace companion
