#include "netx/netx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumadora::netx {
namespace {

std::string v4(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

std::string mapped(int a, int b, int c, int d) {
  return std::string(10, '\0') + "\xff\xff" + v4(a, b, c, d);
}

// fd00::2, an ordinary IPv6 address.
std::string v6() {
  std::string ip(16, '\0');
  ip[0] = static_cast<char>(0xfd);
  ip[15] = 2;
  return ip;
}

Interface ethernet(std::string name, std::vector<Address> addrs, std::string hw = {}) {
  Interface ifc;
  ifc.name = std::move(name);
  ifc.up = true;
  ifc.broadcast = true;
  ifc.hardware_addr = std::move(hw);
  ifc.addrs = std::move(addrs);
  return ifc;
}

Interface tunnel(std::string name, std::vector<Address> addrs) {
  Interface ifc;
  ifc.name = std::move(name);
  ifc.up = true;
  ifc.point_to_point = true;
  ifc.addrs = std::move(addrs);
  return ifc;
}

std::string hw(std::initializer_list<int> bytes) {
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
  Interface down = ethernet("en5", {{v4(192, 168, 5, 5)}});
  down.up = false;
  Interface lo = ethernet("lo0", {{v4(127, 0, 0, 1)}});
  lo.loopback = true;
  Interface unlisted = ethernet("en6", {{v4(192, 168, 6, 6)}});
  unlisted.addrs_ok = false;

  const std::vector<Case> cases = {
      {"private first, then public, then tunnel",
       {tunnel("utun0", {{v4(10, 8, 0, 2)}}), ethernet("en0", {{v4(203, 0, 113, 5)}}),
        ethernet("en1", {{v4(192, 168, 1, 20)}})},
       {"192.168.1.20", "203.0.113.5", "10.8.0.2"}},
      {"equal ranks keep interface and address order",
       {ethernet("en0", {{v4(192, 168, 1, 9)}, {v4(10, 0, 0, 3)}}),
        ethernet("en1", {{v4(172, 16, 0, 1)}}), ethernet("en2", {{v4(192, 168, 1, 2)}})},
       {"192.168.1.9", "10.0.0.3", "172.16.0.1", "192.168.1.2"}},
      {"private ranges end where they should",
       {ethernet("en0", {{v4(172, 15, 0, 1)},
                         {v4(172, 32, 0, 1)},
                         {v4(172, 31, 255, 1)},
                         {v4(192, 169, 0, 1)},
                         {v4(11, 0, 0, 1)}})},
       {"172.31.255.1", "172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1"}},
      {"link-local and IPv6 are never listed; IPv4-mapped is",
       {ethernet("en0", {{v4(169, 254, 10, 3)}, {v6()}, {mapped(192, 168, 2, 4)}})},
       {"192.168.2.4"}},
      {"addresses without a mask are skipped",
       {ethernet("en0", {{v4(192, 168, 1, 1), false}, {v4(192, 168, 1, 2), true}})},
       {"192.168.1.2"}},
      {"down, loopback and unlistable interfaces are skipped",
       {down, lo, unlisted, ethernet("en0", {{v4(192, 168, 0, 7)}})},
       {"192.168.0.7"}},
      {"duplicates are kept",
       {ethernet("en0", {{v4(192, 168, 0, 7)}}), ethernet("en1", {{v4(192, 168, 0, 7)}})},
       {"192.168.0.7", "192.168.0.7"}},
      {"nothing usable", {lo}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lanIPs(c.ifaces), c.want);
  }
}

TEST(WolMACsTest, FiltersFormatsAndSorts) {
  struct Case {
    std::string name;
    std::vector<Interface> ifaces;
    std::vector<std::string> want;
  };
  const std::string mac_a = hw({0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d});
  const std::string mac_b = hw({0x02, 0x00, 0x5e, 0x10, 0x00, 0x01});

  Interface lo = ethernet("lo0", {}, mac_b);
  lo.loopback = true;
  Interface ptp = ethernet("ppp0", {}, mac_b);
  ptp.point_to_point = true;
  Interface no_broadcast = ethernet("en7", {}, mac_b);
  no_broadcast.broadcast = false;
  Interface down = ethernet("en8", {}, mac_b);
  down.up = false;

  const std::vector<Case> cases = {
      {"formatted lower-case and sorted",
       {ethernet("en0", {}, mac_a), ethernet("en1", {}, mac_b)},
       {"02:00:5e:10:00:01", "a4:83:e7:0b:1c:2d"}},
      {"group address is never listed",
       {ethernet("en0", {}, hw({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}))},
       {}},
      {"all-zero address is never listed", {ethernet("en0", {}, std::string(6, '\0'))}, {}},
      {"8-byte and empty hardware addresses are never listed",
       {ethernet("en0", {}, hw({0x02, 1, 2, 3, 4, 5, 6, 7})), ethernet("en1", {}, "")},
       {}},
      {"loopback, point-to-point, non-broadcast and down interfaces are skipped",
       {lo, ptp, no_broadcast, down},
       {}},
      {"repeats are dropped",
       {ethernet("en0", {}, mac_a), ethernet("bridge0", {}, mac_a)},
       {"a4:83:e7:0b:1c:2d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wolMACs(c.ifaces), c.want);
  }
}

// The real listing: the loopback interface is always there and never shows up in either list.
TEST(ListInterfacesTest, ListsLoopbackButNeverReportsIt) {
  auto ifaces = listInterfaces();
  ASSERT_TRUE(ifaces.has_value()) << ifaces.error().Message();
  bool saw_loopback = false;
  for (const Interface& ifc : *ifaces) {
    if (!ifc.loopback) {
      continue;
    }
    saw_loopback = true;
    EXPECT_TRUE(ifc.up);
    bool has_127 = false;
    for (const Address& a : ifc.addrs) {
      has_127 = has_127 || (a.ip.size() == 4 && a.ip[0] == 127);
    }
    EXPECT_TRUE(has_127) << ifc.name;
  }
  EXPECT_TRUE(saw_loopback);
  for (const std::string& ip : LANIPs()) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  EXPECT_EQ(WOLMACs(), wolMACs(*ifaces));
}

}  // namespace
}  // namespace lumadora::netx
