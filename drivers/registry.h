#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/clock.h"
#include "link/driver.h"
#include "link/environment.h"

namespace ff {

inline constexpr const char* kDriverEnvironmentVariable = NameOf(ProgramVariable::Driver);
inline constexpr const char* kDefaultDriver = "ftdi";

struct CreatedDriver {
    std::unique_ptr<Driver> driver;
    std::string error;
};

// The driver selection to use: the --driver value when given, else $FLASHFEEDER_DRIVER, else
// the default.
std::string DriverSelection(const std::optional<std::string>& command_line_value);

// Makes a driver from "NAME" or "NAME:ARGUMENT":
//   ftdi          real FTDI bridges (libftdi1); ftdi:BAUD also sets the line speed
//   sim           one healthy simulated device
//   sim:FILE      simulated devices set up by a JSON scenario file
CreatedDriver CreateDriver(const std::string& selection, Clock& clock);

std::vector<std::string> DriverNames();

}  // namespace ff
