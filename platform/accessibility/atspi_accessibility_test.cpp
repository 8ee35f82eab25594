// Contract tests of the AT-SPI backend against a GTK 3 window on a private desktop and bus.
#include "platform/accessibility/atspi_accessibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/accessibility/testing/accessibility_rig.h"
#include "platform/net/testing/loopback_http_server.h"

namespace platform::accessibility {
namespace {

using testing::AccessibilityRig;
using workspace::testing::eventually;

// libatspi initialises once per process: one rig for every test here.
struct Desktop {
  std::unique_ptr<AccessibilityRig> rig;
  std::unique_ptr<AtspiAccessibility> ax;
  std::string why;
};

Desktop& desktop() {
  static Desktop* d = [] {
    auto* made = new Desktop();
    made->rig = AccessibilityRig::start(&made->why);
    if (made->rig) made->ax = AtspiAccessibility::open(made->rig->display().c_str(), &made->why);
    return made;
  }();
  return *d;
}

// The error of a result; success when there is a value.
template <typename T>
AXError errorOf(const Result<T>& r) {
  return r ? AXError::success : r.error();
}

std::string textOf(const Result<Value>& v) {
  return v && v->text() ? *v->text() : std::string();
}

class AtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& d = desktop();
    if (!d.rig || !d.ax) GTEST_SKIP() << "no accessibility desktop here: " << d.why;
    ax = d.ax.get();
    rig = d.rig.get();
    app = ax->application(rig->appPid());
    // The toolkit registers with the accessibility bus in its own time.
    ASSERT_TRUE(eventually([&] {
      auto w = ax->copyAttributeValue(app, "AXWindows");
      return w && w->array() && !w->array()->items.empty();
    }));
  }

  // Every element under `root`, depth first.
  std::vector<Element> all(const Element& root) {
    std::vector<Element> out;
    std::vector<Element> stack{root};
    while (!stack.empty()) {
      Element e = stack.back();
      stack.pop_back();
      out.push_back(e);
      auto children = ax->copyAttributeValues(e, "AXChildren", 0, 1000);
      if (!children) continue;
      for (auto it = children->rbegin(); it != children->rend(); ++it) {
        if (it->element()) stack.push_back(*it->element());
      }
    }
    return out;
  }
  Element window() {
    auto w = ax->copyAttributeValue(app, "AXWindows");
    return *w->array()->items.front().element();
  }
  Element find(std::string_view role, std::string_view subrole = {}, int nth = 0) {
    for (const auto& e : all(window())) {
      if (textOf(ax->copyAttributeValue(e, "AXRole")) != role) continue;
      if (!subrole.empty() && textOf(ax->copyAttributeValue(e, "AXSubrole")) != subrole) continue;
      if (subrole.empty() && ax->copyAttributeValue(e, "AXSubrole")) continue;
      if (nth-- == 0) return e;
    }
    return nullptr;
  }
  std::pair<Point, Size> frame(const Element& e) {
    auto p = ax->copyAttributeValue(e, "AXPosition");
    auto s = ax->copyAttributeValue(e, "AXSize");
    if (!p || !s) return {};
    return {std::get<Point>(*p), std::get<Size>(*s)};
  }

  AtspiAccessibility* ax = nullptr;
  AccessibilityRig* rig = nullptr;
  Element app;
};

TEST_F(AtspiTest, RolesSubrolesAndTitles) {
  EXPECT_TRUE(ax->isProcessTrusted());
  EXPECT_EQ(textOf(ax->copyAttributeValue(app, "AXRole")), "AXApplication");
  EXPECT_EQ(errorOf(ax->copyAttributeValue(app, "AXParent")), AXError::noValue);
  const Element w = window();
  EXPECT_EQ(textOf(ax->copyAttributeValue(w, "AXRole")), "AXWindow");
  EXPECT_EQ(textOf(ax->copyAttributeValue(w, "AXTitle")), "AX Rig");

  const Element button = find("AXButton");
  ASSERT_TRUE(button);
  EXPECT_EQ(textOf(ax->copyAttributeValue(button, "AXTitle")), "Press me");
  EXPECT_EQ(ax->copyAttributeValue(button, "AXEnabled").value_or(Value()).number(), 1.0);

  // The entry is named by its label only; the password entry has no label and says it is secure.
  const Element entry = find("AXTextField");
  ASSERT_TRUE(entry);
  EXPECT_EQ(textOf(ax->copyAttributeValue(entry, "AXTitle")), "Name");
  const Element password = find("AXTextField", "AXSecureTextField");
  ASSERT_TRUE(password);
  EXPECT_EQ(errorOf(ax->copyAttributeValue(password, "AXTitle")), AXError::noValue);
  EXPECT_TRUE(find("AXTextArea"));
  EXPECT_TRUE(find("AXScrollBar"));

  // Both entries and the text view are editable regions of their own.
  for (const auto& e : {entry, password, find("AXTextArea")}) {
    auto ancestor = ax->copyAttributeValue(e, "AXEditableAncestor");
    ASSERT_TRUE(ancestor && ancestor->element());
    EXPECT_TRUE(sameElement(*ancestor->element(), e));
  }
  EXPECT_FALSE(ax->copyAttributeValue(button, "AXEditableAncestor"));
  // No counterpart on this desktop.
  for (const char* name : {"ChromeAXNodeId", "AXVisibleCharacterRange", "AXManualAccessibility"}) {
    EXPECT_EQ(errorOf(ax->copyAttributeValue(app, name)), AXError::attributeUnsupported) << name;
  }
}

