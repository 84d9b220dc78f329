// The notification-area icon with its menu, as the tray menu needs it: a
// message loop on the calling thread, the icon from ICO bytes, a tooltip,
// and a list of items that are added once and afterwards only retitled,
// disabled, hidden, shown and checked. Clicks arrive in a queue that one
// thread waits on together with its timer.
//
// The item list lives here, guarded by one mutex, so that the menu's event
// loop may change items from its own thread; each platform side draws the
// list on its GUI thread (platform files under tray/linux and tray/windows).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"

namespace companion {

struct TrayItem {
  std::string title, tooltip;
  bool separator = false;
  bool checkbox = false;
  bool checked = false;
  bool enabled = true;
  bool visible = true;
};

class TrayToolkit {
 public:
  TrayToolkit() = default;
  TrayToolkit(const TrayToolkit&) = delete;
  TrayToolkit& operator=(const TrayToolkit&) = delete;
  virtual ~TrayToolkit() = default;

  // Runs the message loop on the calling thread; ready runs on it once the
  // icon exists. Returns when quit has been called; at once, with the
  // reason, when the desktop has no notification area.
  virtual Status run(const std::function<void()>& ready) = 0;
  // Ends the message loop; from any thread, only the first call counts.
  virtual void quit() = 0;
  // From any thread.
  virtual void setIcon(Bytes ico) = 0;
  virtual void setTooltip(std::string text) = 0;
  // Shows a modal box with an OK button and returns when it is closed;
  // from any thread but the GUI thread.
  virtual void msgBox(const std::string& title, const std::string& text, bool warning) = 0;

  // Appends an item (enabled, visible) and returns its id, its place in
  // the list; separators take a place too.
  int addItem(std::string title, std::string tooltip, bool checkbox = false, bool checked = false);
  void addSeparator();
  void setTitle(int id, std::string title);
  void disable(int id);
  void setVisible(int id, bool visible);
  void setChecked(int id, bool checked);

  // A copy of the list, for drawing it.
  std::vector<TrayItem> items() const;
  // Ids of clicked items, oldest first; kCloseRequest when the system asks
  // the program to end (a close message, the end of the session).
  Channel<int>& clicks() { return clicks_; }
  static constexpr int kCloseRequest = -1;

 protected:
  // The platform side reports a click here; clicks on separators, disabled
  // or hidden items are dropped.
  void clicked(int id);
  void closeRequested() { clicks_.send(kCloseRequest); }
  // Runs after every change of the list, on the changing thread, with no
  // lock held.
  virtual void itemsChanged() {}

 private:
  void change(int id, const std::function<void(TrayItem&)>& fn);

  mutable std::mutex mu_;
  std::vector<TrayItem> items_;  // guarded by mu_; only ever appended to
  Channel<int> clicks_{64};
};

// The toolkit of this platform: Shell_NotifyIconW on Windows, Qt's
// QSystemTrayIcon on Linux.
std::unique_ptr<TrayToolkit> newTrayToolkit();

}  // namespace companion
