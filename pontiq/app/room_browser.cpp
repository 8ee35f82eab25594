#include "pontiq/app/room_browser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "platform/dnssd/avahi_service_discovery.h"
#include "platform/net/socket_http_client.h"
#include "pontiq/app/box_contact.h"
#include "pontiq/app/cable_contact.h"
#include "pontiq/core/advert.h"
#include "pontiq/core/cable.h"

namespace pontiq::app {

using core::BrowseControl;
using platform::dnssd::NetworkError;

std::string errorSlug(const NetworkError& e) {
  switch (e.kind) {
    case NetworkError::Kind::posix:
      return fmt::format("posix-{}", e.code);
    case NetworkError::Kind::dns:
      return fmt::format("dns-{}", e.code);
    case NetworkError::Kind::tls:
      return fmt::format("tls-{}", e.code);
    case NetworkError::Kind::other:
      break;
  }
  return "other";
}

std::shared_ptr<RoomBrowser> RoomBrowser::make(tal::base::SerialQueue& queue, Emit emit, Log log,
                                               RoomBrowserServices services) {
  return std::shared_ptr<RoomBrowser>(new RoomBrowser(queue, std::move(emit), std::move(log), std::move(services)));
}

RoomBrowser::RoomBrowser(tal::base::SerialQueue& queue, Emit emit, Log log, RoomBrowserServices services)
    : queue_(queue), emit_(std::move(emit)), log_(std::move(log)), services_(std::move(services)) {
  infoQueue_ = services_.infoQueue ? services_.infoQueue
                                   : std::make_shared<tal::base::ThreadQueue>("com.talvane.pontiq.auto-link-info");
}

RoomBrowser::~RoomBrowser() {
  // Nothing of ours may run once we are gone; the handlers hold us weakly and find nothing.
  if (browser_) browser_->cancel();
  if (pathMonitor_) pathMonitor_->cancel();
}

void RoomBrowser::start() {
  assert(queue_.isCurrent());
  apply(control_.start());
}

void RoomBrowser::stop() {
  assert(queue_.isCurrent());
  apply(control_.stop());
  log_("room_link.browse_stopped");
}

std::optional<FoundRoom> RoomBrowser::room(const std::string& boxID) const {
  const auto it = rooms_.find(boxID);
  if (it == rooms_.end()) return std::nullopt;
  return it->second;
}

namespace {
std::vector<std::string> sortedIDs(const std::map<std::string, FoundRoom>& rooms) {
  std::vector<std::string> ids;
  for (const auto& [id, r] : rooms) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return core::boxIDLess(a, b); });
  return ids;
}
}  // namespace

void RoomBrowser::apply(const std::vector<BrowseControl::Action>& actions) {
  for (const auto& action : actions) {
    if (const auto* c = std::get_if<BrowseControl::Create>(&action)) {
      makeBrowser(c->generation);
    } else if (const auto* r = std::get_if<BrowseControl::Report>(&action)) {
      emit_(core::events::BrowseStateChanged{r->state});
    } else if (std::holds_alternative<BrowseControl::Cancel>(action)) {
      if (browser_) browser_->cancel();
      if (pathMonitor_) pathMonitor_->cancel();
      browser_.reset();
      pathMonitor_.reset();
    } else {
      for (const auto& id : sortedIDs(rooms_)) emit_(core::events::Lost{id});
      rooms_.clear();
      sightings_.clear();
      autoLinks_->reset();
    }
  }
}

void RoomBrowser::makeBrowser(uint64_t generation) {
  std::weak_ptr<RoomBrowser> weak = weak_from_this();
  browser_ = services_.dnssd->browse(
      std::string(core::roomServiceType), std::string(core::roomServiceDomain), queue_,
      [weak, generation](const platform::dnssd::BrowserState& s) {
        if (auto self = weak.lock()) self->handleState(s, generation);
      },
      [weak, generation](const std::vector<platform::dnssd::ServiceResult>& r) {
        if (auto self = weak.lock()) self->handleResults(r, generation);
      });
  pathMonitor_ = services_.paths->start(queue_, [weak, generation] {
    auto self = weak.lock();
    if (self && self->control_.isCurrent(generation)) self->reconcile();
  });
  log_("room_link.browse_started");
}

void RoomBrowser::handleState(const platform::dnssd::BrowserState& s, uint64_t generation) {
  if (!control_.isCurrent(generation)) return;
  namespace st = platform::dnssd::state;
  BrowseControl::Update update = BrowseControl::Other{};
  if (const auto* f = std::get_if<st::Failed>(&s)) {
    log_("room_link.browse_failed error=" + errorSlug(f->error));
    update = BrowseControl::Failed{f->error == NetworkError{NetworkError::Kind::dns, platform::dnssd::kPolicyDenied}};
  } else if (const auto* w = std::get_if<st::Waiting>(&s)) {
    if (w->error == NetworkError{NetworkError::Kind::dns, platform::dnssd::kPolicyDenied}) {
      log_("room_link.browse_denied");
      update = BrowseControl::Waiting{true};
    } else {
      log_("room_link.browse_waiting error=" + errorSlug(w->error));
      update = BrowseControl::Waiting{false};
    }
  } else if (std::holds_alternative<st::Ready>(s)) {
    update = BrowseControl::Ready{};
  }
  apply(control_.update(update, generation));
}

