#pragma once

#include <cstdint>

namespace ff {

// Discovery passes as device-change notifications arm them: one pass 500 ms after the last
// notification of a burst.
class PassSource {
public:
    virtual ~PassSource() = default;
    // Waits up to `ms` for a pass later than `seen`; true, with `seen` moved on, when one is due.
    virtual bool WaitForPass(std::uint64_t& seen, std::uint32_t ms) = 0;
    virtual std::uint64_t LatestPass() const = 0;
    // False where no notifications arrive and passes come at a fixed period instead.
    virtual bool Notified() const = 0;
};

}  // namespace ff
