#pragma once
// The human-readable end of a capture: how long the start spent in each state, the clocks of the
// first frame, the frame counters, the movie segments, the geometry changes and the stop reason.

#include <optional>
#include <string>
#include <vector>

#include "lumetra/command.h"
#include "screen/capture/screen_source.h"

namespace tal::lumetra::CaptureCommand {

// The report's lines, without line feeds, in print order.
std::vector<std::string> reportLines(const screen::CaptureReport& report,
                                     const std::optional<std::string>& manifestPath);
// Prints each line with its line feed as one write to standard output.
void printReport(const screen::CaptureReport& report, const std::optional<std::string>& manifestPath, Io& io);

// The shortest decimal that reads back as `v`, with at least one digit after the point ("30.0", "0.9").
std::string shortDecimal(double v);

}  // namespace tal::lumetra::CaptureCommand
