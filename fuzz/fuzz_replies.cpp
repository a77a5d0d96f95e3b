#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/frames.h"

// Feeds arbitrary bytes to every reply judge, in a cleared 1024-byte buffer as the link leaves it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, ff::kInfoReplyCapacity> buffer{};
    const std::size_t n = size < buffer.size() ? size : buffer.size();
    if (n > 0) std::memcpy(buffer.data(), data, n);
    const int received = n == 0 ? -1 : static_cast<int>(n);

    if (ff::IsInformationReplyAccepted(buffer, received)) {
        (void)ff::ReplyVersionText(buffer, received);
        (void)ff::ReplyPartId(buffer, received);
    }
    (void)ff::IsSelfTestReplyAccepted(buffer, received);
    const auto erase = ff::JudgeEraseReply(buffer, received, 4);
    const auto write = ff::JudgeWriteReply(buffer, received, 4, 0x4200);
    // A write reply is never judged better than the erase reply of the same bytes.
    if (write.kind == ff::FlashReplyKind::Accepted && erase.kind != ff::FlashReplyKind::Accepted) {
        __builtin_trap();
    }
    (void)ff::ClassifyLoaderStartReply(buffer, received);
    (void)ff::ReplyText(buffer, received);
    return 0;
}
