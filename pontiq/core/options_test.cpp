#include "pontiq/core/options.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

using V = std::vector<std::string>;

HelperOptions opts(std::optional<std::string> key, std::optional<std::string> marker, bool restore, bool conf) {
  return HelperOptions{std::move(key), std::move(marker), restore, conf};
}

TEST(ParseArguments, Table) {
  struct Case {
    V args;
    ArgumentsParse want;
  };
  const Case cases[] = {
      {{}, arguments::Run{}},
      {{"--conformance", "--version"}, arguments::Version{}},
      {{"--bogus", "--version"}, arguments::Usage{"unknown argument"}},
      {{"--version", "--bogus"}, arguments::Version{}},
      {{"-h", "--bogus"}, arguments::Help{}},
      {{"--help"}, arguments::Help{}},
      {{"--version", "--version"}, arguments::Version{}},
      {{"--key-file"}, arguments::Usage{"--key-file needs a path"}},
      {{"--key-file", ""}, arguments::Usage{"--key-file needs a path"}},
      {{"--key-file", "--conformance"}, arguments::Usage{"--key-file needs a path"}},
      {{"--audio-marker"}, arguments::Usage{"--audio-marker needs a path"}},
      {{"--key-file", "-x"}, arguments::Run{opts("-x", std::nullopt, false, false)}},
      {{"--key-file", "a", "--key-file", "b"}, arguments::Usage{"repeated --key-file"}},
      {{"--conformance", "--conformance"}, arguments::Usage{"repeated --conformance"}},
      {{"--restore-audio"}, arguments::Usage{"--restore-audio needs --audio-marker"}},
      {{"--restore-audio", "--audio-marker", "/m"}, arguments::Run{opts(std::nullopt, "/m", true, false)}},
      {{"--key-file=/k"}, arguments::Usage{"unknown argument"}},
      {{"positional"}, arguments::Usage{"unknown argument"}},
      {{"--CONFORMANCE"}, arguments::Usage{"unknown argument"}},
      {{"--key-file", "/k", "--audio-marker", "/m", "--conformance"}, arguments::Run{opts("/k", "/m", false, true)}},
      // The value after an option is never read as an option itself.
      {{"--key-file", "-h"}, arguments::Run{opts("-h", std::nullopt, false, false)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseArguments(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseArguments, UsageTextHasSevenLinesAlignedAtColumn26) {
  std::vector<std::string> lines;
  std::string_view t = usageText;
  for (size_t p; (p = t.find('\n')) != std::string_view::npos; t.remove_prefix(p + 1)) {
    lines.emplace_back(t.substr(0, p));
  }
  lines.emplace_back(t);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "");
  for (size_t i = 3; i < 7; ++i) {
    EXPECT_EQ(lines[i].substr(0, 4), "  --");
    EXPECT_EQ(lines[i][24], ' ') << lines[i];  // the description starts at column 26
    EXPECT_NE(lines[i][25], ' ') << lines[i];
  }
  EXPECT_EQ(lines[4], "  --audio-marker <path>  the mic/speaker restore marker");
}

}  // namespace
}  // namespace pontiq::core
