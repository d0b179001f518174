#include "app/app.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/control_listener.h"
#include "app/pid_file.h"
#include "app/resume_detector.h"
#include "app/run_mode.h"
#include "app/single_instance.h"
#include "autostart/autostart.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "build_info.h"
#include "cli/cli.h"
#include "config/config.h"
#include "http/listener.h"
#include "http/server.h"
#include "localization/localization.h"
#include "logbuf/logbuf.h"
#include "media/engine.h"
#include "media/hls.h"
#include "media/worker.h"
#include "power/keeper.h"
#include "server/control.h"
#include "server/manager.h"
#include "server/tokens.h"
#include "server/ui_files.h"
#include "tray/tray.h"
#include "update/check.h"
#include "update/install.h"
#include "update/relaunch.h"
#include "webui/files.h"

namespace lumadora::app {
namespace {

// The engine's media workers run this very executable, whatever has become of its file since
// it started (an update renames a new build over it): the kernel's link to the running image
// always leads to the same build, so a worker always speaks this server's protocol.
media::EngineOptions MediaEngineOptions() {
  media::EngineOptions opts;
  opts.media_worker = base::Command{"/proc/self/exe", {media::kMediaWorkerFlag}};
  return opts;
}

using localization::Terminal;

void WriteStderr(const std::string& text) { cli::StderrOutput()(text); }

// Every connection costs a descriptor, and the default soft limit (often 1024) would let a
// few hundred idle clients starve the rest; the hard limit is what the system allows us.
void RaiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Serves the control API on `listener` on a thread of its own for the life of the process: no
// time-outs for idle connections (the settings page keeps its long polls), the server's internal
// errors in the log.
void ServeControl(server::Control& control, http::Listener listener,
                  const std::shared_ptr<logbuf::Logger>& logger) {
  http::ServerOptions opts;
  opts.error_log = logger->HTTPErrorLogger();
  opts.debug_log = logger->DebugLogger();
  opts.idle_timeout = std::chrono::milliseconds(0);
  // Only this user's programs (and root's) may use it: other accounts' connections are closed
  // as they are accepted, and each user's connections count against the caps on their own.
  opts.admit = [debug = logger->DebugLogger(), self = ::geteuid()](int fd, const std::string&) {
    return server::ControlPeerKey(fd, self, debug);
  };
  auto* srv = new http::Server(control.Handler(), std::move(opts));
  std::thread([srv, l = std::move(listener)]() mutable {
    (void)srv->Serve(std::move(l));
  }).detach();
}

// Runs the server in this process: in the menu-bar app (`tray`) until Quit, or attached to the
// terminal until an interrupt, terminate or hangup signal (the terminal went away). Returns
// the exit status.
int RunServer(const RunMode& mode, bool tray) {
  // In front of the terminal the stop signals are blocked before any thread starts, so every
  // thread inherits the mask and only the wait at the end receives them. The menu-bar app
  // catches none: a stop or a takeover ends it at once.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  if (!tray) {
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  }
  // A client that vanishes mid-answer must give an error on that connection, not end us.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  auto logger = logbuf::Logger::NewAsyncWithWriter(logbuf::FdWriter(STDERR_FILENO));
  // `text` is the message already in the terminal language, with %s for the error's kind.
  auto fatal = [&](const std::string& text, const base::Error& err) {
    // The fatal line names only the kind of failure; the entry before it says what failed.
    logger->Error(err.Message());
    logger->FlushMirror(std::chrono::seconds(1));
    WriteStderr(base::Format(text, logbuf::ErrorKind(err)));
    return 1;
  };

  // A build kept by the previous update is no longer needed once its successor runs.
  update::CleanupOld();

  auto config_dir = config::Dir();
  if (!config_dir) {
    return fatal(Terminal("could not locate the config directory [cause=%s]\n"),
                 config_dir.error());
  }
  auto loaded = config::Store::Load(*config_dir);
  if (!loaded) {
    return fatal(Terminal("could not load the server configuration [cause=%s]\n"), loaded.error());
  }
  // The store and the engine, like the objects below, live until the process ends: a request
  // still running on a connection thread at exit must not reach one that is gone.
  config::Store* store = loaded->release();
  // Lives until the process ends, like the store.
  auto* login_item = new autostart::LoginItem(autostart::NewLoginItem());
  if (base::Error err = login_item->Sync(store->Get().start_at_login); !err.ok()) {
    logger->WarnCause("could not reconcile the start-at-login item", err);
  }
  auto cache_dir = config::CacheDir();
  if (!cache_dir) {
    return fatal(Terminal("could not locate the cache directory [cause=%s]\n"), cache_dir.error());
  }

