// The command line and the texts and numbers the sidecar reads from a command.
#include "sidecar/app/command_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sidecar::app {
namespace {

using nlohmann::json;

TEST(Arguments, ModesAndExits) {
  using R = arguments::Run;
  EXPECT_EQ(parseArguments({}), ArgumentsParse(R{}));
  EXPECT_EQ(parseArguments({"--conformance"}), ArgumentsParse(R{true, std::nullopt}));
  EXPECT_EQ(parseArguments({"--conformance", "fix.json"}), ArgumentsParse(R{true, "fix.json"}));
  EXPECT_EQ(parseArguments({"--conformance", "-h"}), ArgumentsParse(R{true, "-h"}));
  EXPECT_EQ(parseArguments({"--conformance", "--conformance"}), ArgumentsParse(R{true, std::nullopt}));
  EXPECT_EQ(parseArguments({"--conformance", "a", "--conformance", "b"}), ArgumentsParse(R{true, "b"}));
  EXPECT_EQ(parseArguments({"--watch-display"}), ArgumentsParse(arguments::WatchDisplay{}));

  const auto exit = [](std::vector<std::string> args) { return std::get<arguments::Exit>(parseArguments(args)); };
  EXPECT_EQ(exit({"--version"}).stderrText, "talvane-sidecar 0.1.0\n");
  EXPECT_EQ(exit({"--conformance", "--version"}).status, 0);
  EXPECT_EQ(exit({"-h"}).stderrText, usageText + "\n");
  EXPECT_EQ(exit({"--help", "--bogus"}).status, 0);  // the first that ends the program wins
  EXPECT_EQ(exit({"--bogus", "--help"}).status, 64);
  EXPECT_EQ(exit({"--watch-display", "--conformance"}).stderrText,
            "unknown argument: --watch-display\n" + usageText + "\n");
  EXPECT_EQ(exit({"--conformance", "--watch-display"}).stderrText.substr(0, 34), "unknown argument: --watch-display\n");
}

TEST(Arguments, UsageHasFourteenLines) {
  EXPECT_EQ(std::count(usageText.begin(), usageText.end(), '\n'), 13);
  EXPECT_NE(usageText.find("\n                           {\"cmd\":\"_inject\",\"event\":{...}}. The optional\n"),
            std::string::npos);
}

TEST(CommandText, TrimmingTakesTabsAndSpaceSeparatorsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" \t{}\t ", "{}"},
      {"\u00a0\u1680\u2000\u2005\u200a\u202f\u205f\u3000x\u3000\u00a0", "x"},
      {" \t \t", ""},
      {"\u200bx", "\u200bx"},   // a zero-width space is no space separator
      {"\u200b", "\u200b"},
      {"\rx\r", "\rx\r"},         // line breaks stay
      {"\u2028x", "\u2028x"},
      {"a b", "a b"},
      {"\xe2\x80", "\xe2\x80"},   // a cut sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(trimCommandLine(c.in), c.out) << c.in;
}

TEST(CommandText, QuotedLinesAreCutAfterTwoHundredCharacters) {
  EXPECT_EQ(quoteLine(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(quoteLine(std::string(250, 'a')), std::string(200, 'a') + "\u2026");
  // Characters, not bytes: 201 two-byte characters lose the last one whole.
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\u00e9";
  EXPECT_EQ(quoteLine(accents), accents.substr(0, 400) + "\u2026");
  EXPECT_EQ(quoteLine(accents.substr(0, 400)), accents.substr(0, 400));
}

TEST(CommandText, OnlyObjectsWithinTheDepthAreCommands) {
  EXPECT_TRUE(parseCommandObject(R"({"cmd":"ping"})"));
  EXPECT_TRUE(parseCommandObject("{}"));
  for (const char* bad : {"[1]", "\"x\"", "3", "{", "{} x", "{\"a\":\"\xff\"}", "null"}) {
    EXPECT_FALSE(parseCommandObject(bad)) << bad;
  }
  // A NUL byte does not end the line: what follows it is part of it.
  using namespace std::string_literals;
  for (const auto& bad : {"{\"cmd\":\"ping\"}\0garbage"s, "{\"cmd\":\"ping\"}\0"s, "{\"cmd\":\"ping\"}\0 "s,
                          "{\"cmd\":\"ping\",\0\"a\":1}"s, "{\"cmd\":\"pi\0ng\"}"s}) {
    EXPECT_FALSE(parseCommandObject(bad)) << bad.size();
  }
  const auto nested = [](size_t depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parseCommandObject(nested(maxJsonDepth)));
  EXPECT_FALSE(parseCommandObject(nested(maxJsonDepth + 1)));
  // Brackets inside strings are text.
  EXPECT_TRUE(parseCommandObject("{\"a\":\"" + std::string(2000, '[') + "\\\"\"}"));
}

TEST(CommandText, InjectedTimestamps) {
  const struct {
    json in;
    std::optional<uint64_t> out;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"-0", 0},
      {"-000", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"+-1", std::nullopt},
      {json(5), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTimestampNs(c.in), c.out) << c.in.dump();
}

TEST(CommandText, InjectedSamples) {
  const struct {
    json in;
    std::optional<int16_t> out;
  } cases[] = {
      {json(1), 1},       {json(-32768), -32768},        {json(32767), 32767},     {json(2.0), 2},
      {json(32768), {}},  {json(-32769), {}},            {json(2.5), {}},          {json(true), {}},
      {json("1"), {}},    {json(18446744073709551615ull), {}}, {json(1e300), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sampleValue(c.in), c.out) << c.in.dump();
}

TEST(CommandText, WindowRequestsTakeNumbersThatFit) {
  const struct {
    const char* command;
    std::optional<LocateRequest> out;
  } cases[] = {
      {R"({"req_id":7,"pid":42})", LocateRequest{7, 42, std::nullopt}},
      {R"({"req_id":2.9,"pid":42.7,"bundle_id":"a.b"})", LocateRequest{2, 42, "a.b"}},
      {R"({"req_id":0,"pid":2147483647,"bundle_id":5})", LocateRequest{0, 2147483647, std::nullopt}},
      {R"({"req_id":9223372036854775807,"pid":1})", LocateRequest{9223372036854775807ull, 1, std::nullopt}},
      {R"({"req_id":-1,"pid":42})", std::nullopt},
      {R"({"req_id":"7","pid":42})", std::nullopt},
      {R"({"req_id":true,"pid":42})", std::nullopt},
      {R"({"req_id":7,"pid":0})", std::nullopt},
      {R"({"req_id":7,"pid":0.9})", std::nullopt},
      {R"({"req_id":7})", std::nullopt},
      {R"({"pid":7})", std::nullopt},
      // Numbers that do not fit are refused rather than wrapped onto another value.
      {R"({"req_id":18446744073709551616,"pid":42})", std::nullopt},
      {R"({"req_id":9223372036854775808,"pid":42})", std::nullopt},
      {R"({"req_id":1e300,"pid":42})", std::nullopt},
      {R"({"req_id":7,"pid":4294967301})", std::nullopt},
      {R"({"req_id":7,"pid":2147483648})", std::nullopt},
      {R"({"req_id":7,"pid":-4294967291})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeLocateRequest(json::parse(c.command)), c.out) << c.command;
}

}  // namespace
}  // namespace sidecar::app
