// The bar of a session without a tray: the menu is built and kept up to date as on a real
// bar, so the menu's logic runs the same way, but nothing is shown and no click ever comes.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tray/status_bar.h"

namespace lumadora::tray {

namespace {

class HeadlessItem final : public MenuItem {
 public:
  HeadlessItem(std::mutex* mu, std::string title) : mu_(mu), title_(std::move(title)) {}

  void Disable() override {
    std::lock_guard lock(*mu_);
    enabled_ = false;
  }
  void SetTitle(const std::string& title) override {
    std::lock_guard lock(*mu_);
    title_ = title;
  }
  void Hide() override {
    std::lock_guard lock(*mu_);
    visible_ = false;
  }
  void Show() override {
    std::lock_guard lock(*mu_);
    visible_ = true;
  }

 private:
  std::mutex* mu_;  // the bar's
  std::string title_;
  bool enabled_ = true;
  bool visible_ = true;
};

class HeadlessStatusBar final : public StatusBar {
 public:
  void Run(const std::function<void()>& ready, const std::function<void()>& on_exit) override {
    if (ready) {
      ready();
    }
    {
      std::unique_lock lock(mu_);
      quit_cv_.wait(lock, [this] { return quit_; });
    }
    if (on_exit) {
      on_exit();
    }
  }

  void SetTemplateIcon(std::string_view /*png*/) override {}
  void SetTooltip(const std::string& /*text*/) override {}

  MenuItem* AddItem(const std::string& title, const std::string& /*tooltip*/,
                    ClickHandler /*on_click*/) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::make_unique<HeadlessItem>(&mu_, title));
    return items_.back().get();
  }
  void AddSeparator() override {}

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    quit_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
  std::vector<std::unique_ptr<HeadlessItem>> items_;
};

}  // namespace

std::unique_ptr<StatusBar> NewHeadlessStatusBar() { return std::make_unique<HeadlessStatusBar>(); }

}  // namespace lumadora::tray
