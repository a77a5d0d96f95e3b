/*
 * Turns the verdict on a firmware image into a JSON report and then into text. The report always
 * carries the verdict fields; version details and a per-map fit table are filled in only for an
 * accepted image. The table comes from running the sector map selection on made-up loader
 * versions, so no device is needed.
 */
#include "tools/image_json.h"

#include "link/text.h"

namespace ff {

std::vector<NamedSectorMap> AllSectorMaps() {
    // Only the part id and suffix are set; the other loader fields keep their defaults.
    auto with = [](std::uint32_t part_id, const char* suffix) {
        TFirmwareVersion loader;
        loader.PartId = part_id;
        loader.Suffix = suffix;
        return SelectSectorMap(loader);
    };
    return {{"LPC17xx 256 KB", with(0x25011723, "")},
            {"LPC17xx 512 KB", with(0x25013F37, "")},
            {"loader suffix XA/XB", with(0, "XA")},
            {"other loaders", with(0, "")}};
}

nlohmann::json ImageReportJson(const ImageVerdict& v) {
    using nlohmann::json;
    // An absent optional becomes JSON null, so a missing value stays distinct from a zero.
    auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
    auto text = [](const std::string& s) { return json(PrintableText(Cp1251ToUtf8(s))); };
    json j = {{"valid", v.accepted()},
              {"reason", v.accepted() ? json(nullptr) : json(PrintableText(v.reason))},
              {"length", v.size},
              {"length_field", opt(v.length_field)},
              {"date_flag", v.date_flag},
              {"checksum_stored", opt(v.checksum_stored)},
              {"checksum_computed", opt(v.checksum_computed)},
              {"version_text", v.version_text ? text(*v.version_text) : json(nullptr)}};
    // A rejected image keeps these keys as null, but has no "sector_maps" key at all.
    if (!v.accepted()) {
        for (const char* key : {"type", "number", "suffix", "version", "date", "payload_length"}) {
            j[key] = nullptr;
        }
        return j;
    }
    j["type"] = text(v.version.Type);
    j["number"] = v.version.Number;
    j["suffix"] = text(v.version.Suffix);
    j["version"] = PrintableText(DisplayText(v.version));
    j["date"] = text(v.date);
    j["payload_length"] = v.payload.size();
    json maps = json::array();
    // A payload exactly as large as the capacity still counts as fitting.
    for (const auto& [chips, g] : AllSectorMaps()) {
        maps.push_back({{"map", g.name},
                        {"chips", chips},
                        {"first_sector", g.first_sector},
                        {"last_sector", g.last_sector},
                        {"capacity", g.Capacity()},
                        {"fits", v.payload.size() <= g.Capacity()},
                        {"sectors_with_data", SectorsWithPayloadData(g, v.payload)}});
    }
    j["sector_maps"] = maps;
    return j;
}

std::string DumpImageReport(const nlohmann::json& report, int indent) {
    // Invalid UTF-8 is replaced rather than making dump throw; non-ASCII text is written
    // unescaped.
    return report.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ff
