#include "live/board.h"

#include <algorithm>
#include <chrono>

#include "live/metrics.h"
#include "live/status_json.h"

#include "device/outcome.h"

namespace ff::live {
namespace {

// Wall-clock time, which may be set back while the program runs; the order of changes is told by
// the version, not by these times.
std::int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ResultName passes these strings on as metric labels too, so changing one starts a new series
// there.
const char* TileStateName(TileState state) {
    switch (state) {
        case TileState::Idle: return "idle";
        case TileState::Identifying: return "identifying";
        case TileState::Writing: return "writing";
        case TileState::Confirming: return "confirming";
        case TileState::Confirmed: return "confirmed";
        case TileState::Written: return "written";
        case TileState::Mismatch: return "mismatch";
        case TileState::NotConfirmed: return "not-confirmed";
        case TileState::Failed: return "failed";
        case TileState::Refused: return "refused";
        case TileState::Stopped: return "stopped";
    }
    return "idle";
}

const char* ResultName(Result result) { return TileStateName(TileStateOf(result)); }

TileState TileStateOf(Result result) {
    switch (result) {
        case Result::Confirmed: return TileState::Confirmed;
        case Result::Written: return TileState::Written;
        case Result::Mismatch: return TileState::Mismatch;
        case Result::NotConfirmed: return TileState::NotConfirmed;
        case Result::Failed: return TileState::Failed;
        case Result::Refused: return TileState::Refused;
        case Result::Stopped: return TileState::Stopped;
    }
    // Reached only by a value outside the enum, which is then shown as a failure rather than as a
    // success.
    return TileState::Failed;
}

std::vector<WriteLabels> KnownWriteLabels() {
    std::vector<WriteLabels> labels;
    for (Result result : kResults) {
        for (const char* stage : kStages) labels.push_back({ResultName(result), stage});
    }
    return labels;
}

// Buckets are cumulative: 25 s raises those for 30 up to 600, while 700 s raises none and shows
// only in count and sum.
void DurationHistogram::Add(double seconds) {
    for (std::size_t i = 0; i < std::size(kBounds); ++i) {
        if (seconds <= kBounds[i]) ++buckets[i];
    }
    ++count;
    sum += seconds;
}

int BoardState::DevicesWriting() const {
    // The same three states in which Unplugged leaves a tile alone.
    return static_cast<int>(std::count_if(tiles.begin(), tiles.end(), [](const Tile& t) {
        return t.state == TileState::Identifying || t.state == TileState::Writing ||
               t.state == TileState::Confirming;
    }));
}

Board::Board(StationFacts facts, Providers providers, Now now)
    : providers_(std::move(providers)), now_(now ? std::move(now) : Now(SystemNowMs)) {
    state_.facts = std::move(facts);
    state_.started_ms = now_();
    for (WriteLabels& labels : KnownWriteLabels()) state_.writes.emplace(std::move(labels), 0);
    for (Cause cause : kCauses) state_.causes.emplace(CauseName(cause), 0);
    if (providers_.recent_results) {
        for (ResultLine& line : providers_.recent_results()) {
            if (state_.results.size() == kResultsKept) break;
            state_.results.push_back(std::move(line));
        }
    }
    std::unique_lock lock(mutex_);
    RefreshShift(lock);
}

void Board::SetImage(ImageInfo image) {
    std::lock_guard lock(mutex_);
    state_.image = std::move(image);
    Changed();
}

void Board::Identifying(const std::string& port, const std::string& serial) {
    std::lock_guard lock(mutex_);
    Tile& tile = TileOf(port);
    // Drops all that the port's previous device left, its result included. The port and time that
    // TileOf had set go with it, so both are set again.
    tile = Tile{};
    tile.port = port;
    tile.changed_ms = now_();
    tile.state = TileState::Identifying;
    tile.serial = serial;
    if (state_.image) tile.image_version = state_.image->version;
    Changed();
}

void Board::Identified(const std::string& port, const std::string& serial, const std::string& firmware_before) {
    std::lock_guard lock(mutex_);
    Tile& tile = TileOf(port);
    // An empty serial keeps the one given to Identifying.
    if (!serial.empty()) tile.serial = serial;
    tile.firmware_before = firmware_before;
    Changed();
}

void Board::Writing(const std::string& port, std::optional<int> sector, int percent,
                    std::optional<double> seconds_left) {
    std::lock_guard lock(mutex_);
    Tile& tile = TileOf(port);
    tile.state = TileState::Writing;
    // Without a sector the last one known stays on the tile, whereas the time left is overwritten
    // even by nothing.
    if (sector) tile.sector = sector;
    tile.percent = std::clamp(percent, 0, 100);
    tile.seconds_left = seconds_left;
    Changed();
}

void Board::Confirming(const std::string& port) {
    std::lock_guard lock(mutex_);
    Tile& tile = TileOf(port);
    tile.state = TileState::Confirming;
    tile.seconds_left.reset();
    Changed();
}

void Board::Finished(const std::string& port, const Outcome& outcome) {
    std::unique_lock lock(mutex_);
    Tile& tile = TileOf(port);
    tile.state = TileStateOf(outcome.result);
    tile.reason = outcome.reason;
    // A name not on the list would make a series no one knew of.
    const std::string cause = CauseName(CauseNamed(outcome.cause));
    tile.cause = cause;
    tile.firmware_after = outcome.firmware_after;
    tile.duration_s = outcome.duration_s;
    tile.seconds_left.reset();
    if (outcome.result == Result::Confirmed || outcome.result == Result::Written) tile.percent = 100;

    const std::int64_t now = now_();
    state_.results.push_front({now, port, tile.serial, outcome.result, outcome.stage, outcome.reason,
                               tile.firmware_before, outcome.firmware_after, outcome.duration_s, cause});
    if (state_.results.size() > kResultsKept) state_.results.pop_back();
    state_.last_result_ms = now;
    ++state_.writes[{ResultName(outcome.result), outcome.stage}];
    ++state_.causes[cause];
    // Only writes that were begun have a write's duration.
    if (outcome.stage == "write" || outcome.stage == "confirm") state_.durations.Add(outcome.duration_s);
    own_results_.push_back({now, tile.serial, ResultName(outcome.result)});
    RefreshShift(lock);
    Changed();
}

void Board::Unplugged(const std::string& port) {
    std::lock_guard lock(mutex_);
    // Looked up directly, since TileOf would add a tile for an unknown port and stamp the time
    // even on a tile left as it is.
    const auto it = tile_index_.find(port);
    if (it == tile_index_.end()) return;
    Tile& tile = state_.tiles[it->second];
    // A device pulled during its write leaves the tile as it was: the result follows.
    if (tile.state == TileState::Writing || tile.state == TileState::Identifying ||
        tile.state == TileState::Confirming) {
        return;
    }
    tile = Tile{};
    tile.port = port;
    tile.changed_ms = now_();
    Changed();
}

void Board::Tick() {
    if (!providers_.shift_start) return;
    std::unique_lock lock(mutex_);
    if (providers_.shift_start(now_()) == shift_begun_ms_) return;
    RefreshShift(lock);
    Changed();
}

BoardState Board::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::shared_ptr<const std::string> Board::StatusJson(std::uint64_t* version) const {
    std::lock_guard lock(mutex_);
    // Changed drops only the board's own reference, so a reader still sending the old text keeps
    // it alive. The version is read under the same lock and therefore matches the text.
    if (!cached_json_) cached_json_ = std::make_shared<const std::string>(StatusJsonOf(state_));
    if (version != nullptr) *version = state_.version;
    return cached_json_;
}

std::string Board::Metrics() const {
    // Asked before the lock is taken, so a slow store delays only this caller. The answer goes
    // into the copy alone: it raises no version and leaves the cached JSON as it is.
    const std::optional<std::uint64_t> waiting =
        providers_.records_waiting ? providers_.records_waiting() : std::nullopt;
    BoardState copy;
    {
        std::lock_guard lock(mutex_);
        copy = state_;
    }
    copy.records_waiting = waiting;
    return MetricsTextOf(copy);
}

bool Board::WaitForChange(std::uint64_t& seen, std::chrono::milliseconds timeout,
                          const std::atomic<bool>& stop) const {
    std::unique_lock lock(mutex_);
    // Compares versions instead of counting wake-ups, so a change made before the call is not
    // missed and several merge into one: with `seen` 3 and version 7 it returns at once with 7. A
    // set stop flag wins over a change and leaves `seen` unmoved.
    changed_.wait_for(lock, timeout, [&] { return stop || state_.version != seen; });
    if (stop || state_.version == seen) return false;
    seen = state_.version;
    return true;
}

void Board::Wake() const {
    // Taken so that a waiter between its look at the flag and its sleep cannot miss the call.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

Tile& Board::TileOf(const std::string& port) {
    // The size is a provisional index, right only until the sort. Adding "2" to "1" and "3" gives
    // it 2, then the sort puts it at 1 and moves "3" to 2, hence the renumbering of all tiles.
    // Ports compare as text, so "10" comes before "2". The returned reference holds only until
    // another port is added.
    auto [it, added] = tile_index_.try_emplace(port, state_.tiles.size());
    if (added) {
        Tile fresh;
        fresh.port = port;
        state_.tiles.push_back(std::move(fresh));
        std::sort(state_.tiles.begin(), state_.tiles.end(),
                  [](const Tile& a, const Tile& b) { return a.port < b.port; });
        for (std::size_t i = 0; i < state_.tiles.size(); ++i) tile_index_[state_.tiles[i].port] = i;
    }
    Tile& tile = state_.tiles[tile_index_[port]];
    tile.changed_ms = now_();
    return tile;
}

// Must follow the update under the same lock; otherwise a reader could cache JSON of the old state
// under the new version.
void Board::Changed() {
    ++state_.version;
    cached_json_.reset();
    changed_.notify_all();
}

void Board::RefreshShift(std::unique_lock<std::mutex>& lock) {
    if (providers_.shift_start) shift_begun_ms_ = providers_.shift_start(now_());
    std::optional<ShiftCounts> counts;
    if (providers_.shift_counts) {
        lock.unlock();
        counts = providers_.shift_counts();
        std::optional<std::uint64_t> waiting =
            providers_.records_waiting ? providers_.records_waiting() : std::nullopt;
        lock.lock();
        state_.records_waiting = waiting;
    }
    if (counts) {
        state_.shift = *counts;
        return;
    }
    // This run's own results, those of the shift only.
    std::int64_t since = state_.started_ms;
    if (providers_.shift_start) since = std::max(since, providers_.shift_start(now_()));
    std::vector<ShiftEntry> entries;
    for (const ShiftEntry& e : own_results_) {
        if (e.time_ms >= since) entries.push_back(e);
    }
    state_.shift = CountShift(std::move(entries), since);
}

}  // namespace ff::live
