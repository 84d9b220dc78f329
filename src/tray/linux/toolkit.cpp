// The tray on Linux desktops: Qt's QSystemTrayIcon with a QMenu. Qt objects
// live on the GUI thread (the one in run); changes from other threads are
// queued to it.
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include "platform/desktop.h"
#include "tray/toolkit.h"

namespace companion {
namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

class QtToolkit final : public TrayToolkit {
 public:
  ~QtToolkit() override = default;

  Status run(const std::function<void()>& ready) override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      return fail("no desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    static int argc = 1;
    static char name[] = "varnhold-companion";
    static char* argv[] = {name, nullptr};
    {
      std::lock_guard lk(mu_);
      if (quit_) return {};
      app_ = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setQuitOnLastWindowClosed(false);  // closing a message box must not end the tray
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return fail("the desktop has no notification area");
    // The program's other boxes (the pairing code) show through Qt too.
    platform::setBoxShower([this](const std::string& title, const std::string& text, bool warning) {
      msgBox(title, text, warning);
    });

    menu_ = std::make_unique<QMenu>();
    menu_->setToolTipsVisible(true);
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setContextMenu(menu_.get());  // a right click
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());  // a left click
    });
    sync();
    QMetaObject::invokeMethod(app_.get(), ready, Qt::QueuedConnection);
    QApplication::exec();
    icon_->hide();
    return {};
  }

  void quit() override {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
    if (app_) QMetaObject::invokeMethod(app_.get(), &QCoreApplication::quit, Qt::QueuedConnection);
  }

  void setIcon(Bytes ico) override {
    {
      std::lock_guard lk(mu_);
      ico_ = std::move(ico);
    }
    post();
  }

  void setTooltip(std::string text) override {
    {
      std::lock_guard lk(mu_);
      tooltip_ = std::move(text);
    }
    post();
  }

  void msgBox(const std::string& title, const std::string& text, bool warning) override {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    {
      std::lock_guard lk(mu_);
      if (!app_) return;
      QMetaObject::invokeMethod(app_.get(), [=] {
        auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information,
                                    qs(title), qs(text), QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, [closed] { closed->set_value(); });
        box->show();
        box->raise();
        box->activateWindow();
      }, Qt::QueuedConnection);
    }
    done.wait();
  }

 protected:
  void itemsChanged() override { post(); }

 private:
  // Queues one sync to the GUI thread; changes that arrive meanwhile ride along.
  void post() {
    std::lock_guard lk(mu_);
    if (!app_ || pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(app_.get(), [this] { sync(); }, Qt::QueuedConnection);
  }

  // On the GUI thread: draws the item list, the icon and the tooltip.
  void sync() {
    Bytes ico;
    std::string tooltip;
    {
      std::lock_guard lk(mu_);
      pending_ = false;
      ico = ico_;
      tooltip = tooltip_;
    }
    if (!menu_) return;
    const std::vector<TrayItem> items = this->items();
    for (size_t i = actions_.size(); i < items.size(); ++i) {
      QAction* a = menu_->addAction(QString());
      a->setSeparator(items[i].separator);
      QObject::connect(a, &QAction::triggered, [this, i] { clicked(int(i)); });
      actions_.push_back(a);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const TrayItem& it = items[i];
      QAction* a = actions_[i];
      if (!it.separator) {
        a->setText(qs(it.title));
        a->setToolTip(it.tooltip.empty() ? QString() : qs(it.tooltip));
        a->setCheckable(it.checkbox);
        a->setChecked(it.checked);
        a->setEnabled(it.enabled);
      }
      a->setVisible(it.visible);
    }
    // The ICO container holds one PNG after its 22-byte header.
    if (ico.size() > 22) {
      QImage img;
      if (img.loadFromData(ico.data() + 22, int(ico.size() - 22), "PNG"))
        icon_->setIcon(QIcon(QPixmap::fromImage(img)));
    }
    // Shown once it has a picture.
    if (!icon_->icon().isNull()) icon_->show();
    icon_->setToolTip(qs(tooltip));
  }

  std::mutex mu_;
  std::unique_ptr<QApplication> app_;  // guarded by mu_; set once
  bool quit_ = false;                  // guarded by mu_
  bool pending_ = false;               // guarded by mu_: a sync is queued
  Bytes ico_;                          // guarded by mu_
  std::string tooltip_;                // guarded by mu_
  // GUI thread only.
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::vector<QAction*> actions_;  // owned by menu_
};

}  // namespace

std::unique_ptr<TrayToolkit> newTrayToolkit() { return std::make_unique<QtToolkit>(); }

}  // namespace companion
