#pragma once
// What the helper knows of the protocol library's C interface at start-up. Whether the library is
// linked is a fact of the build: without it the helper only runs in conformance mode.

#include <cstdint>

namespace pontiq::app {

// The C interface version this helper was written against.
inline constexpr uint32_t kExpectedLibraryABI = 1;

struct LibraryInfo {
  uint32_t abiVersion = 0;
  bool companions = false;
  bool hosting = false;
  bool cable = false;
  bool layouts = false;
};

bool libraryLinked();
// Only meaningful when libraryLinked().
LibraryInfo linkedLibraryInfo();

}  // namespace pontiq::app
