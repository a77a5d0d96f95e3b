/*
 * Synthesises a whole sine tone in memory and plays it through ALSA's default device, blocking
 * until it has sounded. If the silent variable is set, or the device cannot be opened or
 * configured, silent_ handles the call instead.
 */
#include "app/tones.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "link/environment.h"

namespace ff {

void AlsaTones::Beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
    constexpr unsigned kRate = 48000;
    snd_pcm_t* pcm = nullptr;
    if (ReadProgramVariable(ProgramVariable::Silent) != nullptr ||
        snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        return silent_.Beep(frequency_hz, duration_ms);
    }
    // The non-blocking open makes a busy device fail at once; blocking mode is then restored so
    // the write waits for buffer space.
    snd_pcm_nonblock(pcm, 0);
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                           20000) < 0) {
        snd_pcm_close(pcm);
        return silent_.Beep(frequency_hz, duration_ms);
    }
    std::vector<std::int16_t> samples(kRate * duration_ms / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(
            8000 * std::sin(2 * std::numbers::pi * frequency_hz * static_cast<double>(i) / kRate));
    }
    // Closing straight away would cut off samples still queued.
    if (snd_pcm_writei(pcm, samples.data(), samples.size()) >= 0) snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
}

}  // namespace ff
