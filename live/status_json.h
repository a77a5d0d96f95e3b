#pragma once

#include <cstdint>
#include <string>

#include "live/board.h"

namespace ff::live {

// The board's state as one line of JSON (documented in docs/cli.md, /api/status).
std::string StatusJsonOf(const BoardState& state);

// "2026-12-14T08:40:00.123Z"
std::string UtcText(std::int64_t time_ms);

}  // namespace ff::live
