/*
 * Pins down the byte layout of requests and the rules by which replies are judged. Request tests
 * compare whole frames, or a frame's header and filler, with literal bytes, so a moved field, a
 * wrong length or a wrong checksum shows. Reply tests build a 1024-byte buffer with `Reply` or
 * `Text` and pass the received count separately, because the buffer's size says nothing about how
 * much arrived. Header fields are little-endian, and the 14-byte header comes before the payload.
 */
#include "link/frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace ff {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a fixed-size frame into a vector so that it can be compared with a `Bytes` literal; a
// wrong frame length then fails as a readable mismatch.
template <std::size_t N>
Bytes B(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The last word is the checksum, the 16-bit sum of the words before it: 0x0E + 0x0E + 0x04 + 0x0A
// = 0x2A. The three requests differ only in the code word, and the sum moves with it.
TEST(FormRequest, InformationRequestsAreExactBytes) {
    EXPECT_EQ(B(InformationRequest(cmdFirmwareVersion)),
              (Bytes{0x0E, 0, 0x0E, 0, 0x04, 0, 0x0A, 0, 0, 0, 0, 0, 0x2A, 0}));
    EXPECT_EQ(B(InformationRequest(cmdLoaderVersion)),
              (Bytes{0x0E, 0, 0x0E, 0, 0x05, 0, 0x0A, 0, 0, 0, 0, 0, 0x2B, 0}));
    EXPECT_EQ(B(InformationRequest(cmdPartId)),
              (Bytes{0x0E, 0, 0x0E, 0, 0x0A, 0, 0x0A, 0, 0, 0, 0, 0, 0x30, 0}));
}

// Length is 30 while the header length stays 14, so 16 payload bytes follow, all zero after the
// 0x15. That word is part of the sum: 0x1E + 0x0E + 0x37 + 0x0A + 0x15 = 0x82.
TEST(FormRequest, SelfTestRequestIsExactBytes) {
    Bytes expected{0x1E, 0, 0x0E, 0, 0x37, 0, 0x0A, 0, 0, 0, 0, 0, 0x82, 0, 0x15, 0};
    expected.resize(30, 0);
    EXPECT_EQ(B(SelfTestRequest()), expected);
}

TEST(FormRequest, EraseRequestIsExactBytes) {
    EXPECT_EQ(B(EraseRequest(cmdEraseA, 4)),
              (Bytes{0x0E, 0, 0x0E, 0, 0x01, 0, 0x04, 0, 0, 0, 0, 0, 0x21, 0}));
}

// Length is 14 + 512 = 526 = 0x020E. The checksum is 0x020E + 0x0E + 0x02 + 0x08 + 0x8600 =
// 0x8826, stored as 0x26, 0x88; the zero payload adds nothing.
TEST(FormRequest, WriteBlockHeaderIsExactBytes) {
    std::array<std::uint8_t, kBlockFrameSize> frame{};
    const std::array<std::uint8_t, kBlockSize> zeros{};
    EXPECT_EQ(FormRequest(frame, cmdWriteA, 8, 0x8600, zeros), kBlockFrameSize);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 14),
              (Bytes{0x0E, 0x02, 0x0E, 0, 0x02, 0, 0x08, 0, 0x00, 0x86, 0, 0, 0x26, 0x88}));
    EXPECT_TRUE(std::all_of(frame.begin() + 14, frame.end(), [](auto b) { return b == 0; }));
}

TEST(FormRequest, ChecksumCoversThePayload) {
    std::array<std::uint8_t, kBlockFrameSize> frame{};
    std::array<std::uint8_t, kBlockSize> data{};
    // The last payload byte lies at frame offset 525, the high half of the last word, so a value
    // of 1 raises the sum by 0x0100.
    data[511] = 0x01;
    FormRequest(frame, cmdWriteA, 8, 0x8600, data);
    EXPECT_EQ(ReadHeader(frame.data()).Checksum, 0x8826 + 0x0100);
    EXPECT_EQ(frame[14 + 511], 0x01);
}

TEST(FormRequest, AFrameItsLengthFieldCannotTellIsNotFormed) {
    const std::vector<std::uint8_t> largest(kMaxFrameBytes - kHeaderSize, 0x41);
    // One byte more than the largest frame, so the refusal below comes from the 16-bit length
    // field and not from lack of room.
    std::vector<std::uint8_t> frame(kMaxFrameBytes + 1, 0xEE);
    EXPECT_EQ(FormRequest(frame, cmdWriteA, 1, 0, largest), kMaxFrameBytes);
    EXPECT_EQ(ReadHeader(frame.data()).Length, 0xFFFF);

    const std::vector<std::uint8_t> too_long(kMaxFrameBytes - kHeaderSize + 1, 0x41);
    std::fill(frame.begin(), frame.end(), 0xEE);
    EXPECT_EQ(FormRequest(frame, cmdWriteA, 1, 0, too_long), 0u);
    // The 0xEE filling shows that a refused frame leaves the output untouched, with not even a
    // header written.
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](auto b) { return b == 0xEE; }));
}