  media::Engine* engine = media::NewEngine(*cache_dir, logger->InfoCallback(),
                                           logger->WarnCallback(), MediaEngineOptions())
                              .release();
  if (engine->FFmpegPath().empty() || engine->FFprobePath().empty()) {
    logger->Warn(
        "ffmpeg/ffprobe not found — thumbnails and metadata are disabled. Install ffmpeg to "
        "enable them.");
  }

  // Empties what an earlier run left of its streams; lives until the process ends.
  media::HLSManager* hls = media::NewHLSManager(*cache_dir, engine->FFmpegPath(),
                                                logger->InfoCallback(), logger->WarnCallback())
                               .release();

  // Lives for the whole process, like the objects it reports on.
  std::thread([warn = logger->WarnCallback()] {
    ResumeDetector detector([] { return std::chrono::system_clock::now(); },
                            ContextSleeper(base::Context::Background()), warn);
    detector.Run();
  }).detach();

  // The objects every task shares live until the process ends; they are never freed, so no
  // request still running at exit can reach one that is gone.
  auto* tokens = new server::TokenStore();
  auto* keeper =
      power::NewKeeper(std::chrono::seconds(180), logger->InfoCallback(), logger->WarnCallback())
          .release();
  auto* manager = new server::Manager(server::Manager::Deps{
      .cfg = store,
      .eng = engine,
      .log = logger,
      .tokens = tokens,
      .keep = keeper,
      .version = build::kVersion,
      // For development and tests on a shared machine: keep the media API on one address.
      .host = std::getenv("LUMADORA_MEDIA_HOST") ? std::getenv("LUMADORA_MEDIA_HOST") : "",
      .hls = hls,
      .stop_sessions = [hls] { hls->StopAll(); },
  });

  std::vector<server::UIFileEntry> ui_entries;
  for (size_t i = 0; i < webui::kFileCount; ++i) {
    const webui::EmbeddedFile& f = webui::kFiles[i];
    ui_entries.push_back({f.path, std::string_view(reinterpret_cast<const char*>(f.data), f.size)});
  }
  auto ui = server::UIFiles::New(ui_entries);
  if (!ui) {
    return fatal(Terminal("could not load the embedded settings UI [cause=%s]\n"), ui.error());
  }
  server::SetFlavor(build::kFlavor);
  const update::Source source = update::SourceForHost(build::kUpdateHost, build::kUpdateCAFile);
  auto* control = new server::Control(server::Control::Deps{
      .cfg = store,
      .mgr = manager,
      .eng = engine,
      .log = logger,
      .ui = server::UIHandler(*ui),
      .cache_dir = *cache_dir,
      .version = build::kVersion,
      .login_item_enabled = [login_item] { return login_item->Enabled(); },
      .set_login_item =
          [login_item](bool on) { return on ? login_item->Enable() : login_item->Disable(); },
      .check_update = [source](const std::string& version) -> base::Result<server::UpdateInfo> {
        LM_ASSIGN_OR_RETURN(update::Info info, update::Check(source, version));
        return server::UpdateInfo{info.current, info.latest, info.available};
      },
      .apply_update =
          [source] {
            update::ApplyOptions options;
            options.source = source;
            return update::Apply(options);
          },
      .relaunch = [] { return update::Restart(); },
  });

  const char* relaunch = std::getenv(update::kRelaunchEnv);
  const std::string pid_path = base::JoinPath(*config_dir, kPIDFileName);
  const std::string settings_url = "http://127.0.0.1:" + std::to_string(mode.control_port);
  TakeoverSteps takeover;
  takeover.signal_recorded = [&pid_path] { return SignalRecordedServer(pid_path); };
  auto listener = ListenControl(mode.control_port, tray,
                                relaunch != nullptr && std::string_view(relaunch) == "1", takeover);
  if (!listener) {
    if (tray) {
      // Whatever holds the port answers there: most likely a server that is already running.
      logger->FlushMirror(std::chrono::seconds(1));
      tray::OpenBrowser(settings_url);
      return 0;
    }
    return fatal(
        Terminal("settings UI could not start; another server may already be running [cause=%s]\n"),
        listener.error());
  }
  if (listener->took_over) {
    logger->Info("resident app took over from the background server");
  }
  (void)WritePIDFile(pid_path, getpid());  // only the stop command needs it
  ServeControl(*control, std::move(listener->listener), logger);
  logger->Info("lumadora-server started");
  if (base::Error err = manager->Start(); !err.ok()) {
    // The control port stays up, so the media port can be changed while this runs.
    logger->ErrorCause("media server failed to start", err);
  }

