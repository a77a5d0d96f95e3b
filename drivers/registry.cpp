/*
 * Turns a selection such as `ftdi:115200` into a driver object. The selection is taken from the
 * command line, then the environment, then a default. The part before the colon picks a factory
 * from a fixed table, and the rest is handed to that factory to interpret. An unknown name or a
 * rejected argument comes back as a null driver with a message.
 */
#include "drivers/registry.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "drivers/ftdi/ftdi_driver.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"

namespace ff {
namespace {

using Factory = std::function<CreatedDriver(const std::string& argument, Clock& clock)>;

CreatedDriver MakeFtdi(const std::string& argument, Clock&) {
    std::optional<int> baud;
    if (!argument.empty()) {
        char* end = nullptr;
        const long value = std::strtol(argument.c_str(), &end, 10);
        // `9600x` stops at the x and `fast` at its first letter, so both fail the end check. A
        // number too big for long is clamped by strtol and then fails the range check, which also
        // keeps the cast to int lossless.
        if (*end != '\0' || value <= 0 || value > 12000000) {
            return {nullptr, "ftdi: \"" + argument + "\" is not a baud rate"};
        }
        baud = static_cast<int>(value);
    }
    // With no argument baud stays empty, which leaves the line speed to the environment variable
    // or libftdi's default.
    return {std::make_unique<FtdiDriver>(baud), {}};
}

CreatedDriver MakeSim(const std::string& argument, Clock& clock) {
    sim::Scenario scenario;
    if (argument.empty()) {
        // Plain `sim` runs with one default-constructed device.
        scenario.devices.emplace_back();
    } else {
        sim::ScenarioResult loaded = sim::LoadScenario(argument);
        if (!loaded.scenario) return {nullptr, loaded.error};
        scenario = std::move(*loaded.scenario);
    }
    auto bus = std::make_unique<sim::SimBus>(clock);
    // Only a scenario that asks for the transcript gets one: a station left running on the
    // simulated devices would otherwise hold every request ever sent.
    bus->KeepTranscripts(scenario.transcript.has_value());
    for (sim::DeviceConfig& d : scenario.devices) bus->AddDevice(std::move(d));
    if (scenario.transcript) bus->WriteTranscriptOnExit(*scenario.transcript);
    if (!scenario.plug_events.empty()) bus->StartSchedule(std::move(scenario.plug_events));
    return {std::move(bus), {}};
}

const std::map<std::string, Factory>& Registry() {
    // The map is sorted by key, so DriverNames lists `ftdi` before `sim`.
    static const std::map<std::string, Factory> registry = {{"ftdi", MakeFtdi}, {"sim", MakeSim}};
    return registry;
}

}  // namespace

std::string DriverSelection(const std::optional<std::string>& command_line_value) {
    if (command_line_value && !command_line_value->empty()) return *command_line_value;
    if (const char* env = ReadProgramVariable(ProgramVariable::Driver); env != nullptr && *env != '\0') {
        return env;
    }
    return kDefaultDriver;
}

CreatedDriver CreateDriver(const std::string& selection, Clock& clock) {
    const auto colon = selection.find(':');
    // Without a colon, npos makes this the whole string. Only the first colon splits: `sim:a:b`
    // gives `sim` and `a:b`.
    const std::string name = selection.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : selection.substr(colon + 1);
    const auto it = Registry().find(name);
    if (it == Registry().end()) {
        std::string known;
        for (const std::string& n : DriverNames()) known += (known.empty() ? "" : ", ") + n;
        return {nullptr, "unknown driver \"" + name + "\" (known: " + known + ")"};
    }
    return it->second(argument, clock);
}

std::vector<std::string> DriverNames() {
    std::vector<std::string> names;
    for (const auto& [name, factory] : Registry()) names.push_back(name);
    return names;
}

}  // namespace ff
