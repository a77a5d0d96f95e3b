#pragma once

#include <atomic>
#include <compare>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "live/shift.h"

namespace ff::live {

// What a port's tile shows.
enum class TileState {
    Idle,
    Identifying,
    Writing,
    Confirming,
    Confirmed,     // written and seen back running the image's version
    Written,       // written; confirmation was not asked for
    Mismatch,      // written, but came back running another version
    NotConfirmed,  // written, but did not come back in time
    Failed,
    Refused,
    Stopped,
};
const char* TileStateName(TileState state);

// How a device's write ended.
enum class Result { Confirmed, Written, Mismatch, NotConfirmed, Failed, Refused, Stopped };
inline constexpr Result kResults[] = {Result::Confirmed, Result::Written, Result::Mismatch, Result::NotConfirmed,
                                      Result::Failed,    Result::Refused, Result::Stopped};
const char* ResultName(Result result);
TileState TileStateOf(Result result);

// The stage a device's session reached, as Outcome::stage names it.
inline constexpr const char* kStages[] = {"open", "identify", "check", "write", "confirm"};

// The labels of one series of devices worked on. Every value comes from a short list known
// before the first device, so that every series can be shown, at 0, from the start.
struct WriteLabels {
    std::string result;
    std::string stage;
    auto operator<=>(const WriteLabels&) const = default;
};
// Every label set of the written-devices series: each result at each stage.
std::vector<WriteLabels> KnownWriteLabels();

struct Tile {
    std::string port;
    TileState state = TileState::Idle;
    std::string serial;
    std::string firmware_before;
    std::string firmware_after;
    std::string image_version;
    std::optional<int> sector;
    int percent = 0;
    std::optional<double> seconds_left;
    std::string reason;  // in the device's own words
    std::string cause;   // of the outcome (device/outcome.h); empty until there is one
    std::optional<double> duration_s;
    std::int64_t changed_ms = 0;  // UTC
};

struct Outcome {
    Result result = Result::Failed;
    std::string stage;  // open, identify, check, write, confirm
    std::string reason;
    std::string firmware_after;  // empty when the device was not seen back
    double duration_s = 0;
    std::string cause = "unknown";  // a name from the list of causes; another counts as "unknown"
};

struct ResultLine {
    std::int64_t time_ms = 0;
    std::string port;
    std::string serial;
    Result result = Result::Failed;
    std::string stage;
    std::string reason;
    std::string firmware_before;
    std::string firmware_after;
    double duration_s = 0;
    std::string cause = "unknown";
};

struct ImageInfo {
    std::string version;
    std::string sha256;  // of the payload, lowercase hex
};

// Facts about the program that do not change while it runs.
struct StationFacts {
    std::string program_version;
    std::string language = "en";  // the page's texts: "en" or "ru"
    std::string station;
    std::string records;  // where records go, with any password masked; empty: not kept
};

// Where the board gets what the record store knows. Each may be empty; they are called without
// the board's lock held, from the thread that reports a result or asks for metrics.
struct Providers {
    // The shift's counts; nothing when they cannot be read (the board then counts its own).
    std::function<std::optional<ShiftCounts>()> shift_counts;
    // Records kept on the station and not yet forwarded; nothing when unknown.
    std::function<std::optional<std::uint64_t>()> records_waiting;
    // When the shift that a time (UTC milliseconds) falls in began; without it, a shift is
    // this run.
    std::function<std::int64_t(std::int64_t now_ms)> shift_start;
    // The results the store kept before this run, newest first; asked once, at the start.
    std::function<std::vector<ResultLine>()> recent_results;
};

// Write durations, counted into the buckets of a histogram.
struct DurationHistogram {
    static constexpr double kBounds[] = {5, 10, 20, 30, 45, 60, 90, 120, 180, 300, 600};
    std::uint64_t buckets[std::size(kBounds)] = {};  // each counts the durations <= its bound
    std::uint64_t count = 0;
    double sum = 0;
    void Add(double seconds);
};

// Everything the page, the status and the metrics show, at one moment.
struct BoardState {
    std::uint64_t version = 0;  // one more for every change
    StationFacts facts;
    std::optional<ImageInfo> image;
    std::vector<Tile> tiles;            // by port
    std::deque<ResultLine> results;     // newest first
    std::optional<ShiftCounts> shift;
    std::optional<std::uint64_t> records_waiting;
    std::int64_t started_ms = 0;
    std::optional<std::int64_t> last_result_ms;
    // Devices worked on, by labels; every known label set from the start.
    std::map<WriteLabels, std::uint64_t> writes;
    // Devices worked on, by the cause of their outcome; every cause from the start.
    std::map<std::string, std::uint64_t> causes;
    DurationHistogram durations;
    int DevicesWriting() const;
};

// The state of the station's ports, fed by plain calls from any thread. Readers take a
// consistent copy; waiters learn of each change at once. Every call holds the lock only to
// update a few fields, so a reader, however slow, never holds up a device.
class Board {
public:
    static constexpr std::size_t kResultsKept = 20;
    using Now = std::function<std::int64_t()>;  // UTC milliseconds

    explicit Board(StationFacts facts, Providers providers = {}, Now now = nullptr);

    void SetImage(ImageInfo image);
    void Identifying(const std::string& port, const std::string& serial);
    void Identified(const std::string& port, const std::string& serial, const std::string& firmware_before);
    void Writing(const std::string& port, std::optional<int> sector, int percent,
                 std::optional<double> seconds_left);
    void Confirming(const std::string& port);
    void Finished(const std::string& port, const Outcome& outcome);
    void Unplugged(const std::string& port);
    // Called now and then: once a new shift has begun, its counts start, device or none.
    void Tick();

    BoardState State() const;
    // The state as JSON (see docs/cli.md), made once per change and shared by every reader.
    std::shared_ptr<const std::string> StatusJson(std::uint64_t* version = nullptr) const;
    // The state in the Prometheus text format; asks the providers for what may have changed.
    std::string Metrics() const;

    // Waits up to `timeout` for a change after `seen`; true, with `seen` moved on, when there
    // was one. Ends early, false, once `stop` is set and Wake() called.
    bool WaitForChange(std::uint64_t& seen, std::chrono::milliseconds timeout,
                       const std::atomic<bool>& stop) const;
    // Makes every waiter look at its stop flag.
    void Wake() const;

private:
    Tile& TileOf(const std::string& port);  // lock held
    void Changed();                         // lock held
    void RefreshShift(std::unique_lock<std::mutex>& lock);

    Providers providers_;
    Now now_;
    mutable std::mutex mutex_;  // guards state_, tile_index_, own_results_, cached_json_
    mutable std::condition_variable changed_;
    BoardState state_;
    std::map<std::string, std::size_t> tile_index_;
    std::vector<ShiftEntry> own_results_;  // the shift as this run saw it, for want of a store
    std::int64_t shift_begun_ms_ = 0;      // the start of the shift the counts are of
    mutable std::shared_ptr<const std::string> cached_json_;
};

}  // namespace ff::live
