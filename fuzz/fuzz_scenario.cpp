#include <cstddef>
#include <cstdint>
#include <string>

#include "link/text.h"
#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ff::sim::ScenarioResult r = ff::sim::ParseScenario(text, "fuzz.json");
    // Either a scenario or an error that names the source, printable as it stands.
    if (r.scenario.has_value() == !r.error.empty()) __builtin_trap();
    if (!r.scenario && (r.error.rfind("fuzz.json: ", 0) != 0 || ff::PrintableText(r.error) != r.error)) {
        __builtin_trap();
    }
    return 0;
}
