// The tray of the live run: the menu over the application's objects, on the
// main thread, until the tray is ended.
#pragma once

#include "tray/model.h"

namespace companion {

class App;

// Runs the tray on the calling thread and returns once it has ended. On a
// desktop without a notification area it logs why and waits for quit
// instead: recording goes on without an icon.
void runTray(App& app);

}  // namespace companion
