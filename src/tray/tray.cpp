/*
 * Builds the status bar menu and turns its clicks into calls of the hooks. The item handlers only
 * push onto a shared queue; one task takes quit clicks from it and another takes the rest, so a
 * slow restart or browser start does not hold up quitting. A third task, started only when
 * update_ready is set, polls for a version and shows the update item. The tasks use Run's locals
 * by reference, so Run stops and joins them after the bar's loop ends and before it returns.
 */
#include "tray/tray.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "localization/localization.h"
#include "tray/assets.h"

namespace lumadora::tray {
namespace {

// Each row fills Labels by position, so its texts must keep the order of the struct's fields, with
// the %s text last.
const std::map<std::string_view, Labels>& LabelTable() {
  static const std::map<std::string_view, Labels> kTable = {
      {"en",
       {"Open Settings", "Open the settings page in your browser", "Restart Server", "Quit",
        "Restart to update to %s"}},
      {"ja",
       {"設定を開く", "ブラウザーで設定ページを開く", "サーバーを再起動", "終了",
        "再起動して %s にアップデート"}},
      {"zh-Hans", {"打开设置", "在浏览器中打开设置页面", "重启服务器", "退出", "重启以更新至 %s"}},
      {"zh-Hant",
       {"開啟設定", "在瀏覽器中開啟設定頁面", "重新啟動伺服器", "結束", "重新啟動以更新至 %s"}},
      {"de",
       {"Einstellungen öffnen", "Einstellungsseite im Browser öffnen", "Server neu starten",
        "Beenden", "Neu starten und auf %s aktualisieren"}},
      {"ko",
       {"설정 열기", "브라우저에서 설정 페이지 열기", "서버 재시작", "종료",
        "재시작하여 %s(으)로 업데이트"}},
      {"fr",
       {"Ouvrir les réglages", "Ouvrir la page des réglages dans le navigateur",
        "Redémarrer le serveur", "Quitter", "Redémarrer pour passer à la version %s"}},
      {"es",
       {"Abrir ajustes", "Abrir la página de ajustes en el navegador", "Reiniciar el servidor",
        "Salir", "Reiniciar para actualizar a %s"}},
      {"pt",
       {"Abrir configurações", "Abrir a página de configurações no navegador",
        "Reiniciar o servidor", "Sair", "Reiniciar para atualizar para %s"}},
      {"it",
       {"Apri impostazioni", "Apri la pagina delle impostazioni nel browser", "Riavvia il server",
        "Esci", "Riavvia per aggiornare alla versione %s"}},
  };
  return kTable;
}

std::string_view IconPNG() {
  return base::FindEmbedded(assets::kFiles, assets::kFileCount, "icon.png");
}

enum class Click { kOpenSettings, kRestart, kQuit };

// The clicks the bar delivers on its loop thread, handed to the tasks that act on them, so
// that a hook that takes its time never stalls the loop.
class ClickQueue {
 public:
  void Push(Click c) {
    {
      std::lock_guard lock(mu_);
      clicks_.push_back(c);
    }
    // Wakes both waiting tasks: with notify_one the wakeup could go to the task that refuses this
    // kind, and the click would stay queued.
    cv_.notify_all();
  }

