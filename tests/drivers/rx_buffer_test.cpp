/*
 * Checks that the receive buffer is a byte queue: Take removes what it copies, and Clear empties
 * it.
 */
#include "drivers/ftdi/rx_buffer.h"

#include <gtest/gtest.h>

namespace ff {
namespace {

TEST(RxBuffer, HandsOutBytesInOrderAcrossAppends) {
    RxBuffer rx;
    rx.Append(std::vector<std::uint8_t>{1, 2, 3});
    std::vector<std::uint8_t> out(2);
    EXPECT_EQ(rx.Take(out), 2u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));
    rx.Append(std::vector<std::uint8_t>{4, 5});
    EXPECT_EQ(rx.Size(), 3u);
    // The output is larger than what is held: Take answers the 3 bytes left (3, 4, 5), then 0 once
    // drained.
    out.assign(10, 0);
    EXPECT_EQ(rx.Take(out), 3u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(rx.Take(out), 0u);
}

TEST(RxBuffer, ClearDropsEverything) {
    RxBuffer rx;
    rx.Append(std::vector<std::uint8_t>(100, 7));
    rx.Clear();
    EXPECT_EQ(rx.Size(), 0u);
}

}  // namespace
}  // namespace ff
