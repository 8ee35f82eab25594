#include "platform/accessibility/sim_accessibility.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include <nlohmann/json.hpp>

namespace platform::accessibility {
namespace {

constexpr std::string_view kSystemWide = "<system-wide>";
constexpr float kDefaultTimeoutSeconds = 6.0f;

class SimElement final : public ElementObject {
 public:
  SimElement(const void* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
  bool sameAs(const ElementObject& other) const override {
    const auto* o = dynamic_cast<const SimElement*>(&other);
    return o && o->owner_ == owner_ && o->id_ == id_;
  }
  std::string debugName() const override { return id_; }
  const std::string& id() const { return id_; }

 private:
  const void* owner_;
  std::string id_;
};

std::optional<Value> fromJson(const nlohmann::json& j, const std::function<Element(const std::string&)>& element) {
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number()) return Value(Number{j.get<double>()});
  if (j.is_array()) {
    Array a;
    for (const auto& item : j) {
      auto v = fromJson(item, element);
      if (!v) return std::nullopt;
      a.items.push_back(std::move(*v));
    }
    return Value(std::move(a));
  }
  if (!j.is_object()) return std::nullopt;
  auto num = [&](const char* k) { return j.at(k).get<double>(); };
  try {
    if (j.contains("ref")) return Value(element(j.at("ref").get<std::string>()));
    if (j.contains("url")) return Value(Url{j.at("url").get<std::string>()});
    if (j.contains("error")) return Value(ErrorValue{static_cast<AXError>(j.at("error").get<int32_t>())});
    if (j.contains("location")) return Value(Range{j.at("location").get<int64_t>(), j.at("length").get<int64_t>()});
    if (j.contains("x") && j.contains("w")) return Value(Rect{{num("x"), num("y")}, {num("w"), num("h")}});
    if (j.contains("x")) return Value(Point{num("x"), num("y")});
    if (j.contains("w")) return Value(Size{num("w"), num("h")});
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return std::nullopt;
}

// Code points [location, location + length) of a text; the simulated applications count characters
// as code points.
std::string slice(const std::string& text, int64_t location, int64_t length) {
  std::string out;
  int64_t index = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (index >= location && index < location + length) out.append(text, i, n);
    i += n;
    ++index;
  }
  return out;
}

}  // namespace

SimAccessibility::SimAccessibility(tal::base::ManualClock* clock)
    : clock_(clock), originNs_(clock ? clock->monotonicNanos() : 0) {}

SimAccessibility::~SimAccessibility() = default;

class SimAccessibility::Observer final : public NotificationObserver {
 public:
  Observer(SimAccessibility* sim, int32_t pid, Callback callback)
      : sim_(sim), state_(sim->notifications_), pid_(pid), callback_(std::move(callback)) {
    std::lock_guard lock(state_->mu);
    state_->observers.push_back(this);
  }
  ~Observer() override {
    std::lock_guard lock(state_->mu);
    std::erase(state_->observers, this);
  }

  AXError addNotification(const Element& element, std::string_view notification) override {
    if (!element) return AXError::illegalArgument;
    std::lock_guard lock(state_->mu);
    if (auto it = state_->refused.find({pid_, std::string(notification)}); it != state_->refused.end()) {
      return it->second;
    }
    if (!registered_.insert(std::string(notification)).second) return AXError::notificationAlreadyRegistered;
    state_->registrations.push_back(fmt("add", notification));
    return AXError::success;
  }
  AXError removeNotification(const Element& element, std::string_view notification) override {
    if (!element) return AXError::illegalArgument;
    std::lock_guard lock(state_->mu);
    if (registered_.erase(std::string(notification)) == 0) return AXError::notificationNotRegistered;
    state_->registrations.push_back(fmt("remove", notification));
    return AXError::success;
  }

