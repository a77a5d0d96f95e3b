/*
 * Recognises a three-key service sequence from key presses and tick counts, and runs the device
 * self-test as one request and reply. ServiceKeySequence keeps two ticks between calls, with 0 for
 * a key not yet accepted. OnKey only reports that the test is due and does not call RunSelfTest.
 */
#include "device/self_test.h"

#include <array>

#include "link/frames.h"

namespace ff {

ServiceKeySequence::Outcome ServiceKeySequence::OnKey(char letter, bool ctrl, bool alt,
                                                      std::uint32_t now) {
    Outcome out;
    if (!ctrl || !alt) return out;
    switch (letter) {
        case 'V':
            out = {true, 500, false};
            first_tick_ = now;
            second_tick_ = 0;
            break;
        case 'Q':
            out.consumed = true;
            if (first_tick_ != 0 && now - first_tick_ < kWindowMs) {
                out.tone_hz = 800;
                second_tick_ = now;
            } else {
                first_tick_ = second_tick_ = 0;
            }
            break;
        case 'J':
            out.consumed = true;
            // With V at 1000 and Q at 2500, J at 4500 is still too early and J at 4501 runs the
            // test. Either way both ticks are cleared, so another try starts from V.
            if (first_tick_ != 0 && second_tick_ != 0 && second_tick_ - first_tick_ < kWindowMs &&
                now - second_tick_ > kWindowMs) {
                out.tone_hz = 1000;
                out.run_self_test = true;
            }
            first_tick_ = second_tick_ = 0;
            break;
        default:
            break;
    }
    return out;
}

std::optional<SelfTestResult> RunSelfTest(UsbLink& link) {
    if (link.IsOpen()) return std::nullopt;
    if (!link.OpenDevice()) return std::nullopt;
    const auto request = SelfTestRequest();
    SelfTestResult result;
    // A failed send leaves passed false and so counts as a failed test, unlike a failed open,
    // which gives no result.
    if (link.SendPacket(request.data(), static_cast<std::uint32_t>(request.size()))) {
        std::array<std::uint8_t, kInfoReplyCapacity> reply{};
        const int n = link.ReceiveReply(reply.data(), static_cast<std::uint32_t>(reply.size()),
                                        kSelfTestTimeoutMs);
        result.passed = IsSelfTestReplyAccepted(reply, n);
    }
    link.CloseDevice();
    return result;
}

}  // namespace ff
