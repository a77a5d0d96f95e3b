#include "link/environment.h"

#include <cstdlib>

namespace ff {

const char* ReadProgramVariable(ProgramVariable variable) { return std::getenv(NameOf(variable)); }

const char* ReadProgramVariable(std::string_view name) {
    for (const ProgramVariableName& entry : kProgramVariables) {
        if (entry.name == name) return std::getenv(entry.name);
    }
    return nullptr;
}

}  // namespace ff
