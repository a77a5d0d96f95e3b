/*
 * Turns the JSON description of a simulated bus into a Scenario, or into one error line that names
 * the source and the field. ParseRoot walks the parsed tree from the top, handing each device and
 * fault to its own parser along with the path of the field, such as "devices[0].faults[2]". The
 * first check that fails throws through Fail, and ParseScenario turns that into the returned
 * error. Devices are read before plug events, since an event refers to a device by index. Text
 * that is not acceptable JSON has no tree to walk, so a second pass follows the syntax just to
 * find where it stopped.
 */
#include "sim/scenario.h"

#include <nlohmann/json.hpp>
#include <set>

#include "link/frames.h"
#include "link/regular_file.h"
#include "link/text.h"

namespace ff::sim {
namespace {

// The 1 is the zero that ends the answer. Raising kMaxAnswerBytes past what the reply buffer holds
// stops the build here, so the limit checked by AnswerText can be relied on at run time.
static_assert(kHeaderSize + kMaxAnswerBytes + 1 <= kInfoReplyCapacity,
              "a simulated answer must fit what the program reads");

using nlohmann::json;

// Carries the failing field's path up to ParseScenario. It does not derive from std::exception, so
// a handler for that type does not catch it.
struct ScenarioError {
    std::string field;
    std::string message;
};

// Being noreturn lets a parser end in Fail without a return value, as ParseOpenError does, and
// lets callers use a value right after the check on it.
[[noreturn]] void Fail(const std::string& field, const std::string& message) {
    throw ScenarioError{field, message};
}

// Refuses a misspelt key instead of silently leaving a default in place. It also proves that the
// value is an object, so callers run it before they use contains() or look up a key.
void OnlyKnownKeys(const json& object, const std::string& where,
                   std::initializer_list<const char*> keys) {
    if (!object.is_object()) Fail(where, "expected an object");
    const std::set<std::string> known(keys.begin(), keys.end());
    for (const auto& [key, value] : object.items()) {
        // At the root `where` is empty and the key stands alone; deeper down it is joined with a
        // dot, as in "devices[0].timing.erase_ms".
        if (!known.contains(key)) Fail(where.empty() ? key : where + "." + key, "unknown field");
    }
}

// The limit counts bytes, not characters, so an accented letter in UTF-8 uses up two or more. A
// text of exactly max_bytes passes, and so does an empty one.
std::string Text(const json& v, const std::string& field, std::size_t max_bytes) {
    if (!v.is_string()) Fail(field, "expected a text");
    std::string text = v.get<std::string>();
    if (text.size() > max_bytes) Fail(field, "longer than " + std::to_string(max_bytes) + " bytes");
    return text;
}

// Names, serial numbers and port paths are USB string descriptors; version texts and the loader
// start answer are device answers; anything else is a word of this file's own vocabulary.
std::string NameText(const json& v, const std::string& field) { return Text(v, field, kMaxNameBytes); }
std::string AnswerText(const json& v, const std::string& field) { return Text(v, field, kMaxAnswerBytes); }
std::string Word(const json& v, const std::string& field) { return Text(v, field, kMaxNameBytes); }

// A list of at most `max` entries.
const json& List(const json& v, const std::string& field, std::size_t max, const char* expected) {
    // The returned reference is the caller's own value, not a copy. The size is checked here,
    // before the caller parses a single entry.
    if (!v.is_array()) Fail(field, expected);
    if (v.size() > max) Fail(field, "more than " + std::to_string(max) + " entries");
    return v;
}

// Strict on purpose of type: 0, 1 and "true" are refused, not converted.
bool Flag(const json& v, const std::string& field) {
    if (!v.is_boolean()) Fail(field, "expected true or false");
    return v.get<bool>();
}

// A non-negative integer, given as a number or as a text such as "0x26013F37".
std::uint64_t Unsigned(const json& v, const std::string& field, std::uint64_t max) {
    std::uint64_t value = 0;
    // The JSON parser stores a whole number without a minus sign as unsigned. So -1 and 1.0 both
    // miss this branch and end in the last one, as does an integer too large for 64 bits, which
    // the parser turns into a floating-point value.
    if (v.is_number_unsigned()) {
        value = v.get<std::uint64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        std::size_t used = 0;
        try {
            // Base 0 lets the prefix choose the base: "0x10" gives 16, "10" gives 10 and "010" is
            // octal and gives 8.
            value = std::stoull(s, &used, 0);
        } catch (const std::exception&) {
            // stoull throws when there are no digits or the value overflows; zero characters used
            // marks both as a failure for the check below.
            used = 0;
        }
        // stoull stops quietly at the first character that does not fit, so "12ms" uses 2 of 4
        // characters and is refused. It would also accept "-1" and wrap it round to the largest
        // value, hence the test for a leading minus.
        if (used == 0 || used != s.size() || s[0] == '-') Fail(field, "expected a number, got \"" + s + "\"");
    } else {
        Fail(field, "expected a non-negative integer");
    }
    // The limit is inclusive. Callers cast the result to narrower types, so the limit they pass
    // must fit the target type or the cast would cut off high bits.
    if (value > max) Fail(field, "must be at most " + std::to_string(max));
    return value;
}

Fault::Action ParseAction(const json& v, const std::string& field) {
    static const std::map<std::string, Fault::Action> kActions = {
        {"no_answer", Fault::Action::NoAnswer},     {"short_reply", Fault::Action::ShortReply},
        {"long_reply", Fault::Action::LongReply},   {"wrong_sector", Fault::Action::WrongSector},
        {"wrong_address", Fault::Action::WrongAddress}, {"status", Fault::Action::Status},
        {"no_payload", Fault::Action::NoPayload},   {"send_fails", Fault::Action::SendFails},
        {"unplug", Fault::Action::Unplug},          {"delay", Fault::Action::Delay}};
    const std::string name = Word(v, field);
    const auto it = kActions.find(name);
    if (it == kActions.end()) Fail(field, "unknown action \"" + name + "\"");
    return it->second;
}

// Keys left out keep the defaults of Fault. Only "action" is required, plus "status" when the
// action is "status".
Fault ParseFault(const json& j, const std::string& where) {
    OnlyKnownKeys(j, where, {"command", "sector", "address", "nth", "times", "action", "status",
                             "delay_ms", "length"});
    Fault f;
    if (!j.contains("action")) Fail(where + ".action", "missing");
    f.action = ParseAction(j["action"], where + ".action");
    if (j.contains("command")) {
        const json& c = j["command"];
        // The type is tested first because get<std::string>() throws on a number. Any other text
        // goes on to Unsigned, so "0x10" works as a command and an unknown word is refused as not
        // being a number.
        if (c.is_string() && c.get<std::string>() == "loader_start") {
            f.command = kLoaderStartCommand;
        } else {
            f.command = static_cast<int>(Unsigned(c, where + ".command", 0xFFFF));
        }
    }
    if (j.contains("sector")) f.sector = static_cast<std::uint16_t>(Unsigned(j["sector"], where + ".sector", 0xFFFF));
    if (j.contains("address")) f.address = static_cast<std::uint32_t>(Unsigned(j["address"], where + ".address", 0xFFFFFFFF));
    if (j.contains("nth")) f.nth = static_cast<int>(Unsigned(j["nth"], where + ".nth", 1000000));
    if (j.contains("times")) f.times = static_cast<int>(Unsigned(j["times"], where + ".times", 1000000));
    if (j.contains("status")) f.status = static_cast<std::uint16_t>(Unsigned(j["status"], where + ".status", 0xFFFF));
    if (j.contains("delay_ms")) f.delay_ms = static_cast<std::uint32_t>(Unsigned(j["delay_ms"], where + ".delay_ms", 3600000));
    if (j.contains("length")) f.length = static_cast<std::uint32_t>(Unsigned(j["length"], where + ".length", 4096));
    // Tests that the key is present, not its value, so an explicit status of 0 is accepted.
    if (f.action == Fault::Action::Status && !j.contains("status")) Fail(where + ".status", "missing for action \"status\"");
    return f;
}

// The choice reaches further than opening: with "permission" SimBus also refuses to read the
// description and the serial number, while "busy" and "io" affect only the open calls.
DriverStatus ParseOpenError(const json& v, const std::string& field) {
    const std::string name = Word(v, field);
    if (name == "none") return DriverStatus::Ok;
    if (name == "permission") return DriverStatus::PermissionDenied;
    if (name == "busy") return DriverStatus::DeviceBusy;
    if (name == "io") return DriverStatus::IoError;
    Fail(field, "expected \"none\", \"permission\", \"busy\" or \"io\"");
}

// Starts from a default DeviceConfig and overwrites just what the object names. For some keys null
// is a value of its own, different from leaving the key out.
DeviceConfig ParseDevice(const json& j, const std::string& where) {
    OnlyKnownKeys(j, where, {"description", "serial", "port", "firmware_version", "loader_version",
                             "part_id", "loader_start_reply", "loader_mode", "self_test_ok",
                             "protected_sectors", "blocked", "plugged", "open_error",
                             "description_failures", "timing", "after_write", "faults"});
    DeviceConfig d;
    auto field = [&](const char* key) { return where + "." + key; };
    if (j.contains("description")) d.description = NameText(j["description"], field("description"));
    if (j.contains("serial")) d.serial = NameText(j["serial"], field("serial"));
    if (j.contains("port")) d.port = NameText(j["port"], field("port"));
    if (j.contains("firmware_version")) {
        const json& v = j["firmware_version"];
        // Null clears the version, while a missing key keeps the default from DeviceConfig.
        d.firmware_version = v.is_null() ? std::nullopt : std::optional(AnswerText(v, field("firmware_version")));
    }
    if (j.contains("loader_version")) d.loader_version = AnswerText(j["loader_version"], field("loader_version"));
    if (j.contains("part_id")) d.part_id = static_cast<std::uint32_t>(Unsigned(j["part_id"], field("part_id"), 0xFFFFFFFF));
    if (j.contains("loader_start_reply")) {
        const json& v = j["loader_start_reply"];
        d.loader_start_reply = v.is_null() ? std::nullopt : std::optional(AnswerText(v, field("loader_start_reply")));
    }
    if (j.contains("loader_mode")) d.loader_mode = Flag(j["loader_mode"], field("loader_mode"));
    if (j.contains("self_test_ok")) d.self_test_ok = Flag(j["self_test_ok"], field("self_test_ok"));
    if (j.contains("blocked")) d.blocked = Flag(j["blocked"], field("blocked"));
    if (j.contains("plugged")) d.plugged = Flag(j["plugged"], field("plugged"));
    if (j.contains("open_error")) d.open_error = ParseOpenError(j["open_error"], field("open_error"));
    if (j.contains("description_failures")) {
        d.description_failures = static_cast<int>(Unsigned(j["description_failures"], field("description_failures"), 1000));
    }
    if (j.contains("protected_sectors")) {
        // Sector numbers run from 0 to 0xFFFF, so the limit of 0x10000 entries leaves room to list
        // each of them once.
        const json& list = List(j["protected_sectors"], field("protected_sectors"), kMaxSectors,
                                "expected a list of sector numbers");
        for (std::size_t i = 0; i < list.size(); ++i) {
            d.protected_sectors.insert(static_cast<int>(Unsigned(list[i], field("protected_sectors") + "[" + std::to_string(i) + "]", 0xFFFF)));
        }
    }
    if (j.contains("timing")) {
        const json& t = j["timing"];
        const std::string tw = field("timing");
        OnlyKnownKeys(t, tw, {"reply_delay_ms", "erase_ms", "write_block_ms"});
        if (t.contains("reply_delay_ms")) d.timing.reply_delay_ms = static_cast<std::uint32_t>(Unsigned(t["reply_delay_ms"], tw + ".reply_delay_ms", 3600000));
        if (t.contains("erase_ms")) d.timing.erase_ms = static_cast<std::uint32_t>(Unsigned(t["erase_ms"], tw + ".erase_ms", 3600000));
        if (t.contains("write_block_ms")) d.timing.write_block_ms = static_cast<std::uint32_t>(Unsigned(t["write_block_ms"], tw + ".write_block_ms", 3600000));
    }
    if (j.contains("after_write")) {
        const json& a = j["after_write"];
        const std::string aw = field("after_write");
        OnlyKnownKeys(a, aw, {"firmware_version", "restart_ms"});
        // Three cases: null selects None, the word "image" selects Image, and other text is kept
        // as the literal version. The word "image" therefore cannot be given as a literal version.
        if (a.contains("firmware_version")) {
            const json& v = a["firmware_version"];
            if (v.is_null()) {
                d.after_write.firmware = AfterWrite::Firmware::None;
            } else if (AnswerText(v, aw + ".firmware_version") == "image") {
                d.after_write.firmware = AfterWrite::Firmware::Image;
            } else {
                d.after_write.firmware = AfterWrite::Firmware::Text;
                d.after_write.text = v.get<std::string>();
            }
        }
        if (a.contains("restart_ms")) {
            // An explicit 0 still sets the value, and SimBus::Close tests whether it is set: the
            // device then restarts with no down time instead of not restarting.
            d.after_write.restart_ms = static_cast<std::uint32_t>(Unsigned(a["restart_ms"], aw + ".restart_ms", 3600000));
        }
    }
    if (j.contains("faults")) {
        const json& list = List(j["faults"], field("faults"), kMaxFaultsPerDevice, "expected a list");
        for (std::size_t i = 0; i < list.size(); ++i) {
            d.faults.push_back(ParseFault(list[i], field("faults") + "[" + std::to_string(i) + "]"));
        }
    }
    return d;
}

// Works through the top-level keys in a fixed order, whatever their order in the file.
Scenario ParseRoot(const json& root) {
    OnlyKnownKeys(root, "", {"devices", "plug_events", "transcript"});
    Scenario s;
    if (root.contains("devices")) {
        const json& list = List(root["devices"], "devices", kMaxDevices, "expected a list");
        for (std::size_t i = 0; i < list.size(); ++i) {
            s.devices.push_back(ParseDevice(list[i], "devices[" + std::to_string(i) + "]"));
        }
    } else {
        // Without a "devices" key there is one default device. An empty list is different: it
        // gives a bus with no devices.
        s.devices.emplace_back();
    }
    if (root.contains("plug_events")) {
        const json& list = List(root["plug_events"], "plug_events", kMaxPlugEvents, "expected a list");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = "plug_events[" + std::to_string(i) + "]";
            const json& e = list[i];
            OnlyKnownKeys(e, where, {"after_ms", "from", "device", "action", "down_ms"});
            PlugEvent event;
            // Times are bounded so that the casts to 32 bits keep the whole value. 86400000 ms is
            // 24 hours; the 3600000 used for other times is one hour.
            if (e.contains("after_ms")) event.after_ms = static_cast<std::uint32_t>(Unsigned(e["after_ms"], where + ".after_ms", 86400000));
            if (e.contains("from")) {
                const std::string from = Word(e["from"], where + ".from");
                if (from == "start") {
                    event.from = PlugEvent::From::Start;
                } else if (from == "loader_start") {
                    event.from = PlugEvent::From::LoaderStart;
                } else {
                    Fail(where + ".from", "expected \"start\" or \"loader_start\"");
                }
            }
            if (e.contains("device")) event.device = Unsigned(e["device"], where + ".device", 1000);
            // Stands outside the `if` so that the default index is checked as well; with an empty
            // device list every event is refused. SimBus looks the index up with at() on its
            // schedule thread, where an uncaught exception would end the program.
            if (event.device >= s.devices.size()) Fail(where + ".device", "no such device");
            if (!e.contains("action")) Fail(where + ".action", "missing");
            const std::string action = Word(e["action"], where + ".action");
            if (action == "plug") {
                event.action = PlugEvent::Action::Plug;
            } else if (action == "unplug") {
                event.action = PlugEvent::Action::Unplug;
            } else if (action == "replug") {
                event.action = PlugEvent::Action::Replug;
            } else {
                Fail(where + ".action", "expected \"plug\", \"unplug\" or \"replug\"");
            }
            // Accepted with any action, but SimBus uses it for a replug alone.
            if (e.contains("down_ms")) event.down_ms = static_cast<std::uint32_t>(Unsigned(e["down_ms"], where + ".down_ms", 3600000));
            // Events keep the order of the file. They are not sorted by time, and the schedule
            // plays them in this order.
            s.plug_events.push_back(event);
        }
    }
    if (root.contains("transcript")) s.transcript = Text(root["transcript"], "transcript", kMaxPathBytes);
    return s;
}

// Follows the parse to name the field where the text stops being acceptable JSON (a number too
// large for a double, say), so that such an error names its field like every other.
class FieldTracker final : public nlohmann::json_sax<json> {
public:
    // The value callbacks drop the value and merely count it; returning true tells the parser to
    // go on.
    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override {
        // Must come before the push: the new object is itself an entry of the array around it, so
        // that array's count has to move on, not the new level's.
        Value();
        levels_.push_back({false, 0, {}});
        return true;
    }
    bool key(string_t& key) override {
        // Overwrites the previous key of the same object, so the level names the member being
        // read.
        levels_.back().key = key;
        return true;
    }
    bool end_object() override {
        // Uncovers the enclosing level, whose key or count still points at the value that just
        // ended.
        levels_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Value();
        levels_.push_back({true, 0, {}});
        return true;
    }
    bool end_array() override {
        levels_.pop_back();
        return true;
    }
    // Called where the text stops being acceptable. Returning false ends the parse, and levels_
    // stays as it was at that point for Field to read.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
        constexpr int kNumberOverflow = 406;
        message_ = e.id == kNumberOverflow ? "number out of range" : std::string("not valid JSON: ") + e.what();
        return false;
    }

