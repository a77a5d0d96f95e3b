#include "drivers/ftdi/ftdi_driver.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "drivers/ftdi/answer_time.h"
#include "drivers/ftdi/rx_buffer.h"

namespace ff {
namespace {

constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr std::array<std::uint16_t, 5> kFtdiProducts = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};

// The bulk IN transfer kept pending asks for this much; a multiple of both packet sizes (64 and
// 512). The chip ends it with a short packet at every latency tick, so it never waits long.
constexpr int kReadChunk = 4096;
// The vendor request that purges the chip's buffers, and its values (libftdi's SIO_TCIFLUSH and
// SIO_TCOFLUSH: the buffer towards the host, and the one towards the serial line).
constexpr std::uint8_t kResetRequest = 0x00;
constexpr std::uint16_t kPurgeTowardsHost = 2;
constexpr std::uint16_t kPurgeTowardsLine = 1;
// How long a close waits for the bridge's transfers to be cancelled and reported.
constexpr auto kCloseWaitsAtMost = std::chrono::seconds(2);

// The latency timer to set: the chip holds back a short answer until it runs out, and every
// block write waits for a 14-byte answer, so the chip's default of 16 ms would more than double
// a write's time.
int LatencyFromEnvironment() {
    if (const char* text = ReadProgramVariable(ProgramVariable::FtdiLatencyMs); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 1 && value <= 255) return static_cast<int>(value);
    }
    return kFtdiLatencyMs;
}

// A line speed from the environment; none when unset. A value that is no baud rate is refused
// by the open, like a bad `ftdi:BAUD`.
std::optional<int> BaudFromEnvironment() {
    const char* text = ReadProgramVariable(ProgramVariable::FtdiBaud);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 12'000'000) return -1;
    return static_cast<int>(value);
}

// How long a port that fails transfers with an I/O or pipe error may take before the host
// reports it unplugged, and how often to ask meanwhile.
constexpr auto kUnplugSettleTime = std::chrono::milliseconds(250);
constexpr auto kUnplugProbeEvery = std::chrono::milliseconds(10);

// One libusb context for listing devices, made on first use. A machine without any USB bus
// cannot make one; it simply has no devices.
libusb_context* EnumerationContext() {
    static libusb_context* context = [] {
        libusb_context* c = nullptr;
        return libusb_init(&c) == LIBUSB_SUCCESS ? c : nullptr;
    }();
    return context;
}

// One thread handles libusb's events (the completions of every bridge's transfers) for as long as
// any bridge is open.
class EventThread {
public:
    static void Acquire() {
        std::lock_guard lock(mutex_);
        if (users_++ > 0) return;
        stop_ = false;
        thread_ = std::thread([] {
            libusb_context* usb = EnumerationContext();
            while (!stop_) {
                timeval tv{0, 200'000};
                libusb_handle_events_timeout_completed(usb, &tv, nullptr);
            }
        });
    }
    static void Release() {
        // The lock is held over the join, so that a new user never meets a thread still stopping.
        std::lock_guard lock(mutex_);
        if (--users_ > 0) return;
        stop_ = true;
        libusb_interrupt_event_handler(EnumerationContext());
        thread_.join();
    }

private:
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline std::thread thread_;
    static inline std::atomic<bool> stop_{false};
};

// The libusb error a finished transfer's status stands for.
int ErrorOf(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_INTERRUPTED;
        default: return LIBUSB_ERROR_IO;
    }
}

int StringDescriptor(libusb_device_handle* h, std::uint8_t index, std::string& text) {
    text.clear();
    if (index == 0) return LIBUSB_SUCCESS;
    unsigned char bytes[128] = {};
    const int n = libusb_get_string_descriptor_ascii(h, index, bytes, sizeof bytes);
    if (n < 0) return n;
    text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    return LIBUSB_SUCCESS;
}

// "BUS-PORT.PORT...", as the kernel names USB devices in sysfs.
std::string PortPathOf(libusb_device* device) {
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::string path = std::to_string(libusb_get_bus_number(device));
    if (depth <= 0) return path + "-0";
    for (int i = 0; i < depth; ++i) {
        path.push_back(i == 0 ? '-' : '.');
        path.append(std::to_string(ports[static_cast<std::size_t>(i)]));
    }
    return path;
}

}  // namespace

struct FtdiDriver::Listed {
    libusb_device* device = nullptr;  // holds a reference
    std::string port_path;
    explicit Listed(libusb_device* d) : device(libusb_ref_device(d)), port_path(PortPathOf(d)) {}
    ~Listed() { libusb_unref_device(device); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
};

// An open bridge. One bulk IN transfer is always pending on it; the event thread's callbacks
// put what it brings into the host-side queue `rx`, so that "bytes waiting" is a count and a
// wait for bytes sleeps on `changed`. Send pieces and the purges' control transfers are handed
// to the bus and finish in callbacks too; a failure among them is told by the next call.
struct FtdiDriver::Open {
    // Held for every call of the link on this bridge and for the close, so that a close never
    // frees libusb's handle under another thread's call; guards the fields up to `state`.
    std::mutex io;
    ftdi_context* ftdi = nullptr;
    int read_timeout_ms = 500;
    int write_timeout_ms = 500;
    std::uint8_t product_index = 0;
    std::uint8_t serial_index = 0;
    int baud_rate = 0;  // as the chip was set on open; 0: not known
    bool events = false;  // this bridge counts among the event thread's users

