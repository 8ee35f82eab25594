#pragma once
// Private: the box's JSON answers read strictly into a document. One value with white space around it and
// nothing after it; a key given twice anywhere makes the text unreadable.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talpontiq::client::detail {

using Json = nlohmann::json;

std::optional<Json> read_json(std::string_view text);

// Typed look-ups. A key that is absent gives nullopt through `has`; a present key of the wrong type makes
// the whole read fail, which the callers express by checking the pointer.
const Json* member(const Json& object, std::string_view key);
// A non-negative whole number that fits 64 bits (not a fraction, not negative).
std::optional<uint64_t> as_unsigned(const Json& v);

}  // namespace talpontiq::client::detail
