#include "screen/pointer/cursor_namer.h"

#include <memory>

#include "platform/cursor/x11_cursor_source.h"
#include "screen/layers/layer_ids.h"

namespace tal::screen {

bool CursorNamer::Fingerprint::operator<(const Fingerprint& o) const {
  if (hotSpotX != o.hotSpotX) return hotSpotX < o.hotSpotX;
  if (hotSpotY != o.hotSpotY) return hotSpotY < o.hotSpotY;
  return digest < o.digest;
}

CursorNamer& CursorNamer::shared() {
  static platform::cursor::CursorSource* source = [] {
    platform::cursor::CursorSource* s = platform::cursor::X11CursorSource::open().release();
    return s != nullptr ? s : new platform::cursor::NullCursorSource();
  }();
  static CursorNamer namer(*source);
  return namer;
}

std::string CursorNamer::digest(const platform::cursor::Image& image) {
  std::string bytes;
  bytes.reserve(8 + image.argb.size() * 4);
  const auto put = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  put(image.width);
  put(image.height);
  for (const uint32_t px : image.argb) put(px);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t b : sha256(bytes)) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  return hex;
}

std::optional<CursorNamer::Fingerprint> CursorNamer::fingerprint(const platform::cursor::Cursor& cursor) {
  const auto image = cursor.image();
  if (!image) return std::nullopt;
  const auto hot = cursor.hotSpot();
  return Fingerprint{hot.x, hot.y, digest(*image)};
}

bool CursorNamer::ensureCatalog() {
  if (catalog_) return true;
  std::map<Fingerprint, std::string> map;
  for (const auto& [name, which] : named) {
    const auto cursor = source_.system(which);
    if (!cursor) return false;
    auto fp = fingerprint(*cursor);
    if (!fp) return false;
    map.emplace(std::move(*fp), std::string(name));  // keeps an earlier name
  }
  hotSpots_.clear();
  for (const auto& [fp, name] : map) hotSpots_.emplace(fp.hotSpotX, fp.hotSpotY);
  catalog_ = std::move(map);
  return true;
}

std::optional<std::string> CursorNamer::lookup(const platform::cursor::Cursor& cursor) {
  if (!ensureCatalog()) return std::nullopt;
  const auto hot = cursor.hotSpot();
  // Only a cursor sharing a catalogued hot spot costs an image read and a digest.
  if (!hotSpots_.contains({hot.x, hot.y})) return std::string(unknownName);
  const auto fp = fingerprint(cursor);
  if (!fp) return std::nullopt;
  const auto it = catalog_->find(*fp);
  return it == catalog_->end() ? std::string(unknownName) : it->second;
}

std::optional<std::string> CursorNamer::current() {
  std::lock_guard lock(mu_);
  if (!ensureCatalog()) return std::nullopt;
  const auto cursor = source_.current();
  if (!cursor) return std::nullopt;
  return lookup(*cursor);
}

std::optional<std::string> CursorNamer::name(const platform::cursor::Cursor& cursor) {
  std::lock_guard lock(mu_);
  return lookup(cursor);
}

}  // namespace tal::screen