  // The next click of a kind `want` accepts, or nothing once `stop` is requested.
  std::optional<Click> Next(std::stop_token stop, const std::function<bool(Click)>& want) {
    std::unique_lock lock(mu_);
    std::optional<Click> found;
    // Takes the oldest accepted click and leaves the others in place: with quit, restart queued,
    // the task that refuses quit gets restart and quit stays for the other. The predicate is
    // tested once more after a stop request, so a matching click already queued is still returned.
    cv_.wait(lock, stop, [&] {
      for (auto it = clicks_.begin(); it != clicks_.end(); ++it) {
        if (want(*it)) {
          found = *it;
          clicks_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Click> clicks_;
};

}  // namespace

// Tags match exactly, with no shortening: "de" finds German, while "de-AT" gets English.
const Labels& LabelsFor(std::string_view tag) {
  const auto& table = LabelTable();
  auto it = table.find(tag);
  return it != table.end() ? it->second : table.at("en");
}

void Run(const Hooks& hooks, RunOptions options) {
  StatusBar& bar = *options.bar;
  const Labels& labels = LabelsFor(options.language);
  ClickQueue clicks;
  std::vector<std::jthread> tasks;
  MenuItem* update_item = nullptr;

  auto ready = [&] {
    bar.SetTemplateIcon(IconPNG());
    bar.SetTooltip("Lumadora Server");
    bar.AddItem(base::Format("Lumadora Server %s", hooks.version), "", nullptr)->Disable();
    bar.AddSeparator();
    bar.AddItem(labels.open_settings, labels.open_settings_help,
                [&clicks] { clicks.Push(Click::kOpenSettings); });
    bar.AddItem(labels.restart_server, "", [&clicks] { clicks.Push(Click::kRestart); });
    bar.AddSeparator();
    // Added now, without a title, to hold its place above Quit until the poll has a version. It
    // pushes the same click as Restart Server.
    update_item = bar.AddItem("", "", [&clicks] { clicks.Push(Click::kRestart); });
    update_item->Hide();
    bar.AddItem(labels.quit, "", [&clicks] { clicks.Push(Click::kQuit); });

    // The tasks start only after the whole menu exists, since the poll uses update_item at once.
    tasks.emplace_back([&](std::stop_token stop) {
      auto not_quit = [](Click c) { return c != Click::kQuit; };
      while (auto click = clicks.Next(stop, not_quit)) {
        if (*click == Click::kOpenSettings) {
          options.open_browser(hooks.settings_url);
        } else {
          hooks.restart();
        }
      }
    });
    tasks.emplace_back([&](std::stop_token stop) {
      auto is_quit = [](Click c) { return c == Click::kQuit; };
      if (!clicks.Next(stop, is_quit)) {
        return;
      }
      // Stopping the media server may hang on a stuck transfer; quitting must not.
      options.time->Schedule(options.time->Now() + kQuitWatchdog,
                             [exit_now = options.exit_now] { exit_now(); });
      // The watchdog is set first because this call may block. The loop is ended only after it
      // returns.
      hooks.quit();
      bar.Quit();
    });
    if (hooks.update_ready) {
      tasks.emplace_back([&](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        while (!stop.stop_requested()) {
          const std::string version = hooks.update_ready();
          // An empty answer changes nothing, so an item once shown stays shown with its last
          // version.
          if (!version.empty()) {
            update_item->SetTitle(base::Format(labels.restart_for_update, version));
            update_item->Show();
          }
          std::unique_lock lock(mu);
          // The predicate is never true and nobody notifies cv, so the wait is left to the
          // deadline and the stop token.
          options.time->WaitUntil(cv, lock, stop, options.time->Now() + kUpdatePoll,
                                  [] { return false; });
        }
      });
    }
  };
  bar.Run(ready, [] {});
  // All tasks are asked to stop before the first join; otherwise clear() would ask each one only
  // after the previous had ended.
  for (auto& t : tasks) {
    t.request_stop();
  }
  tasks.clear();  // joins
}

void Run(const Hooks& hooks, const base::InfoFunc& info) {
  // Lives until the process ends: a hook still running on a task when Run returns, or the
  // watchdog, may reach the bar's items.
  StatusBar* bar = NewSystemStatusBar(info).release();
  RunOptions options;
  options.bar = bar;
  options.language = localization::Preferred();
  options.open_browser = OpenBrowser;
  // _Exit skips exit handlers and static destructors, which could themselves hang.
  options.exit_now = [] { std::_Exit(0); };
  options.time = &base::RealTime();
  Run(hooks, std::move(options));
}

void OpenBrowser(const std::string& url) {
  base::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {url};
  // Started apart from us, so that neither a slow opener nor the browser it starts holds
  // the menu; a missing opener only means no page appears.
  (void)base::StartDetached(cmd);
}

}  // namespace lumadora::tray
