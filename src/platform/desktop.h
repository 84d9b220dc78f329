// The desktop helpers of the live run: where its files live, the one
// companion per login session, the start at logon, the system's name, message
// boxes and the browser. Stateless functions, callable from any thread.
// Texts are UTF-8; the Windows side converts them at the system call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace companion::platform {

// The data directory when none is given on the command line: on Windows
// %LOCALAPPDATA% (else %AppData%) joined with Varnhold\Companion, on Linux
// $XDG_DATA_HOME (else ~/.local/share) joined with varnhold/companion. A
// relative path when the environment names no base.
std::filesystem::path dataDir();

// The full path of the running program file; empty when unknown.
std::filesystem::path exePath();

// Where the hand-off file of an update goes: the user's temporary directory
// on Windows; $XDG_RUNTIME_DIR (private to the user) on Linux, else dataDir.
std::filesystem::path handoffDir(const std::filesystem::path& dataDir);

// The single-instance lock, one companion per user whatever its data
// directory: a named mutex "Local\VarnholdCompanion" on Windows; on Linux
// an flock on varnhold-companion.lock in $XDG_RUNTIME_DIR, else in the
// user's cache directory ($XDG_CACHE_HOME, else ~/.cache) under
// varnhold-companion. Held until released or until the process ends.
struct InstanceLock {
  bool acquired = false;
  // Why the lock could not even be tried (no lock file can be opened);
  // empty when it was acquired or another process holds it.
  std::string error;
  // Gives the lock up at its first call; later calls, and all calls when
  // the lock was not acquired, do nothing. Safe from any thread.
  std::function<void()> release;
};

// One attempt.
InstanceLock tryInstanceLock();

// Tries once, then every 500 ms until wait has passed or the lock cannot
// be tried at all; sleep is the pause between attempts (tests pass their
// own).
InstanceLock singleInstance(std::chrono::milliseconds wait,
                            const std::function<void(std::chrono::milliseconds)>& sleep);
InstanceLock singleInstance(std::chrono::milliseconds wait);

// Makes the program start at logon with --autostart: on Windows the value
// "Varnhold Companion" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run
// reading "\"<program>\" --autostart", on Linux the XDG autostart entry
// varnhold-companion.desktop. Left alone when already exactly so, written
// otherwise. Does nothing for an empty program path; errors are dropped.
void ensureAutostart(const std::filesystem::path& program);

// "Windows 10.0.22631" (major.minor.build as the kernel reports them), or
// "Linux " followed by the kernel release.
std::string osVersion();

// The machine's DNS host name; "" when it cannot be read.
std::string hostName();

// Shows a modal box with an OK button and returns when it is closed; on
// Linux through the box shower that the tray sets, and in the log while
// there is none.
void msgBox(const std::string& title, const std::string& text, bool warning);

// Linux only: the tray's toolkit shows message boxes from here on. show
// runs on the thread that calls msgBox, which is never the toolkit's own.
using BoxShower = std::function<void(const std::string& title, const std::string& text, bool warning)>;
void setBoxShower(BoxShower show);

// True for the addresses the program may hand to the browser: http:// or
// https:// (any case) followed by a host, without blanks or control
// characters. Anything else could name a program or a local file.
bool isWebAddress(std::string_view url);

// Opens a web address in the user's browser and returns at once. Fails only
// for addresses that isWebAddress refuses; whether the browser starts is
// not reported.
Status openURL(std::string_view url);

}  // namespace companion::platform
