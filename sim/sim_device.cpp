/*
 * Plays one device at the far end of the link. Host bytes enter through Receive, are gathered into
 * whole requests, answered by HandleRequest and queued as reply bytes that Take hands out once
 * their delay has passed. Configured faults can fail the send, replace the normal handling or
 * alter the finished reply. Erase and write requests change flash contents held sector by sector.
 * A loader start or a write only raises a flag, and what the device runs changes at the next
 * OnPlugged. The caller passes in the time, as nothing here reads a clock.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <utility>

#include "link/checksum.h"

namespace ff::sim {
namespace {

constexpr std::uint16_t kStatusBadSector = 0x84;
constexpr std::uint16_t kStatusBadBlock = 0x85;
constexpr std::uint16_t kStatusSelfTestFailed = 0x81;

// A transcript counts whole milliseconds; wrapping with the bus's tick count is harmless there.
std::uint32_t TranscriptTick(std::uint64_t now_us) { return static_cast<std::uint32_t>(now_us / 1000); }

// Erase and write each have two command codes, and the device treats both codes of a pair alike.
bool IsErase(std::uint16_t code) { return code == cmdEraseA || code == cmdEraseB; }
bool IsWrite(std::uint16_t code) { return code == cmdWriteA || code == cmdWriteB; }

// The closing zero is part of the payload: "BOOT-1.4" has 8 characters and is sent as 9 bytes.
std::vector<std::uint8_t> TextPayload(const std::string& text) {
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

// Loader start requests are told apart from frames by their first bytes.
bool StartsLoaderText(std::span<const std::uint8_t> bytes) {
    // Compares over the shorter of the two lengths, so the first few bytes of the text already
    // match, and so does the text followed by further bytes. Receive relies on this to wait for
    // the rest. Nothing at all is no match.
    const std::size_t n = std::min(bytes.size(), kLoaderStartText.size());
    return n > 0 && std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                               kLoaderStartText.begin());
}

// The checksum field at offset 12 is left out of the sum, so a frame can be summed whether or not
// the field is filled in.
std::uint16_t FrameChecksum(std::span<const std::uint8_t> frame, std::size_t length) {
    return Checksum16ExcludingField(frame.data(), static_cast<std::uint16_t>(length), 12);
}

// Must follow any change to a finished frame. The sum is stored low byte first: 0x1234 becomes
// 0x34 at offset 12 and 0x12 at offset 13.
void Reseal(std::vector<std::uint8_t>& frame) {
    const std::uint16_t sum = FrameChecksum(frame, frame.size());
    frame[12] = static_cast<std::uint8_t>(sum);
    frame[13] = static_cast<std::uint8_t>(sum >> 8);
}

// The part identification is set after Parse, so the configured one counts whatever Parse leaves
// in that field.
JobGeometry GeometryOf(const DeviceConfig& config) {
    TFirmwareVersion loader;
    loader.Parse(config.loader_version);
    loader.PartId = config.part_id;
    return SelectSectorMap(loader);
}

}  // namespace

// A reply is framed like a request, with the status passed where a request has its command code.
// The buffer is made for the full frame first, then cut to the length FormRequest returns.
std::vector<std::uint8_t> MakeReply(std::uint16_t status, std::uint16_t sector,
                                    std::uint32_t address, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame(kHeaderSize + payload.size());
    frame.resize(FormRequest(frame, status, sector, address, payload));  // empty: cannot be framed
    return frame;
}

// Members are initialised in the order they are declared, and this depends on it: the geometry is
// worked out from the stored configuration, and the sector list takes its size from the geometry.
Device::Device(DeviceConfig config)
    : config_(std::move(config)), geometry_(GeometryOf(config_)), sectors_(geometry_.map.size()) {}

std::vector<std::uint8_t> Device::flash() const {
    // The end of the last map entry gives the size of the whole memory, so the map must be in
    // address order and not empty. Sectors without stored bytes copy nothing and stay 0xFF.
    const SectorInfo& last = geometry_.map.back();
    std::vector<std::uint8_t> bytes(last.start + last.size, 0xFF);
    for (std::size_t n = 0; n < sectors_.size(); ++n) {
        std::copy(sectors_[n].begin(), sectors_[n].end(), bytes.begin() + geometry_.map[n].start);
    }
    return bytes;
}

std::uint8_t Device::FlashByteAt(std::size_t address) const {
    // Finds the first sector that starts beyond the address; the one before it is the candidate.
    // With starts 0 and 0x1000, address 0x1000 finds the end of the map, so n is 1 and the offset
    // 0.
    const auto after = std::upper_bound(geometry_.map.begin(), geometry_.map.end(), address,
                                        [](std::size_t a, const SectorInfo& s) { return a < s.start; });
    if (after == geometry_.map.begin()) return 0xFF;
    const auto n = static_cast<std::size_t>(after - geometry_.map.begin()) - 1;
    const std::size_t offset = address - geometry_.map[n].start;
    // An erased sector holds no bytes, so every offset falls outside it and reads as 0xFF, as does
    // an address past the sector's end.
    return offset < sectors_[n].size() ? sectors_[n][offset] : std::uint8_t{0xFF};
}

std::vector<std::vector<std::uint8_t>> Device::Requests() const {
    std::vector<std::vector<std::uint8_t>> requests;
    for (const TranscriptEntry& e : transcript_) {
        if (e.direction == '>') requests.push_back(e.bytes);
    }
    return requests;
}

void Device::Note(std::uint64_t now_us, std::string text) {
    Record({TranscriptTick(now_us), '!', {}, std::move(text)});
}

void Device::KeepTranscript(bool keep) {
    keep_transcript_ = keep;
    if (!keep) transcript_ = {};
}

void Device::Record(TranscriptEntry entry) {
    if (keep_transcript_) transcript_.push_back(std::move(entry));
}

// Counts the configured number itself down: with 2, the first two calls return true and later ones
// false.
bool Device::TakeDescriptionFailure() {
    if (config_.description_failures <= 0) return false;
    --config_.description_failures;
    return true;
}

// Reading the flag clears it, so one fault leads to one unplug.
bool Device::TakeUnplugRequest() { return std::exchange(unplug_requested_, false); }

// Half-received requests and unread replies do not survive a plug. The written flag is handled
// after the loader flag, so when both are set the device comes back running its firmware and not
// the loader. Both flags are cleared, so a further replug without new requests leaves the mode as
// it is.
void Device::OnPlugged(std::uint64_t now_us) {
    incoming_.clear();
    outgoing_.clear();
    if (std::exchange(loader_started_, false)) config_.loader_mode = true;
    if (std::exchange(written_, false)) {
        config_.loader_mode = false;
        switch (config_.after_write.firmware) {
            case AfterWrite::Firmware::Image: config_.firmware_version = WrittenVersionText(); break;
            case AfterWrite::Firmware::Text: config_.firmware_version = config_.after_write.text; break;
            case AfterWrite::Firmware::None: config_.firmware_version.reset(); break;
        }
    }
    Note(now_us, config_.loader_mode ? "plugged in (loader mode)" : "plugged in");
}

std::string Device::WrittenVersionText() const {
    // The simulated firmware keeps its version text, zero-terminated, at the start of the
    // application area, as the demo image does.
    std::string text;
    // An erased area reads as 0xFF and has no terminating zero, so the 64 character bound is what
    // ends the loop there. Parse then decides whether the characters are a version at all.
    for (std::size_t address = geometry_.BaseAddress(); text.size() < 64; ++address) {
        const std::uint8_t byte = FlashByteAt(address);
        if (byte == 0) break;
        text += static_cast<char>(byte);
    }
    TFirmwareVersion version;
    return version.Parse(text) ? text : "Unknown";
}

// Unset selector fields match any request. Send faults are looked up by Receive and all others by
// HandleRequest, so a fault's count does not rise twice for one request. The pointer leads into
// the configuration's fault list and is valid only until that list changes.
Fault* Device::MatchFault(int command, std::uint16_t sector, std::uint32_t address,
                          bool send_faults) {
    Fault* chosen = nullptr;
    for (Fault& f : config_.faults) {
        if ((f.action == Fault::Action::SendFails) != send_faults) continue;
        if ((f.command && *f.command != command) || (f.sector && *f.sector != sector) ||
            (f.address && *f.address != address)) {
            continue;
        }
        // Each matching fault is counted, even when one earlier in the list was already chosen.
        // With nth 2 and times 2, and no other fault in the way, the first match passes, the
        // second and third are hit and the fourth passes again.
        ++f.seen;
        if (chosen == nullptr && f.seen >= f.nth && f.applied < f.times) {
            ++f.applied;
            chosen = &f;
        }
    }
    return chosen;
}

bool Device::Receive(std::span<const std::uint8_t> bytes, std::uint64_t now_us) {
    if (incoming_.empty()) {
        // A send failure is decided on the first piece of a request, which holds its header.
        Fault* fault = nullptr;
        if (StartsLoaderText(bytes)) {
            fault = MatchFault(kLoaderStartCommand, 0, 0, true);
        } else if (bytes.size() >= kHeaderSize) {
            const TPacketHeader h = ReadHeader(bytes.data());
            fault = MatchFault(h.Code, h.Sector, h.Address, true);
        }
        if (fault != nullptr) {
            Note(now_us, "send fails (fault)");
            return false;
        }
    }
    // Bytes may arrive in pieces or several requests at once. The loop handles each complete
    // request in order and leaves an unfinished one for the next call.
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    while (!incoming_.empty()) {
        std::size_t length = 0;
        if (StartsLoaderText(incoming_)) {
            if (incoming_.size() < kLoaderStartText.size()) return true;
            length = kLoaderStartText.size();
        } else {
            if (incoming_.size() < kHeaderSize) return true;
            const TPacketHeader h = ReadHeader(incoming_.data());
            // A frame length below the header size would let a pass remove too little, or with 0
            // nothing, and the loop would not end. Without a usable length the next frame's start
            // is unknown, so all held bytes go.
            if (h.HeaderLength != kHeaderSize || h.Length < kHeaderSize) {
                Record({TranscriptTick(now_us), '>', incoming_, "garbage, dropped"});
                incoming_.clear();
                return true;
            }
            if (incoming_.size() < h.Length) return true;
            length = h.Length;
        }
        std::vector<std::uint8_t> request(incoming_.begin(),
                                          incoming_.begin() + static_cast<std::ptrdiff_t>(length));
        incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(length));
        HandleRequest(std::move(request), now_us);
    }
    return true;
}

void Device::HandleRequest(std::vector<std::uint8_t> request, std::uint64_t now_us) {
    std::optional<Reply> reply;
    Fault* fault = nullptr;
    bool flash_reply = false;
    if (StartsLoaderText(request)) {
        Record({TranscriptTick(now_us), '>', request, "loader start"});
        fault = MatchFault(kLoaderStartCommand, 0, 0, false);
        if (config_.loader_start_reply) {
            const std::string& text = *config_.loader_start_reply;
            reply = Reply{{text.begin(), text.end()}, config_.timing.reply_delay_ms};
            // A configured answer that does not begin with STARTED is still sent, but the device
            // then stays in its present mode at the next plug.
            if (text.rfind("STARTED", 0) == 0) {
                loader_started_ = true;
                ++loader_starts_;
            }
        }
    } else {
        const TPacketHeader h = ReadHeader(request.data());
        Record({TranscriptTick(now_us), '>', request, {}});
        // This comes before the fault lookup, so a damaged frame does not use up a fault's count.
        // Receive has cut the request to h.Length, so the sum stays inside it.
        if (FrameChecksum(request, h.Length) != h.Checksum) {
            Note(now_us, "bad request checksum, ignored");
            return;
        }
        fault = MatchFault(h.Code, h.Sector, h.Address, false);
        flash_reply = IsErase(h.Code) || IsWrite(h.Code);
        if (fault != nullptr && fault->action == Fault::Action::Status) {
            reply = Reply{MakeReply(fault->status, h.Sector, h.Address, {}),
                          config_.timing.reply_delay_ms};  // refused: nothing is done
        } else if (fault != nullptr && fault->action == Fault::Action::Unplug) {
            unplug_requested_ = true;
            Note(now_us, "unplugged (fault)");
            return;
        } else {
            // Faults on the reply alone still let the request take effect: an erase with a
            // NoAnswer fault clears the sector, and only the answer is dropped below.
            reply = Respond(request, h);
        }
        if (fault != nullptr && fault->action == Fault::Action::NoPayload && reply) {
            reply->bytes = MakeReply(stOk, h.Sector, h.Address, {});
        }
    }
    if (fault != nullptr) ApplyFault(*fault, reply, flash_reply);
    if (!reply) {
        Note(now_us, "no answer");
        return;
    }
    outgoing_.insert(outgoing_.end(), reply->bytes.begin(), reply->bytes.end());
    // Widened before multiplying, as 32 bits would overflow from 4,294,968 ms on. A request at
    // 2,000,000 us with a delay of 20 ms is ready at 2,020,000 us, and the transcript shows tick
    // 2020, the time of the answer. All bytes queued share this one time.
    ready_at_us_ = now_us + std::uint64_t{reply->delay_ms} * 1000;
    Record({TranscriptTick(ready_at_us_), '<', reply->bytes, {}});
}

void Device::ApplyFault(Fault& fault, std::optional<Reply>& reply, bool flash_reply) {
    using A = Fault::Action;
    if (fault.action == A::NoAnswer) reply.reset();
    if (!reply) return;
    auto& bytes = reply->bytes;
    switch (fault.action) {
        case A::ShortReply:
            // The minimum keeps a reply that is already shorter from being padded with zeros.
            bytes.resize(std::min<std::size_t>(bytes.size(), fault.length.value_or(flash_reply ? 13 : 10)));
            break;
        case A::LongReply:
            bytes.resize(bytes.size() + fault.length.value_or(6), 0xEE);
            break;
        case A::WrongSector:
        case A::WrongAddress:
            if (bytes.size() >= kHeaderSize) {
                TPacketHeader h = ReadHeader(bytes.data());
                if (fault.action == A::WrongSector) ++h.Sector;
                if (fault.action == A::WrongAddress) h.Address += 512;
                WriteHeader(bytes.data(), h);
                // Sealed again so that the checksum holds and the echoed field is the only thing
                // wrong. Replies shorter than a header, such as the loader's text, are left alone.
                Reseal(bytes);
            }
            break;
        case A::Delay:
            reply->delay_ms += fault.delay_ms;
            break;
        default:
            break;
    }
}

std::optional<Device::Reply> Device::Respond(const std::vector<std::uint8_t>& request,
                                             const TPacketHeader& h) {
    const std::uint32_t delay = config_.timing.reply_delay_ms;
    auto info = [&](std::vector<std::uint8_t> payload) {
        return Reply{MakeReply(stOk, h.Sector, h.Address, payload), delay};
    };
    switch (h.Code) {
        case cmdFirmwareVersion:
            // Checked before the missing firmware, so a device in loader mode answers even when it
            // has no application firmware.
            if (config_.loader_mode) return info(TextPayload("Unknown"));
            if (!config_.firmware_version) return std::nullopt;
            return info(TextPayload(*config_.firmware_version));
        case cmdLoaderVersion:
            return info(TextPayload(config_.loader_version));
        case cmdPartId: {
            std::vector<std::uint8_t> id(4);
            // Lowest byte first: 0x2801F010 is sent as 10 F0 01 28.
            for (int i = 0; i < 4; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(config_.part_id >> (8 * i));
            return info(id);
        }
        case cmdSelfTest:
            return Reply{MakeReply(config_.self_test_ok ? std::uint16_t{stOk} : kStatusSelfTestFailed, h.Sector,
                                   h.Address, {}),
                         delay};
        default:
            if (IsErase(h.Code)) return RespondFlash(request, h, false);
            if (IsWrite(h.Code)) return RespondFlash(request, h, true);
            return std::nullopt;
    }
}

std::optional<Device::Reply> Device::RespondFlash(const std::vector<std::uint8_t>& request,
                                                  const TPacketHeader& h, bool is_write) {
    // The extra time applies to refusals too: with a reply delay of 5 and an erase time of 400,
    // even a protected sector answers after 405 ms.
    const std::uint32_t delay = config_.timing.reply_delay_ms +
                                (is_write ? config_.timing.write_block_ms : config_.timing.erase_ms);
    auto status_reply = [&](std::uint16_t status) {
        return Reply{MakeReply(status, h.Sector, h.Address, {}), delay};
    };
    if (config_.blocked) return status_reply(stDeviceBlocked);
    // Has to precede the map and sector lookups below, which index by this number unchecked.
    if (h.Sector >= geometry_.map.size()) return status_reply(kStatusBadSector);
    if (config_.protected_sectors.contains(h.Sector)) return status_reply(stSectorProtected);
    const SectorInfo& sector = geometry_.map[h.Sector];
    if (!is_write) {
        // Assigning a new vector lets go of the old one's memory, which clear() would keep. Empty
        // means erased for all readers of the sector.
        sectors_[h.Sector] = std::vector<std::uint8_t>();
        return status_reply(stOk);
    }
    // A block must start on a block boundary counted from the sector's start and end within the
    // same sector, so the last place allowed is one block before the sector's end.
    const bool block_inside = h.Address >= sector.start &&
                              h.Address + kBlockSize <= sector.start + sector.size &&
                              (h.Address - sector.start) % kBlockSize == 0;
    if (h.Length != kBlockFrameSize || !block_inside) return status_reply(kStatusBadBlock);
    // Programming flash only clears bits: a block written over unerased flash shows it.
    std::vector<std::uint8_t>& bytes = sectors_[h.Sector];
    if (bytes.empty()) bytes.assign(sector.size, 0xFF);
    const std::size_t offset = h.Address - sector.start;
    // Writing 0xF0 over a stored 0x3C leaves 0x30, while over an erased 0xFF it leaves 0xF0.
    for (std::size_t i = 0; i < kBlockSize; ++i) bytes[offset + i] &= request[kHeaderSize + i];
    // One accepted block is enough to change the firmware at the next plug; refused writes return
    // earlier and do not count.
    written_ = true;
    return status_reply(stOk);
}

std::uint32_t Device::Queued(std::uint64_t now_us) const {
    // A reply becomes visible all at once, from the exact microsecond it is due.
    if (outgoing_.empty() || now_us < ready_at_us_) return 0;
    return static_cast<std::uint32_t>(outgoing_.size());
}

std::optional<std::uint64_t> Device::ReadyAt() const {
    if (outgoing_.empty()) return std::nullopt;
    return ready_at_us_;
}

// Takes nothing before the reply is due. Bytes that do not fit stay queued: 7 bytes read through a
// buffer of 4 come as 4 and then 3.
std::uint32_t Device::Take(std::span<std::uint8_t> buffer, std::uint64_t now_us) {
    const std::size_t n = std::min<std::size_t>(buffer.size(), Queued(now_us));
    std::copy_n(outgoing_.begin(), n, buffer.begin());
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<std::uint32_t>(n);
}

void Device::Purge(std::uint32_t mask) {
    if (mask & kPurgeRx) outgoing_.clear();
    // A request cut short by a failed send is forgotten, as the loader's frame time-out would.
    if (mask & kPurgeTx) incoming_.clear();
}

}  // namespace ff::sim
