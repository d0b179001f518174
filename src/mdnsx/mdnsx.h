#pragma once

// The DNS-SD advertisement of the media server: service "_lumadora._tcp" in "local." with the
// version, whether a password is needed, the server ID and the Wake-on-LAN addresses as TXT
// strings, so clients on the LAN can find and wake the server.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "mdnsx/responder.h"

namespace lumadora::mdnsx {

inline constexpr char kServiceType[] = "_lumadora._tcp";
inline constexpr char kDomain[] = "local.";
// At most this many Wake-on-LAN addresses go into the record: 12 of 17 characters keep the
// "wol=" string inside the 255-byte limit of one TXT string.
inline constexpr size_t kMaxWOLAddresses = 12;

// A registered advertisement. Move-only; withdrawn by Shutdown or when destroyed. Not
// thread-safe: its owner (the media server manager) serialises calls.
class Advertiser {
 public:
  Advertiser() = default;
  explicit Advertiser(std::unique_ptr<Registration> server) : server_(std::move(server)) {}
  Advertiser(Advertiser&&) noexcept = default;
  Advertiser& operator=(Advertiser&& other) noexcept;
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;
  ~Advertiser() { Shutdown(); }

  // Withdraws the registration; does nothing when there is none (or it was already withdrawn).
  void Shutdown();

 private:
  std::unique_ptr<Registration> server_;
};

// Registers the advertisement with `responder`: instance `name` on `port`, TXT strings from
// TxtRecords, the machine's host name through ServiceHost. Fails with
// "mdnsx: hostname: <cause>" when the host name cannot be read, or with the responder's error
// unchanged. Thread-safe as far as the responder is.
[[nodiscard]] base::Result<Advertiser> Advertise(Responder& responder, const std::string& name,
                                                 int port, const std::string& version, bool auth,
                                                 const std::string& id,
                                                 const std::vector<std::string>& wol);

// The same with the process-wide responder (DefaultResponder).
[[nodiscard]] base::Result<Advertiser> Advertise(const std::string& name, int port,
                                                 const std::string& version, bool auth,
                                                 const std::string& id,
                                                 const std::vector<std::string>& wol);

// The process-wide responder: the avahi-daemon client, created on first use and kept for the
// life of the process. A missing daemon makes registrations fail, not this call.
Responder& DefaultResponder();

// The TXT strings in order: "version=<version>", "auth=true|false", "id=<id>", and
// "wol=<a>,<b>,..." with the first 12 of `wol` only when `wol` is not empty.
std::vector<std::string> TxtRecords(const std::string& version, bool auth, const std::string& id,
                                    const std::vector<std::string>& wol);

// The host name as registered: a trailing ".local" removed when the name is at least 6
// characters long and ends with it; otherwise unchanged.
std::string ServiceHost(const std::string& hostname);

}  // namespace lumadora::mdnsx
