#pragma once
// Random (version 4) UUIDs in their usual upper-case text form, for names that must be unique on
// the machine, such as process taps and the private devices built on them.

#include <string>

namespace tal::base {

// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" from the system's random source.
std::string randomUUID();

}  // namespace tal::base