  if (tray) {
    if (store->FirstRun() || listener->took_over) {
      tray::OpenBrowser(settings_url);
    }
    const bool store_build = std::string_view(build::kFlavor) == "store";
    if (!store_build) {
      update::AutoLoopOptions loop;
      loop.current = build::kVersion;
      loop.enabled = [store] { return store->Get().AutoUpdateEnabled(); };
      loop.info = logger->InfoCallback();
      loop.warn = logger->WarnCallback();
      loop.check = [source] { return update::Check(source, build::kVersion); };
      loop.apply = [source] {
        update::ApplyOptions options;
        options.source = source;
        return update::Apply(options);
      };
      update::StartAutoLoop(std::move(loop));
    }
    tray::Hooks hooks;
    hooks.version = build::kVersion;
    hooks.settings_url = settings_url;
    if (!store_build) {
      hooks.update_ready = [] { return update::Pending(); };
    }
    hooks.restart = [logger, manager] {
      if (base::Error err = update::Restart(); !err.ok()) {
        logger->ErrorCause("relaunch failed; still running the previous binary", err);
        return;
      }
      manager->Stop();
      logger->FlushMirror(std::chrono::seconds(1));
      std::fflush(nullptr);
      std::_Exit(0);
    };
    hooks.quit = [manager] { manager->Stop(); };
    tray::Run(hooks, logger->InfoCallback());
    RemovePIDFile(pid_path, getpid());
    logger->FlushMirror(std::chrono::seconds(1));
    return 0;
  }

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  logger->FlushMirror(std::chrono::seconds(1));
  WriteStderr(Terminal("\nshutting down…") + "\n");
  manager->Stop();
  RemovePIDFile(pid_path, getpid());
  logger->FlushMirror(std::chrono::seconds(1));  // the last lines reach the terminal
  return 0;
}

// The command-line client's reach outside the control API: the stop and restart of this
// program, the update in this process, and the uninstaller's parts.
cli::Deps ClientDeps() {
  cli::Deps deps;
  deps.version = build::kVersion;
  deps.err_is_terminal = isatty(STDERR_FILENO) != 0;
  deps.stop = [](const cli::Output& out, const cli::Output&) {
    (void)RunStop(out);
    return 0;
  };
  deps.restart = [](const cli::Output& out, const cli::Output& err) {
    return RunRestart(kDefaultControlPort, out, err);
  };
  const update::Source source = update::SourceForHost(build::kUpdateHost, build::kUpdateCAFile);
  deps.check_update = [source] { return update::Check(source, build::kVersion); };
  deps.apply_update = [source](std::function<void(int64_t, int64_t)> progress) {
    update::ApplyOptions options;
    options.source = source;
    options.progress = std::move(progress);
    return update::Apply(options);
  };
  deps.signal_server = [] {
    // Only a running copy of this program is ever signalled; a stale number is left alone.
    if (const std::string path = PIDPath(); !path.empty()) {
      (void)SignalRecordedServer(path);
    }
  };
  deps.disable_login_item = [] { return autostart::NewLoginItem().Disable(); };
  deps.config_dir = [] { return config::Dir(); };
  deps.cache_dir = [] { return config::CacheDir(); };
  deps.executable = [] { return base::ExecutablePath(); };
  deps.remove_all = [](const std::string& path) { return base::RemoveAll(path); };
  deps.sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  deps.now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  return deps;
}

}  // namespace

int Main(int argc, char** argv) {
  // The media worker is this executable in a mode of its own, on the socket it was given as
  // standard input; nothing else of the program runs in it.
  if (argc == 2 && std::string_view(argv[1]) == media::kMediaWorkerFlag) {
    media::RunMediaWorker(0);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto exe_path = base::ExecutablePath();
  const std::string exe = exe_path ? *exe_path : std::string();
  RunMode mode = DecideRunMode(build::kFlavor, args, exe, std::getenv("LUMADORA_FOREGROUND"),
                               cli::StderrOutput());
  switch (mode.shape) {
    case Shape::kClient:
      return cli::Dispatch("lumadora-server", cli::Commands(ClientDeps()), args);
    case Shape::kVersion:
      std::fputs(base::Format("lumadora-server %s\n", build::kVersion).c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case Shape::kExit:
      return mode.exit_status;
    case Shape::kLauncher:
      return SpawnBackground(mode.control_port, cli::StdoutOutput(), cli::StderrOutput());
    case Shape::kTray:
    case Shape::kForeground: {
      int status = RunServer(mode, mode.shape == Shape::kTray);
      // Server threads (connections, the resume detector) run until the process ends; end it
      // here rather than run static destructors beneath them.
      std::fflush(nullptr);
      std::_Exit(status);
    }
  }
  return 1;
}

}  // namespace lumadora::app
