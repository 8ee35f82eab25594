#pragma once
// The text helpers live in base/ (the HTTP reader below the helper uses them too); the helper's
// code keeps calling them by these names.

#include "base/unicode.h"

namespace pontiq::core {

using tal::base::kReplacementCharacter;
using tal::base::appendUTF8;
using tal::base::cutAtScalarBoundary;
using tal::base::decodeUTF8;
using tal::base::encodeUTF8;
using tal::base::isControl;
using tal::base::isSpaceOrTab;
using tal::base::isSpaceTabOrNewline;
using tal::base::isValidUTF8;
using tal::base::lowercased;
using tal::base::prefixCharacters;
using tal::base::repairUTF8;
using tal::base::splitCharacters;
using tal::base::trimSpacesAndTabs;
using tal::base::trimSpacesTabsAndNewlines;
using tal::base::truncateUTF16;
using tal::base::truncateUTF8;
using tal::base::utf16Length;

}  // namespace pontiq::core
