#include "protocol/core/cose.h"

#include <algorithm>

#include "protocol/core/detail/crypto_util.h"
#include "protocol/core/detail/decode_util.h"
#include "protocol/core/detail/ed25519.h"
#include "protocol/core/detail/p256.h"

namespace talpontiq::core::cose {

using detail::malformed;

namespace {

constexpr uint8_t kAlgEs256 = 0x26;    // -7
constexpr uint8_t kAlgEd25519 = 0x32;  // -19

uint8_t alg_byte(Algorithm a) {
  return a == Algorithm::ES256 ? kAlgEs256 : kAlgEd25519;
}

// Reads one head by hand; none when it is reserved, indefinite or runs past the end.
struct Head {
  uint8_t major;
  uint64_t arg;
};
std::optional<Head> read_head(ByteView b, size_t& pos) {
  if (pos >= b.size()) return std::nullopt;
  const uint8_t ib = b[pos++];
  const uint8_t ai = ib & 0x1f;
  uint64_t arg = 0;
  if (ai < 24) {
    arg = ai;
  } else if (ai <= 27) {
    const size_t n = size_t{1} << (ai - 24);
    if (b.size() - pos < n) return std::nullopt;
    for (size_t i = 0; i < n; ++i) arg = (arg << 8) | b[pos + i];
    pos += n;
  } else {
    return std::nullopt;
  }
  return Head{static_cast<uint8_t>(ib >> 5), arg};
}

}  // namespace

Bytes protected_header(Algorithm alg, std::string_view content_type, ByteView kid) {
  Bytes out;
  out.reserve(3 + 9 + content_type.size() + 9 + kid.size());
  out.push_back(0xa3);
  out.push_back(0x01);
  out.push_back(alg_byte(alg));
  out.push_back(0x03);
  cbor::write_text(out, content_type);
  out.push_back(0x04);
  cbor::write_bytes(out, kid);
  return out;
}

Bytes to_be_signed(ByteView protected_bytes, ByteView payload) {
  Bytes out;
  out.reserve(1 + 11 + 9 + protected_bytes.size() + 1 + 9 + payload.size());
  out.push_back(0x84);
  cbor::write_text(out, "Signature1");
  cbor::write_bytes(out, protected_bytes);
  out.push_back(0x40);
  cbor::write_bytes(out, payload);
  return out;
}

Bytes envelope(ByteView protected_bytes, ByteView payload, ByteView signature) {
  Bytes out;
  out.reserve(2 + 9 + protected_bytes.size() + 1 + 9 + payload.size() + 9 + signature.size());
  out.push_back(0xd2);
  out.push_back(0x84);
  cbor::write_bytes(out, protected_bytes);
  out.push_back(0xa0);
  cbor::write_bytes(out, payload);
  cbor::write_bytes(out, signature);
  return out;
}

Signature low_s(std::span<const uint8_t, 64> signature) {
  return detail::p256_low_s(signature);
}

std::expected<Signed, DecodeError> parse(ByteView object, Algorithm alg, std::string_view content_type) {
  // 1. Bounds.
  if (!cbor::check_bounds(object)) return malformed();
  // 2. The leading heads, by hand.
  size_t pos = 0;
  auto tag = read_head(object, pos);
  if (!tag || tag->major != 6 || tag->arg != 18) return malformed();
  auto array = read_head(object, pos);
  if (!array || array->major != 4 || array->arg != 4) return malformed();
  auto prot = read_head(object, pos);
  if (!prot || prot->major != 2 || prot->arg > object.size() - pos) return malformed();
  if (!cbor::check_bounds(object.subspan(pos, static_cast<size_t>(prot->arg)))) return malformed();

  // 3. The whole object as a tagged COSE_Sign1 structure.
  auto top = cbor::read_value(object);
  if (!top || top->type != cbor::Value::Type::Tag || top->arg != 18 || top->items.size() != 1) return malformed();
  cbor::Value& arr = top->items[0];
  if (!arr.is_array() || arr.items.size() != 4) return malformed();
  cbor::Value& prot_v = arr.items[0];
  cbor::Value& unprot_v = arr.items[1];
  cbor::Value& payload_v = arr.items[2];
  cbor::Value& sig_v = arr.items[3];
  if (!prot_v.is_bytes() || !unprot_v.is_map() || !sig_v.is_bytes()) return malformed();
  auto header = cbor::read_value(prot_v.data);
  if (!header || !header->is_map()) return malformed();
  // 4. The payload is present (never detached).
  if (!payload_v.is_bytes()) return malformed();

  // 5. A versioned protocol map; its error is passed on unchanged.
  auto fields = cbor::Fields::versioned(payload_v.data);
  if (!fields) return std::unexpected(fields.error());

  // 6 to 8. Header contents: exactly alg, content type and a non-empty kid.
  const cbor::Value* alg_v = nullptr;
  const cbor::Value* type_v = nullptr;
  const cbor::Value* kid_v = nullptr;
  for (size_t i = 0; i + 1 < header->items.size(); i += 2) {
    const cbor::Value& k = header->items[i];
    const cbor::Value* v = &header->items[i + 1];
    if (!k.is_uint()) return malformed();  // crit, IVs, counter signatures and any other label
    if (k.arg == 1 && !alg_v) {
      alg_v = v;
    } else if (k.arg == 3 && !type_v) {
      type_v = v;
    } else if (k.arg == 4 && !kid_v) {
      kid_v = v;
    } else {
      return malformed();
    }
  }
  const uint64_t want_alg = alg == Algorithm::ES256 ? 6 : 18;  // -7 and -19 as negative arguments
  if (!alg_v || alg_v->type != cbor::Value::Type::Negative || alg_v->arg != want_alg) return malformed();
  if (!type_v || !type_v->is_text() || type_v->text() != content_type) return malformed();
  if (!kid_v || !kid_v->is_bytes() || kid_v->data.empty()) return malformed();
  if (unprot_v.map_size() != 0 || sig_v.data.size() != 64) return malformed();

  // 9. Canonical form: rebuilding from the parts gives the same bytes.
  const Bytes rebuilt_header = protected_header(alg, content_type, kid_v->data);
  if (!detail::same(rebuilt_header, prot_v.data)) return malformed();
  const Bytes rebuilt = envelope(rebuilt_header, payload_v.data, sig_v.data);
  if (!detail::same(rebuilt, object)) return malformed();

  Signed s;
  s.protected_bytes = std::move(prot_v.data);
  s.payload = std::move(payload_v.data);
  std::copy(sig_v.data.begin(), sig_v.data.end(), s.signature.begin());
  s.kid = kid_v->data;
  s.fields = std::move(*fields);
  return s;
}

bool verify_es256_message(ByteView message, ByteView public_key65, ByteView signature) {
  if (signature.size() != 64) return false;
  const std::span<const uint8_t, 64> sig(signature.data(), 64);
  if (!detail::p256_rs_in_range(sig) || !detail::p256_is_low_s(sig)) return false;
  return detail::p256_verify(public_key65, detail::sha256(message), sig);
}

bool verify_ed25519_message(ByteView message, std::span<const uint8_t, 32> public_key, ByteView signature) {
  if (signature.size() != 64) return false;
  return detail::ed25519_verify_strict(public_key, message, std::span<const uint8_t, 64>(signature.data(), 64));
}

bool verify_es256(const Signed& s, ByteView public_key65) {
  return verify_es256_message(to_be_signed(s.protected_bytes, s.payload), public_key65, s.signature);
}

bool verify_ed25519(const Signed& s, std::span<const uint8_t, 32> public_key) {
  return verify_ed25519_message(to_be_signed(s.protected_bytes, s.payload), public_key, s.signature);
}

}  // namespace talpontiq::core::cose
