#include "protocol/core/cbor.h"

#include <gtest/gtest.h>

#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::cbor {
namespace {

using messages::Pairs;
using testing::hex;
using testing::raw_map;
using testing::unhex;

TEST(HeadTest, ShortestForm) {
  struct Case {
    uint8_t major;
    uint64_t n;
    const char* hex;
  };
  const Case kCases[] = {
      {0, 0, "00"},
      {0, 23, "17"},
      {0, 24, "1818"},
      {0, 255, "18ff"},
      {0, 256, "190100"},
      {0, 65535, "19ffff"},
      {0, 65536, "1a00010000"},
      {0, 4294967295ULL, "1affffffff"},
      {0, 4294967296ULL, "1b0000000100000000"},
      {2, 32, "5820"},
      {2, 16, "50"},
      {2, 65, "5841"},
      {5, 3, "a3"},
      {6, 18, "d2"},
      {1, 999, "3903e7"},
  };
  for (const auto& c : kCases) {
    Bytes out;
    head(out, c.major, c.n);
    EXPECT_EQ(hex(out), c.hex) << int(c.major) << " " << c.n;
  }
  Bytes neg;
  write_int(neg, -1000);
  EXPECT_EQ(hex(neg), "3903e7");
}

TEST(MapWriterTest, SortsByEncodedKey) {
  {
    MapWriter w;
    write_bool(w.value_slot("leave"), true);
    write_uint(w.value_slot("v"), 1);
    EXPECT_EQ(hex(std::move(w).finish()),
              "a261760165"
              "6c65617665"
              "f5");
  }
  {
    MapWriter w;
    write_uint(w.value_slot("expires_in_s"), 120);
    write_uint(w.value_slot("offer"), 7);
    write_uint(w.value_slot("v"), 1);
    EXPECT_EQ(hex(std::move(w).finish()), "a3617601656f66666572076c657870697265735f696e5f731878");
  }
  {
    MapWriter w;
    w.text_array("scopes", std::vector<std::string_view>{"camera", "mic"});
    EXPECT_EQ(hex(std::move(w).finish()),
              "a16673636f706573"
              "82"
              "6663616d657261"
              "636d6963");
  }
  std::vector<Entry> entries;
  Entry a;
  write_text(a.key, "bb");
  write_uint(a.value, 1);
  Entry b;
  write_text(b.key, "a");
  write_uint(b.value, 2);
  entries.push_back(a);
  entries.push_back(b);
  EXPECT_EQ(hex(finish_pairs(entries)),
            "a2"
            "6161"
            "02"
            "626262"
            "01");
}

TEST(CheckBoundsTest, Cases) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  const std::string big_ok =
      "59"
      "07fd" +
      std::string(2045 * 2, 'a');  // 2048 bytes in all
  const std::string big_bad =
      "59"
      "07fe" +
      std::string(2046 * 2, 'a');  // 2049 bytes
  const std::vector<Case> kCases = {
      {"empty", "", false},
      {"one int", "01", true},
      {"two items", "0101", false},
      {"2048 bytes", big_ok, true},
      {"2049 bytes", big_bad, false},
      {"indefinite map", "bf6176 01ff", false},
      {"indefinite text", "7f6161ff", false},
      {"ai 28", "1c", false},
      {"ai 29", "1d", false},
      {"ai 30", "1e", false},
      {"break", "ff", false},
      {"4 deep", "8181818101", true},
      {"5 deep", "818181818101", false},
      {"empty array not open", "8181818180", true},
      {"empty map not open", "81818181a0", true},
      {"tag is a container", "c1818181 8101", false},
      {"tag in 4", "c1818181 01", true},
      {"string past end", "6461", false},
      {"array count past end", "830102", false},
      {"array count exceeds bytes", "9affffffff01", false},
      {"map count over int64", "bb8000000000000000", false},
      {"argument past end", "19 01", false},
      {"incomplete map", "a1 6176", false},
      {"map ok", "a1617601", true},
      {"trailing after map", "a161760100", false},
      {"float", "fb3ff0000000000000", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(check_bounds(unhex(c.hex)), c.ok) << c.name;
  }
}

TEST(ReadValueTest, RefusesWhatCheckBoundsCannotSee) {
  EXPECT_FALSE(read_value(unhex("62c328")));    // invalid UTF-8
  EXPECT_FALSE(read_value(unhex("63eda080")));  // a surrogate
  EXPECT_FALSE(read_value(unhex("f7")));        // undefined
  EXPECT_FALSE(read_value(unhex("f820")));      // simple value 32
  EXPECT_FALSE(read_value(unhex("0101")));      // trailing
  auto v = read_value(unhex("c1a2616101 6162 3903e7"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, Value::Type::Tag);
  ASSERT_EQ(v->items.size(), 1u);
  EXPECT_EQ(v->items[0].map_size(), 2u);
  EXPECT_EQ(v->items[0].items[3].type, Value::Type::Negative);
  EXPECT_EQ(v->items[0].items[3].arg, 999u);
  auto h = read_value(unhex("f93c00"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->number, 1.0);
}

TEST(VersionedTest, Cases) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<DecodeError> fields;  // none: accepted
    std::optional<DecodeError> pairs;
  };
  std::vector<std::pair<std::string, std::string>> seventeen = {{"v", "01"}};
  for (int i = 0; i < 16; ++i) seventeen.push_back({"k" + std::to_string(i), "00"});
  std::vector<std::pair<std::string, std::string>> sixteen(seventeen.begin(), seventeen.end() - 1);
  const auto M = DecodeError::Malformed;
  const auto U = DecodeError::UnsupportedVersion;
  const std::vector<Case> kCases = {
      {"empty", {}, M, M},
      {"not a map", unhex("8101"), M, M},
      {"only v", raw_map({{"v", "01"}}), std::nullopt, std::nullopt},
      {"no v", raw_map({{"x", "01"}}), M, M},
      {"v 2", raw_map({{"v", "02"}}), U, U},
      {"v text", raw_map({{"v", "6131"}}), U, U},
      {"v true", raw_map({{"v", "f5"}}), U, U},
      {"v float 1.0", raw_map({{"v", "f93c00"}}), U, U},
      {"v as 18 01 passes here", raw_map({{"v", "1801"}}), std::nullopt, std::nullopt},
      {"two v", raw_map({{"v", "01"}, {"v", "01"}}), M, M},
      {"two v, both wrong", raw_map({{"v", "02"}, {"v", "02"}}), M, M},
      {"integer key", unhex("a2617601 0101"), M, M},
      {"16 fields", raw_map(sixteen), std::nullopt, std::nullopt},
      {"17 fields", raw_map(seventeen), M, std::nullopt},
      {"v 2 and invalid utf-8 elsewhere", unhex("a2617602 6178 62c328"), M, M},
  };
  for (const auto& c : kCases) {
    auto f = Fields::versioned(c.bytes);
    auto p = Pairs::versioned(c.bytes);
    if (c.fields) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error(), *c.fields) << c.name;
    } else {
      EXPECT_TRUE(f) << c.name;
    }
    if (c.pairs) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.pairs) << c.name;
    } else {
      EXPECT_TRUE(p) << c.name;
    }
  }
  auto f = Fields::versioned(raw_map(sixteen));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 15u);  // "v" was taken
}