  void runSlice(double seconds) override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(seconds, 0.0)));
    {
      std::lock_guard lock(state_->mu);
      ++state_->slices;
    }
    while (true) {
      std::vector<std::pair<std::string, std::string>> due;  // (element, name)
      {
        std::unique_lock lock(state_->mu);
        collect(due);
        if (due.empty()) {
          if (woken_) {
            woken_ = false;
            return;
          }
          if (std::chrono::steady_clock::now() >= deadline) return;
          // Scripted times follow a clock that other threads move: look again shortly.
          cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
          continue;
        }
      }
      for (const auto& [id, name] : due) callback_(sim_->element(id), name);
    }
  }
  void wake() override {
    std::lock_guard lock(state_->mu);
    woken_ = true;
    cv_.notify_all();
  }

  int32_t pid() const { return pid_; }
  // Under the lock.
  void push(std::string element, std::string name) {
    posted_.emplace_back(std::move(element), std::move(name));
    cv_.notify_all();
  }

 private:
  std::string fmt(std::string_view what, std::string_view name) const {
    return std::string(what) + " " + std::to_string(pid_) + " " + std::string(name);
  }
  // Under the lock: the posted deliveries, then the scripted ones now due.
  void collect(std::vector<std::pair<std::string, std::string>>& out) {
    for (auto& p : posted_) out.push_back(std::move(p));
    posted_.clear();
    const int64_t now = sim_->clock_ ? sim_->clock_->monotonicNanos() : INT64_MAX;
    auto& scripted = state_->scripted;
    for (auto it = scripted.begin(); it != scripted.end();) {
      if (it->atNs > now) break;
      if (it->pid != pid_) {
        ++it;
        continue;
      }
      if (registered_.contains(it->name)) out.emplace_back(it->element, it->name);
      it = scripted.erase(it);
    }
  }

  SimAccessibility* sim_;
  std::shared_ptr<Notifications> state_;
  int32_t pid_;
  Callback callback_;
  std::set<std::string> registered_;
  std::vector<std::pair<std::string, std::string>> posted_;
  bool woken_ = false;
  std::condition_variable cv_;
};

bool SimAccessibility::addNotifications(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return false;
  std::vector<Scripted> added;
  for (const auto& j : doc) {
    if (!j.is_object() || !j.contains("at_ms") || !j.at("at_ms").is_number() || !j.contains("pid") ||
        !j.at("pid").is_number_integer() || !j.contains("name") || !j.at("name").is_string() ||
        !j.contains("element") || !j.at("element").is_string()) {
      return false;
    }
    added.push_back({originNs_ + static_cast<int64_t>(j.at("at_ms").get<double>() * 1e6), j.at("pid").get<int32_t>(),
                     j.at("name").get<std::string>(), j.at("element").get<std::string>()});
  }
  std::lock_guard lock(notifications_->mu);
  auto& all = notifications_->scripted;
  all.insert(all.end(), added.begin(), added.end());
  std::stable_sort(all.begin(), all.end(), [](const Scripted& a, const Scripted& b) { return a.atNs < b.atNs; });
  return true;
}

void SimAccessibility::post(int32_t pid, std::string_view name, std::string_view elementId) {
  std::lock_guard lock(notifications_->mu);
  for (auto* o : notifications_->observers) {
    if (o->pid() == pid) o->push(std::string(elementId), std::string(name));
  }
}

void SimAccessibility::refuseNotification(int32_t pid, std::string_view name, AXError code) {
  std::lock_guard lock(notifications_->mu);
  notifications_->refused[{pid, std::string(name)}] = code;
}

void SimAccessibility::failObserverCreate(int32_t pid) {
  std::lock_guard lock(notifications_->mu);
  notifications_->failCreate.insert(pid);
}

std::vector<std::string> SimAccessibility::registrations() const {
  std::lock_guard lock(notifications_->mu);
  return notifications_->registrations;
}

int SimAccessibility::liveObservers() const {
  std::lock_guard lock(notifications_->mu);
  return static_cast<int>(notifications_->observers.size());
}

int SimAccessibility::slicesRun() const {
  std::lock_guard lock(notifications_->mu);
  return notifications_->slices;
}

std::unique_ptr<NotificationObserver> SimAccessibility::createObserver(int32_t pid,
                                                                       NotificationObserver::Callback callback) {
  {
    std::lock_guard lock(notifications_->mu);
    if (notifications_->failCreate.contains(pid) || !callback) return nullptr;
  }
  return std::make_unique<Observer>(this, pid, std::move(callback));
}

bool SimAccessibility::addApplication(int32_t pid, std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  std::map<std::string, Node, std::less<>> added;
  const auto makeElement = [this](const std::string& id) -> Element { return std::make_shared<SimElement>(this, id); };
  std::function<bool(const nlohmann::json&, const std::string&)> walk = [&](const nlohmann::json& j,
                                                                            const std::string& parent) -> bool {
    if (!j.is_object() || !j.contains("id") || !j.at("id").is_string()) return false;
    const auto id = j.at("id").get<std::string>();
    if (nodes_.contains(id) || added.contains(id)) return false;
    Node node;
    node.pid = pid;
    node.parent = parent;
    for (const auto& [key, value] : j.items()) {
      if (key == "id") continue;
      if (key == "children") {
        if (!value.is_array()) return false;
        for (const auto& child : value) {
          if (!child.is_object() || !child.contains("id")) return false;
          node.children.push_back(child.at("id").get<std::string>());
        }
        continue;
      }
      auto v = fromJson(value, makeElement);
      if (!v) return false;
      node.attributes.emplace(key, std::move(*v));
    }
    added.emplace(id, std::move(node));
    if (j.contains("children")) {
      for (const auto& child : j.at("children")) {
        if (!walk(child, id)) return false;
      }
    }
    return true;
  };
  if (!walk(doc, "")) return false;
  apps_.push_back(App{pid, doc.at("id").get<std::string>(), false, {}});
  nodes_.merge(added);
  return true;
}

