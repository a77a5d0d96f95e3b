#pragma once

#include "link/tones.h"
#include "link/clock.h"

namespace ff {

// Tones through the desktop's default ALSA output. Where there is no audio device (or
// FLASHFEEDER_SILENT is set) a tone is silent but still lasts its duration.
class AlsaTones final : public Tones {
public:
    explicit AlsaTones(Clock& clock) : silent_(clock) {}
    void Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) override;

private:
    SilentTones silent_;
};

}  // namespace ff
