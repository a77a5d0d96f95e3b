#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_bus.h"
#include "sim/sim_device.h"

namespace ff::sim {

// A set-up of the simulated bus, read from a JSON file (docs/simulated-device.md).
struct Scenario {
    std::vector<DeviceConfig> devices;
    std::vector<PlugEvent> plug_events;
    std::optional<std::filesystem::path> transcript;  // written when the bus is destroyed
};

struct ScenarioResult {
    std::optional<Scenario> scenario;
    std::string error;  // names the file and the field
};

// Scenario files are small, hand-written set-ups; one larger than this is refused unread.
inline constexpr std::uint64_t kMaxScenarioBytes = 1 << 20;

// What one station can have; a scenario beyond these is refused with the field named (every
// simulated device holds its whole flash, about half a megabyte).
inline constexpr std::size_t kMaxDevices = 127;  // devices on one USB bus
inline constexpr std::size_t kMaxPlugEvents = 10000;
inline constexpr std::size_t kMaxFaultsPerDevice = 1000;
inline constexpr std::size_t kMaxSectors = 0x10000;
// A USB string descriptor holds at most 126 characters.
inline constexpr std::size_t kMaxNameBytes = 126;
// A device's text answer, its zero and the frame header fit the program's receive buffer.
inline constexpr std::size_t kMaxAnswerBytes = 1000;
inline constexpr std::size_t kMaxPathBytes = 4096;

// Every error, malformed JSON included, is returned naming the source and the field.
ScenarioResult ParseScenario(const std::string& json_text, const std::string& source_name);
// Reads a regular file of at most kMaxScenarioBytes (a FIFO or a device is refused unread).
ScenarioResult LoadScenario(const std::filesystem::path& path);

}  // namespace ff::sim