size_t SimAccessibility::asked(std::string_view attribute, std::string_view element) const {
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const Request& r) {
    return r.attribute == attribute && (element.empty() || r.element == element);
  }));
}

Element SimAccessibility::element(std::string_view id) const {
  return std::make_shared<SimElement>(this, std::string(id));
}

std::string SimAccessibility::idOf(const Element& element) {
  const auto* e = dynamic_cast<const SimElement*>(element.get());
  return e ? e->id() : std::string();
}

void SimAccessibility::setApiDisabled(int32_t pid, bool disabled) {
  for (auto& app : apps_) {
    if (app.pid == pid) app.apiDisabled = disabled;
  }
}

void SimAccessibility::cannotComplete(int32_t pid, int64_t fromNs, int64_t untilNs) {
  if (pid == 0) systemSpells_.emplace_back(fromNs, untilNs);
  for (auto& app : apps_) {
    if (app.pid == pid) app.spells.emplace_back(fromNs, untilNs);
  }
}

void SimAccessibility::refuseSet(std::string_view id, std::string_view attribute, AXError code) {
  refused_[{std::string(id), std::string(attribute)}] = code;
}

void SimAccessibility::at(int64_t atNs, std::function<void(SimAccessibility&)> mutation) {
  mutations_.emplace_back(atNs, std::move(mutation));
}

void SimAccessibility::setAttribute(std::string_view id, std::string_view attribute, Value value) {
  if (auto it = nodes_.find(id); it != nodes_.end()) it->second.attributes[std::string(attribute)] = std::move(value);
}

void SimAccessibility::removeAttribute(std::string_view id, std::string_view attribute) {
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    if (auto a = it->second.attributes.find(attribute); a != it->second.attributes.end())
      it->second.attributes.erase(a);
  }
}

void SimAccessibility::removeNode(std::string_view id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  it->second.gone = true;
  const auto children = it->second.children;
  for (const auto& child : children) removeNode(child);
  if (auto p = nodes_.find(it->second.parent); p != nodes_.end()) std::erase(p->second.children, std::string(id));
}

std::optional<Value> SimAccessibility::attributeOf(std::string_view id, std::string_view attribute) const {
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  const auto a = it->second.attributes.find(attribute);
  if (a == it->second.attributes.end()) return std::nullopt;
  return a->second;
}

int SimAccessibility::setCount(std::string_view id, std::string_view attribute) const {
  const auto it = sets_.find({std::string(id), std::string(attribute)});
  return it == sets_.end() ? 0 : it->second;
}

const SimAccessibility::App* SimAccessibility::appOf(int32_t pid) const {
  for (const auto& app : apps_) {
    if (app.pid == pid) return &app;
  }
  return nullptr;
}

Element SimAccessibility::application(int32_t pid) {
  // Made whether or not the process has an application yet; it names its root once it has.
  return element("<app " + std::to_string(pid) + ">");
}

std::string SimAccessibility::resolve(const Element& element) const {
  std::string id = idOf(element);
  if (id.starts_with("<app ")) {
    for (const auto& app : apps_) {
      if (id == "<app " + std::to_string(app.pid) + ">") return app.root;
    }
  }
  return id;
}

Element SimAccessibility::systemWide() {
  return element(kSystemWide);
}

AXError SimAccessibility::setMessagingTimeout(const Element& element, float seconds) {
  auto it = nodes_.find(resolve(element));
  if (seconds < 0) return AXError::illegalArgument;
  if (resolve(element) == kSystemWide) {
    systemTimeout_ = seconds > 0 ? seconds : kDefaultTimeoutSeconds;
    return AXError::success;
  }
  if (it == nodes_.end()) return AXError::invalidUIElement;
  it->second.timeout = seconds;
  return AXError::success;
}

