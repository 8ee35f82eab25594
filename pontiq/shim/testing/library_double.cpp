#include "pontiq/shim/testing/library_double.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tlpq_optional.h"

struct tlpq_key {
  tlpq_sign_callback sign = nullptr;
  void* ctx = nullptr;
};

struct tlpq_session {
  int id = 0;
  tlpq_event_callback callback = nullptr;
  void* userData = nullptr;
};

namespace pontiq::testing {
namespace {

constexpr const char* kDefaultPrint = "0123abcd 4567ef01 89abcdef 01234567";

struct Queued {
  int session;
  DoubleEvent event;
  uint64_t seq;
};

// Everything behind one lock. Leaked on purpose: the event thread may outlive static destruction.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t abi = 1;
  uint32_t role = 1;
  std::string fingerprint = kDefaultPrint;
  std::map<std::string, tlpq_status, std::less<>> statuses;
  std::set<std::string, std::less<>> held;
  std::map<std::string, int, std::less<>> waiting;
  std::vector<std::string> calls;
  std::vector<DoubleScreenUnit> screenUnits;
  std::vector<bool> presentFlags;
  std::map<int, tlpq_session*> sessions;
  int nextId = 1;
  tlpq_session* last = nullptr;
  std::deque<Queued> events;
  uint64_t queuedSeq = 0;
  uint64_t doneSeq = 0;
  // Held by the event thread while a callback runs, so close never returns with one running.
  std::mutex delivering;
  std::thread::id eventThread;
  std::thread thread;

  int callsFd = -1;

  State() {
    thread = std::thread([this] { run(); });
    eventThread = thread.get_id();
    thread.detach();
    if (const char* fd = std::getenv("TLPQ_DOUBLE_CALLS_FD")) callsFd = std::atoi(fd);
    if (const char* fd = std::getenv("TLPQ_DOUBLE_CONTROL_FD")) control(std::atoi(fd));
  }

  // A program on the double is scripted through a descriptor: one command a line. Lines up to
  // "start" are applied before the library answers anything; later ones as they arrive.
  void control(int fd) {
    // One byte at a time, so nothing after "start" is read ahead of its turn.
    const auto readLine = [fd](std::string& line) {
      line.clear();
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line += c;
      }
      return false;
    };
    std::string line;
    while (readLine(line) && line != "start") apply(line);
    std::thread([this, readLine] {
      std::string later;
      while (readLine(later)) apply(later);
    }).detach();
  }

  void apply(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::string word, entry;
    in >> word;
    uint64_t n = 0;
    std::lock_guard lk(mu);
    if (word == "abi" && in >> n) abi = static_cast<uint32_t>(n);
    if (word == "role" && in >> n) role = static_cast<uint32_t>(n);
    if (word == "fingerprint") in >> fingerprint;
    if (word == "status" && in >> entry >> n) statuses[entry] = static_cast<tlpq_status>(n);
    if (word == "hold" && in >> entry) held.insert(entry);
    if (word == "release" && in >> entry) held.erase(entry);
    if (word == "emit" && in >> n && last != nullptr) {
      // emit <kind> [scopes= role= rec= countdown= flags= offer= expires= pcm= text= detail=]
      DoubleEvent e;
      e.kind = static_cast<uint32_t>(n);
      std::string field;
      while (in >> field) {
        const auto eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        const auto number = [&] { return std::strtoull(value.c_str(), nullptr, 10); };
        if (key == "text") e.text = value;
        if (key == "detail") e.detail = value;
        if (key == "scopes") e.scopes = static_cast<uint32_t>(number());
        if (key == "role") e.role = static_cast<uint32_t>(number());
        if (key == "rec") e.rec = static_cast<uint32_t>(number());
        if (key == "countdown") e.countdownS = static_cast<uint32_t>(number());
        if (key == "flags") e.flags = static_cast<uint32_t>(number());
        if (key == "offer") e.offer = number();
        if (key == "expires") e.expiresInS = static_cast<uint32_t>(number());
        if (key == "pcm") e.pcm.assign(number(), 0);
      }
      events.push_back({last->id, std::move(e), ++queuedSeq});
    }
    cv.notify_all();
  }