    // Shared with the callbacks.
    std::mutex state;
    std::condition_variable changed;  // bytes came, a transfer finished, the device went
    RxBuffer rx;
    libusb_transfer* in = nullptr;
    bool in_pending = false;
    int in_failure = 0;   // the IN transfer failed with this (not resubmitted)
    int out_failure = 0;  // a send piece or a purge failed with this
    int out_empty_waiters = 0;  // plain writes waiting for their piece to be out
    bool gone = false;    // the device was unplugged
    bool closing = false;
    std::set<libusb_transfer*> out;       // send pieces handed to the bus
    std::set<libusb_transfer*> purges;    // the chip's purges under way
    int towards_line_purges = 0;          // of them, of the buffer towards the serial line
    int towards_host_purges = 0;          // and of the one towards the host
    // By when every byte the chip took from the host has left on the serial line, as far as it
    // can be known: unknown after the open and after a piece failed or was cancelled (part of it
    // may be in the chip), now once the buffer was purged.
    std::optional<std::chrono::steady_clock::time_point> towards_line_empty_by;

    // The read held until the answer is due (see ExpectAnswer and AnswerTime): while a send is
    // under way the IN transfer is not started again, and it is asked for once the answer should
    // be in the chip.
    std::unordered_map<std::uint32_t, AnswerTime> answer_after;  // by kind
    std::uint32_t kind = 0;
    bool awaiting = false;  // the current send's answer has not come yet
    bool holding = false;   // the IN transfer waits for ask_at
    bool asked = false;     // it was started again at asked_at, for the held answer
    bool asked_too_early = false;   // and came back empty
    // and brought the answer's first bytes: at once, or only after half a latency tick
    std::optional<AskOutcome> answered_as;
    int answer_pieces = 0;          // completions that brought bytes of the answer since
    std::optional<std::chrono::steady_clock::time_point> last_piece_at;
    std::optional<std::chrono::steady_clock::time_point> ask_at;
    std::chrono::steady_clock::time_point asked_at{};
    std::chrono::nanoseconds latency_tick{std::chrono::milliseconds(1)};

    ~Open() {
        EndTransfers();
        CloseUsb();
        if (events) EventThread::Release();
    }

    bool Gone() {
        std::lock_guard lock(state);
        return gone;
    }

    // Closes through libftdi: releasing the interface binds the kernel driver again.
    int CloseUsb() {
        if (ftdi == nullptr) return 0;
        const int result = ftdi_usb_close(ftdi);
        ftdi_free(ftdi);
        ftdi = nullptr;
        return result;
    }

    // Cancels every transfer of this bridge and waits, bounded, until their callbacks have run:
    // libusb's handle may not be closed under them.
    void EndTransfers() {
        std::unique_lock lock(state);
        closing = true;
        if (in_pending) libusb_cancel_transfer(in);
        for (libusb_transfer* t : out) libusb_cancel_transfer(t);
        for (libusb_transfer* t : purges) libusb_cancel_transfer(t);
        const bool ended = changed.wait_for(lock, kCloseWaitsAtMost,
                                            [this] { return !in_pending && out.empty() && purges.empty(); });
        if (ended && in != nullptr) {
            libusb_free_transfer(in);
            in = nullptr;
        }
    }

    // Tells a failed call on a device that has gone from other failures. An unplug may first
    // show as I/O or pipe errors before the host reports the device gone: those are asked
    // about again for a short while.
    DriverStatus Failure(int error = LIBUSB_ERROR_IO) {
        {
            std::lock_guard lock(state);
            if (error == LIBUSB_ERROR_NO_DEVICE) gone = true;
            if (gone) return DriverStatus::DeviceNotFound;
        }
        if (error != LIBUSB_ERROR_IO && error != LIBUSB_ERROR_PIPE && error != LIBUSB_ERROR_OTHER) {
            return FromLibusb(error);
        }
        const auto until = std::chrono::steady_clock::now() + kUnplugSettleTime;
        while (true) {
            unsigned char latency = 0;
            const int probe = libusb_control_transfer(
                ftdi->usb_dev, 0xC0 /* vendor request, device, in */,
                0x0A /* get latency timer */, 0, static_cast<std::uint16_t>(ftdi->index), &latency, 1, 100);
            if (probe == LIBUSB_ERROR_NO_DEVICE) {
                std::lock_guard lock(state);
                gone = true;
                return DriverStatus::DeviceNotFound;
            }
            if (probe >= 0 || std::chrono::steady_clock::now() >= until) return FromLibusb(error);
            std::this_thread::sleep_for(kUnplugProbeEvery);
        }
    }

