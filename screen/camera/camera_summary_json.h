#pragma once
// JSON form of the camera summary, for the take manifest's writer and reader.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "screen/camera/camera_summary.h"

namespace tal::screen {

nlohmann::json cameraSummaryJson(const CameraSummary& summary);
// Requires every key but "device"; the error text names what is wrong.
std::expected<CameraSummary, std::string> cameraSummaryFromJson(const nlohmann::json& j);

}  // namespace tal::screen
