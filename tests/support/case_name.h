#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ff::testing_support {

// A table row's name for the test's name, made from texts of the row: letters and digits stay,
// each run of anything else becomes one underscore (a test's name may hold nothing else), so
// that a failing row is named by what it holds rather than by a dump of its bytes. Rows whose
// texts could agree add their index, which keeps every name of a table apart.
inline std::string CaseName(std::string_view text) {
    std::string name;
    bool gap = false;
    for (const char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            if (gap && !name.empty()) name += '_';
            name += c;
        }
        gap = !word;
    }
    if (gap && !name.empty()) name += '_';
    return name.empty() ? "empty" : name;
}

inline std::string CaseName(std::size_t index, std::string_view text) {
    return std::to_string(index) + "_" + CaseName(text);
}

}  // namespace ff::testing_support
