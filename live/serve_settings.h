#pragma once

#include <functional>
#include <string>

#include "live/server.h"

namespace ff::live {

// The server's limits and extra names as the station sets them, one environment variable each
// (docs/station.md): FLASHFEEDER_SERVE_HOSTS, FLASHFEEDER_SERVE_HEADER_BYTES,
// FLASHFEEDER_SERVE_CONNECTIONS, FLASHFEEDER_SERVE_CLIENT_CONNECTIONS,
// FLASHFEEDER_SERVE_REQUEST_SECONDS, FLASHFEEDER_SERVE_IDLE_SECONDS,
// FLASHFEEDER_SERVE_EVENT_STREAMS. `lookup` gives a variable's value, or null when it is not set;
// an unset or empty one keeps the default. False, with the variable's name and the reason, for a
// value that does not fit.
using SettingLookup = std::function<const char*(const char* name)>;
bool ApplyServeSettings(const SettingLookup& lookup, ServerOptions& options, std::string& error);

}  // namespace ff::live
