// Test support for the desktop helpers, implemented beside each platform's
// own tests (platform/linux/desktop_test.cpp, platform/windows/desktop_test.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace companion::platform::test {

// Sets an environment variable of this process (removes it for nullptr)
// and restores the previous value at the end of scope. Seen by getenv and
// by child processes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// This test binary started once more, running only the test `name`, with
// COMPANION_TEST_CHILD=arg in its environment.
class ChildProcess {
 public:
  ChildProcess(const std::string& name, const std::string& arg);
  ~ChildProcess();  // waits for the child if wait() was not called
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const;
  // The child's exit status once it has ended; -1 when it never started.
  int wait();

 private:
  intptr_t handle_ = 0;  // a pid on Linux, a process handle on Windows
  int status_ = -1;
};

}  // namespace companion::platform::test
