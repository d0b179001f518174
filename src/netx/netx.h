#pragma once

// The machine's LAN addresses: the IPv4 addresses the settings page shows, best first, and the
// Ethernet-style hardware addresses a client may send a Wake-on-LAN packet to.
//
// Both lists come from one interface listing (`ListInterfaces`). The ranking and filtering run
// over plain `Interface` records, so they can be fed a synthetic list.

#include <string>
#include <vector>

#include "base/error.h"

namespace lumadora::netx {

// One address of an interface.
struct Address {
  // The raw address bytes in network order: 4 for IPv4, 16 for IPv6.
  std::string ip;
  // True for a network address (one listed with a mask); other entries are skipped.
  bool has_mask = true;
};

// One network interface, as far as the address lists need to know it.
struct Interface {
  std::string name;
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  bool point_to_point = false;
  // The raw hardware address; empty when the interface has none.
  std::string hardware_addr;
  // False when the interface's addresses could not be listed; it is then skipped.
  bool addrs_ok = true;
  // The addresses in the system's order.
  std::vector<Address> addrs;
};

// The machine's usable IPv4 addresses in dotted-decimal form, best first: private addresses of
// ordinary interfaces, then other addresses of ordinary interfaces, then addresses of
// point-to-point interfaces (VPN tunnels); equal ranks keep interface and address order.
// Loopback, down interfaces, link-local (169.254.0.0/16) and IPv6 addresses other than
// IPv4-mapped ones are left out; duplicates are kept. An empty list when the interfaces cannot
// be listed. Thread-safe.
std::vector<std::string> LANIPs();

// The machine's Wake-on-LAN hardware addresses ("a4:83:e7:0b:1c:2d"), unique and sorted as text.
// An empty list when the interfaces cannot be listed. Thread-safe.
std::vector<std::string> WOLMACs();

// The filter and formatting behind WOLMACs: keeps interfaces that are up, can broadcast, are
// neither loopback nor point-to-point and have a 6-byte hardware address that is neither a
// group address nor all zeros; formats, drops repeats (keeping the first) and sorts.
std::vector<std::string> WOLMACs(const std::vector<Interface>& ifaces);

// The ranking behind LANIPs, over the given interfaces.
std::vector<std::string> LANIPs(const std::vector<Interface>& ifaces);

// The rank of an IPv4 address (4 raw bytes) on an interface: 0 private, 1 other, 2 on a
// point-to-point interface. Smaller is better.
int IpRank(const std::string& ipv4, bool point_to_point);

// Lists the system's network interfaces in the system's order (interface index), with their
// flags, hardware addresses and network addresses. Fails with the OS error when the listing
// fails. Implemented by the platform unit.
[[nodiscard]] base::Result<std::vector<Interface>> ListInterfaces();

}  // namespace lumadora::netx