    // What went wrong since the last call, if anything, as a status; a failed IN transfer is
    // started again once the device has been found still there. Under `io`.
    DriverStatus TakeFailure() {
        int failure = 0;
        bool in_failed = false;
        {
            std::lock_guard lock(state);
            if (gone) return DriverStatus::DeviceNotFound;
            if (out_failure != 0) {
                failure = std::exchange(out_failure, 0);
            } else if (in_failure != 0) {
                failure = std::exchange(in_failure, 0);
                in_failed = true;
            }
        }
        if (failure == 0) return DriverStatus::Ok;
        const DriverStatus status = Failure(failure);
        if (in_failed && status != DriverStatus::DeviceNotFound) {
            std::lock_guard lock(state);
            SubmitInLocked();
        }
        return status;
    }

    // Starts the IN transfer (again); false when libusb refuses it. Under `state`.
    bool SubmitInLocked() {
        if (closing) return false;
        const int result = libusb_submit_transfer(in);
        in_pending = result == LIBUSB_SUCCESS;
        if (result == LIBUSB_ERROR_NO_DEVICE) gone = true;
        if (!in_pending && !gone) in_failure = result;
        return in_pending;
    }

    // Sets up the IN transfer kept pending from now on.
    DriverStatus StartReceiving() {
        in = libusb_alloc_transfer(0);
        if (in == nullptr) return DriverStatus::InsufficientResources;
        in->buffer = static_cast<unsigned char*>(std::malloc(kReadChunk));
        if (in->buffer == nullptr) return DriverStatus::InsufficientResources;
        libusb_fill_bulk_transfer(in, ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep), in->buffer,
                                  kReadChunk, &Open::InDone, this, 0);
        in->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        EventThread::Acquire();
        events = true;
        std::lock_guard lock(state);
        if (SubmitInLocked()) return DriverStatus::Ok;
        return gone ? DriverStatus::DeviceNotFound : FromLibusb(std::exchange(in_failure, 0));
    }

    // The IN transfer finished: the payload of every packet (after its two status bytes) goes to
    // the queue, unless the chip's buffer towards the host is being purged (what came meanwhile
    // is from before the send, as the device answers only after its last piece).
    static void InDone(libusb_transfer* t) {
        auto* self = static_cast<Open*>(t->user_data);
        std::lock_guard lock(self->state);
        self->in_pending = false;
        const int error = ErrorOf(t->status);
        if (error == LIBUSB_SUCCESS || error == LIBUSB_ERROR_TIMEOUT || error == LIBUSB_ERROR_INTERRUPTED) {
            const std::size_t before = self->rx.Size();
            const int packet = self->ftdi->max_packet_size > 2 ? static_cast<int>(self->ftdi->max_packet_size) : 64;
            for (int at = 0; at < t->actual_length && self->towards_host_purges == 0; at += packet) {
                const int end = std::min(t->actual_length, at + packet);
                if (end - at > 2) {
                    self->rx.Append(std::span(t->buffer + at + 2, static_cast<std::size_t>(end - at - 2)));
                }
            }
            const bool bytes_came = self->rx.Size() != before;
            self->LearnLocked(bytes_came);
            // Who waits for the bytes is woken before the transfer is started again: handing it
            // to the bus takes a while, which the waiting thread's wake-up then hides.
            if (bytes_came) self->changed.notify_all();
            if (error != LIBUSB_ERROR_INTERRUPTED && !(self->holding && !self->asked)) self->SubmitInLocked();
            // The chip's status-only packets, one every latency tick, wake nobody.
            if (bytes_came || self->in_pending) return;
        } else if (error == LIBUSB_ERROR_NO_DEVICE) {
            self->gone = true;
        } else {
            self->in_failure = error;
        }
        self->changed.notify_all();
    }

    static void OutDone(libusb_transfer* t) {
        auto* self = static_cast<Open*>(t->user_data);
        {
            std::lock_guard lock(self->state);
            self->out.erase(t);
            self->NoteLineLocked(t);
            self->NoteFailureLocked(t);
            // A piece that went out wakes only who waits for the last of them (a plain write, a
            // close): a device's thread waiting for the answer would wake for nothing at every
            // send.
            const bool waited_for = self->out.empty() && (self->out_empty_waiters > 0 || self->closing);
            if (ErrorOf(t->status) != LIBUSB_SUCCESS || waited_for) self->changed.notify_all();
        }
        libusb_free_transfer(t);
    }

    static void PurgeDone(libusb_transfer* t) {
        auto* self = static_cast<Open*>(t->user_data);
        {
            std::lock_guard lock(self->state);
            self->purges.erase(t);
            const auto* setup = libusb_control_transfer_get_setup(t);
            if (libusb_le16_to_cpu(setup->wValue) == kPurgeTowardsHost) {
                --self->towards_host_purges;
            } else {
                --self->towards_line_purges;
                if (t->status == LIBUSB_TRANSFER_COMPLETED && self->out.empty() && self->towards_line_purges == 0) {
                    self->towards_line_empty_by = std::chrono::steady_clock::now();
                }
            }
            self->NoteFailureLocked(t);
            self->changed.notify_all();
        }
        libusb_free_transfer(t);
    }

    // Under `state`. Bytes the chip took leave one after another at the line's speed; the time a
    // byte takes is reckoned at 12 bits, the longest character the chip can be set to.
    void NoteLineLocked(const libusb_transfer* t) {
        if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != t->length || baud_rate <= 0) {
            towards_line_empty_by.reset();
            return;
        }
        if (!towards_line_empty_by) return;
        const auto byte_time = std::chrono::nanoseconds(12 * 1'000'000'000LL / baud_rate);
        towards_line_empty_by = std::max(*towards_line_empty_by, std::chrono::steady_clock::now()) +
                                byte_time * t->actual_length;
    }

