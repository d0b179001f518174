/*
 * Turns interface records into display text: dotted IPv4 addresses ordered by rank, and
 * colon-separated hardware addresses ordered as text. The overloads that take a list do the
 * filtering and use nothing but their argument; those without arguments fetch a fresh listing and
 * pass it on. Nothing is kept between calls.
 */
#include "netx/netx.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/format.h"

namespace lumadora::netx {

namespace {

struct Cand {
  std::string ip;
  int rank = 0;
};

// Goes through uint8_t because plain char may be signed: 192 would otherwise read as -64 and fail
// the comparisons with 192, 172 and 0xff.
uint8_t ByteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The IPv4 form of an address: the 4 bytes themselves, or the last 4 of an IPv4-mapped IPv6
// address. Empty for anything else.
std::string Ipv4Form(const std::string& ip) {
  if (ip.size() == 4) {
    return ip;
  }
  if (ip.size() != 16) {
    return {};
  }
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) {
      return {};
    }
  }
  if (ByteAt(ip, 10) != 0xff || ByteAt(ip, 11) != 0xff) {
    return {};
  }
  return ip.substr(12);
}

std::string Dotted(const std::string& ip4) {
  return base::Format("%d.%d.%d.%d", ByteAt(ip4, 0), ByteAt(ip4, 1), ByteAt(ip4, 2),
                      ByteAt(ip4, 3));
}

std::string ColonHex(const std::string& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) {
      out += ':';
    }
    out += base::Format("%02x", ByteAt(hw, i));
  }
  return out;
}

}  // namespace

int IpRank(const std::string& ipv4, bool point_to_point) {
  if (point_to_point) {
    return 2;
  }
  const uint8_t a = ByteAt(ipv4, 0);
  const uint8_t b = ByteAt(ipv4, 1);
  // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match (31 & 0xf0 is
  // 16) and 172.32 does not.
  const bool is_private = a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  return is_private ? 0 : 1;
}

std::vector<std::string> LANIPs(const std::vector<Interface>& ifaces) {
  std::vector<Cand> cands;
  for (const Interface& ifc : ifaces) {
    if (!ifc.up || ifc.loopback || !ifc.addrs_ok) {
      continue;
    }
    for (const Address& addr : ifc.addrs) {
      if (!addr.has_mask) {
        continue;
      }
      std::string ip4 = Ipv4Form(addr.ip);
      if (ip4.empty()) {
        continue;
      }
      if (ByteAt(ip4, 0) == 169 && ByteAt(ip4, 1) == 254) {
        continue;
      }
      cands.push_back({Dotted(ip4), IpRank(ip4, ifc.point_to_point)});
    }
  }
  // Must be stable: ranks tie often, and ties keep the listing's order.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& x, const Cand& y) { return x.rank < y.rank; });
  std::vector<std::string> out;
  out.reserve(cands.size());
  for (Cand& c : cands) {
    out.push_back(std::move(c.ip));
  }
  return out;
}

std::vector<std::string> WOLMACs(const std::vector<Interface>& ifaces) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Interface& ifc : ifaces) {
    if (!ifc.up || !ifc.broadcast || ifc.loopback || ifc.point_to_point) {
      continue;
    }
    const std::string& hw = ifc.hardware_addr;
    if (hw.size() != 6) {
      continue;
    }
    if ((ByteAt(hw, 0) & 0x01) != 0 || hw == std::string(6, '\0')) {
      continue;
    }
    std::string text = ColonHex(hw);
    // The set takes a copy, so text is still intact for the move below.
    if (seen.insert(text).second) {
      out.push_back(std::move(text));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> LANIPs() {
  auto ifaces = ListInterfaces();
  // The error is dropped here, so callers cannot tell a failed listing from one without usable
  // addresses.
  if (!ifaces) {
    return {};
  }
  return LANIPs(*ifaces);
}

std::vector<std::string> WOLMACs() {
  auto ifaces = ListInterfaces();
  if (!ifaces) {
    return {};
  }
  return WOLMACs(*ifaces);
}

}  // namespace lumadora::netx
