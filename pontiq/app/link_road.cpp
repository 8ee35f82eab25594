// The link road: from one `room_link` to a live session and back to its end, with the hand-off
// of a session when the room is offered and taken over. State changes and every event to the
// parent happen on the command queue; the blocking steps run on the link queue.

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/net/socket_http_client.h"
#include "pontiq/app/box_contact.h"
#include "pontiq/app/helper_app.h"
#include "pontiq/app/log_safe.h"
#include "pontiq/core/cable.h"
#include "pontiq/core/routing.h"
#include "pontiq/core/rules.h"
#include "pontiq/core/unicode.h"

namespace pontiq::app {

using namespace pontiq::core;

namespace {

constexpr uint32_t kMaxOfferExpirySeconds = 120;
constexpr int64_t kDisplacedAfterNanos = 2'000'000'000;
const char* yesNo(bool b) {
  return b ? "true" : "false";
}

}  // namespace

LinkRoadServices liveLinkRoadServices() {
  static const auto http = std::make_shared<platform::net::SocketHttpClient>();
  // The resolve and the cable interfaces are the room browser's own.
  const RoomBrowserServices browsing = liveRoomBrowserServices();
  LinkRoadServices s;
  s.resolve = browsing.resolve;
  s.cableInterfaces = browsing.cableInterfaces;
  s.cableInfo = [](const std::string& interfaceName, int port, const std::optional<std::string>& pin, double timeout) {
    return CableInfoFetch(*http).fetch(interfaceName, port, pin, timeout);
  };
  s.http = http;
  return s;
}

const LinkRoadServices& HelperApp::roadServicesOnQueue() {
  if (!road_) road_ = env_.roadServices ? env_.roadServices() : liveLinkRoadServices();
  return *road_;
}

// ---- Admission ----

void HelperApp::startLink(const LinkRequest& request) {
  const bool cable = std::holds_alternative<CableProof>(request.proof);
  if (cable && !libraryHasCable()) {
    log("room_link.link_rejected reason=no-cable-support");
    emit(events::Error{RoomOp::link, RoomErrorCode::unsupported, std::nullopt});
    return;
  }
  const uint64_t generation = takeGeneration();
  std::weak_ptr<HelperApp*> weak = self_;
  auto queue = queue_;
  auto hub = std::make_shared<LinkHub>(generation, roomMic_, [weak, queue](uint64_t gen, LibraryEvent event) {
    if (weak.expired()) return;
    queue->async([weak, gen, event = std::move(event)] {
      if (const auto self = weak.lock(); self && *self) (*self)->libraryEvent(event, gen);
    });
  });
  auto link = std::make_shared<Link>(generation, std::move(hub));
  if (!lifecycle_.admit(link)) {
    log("room_link.link_rejected reason=busy");
    emit(events::Error{RoomOp::link, RoomErrorCode::badRequest, std::nullopt});
    return;
  }
  std::optional<FoundRoom> found;
  if (const auto* box = std::get_if<BoxTarget>(&request.target)) {
    if (browser_) found = browser_->room(box->boxID);
    if (!found) {
      if (lifecycle_.current() == link) {
        log("room_link.link_failed code=unreachable step=room-not-found");
        lifecycle_.failed(link, RoomErrorCode::unreachable, std::nullopt);
      }
      return;
    }
  }
  const auto keyFailed = [&] {
    if (lifecycle_.current() != link) return;
    log("room_link.link_failed code=internal step=key");
    lifecycle_.failed(link, RoomErrorCode::internal, std::nullopt);
  };
  if (!key_) return keyFailed();
  if (key_->handle == nullptr) {
    // Made once per process; the library keeps the key object as the signing context for good.
    void* context = ClientKey::retainForLibrary(key_);
    tlpq_key* handle = nullptr;
    const tlpq_status status =
        tlpq_key_external(key_->publicKeyX963().data(), key_->publicKeyX963().size(), signTrampoline, context, &handle);
    if (status != TLPQ_OK || handle == nullptr) {
      ClientKey::releaseFromLibrary(context);
      log(fmt::format("room_link.key_failed status={}", static_cast<uint32_t>(status)));
      return keyFailed();
    }
    key_->handle = handle;
    keyContext_ = context;
  }
  emit(events::LinkProgress{LinkStep::info});
  roadServicesOnQueue();  // made here, read by the road on the link queue
  linkQueue_->async(
      [this, link, request, found, key = KeyHandle{key_->handle}] { runLink(link, request, found, key); });
}

// ---- The road ----

void HelperApp::runLink(const std::shared_ptr<Link>& link, const LinkRequest& request,
                        const std::optional<FoundRoom>& found, KeyHandle key) {
  const auto fail = [&](RoomErrorCode code, std::optional<int64_t> retry, std::string_view step) {
    queue_->async([this, link, code, retry, step = std::string(step)] {
      if (lifecycle_.current() != link) return;
      log(fmt::format("room_link.link_failed code={} step={}", wordOf(code), step));
      lifecycle_.failed(link, code, retry);
    });
  };
  const auto stop = [&](std::string_view step) {
    queue_->async([this, link, step = std::string(step)] {
      if (lifecycle_.current() != link) return;
      log(fmt::format("room_link.closed reason=left step={}", step));
      lifecycle_.stoppedForLeave(link);
    });
  };
  const auto abandoned = [&] {
    bool gone = true;
    queue_->sync([&] { gone = lifecycle_.isAbandoned(link); });
    return gone;
  };

  const bool cable = std::holds_alternative<CableProof>(request.proof);
  std::string baseURL;
  std::optional<std::string> pin;
  std::string cableInterface;
  int port = 0;
  if (const auto* address = std::get_if<TypedAddress>(&request.target)) {
    const auto url = serviceURL(address->host, address->port, false);
    if (!url) return fail(RoomErrorCode::unreachable, std::nullopt, "resolve");
    baseURL = *url;
  } else {
    const auto target = road_->resolve ? road_->resolve(*found, kResolveTimeoutSeconds) : std::nullopt;
    if (!target) return fail(RoomErrorCode::unreachable, std::nullopt, "resolve");
    pin = found->advert.certSHA256;
    port = target->port;
    if (!cable) {
      // The host comes from whoever answered on the network: a name that is not a plain host
      // gives no URL, and the box counts as not resolved.
      const auto url = serviceURL(target->host, target->port, pin.has_value());
      if (!url) return fail(RoomErrorCode::unreachable, std::nullopt, "resolve");
      baseURL = *url;
    } else {
      const bool onCable = found->cable && found->interfaceName && road_->cableInterfaces &&
                           road_->cableInterfaces().contains(*found->interfaceName);
      if (!onCable) return fail(RoomErrorCode::codeRequired, std::nullopt, "not-on-cable");
      cableInterface = *found->interfaceName;
      baseURL = cableBoxURL(port, pin.has_value());
    }
  }
  if (abandoned()) return stop("resolve");

  BoxInfo info;
  std::optional<std::string> cableFingerprint;
  if (cable) {
    auto outcome = road_->cableInfo ? road_->cableInfo(cableInterface, port, pin, kBoxRequestTimeoutSeconds)
                                    : CableInfoFetch::Outcome{};
    if (!outcome.info) return fail(outcome.code, outcome.retryAfter, "info");
    info = std::move(*outcome.info);
    cableFingerprint = std::move(outcome.fingerprint);
  } else {
    auto result = road_->http ? BoxInfoFetch(*road_->http).fetch(baseURL, pin, kBoxRequestTimeoutSeconds)
                              : BoxInfoResult::failed(RoomErrorCode::unreachable);
    if (!result.info) return fail(result.code, result.retryAfter, "info");
    info = std::move(*result.info);
  }
  if (const auto* box = std::get_if<BoxTarget>(&request.target); box && info.boxID != box->boxID) {
    return fail(RoomErrorCode::protocol, std::nullopt, "box-id-differs-from-advert");
  }
  if (cable && info.presence != BoxPresence::cable) {
    return fail(RoomErrorCode::codeRequired, std::nullopt, "presence");
  }

  char buffer[64] = {};
  size_t length = 0;
  const tlpq_status printStatus =
      tlpq_box_fingerprint(baseURL.c_str(), pin ? pin->c_str() : nullptr, buffer, sizeof buffer, &length);
  if (printStatus != TLPQ_OK) {
    return fail(errorCode(static_cast<uint32_t>(printStatus), RoomOp::link), std::nullopt, "fingerprint");
  }
  const auto fingerprint = normalizeFingerprint(repairUTF8(std::string_view(buffer, std::min(length, sizeof buffer))));
  if (!fingerprint) return fail(RoomErrorCode::protocol, std::nullopt, "fingerprint-format");
  if (cable && cableFingerprint && !cableFingerprint->empty() && *cableFingerprint != *fingerprint) {
    return fail(RoomErrorCode::untrusted, std::nullopt, "cable-fingerprint-differs");
  }
  if (request.expectedFingerprint && *request.expectedFingerprint != *fingerprint) {
    return fail(RoomErrorCode::untrusted, std::nullopt, "pin-mismatch");
  }
  if (abandoned()) return stop("fingerprint");

  queue_->async([this] { emit(events::LinkProgress{LinkStep::grant}); });
  log(fmt::format("room_link.connect_attempt pinned={} https={}{}", yesNo(request.expectedFingerprint.has_value()),
                  yesNo(pin.has_value()), cable ? " cable=true" : ""));

  const std::string passedFingerprint = request.expectedFingerprint.value_or(*fingerprint);
  const uint32_t scopes = bits(request.scopes);
  tlpq_session* session = nullptr;
  tlpq_status status;
  if (cable) {
    status = tlpq_shim_connect_cable(baseURL.c_str(), pin ? pin->c_str() : nullptr, key.pointer, scopes,
                                     passedFingerprint.c_str(), libraryEventTrampoline, link->hub.get(), &session);
  } else {
    const std::string code = request.code().value_or(std::string());
    status = tlpq_connect(baseURL.c_str(), pin ? pin->c_str() : nullptr, code.c_str(), key.pointer, scopes,
                          passedFingerprint.c_str(), libraryEventTrampoline, link->hub.get(), &session);
  }
  if (status == TLPQ_OK && session != nullptr) {
    queue_->async([this, link, session, info, fp = *fingerprint] { connectReturned(link, session, info, fp); });
    return;
  }
  // A status 0 without a session maps like any other status (to internal).
  fail(errorCode(status, RoomOp::link), std::nullopt, "connect");
}

void HelperApp::connectReturned(const std::shared_ptr<Link>& link, tlpq_session* session, const BoxInfo& info,
                                const std::string& fingerprint) {
  const bool wasCurrent = lifecycle_.current() == link;
  if (!lifecycle_.connected(link, session)) {
    log(wasCurrent ? "room_link.closed reason=left step=connect" : "room_link.connect_late action=close");
    return;
  }
  link->holder->set(session);
  link->boxID = info.boxID;
  link->roomName = info.roomName;
  link->roles = info.roles;
  link->fingerprint = fingerprint;
  link->phase = Link::Phase::awaitingConnected;
  emit(events::LinkProgress{LinkStep::connecting});
  for (const auto& event : std::exchange(link->early, {})) libraryEvent(event, link->generation);
}

// ---- Library events ----

void HelperApp::libraryEvent(const LibraryEvent& event, uint64_t generation) {
  const auto link = lifecycle_.current();
  if (!link || link->generation != generation) return;
  if (link->phase == Link::Phase::connecting) {
    if (std::holds_alternative<library_events::Connected>(event) ||
        std::holds_alternative<library_events::Closed>(event)) {
      link->early.push_back(event);
    }
    return;
  }
  struct V {
    HelperApp& app;
    const std::shared_ptr<Link>& link;
    void operator()(const library_events::Connected& e) const { app.connected(link, e.scopes, e.role); }
    void operator()(const library_events::Room& e) const {
      const RoomStateFields fields = roomStateFields(e.recording, e.countdownS, e.flags);
      app.emit(events::State{fields});
      if (app.roomAudio_) app.roomAudio_->setAudioLost(roomAudioLost(e.flags));
      app.watchForDisplacement(fields.screen);
    }
    void operator()(const library_events::Closed& e) const {
      const auto slug = closeSlugFromLibraryText(e.reason);
      // The old session of a hand-off retiring: the link goes on with the new one. The box may
      // retire it after the hand-off has finished, while it still waits in `retiring`.
      const bool handoffWaits = link->handoff && !link->handoff->oldClosedSeen;
      const bool retiredLate = !link->handoff && link->retiring != nullptr;
      if (slug == "superseded" && (handoffWaits || retiredLate)) {
        if (link->handoff) link->handoff->oldClosedSeen = true;
        if (link->retiring != nullptr) {
          app.lifecycle_.close({std::exchange(link->retiring, nullptr)}, link, false, nullptr);
        }
        app.finishHandoffIfDone(link);
        return;
      }
      std::optional<std::string> detail;
      if (e.detail) detail = scrubDetail(*e.detail);
      app.endLink(link, false, closeReason(slug), detail);
    }
    void operator()(const library_events::Offered& e) const {
      app.emit(events::Offered{e.offer, static_cast<int64_t>(std::min(e.expiresS, kMaxOfferExpirySeconds))});
    }
    void operator()(const library_events::OfferWithdrawn& e) const { app.emit(events::OfferWithdrawn{e.offer}); }
    void operator()(const library_events::Host& e) const { app.hostState(e.text); }
    void operator()(const library_events::KeyframeWanted&) const {
      if (app.presenter_) app.presenter_->requestKeyframe();
    }
    void operator()(const library_events::PresentEnded&) const { app.displaced(false); }
  };
  std::visit(V{*this, link}, event);
}

void HelperApp::connected(const std::shared_ptr<Link>& link, uint32_t scopes, uint32_t role) {
  if (link->handoff) {
    if (!link->handoff->closedEmitted) emit(events::Closed{RoomCloseReason::superseded, std::nullopt});
    link->handoff->closedEmitted = true;
    link->handoff->connectedSeen = true;
  }
  link->phase = Link::Phase::live;
  // The library reports its grant's role plus one.
  const RoomRole roomRole = role == 2 && libraryHasCompanions() ? RoomRole::companion : RoomRole::owner;
  const auto scopeList = scopesFromBits(scopes);
  emit(events::Linked{link->boxID, link->roomName, roomRole, scopeList, link->fingerprint, link->roles});
  log(fmt::format("room_link.linked room={} role={}", logSafe(link->roomName), wordOf(roomRole)));
  speakerSession_->setHolder(link->holder);
  if (roomAudio_) roomAudio_->setLink(link->generation, linkCarriesRoomAudio(roomRole, scopeList));
  finishHandoffIfDone(link);
}

// ---- Ending ----

void HelperApp::endLink(const std::shared_ptr<Link>& link, bool leaving, RoomCloseReason reason,
                        const std::optional<std::string>& detail) {
  if (!lifecycle_.detach(link)) return;  // a link ends at most once
  if (roomAudio_) roomAudio_->setLink(std::nullopt, false);
  speakerSession_->setHolder(nullptr);
  stopPresenting(std::nullopt, false);
  std::vector<tlpq_session*> sessions;
  tlpq_session* own = link->holder->take();
  if (own != nullptr) sessions.push_back(own);
  if (link->retiring != nullptr) sessions.push_back(std::exchange(link->retiring, nullptr));
  log(fmt::format("room_link.closed reason={}", wordOf(reason)));
  lifecycle_.close(std::move(sessions), link, leaving && own != nullptr, [this, reason, detail] {
    emit(events::Closed{reason, detail});
  });
}

void HelperApp::leave() {
  const auto link = lifecycle_.current();
  if (!link) {
    log("room_link.leave_ignored reason=no-link");
    return;
  }
  if (link->phase == Link::Phase::connecting) {
    lifecycle_.abandon(link);
    log("room_link.leave_while_connecting");
    return;
  }
  endLink(link, true, RoomCloseReason::left, std::nullopt);
}

std::shared_ptr<Link> HelperApp::liveLink(RoomOp op, bool needsCompanions) {
  if (needsCompanions && !libraryHasCompanions()) {
    emit(events::Error{op, RoomErrorCode::unsupported, std::nullopt});
    return nullptr;
  }
  if (const auto link = lifecycle_.current(); link && link->phase == Link::Phase::live) return link;
  log(fmt::format("room_link.{}_rejected reason=no-live-link", wordOf(op)));
  emit(events::Error{op, RoomErrorCode::badRequest, std::nullopt});
  return nullptr;
}

// ---- Offers and hand-offs ----

void HelperApp::accept(uint64_t offer, const std::vector<RoomScope>& scopes) {
  const auto link = liveLink(RoomOp::accept, true);
  if (!link) return;
  if (link->handoff) {
    emit(events::Error{RoomOp::accept, RoomErrorCode::badRequest, std::nullopt});
    return;
  }
  link->handoff = Link::Handoff{};
  const uint32_t scopeBits = bits(scopes);
  linkQueue_->async([this, link, offer, scopeBits] {
    // Closes run on this queue too, so the session read here stays open for the call.
    tlpq_session* session = link->holder->with([](tlpq_session* s) { return s; });
    std::optional<tlpq_status> status;  // none: there was no session
    if (session != nullptr) {
      tlpq_session* next = nullptr;
      status = tlpq_shim_session_accept_room(session, offer, scopeBits, &next);
      if (*status == TLPQ_OK && next != nullptr) {
        tlpq_session* old = link->holder->swap(next);
        queue_->async([this, link, old] { acceptReturned(link, old); });
        return;
      }
    }
    queue_->async([this, link, status] {
      if (lifecycle_.current() != link || !link->handoff) return;
      const bool superseded = link->handoff->oldClosedSeen;
      link->handoff.reset();
      const RoomErrorCode code = status ? errorCode(*status, RoomOp::accept) : RoomErrorCode::unreachable;
      emit(events::Error{RoomOp::accept, code, std::nullopt});
      if (superseded) endLink(link, false, RoomCloseReason::superseded, std::nullopt);
    });
  });
}

void HelperApp::acceptReturned(const std::shared_ptr<Link>& link, tlpq_session* old) {
  if (lifecycle_.current() != link) {
    // The link ended while the call ran: both sessions go, silently.
    lifecycle_.close({link->holder->take(), old}, link, false, nullptr);
    return;
  }
  if (!link->handoff) {
    lifecycle_.close({old}, link, false, nullptr);
    return;
  }
  Link::Handoff& h = *link->handoff;
  if (!h.closedEmitted) emit(events::Closed{RoomCloseReason::superseded, std::nullopt});
  if (h.oldClosedSeen) {
    lifecycle_.close({old}, link, false, nullptr);
  } else {
    link->retiring = old;
  }
  if (!h.connectedSeen) link->phase = Link::Phase::awaitingConnected;
  h.closedEmitted = true;
  h.acceptReturned = true;
  finishHandoffIfDone(link);
}

void HelperApp::finishHandoffIfDone(const std::shared_ptr<Link>& link) {
  if (!link->handoff || !link->handoff->acceptReturned || !link->handoff->connectedSeen) return;
  link->handoff.reset();
  if (presentState_ != PresentStateWire::presenting) return;
  link->holder->with([](tlpq_session* s) {
    if (s != nullptr) tlpq_shim_session_present(s, true);
  });
  if (presenter_) presenter_->requestKeyframe();
}

void HelperApp::decline(uint64_t offer) {
  const auto link = liveLink(RoomOp::decline, true);
  if (!link) return;
  linkQueue_->async([this, link, offer] {
    tlpq_session* session = link->holder->with([](tlpq_session* s) { return s; });
    if (session == nullptr) return;
    const tlpq_status status = tlpq_shim_session_decline_room(session, offer);
    if (status == TLPQ_OK) return;
    queue_->async([this, status] {
      emit(events::Error{RoomOp::decline, errorCode(status, RoomOp::decline), std::nullopt});
    });
  });
}

// ---- Displacement ----

void HelperApp::watchForDisplacement(std::optional<RoomScreen> screen) {
  if (presentState_ != PresentStateWire::presenting || !presentingSince_) return;
  if (screen != RoomScreen::off) {
    if (displacedTimer_) std::exchange(displacedTimer_, std::nullopt)->cancel();
    return;
  }
  if (displacedTimer_) return;
  if (env_.clock->wallNanos() - *presentingSince_ < kDisplacedAfterNanos) return;
  std::weak_ptr<HelperApp*> weak = self_;
  const uint64_t token = presentToken_;
  displacedTimer_ = queue_->asyncAfter(kDisplacedAfterNanos, [weak, token] {
    const auto self = weak.lock();
    if (!self || !*self) return;
    HelperApp& app = **self;
    if (token != app.presentToken_ || !app.displacedTimer_) return;
    app.displacedTimer_.reset();
    app.displaced(true);
  });
}

void HelperApp::displaced(bool inferred) {
  if (!presenter_ && presentState_ != PresentStateWire::presenting) return;
  log(fmt::format("room_link.present_replaced inferred={}", yesNo(inferred)));
  stopPresenting(PresentStateWire::replaced, inferred);
}

// ---- Presenting ----

void HelperApp::stopPresenting(std::optional<PresentStateWire> reason, bool releaseTV) {
  const auto previous = presentState_;
  gate_->close();  // first, so no unit of this run reaches the library afterwards
  ++presentToken_;
  if (displacedTimer_) std::exchange(displacedTimer_, std::nullopt)->cancel();
  if (const auto presenter = std::exchange(presenter_, nullptr)) presenter->stop();
  if (releaseTV && previous == PresentStateWire::presenting && libraryHasCompanions()) {
    if (const auto link = lifecycle_.current()) {
      link->holder->with([](tlpq_session* s) {
        if (s != nullptr) tlpq_shim_session_present(s, false);
      });
    }
  }
  if (reason) {
    emit(events::PresentState{*reason});
    const bool running = *reason == PresentStateWire::picking || *reason == PresentStateWire::presenting;
    presentState_ = running ? reason : std::nullopt;
  } else {
    presentState_.reset();
  }
  presentingSince_.reset();
}

}  // namespace pontiq::app
