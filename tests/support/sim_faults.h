#pragma once

#include <optional>

#include "sim/sim_device.h"

namespace ff::testing_support {

// A fault on every request with this command code (and sector, when given).
inline sim::Fault FaultOn(int command, sim::Fault::Action action,
                          std::optional<std::uint16_t> sector = std::nullopt) {
    sim::Fault f;
    f.command = command;
    f.action = action;
    f.sector = sector;
    return f;
}

}  // namespace ff::testing_support