  void run() {
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !events.empty(); });
      Queued q = std::move(events.front());
      events.pop_front();
      lk.unlock();
      {
        std::lock_guard deliver(delivering);
        tlpq_session* s = nullptr;
        {
          std::lock_guard g(mu);
          const auto it = sessions.find(q.session);
          if (it != sessions.end()) s = it->second;
        }
        if (s != nullptr) hand(s, q.event);
      }
      lk.lock();
      doneSeq = q.seq;
      cv.notify_all();
    }
  }

  // Texts live in buffers that are scribbled over once the callback has returned, so a caller
  // that kept a pointer instead of a copy reads garbage.
  static void hand(tlpq_session* s, const DoubleEvent& e) {
    std::vector<char> text, detail;
    if (e.text) text.assign(e.text->c_str(), e.text->c_str() + e.text->size() + 1);
    if (e.detail) detail.assign(e.detail->c_str(), e.detail->c_str() + e.detail->size() + 1);
    tlpq_event r{};
    r.kind = e.kind;
    r.scopes = e.scopes;
    r.pcm = e.pcm.empty() ? nullptr : e.pcm.data();
    r.pcm_len = e.pcmLen ? *e.pcmLen : e.pcm.size();
    r.text = e.text ? text.data() : nullptr;
    r.detail = e.detail ? detail.data() : nullptr;
    r.rec = e.rec;
    r.countdown_s = e.countdownS;
    r.flags = e.flags;
    r.role = e.role;
    r.offer = e.offer;
    r.expires_in_s = e.expiresInS;
    s->callback(s->userData, &r);
    std::fill(text.begin(), text.end(), '#');
    std::fill(detail.begin(), detail.end(), '#');
  }

  // Records the call, waits while the entry point is held, and gives its scripted status.
  tlpq_status enter(std::string_view entry, const tlpq_session* s = nullptr) {
    std::unique_lock lk(mu);
    calls.push_back(s != nullptr ? std::string(entry) + " #" + std::to_string(s->id) : std::string(entry));
    if (callsFd >= 0) {
      const std::string line = calls.back() + "\n";
      (void)!::write(callsFd, line.data(), line.size());
    }
    auto& w = waiting[std::string(entry)];
    ++w;
    cv.notify_all();
    cv.wait(lk, [&] { return !held.contains(entry); });
    --w;
    const auto it = statuses.find(entry);
    return it == statuses.end() ? TLPQ_OK : it->second;
  }

  tlpq_session* open(tlpq_event_callback cb, void* user) {
    std::lock_guard lk(mu);
    auto* s = new tlpq_session{nextId++, cb, user};
    sessions[s->id] = s;
    last = s;
    return s;
  }

  // Only handles the double made and has not freed; a foreign pointer is never read.
  bool valid(const tlpq_session* s) {
    std::lock_guard lk(mu);
    return s != nullptr && std::any_of(sessions.begin(), sessions.end(), [&](const auto& e) { return e.second == s; });
  }

  void end(tlpq_session* s) {
    if (s == nullptr) return;
    // From inside the callback the event thread already holds `delivering`.
    std::unique_lock deliver(delivering, std::defer_lock);
    if (std::this_thread::get_id() != eventThread) deliver.lock();
    std::lock_guard lk(mu);
    const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& e) { return e.second == s; });
    if (it == sessions.end()) return;
    sessions.erase(it);
    if (last == s) last = nullptr;
    delete s;
  }
};

State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

LibraryDouble& LibraryDouble::instance() {
  static LibraryDouble d;
  state();
  return d;
}

void LibraryDouble::reset() {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.abi = 1;
  st.role = 1;
  st.fingerprint = kDefaultPrint;
  st.statuses.clear();
  st.held.clear();
  st.calls.clear();
  st.screenUnits.clear();
  st.presentFlags.clear();
  st.cv.notify_all();
}

void LibraryDouble::setAbiVersion(uint32_t version) {
  std::lock_guard lk(state().mu);
  state().abi = version;
}

