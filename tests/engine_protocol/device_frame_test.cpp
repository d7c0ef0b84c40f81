/*
 * Tests the byte layout of the framing on the device socket: the hello the engine sends when a
 * client connects, the request frames a client writes, and the reply frames the engine writes
 * back. Each test encodes with the Encode or Append functions, checks fields at fixed offsets with
 * GetU32 and GetU64, and then decodes the bytes again. The Scan functions split a byte stream into
 * frames. Their ByteScan result says whether a frame is complete, with the byte length it takes,
 * whether more bytes are needed, or whether the data is malformed.
 */
#include <gtest/gtest.h>

#include "engine_protocol/byte_order.h"
#include "engine_protocol/device_frame.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {
namespace {

TEST(DeviceFrameTest, HelloRequestAndReplyLayouts) {
    std::vector<uint8_t> hello = EncodeDeviceHello(DeviceHello{kDeviceHelloMagic, kStatusAccessDenied});
    ASSERT_EQ(hello.size(), 8u);
    EXPECT_EQ(std::string(hello.begin(), hello.begin() + 4), "HBT1");
    DeviceHello decoded;
    ASSERT_TRUE(ScanDeviceHello(hello.data(), hello.size(), decoded).IsComplete());
    EXPECT_EQ(decoded.status, kStatusAccessDenied);

    // The header says inputLength 0 but three input bytes follow. The header is 24 bytes: the id
    // is a u64 at offset 0, the control code is at 8, the input length at 12, the output capacity
    // at 16, and a zero word at 20.
    std::vector<uint8_t> request = EncodeDeviceRequest(DeviceRequestHeader{0x0102030405060708ull, 0x120014, 0, 4096},
                                                       {9, 9, 9});
    ASSERT_EQ(request.size(), 24u + 3u);
    EXPECT_EQ(GetU64(&request[0]), 0x0102030405060708ull);
    EXPECT_EQ(GetU32(&request[8]), 0x120014u);
    EXPECT_EQ(GetU32(&request[12]), 3u);  // taken from the input, not the header
    EXPECT_EQ(GetU32(&request[16]), 4096u);
    EXPECT_EQ(GetU32(&request[20]), 0u);
    DeviceRequestHeader back = DecodeDeviceRequestHeader(request.data());
    EXPECT_EQ(back.inputLength, 3u);
    EXPECT_EQ(back.outputCapacity, 4096u);
}

// A busy hello names the holder in 8 more bytes; an old client that reads 8 bytes still sees the refusal.
TEST(DeviceFrameTest, BusyHelloNamesTheHolderAndAForeignOneIsRefused) {
    // The holder's process id 4242 and user id 998 make this hello 16 bytes long instead of 8.
    const std::vector<uint8_t> busy =
        EncodeDeviceHello(DeviceHello{kDeviceHelloMagic, kStatusSharingViolation, 4242, 998});
    ASSERT_EQ(busy.size(), 16u);
    EXPECT_EQ(GetU32(&busy[4]), kStatusSharingViolation);
    DeviceHello decoded;
    // After 8 bytes the busy status tells the scanner that more bytes follow, so it asks for them
    // instead of finishing.
    EXPECT_TRUE(ScanDeviceHello(busy.data(), 8, decoded).NeedsMore());
    const ByteScan whole = ScanDeviceHello(busy.data(), busy.size(), decoded);
    ASSERT_TRUE(whole.IsComplete());
    EXPECT_EQ(whole.length, 16u);
    EXPECT_EQ(decoded.holderProcessId, 4242u);
    EXPECT_EQ(decoded.holderUserId, 998u);

    const std::vector<uint8_t> foreign = {'S', 'S', 'H', '-', '2', '.', '0', '-'};
    // Four bytes are enough to see that the magic is wrong. Two bytes are not, so that case only
    // asks for more.
    EXPECT_TRUE(ScanDeviceHello(foreign.data(), 4, decoded).IsMalformed());
    EXPECT_TRUE(ScanDeviceHello(foreign.data(), 2, decoded).NeedsMore());
}

TEST(DeviceFrameTest, OutputFollowsOnlyASuccessfulReply) {
    std::vector<uint8_t> out;
    AppendDeviceReply(7, DeviceReply{kStatusSuccess, 4, {1, 2, 3, 4}}, out);
    AppendDeviceReply(8, DeviceReply{kStatusBufferTooSmall, 504, {}}, out);
    // Each reply header is 16 bytes. Output follows only the successful reply, so the second frame
    // starts at 16 + 4 = 20.
    ASSERT_EQ(out.size(), 16u + 4u + 16u);
    DeviceReplyHeader first = DecodeDeviceReplyHeader(&out[0]);
    EXPECT_EQ(first.id, 7u);
    EXPECT_EQ(DeviceReplyOutputLength(first), 4u);
    DeviceReplyHeader second = DecodeDeviceReplyHeader(&out[20]);
    EXPECT_EQ(second.id, 8u);
    EXPECT_EQ(second.status, kStatusBufferTooSmall);
    EXPECT_EQ(second.information, 504u);
    EXPECT_EQ(DeviceReplyOutputLength(second), 0u);
}

// The readers on both ends cut frames with these: a frame is complete once
// all of it is there, and a length no engine or program uses ends the session.
TEST(DeviceFrameTest, ScansTellCompleteFramesMissingBytesAndImpossibleLengths) {
    std::vector<uint8_t> request = EncodeDeviceRequest(DeviceRequestHeader{5, 0x120010, 0, 0}, {1, 2, 3});
    DeviceRequestHeader header;
    // A request with 3 input bytes is 27 bytes long. At 23 bytes the header is still short, and at
    // 26 bytes the last input byte is missing.
    EXPECT_TRUE(ScanDeviceRequest(request.data(), 23, header).NeedsMore());
    EXPECT_TRUE(ScanDeviceRequest(request.data(), 26, header).NeedsMore());
    request.push_back(0xEE);  // the next frame's first byte
    ByteScan scan = ScanDeviceRequest(request.data(), request.size(), header);
    ASSERT_TRUE(scan.IsComplete());
    EXPECT_EQ(scan.length, 27u);
    EXPECT_EQ(header.id, 5u);
    // The length is too large even though every byte is present, so the reader ends the session
    // instead of waiting for input that would never fit.
    PutU32(&request[12], kDeviceMaxRequestInput + 1);
    EXPECT_TRUE(ScanDeviceRequest(request.data(), request.size(), header).IsMalformed());

    std::vector<uint8_t> replies;
    // With kStatusBufferTooSmall, information carries a size and no output follows, so the frame
    // is only its 16-byte header.
    AppendDeviceReply(9, DeviceReply{kStatusBufferTooSmall, 0xFFFFFFFF, {}}, replies);  // a size needed, no output
    DeviceReplyHeader reply;
    scan = ScanDeviceReply(replies.data(), replies.size(), reply);
    ASSERT_TRUE(scan.IsComplete());
    EXPECT_EQ(scan.length, 16u);
    AppendDeviceReply(10, DeviceReply{kStatusSuccess, 0, {7, 7}}, replies);
    // The second frame is 16 + 2 = 18 bytes, following its two output bytes even though
    // information is 0. Seventeen bytes is one short.
    EXPECT_TRUE(ScanDeviceReply(&replies[16], 17, reply).NeedsMore());
    EXPECT_EQ(ScanDeviceReply(&replies[16], 18, reply).length, 18u);
    // Raises the word at offset 12 of the second frame past kDeviceMaxReplyOutput.
    PutU32(&replies[16 + 12], kDeviceMaxReplyOutput + 1);
    EXPECT_TRUE(ScanDeviceReply(&replies[16], 18, reply).IsMalformed());
}

}  // namespace
}  // namespace hbt
