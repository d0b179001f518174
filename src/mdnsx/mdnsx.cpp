/*
 * Builds the media server's service record, registers it with a responder and wraps the
 * registration in an Advertiser that withdraws it. The host name is read before Register is
 * called, so a failed lookup leaves nothing registered. The overload without a responder goes
 * through the process-wide one.
 */
#include "mdnsx/mdnsx.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "mdnsx/avahi_responder.h"

namespace lumadora::mdnsx {

namespace {

base::Result<std::string> Hostname() {
  // The buffer is zeroed and gethostname is told one byte less than its size, so the string stays
  // NUL-terminated even for a name of the maximum length.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return base::Fail(base::Error::Errno(errno));
  }
  return std::string(buf);
}

}  // namespace

Advertiser& Advertiser::operator=(Advertiser&& other) noexcept {
  if (this != &other) {
    // Withdraws the registration held so far before taking over the other one. Without the self
    // check, a self-move would withdraw the service it should keep.
    Shutdown();
    server_ = std::move(other.server_);
  }
  return *this;
}

void Advertiser::Shutdown() {
  if (server_ == nullptr) {
    return;
  }
  server_->Withdraw();
  server_.reset();
}

std::vector<std::string> TxtRecords(const std::string& version, bool auth, const std::string& id,
                                    const std::vector<std::string>& wol) {
  std::vector<std::string> txt = {
      "version=" + version,
      base::Format("auth=%t", auth),
      "id=" + id,
  };
  if (!wol.empty()) {
    std::string list;
    // Addresses past the limit are dropped silently. Twelve of 17 characters with 11 commas and
    // the "wol=" prefix make 204 + 11 + 4 = 219 bytes.
    for (size_t i = 0; i < wol.size() && i < kMaxWOLAddresses; ++i) {
      if (i > 0) {
        list += ',';
      }
      list += wol[i];
    }
    txt.push_back("wol=" + list);
  }
  return txt;
}

std::string ServiceHost(const std::string& hostname) {
  constexpr std::string_view kLocal = ".local";
  // "media.local" becomes "media", while "media.local." stays as it is because of its final dot.
  if (hostname.size() >= kLocal.size() && hostname.ends_with(kLocal)) {
    return hostname.substr(0, hostname.size() - kLocal.size());
  }
  return hostname;
}

base::Result<Advertiser> Advertise(Responder& responder, const std::string& name, int port,
                                   const std::string& version, bool auth, const std::string& id,
                                   const std::vector<std::string>& wol) {
  ServiceRecord rec;
  rec.instance = name;
  rec.type = kServiceType;
  rec.domain = kDomain;
  rec.port = port;
  rec.txt = TxtRecords(version, auth, id, wol);
  auto host = Hostname();
  if (!host) {
    return base::Fail(base::Error::Wrap("mdnsx: hostname", host.error()));
  }
  rec.host = ServiceHost(*host);
  LM_ASSIGN_OR_RETURN(std::unique_ptr<Registration> reg, responder.Register(rec));
  return Advertiser(std::move(reg));
}

base::Result<Advertiser> Advertise(const std::string& name, int port, const std::string& version,
                                   bool auth, const std::string& id,
                                   const std::vector<std::string>& wol) {
  return Advertise(DefaultResponder(), name, port, version, auth, id, wol);
}

Responder& DefaultResponder() {
  // Never destroyed: registrations may be withdrawn from other objects' destructors at exit,
  // and the daemon drops a vanished client's services by itself.
  static Responder* responder = NewAvahiResponder().release();
  return *responder;
}

}  // namespace lumadora::mdnsx