void LibraryDouble::setStatus(std::string_view entry, tlpq_status status) {
  std::lock_guard lk(state().mu);
  state().statuses[std::string(entry)] = status;
}

void LibraryDouble::setRole(uint32_t role) {
  std::lock_guard lk(state().mu);
  state().role = role;
}

void LibraryDouble::setFingerprint(std::string text) {
  std::lock_guard lk(state().mu);
  state().fingerprint = std::move(text);
}

void LibraryDouble::hold(std::string_view entry) {
  std::lock_guard lk(state().mu);
  state().held.insert(std::string(entry));
}

void LibraryDouble::release(std::string_view entry) {
  std::lock_guard lk(state().mu);
  const auto it = state().held.find(entry);
  if (it != state().held.end()) state().held.erase(it);
  state().cv.notify_all();
}

bool LibraryDouble::waitHeld(std::string_view entry, std::chrono::milliseconds bound) {
  State& st = state();
  std::unique_lock lk(st.mu);
  return st.cv.wait_for(lk, bound, [&] {
    const auto it = st.waiting.find(entry);
    return it != st.waiting.end() && it->second > 0;
  });
}

void LibraryDouble::emit(tlpq_session* session, DoubleEvent event) {
  State& st = state();
  std::lock_guard lk(st.mu);
  // Looked up by address: a closed session's pointer is never read.
  int id = 0;
  for (const auto& [n, s] : st.sessions) {
    if (s == session) id = n;
  }
  st.events.push_back({id, std::move(event), ++st.queuedSeq});
  st.cv.notify_all();
}

void LibraryDouble::flush() {
  State& st = state();
  std::unique_lock lk(st.mu);
  const uint64_t target = st.queuedSeq;
  st.cv.wait(lk, [&] { return st.doneSeq >= target; });
}

tlpq_key* LibraryDouble::makeKey() {
  uint8_t pub[65] = {0x04};
  tlpq_key* key = nullptr;
  tlpq_key_external(
      pub, sizeof pub, [](void*, const uint8_t*, size_t, uint8_t*) { return 0; }, nullptr, &key);
  return key;
}

tlpq_session* LibraryDouble::connect(tlpq_event_callback callback, void* context, uint32_t scopes) {
  tlpq_key* key = makeKey();
  tlpq_session* session = nullptr;
  tlpq_connect("https://127.0.0.1:1", nullptr, "123456", key, scopes, nullptr, callback, context, &session);
  tlpq_key_free(key);
  return session;
}

std::vector<std::string> LibraryDouble::calls() const {
  std::lock_guard lk(state().mu);
  return state().calls;
}

std::vector<DoubleScreenUnit> LibraryDouble::screenUnits() const {
  std::lock_guard lk(state().mu);
  return state().screenUnits;
}

std::vector<bool> LibraryDouble::presentFlags() const {
  std::lock_guard lk(state().mu);
  return state().presentFlags;
}

tlpq_session* LibraryDouble::lastSession() const {
  std::lock_guard lk(state().mu);
  return state().last;
}

int LibraryDouble::sessionId(const tlpq_session* session) const {
  return session != nullptr ? session->id : 0;
}

size_t LibraryDouble::openSessions() const {
  std::lock_guard lk(state().mu);
  return state().sessions.size();
}

}  // namespace pontiq::testing

using pontiq::testing::state;