    // Under `state`: the chip's buffer towards the line holds nothing, so purging it would
    // discard nothing.
    bool TowardsLineEmptyLocked() const {
        return out.empty() && towards_line_purges == 0 && towards_line_empty_by &&
               std::chrono::steady_clock::now() >= *towards_line_empty_by;
    }

    // Under `state`. A piece cancelled by a purge or a close is no failure.
    void NoteFailureLocked(const libusb_transfer* t) {
        const int error = ErrorOf(t->status);
        if (error == LIBUSB_SUCCESS || error == LIBUSB_ERROR_INTERRUPTED) return;
        if (error == LIBUSB_ERROR_NO_DEVICE) gone = true;
        if (out_failure == 0) out_failure = error;
    }

    // Under `state`. A completion of the IN transfer, with bytes of the answer or without. The
    // first bytes of an answer end the hold (the read is asked for again at once from then on,
    // for the rest) and, seen with the read always pending, tell how long after the last piece
    // answers of this kind are in the chip: at most one latency tick sooner. A held read is
    // judged once the next send begins (JudgeAskLocked), when it is known whether the rest of
    // its answer came later.
    void LearnLocked(bool answer_came) {
        if (!last_piece_at || (!awaiting && !asked)) return;
        const auto now = std::chrono::steady_clock::now();
        if (!answer_came) {
            if (asked && answer_pieces == 0) asked_too_early = true;
            return;
        }
        ++answer_pieces;
        if (!awaiting) return;
        const bool held = holding;
        awaiting = false;
        holding = false;
        const auto seen = std::max(std::chrono::nanoseconds(0), now - *last_piece_at - latency_tick);
        const auto found = answer_after.find(kind);
        if (found == answer_after.end()) {
            answer_after.emplace(kind, AnswerTime(seen));
        } else if (!held && now - *last_piece_at < found->second.After()) {
            found->second.SeenSooner(seen);
        } else if (asked) {
            answered_as = now - asked_at < latency_tick / 2 ? AskOutcome::WholeAtOnce : AskOutcome::WholeReportedLate;
        }
    }

    // Under `state`. A held read that came back empty, or got only part of the answer (the rest
    // came at the next latency tick), was asked for too early.
    AskOutcome AskOutcomeLocked() const {
        if (asked_too_early || answer_pieces > 1) return AskOutcome::TooEarly;
        if (answer_pieces == 1 && answered_as) return *answered_as;
        return AskOutcome::Unjudged;
    }

    void JudgeAskLocked() {
        const auto found = answer_after.find(kind);
        if (asked && found != answer_after.end()) found->second.Judge(AskOutcomeLocked());
        asked = false;
        asked_too_early = false;
        answered_as.reset();
        answer_pieces = 0;
    }

    // The send's last piece is on its way: its answer is due as long after as the last of its
    // kind took.
    void SentLastPiece() {
        std::lock_guard lock(state);
        if (!awaiting) return;
        last_piece_at = std::chrono::steady_clock::now();
        if (const auto found = answer_after.find(kind); holding && found != answer_after.end()) {
            ask_at = *last_piece_at + found->second.After();
        }
    }

    // Under `state`: starts the held read once the answer is due.
    void AskIfDueLocked() {
        if (!holding || asked || !ask_at || std::chrono::steady_clock::now() < *ask_at) return;
        asked = true;
        asked_at = std::chrono::steady_clock::now();
        if (!in_pending && !gone) SubmitInLocked();
    }

    // Hands a purge of one of the chip's buffers to the bus. Under `state`.
    DriverStatus SubmitPurgeLocked(std::uint16_t which) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        auto* buffer = static_cast<unsigned char*>(std::malloc(LIBUSB_CONTROL_SETUP_SIZE));
        if (t == nullptr || buffer == nullptr) {
            libusb_free_transfer(t);
            std::free(buffer);
            return DriverStatus::InsufficientResources;
        }
        constexpr auto kVendorOut = static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                    static_cast<std::uint8_t>(LIBUSB_RECIPIENT_DEVICE) |
                                    static_cast<std::uint8_t>(LIBUSB_ENDPOINT_OUT);
        libusb_fill_control_setup(buffer, kVendorOut, kResetRequest, which, static_cast<std::uint16_t>(ftdi->index), 0);
        libusb_fill_control_transfer(t, ftdi->usb_dev, buffer, &Open::PurgeDone, this,
                                     static_cast<unsigned int>(std::max(write_timeout_ms, 1)));
        t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        const int result = libusb_submit_transfer(t);
        if (result != LIBUSB_SUCCESS) {
            libusb_free_transfer(t);
            if (result == LIBUSB_ERROR_NO_DEVICE) gone = true;
            return gone ? DriverStatus::DeviceNotFound : FromLibusb(result);
        }
        purges.insert(t);
        (which == kPurgeTowardsHost ? towards_host_purges : towards_line_purges) += 1;
        return DriverStatus::Ok;
    }
};