TEST_F(AtspiTest, TypedTextIsNeverRead) {
  for (const auto& e : {find("AXTextField"), find("AXTextField", "AXSecureTextField"), find("AXTextArea")}) {
    ASSERT_TRUE(e);
    for (const char* name : {"AXValue", "AXSelectedText"}) {
      EXPECT_EQ(errorOf(ax->copyAttributeValue(e, name)), AXError::noValue) << name;
    }
    EXPECT_EQ(errorOf(ax->copyParameterizedAttributeValue(e, "AXStringForRange", Value(Range{0, 5}))),
              AXError::noValue);
  }
  // Text no one types into is read, whole or by range.
  Element label;
  for (int i = 0; !label; ++i) {
    const Element l = find("AXLabel", {}, i);
    ASSERT_TRUE(l);
    if (textOf(ax->copyAttributeValue(l, "AXTitle")) == "Selectable words here") label = l;
  }
  EXPECT_EQ(textOf(ax->copyAttributeValue(label, "AXValue")), "Selectable words here");
  EXPECT_EQ(ax->copyAttributeValue(label, "AXNumberOfCharacters").value_or(Value()).number(), 21.0);
  EXPECT_EQ(textOf(ax->copyParameterizedAttributeValue(label, "AXStringForRange", Value(Range{11, 5}))), "words");
  // A scroll bar's position lies within 0…1.
  for (int i = 0;; ++i) {
    const Element bar = find("AXScrollBar", {}, i);
    if (!bar) break;
    if (const auto v = ax->copyAttributeValue(bar, "AXValue"); v && v->number()) {
      EXPECT_GE(*v->number(), 0.0);
      EXPECT_LE(*v->number(), 1.0);
    }
  }
}

TEST_F(AtspiTest, AScrolledViewNamesItsBars) {
  const Element pane = find("AXScrollArea");
  ASSERT_TRUE(pane);
  const auto bar = ax->copyAttributeValue(pane, "AXVerticalScrollBar");
  ASSERT_TRUE(bar && bar->element() && *bar->element());
  EXPECT_EQ(textOf(ax->copyAttributeValue(*bar->element(), "AXRole")), "AXScrollBar");
  const auto v = ax->copyAttributeValue(*bar->element(), "AXValue");
  ASSERT_TRUE(v && v->number());
  EXPECT_EQ(errorOf(ax->copyAttributeValue(find("AXButton"), "AXVerticalScrollBar")), AXError::attributeUnsupported);
}

TEST_F(AtspiTest, WindowFrameIsTheClientArea) {
  const auto area = rig->windowArea();
  ASSERT_GT(area.width, 0);
  const auto [p, s] = frame(window());
  EXPECT_EQ(p, (Point{double(area.x), double(area.y)}));
  EXPECT_EQ(s, (Size{double(area.width), double(area.height)}));
}

TEST_F(AtspiTest, ElementAtAPoint) {
  const Element button = find("AXButton");
  const auto [p, s] = frame(button);
  ASSERT_GT(s.width, 0);
  const float x = static_cast<float>(p.x + s.width / 2), y = static_cast<float>(p.y + s.height / 2);
  for (const auto& asked : {app, ax->systemWide()}) {
    auto hit = ax->copyElementAtPosition(asked, x, y);
    ASSERT_TRUE(hit) << asked->debugName();
    EXPECT_TRUE(sameElement(*hit, button)) << (*hit)->debugName();
    EXPECT_EQ(ax->getPid(*hit), rig->appPid());
  }
  EXPECT_EQ(errorOf(ax->copyElementAtPosition(app, 1270, 790)), AXError::noValue);
  EXPECT_EQ(errorOf(ax->copyElementAtPosition(ax->systemWide(), 1270, 790)), AXError::noValue);
}

