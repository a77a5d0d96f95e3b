/*
 * Lets a silent tone take its time on the clock.
 */
#include "link/tones.h"

#include "link/clock.h"

namespace ff {

void SilentTones::Beep(std::uint32_t, std::uint32_t duration_ms) { clock_.SleepMs(duration_ms); }

}  // namespace ff
