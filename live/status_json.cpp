/*
 * Renders a board state as a single JSON text. StatusJsonOf fills the top-level object from the
 * state, then appends one object per tile and per result line through TileJson and ResultJson.
 * Values that are absent are written as null, so a reader finds the same top-level keys whatever
 * the state holds. Times go through UtcText, and nothing is kept between calls.
 */
#include "live/status_json.h"

#include <nlohmann/json.hpp>

#include "records/record.h"

namespace ff::live {
namespace {

using nlohmann::json;

// An empty string means "not known" in the board's structs; null lets a reader tell that from a
// real text.
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// Each optional is tested before it is read. Both branches are wrapped in json because the two
// sides of ?: need a common type. A sector of 0 is therefore written as 0, and only an unset one
// as null.
json TileJson(const Tile& t) {
    return {{"port", t.port},
            {"state", TileStateName(t.state)},
            {"serial", TextOrNull(t.serial)},
            {"firmware_before", TextOrNull(t.firmware_before)},
            {"firmware_after", TextOrNull(t.firmware_after)},
            {"image_version", TextOrNull(t.image_version)},
            {"sector", t.sector ? json(*t.sector) : json(nullptr)},
            {"percent", t.percent},
            {"seconds_left", t.seconds_left ? json(*t.seconds_left) : json(nullptr)},
            {"reason", TextOrNull(t.reason)},
            {"cause", TextOrNull(t.cause)},
            {"duration_s", t.duration_s ? json(*t.duration_s) : json(nullptr)},
            {"changed", UtcText(t.changed_ms)}};
}

// Unlike in a tile, the duration here is a plain value and is written as it stands, never as null.
json ResultJson(const ResultLine& r) {
    return {{"time", UtcText(r.time_ms)},
            {"port", r.port},
            {"serial", TextOrNull(r.serial)},
            {"result", ResultName(r.result)},
            {"stage", r.stage},
            {"reason", TextOrNull(r.reason)},
            {"cause", TextOrNull(r.cause)},
            {"firmware_before", TextOrNull(r.firmware_before)},
            {"firmware_after", TextOrNull(r.firmware_after)},
            {"duration_s", r.duration_s}};
}

}  // namespace

std::string UtcText(std::int64_t time_ms) { return records::FormatUtc(time_ms); }

std::string StatusJsonOf(const BoardState& s) {
    // A list of pairs that each begin with a string is taken by the library as an object, not as
    // an array. A pair added here must keep that form, or the whole list changes its type.
    json status = {{"version", s.facts.program_version},
                   {"language", s.facts.language},
                   {"station", TextOrNull(s.facts.station)},
                   {"records", TextOrNull(s.facts.records)},
                   {"records_waiting", s.records_waiting ? json(*s.records_waiting) : json(nullptr)},
                   {"started", UtcText(s.started_ms)},
                   {"devices_writing", s.DevicesWriting()},
                   {"last_result", s.last_result_ms ? json(UtcText(*s.last_result_ms)) : json(nullptr)}};
    // The version and digest stand or fall together: without an image the key itself is null, not
    // an object with null members.
    status["image"] = s.image ? json{{"version", s.image->version}, {"sha256", s.image->sha256}} : json(nullptr);
    if (s.shift) {
        // The yield can be null inside a shift that is present, as when no device has been tried
        // yet.
        status["shift"] = {{"since", UtcText(s.shift->since_ms)},
                           {"written", s.shift->written},
                           {"confirmed", s.shift->confirmed},
                           {"failed", s.shift->failed},
                           {"first_pass_yield",
                            s.shift->first_pass_yield ? json(*s.shift->first_pass_yield) : json(nullptr)}};
    } else {
        status["shift"] = nullptr;
    }
    // Set explicitly, since a json that nothing is pushed to would stay null; an empty board gives
    // [] for the reader to loop over.
    status["tiles"] = json::array();
    for (const Tile& t : s.tiles) status["tiles"].push_back(TileJson(t));
    status["results"] = json::array();
    for (const ResultLine& r : s.results) status["results"].push_back(ResultJson(r));
    // Texts from devices are not always valid UTF-8: they are shown with a replacement mark.
    return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ff::live