TEST(TakerTest, Ranges) {
  auto g = Fields::versioned(raw_map({{"v", "01"},
                                      {"max", "1bffffffffffffffff"},
                                      {"neg", "20"},
                                      {"absent_ok", "f6"},
                                      {"arr", "80"},
                                      {"arr2", "826161 4161"},
                                      {"f31", "581f" + std::string(62, '0')},
                                      {"f32", "5820" + std::string(64, '0')},
                                      {"f33", "5821" + std::string(66, '0')},
                                      {"t32", "7820" + std::string(64, '6')},
                                      {"b", "f4"}}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->uint("max").value(), 18446744073709551615ULL);
  EXPECT_FALSE(g->uint("neg"));
  EXPECT_FALSE(g->uint("neg"));            // removed even though refused: now absent
  EXPECT_FALSE(g->opt_text("absent_ok"));  // null is refused
  EXPECT_EQ(g->opt_text("nothing").value(), std::nullopt);
  EXPECT_EQ(g->opt_uint("nothing").value(), std::nullopt);
  EXPECT_TRUE(g->text_array("arr").value().empty());
  EXPECT_FALSE(g->text_array("arr2"));
  EXPECT_FALSE(g->fixed<32>("f31"));
  EXPECT_TRUE(g->fixed<32>("f32"));
  EXPECT_FALSE(g->fixed<32>("f33"));
  EXPECT_FALSE(g->fixed<32>("t32"));
  EXPECT_EQ(g->boolean("b").value(), false);
  EXPECT_TRUE(g->empty());

  auto p = Pairs::versioned(raw_map(
      {{"v", "01"}, {"a", "3903e7"}, {"b", "00"}, {"c", "1903e8"}, {"d", "3903e8"}, {"e", "1903e9"}, {"f", "6131"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opt_axis("a").value(), int16_t{-1000});
  EXPECT_EQ(p->opt_axis("b").value(), int16_t{0});
  EXPECT_EQ(p->opt_axis("c").value(), int16_t{1000});
  EXPECT_FALSE(p->opt_axis("d"));
  EXPECT_FALSE(p->opt_axis("e"));
  EXPECT_FALSE(p->opt_axis("f"));
  EXPECT_EQ(p->opt_axis("z").value(), std::nullopt);
}

TEST(UnversionedTest, NoVersionKeyLooked) {
  auto f = read_unversioned(raw_map({{"kind", "6171"}}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 1u);
  EXPECT_FALSE(read_unversioned(unhex("a1 01 01")));
}

}  // namespace
}  // namespace talpontiq::core::cbor