TEST(FormRequest, AnOutputTooSmallForTheFrameIsLeftAlone) {
    // One byte short of the header plus the four payload bytes.
    std::array<std::uint8_t, kHeaderSize + 3> frame{};
    const std::array<std::uint8_t, 4> payload{1, 2, 3, 4};
    EXPECT_EQ(FormRequest(frame, cmdWriteA, 1, 0, payload), 0u);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](auto b) { return b == 0; }));
}

TEST(Header, ReadsAndWritesEveryFieldLittleEndian) {
    // Neighbouring bytes differ within the wide values, so a swapped byte order or exchanged
    // fields cannot go unnoticed.
    const TPacketHeader h{0x1234, 0x000E, 0x0080, 0xBEEF, 0x11223344, 0xCAFE};
    std::array<std::uint8_t, 14> bytes{};
    WriteHeader(bytes.data(), h);
    EXPECT_EQ(B(bytes), (Bytes{0x34, 0x12, 0x0E, 0, 0x80, 0, 0xEF, 0xBE, 0x44, 0x33, 0x22, 0x11,
                               0xFE, 0xCA}));
    EXPECT_EQ(ReadHeader(bytes.data()), h);
}

// A reply in a cleared 1024-byte receive buffer, as the link leaves it.
Bytes Reply(std::uint16_t length, std::uint16_t header_length, std::uint16_t code,
            std::uint16_t sector, std::uint32_t address, const Bytes& payload = {}) {
    Bytes buffer(1024, 0);
    // 0x5555 is a fixed filler, not a computed sum, so each accepted reply also shows that the
    // checksum is not judged.
    WriteHeader(buffer.data(), {length, header_length, code, sector, address, 0x5555});
    std::copy(payload.begin(), payload.end(), buffer.begin() + 14);
    return buffer;
}

TEST(InformationReply, AcceptanceRules) {
    const Bytes text{'P', 'R', 'M', 'A', '-', '1', '.', '0'};
    EXPECT_TRUE(IsInformationReplyAccepted(Reply(22, 14, 128, 10, 0, text), 22));
    // no payload claimed
    EXPECT_FALSE(IsInformationReplyAccepted(Reply(14, 14, 128, 10, 0), 14));
    // claims more than arrived: accepted, read from what arrived
    EXPECT_TRUE(IsInformationReplyAccepted(Reply(100, 14, 128, 10, 0, text), 18));
    // 18 received bytes less the 14 of the header leave four characters, whatever the claimed
    // length of 100 says.
    EXPECT_EQ(ReplyVersionText(Reply(100, 14, 128, 10, 0, text), 18), "PRMA");
    // other status, wrong header length, too few bytes, no reply
    EXPECT_FALSE(IsInformationReplyAccepted(Reply(22, 14, 129, 10, 0, text), 22));
    EXPECT_FALSE(IsInformationReplyAccepted(Reply(22, 15, 128, 10, 0, text), 22));
    EXPECT_FALSE(IsInformationReplyAccepted(Reply(22, 14, 128, 10, 0, text), 13));
    EXPECT_FALSE(IsInformationReplyAccepted(Reply(22, 14, 128, 10, 0, text), -1));
    EXPECT_FALSE(IsInformationReplyAccepted(Reply(22, 14, 128, 10, 0, text), 0));
}

// The first call receives all ten payload bytes and stops at the zero before 'x'; the second
// receives six and stops there, although the buffer holds more text.
TEST(InformationReply, VersionTextEndsAtZeroOrAtTheReceivedEnd) {
    const Bytes text{'P', 'R', 'M', 'A', '-', '1', '.', '0', 0, 'x'};
    EXPECT_EQ(ReplyVersionText(Reply(24, 14, 128, 10, 0, text), 24), "PRMA-1.0");
    EXPECT_EQ(ReplyVersionText(Reply(24, 14, 128, 10, 0, text), 14 + 6), "PRMA-1");
}

TEST(InformationReply, PartIdIsLittleEndianAndMissingBytesReadAsZero) {
    const Bytes id{0x37, 0x3F, 0x01, 0x26};
    EXPECT_EQ(ReplyPartId(Reply(18, 14, 128, 10, 0, id), 18), 0x26013F37u);
    // Only 0x37 and 0x3F count as received. The buffer still holds 0x01 and 0x26 behind them, so
    // the result shows that bytes past the received count are not used.
    EXPECT_EQ(ReplyPartId(Reply(18, 14, 128, 10, 0, id), 16), 0x3F37u);
}

