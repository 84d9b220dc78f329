// The tray on Windows. The hidden window is a top-level window (never shown)
// rather than a message-only one, so that it receives the broadcasts a tray
// program needs: "TaskbarCreated" when Explorer restarts, and the close and
// end-of-session messages that ask the program to end.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>

#include "platform/desktop.h"
#include "platform/windows/utf16.h"
#include "tray/toolkit.h"
#include "tray/windows/notify.h"

namespace companion {
namespace {

constexpr UINT kApply = WM_APP + 2;  // icon or tooltip changed
constexpr UINT kEnd = WM_APP + 3;    // quit was called

class WinToolkit final : public TrayToolkit {
 public:
  Status run(const std::function<void()>& ready) override {
    const HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinToolkit::wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kTrayWindowClass;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    {
      std::lock_guard lk(mu_);
      if (quit_) return {};
      hwnd_ = CreateWindowExW(0, kTrayWindowClass, L"Varnhold Companion", WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, inst, this);
      if (!hwnd_) return fail(fmt::format("cannot create the tray window (error {})", GetLastError()));
    }
    // Explorer may not run yet right after logon: the icon then comes with
    // its "TaskbarCreated".
    addIcon();
    ready();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return {};
  }

  void quit() override {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
    if (hwnd_) PostMessageW(hwnd_, kEnd, 0, 0);
  }

  void setIcon(Bytes ico) override {
    std::lock_guard lk(mu_);
    ico_ = std::move(ico);
    if (hwnd_) PostMessageW(hwnd_, kApply, 0, 0);
  }

  void setTooltip(std::string text) override {
    std::lock_guard lk(mu_);
    tooltip_ = cutTooltip(platform::toWide(text).value_or(L""));
    if (hwnd_) PostMessageW(hwnd_, kApply, 0, 0);
  }

  void msgBox(const std::string& title, const std::string& text, bool warning) override {
    platform::msgBox(title, text, warning);
  }

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinToolkit*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      LRESULT result = 0;
      if (self->handle(hwnd, msg, wp, lp, result)) return result;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // On the GUI thread. True when msg was handled here.
  bool handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
    switch (msg) {
      case kTrayCallback:
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP) popup(hwnd);
        return true;
      case kApply:
        modifyIcon(NIM_MODIFY);
        return true;
      case kEnd:
        DestroyWindow(hwnd);
        return true;
      case WM_CLOSE:  // taskkill without /f, or any polite request to end
        closeRequested();
        return true;
      case WM_QUERYENDSESSION:
        result = TRUE;
        return true;
      case WM_ENDSESSION:
        // The session ends (log-off, shutdown): end as "Beenden" does. The
        // system may end the process once this returns.
        if (wp) closeRequested();
        return true;
      case WM_DESTROY: {
        NOTIFYICONDATAW nid = base();
        Shell_NotifyIconW(NIM_DELETE, &nid);
        if (icon_) DestroyIcon(icon_);
        icon_ = nullptr;
        PostQuitMessage(0);
        return true;
      }
      default:
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
          addIcon();  // Explorer restarted: the icon is gone from its area
          return true;
        }
        return false;
    }
  }

  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayIconId;
    return nid;
  }

  void addIcon() { modifyIcon(NIM_ADD); }

  // NIM_ADD or NIM_MODIFY with the icon and tooltip as last set.
  void modifyIcon(DWORD op) {
    Bytes ico;
    std::wstring tip;
    {
      std::lock_guard lk(mu_);
      ico = ico_;
      tip = tooltip_;
    }
    NOTIFYICONDATAW nid = base();
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kTrayCallback;
    tip.copy(nid.szTip, std::size(nid.szTip) - 1);
    HICON fresh = nullptr;
    // The ICO container holds one PNG image after its 22-byte header.
    if (ico.size() > 22)
      fresh = CreateIconFromResourceEx(ico.data() + 22, DWORD(ico.size() - 22), TRUE, 0x00030000, 32,
                                       32, LR_DEFAULTCOLOR);
    if (fresh) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = fresh;
    } else if (icon_) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_;
    }
    if (!Shell_NotifyIconW(op, &nid) && op == NIM_MODIFY) Shell_NotifyIconW(NIM_ADD, &nid);
    if (fresh) {
      if (icon_) DestroyIcon(icon_);
      icon_ = fresh;
    }
  }

  // The menu at the cursor. The window is made the foreground window first
  // and sent a null message after, so that the menu closes when the user
  // clicks elsewhere.
  void popup(HWND hwnd) {
    HMENU menu = CreatePopupMenu();
    const std::vector<TrayItem> list = items();
    for (size_t i = 0; i < list.size(); ++i) {
      const TrayItem& it = list[i];
      if (!it.visible) continue;
      if (it.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING;
      if (!it.enabled) flags |= MF_GRAYED;
      if (it.checkbox && it.checked) flags |= MF_CHECKED;
      const std::wstring title = platform::toWide(it.title).value_or(L"");
      AppendMenuW(menu, flags, UINT_PTR(i + 1), title.c_str());
    }
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd);
    const int cmd = int(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x,
                                       pt.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (cmd > 0) clicked(cmd - 1);
  }

  UINT taskbarCreated_ = 0;
  std::mutex mu_;
  HWND hwnd_ = nullptr;   // guarded by mu_; set once
  bool quit_ = false;     // guarded by mu_
  Bytes ico_;             // guarded by mu_
  std::wstring tooltip_;  // guarded by mu_; already cut
  HICON icon_ = nullptr;  // GUI thread only: the icon shown
};

}  // namespace

std::wstring cutTooltip(std::wstring_view text) {
  constexpr size_t kMax = 127;
  if (text.size() <= kMax) return std::wstring(text);
  size_t n = kMax;
  // A high surrogate as the last unit would lose its partner.
  if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return std::wstring(text.substr(0, n));
}

std::unique_ptr<TrayToolkit> newTrayToolkit() { return std::make_unique<WinToolkit>(); }

}  // namespace companion
