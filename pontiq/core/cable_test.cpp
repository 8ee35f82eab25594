#include "pontiq/core/cable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pontiq::core {
namespace {

TEST(CableRules, LaptopAddress) {
  EXPECT_TRUE(isCableLaptopAddress("10.123.123.124"));
  for (const char* bad : {"10.123.123.123", "010.123.123.124", "10.123.123.124.1", "10.123.123", "10.123.123.256",
                          "10.123.123.0124", "10.123.123.124.", " 10.123.123.124", "10.123.123.124 ", "", "...",
                          "10..123.124", "10.123.123.+24", "4294967306.123.123.124"}) {
    EXPECT_FALSE(isCableLaptopAddress(bad)) << bad;
  }
}

TEST(CableRules, InterfaceNeedsBothAddressAndDevice) {
  const USBDeviceIdentity box{7531, 260, "Talvane"};
  struct Case {
    std::string name;
    std::string address;
    std::optional<USBDeviceIdentity> device;
    bool cable;
  };
  const Case cases[] = {
      {"address and device", "10.123.123.124", box, true},
      {"lower-case manufacturer", "10.123.123.124", USBDeviceIdentity{7531, 260, "talvane"}, false},
      {"no manufacturer", "10.123.123.124", USBDeviceIdentity{7531, 260, std::nullopt}, false},
      {"other product", "10.123.123.124", USBDeviceIdentity{7531, 261, "Talvane"}, false},
      {"other vendor", "10.123.123.124", USBDeviceIdentity{7532, 260, "Talvane"}, false},
      {"other address", "10.123.123.5", box, false},
      {"no device", "10.123.123.124", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, USBDeviceIdentity> devices;
    if (c.device) devices["en5"] = *c.device;
    const auto names = cableInterfaceNames({{"en0", "192.0.2.1"}, {"en5", c.address}}, devices);
    EXPECT_EQ(names.contains("en5"), c.cable) << c.name;
    EXPECT_FALSE(names.contains("en0")) << c.name;
  }
  // The device on one interface and the address on another make no cable.
  EXPECT_TRUE(cableInterfaceNames({{"en5", "10.123.123.124"}}, {{"en6", box}}).empty());
  // Two matching addresses on one interface count once.
  EXPECT_EQ(cableInterfaceNames({{"en5", "10.123.123.124"}, {"en5", "10.123.123.124"}}, {{"en5", box}}),
            std::set<std::string>{"en5"});
}

TEST(CableRules, BoxURL) {
  EXPECT_EQ(cableBoxURL(8443, true), "https://10.123.123.123:8443");
  EXPECT_EQ(cableBoxURL(8443, false), "http://10.123.123.123:8443");
}

TEST(CableRules, ChooseSightings) {
  const std::set<std::string> cable{"en5", "en6"};
  EXPECT_EQ(chooseSightings({{"A", "en0"}, {"A", "en5"}, {"A", "en6"}, {"B", std::nullopt}}, cable),
            (std::map<std::string, SightingChoice>{{"A", {1, true}}, {"B", {3, false}}}));
  EXPECT_EQ(chooseSightings({{"A", "en5"}, {"A", "en0"}}, cable),
            (std::map<std::string, SightingChoice>{{"A", {0, true}}}));
  EXPECT_EQ(chooseSightings({{"A", "en0"}, {"A", "en1"}}, cable),
            (std::map<std::string, SightingChoice>{{"A", {0, false}}}));
  EXPECT_TRUE(chooseSightings({}, cable).empty());
}

RoomSeen seen(const std::string& id, bool autoLink = false, bool cable = false) {
  return RoomSeen{RoomAdvert{id, "Room " + id, std::nullopt}, cable, autoLink};
}

TEST(CableRules, BrowseChanges) {
  using events::Found;
  using events::Lost;
  using Map = std::map<std::string, RoomSeen>;
  struct Case {
    std::string name;
    Map previous, next;
    std::vector<RoomEvent> want;
  };
  RoomSeen pinned = seen("A");
  pinned.advert.certSHA256 = std::string(64, 'a');
  const Case cases[] = {
      {"lost then found",
       {{"A", seen("A")}, {"B", seen("B")}},
       {{"B", seen("B")}, {"C", seen("C")}},
       {Lost{"A"}, Found{"C", "Room C", false, false, false}}},
      {"auto-link change", {{"A", seen("A")}}, {{"A", seen("A", true)}}, {Found{"A", "Room A", false, false, true}}},
      {"cable change", {{"A", seen("A")}}, {{"A", seen("A", false, true)}}, {Found{"A", "Room A", false, true, false}}},
      {"pin change", {{"A", seen("A")}}, {{"A", pinned}}, {Found{"A", "Room A", true, false, false}}},
      {"arrivals in id order",
       {},
       {{"B", seen("B")}, {"A", seen("A")}},
       {Found{"A", "Room A", false, false, false}, Found{"B", "Room B", false, false, false}}},
      {"losses in id order before arrivals",
       {{"b", seen("b")}, {"a", seen("a")}},
       {{"c", seen("c")}},
       {Lost{"a"}, Lost{"b"}, Found{"c", "Room c", false, false, false}}},
      {"equal maps", {{"A", seen("A")}}, {{"A", seen("A")}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(browseChanges(c.previous, c.next), c.want) << c.name;
}

TEST(CableRules, BoxIDOrder) {
  EXPECT_TRUE(boxIDLess("A", "B"));
  EXPECT_TRUE(boxIDLess("B", "a"));  // ASCII by byte value
  // "é" decomposed sorts where composed "é" does: after "f" and before "ê", not among the "e"s.
  EXPECT_TRUE(boxIDLess("f", "e\xCC\x81"));
  EXPECT_TRUE(boxIDLess("e\xCC\x81", "\xC3\xAA"));
  EXPECT_NE(boxIDLess("e\xCC\x81", "\xC3\xA9"), boxIDLess("\xC3\xA9", "e\xCC\x81"));
}

}  // namespace
}  // namespace pontiq::core
