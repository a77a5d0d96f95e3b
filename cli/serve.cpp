/*
 * Feeds the live page of a flash run and starts the server that shows it. Starting builds a board
 * from the station's facts and a set of callbacks that read the record store, then a server that
 * refers to that board. During the run, device events arrive keyed by port, or by serial number
 * when the port is empty. A mutex-guarded entry per key remembers when writing began, the last
 * sector and the last percentage, from which the time left is estimated. The mutex is released
 * before each call into the board, so the two are not held together on these paths.
 */
#include "cli/serve.h"

#include <libintl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "cli/records_command.h"
#include "cli/translate.h"
#include "device/texts.h"
#include "link/environment.h"
#include "live/serve_settings.h"
#include "records/attempt.h"
#include "records/station.h"

namespace ff::cli {
namespace {

// Cutting the clock to 32 bits makes it wrap after about 49.7 days, so a single value means
// nothing. The difference of two values, taken unsigned, stays right across a wrap as long as the
// interval is shorter than that.
std::uint32_t SteadyMs() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Written splits in two: a device that was not seen again becomes NotConfirmed, any other stays
// Written. Failed leaves the switch and shares the final return with values outside the
// enumeration, so an unknown result is shown as a failure.
live::Result ResultOf(const SessionOutcome& o) {
    switch (o.result) {
        case SessionResult::Confirmed: return live::Result::Confirmed;
        case SessionResult::Written:
            return o.confirmation == Confirmation::NotSeen ? live::Result::NotConfirmed : live::Result::Written;
        case SessionResult::Mismatch: return live::Result::Mismatch;
        case SessionResult::Refused: return live::Result::Refused;
        case SessionResult::Stopped: return live::Result::Stopped;
        case SessionResult::Failed: break;
    }
    return live::Result::Failed;
}

// How a record's result shows on the board: a written device that was not seen again is not
// counted as one that went well.
std::string BoardResultOf(const records::WriteRecord& r) {
    if (r.result == "written" && r.confirmation == "not seen") return live::ResultName(live::Result::NotConfirmed);
    return r.result;
}

// Reverses live::ResultName by trying each known result, so the stored text has to match exactly.
// A name that none of them has gives nothing, and the caller then leaves that record out.
std::optional<live::Result> ResultNamed(const std::string& name) {
    for (live::Result result : live::kResults) {
        if (name == live::ResultName(result)) return result;
    }
    return std::nullopt;
}

// What the station's record store says of the shift: every record this station kept since the
// shift began, the program's restarts notwithstanding, and the last results among them.
live::Providers RecordProviders(RecordContext* records, std::vector<int> shift_starts) {
    live::Providers providers;
    providers.shift_start = [shift_starts](std::int64_t now_ms) { return live::ShiftStartAt(now_ms, shift_starts); };
    // Without an open store only the shift's start is provided; the counting and listing callbacks
    // stay unset.
    if (records == nullptr || !records->recorder || records->recorder->store() == nullptr) return providers;
    // The callbacks below keep this plain pointer, not ownership. The recorder in the
    // RecordContext must therefore outlive the board that holds them.
    records::Recorder* recorder = records->recorder->store();
    const std::string station = records->station.station;
    const auto since = providers.shift_start;
    providers.shift_counts = [recorder, station, since]() -> std::optional<live::ShiftCounts> {
        records::RecordFilter filter;
        // Worked out on each call, not once at start-up, so the counts move to the new shift when
        // a boundary passes during a run.
        filter.since_ms = since(records::NowMs());
        filter.station = station;
        std::vector<live::ShiftEntry> entries;
        std::string error;
        const bool listed = recorder->local().List(
            filter,
            [&](const records::WriteRecord& r) {
                entries.push_back({r.time_ms, r.serial, BoardResultOf(r)});
                return true;
            },
            error);
        // A failed read gives nothing instead of zero counts, which would look like a shift
        // without any work.
        if (!listed) return std::nullopt;
        return live::CountShift(std::move(entries), *filter.since_ms);
    };
    providers.recent_results = [recorder, station, since]() {
        records::RecordFilter filter;
        filter.since_ms = since(records::NowMs());
        filter.station = station;
        filter.limit = live::Board::kResultsKept;
        std::vector<live::ResultLine> lines;
        std::string error;
        recorder->local().List(
            filter,
            [&](const records::WriteRecord& r) {
                const auto result = ResultNamed(BoardResultOf(r));
                // A record whose result has no counterpart on the board is passed over, and the
                // listing goes on.
                if (result) {
                    lines.push_back({r.time_ms, r.port, r.serial, *result, r.stage, "", r.firmware_before,
                                     r.firmware_after, r.duration_ms / 1000.0, r.cause});
                }
                return true;
            },
            error);
        return lines;
    };
    // Records can wait to be forwarded only where there is a central store, so without one this
    // callback stays unset. A failed count gives nothing, which keeps it distinct from a count of
    // zero.
    if (recorder->central() != nullptr) {
        providers.records_waiting = [recorder]() -> std::optional<std::uint64_t> {
            std::uint64_t count = 0;
            std::string error;
            if (!recorder->local().CountUnforwarded(count, error)) return std::nullopt;
            return count;
        };
    }
    return providers;
}

// The central store is named in preference to the local one; with no open store the text is empty.
std::string RecordsWhere(RecordContext* records) {
    if (records == nullptr || !records->recorder || records->recorder->store() == nullptr) return {};
    records::Recorder* recorder = records->recorder->store();
    if (const auto* central = recorder->central()) return central->Describe();  // password masked
    return recorder->local().Describe();
}

}  // namespace

bool StartLiveView(Console& console, const std::string& where, RecordContext& records, CancelToken& cancel,
                   std::unique_ptr<LiveView>& live, int& code) {
    std::string error;
    // On failure this leaves `live` null, and `code` is written only then.
    live = LiveView::Start(where, &records, cancel, error);
    if (!live) {
        console.Error({}, Fill(Tr("cannot serve the live page: %1"), {error}));
        code = kExitUsage;
        return false;
    }
    console.Note(Fill(Tr("live page: %1"), {live->Url()}));
    console.Event("serving", {}, {{"url", live->Url()}});
    return true;
}

std::string PageLanguage() {
    // The catalogue's header names its language; without a catalogue the messages are English.
    const std::string header = dgettext("flashfeeder-cli", "");
    const auto at = header.find("Language: ");
    // Ten is the length of "Language: ". Comparing just the two letters after it lets a header
    // with "ru_RU" count as "ru" too.
    if (at != std::string::npos && header.compare(at + 10, 2, "ru") == 0) return "ru";
    return "en";
}

std::unique_ptr<LiveView> LiveView::Start(const std::string& where, RecordContext* records, CancelToken& cancel,
                                          std::string& error) {
    live::ServerOptions options;
    if (!live::ParseServeAddress(where, options.address, options.port, error)) return nullptr;
    if (!live::ApplyServeSettings([](const char* name) { return ReadProgramVariable(name); }, options, error)) return nullptr;
    // The shift's boundaries (local times of day); one shift a day, from midnight, unless set.
    const char* shift_text = ReadProgramVariable(ProgramVariable::ShiftStart);
    const auto shift_starts =
        live::ParseShiftStarts(shift_text != nullptr && *shift_text != '\0' ? shift_text : "00:00", error);
    if (!shift_starts) {
        error = "FLASHFEEDER_SHIFT_START: " + error;
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it. If a later step fails, the
    // early return destroys the partly built view.
    std::unique_ptr<LiveView> view(new LiveView);
    live::StationFacts facts;
    facts.program_version = records::ProgramVersion();
    facts.language = PageLanguage();
    facts.station = records != nullptr ? records->station.station : records::HostName();
    facts.records = RecordsWhere(records);
    view->board_ = std::make_unique<live::Board>(std::move(facts), RecordProviders(records, *shift_starts),
                                                 [] { return records::NowMs(); });
    view->address_ = options.address;
    // The server gets a reference to the board, so the board must exist first. It is also declared
    // before the server, which means the server is destroyed before it.
    view->server_ = std::make_unique<live::Server>(*view->board_, options);
    if (!view->server_->Start(error)) return nullptr;
    view->server_->StopWith(cancel);
    return view;
}

LiveView::~LiveView() {
    if (server_) server_->Stop();
}

std::string LiveView::Url() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(server_->port()) + "/";
}

void LiveView::ImageChosen(const records::ImageFacts& image) {
    board_->SetImage({image.version, image.sha256});
}

void LiveView::DeviceStarted(const DeviceTag& tag) {
    {
        std::lock_guard lock(mutex_);
        // A fresh entry keeps the next device on this port from inheriting the percentage, sector
        // or start time of the one before.
        writes_[PortOf(tag)] = {};
    }
    board_->Identifying(PortOf(tag), tag.serial);
}

void LiveView::Identified(const DeviceTag& tag, const FoundDevice& found) {
    const auto version = found.DeviceVersion();
    board_->Identified(PortOf(tag), tag.serial, version ? DisplayText(*version) : "");
}

void LiveView::WorkerLine(const DeviceTag& tag, const ff::WorkerLine& line) {
    if (line.kind != WorkerLineKind::SectorStart || !line.sector) return;
    const std::optional<int> sector = line.sector;
    std::optional<double> left;
    int percent = 0;
    {
        std::lock_guard lock(mutex_);
        PortWrite& w = writes_[PortOf(tag)];
        // Whichever comes first, a sector line or a progress report, starts the clock; later ones
        // leave it alone.
        if (!w.writing) {
            w.writing = true;
            w.started_ms = SteadyMs();
        }
        w.sector = sector;
        percent = w.percent;
    }
    board_->Writing(PortOf(tag), sector, percent, left);
}

// The time left assumes the average speed so far: 20 s elapsed at 25 percent gives 20 * 75 / 25 =
// 60 s. No estimate is made at 0, which would divide by zero, or at 100.
void LiveView::Progress(const DeviceTag& tag, int percent) {
    std::optional<int> sector;
    std::optional<double> left;
    {
        std::lock_guard lock(mutex_);
        PortWrite& w = writes_[PortOf(tag)];
        const std::uint32_t now = SteadyMs();
        if (!w.writing) {
            w.writing = true;
            w.started_ms = now;
        }
        percent = std::min(percent, 100);
        // A new entry holds 0, so a first report of 0 percent starts the clock above but does not
        // reach the board.
        if (percent == w.percent) return;  // the board learns only of changes
        w.percent = percent;
        sector = w.sector;
        // As fast as it has gone so far.
        if (percent > 0 && percent < 100) left = (now - w.started_ms) / 1000.0 * (100 - percent) / percent;
    }
    board_->Writing(PortOf(tag), sector, percent, left);
}

void LiveView::Stage(const DeviceTag& tag, SessionStage stage) {
    if (stage != SessionStage::Confirm) return;
    {
        std::lock_guard lock(mutex_);
        // Clearing the flag makes any later write on this port time itself from its own start.
        writes_[PortOf(tag)].writing = false;
    }
    board_->Confirming(PortOf(tag));
}

void LiveView::Finished(const DeviceTag& tag, const SessionOutcome& o) {
    {
        std::lock_guard lock(mutex_);
        writes_.erase(PortOf(tag));
    }
    live::Outcome outcome;
    outcome.result = ResultOf(o);
    outcome.stage = StageName(o.stage);
    outcome.cause = CauseName(o.cause);
    // The session's last report explains a failure, a refusal or a stop; after a write it is
    // the write's own report, which a device not seen again or back with another version would
    // contradict.
    if (outcome.result == live::Result::Failed || outcome.result == live::Result::Refused ||
        outcome.result == live::Result::Stopped) {
        outcome.reason = o.message;
    }
    // The version is filled in only when the device was seen again, whether it matched or not;
    // otherwise the field keeps its default.
    if (o.confirmation == Confirmation::Confirmed || o.confirmation == Confirmation::Mismatch) {
        outcome.firmware_after = DisplayText(o.firmware_after);
    }
    outcome.duration_s = o.duration_ms / 1000.0;
    board_->Finished(PortOf(tag), outcome);
}

void LiveView::PortsPresent(const std::set<std::string>& ports) {
    // Each tile whose port is missing from the set is reported, whatever state it is in; this loop
    // does not pick out the settled ones.
    for (const live::Tile& tile : board_->State().tiles) {
        if (!ports.contains(tile.port)) board_->Unplugged(tile.port);
    }
    // Every discovery pass: a shift that begins while no device is worked on shows at once.
    board_->Tick();
}

}  // namespace ff::cli