    // Joins the open levels from the outside in. If the second device's "part_id" is 1e999, the
    // levels are key "devices", an array with count 2 and key "part_id", which gives
    // "devices[1].part_id".
    std::string Field() const {
        std::string field;
        for (const Level& level : levels_) {
            if (level.array) {
                // A count of 0 means no entry has begun; subtracting 1 would wrap round, so no
                // index is added.
                if (level.count > 0) field += "[" + std::to_string(level.count - 1) + "]";
            } else if (!level.key.empty()) {
                field += (field.empty() ? "" : ".") + level.key;
            }
        }
        return field;
    }
    const std::string& message() const { return message_; }

private:
    struct Level {
        bool array;
        std::size_t count;  // values begun so far, in an array
        std::string key;    // the key whose value is being read, in an object
    };
    // A value at the root has no level around it, and a value in an object is already named by its
    // key, so neither is counted.
    bool Value() {
        if (!levels_.empty() && levels_.back().array) ++levels_.back().count;
        return true;
    }

    std::vector<Level> levels_;
    std::string message_;
};

// An error about the whole document has an empty field and shows just source and message. The
// joined line goes through PrintableText because the source name, keys and quoted values come from
// outside.
std::string Located(const std::string& source_name, const std::string& field, const std::string& message) {
    return PrintableText(source_name + ": " + (field.empty() ? "" : field + ": ") + message);
}

}  // namespace

ScenarioResult ParseScenario(const std::string& json_text, const std::string& source_name) {
    // With exceptions off, bad syntax yields a discarded value, which says nothing about the
    // place. The tracker pass then reads the same text again, a cost paid only on failure.
    json root = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) {
        FieldTracker tracker;
        json::sax_parse(json_text, &tracker);
        return {std::nullopt, Located(source_name, tracker.Field(), tracker.message())};
    }
    try {
        return {ParseRoot(root), {}};
    } catch (const ScenarioError& e) {
        return {std::nullopt, Located(source_name, e.field, e.message)};
    } catch (const json::exception& e) {
        return {std::nullopt, Located(source_name, "", e.what())};
    }
}

ScenarioResult LoadScenario(const std::filesystem::path& path) {
    // The size limit goes to the reader instead of being checked on the bytes afterwards.
    RegularFileRead file = ReadRegularFile(path, kMaxScenarioBytes);
    if (!file.ok()) return {std::nullopt, "cannot read scenario " + file.error};
    return ParseScenario(std::string(file.bytes.begin(), file.bytes.end()), path.string());
}

}  // namespace ff::sim
