#pragma once

#include <array>
#include <string_view>

namespace ff {

// The program's own environment variables, every one of them. Each is read here and nowhere
// else, and docs/environment.md lists them all (a test holds the list and the page together), so
// that what a station can set is one list. Standard variables (HOME, XDG_*, the locale's, TERM,
// NO_COLOR, JOURNAL_STREAM) are read where they are used, and listed on the same page.
enum class ProgramVariable {
    Driver,
    FtdiLatencyMs,
    FtdiBaud,
    Records,
    Station,
    Silent,
    LocaleDir,
    ShiftStart,
    ServeHosts,
    ServeHeaderBytes,
    ServeConnections,
    ServeClientConnections,
    ServeRequestSeconds,
    ServeIdleSeconds,
    ServeEventStreams,
};

struct ProgramVariableName {
    ProgramVariable variable;
    const char* name;
};

inline constexpr std::array<ProgramVariableName, 15> kProgramVariables = {{
    {ProgramVariable::Driver, "FLASHFEEDER_DRIVER"},
    {ProgramVariable::FtdiLatencyMs, "FLASHFEEDER_FTDI_LATENCY_MS"},
    {ProgramVariable::FtdiBaud, "FLASHFEEDER_FTDI_BAUD"},
    {ProgramVariable::Records, "FLASHFEEDER_RECORDS"},
    {ProgramVariable::Station, "FLASHFEEDER_STATION"},
    {ProgramVariable::Silent, "FLASHFEEDER_SILENT"},
    {ProgramVariable::LocaleDir, "FLASHFEEDER_LOCALEDIR"},
    {ProgramVariable::ShiftStart, "FLASHFEEDER_SHIFT_START"},
    {ProgramVariable::ServeHosts, "FLASHFEEDER_SERVE_HOSTS"},
    {ProgramVariable::ServeHeaderBytes, "FLASHFEEDER_SERVE_HEADER_BYTES"},
    {ProgramVariable::ServeConnections, "FLASHFEEDER_SERVE_CONNECTIONS"},
    {ProgramVariable::ServeClientConnections, "FLASHFEEDER_SERVE_CLIENT_CONNECTIONS"},
    {ProgramVariable::ServeRequestSeconds, "FLASHFEEDER_SERVE_REQUEST_SECONDS"},
    {ProgramVariable::ServeIdleSeconds, "FLASHFEEDER_SERVE_IDLE_SECONDS"},
    {ProgramVariable::ServeEventStreams, "FLASHFEEDER_SERVE_EVENT_STREAMS"},
}};

constexpr const char* NameOf(ProgramVariable variable) {
    for (const ProgramVariableName& entry : kProgramVariables) {
        if (entry.variable == variable) return entry.name;
    }
    return "";
}

// The variable's value, or null when it is not set.
const char* ReadProgramVariable(ProgramVariable variable);
// The same by name, for code that names its variables (the live server's settings); null for a
// name that is not one of the program's, as for one that is not set.
const char* ReadProgramVariable(std::string_view name);

}  // namespace ff
