#pragma once

#include <cstdint>

namespace ff {

class Clock;

// A tone of a frequency for a duration; returns when it ends. Both the write job and the
// window's reports sound tones, so it lives below them.
class Tones {
public:
    virtual ~Tones() = default;
    virtual void Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) = 0;
};

// Where no sound can be made: the tone's time passes all the same.
class SilentTones final : public Tones {
public:
    explicit SilentTones(Clock& clock) : clock_(clock) {}
    void Beep(std::uint32_t, std::uint32_t duration_ms) override;

private:
    Clock& clock_;
};

}  // namespace ff
