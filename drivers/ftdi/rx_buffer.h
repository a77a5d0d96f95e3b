#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace ff {

// Bytes received from the chip but not yet read by the link. Filled by non-blocking reads, so
// that "bytes waiting" is a real count and "read exactly that many" never blocks.
class RxBuffer {
public:
    void Append(std::span<const std::uint8_t> bytes) {
        Compact();
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    std::size_t Size() const { return bytes_.size() - head_; }
    // Moves up to buffer.size() bytes out, oldest first; returns how many.
    std::size_t Take(std::span<std::uint8_t> buffer) {
        const std::size_t n = std::min(buffer.size(), Size());
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), n, buffer.begin());
        head_ += n;
        return n;
    }
    void Clear() {
        bytes_.clear();
        head_ = 0;
    }

private:
    void Compact() {
        if (head_ == 0) return;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
};

}  // namespace ff