TEST_F(AtspiTest, FocusFollowsAClick) {
  const Element entry = find("AXTextField");
  const auto [p, s] = frame(entry);
  ASSERT_GT(s.width, 0);
  rig->x().click(static_cast<int>(p.x + s.width / 2), static_cast<int>(p.y + s.height / 2));
  EXPECT_TRUE(eventually(
      [&] {
        auto f = ax->copyAttributeValue(app, "AXFocusedUIElement");
        return f && f->element() && sameElement(*f->element(), entry);
      },
      10));
  EXPECT_EQ(ax->copyAttributeValue(entry, "AXFocused").value_or(Value()).number(), 1.0);
  auto front = ax->copyAttributeValue(ax->systemWide(), "AXFocusedApplication");
  ASSERT_TRUE(front && front->element());
  EXPECT_EQ(ax->getPid(*front->element()), rig->appPid());
}

TEST_F(AtspiTest, SelectionRangesAndBounds) {
  for (const auto& e : {find("AXTextField"), find("AXTextField", "AXSecureTextField")}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(errorOf(ax->copyAttributeValue(e, "AXSelectedTextRange")), AXError::noValue);
    EXPECT_EQ(errorOf(ax->copyParameterizedAttributeValue(e, "AXBoundsForRange", Value(Range{0, 2}))),
              AXError::noValue);
  }
  Element label;
  for (int i = 0; !label; ++i) {
    const Element l = find("AXLabel", {}, i);
    ASSERT_TRUE(l);
    if (textOf(ax->copyAttributeValue(l, "AXTitle")) == "Selectable words here") label = l;
  }
  const auto range = ax->copyAttributeValue(label, "AXSelectedTextRange");
  ASSERT_TRUE(range && std::get_if<Range>(&*range));
  EXPECT_EQ(std::get<Range>(*range).length, 0) << "nothing selected: a caret";
  const auto bounds = ax->copyParameterizedAttributeValue(label, "AXBoundsForRange", Value(Range{0, 10}));
  ASSERT_TRUE(bounds && std::get_if<Rect>(&*bounds));
  const auto [p, s] = frame(label);
  const Rect r = std::get<Rect>(*bounds);
  EXPECT_GT(r.size.width, 0);
  EXPECT_GE(r.origin.x, p.x);
  EXPECT_LE(r.origin.x + r.size.width, p.x + s.width);
  EXPECT_EQ(errorOf(ax->copyParameterizedAttributeValue(label, "AXBoundsForRange", Value(std::string("x")))),
            AXError::illegalArgument);
}

TEST_F(AtspiTest, NotificationsOfTheApplication) {
  const auto noop = [](const Element&, std::string_view) {};
  EXPECT_EQ(ax->createObserver(999999, noop), nullptr);
  std::mutex m;
  std::vector<std::pair<Element, std::string>> seen;
  auto observer = ax->createObserver(rig->appPid(), [&](const Element& e, std::string_view name) {
    std::lock_guard l(m);
    seen.emplace_back(e, std::string(name));
  });
  ASSERT_TRUE(observer);
  EXPECT_EQ(observer->addNotification(app, "AXUIElementDestroyed"), AXError::notificationUnsupported);
  EXPECT_EQ(observer->removeNotification(app, "AXValueChanged"), AXError::notificationNotRegistered);
  for (const char* name : {"AXFocusedUIElementChanged", "AXValueChanged", "AXSheetCreated", "AXWindowCreated"}) {
    EXPECT_EQ(observer->addNotification(app, name), AXError::success) << name;
  }
  EXPECT_EQ(observer->addNotification(app, "AXValueChanged"), AXError::notificationAlreadyRegistered);
  std::atomic<bool> stop{false};
  std::thread slices([&] {
    while (!stop) observer->runSlice(0.5);
  });
  const auto count = [&](std::string_view name, const Element& of) {
    std::lock_guard l(m);
    return std::count_if(seen.begin(), seen.end(),
                         [&](const auto& e) { return e.second == name && sameElement(e.first, of); });
  };
  const Element entry = find("AXTextField");
  const auto [p, s] = frame(entry);
  rig->x().click(static_cast<int>(p.x + s.width / 2), static_cast<int>(p.y + s.height / 2));
  rig->x().pressKey("End");
  // The application learns of the listeners through the registry in its own time, and reports
  // nothing before: a key at a time until the first change is heard, then each one is.
  ASSERT_TRUE(eventually([&] {
    rig->x().typeText("a");
    return eventually([&] { return count("AXValueChanged", entry) > 0; }, 1);
  }));
  const auto before = count("AXValueChanged", entry);
  rig->x().typeText("b");
  EXPECT_TRUE(eventually([&] { return count("AXValueChanged", entry) > before; }, 10));
  // The focus moves on to the password entry.
  const Element password = find("AXTextField", "AXSecureTextField");
  const auto [pp, ps] = frame(password);
  rig->x().click(static_cast<int>(pp.x + ps.width / 2), static_cast<int>(pp.y + ps.height / 2));
  EXPECT_TRUE(eventually([&] { return count("AXFocusedUIElementChanged", password) >= 1; }, 10));
  // A slice that is woken returns at once.
  stop = true;
  observer->wake();
  slices.join();
  for (const char* name : {"AXFocusedUIElementChanged", "AXValueChanged", "AXSheetCreated", "AXWindowCreated"}) {
    EXPECT_EQ(observer->removeNotification(app, name), AXError::success) << name;
  }
  // Nothing registered: nothing more arrives.
  {
    std::lock_guard l(m);
    seen.clear();
  }
  rig->x().typeText("c");
  observer->runSlice(0.5);
  EXPECT_EQ(count("AXValueChanged", password), 0);
  EXPECT_EQ(count("AXValueChanged", entry), 0);
}

