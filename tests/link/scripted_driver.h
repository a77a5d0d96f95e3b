#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/driver.h"

namespace ff::testing_support {

// A driver whose answers a test scripts: it records every call, queues reply bytes, can fail the
// next N calls of a kind, and checks that no call overlaps a close.
class ScriptedDriver final : public Driver {
public:
    // The open calls carry `kNoHandle`, as they have no handle yet. `size` depends on the call:
    // the index or text length for opens, the read timeout for SetTimeouts, 0 where there is
    // nothing to tell.
    struct Call {
        std::string name;
        DriverHandle handle;
        std::size_t size;  // bytes written, read capacity, purge mask, ...
    };

    // The device listing calls (CountDevices, Description, SerialNumber, PortPath) are not
    // recorded here.
    std::vector<Call> calls;
    std::vector<std::uint8_t> rx;  // bytes queued for reading
    // Pieces of an answer still on their way: each joins `rx` once that many more queue status
    // calls have been made, as a bridge hands over an answer cut into USB packets.
    struct Arriving {
        int after_polls;
        std::vector<std::uint8_t> bytes;
    };
    // Only the front piece counts down, so each wait starts when the piece before it has landed.
    // With waits of 2 and 1, the first joins `rx` on the second status call and the next on the
    // third.
    std::deque<Arriving> arriving;
    // Honoured by the listing calls, SetTimeouts, Write, Read and DeviceInfo. Opens follow
    // `open_status` instead, and Purge, QueueStatus, Reset and Close do not look here.
    std::map<std::string, int> fail_next;
    // Must not exceed the size of the write, or the unsigned subtraction wraps. With 3, a write of
    // 10 bytes reports 7, yet all 10 land in `sent`.
    std::uint32_t short_write_by = 0;  // Write reports this many bytes fewer than asked
    DriverStatus open_status = DriverStatus::Ok;
    // The number of descriptions is the number of devices. A shorter `serials` gives devices whose
    // serial number cannot be read.
    std::vector<std::string> descriptions{"Mileframe"};
    std::vector<std::string> serials{"1000001"};
    std::atomic<int> overlaps{0};

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const Call& c : calls) names.push_back(c.name);
        return names;
    }
    std::size_t Count(const std::string& name) const {
        std::size_t n = 0;
        for (const Call& c : calls) n += c.name == name;
        return n;
    }

    DriverStatus CountDevices(std::uint32_t& count) override {
        if (Failing("CountDevices")) return DriverStatus::IoError;
        count = static_cast<std::uint32_t>(descriptions.size());
        return DriverStatus::Ok;
    }
    DriverStatus Description(std::uint32_t index, std::string& out) override {
        if (Failing("Description") || index >= descriptions.size()) return DriverStatus::IoError;
        out = descriptions[index];
        return DriverStatus::Ok;
    }
    DriverStatus SerialNumber(std::uint32_t index, std::string& out) override {
        if (Failing("SerialNumber") || index >= serials.size()) return DriverStatus::IoError;
        out = serials[index];
        return DriverStatus::Ok;
    }
    DriverStatus PortPath(std::uint32_t index, std::string& out) override {
        if (Failing("PortPath") || index >= descriptions.size()) return DriverStatus::IoError;
        out = "1-" + std::to_string(index + 1);
        return DriverStatus::Ok;
    }
    DriverStatus OpenByIndex(std::uint32_t index, DriverHandle& handle) override {
        Record("OpenByIndex", kNoHandle, index);
        if (open_status != DriverStatus::Ok) return open_status;
        handle = ++last_handle_;
        open_ = handle;
        return DriverStatus::Ok;
    }
    DriverStatus OpenBySerial(std::string_view serial, DriverHandle& handle) override {
        Record("OpenBySerial", kNoHandle, serial.size());
        opened_serial = std::string(serial);
        if (open_status != DriverStatus::Ok) return open_status;
        handle = ++last_handle_;
        open_ = handle;
        return DriverStatus::Ok;
    }
    DriverStatus OpenByPortPath(std::string_view path, DriverHandle& handle) override {
        Record("OpenByPortPath", kNoHandle, path.size());
        opened_port = std::string(path);
        if (open_status != DriverStatus::Ok) return open_status;
        handle = ++last_handle_;
        open_ = handle;
        return DriverStatus::Ok;
    }
    DriverStatus SetTimeouts(DriverHandle h, std::uint32_t read_ms, std::uint32_t) override {
        Record("SetTimeouts", h, read_ms);
        return Failing("SetTimeouts") ? DriverStatus::IoError : Check(h);
    }
    DriverStatus Purge(DriverHandle h, std::uint32_t mask) override {
        Guard g(*this, "Purge", h, mask);
        return Check(h);
    }
    DriverStatus Write(DriverHandle h, std::span<const std::uint8_t> bytes,
                       std::uint32_t& written) override {
        Guard g(*this, "Write", h, bytes.size());
        written = 0;
        if (Failing("Write") || Check(h) != DriverStatus::Ok) return DriverStatus::IoError;
        written = static_cast<std::uint32_t>(bytes.size()) - short_write_by;
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        return DriverStatus::Ok;
    }
    // Which pieces of sends were marked the last of their send, in order.
    std::vector<bool> last_pieces;
    DriverStatus WritePiece(DriverHandle h, std::span<const std::uint8_t> bytes, std::uint32_t& written,
                            bool last) override {
        last_pieces.push_back(last);
        return Write(h, bytes, written);
    }
    // The kinds of answer the link said its sends ask for, in order, and how many calls had been
    // made before each.
    std::vector<std::uint32_t> answer_kinds;
    std::vector<std::size_t> answer_kind_at;
    void ExpectAnswer(DriverHandle, std::uint32_t kind) override {
        answer_kinds.push_back(kind);
        answer_kind_at.push_back(calls.size());
    }
    DriverStatus QueueStatus(DriverHandle h, std::uint32_t& rx_bytes) override {
        Guard g(*this, "QueueStatus", h, 0);
        if (Check(h) != DriverStatus::Ok) return DriverStatus::InvalidHandle;
        if (!arriving.empty() && --arriving.front().after_polls <= 0) {
            rx.insert(rx.end(), arriving.front().bytes.begin(), arriving.front().bytes.end());
            arriving.pop_front();
        }
        rx_bytes = static_cast<std::uint32_t>(rx.size());
        return DriverStatus::Ok;
    }
    DriverStatus Read(DriverHandle h, std::span<std::uint8_t> buffer,
                      std::uint32_t& read) override {
        Guard g(*this, "Read", h, buffer.size());
        read = 0;
        if (Failing("Read") || Check(h) != DriverStatus::Ok) return DriverStatus::IoError;
        const std::size_t n = std::min(buffer.size(), rx.size());
        std::copy_n(rx.begin(), n, buffer.begin());
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
        read = static_cast<std::uint32_t>(n);
        return DriverStatus::Ok;
    }
    DriverStatus Reset(DriverHandle h) override {
        Guard g(*this, "Reset", h, 0);
        return Check(h);
    }
    DriverStatus Close(DriverHandle h) override {
        Guard g(*this, "Close", h, 0);
        closing_ = true;
        // Give an overlapping call the chance to show itself.
        std::this_thread::yield();
        const DriverStatus s = Check(h);
        open_ = kNoHandle;
        closing_ = false;
        return s;
    }
    DriverStatus DeviceInfo(DriverHandle h, std::string& description, std::string& serial) override {
        Guard g(*this, "DeviceInfo", h, 0);
        if (Failing("DeviceInfo") || Check(h) != DriverStatus::Ok) return DriverStatus::IoError;
        description = descriptions.at(0);
        serial = serials.at(0);
        return DriverStatus::Ok;
    }

    std::vector<std::uint8_t> sent;
    std::string opened_serial;
    std::string opened_port;
    // When false, `calls` is left untouched, while overlaps are still counted.
    bool record_calls = true;

