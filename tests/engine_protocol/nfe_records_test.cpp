/*
 * Checks the records carried inside device requests and replies: control codes, event records and
 * their answers, the config block, flow operations, counters, port rules and forwarded-interface
 * lists. Most tests fill a record with distinct values and encode it. They then check bytes at
 * fixed little-endian offsets and decode again, often comparing the re-encoded bytes. Decoders
 * that return a status are also fed malformed records, and on any refusal they must leave their
 * output object as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "engine_protocol/byte_order.h"
#include "engine_protocol/nfe_config.h"
#include "engine_protocol/nfe_counters.h"
#include "engine_protocol/nfe_event.h"
#include "engine_protocol/nfe_flow_operation.h"
#include "engine_protocol/nfe_forwarded_interfaces.h"
#include "engine_protocol/nfe_port_rules.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {
namespace {

using namespace std::chrono_literals;
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // the record's 100 ns

// These values go into the control-code word of each request frame.
TEST(NfeProtocolTest, ControlCodesAreNetworkDeviceBufferedFunctions) {
    EXPECT_EQ(NFE_IOCTL_START, 0x120004u);
    EXPECT_EQ(NFE_IOCTL_STOP, 0x120008u);
    EXPECT_EQ(NFE_IOCTL_GET_VERSION, 0x12000Cu);
    EXPECT_EQ(NFE_IOCTL_SET_CONFIG, 0x120010u);
    EXPECT_EQ(NFE_IOCTL_GET_EVENT, 0x120014u);
    EXPECT_EQ(NFE_IOCTL_PROCESS_REDIRECT, 0x12001Cu);
    EXPECT_EQ(NFE_IOCTL_GET_COUNTERS, 0x120020u);
    EXPECT_EQ(NFE_IOCTL_FLOW_OPERATION, 0x120024u);
    EXPECT_EQ(NFE_IOCTL_SET_PORT_RULES, 0x120028u);
}

// Every field gets a distinct pattern, so a field written at the wrong offset shows up. The 7 data
// bytes are the path "/x" in UTF-16 with its zero terminator, 6 bytes in all, followed by one
// extra 0xFF.
NfeEvent SampleEvent() {
    NfeEvent e;
    e.type = NFE_EVENT_CONNECT_REDIRECT;
    e.processId = 0x01020304;
    e.flowId = 0x1122334455667788ull;
    e.inbound = 1;
    e.redirectRequestId = 0xA1A2A3A4A5A6A7A8ull;
    e.endpointHandle = 0xB1B2B3B4B5B6B7B8ull;
    e.streamFlags = 0x00010000;
    e.answerFlags = 5;
    e.queueTime = std::chrono::steady_clock::time_point(Ticks(0x0102030405060708));
    e.messageStatus = 0xC0000001;
    e.messageParameter = 42;
    e.messageSeverity = 1;
    e.source = SocketAddressSlot::Ipv4({10, 0, 0, 2}, 40000);
    e.destination = SocketAddressSlot::Ipv6({0x20, 0x01, 0x0d, 0xb8}, 443, 0, 7);
    e.data = {'/', 0, 'x', 0, 0, 0, 0xFF};
    e.applicationPathLength = 6;
    return e;
}

TEST(NfeEventTest, FieldsLandAtTheirOffsetsLittleEndian) {
    // The 304-byte header plus 7 data bytes.
    std::vector<uint8_t> b = SampleEvent().Encode();
    ASSERT_EQ(b.size(), 304u + 7u);
    EXPECT_EQ(GetU32(&b[0]), 304u);
    EXPECT_EQ(GetU32(&b[4]), 0u);
    EXPECT_EQ(GetU32(&b[24]), 7u);
    EXPECT_EQ(GetU32(&b[28]), 6u);
    EXPECT_EQ(GetU32(&b[32]), 2u);
    EXPECT_EQ(b[36], 0x04);  // little-endian process id
    // Bytes 40 to 167 form a 128-byte area. It is all zero when there is no user identifier, and
    // forwarded connects reuse it.
    for (std::size_t i = 40; i < 168; ++i) ASSERT_EQ(b[i], 0) << "no user identifier, byte " << i;
    EXPECT_EQ(b[168], 0x88);
    EXPECT_EQ(b[176], 1);
    EXPECT_EQ(GetU64(&b[184]), 0xA1A2A3A4A5A6A7A8ull);
    EXPECT_EQ(GetU64(&b[192]), 0xB1B2B3B4B5B6B7B8ull);
    EXPECT_EQ(GetU32(&b[200]), 0x00010000u);
    EXPECT_EQ(GetU32(&b[204]), 5u);
    EXPECT_EQ(GetU64(&b[208]), 0x0102030405060708ull);
    EXPECT_EQ(GetU64(&b[216]), 0xC0000001ull);
    EXPECT_EQ(GetU64(&b[224]), 42u);
    EXPECT_EQ(GetU32(&b[232]), 1u);
    // Source: family 2 little-endian, port 40000 in network order, address.
    EXPECT_EQ(b[248], 2);
    EXPECT_EQ(b[249], 0);
    // 40000 is 0x9C40, so the high byte comes first.
    EXPECT_EQ(b[250], 0x9C);
    EXPECT_EQ(b[251], 0x40);
    EXPECT_EQ(b[252], 10);
    EXPECT_EQ(b[276], 23);
    EXPECT_EQ(b[276 + 8], 0x20);
    EXPECT_EQ(b[303], 0);  // scope id 7 is stored as the host writes it
    EXPECT_EQ(b[304 + 6], 0xFF);
}

TEST(NfeEventTest, ApplicationPathTravelsAsTerminatedUtf16) {
    NfeEvent event;
    event.SetApplicationPath("/usr/bin/\xc3\xa9");  // UTF-8
    // é is two UTF-8 bytes but one UTF-16 unit. 9 ASCII units + 1 + the terminator makes 11 units,
    // or 22 bytes. é is unit 9, at bytes 18–19.
    EXPECT_EQ(event.applicationPathLength, 22u);  // 10 UTF-16 units and the terminating zero
    EXPECT_EQ(event.data[18], 0xE9);
    EXPECT_EQ(event.data[19], 0);
    EXPECT_EQ(event.data[20], 0);
    EXPECT_EQ(event.ApplicationPath(), "/usr/bin/\xc3\xa9");

    NfeEvent unnamed;
    // An empty path sends nothing at all, not even a terminator.
    unnamed.SetApplicationPath("");
    EXPECT_EQ(unnamed.applicationPathLength, 0u);
    EXPECT_TRUE(unnamed.data.empty());
}

// A Linux file name is any bytes; UTF-16 carries only text. Each byte that is
// not part of UTF-8 becomes U+FFFD on the wire, as the program always read it.
TEST(NfeEventTest, ApplicationPathBytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string path;
        std::u16string wire;
        std::string read;
    };
    const Case cases[] = {
        {"beyond the first plane", "/opt/\xf0\x9f\x98\x80", u"/opt/\U0001F600", "/opt/\xf0\x9f\x98\x80"},
        {"Latin-1 byte", "/opt/caf\xe9/run", u"/opt/caf\ufffd/run", "/opt/caf\xef\xbf\xbd/run"},
        {"two stray bytes", "/x\xff\xfe", u"/x\ufffd\ufffd", "/x\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut sequence", "/x\xe4\xb8", u"/x\ufffd\ufffd", "/x\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        NfeEvent event;
        event.SetApplicationPath(c.path);
        std::vector<uint8_t> expected;
        // Builds the expected bytes as little-endian UTF-16 including the terminating unit.
        for (char16_t unit : c.wire + u'\0') {
            expected.push_back(static_cast<uint8_t>(unit & 0xFF));
            expected.push_back(static_cast<uint8_t>(unit >> 8));
        }
        EXPECT_EQ(event.data, expected) << c.name;
        EXPECT_EQ(event.applicationPathLength, expected.size()) << c.name;
        EXPECT_EQ(event.ApplicationPath(), c.read) << c.name;
    }

    // A lone surrogate from the wire, which UTF-8 cannot carry.
    NfeEvent lone;
    // Unit 0xD800 is a high surrogate with no low half after it, followed by 'x' and the
    // terminator.
    lone.data = {'/', 0, 0x00, 0xD8, 'x', 0, 0, 0};
    lone.applicationPathLength = 8;
    EXPECT_EQ(lone.ApplicationPath(), "/\xef\xbf\xbdx");
}

TEST(NfeEventTest, DecodeRoundTripsAndRejectsBadFraming) {
    NfeEvent e = SampleEvent();
    std::vector<uint8_t> b = e.Encode();
    auto back = NfeEvent::Decode(b.data(), b.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Encode(), b);
    // applicationPathLength is 6, so the trailing 0xFF is not part of the path.
    EXPECT_EQ(back->ApplicationPath(), "/x");

    // The size must equal 304 plus the data length stored at offset 24.
    EXPECT_FALSE(NfeEvent::Decode(b.data(), b.size() - 1));  // size != 304 + data length
    EXPECT_FALSE(NfeEvent::Decode(b.data(), 303));
    std::vector<uint8_t> badHeader = b;
    // The size word at offset 0 must be 304.
    PutU32(&badHeader[0], 300);
    EXPECT_FALSE(NfeEvent::Decode(badHeader.data(), badHeader.size()));
    std::vector<uint8_t> badPath = b;
    // The path length at offset 28 is raised to 8, which is more than the 7 data bytes.
    PutU32(&badPath[28], 8);  // path longer than the data
    EXPECT_FALSE(NfeEvent::Decode(badPath.data(), badPath.size()));
}

TEST(NfeEventTest, QueueTimeTravelsIn100NanosecondUnitsOfTheMonotonicClock) {
    NfeEvent e;
    e.queueTime = std::chrono::steady_clock::time_point(100s + 123456789ns);
    std::vector<uint8_t> b = e.Encode();
    // 100.123456789 s counts as 1001234567 ticks of 100 ns.
    EXPECT_EQ(GetU64(&b[208]), 1001234567u) << "the nanoseconds below 100 are dropped";
    EXPECT_EQ(NfeEvent::DecodeHeader(b.data()).queueTime, std::chrono::steady_clock::time_point(100s + 123456700ns));

    // A count past what the clock can hold.
    PutU64(&b[208], ~0ull);
    EXPECT_EQ(NfeEvent::DecodeHeader(b.data()).queueTime, std::chrono::steady_clock::time_point::max());
}

TEST(NfeEventTest, MessageTextStopsAtTheTerminatingZero) {
    NfeEvent e;
    std::string text = "107:Abandoned redirection request detected";
    // The stored data includes its zero terminator, and MessageText leaves it out.
    e.data.assign(text.begin(), text.end());
    e.data.push_back(0);
    EXPECT_EQ(e.MessageText(), text);
}

TEST(NfeEventTest, AnswerIsAZeroedHeaderWithIdFlagsAndDestination) {
    auto dest = SocketAddressSlot::Ipv4({127, 0, 0, 1}, 8080);
    // An answer is only the 304-byte header: the request id at 184, the answer flags at 204 (2 for
    // NFE_ANSWER_REDIRECT) and the destination slot at 276.
    std::vector<uint8_t> a = NfeEvent::EncodeAnswer(0x55, NFE_ANSWER_REDIRECT, dest);
    ASSERT_EQ(a.size(), 304u);
    EXPECT_EQ(GetU32(&a[0]), 304u);
    EXPECT_EQ(GetU64(&a[184]), 0x55u);
    EXPECT_EQ(GetU32(&a[204]), 2u);
    EXPECT_EQ(SocketAddressSlot::FromBytes(&a[276]), dest);
    for (std::size_t i = 4; i < 184; ++i) ASSERT_EQ(a[i], 0) << i;
}

// In the 51244-byte block, processId is at 4 and interceptOwnProcess is the byte at 9.
// maxEventAgeSeconds is at 12, the insertion prefix at 16, the terminator at 36 and the host
// patterns at 37. Insertion data starts at 50037, its length is at 51040, capture patterns are at
// 51044 and their masks at 51144.
TEST(NfeConfigTest, FieldsLandAtTheirOffsets) {
    NfeConfig c;
    c.processId = 777;
    c.interceptOwnProcess = 1;
    c.maxEventAgeSeconds = 5;
    c.insertionPrefix[0] = 'G';
    c.insertionTerminator = ' ';
    c.insertionHostPatterns[0] = 'a';
    c.insertionData[999] = 0x7F;
    c.insertionDataLength = 1000;
    // Stored as a length byte followed by the pattern bytes, with the mask in the same form in its
    // own area.
    ASSERT_TRUE(c.AppendCapturePattern({0x16, 0x03}, {0xFF, 0xFF}));
    std::vector<uint8_t> b = c.Encode();
    ASSERT_EQ(b.size(), 51244u);
    EXPECT_EQ(GetU32(&b[0]), 51244u);
    EXPECT_EQ(GetU32(&b[4]), 777u);
    EXPECT_EQ(b[9], 1);
    EXPECT_EQ(GetU32(&b[12]), 5u);
    EXPECT_EQ(b[16], 'G');
    EXPECT_EQ(b[36], ' ');
    EXPECT_EQ(b[37], 'a');
    EXPECT_EQ(b[50037 + 999], 0x7F);
    EXPECT_EQ(GetU32(&b[51040]), 1000u);
    EXPECT_EQ(b[51044], 2);
    EXPECT_EQ(b[51045], 0x16);
    EXPECT_EQ(b[51144], 2);
    EXPECT_EQ(b[51146], 0xFF);
    EXPECT_EQ(NfeConfig::Decode(b.data()).Encode(), b);
}

TEST(NfeConfigTest, CapturePatternsMustEndAtIndex99OrBelow) {
    NfeConfig c;
    std::vector<uint8_t> p(97, 0x41);
    EXPECT_TRUE(c.AppendCapturePattern(p, p));  // length byte 0, last byte 97, next index 98
    EXPECT_FALSE(c.AppendCapturePattern({1}, {1}));
    NfeConfig d;
    std::vector<uint8_t> tooLong(99, 0x41);
    EXPECT_FALSE(d.AppendCapturePattern(tooLong, tooLong));
    // A pattern and a mask of different lengths are refused.
    EXPECT_FALSE(d.AppendCapturePattern({1, 2}, {1}));
    // Refused appends store nothing.
    EXPECT_FALSE(d.HasCapturePatterns());
}

TEST(NfeFlowOperationTest, EncodesAndChecksLengths) {
    NfeFlowOperation op;
    op.streamFlags = 0x00010000;
    op.flowId = 0x0102030405060708ull;
    op.operation = NFE_FLOW_INJECT;
    op.data = {1, 2, 3, 4};
    std::vector<uint8_t> b = op.Encode();
    // A 32-byte header plus 4 data bytes. The data length is at 4, the stream flags at 8, the flow
    // id at 16, and the operation at 24, where NFE_FLOW_INJECT is 2.
    ASSERT_EQ(b.size(), 36u);
    EXPECT_EQ(GetU32(&b[0]), 32u);
    EXPECT_EQ(GetU32(&b[4]), 4u);
    EXPECT_EQ(GetU32(&b[8]), 0x00010000u);
    EXPECT_EQ(GetU64(&b[16]), 0x0102030405060708ull);
    EXPECT_EQ(GetU32(&b[24]), 2u);
    auto back = NfeFlowOperation::Decode(b.data(), b.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, op.data);
    // The size no longer matches the data length field, so Decode refuses it: it needs an exact
    // fit.
    b.resize(40);  // data length field still reads 4
    EXPECT_FALSE(NfeFlowOperation::Decode(b.data(), b.size()));
}

TEST(NfeCountersTest, RoundTrip) {
    NfeCounters c{3, 9};
    std::vector<uint8_t> b = c.Encode();
    // A size word followed by the two counters.
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(GetU32(&b[0]), 12u);
    auto back = NfeCounters::Decode(b.data(), b.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->flowContexts, 3u);
    EXPECT_EQ(back->redirectRequests, 9u);
}

TEST(NfePortRulesTest, RoundTripsEveryKind) {
    std::vector<uint8_t> two = NfePortRules::Of({{80, 80}, {8000, 8100}}).Encode();
    // The size is 12, the flags are 0 and the count is 2, followed by little-endian u16 pairs:
    // 8000 = 0x1F40 and 8100 = 0x1FA4.
    const std::vector<uint8_t> wire = {12, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 80, 0, 80, 0, 0x40, 0x1F, 0xA4, 0x1F};
    EXPECT_EQ(two, wire);
    EXPECT_EQ(NfePortRules::All().Encode(), (std::vector<uint8_t>{12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<NfePortRange> most;
    // Exactly kNfeMaxPortRanges single ports. They sit on odd numbers, so no two touch and they
    // are not joined.
    for (uint16_t p = 1; p <= 2 * kNfeMaxPortRanges; p += 2) most.push_back({p, p});
    for (const NfePortRules& rules : {NfePortRules::All(), NfePortRules::Of({}), NfePortRules::Of({{443, 443}}),
                                      NfePortRules::Of(most)}) {
        const std::vector<uint8_t> bytes = rules.Encode();
        // Seeded with another value, so the decode has to overwrite it.
        NfePortRules back = NfePortRules::Of({{1, 1}});
        ASSERT_EQ(NfePortRules::Decode(bytes.data(), bytes.size(), back), kStatusSuccess);
        EXPECT_EQ(back, rules);
    }
}

TEST(NfePortRulesTest, MalformedRecordsAreRefused) {
    auto with = [](std::vector<uint8_t> bytes, std::size_t at, uint16_t value) {
        PutU16(&bytes[at], value);
        return bytes;
    };
    const std::vector<uint8_t> one = NfePortRules::Of({{80, 90}}).Encode();
    std::vector<uint8_t> tooMany = NfePortRules::Of({}).Encode();
    // The count is max + 1, and max + 1 ranges follow so the byte size agrees. Only the count is
    // out of range.
    PutU32(&tooMany[8], kNfeMaxPortRanges + 1);
    for (uint32_t i = 0; i <= kNfeMaxPortRanges; ++i) tooMany.insert(tooMany.end(), {80, 0, 80, 0});
    std::vector<uint8_t> allWithRange = one;
    PutU32(&allWithRange[4], NFE_PORT_RULES_ALL_PORTS);
    std::vector<uint8_t> unknownFlag = one;
    PutU32(&unknownFlag[4], 2);
    std::vector<uint8_t> longer = one;
    longer.push_back(0);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t status;
    } cases[] = {
        {"shorter than the header", std::vector<uint8_t>(one.begin(), one.begin() + 11), kStatusInvalidBufferSize},
        {"header size 16", with(one, 0, 16), kStatusInvalidParameter1},
        {"count beyond the bytes", std::vector<uint8_t>(one.begin(), one.end() - 1), kStatusInvalidParameter2},
        {"bytes beyond the count", longer, kStatusInvalidParameter2},
        {"too many ranges", tooMany, kStatusInvalidParameter2},
        {"port 0", with(one, 12, 0), kStatusInvalidParameter},
        {"first above last", with(one, 12, 91), kStatusInvalidParameter},
        {"all ports with a range", allWithRange, kStatusInvalidParameter},
        {"unknown flag", unknownFlag, kStatusInvalidParameter},
    };
    for (const auto& c : cases) {
        NfePortRules out = NfePortRules::Of({{7, 7}});
        EXPECT_EQ(NfePortRules::Decode(c.bytes.data(), c.bytes.size(), out), c.status) << c.name;
        // On any refusal, out keeps its earlier value.
        EXPECT_EQ(out, NfePortRules::Of({{7, 7}})) << c.name;
    }
}

TEST(NfePortRulesTest, RangesAreJoinedAndTooManyHoldEveryPort) {
    // Of sorts the ranges and joins those that overlap or touch: 80, 81–85 and 84–90 become 80–90.
    // It drops 0–5, which contains port 0, and 9–8, whose first port is above its last.
    const NfePortRules joined = NfePortRules::Of({{8080, 8080}, {80, 80}, {81, 85}, {84, 90}, {0, 5}, {9, 8}});
    EXPECT_EQ(joined.ranges, (std::vector<NfePortRange>{{80, 90}, {8080, 8080}}));
    EXPECT_TRUE(joined.Holds(85) && joined.Holds(8080));
    EXPECT_FALSE(joined.Holds(91) || joined.Holds(443) || joined.Holds(0));
    // Ranges that together cover 1 to 65535 become allPorts.
    EXPECT_TRUE(NfePortRules::Of({{1, 100}, {101, 65535}}).allPorts);
    std::vector<NfePortRange> many;
    // One range more than a record can hold, so Of widens the rules to every port instead of
    // dropping some.
    for (uint16_t p = 1; p <= 2 * (kNfeMaxPortRanges + 1); p += 2) many.push_back({p, p});
    EXPECT_EQ(NfePortRules::Of(many), NfePortRules::All());
    EXPECT_FALSE(NfePortRules::Of({}).Holds(443));
}

}  // namespace
}  // namespace hbt

namespace hbt {
namespace {

TEST(NfeForwardedInterfacesTest, RoundTripsMatchesByNameOrPrefixAndRefusesMalformedRecords) {
    const NfeForwardedInterfaces two{{"docker0", "virbr+"}};
    const std::vector<uint8_t> bytes = two.Encode();
    // A 12-byte header plus 16 bytes for each name. A trailing '+' marks a prefix, so virbr12
    // matches.
    ASSERT_EQ(bytes.size(), 12u + 2 * 16u);
    NfeForwardedInterfaces back;
    ASSERT_EQ(NfeForwardedInterfaces::Decode(bytes.data(), bytes.size(), back), kStatusSuccess);
    EXPECT_EQ(back, two);
    EXPECT_TRUE(back.Watches("docker0"));
    EXPECT_TRUE(back.Watches("virbr12"));
    EXPECT_FALSE(back.Watches("docker01"));
    EXPECT_FALSE(back.Watches("wg0"));

    // Overwrites bytes starting at offset at; the names begin at 12.
    auto with = [&](std::size_t at, std::vector<uint8_t> replacing) {
        std::vector<uint8_t> changed = bytes;
        std::copy(replacing.begin(), replacing.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
        return changed;
    };
    std::vector<uint8_t> unterminated = bytes;
    // The first name fills all 16 of its bytes with no zero.
    std::fill(unterminated.begin() + 12, unterminated.begin() + 28, 'a');
    const struct {
        const char* name;
        std::vector<uint8_t> record;
        uint32_t status;
    } cases[] = {
        {"shorter than the header", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 11), kStatusInvalidBufferSize},
        {"header size", with(0, {16}), kStatusInvalidParameter1},
        {"count beyond the record", with(8, {3}), kStatusInvalidParameter2},
        {"a flag", with(4, {1}), kStatusInvalidParameter},
        {"a blank in a name", with(12 + 3, {' '}), kStatusInvalidParameter},
        {"a prefix mark inside a name", with(12, {'+'}), kStatusInvalidParameter},
        {"an empty name", with(12, {0}), kStatusInvalidParameter},
        {"a name without its end", unterminated, kStatusInvalidParameter},
    };
    for (const auto& c : cases) {
        NfeForwardedInterfaces out = two;
        EXPECT_EQ(NfeForwardedInterfaces::Decode(c.record.data(), c.record.size(), out), c.status) << c.name;
        // A refused decode leaves out equal to two.
        EXPECT_EQ(out, two) << c.name;
    }
}

TEST(NfeEventTest, ForwardedConnectCarriesItsInterfaceWhereTheUserIdentifierWas) {
    NfeEvent event;
    event.type = NFE_EVENT_CONNECT_REDIRECT;
    // 15 characters plus the zero fill 16 bytes from offset 40.
    event.forwardedFrom = "br-0123456789ab";  // the longest name an interface has
    const std::vector<uint8_t> bytes = event.Encode();
    EXPECT_EQ(std::string(bytes.begin() + 40, bytes.begin() + 56), std::string("br-0123456789ab") + '\0');
    EXPECT_EQ(NfeEvent::Decode(bytes.data(), bytes.size())->forwardedFrom, "br-0123456789ab");
    event.forwardedName = std::string(200, 'n');  // cut to what its room holds
    const std::optional<NfeEvent> named = NfeEvent::Decode(event.Encode().data(), event.EncodedSize());
    EXPECT_EQ(named->forwardedFrom, "br-0123456789ab");
    // The 128-byte area holds 16 bytes for forwardedFrom, and the name keeps a terminator, so 128
    // - 16 - 1 = 111.
    EXPECT_EQ(named->forwardedName, std::string(111, 'n'));
    event.forwardedFrom.clear();
    event.forwardedName.clear();
    const std::vector<uint8_t> own = event.Encode();
    // With both cleared, the whole 128-byte area is zero.
    EXPECT_EQ(std::count(own.begin() + 40, own.begin() + 168, 0), 128);
}

}  // namespace
}  // namespace hbt
