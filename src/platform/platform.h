// What differs between Windows and Linux, behind one interface. One
// implementation file per platform (platform/linux, platform/windows).
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/desktop.h"  // data directory, single instance, autostart, browser
#include "util/bytes.h"
#include "util/error.h"

namespace companion::platform {

// Puts standard input, output and error into binary mode, so the bytes a
// run writes are the same on every platform.
void initStdio();

// Opens a file for appending (every write goes to its end), creating it
// readable by its owner only. Null on failure.
std::FILE* openAppendPrivate(const std::filesystem::path& path);

// Flushes what was written to f down to stable storage (its data and the
// metadata needed to read it back).
Status syncFile(std::FILE* f);

// Makes the entries of directory dir (a file just created in it) durable.
// Where the file system journals its metadata this does nothing.
Status syncDir(const std::filesystem::path& dir);

// Runs fn on a thread of its own when the process is asked to end from
// outside (SIGINT or SIGTERM on Linux; nothing on Windows, whose companion
// is ended from its tray). REQUIRES: called before any other thread starts,
// so that every thread inherits the blocked signals.
void onTerminate(std::function<void()> fn);

}  // namespace companion::platform
