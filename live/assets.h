#pragma once

#include <optional>
#include <string_view>

namespace ff::live {

// A file of the page, built into the program.
struct Asset {
    std::string_view path;  // "/", "/app.js", ...
    std::string_view content_type;
    std::string_view body;
};

// The asset served at `path`, or nothing.
std::optional<Asset> FindAsset(std::string_view path);

}  // namespace ff::live
