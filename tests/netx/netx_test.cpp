/*
 * Checks which addresses and hardware addresses are reported for a set of network interfaces. The
 * helpers build Interface values by hand, with addresses as raw bytes, and LANIPs and WOLMACs turn
 * them into text, so filtering, ranking and sorting can be tested without real hardware. The last
 * test runs the same functions on the interfaces of the machine itself.
 */
#include "netx/netx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumadora::netx {
namespace {

// Four raw bytes in network order, not text. Values above 127 may become negative as char, so
// compare them with care.
std::string V4(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

std::string Mapped(int a, int b, int c, int d) {
  // An IPv4-mapped IPv6 address is ten zero bytes, two 0xff bytes and the four IPv4 bytes, 16 in
  // all. The zeros need the count constructor, as a literal would end at its first zero.
  return std::string(10, '\0') + "\xff\xff" + V4(a, b, c, d);
}

// fd00::2, an ordinary IPv6 address.
std::string V6() {
  std::string ip(16, '\0');
  ip[0] = static_cast<char>(0xfd);
  ip[15] = 2;
  return ip;
}

// An interface that passes the filters when given a usable address. Tests change one flag on the
// result, so that flag alone explains why it is skipped.
Interface Ethernet(std::string name, std::vector<Address> addrs, std::string hw = {}) {
  Interface ifc;
  ifc.name = std::move(name);
  ifc.up = true;
  ifc.broadcast = true;
  ifc.hardware_addr = std::move(hw);
  ifc.addrs = std::move(addrs);
  return ifc;
}

// Point-to-point is what ranks its addresses last, even when they are in a private range.
Interface Tunnel(std::string name, std::vector<Address> addrs) {
  Interface ifc;
  ifc.name = std::move(name);
  ifc.up = true;
  ifc.point_to_point = true;
  ifc.addrs = std::move(addrs);
  return ifc;
}

// Takes ints because a braced list of char would reject values such as 0xa4 as narrowing.
std::string Hw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

TEST(LanIPsTest, RanksAndFilters) {
  struct Case {
    std::string name;
    std::vector<Interface> ifaces;
    std::vector<std::string> want;
  };
  Interface down = Ethernet("en5", {{V4(192, 168, 5, 5)}});
  down.up = false;
  Interface lo = Ethernet("lo0", {{V4(127, 0, 0, 1)}});
  lo.loopback = true;
  Interface unlisted = Ethernet("en6", {{V4(192, 168, 6, 6)}});
  unlisted.addrs_ok = false;

  const std::vector<Case> cases = {
      {"private first, then public, then tunnel",
       {Tunnel("utun0", {{V4(10, 8, 0, 2)}}), Ethernet("en0", {{V4(203, 0, 113, 5)}}),
        Ethernet("en1", {{V4(192, 168, 1, 20)}})},
       {"192.168.1.20", "203.0.113.5", "10.8.0.2"}},
      {"equal ranks keep interface and address order",
       {Ethernet("en0", {{V4(192, 168, 1, 9)}, {V4(10, 0, 0, 3)}}),
        Ethernet("en1", {{V4(172, 16, 0, 1)}}), Ethernet("en2", {{V4(192, 168, 1, 2)}})},
       {"192.168.1.9", "10.0.0.3", "172.16.0.1", "192.168.1.2"}},
      {"private ranges end where they should",
       {Ethernet("en0", {{V4(172, 15, 0, 1)},
                         {V4(172, 32, 0, 1)},
                         {V4(172, 31, 255, 1)},
                         {V4(192, 169, 0, 1)},
                         {V4(11, 0, 0, 1)}})},
       {"172.31.255.1", "172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1"}},
      {"link-local and IPv6 are never listed; IPv4-mapped is",
       {Ethernet("en0", {{V4(169, 254, 10, 3)}, {V6()}, {Mapped(192, 168, 2, 4)}})},
       {"192.168.2.4"}},
      {"addresses without a mask are skipped",
       {Ethernet("en0", {{V4(192, 168, 1, 1), false}, {V4(192, 168, 1, 2), true}})},
       {"192.168.1.2"}},
      {"down, loopback and unlistable interfaces are skipped",
       {down, lo, unlisted, Ethernet("en0", {{V4(192, 168, 0, 7)}})},
       {"192.168.0.7"}},
      {"duplicates are kept",
       {Ethernet("en0", {{V4(192, 168, 0, 7)}}), Ethernet("en1", {{V4(192, 168, 0, 7)}})},
       {"192.168.0.7", "192.168.0.7"}},
      {"nothing usable", {lo}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LANIPs(c.ifaces), c.want);
  }
}

TEST(WolMACsTest, FiltersFormatsAndSorts) {
  struct Case {
    std::string name;
    std::vector<Interface> ifaces;
    std::vector<std::string> want;
  };
  const std::string mac_a = Hw({0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d});
  const std::string mac_b = Hw({0x02, 0x00, 0x5e, 0x10, 0x00, 0x01});

  // These four all carry mac_b, which is accepted on an ordinary interface, so it is the changed
  // flag that keeps them out.
  Interface lo = Ethernet("lo0", {}, mac_b);
  lo.loopback = true;
  Interface ptp = Ethernet("ppp0", {}, mac_b);
  ptp.point_to_point = true;
  Interface no_broadcast = Ethernet("en7", {}, mac_b);
  no_broadcast.broadcast = false;
  Interface down = Ethernet("en8", {}, mac_b);
  down.up = false;

  // The lowest bit of the first byte marks a group address: 0x01 has it set and is dropped, while
  // 0x02 and 0xa4 do not. Unlike LANIPs, the result is sorted and free of repeats, so 02 comes
  // before a4 although it was given second.
  const std::vector<Case> cases = {
      {"formatted lower-case and sorted",
       {Ethernet("en0", {}, mac_a), Ethernet("en1", {}, mac_b)},
       {"02:00:5e:10:00:01", "a4:83:e7:0b:1c:2d"}},
      {"group address is never listed",
       {Ethernet("en0", {}, Hw({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}))},
       {}},
      {"all-zero address is never listed", {Ethernet("en0", {}, std::string(6, '\0'))}, {}},
      {"8-byte and empty hardware addresses are never listed",
       {Ethernet("en0", {}, Hw({0x02, 1, 2, 3, 4, 5, 6, 7})), Ethernet("en1", {}, "")},
       {}},
      {"loopback, point-to-point, non-broadcast and down interfaces are skipped",
       {lo, ptp, no_broadcast, down},
       {}},
      {"repeats are dropped",
       {Ethernet("en0", {}, mac_a), Ethernet("bridge0", {}, mac_a)},
       {"a4:83:e7:0b:1c:2d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WOLMACs(c.ifaces), c.want);
  }
}

// The real listing: the loopback interface is always there and never shows up in either list.
TEST(ListInterfacesTest, ListsLoopbackButNeverReportsIt) {
  auto ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces.has_value()) << ifaces.error().Message();
  // Without this flag the test would pass unnoticed if the listing had no loopback interface and
  // the checks in the loop never ran.
  bool saw_loopback = false;
  for (const Interface& ifc : *ifaces) {
    if (!ifc.loopback) {
      continue;
    }
    saw_loopback = true;
    EXPECT_TRUE(ifc.up);
    bool has_127 = false;
    for (const Address& a : ifc.addrs) {
      // The size is checked first so that a 16-byte IPv6 address is not mistaken for IPv4 by its
      // first byte.
      has_127 = has_127 || (a.ip.size() == 4 && a.ip[0] == 127);
    }
    EXPECT_TRUE(has_127) << ifc.name;
  }
  EXPECT_TRUE(saw_loopback);
  // Called without an argument, both functions list this machine's interfaces themselves.
  for (const std::string& ip : LANIPs()) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  // This compares two separate listings, so it expects the interfaces to stay the same in between.
  EXPECT_EQ(WOLMACs(), WOLMACs(*ifaces));
}

}  // namespace
}  // namespace lumadora::netx
