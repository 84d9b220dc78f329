// The reference service (tools/refservice) for tests that talk to the
// service over real sockets on 127.0.0.1.
//
// A test process uses one service. It is the one named by the variable
// COMPANION_REFSERVICE (with COMPANION_REFSERVICE_TLS, _PROXY and _CA), as
// `refservice.py --run COMMAND` sets them; else, on Linux, the process
// starts its own with /usr/bin/python3. Under Wine a Windows test binary
// cannot start the Linux service, so its suites that need one are run by
// tools/refservice/test_refservice.py under `--run`, and skip otherwise.
// Name such suites "...Service" so that run finds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/http.h"
#include "service/net.h"

namespace companion::test {

struct RefService {
  std::string url;       // http://127.0.0.1:PORT
  std::string tlsURL;    // https://127.0.0.1:PORT, certified by the test CA
  std::string proxyURL;  // a proxy that takes every host it is asked for to this machine
  std::string caFile;    // the test CA; empty when the system store holds it

  NetConfig net() const { return NetConfig{caFile}; }

  // POSTs arg to /_control/<what> and returns the answer; errors fail the test.
  nlohmann::json control(std::string_view what, const nlohmann::json& arg = nlohmann::json::object()) const {
    nlohmann::json out;
    auto st = postJSONAuth(url + "/_control/" + std::string(what), "", arg, out);
    EXPECT_TRUE(st) << "control " << what << ": " << st.error().text;
    return out;
  }
};

// What starting a service of our own gave: the service, or why there is
// none; skip means that this platform cannot start one.
struct RefServiceStart {
  std::optional<RefService> service;
  std::string problem;
  bool skip = false;
};

// Starts the service as a child process that ends with this process.
// Defined per platform (src/platform/*/refservice_start_test.cpp).
RefServiceStart startRefService();

inline const RefServiceStart& refService() {
  static const RefServiceStart start = [] {
    if (auto url = processEnv("COMPANION_REFSERVICE")) {
      RefService s;
      s.url = *url;
      s.tlsURL = processEnv("COMPANION_REFSERVICE_TLS").value_or("");
      s.proxyURL = processEnv("COMPANION_REFSERVICE_PROXY").value_or("");
      s.caFile = processEnv("COMPANION_REFSERVICE_CA").value_or("");
      return RefServiceStart{s, "", false};
    }
    return startRefService();
  }();
  return start;
}

// Base of the suites that need the service: a reset service for each test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& s = refService();
    if (!s.service) {
      if (s.skip) GTEST_SKIP() << s.problem;
      FAIL() << s.problem;
    }
    svc_ = &*s.service;
    svc_->control("reset");
  }
  const RefService& svc() const { return *svc_; }

 private:
  const RefService* svc_ = nullptr;
};

}  // namespace companion::test
