#pragma once

#include <string>

#include "live/board.h"

namespace ff::live {

// The board's counters and gauges in the Prometheus text exposition format, version 0.0.4.
std::string MetricsTextOf(const BoardState& state);
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ff::live