private:
    // Marks a call in progress; a close running at the same time is an overlap.
    struct Guard {
        Guard(ScriptedDriver& d, const char* name, DriverHandle h, std::size_t size) : d_(d) {
            // fetch_add returns the count before this call, so anything but 0 means that another
            // guarded call has not finished.
            if (d_.in_call_.fetch_add(1) != 0 || d_.closing_) ++d_.overlaps;
            d_.Record(name, h, size);
        }
        ~Guard() { d_.in_call_.fetch_sub(1); }
        ScriptedDriver& d_;
    };

    void Record(const char* name, DriverHandle h, std::size_t size) {
        if (record_calls) calls.push_back({name, h, size});
    }
    // Uses up one scripted failure per call: with a count of 2 the next two calls fail and the
    // third goes through.
    bool Failing(const std::string& name) {
        auto it = fail_next.find(name);
        if (it == fail_next.end() || it->second == 0) return false;
        --it->second;
        return true;
    }
    DriverStatus Check(DriverHandle h) const {
        // The first test matters while nothing is open: `open_` is then `kNoHandle` itself, and
        // comparing alone would let that value pass.
        return h != kNoHandle && h == open_ ? DriverStatus::Ok : DriverStatus::InvalidHandle;
    }

    DriverHandle last_handle_ = 0;
    std::atomic<DriverHandle> open_{kNoHandle};
    std::atomic<bool> closing_{false};
    std::atomic<int> in_call_{0};
};

}  // namespace ff::testing_support
