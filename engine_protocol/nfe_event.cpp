/*
 * Converts engine events between NfeEvent and the record that crosses the device: a fixed 304-byte
 * header followed by a data block. EncodeTo lays each field at its offset, and Decode and
 * DecodeInto check the header size and data length before DecodeHeader reads the fields. A
 * redirect answer reuses the same header with only its id, flags and destination set. The queue
 * time travels as 100 ns ticks of the steady clock, and the accessors read the message text and
 * the UTF-16 application path held in the data block.
 */
#include "engine_protocol/nfe_event.h"

#include <algorithm>
#include <cstring>

#include "engine_protocol/byte_order.h"
#include "text/text_conversion.h"

namespace hbt {

namespace off = nfe_event_offset;

namespace {

using QueueTicks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns

// Counts from the steady clock's epoch; e.g. a time 1 s after the epoch gives 10,000,000 ticks.
uint64_t TicksOf(std::chrono::steady_clock::time_point time) {
    return static_cast<uint64_t>(std::chrono::duration_cast<QueueTicks>(time.time_since_epoch()).count());
}

// A count beyond what the clock holds (some 292 years) reads as the clock's end.
std::chrono::steady_clock::time_point TimeOfTicks(uint64_t ticks) {
    // Ticks above this would overflow when converted to the clock's own duration, so they map to
    // time_point::max().
    constexpr auto kLastTick = std::chrono::duration_cast<QueueTicks>(std::chrono::steady_clock::duration::max());
    if (ticks > static_cast<uint64_t>(kLastTick.count())) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(QueueTicks(static_cast<int64_t>(ticks)));
}

}  // namespace

void NfeEvent::EncodeTo(uint8_t* out) const {
    // Zeroing the whole header first leaves the gaps between fields (bytes 4-23, 177-183, 236-247)
    // at zero, as well as the unused tails of both name slots, which terminates the names.
    std::memset(out, 0, kNfeEventHeaderSize);
    PutU32(out + off::kHeaderSize, kNfeEventHeaderSize);
    PutU32(out + off::kDataLength, static_cast<uint32_t>(data.size()));
    PutU32(out + off::kApplicationPathLength, applicationPathLength);
    PutU32(out + off::kType, type);
    PutU32(out + off::kProcessId, processId);
    // Where the user identifier of the original layout was, a forwarded
    // connect names the interface it came in on and its container.
    std::memcpy(out + off::kForwardedFrom, forwardedFrom.data(),
                std::min<std::size_t>(forwardedFrom.size(), kForwardedFromSize - 1));
    // Copying at most size minus one bytes keeps the slot's last byte zero, so a name of 112 bytes
    // or more is cut to 111 and still ends inside its slot.
    std::memcpy(out + off::kForwardedName, forwardedName.data(),
                std::min<std::size_t>(forwardedName.size(), kForwardedNameSize - 1));
    PutU64(out + off::kFlowId, flowId);
    out[off::kInbound] = inbound;
    PutU64(out + off::kRedirectRequestId, redirectRequestId);
    PutU64(out + off::kEndpointHandle, endpointHandle);
    PutU32(out + off::kStreamFlags, streamFlags);
    PutU32(out + off::kAnswerFlags, answerFlags);
    PutU64(out + off::kQueueTime, TicksOf(queueTime));
    PutU64(out + off::kMessageStatus, messageStatus);
    PutU64(out + off::kMessageParameter, messageParameter);
    PutU32(out + off::kMessageSeverity, messageSeverity);
    std::memcpy(out + off::kSource, source.bytes.data(), kSocketAddressSlotSize);
    std::memcpy(out + off::kDestination, destination.bytes.data(), kSocketAddressSlotSize);
    // The data block follows the header directly, so the buffer must hold EncodedSize() bytes.
    if (!data.empty()) std::memcpy(out + kNfeEventHeaderSize, data.data(), data.size());
}

std::vector<uint8_t> NfeEvent::Encode() const {
    std::vector<uint8_t> out(EncodedSize());
    EncodeTo(out.data());
    return out;
}

NfeEvent NfeEvent::DecodeHeader(const uint8_t* in) {
    NfeEvent e;
    // The header size and data length are not read here; DecodeInto checks them before it calls
    // this.
    e.applicationPathLength = GetU32(in + off::kApplicationPathLength);
    e.type = GetU32(in + off::kType);
    e.processId = GetU32(in + off::kProcessId);
    const auto* from = reinterpret_cast<const char*>(in + off::kForwardedFrom);
    // strnlen stops at the slot's last byte even when no zero was sent, so the name never runs
    // into the next field.
    e.forwardedFrom.assign(from, strnlen(from, kForwardedFromSize - 1));
    const auto* name = reinterpret_cast<const char*>(in + off::kForwardedName);
    e.forwardedName.assign(name, strnlen(name, kForwardedNameSize - 1));
    e.flowId = GetU64(in + off::kFlowId);
    e.inbound = in[off::kInbound];
    e.redirectRequestId = GetU64(in + off::kRedirectRequestId);
    e.endpointHandle = GetU64(in + off::kEndpointHandle);
    e.streamFlags = GetU32(in + off::kStreamFlags);
    e.answerFlags = GetU32(in + off::kAnswerFlags);
    e.queueTime = TimeOfTicks(GetU64(in + off::kQueueTime));
    e.messageStatus = GetU64(in + off::kMessageStatus);
    e.messageParameter = GetU64(in + off::kMessageParameter);
    e.messageSeverity = GetU32(in + off::kMessageSeverity);
    e.source = SocketAddressSlot::FromBytes(in + off::kSource);
    e.destination = SocketAddressSlot::FromBytes(in + off::kDestination);
    return e;
}

std::optional<NfeEvent> NfeEvent::Decode(const uint8_t* bytes, std::size_t size) {
    NfeEvent e;
    if (!DecodeInto(bytes, size, e)) return std::nullopt;
    return e;
}

bool NfeEvent::DecodeInto(const uint8_t* bytes, std::size_t size, NfeEvent& out) {
    if (size < kNfeEventHeaderSize) return false;
    // A header size other than 304 refuses the record.
    if (GetU32(bytes + off::kHeaderSize) != kNfeEventHeaderSize) return false;
    uint32_t dataLength = GetU32(bytes + off::kDataLength);
    // The size must match exactly: 304 header bytes and a data length of 10 need a size of 314.
    // The subtraction cannot wrap because the size was checked above.
    if (size - kNfeEventHeaderSize != dataLength) return false;
    // The old data vector is taken out before the header overwrites out, so its allocated room is
    // reused for the new data instead of being freed.
    std::vector<uint8_t> room = std::move(out.data);
    out = DecodeHeader(bytes);
    // When the path length exceeds the data, the result is false with out already holding the new
    // header and an empty data vector.
    if (out.applicationPathLength > dataLength) return false;
    room.assign(bytes + kNfeEventHeaderSize, bytes + size);
    out.data = std::move(room);
    return true;
}

std::vector<uint8_t> NfeEvent::EncodeAnswer(uint64_t redirectRequestId, uint32_t answerFlags,
                                            const SocketAddressSlot& newDestination) {
    // Only the header is sent, so the record is exactly 304 bytes with a data length of zero.
    std::vector<uint8_t> out(kNfeEventHeaderSize);
    EncodeAnswerTo(out.data(), redirectRequestId, answerFlags, newDestination);
    return out;
}

void NfeEvent::EncodeAnswerTo(uint8_t* out, uint64_t redirectRequestId, uint32_t answerFlags,
                              const SocketAddressSlot& newDestination) {
    // The default event supplies zeros for every other field, type included; EncodeTo still writes
    // the header size.
    NfeEvent answer;
    answer.redirectRequestId = redirectRequestId;
    answer.answerFlags = answerFlags;
    answer.destination = newDestination;
    answer.EncodeTo(out);
}

// No size check is made here, so the caller must pass at least 304 bytes.
NfeRedirectAnswer NfeEvent::DecodeAnswer(const uint8_t* bytes) {
    const NfeEvent header = DecodeHeader(bytes);
    return NfeRedirectAnswer{header.redirectRequestId, header.answerFlags, header.destination};
}

std::string NfeEvent::MessageText() const {
    std::size_t n = 0;
    while (n < data.size() && data[n] != 0) ++n;
    return std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string NfeEvent::ApplicationPath() const {
    std::u16string path;
    // The path length is clamped to the data size and halved into UTF-16 units. For example, a
    // length of 10 with 8 data bytes reads at most 4 units, and an odd length drops its last byte.
    std::size_t limit = std::min<std::size_t>(applicationPathLength, data.size()) / 2;
    for (std::size_t i = 0; i < limit; ++i) {
        // Each unit is little-endian, with its low byte first.
        char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (c == 0) break;
        path.push_back(c);
    }
    return Utf16ToUtf8(path);
}

void NfeEvent::SetApplicationPath(const std::string& path) {
    // An empty path adds nothing, and applicationPathLength then equals the data size as it
    // stands.
    if (!path.empty()) {
        const std::u16string units = Utf8ToUtf16(path);
        // This reserves two bytes for every unit plus the terminating zero unit.
        data.reserve(data.size() + 2 * (units.size() + 1));
        for (char16_t c : units) {
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    }
    // On an empty block the length covers the path and its zero; e.g. "ab" gives 6 bytes.
    applicationPathLength = static_cast<uint32_t>(data.size());
}

}  // namespace hbt
