/*
 * Encodes and decodes the framing of the engine device protocol: hellos, request frames and reply
 * frames, all through the little-endian helpers. Each scan function takes the bytes received so
 * far. It returns NeedMore until a whole frame is present, Malformed on a wrong magic or an
 * oversized length, and otherwise Complete with the frame's size, having decoded the header into
 * the caller's struct.
 */
#include "engine_protocol/device_frame.h"

#include "engine_protocol/byte_order.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {

std::vector<uint8_t> EncodeDeviceHello(const DeviceHello& hello) {
    const bool busy = hello.status == kStatusSharingViolation;
    // The 8 extra bytes of holder ids are written only for a sharing violation, so any other
    // status gives an 8-byte hello.
    std::vector<uint8_t> out(busy ? kDeviceBusyHelloSize : kDeviceHelloSize);
    PutU32(&out[0], hello.magic);
    PutU32(&out[4], hello.status);
    if (busy) {
        PutU32(&out[8], hello.holderProcessId);
        PutU32(&out[12], hello.holderUserId);
    }
    return out;
}

ByteScan ScanDeviceHello(const uint8_t* bytes, std::size_t size, DeviceHello& hello) {
    // The magic is checked as soon as 4 bytes are there, so a peer that is not the engine is
    // rejected before the rest of the hello arrives.
    if (size >= 4 && GetU32(bytes) != kDeviceHelloMagic) return ByteScan::Malformed("not the engine's hello");
    if (size < kDeviceHelloSize) return ByteScan::NeedMore();
    const uint32_t status = GetU32(bytes + 4);
    // The size depends on the status. For example, 8 bytes carrying kStatusSharingViolation give
    // NeedMore until all 16 bytes are there.
    const std::size_t length = status == kStatusSharingViolation ? kDeviceBusyHelloSize : kDeviceHelloSize;
    if (size < length) return ByteScan::NeedMore();
    hello = DeviceHello{kDeviceHelloMagic, status};
    if (length == kDeviceBusyHelloSize) {
        hello.holderProcessId = GetU32(bytes + 8);
        hello.holderUserId = GetU32(bytes + 12);
    }
    return ByteScan::Complete(length);
}

std::vector<uint8_t> EncodeDeviceRequest(const DeviceRequestHeader& header, const std::vector<uint8_t>& input) {
    std::vector<uint8_t> out(kDeviceRequestHeaderSize);
    // Layout: id at bytes 0–7, control code at 8, input length at 12, output capacity at 16, and
    // bytes 20–23 written as zero, followed by the input.
    PutU64(&out[0], header.id);
    PutU32(&out[8], header.controlCode);
    PutU32(&out[12], static_cast<uint32_t>(input.size()));
    PutU32(&out[16], header.outputCapacity);
    PutU32(&out[20], 0);
    out.insert(out.end(), input.begin(), input.end());
    return out;
}

DeviceRequestHeader DecodeDeviceRequestHeader(const uint8_t* bytes) {
    return DeviceRequestHeader{GetU64(bytes), GetU32(bytes + 8), GetU32(bytes + 12), GetU32(bytes + 16)};
}

void AppendDeviceReply(uint64_t id, const DeviceReply& reply, std::vector<uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + kDeviceReplyHeaderSize);
    PutU64(&out[start], id);
    PutU32(&out[start + 8], reply.status);
    const bool withOutput = NfeSucceeded(reply.status);
    // On success the information field carries the output's size and the output follows. On
    // failure the reply's own information (such as the size needed) is sent with no output bytes.
    const uint32_t information = withOutput ? static_cast<uint32_t>(reply.output.size()) : reply.information;
    PutU32(&out[start + 12], information);
    if (withOutput) out.insert(out.end(), reply.output.begin(), reply.output.end());
}

DeviceReplyHeader DecodeDeviceReplyHeader(const uint8_t* bytes) {
    return DeviceReplyHeader{GetU64(bytes), GetU32(bytes + 8), GetU32(bytes + 12)};
}

std::size_t DeviceReplyOutputLength(const DeviceReplyHeader& header) {
    return NfeSucceeded(header.status) ? header.information : 0;
}

ByteScan ScanDeviceRequest(const uint8_t* bytes, std::size_t size, DeviceRequestHeader& header) {
    if (size < kDeviceRequestHeaderSize) return ByteScan::NeedMore();
    header = DecodeDeviceRequestHeader(bytes);
    // Checked before the frame size is computed, so a huge length is rejected instead of waiting
    // for bytes that would never fit.
    if (header.inputLength > kDeviceMaxRequestInput) return ByteScan::Malformed("request input too large");
    const std::size_t frameSize = kDeviceRequestHeaderSize + header.inputLength;
    return size < frameSize ? ByteScan::NeedMore() : ByteScan::Complete(frameSize);
}

ByteScan ScanDeviceReply(const uint8_t* bytes, std::size_t size, DeviceReplyHeader& header) {
    if (size < kDeviceReplyHeaderSize) return ByteScan::NeedMore();
    header = DecodeDeviceReplyHeader(bytes);
    // A failed status means no output follows even when information is nonzero. For example,
    // buffer-too-small with information 4096 makes a 16-byte frame.
    const std::size_t outputLength = DeviceReplyOutputLength(header);
    if (outputLength > kDeviceMaxReplyOutput) return ByteScan::Malformed("reply output too large");
    const std::size_t frameSize = kDeviceReplyHeaderSize + outputLength;
    return size < frameSize ? ByteScan::NeedMore() : ByteScan::Complete(frameSize);
}

}  // namespace hbt
