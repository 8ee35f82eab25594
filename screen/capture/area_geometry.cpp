#include "screen/capture/area_geometry.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "screen/capture/number_text.h"

namespace tal::screen {

std::string_view AreaGeometryError::code() const {
  struct Visitor {
    std::string_view operator()(const Malformed&) const { return "malformed"; }
    std::string_view operator()(const DisplayNotFound&) const { return "display-not-found"; }
    std::string_view operator()(const OffDisplay&) const { return "off-display"; }
    std::string_view operator()(const TooSmall&) const { return "too-small"; }
    std::string_view operator()(const Empty&) const { return "empty"; }
  };
  return std::visit(Visitor{}, value);
}

std::string AreaGeometryError::description() const {
  struct Visitor {
    std::string operator()(const Malformed& m) const {
      return "--area takes <displayID>:<x>,<y>,<w>,<h> in global points (got '" + m.text + "')";
    }
    std::string operator()(const DisplayNotFound& d) const {
      return fmt::format("display {} is not connected", d.displayID);
    }
    std::string operator()(const OffDisplay& d) const {
      return fmt::format("the area does not overlap display {}", d.displayID);
    }
    std::string operator()(const TooSmall& t) const {
      return fmt::format("the area is {:.0f}x{:.0f} pt on its display; the minimum is {:.0f}x{:.0f} pt", t.width,
                         t.height, AreaGeometry::minimumSidePoints, AreaGeometry::minimumSidePoints);
    }
    std::string operator()(const Empty&) const { return "--area width and height must be positive"; }
  };
  return std::visit(Visitor{}, value);
}

std::ostream& operator<<(std::ostream& os, const AreaGeometryError& e) {
  return os << e.description();
}

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A display id: ASCII digits after at most one sign; a minus sign only before zero.
std::optional<uint32_t> parseDisplayID(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Unicode space separators and tabs, as UTF-8 sequences.
constexpr std::string_view kBlanks[] = {"\t",           " ",
                                        "\xC2\xA0",     "\xE1\x9A\x80",
                                        "\xE2\x80\x80", "\xE2\x80\x81",
                                        "\xE2\x80\x82", "\xE2\x80\x83",
                                        "\xE2\x80\x84", "\xE2\x80\x85",
                                        "\xE2\x80\x86", "\xE2\x80\x87",
                                        "\xE2\x80\x88", "\xE2\x80\x89",
                                        "\xE2\x80\x8A", "\xE2\x80\xAF",
                                        "\xE2\x81\x9F", "\xE3\x80\x80"};

size_t blankPrefix(std::string_view s) {
  for (const auto b : kBlanks) {
    if (s.starts_with(b)) return b.size();
  }
  return 0;
}

size_t blankSuffix(std::string_view s) {
  for (const auto b : kBlanks) {
    if (s.ends_with(b)) return b.size();
  }
  return 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (const size_t n = blankPrefix(s)) s.remove_prefix(n);
  while (const size_t n = blankSuffix(s)) s.remove_suffix(n);
  return s;
}

double roundHalfAway(double v) {
  return std::round(v);
}

}  // namespace

std::expected<AreaRequest, AreaGeometryError> AreaGeometry::parse(std::string_view text) {
  const auto malformed = [&] {
    return std::unexpected(AreaGeometryError{AreaGeometryError::Malformed{std::string(text)}});
  };
  const auto halves = split(text, ':');
  if (halves.size() != 2 || halves[0].empty()) return malformed();
  const auto id = parseDisplayID(halves[0]);
  if (!id) return malformed();
  const auto pieces = split(halves[1], ',');
  if (pieces.size() != 4) return malformed();
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    const auto n = parseWholeDouble(trimBlanks(pieces[i]));
    if (!n || !std::isfinite(*n)) return malformed();
    v[i] = *n;
  }
  if (!(v[2] > 0 && v[3] > 0)) return std::unexpected(AreaGeometryError{AreaGeometryError::Empty{}});
  return AreaRequest{*id, Rect{v[0], v[1], v[2], v[3]}};
}

std::expected<ResolvedArea, AreaGeometryError> AreaGeometry::resolve(const AreaRequest& request,
                                                                     const std::vector<DisplayDescriptor>& displays) {
  for (const auto& d : displays) {
    if (d.displayID == request.displayID) return resolve(request, d.frame, d.backingScale);
  }
  return std::unexpected(AreaGeometryError{AreaGeometryError::DisplayNotFound{request.displayID}});
}

std::expected<ResolvedArea, AreaGeometryError> AreaGeometry::resolve(const AreaRequest& request, const Rect& D,
                                                                     double s) {
  const Rect& R = request.rect;
  if (!(R.width > 0 && R.height > 0)) return std::unexpected(AreaGeometryError{AreaGeometryError::Empty{}});
  const auto I = R.intersection(D);
  if (!I || !(I->width > 0) || !(I->height > 0)) {
    return std::unexpected(AreaGeometryError{AreaGeometryError::OffDisplay{request.displayID}});
  }
  // Snap outward to whole points, staying on the display's whole points.
  double left = std::max(std::floor(I->minX() + 0.001), std::ceil(D.minX()));
  double top = std::max(std::floor(I->minY() + 0.001), std::ceil(D.minY()));
  double right = std::min(std::ceil(I->maxX() - 0.001), std::floor(D.maxX()));
  double bottom = std::min(std::ceil(I->maxY() - 0.001), std::floor(D.maxY()));

  // With a whole-number scale, grow (or shrink) by one point where the pixel count would be odd.
  if (s > 0 && std::fabs(s - roundHalfAway(s)) <= 0.001) {
    const auto makeEven = [s](double& lo, double& hi, double displayLo, double displayHi) {
      if (static_cast<int64_t>(roundHalfAway((hi - lo) * s)) % 2 == 0) return;
      if (std::floor(displayHi) >= hi + 1) {
        hi += 1;
      } else if (lo - 1 >= std::ceil(displayLo)) {
        lo -= 1;
      } else {
        hi -= 1;
      }
    };
    makeEven(left, right, D.minX(), D.maxX());
    makeEven(top, bottom, D.minY(), D.maxY());
  }

  const double width = right - left;
  const double height = bottom - top;
  if (width < minimumSidePoints || height < minimumSidePoints) {
    return std::unexpected(AreaGeometryError{AreaGeometryError::TooSmall{width, height}});
  }
  ResolvedArea out;
  out.displayID = request.displayID;
  out.globalRect = Rect{left, top, width, height};
  out.sourceRect = Rect{left - D.minX(), top - D.minY(), width, height};
  out.scale = s;
  out.output = PixelSize{NativeSize::evenCeil(s * width), NativeSize::evenCeil(height * s)};
  out.adjusted = std::fabs(left - R.minX()) > 1 || std::fabs(top - R.minY()) > 1 || std::fabs(right - R.maxX()) > 1 ||
                 std::fabs(bottom - R.maxY()) > 1;
  return out;
}

}  // namespace tal::screen
