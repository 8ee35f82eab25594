#pragma once
// The synthetic pictures, under the name tests have always used.

#include "platform/video/test_pattern.h"

namespace platform::video::testing {

using video::makeTestPattern;
using video::paintTestPattern;

}  // namespace platform::video::testing