extern "C" {

// Base entry points, and the rest of the interface every library carries.

uint32_t tlpq_abi_version(void) {
  std::lock_guard lk(state().mu);
  return state().abi;
}

const char* tlpq_status_message(tlpq_status status) {
  static const char* const texts[] = {"ok",
                                      "invalid argument",
                                      "buffer too small",
                                      "internal error",
                                      "the room box could not be reached",
                                      "the room box said no",
                                      "the room box answered outside the protocol",
                                      "the key is unusable",
                                      "the room box is not the one expected"};
  return status < 9 ? texts[status] : "unknown status";
}

tlpq_status tlpq_key_generate(tlpq_key** out) {
  if (out == nullptr) return TLPQ_INVALID_ARGUMENT;
  *out = new tlpq_key{};
  return TLPQ_OK;
}

tlpq_status tlpq_key_from_secret(const uint8_t* secret, size_t secret_len, tlpq_key** out) {
  if (secret == nullptr || secret_len != 32 || out == nullptr) return TLPQ_INVALID_ARGUMENT;
  *out = new tlpq_key{};
  return TLPQ_OK;
}

tlpq_status tlpq_key_external(const uint8_t* public_key, size_t public_key_len, tlpq_sign_callback sign, void* ctx,
                              tlpq_key** out) {
  const tlpq_status scripted = state().enter("tlpq_key_external");
  if (sign == nullptr || public_key == nullptr || public_key_len != 65) return TLPQ_INVALID_ARGUMENT;
  if (public_key[0] != 0x04) return TLPQ_KEY_UNUSABLE;
  if (out == nullptr) return TLPQ_INVALID_ARGUMENT;
  *out = nullptr;
  if (scripted != TLPQ_OK) return scripted;
  *out = new tlpq_key{sign, ctx};
  return TLPQ_OK;
}

tlpq_status tlpq_key_public_key(const tlpq_key* key, uint8_t* out, size_t capacity) {
  if (key == nullptr || out == nullptr) return TLPQ_INVALID_ARGUMENT;
  return capacity < 65 ? TLPQ_BUFFER_TOO_SMALL : TLPQ_OK;
}

tlpq_status tlpq_key_export_secret(const tlpq_key* key, uint8_t*, size_t) {
  return key == nullptr ? TLPQ_INVALID_ARGUMENT : TLPQ_KEY_UNUSABLE;
}

void tlpq_key_free(tlpq_key* key) {
  delete key;
}

tlpq_status tlpq_box_fingerprint(const char* box_url, const char*, char* out, size_t capacity, size_t* out_len) {
  const tlpq_status scripted = state().enter("tlpq_box_fingerprint");
  if (out == nullptr || out_len == nullptr) return TLPQ_INVALID_ARGUMENT;
  *out_len = 0;
  if (box_url == nullptr) return TLPQ_INVALID_ARGUMENT;
  if (scripted != TLPQ_OK) return scripted;
  std::string print;
  {
    std::lock_guard lk(state().mu);
    print = state().fingerprint;
  }
  if (capacity <= print.size()) return TLPQ_BUFFER_TOO_SMALL;
  std::memcpy(out, print.c_str(), print.size() + 1);
  *out_len = print.size();
  return TLPQ_OK;
}

tlpq_status tlpq_connect(const char* box_url, const char*, const char* pairing_code, const tlpq_key* key,
                         uint32_t scopes, const char*, tlpq_event_callback callback, void* user_data,
                         tlpq_session** out) {
  const tlpq_status scripted = state().enter("tlpq_connect");
  if (box_url == nullptr || pairing_code == nullptr || callback == nullptr || key == nullptr || out == nullptr) {
    return TLPQ_INVALID_ARGUMENT;
  }
  if (scopes == 0 || scopes > 15 || (scopes & 6u) == 4u) return TLPQ_INVALID_ARGUMENT;
  *out = nullptr;
  if (scripted != TLPQ_OK) return scripted;
  *out = state().open(callback, user_data);
  return TLPQ_OK;
}

tlpq_status tlpq_session_send_screen(tlpq_session* session, const uint8_t* data, size_t len, int32_t keyframe) {
  if (data == nullptr || len == 0 || len > 4'194'304) return TLPQ_INVALID_ARGUMENT;
  if (!state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  const tlpq_status status = state().enter("tlpq_session_send_screen", session);
  if (status == TLPQ_OK) {
    std::lock_guard lk(state().mu);
    state().screenUnits.push_back({session->id, std::vector<uint8_t>(data, data + len), keyframe != 0});
  }
  return status;
}

tlpq_status tlpq_session_send_speaker_pcm(tlpq_session* session, const int16_t* samples, size_t count) {
  if (samples == nullptr || count == 0 || count > 48'000) return TLPQ_INVALID_ARGUMENT;
  if (!state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_send_speaker_pcm", session);
}

tlpq_status tlpq_session_request_keyframe(tlpq_session* session) {
  return state().valid(session) ? TLPQ_OK : TLPQ_INVALID_ARGUMENT;
}

tlpq_status tlpq_session_set_camera_in_use(tlpq_session* session, int32_t) {
  return state().valid(session) ? TLPQ_OK : TLPQ_INVALID_ARGUMENT;
}

tlpq_status tlpq_session_show_tv_picture(tlpq_session* session) {
  return state().valid(session) ? TLPQ_OK : TLPQ_INVALID_ARGUMENT;
}

tlpq_status tlpq_session_stats(tlpq_session* session, uint64_t* out_stats) {
  if (out_stats == nullptr || !state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  std::fill(out_stats, out_stats + 4, 0);
  return TLPQ_OK;
}

void tlpq_session_close(tlpq_session* session) {
  if (!state().valid(session)) return;
  state().enter("tlpq_session_close", session);
  state().end(session);
}

#if TLPQ_DOUBLE_COMPANION
tlpq_status tlpq_session_role(tlpq_session* session, uint32_t* out_role) {
  if (out_role == nullptr || !state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  const tlpq_status s = state().enter("tlpq_session_role", session);
  std::lock_guard lk(state().mu);
  *out_role = state().role;
  return s;
}

tlpq_status tlpq_session_set_display_name(tlpq_session* session, const char*) {
  if (!state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_set_display_name", session);
}

tlpq_status tlpq_session_present(tlpq_session* session, int32_t on) {
  if (!state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  {
    std::lock_guard lk(state().mu);
    state().presentFlags.push_back(on != 0);
  }
  return state().enter("tlpq_session_present", session);
}

tlpq_status tlpq_session_accept_room(tlpq_session* session, uint64_t, uint32_t, tlpq_session** out) {
  if (!state().valid(session) || out == nullptr) return TLPQ_INVALID_ARGUMENT;
  *out = nullptr;
  const tlpq_status s = state().enter("tlpq_session_accept_room", session);
  if (s != TLPQ_OK) return s;
  *out = state().open(session->callback, session->userData);
  return TLPQ_OK;
}

tlpq_status tlpq_session_decline_room(tlpq_session* session, uint64_t) {
  if (!state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_decline_room", session);
}

void tlpq_session_leave(tlpq_session* session) {
  if (!state().valid(session)) return;
  state().enter("tlpq_session_leave", session);
  state().end(session);
}
#endif

#if TLPQ_DOUBLE_HOSTING
tlpq_status tlpq_session_host_start(tlpq_session* session) {
  if (!state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_host_start", session);
}

tlpq_status tlpq_session_host_cancel(tlpq_session* session) {
  if (!state().valid(session)) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_host_cancel", session);
}

tlpq_status tlpq_session_room_control(tlpq_session* session, uint32_t action) {
  if (!state().valid(session) || action < 1 || action > 4) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_room_control", session);
}

tlpq_status tlpq_session_choose_team(tlpq_session* session, const char* team_id) {
  if (!state().valid(session) || team_id == nullptr) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_choose_team", session);
}
#endif

#if TLPQ_DOUBLE_CABLE
tlpq_status tlpq_connect_cable(const char* box_url, const char*, const tlpq_key* key, uint32_t scopes, const char*,
                               tlpq_event_callback callback, void* user_data, tlpq_session** out) {
  const tlpq_status scripted = state().enter("tlpq_connect_cable");
  if (box_url == nullptr || callback == nullptr || key == nullptr || out == nullptr) return TLPQ_INVALID_ARGUMENT;
  if (scopes == 0 || scopes > 15 || (scopes & 6u) == 4u) return TLPQ_INVALID_ARGUMENT;
  *out = nullptr;
  if (scripted != TLPQ_OK) return scripted;
  *out = state().open(callback, user_data);
  return TLPQ_OK;
}
#endif

#if TLPQ_DOUBLE_LAYOUTS
tlpq_status tlpq_session_set_layout(tlpq_session* session, const char* layout) {
  if (!state().valid(session) || layout == nullptr) return TLPQ_INVALID_ARGUMENT;
  return state().enter("tlpq_session_set_layout", session);
}
#endif

}  // extern "C"