FtdiDriver::FtdiDriver(std::optional<int> baud_rate)
    : baud_rate_(baud_rate ? baud_rate : BaudFromEnvironment()), latency_ms_(LatencyFromEnvironment()) {}

FtdiDriver::~FtdiDriver() {
    {
        std::lock_guard lock(monitor_mutex_);
        monitor_.reset();
    }
    std::lock_guard lock(mutex_);
    open_.clear();
    listed_.clear();
}

DriverStatus FtdiDriver::FromLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS: return DriverStatus::Ok;
        case LIBUSB_ERROR_ACCESS: return DriverStatus::PermissionDenied;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return DriverStatus::DeviceNotFound;
        case LIBUSB_ERROR_BUSY: return DriverStatus::DeviceBusy;
        case LIBUSB_ERROR_NO_MEM: return DriverStatus::InsufficientResources;
        case LIBUSB_ERROR_INVALID_PARAM: return DriverStatus::InvalidParameter;
        case LIBUSB_ERROR_NOT_SUPPORTED: return DriverStatus::OtherError;
        default: return DriverStatus::IoError;  // IO, TIMEOUT, PIPE, OVERFLOW, INTERRUPTED, OTHER
    }
}

DriverStatus FtdiDriver::FromFtdiOpen(int result) {
    // The results of ftdi_usb_open_dev (libftdi1 1.5).
    switch (result) {
        case 0: return DriverStatus::Ok;
        case -3:   // cannot set the configuration: the kernel driver or another program has it
        case -5: return DriverStatus::DeviceBusy;  // cannot claim the interface
        case -8: return DriverStatus::PermissionDenied;
        case -4: return DriverStatus::DeviceNotOpened;  // libusb_open failed
        default: return DriverStatus::IoError;  // reset, baud rate or descriptor reads failed
    }
}

DriverStatus FtdiDriver::Enumerate(List& list) {
    list.clear();
    libusb_context* usb = EnumerationContext();
    if (usb == nullptr) return DriverStatus::Ok;
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(usb, &devices);
    if (n < 0) return FromLibusb(static_cast<int>(n));
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(devices[i], &desc) != LIBUSB_SUCCESS) continue;
        if (desc.idVendor != kFtdiVendor) continue;
        if (std::find(kFtdiProducts.begin(), kFtdiProducts.end(), desc.idProduct) ==
            kFtdiProducts.end()) {
            continue;
        }
        list.push_back(std::make_shared<Listed>(devices[i]));
    }
    libusb_free_device_list(devices, 1);
    return DriverStatus::Ok;
}

std::shared_ptr<FtdiDriver::Listed> FtdiDriver::ListedAt(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    return index < listed_.size() ? listed_[index] : nullptr;
}

DriverStatus FtdiDriver::CountDevices(std::uint32_t& count) {
    List list;
    const DriverStatus status = Enumerate(list);
    count = static_cast<std::uint32_t>(list.size());
    std::lock_guard lock(mutex_);
    listed_ = std::move(list);
    return status;
}

namespace {

// Reads strings with the device merely opened: nothing is claimed, no driver unbound.
DriverStatus ReadStrings(libusb_device* device, std::string* description, std::string* serial) {
    libusb_device_descriptor desc{};
    int error = libusb_get_device_descriptor(device, &desc);
    if (error != LIBUSB_SUCCESS) return FtdiDriver::FromLibusb(error);
    libusb_device_handle* h = nullptr;
    error = libusb_open(device, &h);
    if (error != LIBUSB_SUCCESS) return FtdiDriver::FromLibusb(error);
    if (description != nullptr) error = StringDescriptor(h, desc.iProduct, *description);
    if (error == LIBUSB_SUCCESS && serial != nullptr) error = StringDescriptor(h, desc.iSerialNumber, *serial);
    libusb_close(h);
    return FtdiDriver::FromLibusb(error);
}

}  // namespace

DriverStatus FtdiDriver::Description(std::uint32_t index, std::string& description) {
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    return ReadStrings(device->device, &description, nullptr);
}

DriverStatus FtdiDriver::SerialNumber(std::uint32_t index, std::string& serial) {
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    return ReadStrings(device->device, nullptr, &serial);
}

DriverStatus FtdiDriver::PortPath(std::uint32_t index, std::string& path) {
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    path = device->port_path;
    return DriverStatus::Ok;
}

namespace {

// libftdi closes without releasing the interface when its open fails after the claim (a reset
// or the baud rate failing), so the kernel's serial driver stays unbound and the bridge's tty
// is gone until a replug: bind it again.
void BindKernelDriverAgain(libusb_device* device, int interface) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(device, &h) != LIBUSB_SUCCESS) return;
    if (libusb_kernel_driver_active(h, interface) == 0) libusb_attach_kernel_driver(h, interface);
    libusb_close(h);
}

}  // namespace

