#include "protocol/core/messages.h"

#include <utf8proc.h>

#include "protocol/core/detail/decode_util.h"

namespace talpontiq::core::messages {

using cbor::MapWriter;
using detail::malformed;
using detail::same;
#define TAKE TALPONTIQ_TAKE

namespace {

// The strict tail of every decoder: nothing left over, and the value encodes to the input.
template <class M, class List>
std::expected<M, DecodeError> finish(M m, const List& list, ByteView bytes) {
  if (!list.empty()) return malformed();
  if (!same(m.encode(), bytes)) return malformed();
  return m;
}

template <class W>
std::expected<W, DecodeError> word(std::expected<std::string, DecodeError> text) {
  if (!text) return std::unexpected(text.error());
  auto w = W::from_wire(*text);
  if (!w) return malformed();
  return *w;
}

Bytes map1(std::string_view key, const Bytes& value) {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  w.value_slot(key) = value;
  return std::move(w).finish();
}

Bytes text_value(std::string_view s) {
  Bytes b;
  cbor::write_text(b, s);
  return b;
}

Bytes bool_value(bool v) {
  Bytes b;
  cbor::write_bool(b, v);
  return b;
}

}  // namespace

Bytes Renew::encode() const {
  Bytes v;
  cbor::write_bytes(v, grant);
  return map1("grant", v);
}

std::expected<Renew, DecodeError> Renew::decode(ByteView bytes) {
  TAKE(f, cbor::Fields::versioned(bytes));
  TAKE(grant, f.bytes("grant"));
  return finish(Renew{std::move(grant)}, f, bytes);
}

Bytes Bye::encode() const {
  return map1("reason", text_value(reason.as_str()));
}

std::expected<Bye, DecodeError> Bye::decode(ByteView bytes) {
  TAKE(f, cbor::Fields::versioned(bytes));
  TAKE(reason, word<ByeReason>(f.text("reason")));
  return finish(Bye{reason}, f, bytes);
}

Bytes ErrorMessage::encode() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_text(w.value_slot("code"), code.as_str());
  if (retry_after) cbor::write_uint(w.value_slot("retry_after"), *retry_after);
  return std::move(w).finish();
}

std::expected<ErrorMessage, DecodeError> ErrorMessage::decode(ByteView bytes) {
  TAKE(f, cbor::Fields::versioned(bytes));
  TAKE(code, word<ErrorCode>(f.text("code")));
  TAKE(retry_after, f.opt_uint("retry_after"));
  return finish(ErrorMessage{code, retry_after}, f, bytes);
}

Bytes RoomState::encode() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_text(w.value_slot("rec"), rec.as_str());
  cbor::write_text(w.value_slot("mic"), mic.as_str());
  cbor::write_text(w.value_slot("audio"), audio.as_str());
  cbor::write_text(w.value_slot("screen"), screen.as_str());
  if (countdown_s) cbor::write_uint(w.value_slot("countdown_s"), *countdown_s);
  return std::move(w).finish();
}

std::expected<RoomState, DecodeError> RoomState::decode(ByteView bytes) {
  TAKE(f, cbor::Fields::versioned(bytes));
  TAKE(rec, word<RecState>(f.text("rec")));
  TAKE(mic, word<MicState>(f.text("mic")));
  TAKE(audio, word<AudioState>(f.text("audio")));
  TAKE(screen, word<ScreenState>(f.text("screen")));
  TAKE(countdown, f.opt_uint("countdown_s"));
  if (!f.empty()) return malformed();
  if (rec == RecState::Countdown) {
    if (!countdown || *countdown > 60) return malformed();
  } else if (countdown) {
    return malformed();
  }
  std::optional<uint32_t> countdown_s;
  if (countdown) countdown_s = static_cast<uint32_t>(*countdown);
  return finish(RoomState{rec, mic, audio, screen, countdown_s}, f, bytes);
}

Bytes PtzRequest::encode() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_text(w.value_slot("ptz"), op.as_str());
  if (axes) {
    cbor::write_int(w.value_slot("pan"), axes->pan);
    cbor::write_int(w.value_slot("tilt"), axes->tilt);
    cbor::write_int(w.value_slot("zoom"), axes->zoom);
  }
  if (preset) cbor::write_text(w.value_slot("preset"), *preset);
  return std::move(w).finish();
}

std::expected<PtzRequest, DecodeError> PtzRequest::decode(ByteView bytes) {
  TAKE(f, Pairs::versioned(bytes));
  TAKE(op, word<PtzOp>(f.text("ptz")));
  TAKE(pan, f.opt_axis("pan"));
  TAKE(tilt, f.opt_axis("tilt"));
  TAKE(zoom, f.opt_axis("zoom"));
  std::optional<std::string> preset;
  if (auto v = f.take("preset")) {
    if (!v->is_text()) return malformed();
    preset = std::string(v->text());
  }
  if (!f.empty()) return malformed();
  PtzRequest r{op, std::nullopt, preset};
  if (pan) {
    if (!tilt || !zoom || op != PtzOp::Hold || preset) return malformed();
    r.axes = PtzAxes{*pan, *tilt, *zoom};
  } else {
    if (tilt || zoom || op == PtzOp::Hold) return malformed();
    if (op == PtzOp::Preset) {
      if (!preset || preset->empty() || preset->size() > 160) return malformed();
    } else if (preset) {
      return malformed();
    }
  }
  return finish(std::move(r), f, bytes);
}

