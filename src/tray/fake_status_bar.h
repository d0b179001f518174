#pragma once

// A status bar for tests: remembers the icon, the tooltip and every item's state, lets a test
// click an item as the bar's loop would, and runs its loop until Quit. Header-only so that the
// tests of other modules can use it too.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tray/status_bar.h"

namespace lumadora::tray {

class FakeStatusBar : public StatusBar {
 public:
  // One row of the menu as a host would show it.
  struct Row {
    bool separator = false;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool visible = true;
  };

  void Run(const std::function<void()>& ready, const std::function<void()>& on_exit) override {
    ready();
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return quit_; });
    lock.unlock();
    on_exit();
    std::lock_guard again(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  void SetTemplateIcon(std::string_view png) override {
    std::lock_guard lock(mu_);
    icon_ = std::string(png);
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }

  MenuItem* AddItem(const std::string& title, const std::string& tooltip,
                    ClickHandler on_click) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::make_unique<Item>(this, rows_.size(), std::move(on_click)));
    rows_.push_back(Row{false, title, tooltip, true, true});
    changed_.notify_all();
    return items_.back().get();
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    rows_.push_back(Row{true, "", "", true, true});
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    changed_.notify_all();
  }

  // The menu as it stands.
  std::vector<Row> Rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::string Icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }
  std::string Tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Clicks the item titled `title` as the bar's loop would: its handler runs on the calling
  // thread. False when there is no such item, or it is disabled or hidden (a host shows no
  // way to click it).
  bool Click(const std::string& title) {
    ClickHandler handler;
    {
      std::lock_guard lock(mu_);
      for (const auto& item : items_) {
        const Row& row = rows_[item->row];
        if (row.title == title && row.enabled && row.visible) {
          handler = item->on_click;
          break;
        }
      }
    }
    if (!handler) {
      return false;
    }
    handler();
    return true;
  }

 private:
  struct Item : MenuItem {
    Item(FakeStatusBar* bar, size_t row, ClickHandler on_click)
        : bar(bar), row(row), on_click(std::move(on_click)) {}
    void Disable() override {
      bar->Change(row, [](Row& r) { r.enabled = false; });
    }
    void SetTitle(const std::string& title) override {
      bar->Change(row, [&title](Row& r) { r.title = title; });
    }
    void Hide() override {
      bar->Change(row, [](Row& r) { r.visible = false; });
    }
    void Show() override {
      bar->Change(row, [](Row& r) { r.visible = true; });
    }
    FakeStatusBar* bar;
    size_t row;
    ClickHandler on_click;
  };

  template <typename F>
  void Change(size_t row, F f) {
    std::lock_guard lock(mu_);
    f(rows_[row]);
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Row> rows_;
  std::vector<std::unique_ptr<Item>> items_;
  std::string icon_;
  std::string tooltip_;
  bool quit_ = false;
  bool ended_ = false;
};

}  // namespace lumadora::tray
