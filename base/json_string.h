#pragma once
// The JSON string form that our exact writers share: the text between quotes, with `"` and `\`
// escaped, the five short escapes (\b \t \n \f \r), every other control character as \u00xx in
// lower-case hex, and all other bytes as they are (the caller has checked the text is UTF-8).

#include <string>
#include <string_view>

namespace tal::base {

void appendJsonString(std::string& out, std::string_view text);

}  // namespace tal::base
