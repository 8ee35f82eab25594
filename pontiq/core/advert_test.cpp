#include "pontiq/core/advert.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

using Txt = std::map<std::string, std::string>;

Txt good() {
  return {{"pontiq", "1"}, {"codes", "1"}, {"box", "box-1"}, {"room", "Studio"}};
}

TEST(ParseRoomAdvert, Table) {
  const std::string pin(64, 'a');
  std::string colonPin;
  for (int i = 0; i < 32; ++i) colonPin += std::string(i ? ":" : "") + "AB";
  struct Case {
    Txt txt;
    std::optional<RoomAdvert> want;
  };
  const auto with = [](std::initializer_list<std::pair<const std::string, std::string>> changes,
                       std::initializer_list<std::string> drop = {}) {
    Txt t = good();
    for (const auto& k : drop) t.erase(k);
    for (const auto& [k, v] : changes) t[k] = v;
    return t;
  };
  const RoomAdvert plain{"box-1", "Studio", std::nullopt};
  const Case cases[] = {
      {good(), plain},
      {{}, std::nullopt},
      {{{"PONTIQ", "1"}, {"Codes", "1"}, {"BOX", "box-1"}, {"Room", "Studio"}}, plain},
      {with({{"pontiq", " 1 "}}), plain},
      {with({{"pontiq", "2,1"}}), plain},
      {with({{"pontiq", "1,,3"}}), plain},
      {with({{"pontiq", "2"}}), std::nullopt},
      {with({{"pontiq", ""}}), std::nullopt},
      {with({{"pontiq", "11"}}), std::nullopt},
      {with({{"pontiq", "1;2"}}), std::nullopt},
      {with({}, {"pontiq"}), std::nullopt},
      {with({{"codes", " 1"}}), plain},
      {with({{"codes", "1,2"}}), std::nullopt},
      {with({{"codes", "2"}}), std::nullopt},
      {with({}, {"codes"}), std::nullopt},
      {with({{"box", std::string(200, 'b')}}), RoomAdvert{std::string(200, 'b'), "Studio", std::nullopt}},
      {with({{"box", std::string(201, 'b')}}), std::nullopt},
      {with({{"box", " "}}), RoomAdvert{" ", "Studio", std::nullopt}},
      {with({{"box", ""}}), std::nullopt},
      {with({{"room", std::string(70, 'r')}}), RoomAdvert{"box-1", std::string(63, 'r'), std::nullopt}},
      {with({{"room", ""}}), std::nullopt},
      // Not UTF-8: such a name or id would spoil the room_found event that carries it.
      {with({{"box", "box-\xFF"}}), std::nullopt},
      {with({{"room", "Studio \xE2\x82"}}), std::nullopt},
      {with({{"cert", pin}}), RoomAdvert{"box-1", "Studio", pin}},
      {with({{"cert", colonPin}}), RoomAdvert{"box-1", "Studio",
                                              [] {
                                                std::string s;
                                                for (int i = 0; i < 32; ++i) s += "ab";
                                                return s;
                                              }()}},
      {with({{"cert", std::string(63, 'a')}}), std::nullopt},
      {with({{"cert", std::string(65, 'a')}}), std::nullopt},
      {with({{"cert", std::string(32, 'a') + " " + std::string(32, 'a')}}), std::nullopt},
      {with({{"other", "x"}}), plain},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRoomAdvert(c.txt), c.want) << ::testing::PrintToString(c.txt);
  EXPECT_FALSE(parseRoomAdvert(good())->https());
  EXPECT_TRUE(parseRoomAdvert(with({{"cert", pin}}))->https());
}

TEST(ParseRoomAdvert, RoomNameCutBeforeAWholeCharacter) {
  std::string room;
  for (int i = 0; i < 30; ++i) room += "\xC3\xA9";  // 60 bytes
  room += "\xE2\x82\xAC\xE2\x82\xAC";               // 66 bytes
  Txt t = good();
  t["room"] = room;
  const auto a = parseRoomAdvert(t);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->room.size(), 63u);
}

TEST(ServiceURL, HostsAndSchemes) {
  EXPECT_EQ(serviceURL("box.local.", 8443, true), "https://box.local:8443");
  EXPECT_EQ(serviceURL("fe80::1", 8443, false), "http://[fe80::1]:8443");
  EXPECT_EQ(serviceURL("fe80::1%en0", 443, true), "https://[fe80::1%en0]:443");
  EXPECT_EQ(serviceURL("Talvane-Room_2.local", 80, false), "http://Talvane-Room_2.local:80");
  EXPECT_EQ(serviceURL("10.0.0.5", 8443, false), "http://10.0.0.5:8443");
  // A host announced by anyone on the network must not change the URL's authority or path.
  for (const char* bad : {"a@b", "x/y?", "evil.com#", "a b", "", ".", "fe80::1%en0/x", "[::1]", "a..b"}) {
    EXPECT_FALSE(serviceURL(bad, 8443, true)) << bad;
  }
  for (int port : {0, -1, 65536}) EXPECT_FALSE(serviceURL("box.local.", port, true)) << port;
  EXPECT_EQ(serviceURL("box.local.", 65535, false), "http://box.local:65535");
}

TEST(Normalize, CertPinAndFingerprint) {
  EXPECT_EQ(normalizeFingerprint("0123ABCD 4567EF01 89ABCDEF 01234567"), "0123abcd4567ef0189abcdef01234567");
  EXPECT_FALSE(normalizeFingerprint("0123ABCD:4567EF01:89ABCDEF:01234567"));
  EXPECT_FALSE(normalizeFingerprint("0123ABCD\t4567EF0189ABCDEF01234567"));
  EXPECT_FALSE(normalizeFingerprint(std::string(31, 'a')));
  EXPECT_EQ(normalizeCertPin(std::string(64, 'F')), std::string(64, 'f'));
  EXPECT_FALSE(normalizeCertPin(std::string(64, 'g')));
  EXPECT_FALSE(normalizeCertPin(std::string(62, 'a') + "-a"));
}

TEST(ParseTypedAddress, Table) {
  struct Case {
    std::string in;
    std::optional<TypedAddress> want;
  };
  const Case cases[] = {
      {"10.0.0.5", TypedAddress{"10.0.0.5", 8443}},
      {" Box.Local.:9000 ", TypedAddress{"box.local", 9000}},
      {"[::1]:443", TypedAddress{"::1", 443}},
      {"::1", TypedAddress{"::1", 8443}},
      {"[::1]", TypedAddress{"::1", 8443}},
      {"host:0080", TypedAddress{"host", 80}},
      {"\nhost\r\n", TypedAddress{"host", 8443}},
      {"[fe80::1%en0]", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:+80", std::nullopt},
      {"host:8a", std::nullopt},
      {"a_b", std::nullopt},
      {"-x.example", std::nullopt},
      {"x-.example", std::nullopt},
      {"1.2.3", std::nullopt},
      {"999.1.1.1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"a@b", std::nullopt},
      {"b\xC3\xA9", std::nullopt},
      {"", std::nullopt},
      {std::string("::1\0@x", 6), std::nullopt},
      {std::string("10.0.0.5\0/x", 11), std::nullopt},
      {std::string(261, 'a'), std::nullopt},
      {std::string(63, 'a') + "." + std::string(63, 'b'),
       TypedAddress{std::string(63, 'a') + "." + std::string(63, 'b'), 8443}},
      {std::string(64, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTypedAddress(c.in), c.want) << c.in;
  EXPECT_EQ(parseTypedAddress("[::1]:443")->url(), "http://[::1]:443");
}

}  // namespace
}  // namespace pontiq::core