DriverStatus FtdiDriver::OpenListed(const Listed& device, DriverHandle& handle) {
    if (baud_rate_ && *baud_rate_ <= 0) return DriverStatus::InvalidParameter;
    // libftdi reports a failed libusb_open as one code; asking libusb first tells a missing
    // permission (the udev rule is not installed) or an unplug from other failures.
    libusb_device_descriptor desc{};
    int error = libusb_get_device_descriptor(device.device, &desc);
    if (error != LIBUSB_SUCCESS) return FromLibusb(error);
    libusb_device_handle* probe = nullptr;
    error = libusb_open(device.device, &probe);
    if (error != LIBUSB_SUCCESS) return FromLibusb(error);
    const bool kernel_driver_was_bound = libusb_kernel_driver_active(probe, 0) == 1;
    libusb_close(probe);

    auto open = std::make_shared<Open>();
    open->ftdi = ftdi_new();
    if (open->ftdi == nullptr) return DriverStatus::InsufficientResources;
    // libftdi makes a libusb context of its own, which opening a listed device never uses.
    if (open->ftdi->usb_ctx != nullptr) libusb_exit(open->ftdi->usb_ctx);
    open->ftdi->usb_ctx = nullptr;
    // Unbind the kernel's serial driver only from this device, and bind it again on close.
    open->ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_set_interface(open->ftdi, INTERFACE_A) < 0) return DriverStatus::OtherError;
    const int opened = ftdi_usb_open_dev(open->ftdi, device.device);
    if (opened < 0) {
        // ftdi_usb_open_dev has closed the device again; libftdi's handle is gone.
        const int interface = open->ftdi->interface;
        ftdi_free(open->ftdi);
        open->ftdi = nullptr;
        // Unplugged on the way?
        libusb_device_handle* again = nullptr;
        if (libusb_open(device.device, &again) == LIBUSB_ERROR_NO_DEVICE) return DriverStatus::DeviceNotFound;
        if (again != nullptr) libusb_close(again);
        if (kernel_driver_was_bound) BindKernelDriverAgain(device.device, interface);
        return FromFtdiOpen(opened);
    }
    // From here a failure closes through libftdi (the Open's destructor), which releases the
    // interface and so binds the kernel driver again.
    if (ftdi_set_latency_timer(open->ftdi, static_cast<unsigned char>(latency_ms_)) < 0) {
        return open->Failure();
    }
    if (baud_rate_ && ftdi_set_baudrate(open->ftdi, *baud_rate_) < 0) {
        return open->Failure() == DriverStatus::DeviceNotFound ? DriverStatus::DeviceNotFound
                                                               : DriverStatus::InvalidParameter;
    }
    open->latency_tick = std::chrono::milliseconds(latency_ms_);
    open->product_index = desc.iProduct;
    open->serial_index = desc.iSerialNumber;
    open->baud_rate = open->ftdi->baudrate;
    open->ftdi->usb_read_timeout = open->read_timeout_ms;
    open->ftdi->usb_write_timeout = open->write_timeout_ms;
    if (const DriverStatus s = open->StartReceiving(); s != DriverStatus::Ok) return s;
    std::lock_guard lock(mutex_);
    handle = next_handle_++;
    open_[handle] = std::move(open);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::OpenAtPort(std::string_view port_path, DriverHandle& handle) {
    List list;
    if (const DriverStatus s = Enumerate(list); s != DriverStatus::Ok) return s;
    for (const auto& device : list) {
        if (device->port_path == port_path) return OpenListed(*device, handle);
    }
    return DriverStatus::DeviceNotFound;
}

DriverStatus FtdiDriver::OpenByIndex(std::uint32_t index, DriverHandle& handle) {
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        empty = listed_.empty();
    }
    if (empty) {
        List list;
        if (const DriverStatus s = Enumerate(list); s != DriverStatus::Ok) return s;
        std::lock_guard lock(mutex_);
        listed_ = std::move(list);
    }
    const auto device = ListedAt(index);
    if (!device) return DriverStatus::DeviceNotFound;
    // The listed device may be a plug that has since gone: a bridge plugged in again at the same
    // port is the device the index meant, found in a fresh list.
    const DriverStatus status = OpenListed(*device, handle);
    if (status != DriverStatus::DeviceNotFound) return status;
    return OpenAtPort(device->port_path, handle);
}

DriverStatus FtdiDriver::OpenBySerial(std::string_view serial, DriverHandle& handle) {
    // A list of its own: the indexes of the last CountDevices stay as they were.
    List list;
    if (const DriverStatus s = Enumerate(list); s != DriverStatus::Ok) return s;
    DriverStatus last = DriverStatus::DeviceNotFound;
    for (const auto& device : list) {
        std::string text;
        const DriverStatus s = ReadStrings(device->device, nullptr, &text);
        if (s != DriverStatus::Ok) {
            last = s;  // a device we may not open could be the one asked for
            continue;
        }
        if (text == serial) return OpenListed(*device, handle);
    }
    return last;
}

DriverStatus FtdiDriver::OpenByPortPath(std::string_view path, DriverHandle& handle) {
    return OpenAtPort(path, handle);
}

std::optional<std::string> FtdiDriver::WatchDeviceChanges(bool watch) {
    std::lock_guard lock(monitor_mutex_);
    if (!watch) {
        monitor_.reset();
        return std::nullopt;
    }
    if (monitor_) return std::nullopt;
    auto monitor = std::make_unique<UdevMonitor>([this] { NotifyDeviceChange(); });
    std::string error;
    if (!monitor->Start(error)) return error;
    monitor_ = std::move(monitor);
    return std::nullopt;
}