// Unlike an information reply, a claimed length of 14 will do here, but 13 is refused even though
// 14 bytes arrived.
TEST(SelfTestReply, AnEmptyPayloadIsEnough) {
    EXPECT_TRUE(IsSelfTestReplyAccepted(Reply(14, 14, 128, 10, 0), 14));
    EXPECT_FALSE(IsSelfTestReplyAccepted(Reply(13, 14, 128, 10, 0), 14));
    EXPECT_FALSE(IsSelfTestReplyAccepted(Reply(14, 14, 131, 10, 0), 14));
    EXPECT_FALSE(IsSelfTestReplyAccepted(Reply(14, 14, 128, 10, 0), -1));
}

// Accepted means that the reply is well formed and belongs to the request, not that the flash
// operation succeeded: status 140 is passed on for the caller to judge.
TEST(FlashReply, ThreeOutcomes) {
    const Bytes ok = Reply(14, 14, 128, 4, 0);
    EXPECT_EQ(JudgeEraseReply(ok, 14, 4).kind, FlashReplyKind::Accepted);
    EXPECT_EQ(JudgeEraseReply(ok, 14, 4).status, 128);
    EXPECT_EQ(JudgeEraseReply(Reply(14, 14, 140, 4, 0), 14, 4).status, 140);
    // A wrong checksum does not matter.
    EXPECT_EQ(JudgeEraseReply(ok, 14, 4).kind, FlashReplyKind::Accepted);
    // A longer count is no reply either: the count has to be exactly 14.
    for (int received : {-1, 0, 13, 15, 1024}) {
        EXPECT_EQ(JudgeEraseReply(ok, received, 4).kind, FlashReplyKind::NoReply) << received;
    }
    EXPECT_EQ(JudgeEraseReply(ok, 14, 5).kind, FlashReplyKind::Malformed);
    EXPECT_EQ(JudgeEraseReply(Reply(15, 14, 128, 4, 0), 14, 4).kind, FlashReplyKind::Malformed);
    EXPECT_EQ(JudgeEraseReply(Reply(14, 12, 128, 4, 0), 14, 4).kind, FlashReplyKind::Malformed);
    // erase replies ignore the address
    EXPECT_EQ(JudgeEraseReply(Reply(14, 14, 128, 4, 0x999), 14, 4).kind,
              FlashReplyKind::Accepted);
}

TEST(FlashReply, WriteRepliesMustEchoTheAddress) {
    const Bytes reply = Reply(14, 14, 131, 8, 0x8600);
    const FlashReply good = JudgeWriteReply(reply, 14, 8, 0x8600);
    EXPECT_EQ(good.kind, FlashReplyKind::Accepted);
    EXPECT_EQ(good.status, stSectorProtected);
    EXPECT_EQ(JudgeWriteReply(reply, 14, 8, 0x8800).kind, FlashReplyKind::Malformed);
    EXPECT_EQ(JudgeWriteReply(reply, 14, 9, 0x8600).kind, FlashReplyKind::Malformed);
}

// Takes a string_view so that text with a zero inside is copied in full.
Bytes Text(std::string_view s) {
    Bytes buffer(1024, 0);
    std::copy(s.begin(), s.end(), buffer.begin());
    return buffer;
}

// The beginning decides, and it has to be complete: text after STARTED is allowed, while STARTE
// and START ERRO are not recognised.
TEST(LoaderStartReply, Classification) {
    EXPECT_EQ(ClassifyLoaderStartReply(Text("STARTED"), 7), LoaderStartOutcome::Started);
    EXPECT_EQ(ClassifyLoaderStartReply(Text("STARTED\r\nOK"), 11), LoaderStartOutcome::Started);
    EXPECT_EQ(ClassifyLoaderStartReply(Text("START ERROR 3"), 13),
              LoaderStartOutcome::StartError);
    EXPECT_EQ(ClassifyLoaderStartReply(Text("STARTE"), 6), LoaderStartOutcome::Unrecognised);
    EXPECT_EQ(ClassifyLoaderStartReply(Text("START ERRO"), 10), LoaderStartOutcome::Unrecognised);
    EXPECT_EQ(ClassifyLoaderStartReply(Text("hello"), 5), LoaderStartOutcome::Unrecognised);
    EXPECT_EQ(ClassifyLoaderStartReply(Text(""), -1), LoaderStartOutcome::NoAnswer);
    // The explicit length 5 carries the bytes behind the zero into the buffer; without it the view
    // would end at "ab" and the test would prove nothing.
    EXPECT_EQ(ReplyText(Text(std::string_view("ab\0cd", 5)), 5), "ab");
}

TEST(LoaderStartRequest, IsSeventeenBytesWithoutTerminator) {
    EXPECT_EQ(kLoaderStartText.size(), 17u);
    EXPECT_EQ(kLoaderStartText, "RJXWO_PSIO_GJHEAB");
}

}  // namespace
}  // namespace ff