std::optional<AXError> SimAccessibility::begin(const Element& element, std::string_view attribute, Kind kind,
                                               const Node** node) {
  const std::string id = resolve(element);
  log_.push_back(Request{id, std::string(attribute), kind, std::nullopt});
  // Mutations due by now take effect first (stable order, each once).
  while (true) {
    auto due = std::find_if(mutations_.begin(), mutations_.end(), [&](const auto& m) { return m.first <= now(); });
    if (due == mutations_.end()) break;
    auto fn = std::move(due->second);
    mutations_.erase(due);
    fn(*this);
  }
  if (clock_ && latencyNs_ > 0) clock_->advance(latencyNs_);
  if (!trusted_) return AXError::apiDisabled;
  if (id == kSystemWide) {
    const int64_t t = now();
    for (const auto& [from, until] : systemSpells_) {
      if (t >= from && t < until) {
        if (clock_) clock_->advance(static_cast<int64_t>(static_cast<double>(systemTimeout_) * 1e9));
        return AXError::cannotComplete;
      }
    }
    *node = nullptr;
    return std::nullopt;
  }
  const auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.gone) return AXError::invalidUIElement;
  const App* app = appOf(it->second.pid);
  if (app && app->apiDisabled) return AXError::apiDisabled;
  if (app) {
    const int64_t t = now();
    for (const auto& [from, until] : app->spells) {
      if (t >= from && t < until) {
        const float timeout = it->second.timeout > 0 ? it->second.timeout : kDefaultTimeoutSeconds;
        if (clock_) clock_->advance(static_cast<int64_t>(static_cast<double>(timeout) * 1e9));
        return AXError::cannotComplete;
      }
    }
  }
  *node = &it->second;
  return std::nullopt;
}

std::optional<Value> SimAccessibility::read(const std::string& id, const Node& node, std::string_view attribute) const {
  if (const auto a = node.attributes.find(attribute); a != node.attributes.end()) return a->second;
  if (attribute == "AXParent") {
    if (node.parent.empty()) return std::nullopt;
    return Value(element(node.parent));
  }
  if (attribute == "AXChildren" || (attribute == "AXWindows" && node.parent.empty())) {
    Array a;
    for (const auto& child : node.children) {
      const auto c = nodes_.find(child);
      if (attribute == "AXWindows") {
        const auto role = c->second.attributes.find("AXRole");
        if (role == c->second.attributes.end() || !role->second.text() || *role->second.text() != "AXWindow") continue;
      }
      a.items.emplace_back(element(child));
    }
    return Value(std::move(a));
  }
  (void)id;
  return std::nullopt;
}

Result<Value> SimAccessibility::copyAttributeValue(const Element& element, std::string_view attribute) {
  const Node* node = nullptr;
  if (const auto error = begin(element, attribute, Kind::attribute, &node)) return std::unexpected(*error);
  if (!node) {
    if (attribute == "AXFocusedApplication" && focusedApp_) {
      if (const App* app = appOf(*focusedApp_)) return Value(this->element(app->root));
      return std::unexpected(AXError::noValue);
    }
    if (attribute == "AXFocusedApplication" && !apps_.empty()) return Value(this->element(apps_.front().root));
    return std::unexpected(AXError::noValue);
  }
  auto v = read(resolve(element), *node, attribute);
  if (!v)
    return std::unexpected(attribute == "AXManualAccessibility" ? AXError::attributeUnsupported : AXError::noValue);
  if (const auto* e = std::get_if<ErrorValue>(&*v)) return std::unexpected(e->code);
  return *v;
}