std::shared_ptr<FtdiDriver::Open> FtdiDriver::Find(DriverHandle handle) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(handle);
    return it == open_.end() ? nullptr : it->second;
}

DriverStatus FtdiDriver::SetTimeouts(DriverHandle handle, std::uint32_t read_ms,
                                     std::uint32_t write_ms) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->Gone()) return DriverStatus::DeviceNotFound;
    open->read_timeout_ms = static_cast<int>(std::min<std::uint32_t>(read_ms, 3'600'000));
    open->write_timeout_ms = static_cast<int>(std::min<std::uint32_t>(write_ms, 3'600'000));
    open->ftdi->usb_read_timeout = open->read_timeout_ms;
    open->ftdi->usb_write_timeout = open->write_timeout_ms;
    return DriverStatus::Ok;
}

// The host's queue is emptied at once; the chip's purges go to the bus and are waited for only by
// the pieces that must not overtake them (see WritePiece). A piece of an earlier send still on
// its way is cancelled: purging the buffer towards the line discards it too. That purge is left
// out when every byte the chip took has provably left on the line.
DriverStatus FtdiDriver::Purge(DriverHandle handle, std::uint32_t mask) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if ((mask & ~(kPurgeRx | kPurgeTx)) != 0) return DriverStatus::InvalidParameter;
    // A failure of an earlier transfer is told, but does not keep the purge from being done.
    const DriverStatus earlier = open->TakeFailure();
    if (earlier == DriverStatus::DeviceNotFound) return earlier;
    std::lock_guard state(open->state);
    // A purge of an empty buffer towards the line is left out: the send's first piece would
    // have to wait for it (the bus keeps no order between it and a bulk transfer).
    if ((mask & kPurgeTx) && !open->TowardsLineEmptyLocked()) {
        for (libusb_transfer* t : open->out) libusb_cancel_transfer(t);
        if (const DriverStatus s = open->SubmitPurgeLocked(kPurgeTowardsLine); s != DriverStatus::Ok) return s;
    }
    if (mask & kPurgeRx) {
        open->rx.Clear();
        if (const DriverStatus s = open->SubmitPurgeLocked(kPurgeTowardsHost); s != DriverStatus::Ok) return s;
    }
    return earlier;
}

// A piece waits for the purge of the chip's buffer towards the line, which would otherwise
// discard it (the bus keeps no order between a control and a bulk transfer); the last piece also
// for the purge towards the host, which must not discard the answer it brings.
DriverStatus FtdiDriver::WritePiece(DriverHandle handle, std::span<const std::uint8_t> bytes,
                                    std::uint32_t& written, bool last) {
    written = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (const DriverStatus s = open->TakeFailure(); s != DriverStatus::Ok) return s;
    if (bytes.empty()) return DriverStatus::Ok;
    {
        std::unique_lock state(open->state);
        const bool purged = open->changed.wait_for(state, std::chrono::milliseconds(open->write_timeout_ms), [&] {
            return open->gone || open->out_failure != 0 ||
                   (open->towards_line_purges == 0 && (!last || open->towards_host_purges == 0));
        });
        if (!purged) return DriverStatus::IoError;
    }
    if (const DriverStatus s = open->TakeFailure(); s != DriverStatus::Ok) return s;
    libusb_transfer* t = libusb_alloc_transfer(0);
    auto* copy = static_cast<unsigned char*>(std::malloc(bytes.size()));
    if (t == nullptr || copy == nullptr) {
        libusb_free_transfer(t);
        std::free(copy);
        return DriverStatus::InsufficientResources;
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    libusb_fill_bulk_transfer(t, open->ftdi->usb_dev, static_cast<unsigned char>(open->ftdi->in_ep), copy,
                              static_cast<int>(bytes.size()), &Open::OutDone, open.get(),
                              static_cast<unsigned int>(std::max(open->write_timeout_ms, 1)));
    t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    int result = LIBUSB_SUCCESS;
    {
        std::lock_guard state(open->state);
        result = libusb_submit_transfer(t);
        if (result == LIBUSB_SUCCESS) open->out.insert(t);
    }
    if (result != LIBUSB_SUCCESS) {
        libusb_free_transfer(t);
        return open->Failure(result);
    }
    if (last) open->SentLastPiece();
    written = static_cast<std::uint32_t>(bytes.size());
    return DriverStatus::Ok;
}

void FtdiDriver::ExpectAnswer(DriverHandle handle, std::uint32_t kind) {
    const auto open = Find(handle);
    if (!open) return;
    std::lock_guard state(open->state);
    open->JudgeAskLocked();
    open->kind = kind;
    open->awaiting = true;
    // The first answer of a kind, and every so often one more, is read as before, with the read
    // always pending: a device that has become quicker is not kept waiting for long.
    const auto found = open->answer_after.find(kind);
    open->holding = found != open->answer_after.end() && found->second.HoldNext();
    open->last_piece_at.reset();
    open->ask_at.reset();
}

// Hands the bytes over and waits until they have left, as a plain write does.
DriverStatus FtdiDriver::Write(DriverHandle handle, std::span<const std::uint8_t> bytes,
                               std::uint32_t& written) {
    const DriverStatus handed = WritePiece(handle, bytes, written, true);
    if (handed != DriverStatus::Ok) return handed;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    {
        // The piece's own time-out ends it; a little more for its report.
        std::unique_lock state(open->state);
        ++open->out_empty_waiters;
        open->changed.wait_for(state, std::chrono::milliseconds(open->write_timeout_ms) + std::chrono::seconds(1),
                               [&] { return open->out.empty() || open->gone; });
        --open->out_empty_waiters;
    }
    const DriverStatus status = open->TakeFailure();
    if (status != DriverStatus::Ok) written = 0;
    return status;
}

DriverStatus FtdiDriver::QueueStatus(DriverHandle handle, std::uint32_t& rx_bytes) {
    rx_bytes = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    {
        std::lock_guard state(open->state);
        open->AskIfDueLocked();
        rx_bytes = static_cast<std::uint32_t>(open->rx.Size());
        if (rx_bytes != 0) return DriverStatus::Ok;
    }
    return open->TakeFailure();
}

bool FtdiDriver::WaitForBytes(DriverHandle handle, std::uint32_t ms) {
    const auto open = Find(handle);
    if (!open) return true;
    std::unique_lock state(open->state);
    // A device that has gone brings nothing more: the whole wait passes, so that a caller polling
    // it does not spin. A held read is asked for on the way, when the answer is due.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const auto arrived = [&] {
        return open->rx.Size() != 0 || open->in_failure != 0 || open->out_failure != 0 || open->closing;
    };
    while (!arrived()) {
        open->AskIfDueLocked();
        const bool ask_later = open->holding && !open->asked && open->ask_at && *open->ask_at < until;
        if (open->changed.wait_until(state, ask_later ? *open->ask_at : until, arrived)) break;
        if (!ask_later) break;
    }
    return true;
}

