// `lumetra pointer` over a web page: a WebKitGTK window on a private desktop read over AT-SPI, its
// page served on loopback at an address with user information, a query and a fragment. The
// navigation layer names the page by scheme, host and path; the page's nodes are named under its
// document.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include "base/testing/child_process.h"
#include "platform/accessibility/testing/accessibility_rig.h"
#include "platform/net/testing/loopback_http_server.h"
#include "screen/layers/layer_ids.h"

namespace tal::lumetra {
namespace {

namespace fs = std::filesystem;
using platform::accessibility::testing::AccessibilityRig;
using platform::net::testing::LoopbackHttpServer;

using Finished = base::testing::ChildProcess::Finished;

// Runs lumetra on `display` (the session bus is this process's, the rig's) until it ends; bounded.
Finished runLumetra(const std::vector<std::string>& args, const std::string& display) {
  base::testing::ChildProcess child(TAL_LUMETRA, args, {.env = {"DISPLAY=" + display}});
  child.closeInput();
  return child.readToEnd(std::chrono::seconds(120));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file of that name anywhere under `dir`; empty when there is none.
fs::path findFile(const fs::path& dir, const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename() == name) return e.path();
  }
  return {};
}

std::vector<nlohmann::json> rows(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

TEST(LumetraPointerWeb, APageIsNamedByItsAddressWithoutQueryFragmentOrUser) {
  LoopbackHttpServer server(false, &AccessibilityRig::testPage);
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  const std::string address = "http://ann:secret@" + origin + "/docs/page.html?q=1&r=two#part";

  std::string why;
  auto rig = AccessibilityRig::start(&why);
  if (!rig) GTEST_SKIP() << "no accessibility desktop: " << why;
  const pid_t web = rig->showWebPage(address, &why);
  if (web <= 0) GTEST_SKIP() << why;

  Finished r = runLumetra({"targets", "--json"}, rig->display());
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<uint32_t> window;
  for (const auto& w : nlohmann::json::parse(r.out)) {
    if (w["pid"] == web) window = w["id"].get<uint32_t>();
  }
  ASSERT_TRUE(window) << r.out;

  // The pointer rests on the page's button for the whole recording.
  const auto area = rig->windowArea(web);
  ASSERT_GT(area.width, 240);
  rig->x().movePointer(area.x + 140, area.y + 110);

  const fs::path out = fs::temp_directory_path() / ("lumetra_web_" + std::to_string(::getpid()));
  fs::remove_all(out);
  r = runLumetra({"pointer", "--window", std::to_string(*window), "--out", out.string(), "--seconds", "8"},
                 rig->display());
  ASSERT_EQ(r.status, 0) << r.err;

  // The page's address as the navigation layer gives it: scheme, host and path only.
  const auto navigation = rows(findFile(out, "navigation.jsonl"));
  const std::string stripped = "http://" + origin + "/docs/page.html";
  bool named = false;
  for (const auto& row : navigation) {
    EXPECT_EQ(row["title"], "Web Rig") << row;
    if (row["url"].is_null()) continue;
    EXPECT_EQ(row["url"], stripped) << row;
    named = true;
  }
  EXPECT_TRUE(named) << readFile(findFile(out, "navigation.jsonl"));

  // The button under the pointer and the heading beside it are named by their DOM ids within the
  // page's document: the address without its user information and fragment.
  const std::string document = "http://" + origin + "/docs/page.html?q=1&r=two";
  const std::string buttonRef = screen::AXRefHash::ref(fmt::format("dom|{}|{}|AXButton|go", web, document));
  const fs::path axFile = findFile(out, "ax.jsonl");
  const auto axRows = rows(axFile);
  for (const auto& [role, id] : {std::pair{"AXButton", "go"}, std::pair{"AXHeading", "head"}}) {
    const std::string ref = screen::AXRefHash::ref(fmt::format("dom|{}|{}|{}|{}", web, document, role, id));
    const bool written = std::any_of(axRows.begin(), axRows.end(), [&](const nlohmann::json& row) {
      return row.contains("ax_ref") && row["ax_ref"] == ref && row["role"] == role && row["dom_id"] == id;
    });
    EXPECT_TRUE(written) << role << " " << ref << "\n" << readFile(axFile);
  }
  bool pointedAt = false;
  for (const auto& row : rows(findFile(out, "pointer.jsonl"))) {
    pointedAt = pointedAt || (row.contains("ax_ref") && row["ax_ref"] == buttonRef);
  }
  EXPECT_TRUE(pointedAt);

  // The page's credentials reach no file of the take.
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(readFile(e.path()).find("secret"), std::string::npos) << e.path();
    }
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace tal::lumetra
