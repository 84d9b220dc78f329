#include "tray/toolkit.h"

namespace companion {

int TrayToolkit::addItem(std::string title, std::string tooltip, bool checkbox, bool checked) {
  int id;
  {
    std::lock_guard lk(mu_);
    id = int(items_.size());
    items_.push_back(TrayItem{std::move(title), std::move(tooltip), false, checkbox, checked});
  }
  itemsChanged();
  return id;
}

void TrayToolkit::addSeparator() {
  {
    std::lock_guard lk(mu_);
    TrayItem sep;
    sep.separator = true;
    items_.push_back(std::move(sep));
  }
  itemsChanged();
}

void TrayToolkit::change(int id, const std::function<void(TrayItem&)>& fn) {
  {
    std::lock_guard lk(mu_);
    if (id < 0 || size_t(id) >= items_.size()) return;
    fn(items_[size_t(id)]);
  }
  itemsChanged();
}

void TrayToolkit::setTitle(int id, std::string title) {
  change(id, [&](TrayItem& it) { it.title = std::move(title); });
}
void TrayToolkit::disable(int id) {
  change(id, [](TrayItem& it) { it.enabled = false; });
}
void TrayToolkit::setVisible(int id, bool visible) {
  change(id, [&](TrayItem& it) { it.visible = visible; });
}
void TrayToolkit::setChecked(int id, bool checked) {
  change(id, [&](TrayItem& it) { it.checked = checked; });
}

std::vector<TrayItem> TrayToolkit::items() const {
  std::lock_guard lk(mu_);
  return items_;
}

void TrayToolkit::clicked(int id) {
  {
    std::lock_guard lk(mu_);
    if (id < 0 || size_t(id) >= items_.size()) return;
    const TrayItem& it = items_[size_t(id)];
    if (it.separator || !it.enabled || !it.visible) return;
  }
  clicks_.send(id);
}

}  // namespace companion
