#include "pontiq/app/library.h"

#ifndef TAL_PONTIQ_HAS_LIBRARY
#define TAL_PONTIQ_HAS_LIBRARY 0
#endif

#if TAL_PONTIQ_HAS_LIBRARY
extern "C" uint32_t tlpq_abi_version(void);
#endif

namespace pontiq::app {

bool libraryLinked() {
  return TAL_PONTIQ_HAS_LIBRARY != 0;
}

LibraryInfo linkedLibraryInfo() {
#if TAL_PONTIQ_HAS_LIBRARY
  // The library built here carries the base and companion entry points and none of the optional
  // hosting, cable and layout ones.
  return LibraryInfo{tlpq_abi_version(), true, false, false, false};
#else
  return LibraryInfo{};
#endif
}

}  // namespace pontiq::app
