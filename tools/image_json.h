#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash/sector_maps.h"
#include "image/firmware_image.h"

namespace ff {

struct NamedSectorMap {
    const char* chips;
    JobGeometry geometry;
};

// Every flash map, each picked by the selection rule itself from a loader record made for it.
std::vector<NamedSectorMap> AllSectorMaps();

// The image tool's description of an image, valid or not. Header texts are shown decoded from
// Windows-1251 with control characters escaped, so the JSON is valid whatever the image holds.
nlohmann::json ImageReportJson(const ImageVerdict& verdict);

// The JSON as text; a text that is somehow not UTF-8 is replaced rather than thrown over.
std::string DumpImageReport(const nlohmann::json& report, int indent = -1);

}  // namespace ff
