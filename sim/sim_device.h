#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flash/sector_maps.h"
#include "link/driver.h"
#include "link/frames.h"

namespace ff::sim {

// A part identification that is no LPC17xx part, so the 28-sector map is chosen.
inline constexpr std::uint32_t kDefaultPartId = 0x2801F010;
// Fault selector value that stands for the plain-text loader start request.
inline constexpr int kLoaderStartCommand = -1;

struct Fault {
    enum class Action {
        NoAnswer,      // no reply at all
        ShortReply,    // reply cut to `length` bytes (default: 10, or 13 for flash replies)
        LongReply,     // reply followed by `length` extra bytes (default 6)
        WrongSector,   // echoes sector + 1
        WrongAddress,  // echoes address + 512
        Status,        // answers `status` and does nothing
        NoPayload,     // information reply that claims no payload
        SendFails,     // the host's write of the request fails
        Unplug,        // the device is unplugged instead of answering
        Delay,         // the reply comes `delay_ms` later than usual
    };

    // Which requests: all that match the given fields. From the `nth` match on, `times` of them.
    std::optional<int> command;
    std::optional<std::uint16_t> sector;
    std::optional<std::uint32_t> address;
    int nth = 1;
    int times = 1;
    Action action = Action::NoAnswer;
    std::uint16_t status = 0;
    std::uint32_t delay_ms = 0;
    std::optional<std::uint32_t> length;

    // Run-time counters.
    int seen = 0;
    int applied = 0;
};

struct Timing {
    std::uint32_t reply_delay_ms = 0;  // every reply
    std::uint32_t erase_ms = 0;        // added to an erase reply
    std::uint32_t write_block_ms = 0;  // added to a block write reply
};

// What a written device runs once it comes back (its next plug-in after a write).
struct AfterWrite {
    enum class Firmware {
        Image,  // the version text at the start of the written application area, else "Unknown"
        Text,   // `text`
        None,   // no application firmware answers
    };
    Firmware firmware = Firmware::Image;
    std::string text;
    // Restarts by itself this long after the host closes it following a write; none: it stays
    // until it is unplugged and plugged again.
    std::optional<std::uint32_t> restart_ms;
};

struct DeviceConfig {
    std::string description = "Mileframe";
    std::string serial = "1000001";
    std::string port;  // USB port path; empty: the bus gives it the next free port
    // The application firmware's version text; none: the firmware does not answer.
    std::optional<std::string> firmware_version = "PRMA-10.65;";
    std::string loader_version = "BOOT-1.4";
    std::uint32_t part_id = kDefaultPartId;
    // Answer to the loader start text; none: no answer.
    std::optional<std::string> loader_start_reply = "STARTED";
    // A device in loader mode answers the firmware version request with "Unknown".
    bool loader_mode = false;
    bool self_test_ok = true;
    std::set<int> protected_sectors;
    bool blocked = false;
    bool plugged = true;
    DriverStatus open_error = DriverStatus::Ok;
    int description_failures = 0;  // reading the description fails this many times first
    Timing timing;
    AfterWrite after_write;
    std::vector<Fault> faults;
};

struct TranscriptEntry {
    std::uint32_t tick;  // milliseconds
    char direction;  // '>' host to device, '<' device to host, '!' an event
    std::vector<std::uint8_t> bytes;
    std::string note;
};

// One device: its identity, its flash memory and how it answers requests. Not thread-safe on its
// own; the bus that holds it serialises every call.
class Device {
public:
    explicit Device(DeviceConfig config);

    const DeviceConfig& config() const { return config_; }
    DeviceConfig& config() { return config_; }
    const JobGeometry& geometry() const { return geometry_; }
    // The whole flash memory as read out, erased bytes 0xFF.
    std::vector<std::uint8_t> flash() const;
    // Every exchange and event, in order; kept unless turned off (a device of a long session
    // would otherwise hold every request it was sent).
    const std::vector<TranscriptEntry>& transcript() const { return transcript_; }
    void KeepTranscript(bool keep);
    // Requests received, in order (frames and loader start texts), as the transcript holds them.
    std::vector<std::vector<std::uint8_t>> Requests() const;

    // Times (`now_us`) are microseconds on the bus's clock: a device answers when its delay has
    // passed since the request was in, not at a whole millisecond.

    // Host bytes arrive. Returns false when the write is to fail (a SendFails fault).
    bool Receive(std::span<const std::uint8_t> bytes, std::uint64_t now_us);
    // Reply bytes ready to be read at `now_us`.
    std::uint32_t Queued(std::uint64_t now_us) const;
    // When the reply bytes held back are ready; nothing when none are held.
    std::optional<std::uint64_t> ReadyAt() const;
    std::uint32_t Take(std::span<std::uint8_t> buffer, std::uint64_t now_us);
    void Purge(std::uint32_t mask);

    // Set when a fault unplugged the device; the bus acts on it.
    bool TakeUnplugRequest();
    // Called by the bus on a plug: a started loader takes over, or the firmware just written.
    void OnPlugged(std::uint64_t now_us);
    // Whether a block was written since the device was last plugged in.
    bool WrittenSincePlugged() const { return written_; }
    // How many loader start requests the device has answered as started, over its life.
    std::uint32_t LoaderStarts() const { return loader_starts_; }
    void Note(std::uint64_t now_us, std::string text);
    bool TakeDescriptionFailure();

private:
    struct Reply {
        std::vector<std::uint8_t> bytes;
        std::uint32_t delay_ms = 0;
    };

    void HandleRequest(std::vector<std::uint8_t> request, std::uint64_t now_us);
    void Record(TranscriptEntry entry);
    std::string WrittenVersionText() const;
    std::uint8_t FlashByteAt(std::size_t address) const;
    std::optional<Reply> Respond(const std::vector<std::uint8_t>& request, const TPacketHeader& h);
    std::optional<Reply> RespondFlash(const std::vector<std::uint8_t>& request,
                                      const TPacketHeader& h, bool is_write);
    Fault* MatchFault(int command, std::uint16_t sector, std::uint32_t address, bool count);
    void ApplyFault(Fault& fault, std::optional<Reply>& reply, bool flash_reply);

    DeviceConfig config_;
    JobGeometry geometry_;
    // A sector's bytes, held only once a block was written into it: an erased sector takes no
    // memory, so a bus of a hundred devices starts at once and holds what was written alone.
    std::vector<std::vector<std::uint8_t>> sectors_;
    std::vector<std::uint8_t> incoming_;
    std::vector<std::uint8_t> outgoing_;
    std::uint64_t ready_at_us_ = 0;
    bool loader_started_ = false;
    std::uint32_t loader_starts_ = 0;
    bool written_ = false;
    bool unplug_requested_ = false;
    bool keep_transcript_ = true;
    std::vector<TranscriptEntry> transcript_;
};

// Builds a reply frame with a correct checksum.
std::vector<std::uint8_t> MakeReply(std::uint16_t status, std::uint16_t sector,
                                    std::uint32_t address, std::span<const std::uint8_t> payload);

}  // namespace ff::sim
