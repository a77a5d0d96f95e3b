#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "device/session.h"
#include "link/clock.h"
#include "live/board.h"
#include "live/server.h"
#include "records/attempt.h"

namespace ff::cli {

struct RecordContext;

// The live page of a flash run (--serve): the flash command's device events, as it has them,
// turned into the board's calls, and the server that shows the board.
class LiveView {
public:
    // Starts serving at `where` ("[ADDR:]PORT"); nothing, with the reason, when it cannot.
    // `records` may be null; the server stops when `cancel` is cancelled or the view goes.
    static std::unique_ptr<LiveView> Start(const std::string& where, RecordContext* records, CancelToken& cancel,
                                           std::string& error);
    ~LiveView();

    std::string Url() const;

    void ImageChosen(const records::ImageFacts& image);
    void DeviceStarted(const DeviceTag& tag);
    // The session's identification, before the write: the firmware the device ran.
    void Identified(const DeviceTag& tag, const FoundDevice& found);
    void WorkerLine(const DeviceTag& tag, const ff::WorkerLine& line);
    void Progress(const DeviceTag& tag, int percent);
    // The session moved on to a stage; the board shows the confirmation's.
    void Stage(const DeviceTag& tag, SessionStage stage);
    void Finished(const DeviceTag& tag, const SessionOutcome& outcome);
    // The ports a discovery pass found; a settled tile whose device is gone turns idle.
    void PortsPresent(const std::set<std::string>& ports);

    const live::Board& board() const { return *board_; }

private:
    struct PortWrite {
        std::uint32_t started_ms = 0;
        std::optional<int> sector;
        int percent = 0;
        bool writing = false;
    };

    LiveView() = default;
    static std::string PortOf(const DeviceTag& tag) { return tag.port.empty() ? tag.serial : tag.port; }

    std::unique_ptr<live::Board> board_;
    std::unique_ptr<live::Server> server_;
    std::string address_;
    std::mutex mutex_;  // guards writes_
    std::map<std::string, PortWrite> writes_;
};

// Starts the live page of a flash run. False, with the reason printed and `code` set, when it
// cannot be served.
bool StartLiveView(Console& console, const std::string& where, RecordContext& records, CancelToken& cancel,
                   std::unique_ptr<LiveView>& live, int& code);

// The page's language: the one of the catalogue the program's own messages come from.
std::string PageLanguage();

}  // namespace ff::cli
