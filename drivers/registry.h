#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/clock.h"
#include "link/driver.h"

namespace ff {

namespace sim {
class SimBus;
}

inline constexpr const char* kDriverEnvironmentVariable = "FLASHFEEDER_DRIVER";
inline constexpr const char* kDefaultDriver = "ftdi";

struct CreatedDriver {
    std::unique_ptr<Driver> driver;
    sim::SimBus* sim = nullptr;  // set when the driver is the simulated bus
    std::string error;
};

// The driver to use: the --driver value when given, else $FLASHFEEDER_DRIVER, else the default.
std::string ResolveDriverSpec(const std::optional<std::string>& from_command_line);

// Makes a driver from "NAME" or "NAME:ARGUMENT":
//   ftdi          real FTDI bridges (libftdi1); ftdi:BAUD also sets the line speed
//   sim           one healthy simulated device
//   sim:FILE      simulated devices set up by a JSON scenario file
CreatedDriver CreateDriver(const std::string& selection, Clock& clock);

std::vector<std::string> DriverNames();

}  // namespace ff
