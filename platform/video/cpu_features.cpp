#include "platform/video/cpu_features.h"

#include <cpuid.h>

namespace platform::video {

bool haveAvx2F16c() {
  // F16C is read from the processor's own leaf: not every compiler knows it as a feature name.
  static const bool yes = [] {
    if (!__builtin_cpu_supports("avx2")) return false;
    unsigned int a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
  }();
  return yes;
}

}  // namespace platform::video