void RoomBrowser::handleResults(const std::vector<platform::dnssd::ServiceResult>& results, uint64_t generation) {
  if (!control_.isCurrent(generation)) return;
  // A stable order of the same set keeps a box's first-seen sighting from moving between callbacks.
  std::vector<const platform::dnssd::ServiceResult*> sorted;
  for (const auto& r : results) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return platform::dnssd::endpointText(*a) < platform::dnssd::endpointText(*b);
  });
  std::vector<FoundRoom> next;
  for (const auto* r : sorted) {
    if (!r->txt) continue;
    auto advert = core::parseRoomAdvert(*r->txt);
    if (!advert) continue;
    next.push_back(FoundRoom{std::move(*advert), r->name, r->type, r->domain, r->interfaceIndex, r->interfaceName,
                             false, false, 0});
  }
  sightings_ = std::move(next);
  reconcile();
}

void RoomBrowser::reconcile() {
  const auto cable = services_.cableInterfaces ? services_.cableInterfaces() : std::set<std::string>{};
  std::vector<core::RoomSighting> list;
  for (const auto& s : sightings_) list.push_back({s.advert.boxID, s.interfaceName});
  const auto choices = core::chooseSightings(list, cable);
  std::set<std::string> present;
  for (const auto& [id, c] : choices) present.insert(id);
  const auto appearances = autoLinks_->sync(present);

  std::map<std::string, FoundRoom> next;
  for (const auto& [id, choice] : choices) {
    FoundRoom r = sightings_[static_cast<size_t>(choice.index)];
    r.cable = choice.cable;
    r.autoLink = autoLinks_->answer(id);
    r.appearance = autoLinks_->token(id).value_or(0);
    next.emplace(id, std::move(r));
  }
  const auto seen = [](const std::map<std::string, FoundRoom>& rooms) {
    std::map<std::string, core::RoomSeen> out;
    for (const auto& [id, r] : rooms) out.emplace(id, core::RoomSeen{r.advert, r.cable, r.autoLink});
    return out;
  };
  for (const auto& e : core::browseChanges(seen(rooms_), seen(next))) emit_(e);
  rooms_ = std::move(next);
  for (const auto& a : appearances) {
    const auto it = rooms_.find(a.boxID);
    if (it != rooms_.end()) readAutoLink(a.boxID, it->second.appearance, it->second);
  }
}

void RoomBrowser::readAutoLink(const std::string& boxID, uint64_t token, const FoundRoom& room) {
  infoQueue_->async([weak = weak_from_this(), ledger = autoLinks_, resolve = services_.resolve,
                     fetch = services_.fetchInfo, &queue = queue_, boxID, token, room] {
    const auto answer = core::readAutoLinkAnswer(
        *ledger, boxID, token, [&] { return resolve ? resolve(room, kResolveTimeoutSeconds) : std::nullopt; },
        [&](const ServiceResolver::Target& t) {
          const auto url = core::serviceURL(t.host, t.port, room.advert.https());
          if (!url || !fetch) return false;
          const auto info = fetch(*url, room.advert.certSHA256, kAutoLinkInfoTimeoutSeconds);
          return info.isOK() && info.info->autoLink;
        });
    if (!answer) return;
    queue.async([weak, ledger, boxID, token, a = *answer] {
      auto self = weak.lock();
      if (!self) return;
      self->log_(std::string("room_link.auto_link read=") + (a ? "on" : "off"));
      if (ledger->record(boxID, token, a)) self->reconcile();
    });
  });
}

void RoomBrowser::recordAutoLinkAnswer(const std::string& boxID, uint64_t token, bool answer) {
  if (autoLinks_->record(boxID, token, answer)) reconcile();
}

RoomBrowserServices liveRoomBrowserServices() {
  static auto dnssd = std::make_shared<platform::dnssd::AvahiServiceDiscovery>();
  static auto http = std::make_shared<platform::net::SocketHttpClient>();
  RoomBrowserServices s;
  s.dnssd = dnssd;
  s.paths = std::make_shared<platform::netif::NetlinkPathMonitors>();
  s.cableInterfaces = [cable = std::make_shared<CableInterfaces>()] { return cable->current(); };
  s.resolve = [](const FoundRoom& room, double timeout) { return ServiceResolver(*dnssd).resolve(room, timeout); };
  s.fetchInfo = [](const std::string& url, const std::optional<std::string>& pin, double timeout) {
    return BoxInfoFetch(*http).fetch(url, pin, timeout);
  };
  return s;
}

}  // namespace pontiq::app
