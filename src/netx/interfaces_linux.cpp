// Interface listing on Linux: getifaddrs gives one entry per hardware address (AF_PACKET) and
// per IPv4/IPv6 address, all carrying the interface's flags.

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "netx/netx.h"

namespace lumadora::netx {

namespace {

struct FreeIfaddrs {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

// An IPv4 address with a label ("eth0:1") is listed under the label; it belongs to the
// interface before the colon.
std::string BaseName(const char* name) {
  std::string s = name != nullptr ? name : "";
  auto colon = s.find(':');
  return colon == std::string::npos ? s : s.substr(0, colon);
}

}  // namespace

base::Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return base::Fail(base::Error::Errno(errno, "getifaddrs"));
  }
  std::unique_ptr<ifaddrs, FreeIfaddrs> list(raw);

  std::vector<Interface> out;
  std::vector<unsigned> indexes;
  std::map<std::string, size_t> pos;
  auto slot = [&](const std::string& name, unsigned flags) -> Interface& {
    auto it = pos.find(name);
    if (it != pos.end()) {
      return out[it->second];
    }
    Interface ifc;
    ifc.name = name;
    ifc.up = (flags & IFF_UP) != 0;
    ifc.broadcast = (flags & IFF_BROADCAST) != 0;
    ifc.loopback = (flags & IFF_LOOPBACK) != 0;
    ifc.point_to_point = (flags & IFF_POINTOPOINT) != 0;
    pos.emplace(name, out.size());
    out.push_back(std::move(ifc));
    unsigned index = ::if_nametoindex(name.c_str());
    indexes.push_back(index == 0 ? ~0u : index);
    return out.back();
  };

  for (ifaddrs* e = list.get(); e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) {
      continue;
    }
    Interface& ifc = slot(BaseName(e->ifa_name), e->ifa_flags);
    if (e->ifa_addr == nullptr) {
      continue;
    }
    const bool has_mask = e->ifa_netmask != nullptr;
    switch (e->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
        size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
        ifc.hardware_addr.assign(reinterpret_cast<const char*>(ll->sll_addr), len);
        break;
      }
      case AF_INET: {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
        ifc.addrs.push_back(
            {std::string(reinterpret_cast<const char*>(&sin->sin_addr), 4), has_mask});
        break;
      }
      case AF_INET6: {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
        ifc.addrs.push_back(
            {std::string(reinterpret_cast<const char*>(&sin6->sin6_addr), 16), has_mask});
        break;
      }
      default:
        break;
    }
  }

  // The system's order is the interface index; an interface without one keeps its place
  // after the indexed ones.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return indexes[a] < indexes[b]; });
  std::vector<Interface> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) {
    sorted.push_back(std::move(out[i]));
  }
  return sorted;
}

}  // namespace lumadora::netx