Bytes PtzState::encode() const {
  std::vector<std::string_view> cap_words;
  for (uint8_t i = 0; i < PtzCap::kWords.size(); ++i) {
    for (PtzCap c : caps) {
      if (static_cast<uint8_t>(c) == i) {
        cap_words.push_back(c.as_str());
        break;
      }
    }
  }
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  w.text_array("caps", cap_words);
  w.text_array("presets", presets);
  cbor::write_bool(w.value_slot("privacy"), privacy);
  cbor::write_bool(w.value_slot("moving"), moving);
  return std::move(w).finish();
}

std::expected<PtzState, DecodeError> PtzState::decode(ByteView bytes) {
  TAKE(f, Pairs::versioned(bytes));
  TAKE(cap_words, f.text_array("caps"));
  std::vector<PtzCap> caps;
  for (const auto& cw : cap_words) {
    auto c = PtzCap::from_wire(cw);
    if (!c) return malformed();
    caps.push_back(*c);
  }
  TAKE(presets, f.text_array("presets"));
  TAKE(privacy, f.boolean("privacy"));
  TAKE(moving, f.boolean("moving"));
  if (!f.empty() || presets.size() > 12) return malformed();
  for (const auto& p : presets) {
    if (p.empty() || p.size() > 160) return malformed();
  }
  // Order and uniqueness of the capabilities are settled by the final comparison.
  return finish(PtzState{std::move(caps), std::move(presets), privacy, moving}, f, bytes);
}

std::optional<std::string> Profile::shown_name() const {
  if (display_name && display_name_is_valid(*display_name)) return display_name;
  return std::nullopt;
}

Bytes Profile::encode() const {
  Bytes v;
  if (display_name) {
    cbor::write_text(v, *display_name);
  } else {
    cbor::write_null(v);
  }
  return map1("display_name", v);
}

std::expected<Profile, DecodeError> Profile::decode(ByteView bytes) {
  TAKE(f, cbor::Fields::versioned(bytes));
  auto v = f.take("display_name");
  if (!v) return malformed();
  Profile p;
  if (v->is_text()) {
    p.display_name = std::string(v->text());
  } else if (!v->is_null()) {
    return malformed();
  }
  return finish(std::move(p), f, bytes);
}

Bytes Present::encode() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_bool(w.value_slot("present"), present);
  if (reason) cbor::write_text(w.value_slot("reason"), reason->as_str());
  return std::move(w).finish();
}

std::expected<Present, DecodeError> Present::decode(ByteView bytes) {
  TAKE(f, Pairs::versioned(bytes));
  TAKE(present, f.boolean("present"));
  std::optional<PresentReason> reason;
  if (auto v = f.take("reason")) {
    if (!v->is_text()) return malformed();
    reason = PresentReason::from_wire(v->text());
    if (!reason) return malformed();
  }
  if (reason && present) return malformed();
  return finish(Present{present, reason}, f, bytes);
}

Bytes Leave::encode() const {
  return map1("leave", bool_value(true));
}

std::expected<Leave, DecodeError> Leave::decode(ByteView bytes) {
  TAKE(f, Pairs::versioned(bytes));
  TAKE(leave, f.boolean("leave"));
  if (!leave) return malformed();
  return finish(Leave{}, f, bytes);
}

Bytes ShowTvPicture::encode() const {
  return map1("tv_picture", text_value("show"));
}

std::expected<ShowTvPicture, DecodeError> ShowTvPicture::decode(ByteView bytes) {
  TAKE(f, Pairs::versioned(bytes));
  TAKE(text, f.text("tv_picture"));
  return finish(ShowTvPicture{}, f, bytes);  // only "show" encodes back to the input
}

Bytes CameraUse::encode() const {
  return map1("camera_in_use", bool_value(camera_in_use));
}

std::expected<CameraUse, DecodeError> CameraUse::decode(ByteView bytes) {
  TAKE(f, Pairs::versioned(bytes));
  TAKE(in_use, f.boolean("camera_in_use"));
  return finish(CameraUse{in_use}, f, bytes);
}

Bytes OfferRoom::encode() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_uint(w.value_slot("offer"), offer);
  cbor::write_uint(w.value_slot("expires_in_s"), expires_in_s);
  return std::move(w).finish();
}

std::expected<OfferRoom, DecodeError> OfferRoom::decode(ByteView bytes) {
  TAKE(f, cbor::Fields::versioned(bytes));
  TAKE(offer, f.uint("offer"));
  TAKE(expires, f.uint("expires_in_s"));
  if (expires > 120) return malformed();
  return finish(OfferRoom{offer, expires}, f, bytes);
}

Bytes OfferWithdrawn::encode() const {
  MapWriter w;
  cbor::write_uint(w.value_slot("v"), 1);
  cbor::write_uint(w.value_slot("offer"), offer);
  cbor::write_bool(w.value_slot("withdrawn"), true);
  return std::move(w).finish();
}

std::expected<OfferWithdrawn, DecodeError> OfferWithdrawn::decode(ByteView bytes) {
  TAKE(f, cbor::Fields::versioned(bytes));
  TAKE(offer, f.uint("offer"));
  TAKE(withdrawn, f.boolean("withdrawn"));
  if (!withdrawn) return malformed();
  return finish(OfferWithdrawn{offer}, f, bytes);
}

namespace {

// Unicode White_Space outside the control characters (which are refused anywhere in a name).
bool is_space_separator(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Zero-width and direction marks that would hide or reorder a shown name.
bool is_invisible_format(utf8proc_int32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

bool display_name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  auto left = static_cast<utf8proc_ssize_t>(name.size());
  bool first = true;
  utf8proc_int32_t last = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) return false;
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CC || is_invisible_format(cp)) return false;
    if (first && is_space_separator(cp)) return false;
    first = false;
    last = cp;
    p += n;
    left -= n;
  }
  return !is_space_separator(last);
}

}  // namespace talpontiq::core::messages