DriverStatus FtdiDriver::Read(DriverHandle handle, std::span<std::uint8_t> buffer,
                              std::uint32_t& read) {
    read = 0;
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(open->read_timeout_ms);
    {
        // A read asks for what is queued now: a held read is started at once.
        std::lock_guard state(open->state);
        if (open->holding && !open->asked) {
            open->ask_at = std::chrono::steady_clock::now();
            open->AskIfDueLocked();
        }
    }
    std::size_t got = 0;
    while (true) {
        {
            std::unique_lock state(open->state);
            got += open->rx.Take(buffer.subspan(got));
            if (got == buffer.size()) break;
            const bool woke = open->changed.wait_until(state, deadline, [&] {
                return open->rx.Size() != 0 || open->gone || open->in_failure != 0 || open->out_failure != 0;
            });
            if (!woke) break;
            if (open->rx.Size() != 0) continue;
        }
        const DriverStatus s = open->TakeFailure();
        if (s != DriverStatus::Ok) {
            read = static_cast<std::uint32_t>(got);
            return s;
        }
    }
    read = static_cast<std::uint32_t>(got);
    return DriverStatus::Ok;
}

DriverStatus FtdiDriver::Reset(DriverHandle handle) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->Gone()) return DriverStatus::DeviceNotFound;
    {
        std::lock_guard state(open->state);
        open->rx.Clear();
    }
    return ftdi_usb_reset(open->ftdi) < 0 ? open->Failure() : DriverStatus::Ok;
}

DriverStatus FtdiDriver::Close(DriverHandle handle) {
    std::shared_ptr<Open> open;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(handle);
        if (it == open_.end()) return DriverStatus::InvalidHandle;
        open = std::move(it->second);
        open_.erase(it);
    }
    // Waits for a call of another thread on this bridge to end.
    std::lock_guard io(open->io);
    open->EndTransfers();
    const bool gone = open->Gone();
    // A device that has gone cannot be released; its handle is freed all the same.
    const int result = open->CloseUsb();
    return result < 0 && !gone ? DriverStatus::IoError : DriverStatus::Ok;
}

DriverStatus FtdiDriver::DeviceInfo(DriverHandle handle, std::string& description,
                                    std::string& serial) {
    const auto open = Find(handle);
    if (!open) return DriverStatus::InvalidHandle;
    std::lock_guard io(open->io);
    if (open->ftdi == nullptr) return DriverStatus::InvalidHandle;
    if (open->Gone()) return DriverStatus::DeviceNotFound;
    int error = StringDescriptor(open->ftdi->usb_dev, open->product_index, description);
    if (error == LIBUSB_SUCCESS) error = StringDescriptor(open->ftdi->usb_dev, open->serial_index, serial);
    return error == LIBUSB_SUCCESS ? DriverStatus::Ok : open->Failure(error);
}

ExchangeTiming FtdiDriver::Timing(DriverHandle handle) {
    const auto open = Find(handle);
    if (!open) return {};
    std::lock_guard io(open->io);
    if (open->baud_rate <= 0) return {};
    // The program sets no character format, so the chip keeps its own after reset: 8 data bits,
    // no parity, one stop bit, with the start bit ten bits a byte.
    return {ExchangeTiming::Line{static_cast<std::uint32_t>(open->baud_rate), 10,
                                 static_cast<std::uint32_t>(latency_ms_)},
            std::nullopt};
}

}  // namespace ff
