// The login item on Linux. Desktop sessions have no service that registers a program by itself;
// they start whatever the XDG autostart folder holds, so the entry file is the login item here.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "autostart/autostart.h"
#include "base/process.h"

namespace lumadora::autostart {

namespace {

class NoLoginItemService : public LoginItemService {
 public:
  bool Available() override { return false; }
  bool Enabled() override { return false; }
  base::Error Set(bool /*enable*/) override {
    return base::Error::New("requires macOS 13 or later");
  }
};

const char* Getenv(const char* name) { return std::getenv(name); }

}  // namespace

std::unique_ptr<LoginItemService> NewSystemLoginItemService() {
  return std::make_unique<NoLoginItemService>();
}

LoginItem NewLoginItem() {
  Options options;
  options.service = NewSystemLoginItemService();
  options.entry_path = [] { return AutostartEntryPath(Getenv); };
  options.entry_content = [](const std::string& executable) {
    return DesktopEntry(kDisplayName, executable);
  };
  options.executable = [] { return base::ExecutablePath(); };
  options.getenv = Getenv;
  return LoginItem(std::move(options));
}

}  // namespace lumadora::autostart