Result<std::vector<Value>> SimAccessibility::copyMultipleAttributeValues(const Element& element,
                                                                         std::span<const std::string_view> attributes,
                                                                         bool stopOnError) {
  const Node* node = nullptr;
  // One request; the log still names each attribute it carried.
  if (const auto error = begin(element, attributes.empty() ? "" : attributes.front(), Kind::multiple, &node)) {
    return std::unexpected(*error);
  }
  for (size_t i = 1; i < attributes.size(); ++i) {
    log_.push_back(Request{resolve(element), std::string(attributes[i]), Kind::multiple, std::nullopt});
  }
  if (!node) return std::unexpected(AXError::illegalArgument);
  std::vector<Value> out;
  for (const auto name : attributes) {
    auto v = read(resolve(element), *node, name);
    if (!v) {
      if (stopOnError) return std::unexpected(AXError::noValue);
      v = Value(ErrorValue{AXError::noValue});
    }
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<Value>> SimAccessibility::copyAttributeValues(const Element& element, std::string_view attribute,
                                                                 int64_t index, int64_t maxValues) {
  const Node* node = nullptr;
  if (const auto error = begin(element, attribute, Kind::values, &node)) return std::unexpected(*error);
  if (!node || index < 0 || maxValues < 0) return std::unexpected(AXError::illegalArgument);
  const auto v = read(resolve(element), *node, attribute);
  if (!v) return std::unexpected(AXError::noValue);
  const auto* a = v->array();
  if (!a) return std::unexpected(AXError::illegalArgument);
  std::vector<Value> out;
  for (int64_t i = index; i < static_cast<int64_t>(a->items.size()) && i < index + maxValues; ++i) {
    out.push_back(a->items[static_cast<size_t>(i)]);
  }
  return out;
}

Result<Value> SimAccessibility::copyParameterizedAttributeValue(const Element& element, std::string_view attribute,
                                                                const Value& parameter) {
  const Node* node = nullptr;
  if (const auto error = begin(element, attribute, Kind::parameterized, &node)) return std::unexpected(*error);
  if (!node) return std::unexpected(AXError::illegalArgument);
  if (const auto* range = std::get_if<Range>(&parameter)) log_.back().range = *range;
  if (attribute == "AXBoundsForRange") {
    // The fixture's rectangle of the whole text, for any range within it.
    const auto bounds = node->attributes.find("AXBoundsForRange");
    if (!std::get_if<Range>(&parameter)) return std::unexpected(AXError::illegalArgument);
    if (bounds == node->attributes.end()) return std::unexpected(AXError::noValue);
    return bounds->second;
  }
  if (attribute == "AXStringForRange") {
    const auto* range = std::get_if<Range>(&parameter);
    if (!range) return std::unexpected(AXError::illegalArgument);
    const auto value = node->attributes.find("AXValue");
    if (value == node->attributes.end() || !value->second.text()) return std::unexpected(AXError::noValue);
    return Value(slice(*value->second.text(), range->location, range->length));
  }
  return std::unexpected(AXError::attributeUnsupported);
}

std::optional<std::string> SimAccessibility::hitWithin(const std::string& id, double x, double y) const {
  // The deepest descendant whose frame holds the point; children later in order lie on top.
  const auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.gone) return std::nullopt;
  for (auto c = it->second.children.rbegin(); c != it->second.children.rend(); ++c) {
    const auto child = nodes_.find(*c);
    const auto pos = child->second.attributes.find("AXPosition");
    const auto size = child->second.attributes.find("AXSize");
    if (pos == child->second.attributes.end() || size == child->second.attributes.end()) continue;
    const auto* p = std::get_if<Point>(&pos->second);
    const auto* s = std::get_if<Size>(&size->second);
    if (!p || !s) continue;
    if (x >= p->x && x < p->x + s->width && y >= p->y && y < p->y + s->height) {
      if (auto deeper = hitWithin(*c, x, y)) return deeper;
      return *c;
    }
  }
  return std::nullopt;
}

std::optional<std::string> SimAccessibility::hit(const std::string& id, double x, double y) const {
  if (id == kSystemWide) {
    for (const auto& app : apps_) {
      if (auto h = hitWithin(app.root, x, y)) return h;
    }
    return std::nullopt;
  }
  return hitWithin(id, x, y);
}

Result<Element> SimAccessibility::copyElementAtPosition(const Element& element, float x, float y) {
  const Node* node = nullptr;
  if (const auto error = begin(element, "<element-at>", Kind::elementAt, &node)) return std::unexpected(*error);
  if (const auto h = hit(resolve(element), x, y)) return this->element(*h);
  return std::unexpected(AXError::noValue);
}

AXError SimAccessibility::setAttributeValue(const Element& element, std::string_view attribute, const Value& value) {
  const Node* node = nullptr;
  if (const auto error = begin(element, attribute, Kind::set, &node)) return *error;
  if (!node) return AXError::illegalArgument;
  const auto key = std::make_pair(resolve(element), std::string(attribute));
  ++sets_[key];
  if (const auto r = refused_.find(key); r != refused_.end()) return r->second;
  if (!node->attributes.contains(attribute)) return AXError::attributeUnsupported;
  nodes_.find(resolve(element))->second.attributes[std::string(attribute)] = value;
  return AXError::success;
}

Result<int32_t> SimAccessibility::getPid(const Element& element) {
  const auto it = nodes_.find(resolve(element));
  if (it == nodes_.end() || it->second.gone) return std::unexpected(AXError::invalidUIElement);
  return it->second.pid;
}

}  // namespace platform::accessibility