// A WebKitGTK page: its document is the web area and carries the page's whole address; a point on
// the page reaches its nodes, which live in WebKit's own web process, embedded in the window's tree.
TEST_F(AtspiTest, AWebPageIsAWebAreaWithItsAddress) {
  using net::testing::LoopbackHttpServer;
  LoopbackHttpServer server(false, &AccessibilityRig::testPage);
  const std::string address =
      "http://ann:secret@127.0.0.1:" + std::to_string(server.port()) + "/docs/page.html?q=1&r=two#part";
  std::string why;
  const pid_t web = rig->showWebPage(address, &why);
  if (web <= 0) GTEST_SKIP() << why;
  const Element webApp = ax->application(web);

  // The page's tree is built in its own time.
  Element area, button;
  std::set<std::string> roles;
  const bool found = eventually(
      [&] {
        area = button = nullptr;
        const auto windows = ax->copyAttributeValue(webApp, "AXWindows");
        if (!windows || !windows->array() || windows->array()->items.empty()) return false;
        for (const auto& e : all(*windows->array()->items.front().element())) {
          const std::string role = textOf(ax->copyAttributeValue(e, "AXRole"));
          roles.insert(role);
          if (role == "AXWebArea" && !area) area = e;
          if (role == "AXButton" && textOf(ax->copyAttributeValue(e, "AXDOMIdentifier")) == "go") button = e;
        }
        return area && button;
      },
      30);
  ASSERT_TRUE(found) << ::testing::PrintToString(roles);
  const auto url = ax->copyAttributeValue(area, "AXURL");
  ASSERT_TRUE(url && std::get_if<Url>(&*url)) << static_cast<int>(errorOf(url));
  EXPECT_EQ(std::get<Url>(*url).absolute, address);
  EXPECT_EQ(textOf(ax->copyAttributeValue(area, "AXTitle")), "Web page");
  EXPECT_EQ(errorOf(ax->copyAttributeValue(button, "AXURL")), AXError::noValue);

  const auto [p, s] = frame(button);
  ASSERT_GT(s.width, 0);
  const float x = static_cast<float>(p.x + s.width / 2), y = static_cast<float>(p.y + s.height / 2);
  for (const auto& asked : {webApp, ax->systemWide()}) {
    auto hit = ax->copyElementAtPosition(asked, x, y);
    ASSERT_TRUE(hit) << asked->debugName();
    EXPECT_TRUE(sameElement(*hit, button)) << (*hit)->debugName();
  }
  // From the button up: the web area, then the window of the page's application.
  std::vector<std::string> chain;
  for (Element up = button; up && chain.size() < 64;) {
    chain.push_back(textOf(ax->copyAttributeValue(up, "AXRole")));
    const auto parent = ax->copyAttributeValue(up, "AXParent");
    up = parent && parent->element() ? *parent->element() : nullptr;
  }
  const auto at = [&](std::string_view role) { return std::find(chain.begin(), chain.end(), role) - chain.begin(); };
  EXPECT_LT(at("AXWebArea"), at("AXWindow")) << ::testing::PrintToString(chain);
  EXPECT_LT(at("AXWindow"), static_cast<long>(chain.size())) << ::testing::PrintToString(chain);
  EXPECT_EQ(chain.back(), "AXApplication");
}

TEST_F(AtspiTest, MissingApplicationsAndBoundedChildren) {
  EXPECT_EQ(errorOf(ax->copyAttributeValue(ax->application(999999), "AXRole")), AXError::invalidUIElement);
  auto first = ax->copyAttributeValues(window(), "AXChildren", 0, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  auto none = ax->copyAttributeValues(window(), "AXChildren", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace platform::accessibility
