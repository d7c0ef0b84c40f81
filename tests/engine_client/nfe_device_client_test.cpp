/*
 * Checks the engine's device client against a scripted device that plays back canned replies and
 * records every request sent to it. The tests cover the version check on open, the messages for an
 * engine that cannot be reached, the layout of the config and answer records, event reading with
 * buffer growth and record checks, and how flow operations report failures to the log. Each client
 * is made through MakeClient, and its device is created on the first NfeOpenDevice, which consumes
 * the first reply (the version) before any other request.
 */
#include "engine_client/nfe_device_client.h"

#include <gtest/gtest.h>

#include "engine_protocol/byte_order.h"
#include "engine_protocol/nfe_config.h"
#include "engine_protocol/nfe_event.h"
#include "engine_protocol/nfe_flow_operation.h"
#include "engine_protocol/nfe_protocol.h"
#include "log/log_queue.h"
#include "scripted_device.h"
#include "tests/log/log_capture.h"

namespace hbt {
namespace {

// information carries the byte count of the reply, as a device reports how much it wrote.
DeviceReply Ok(std::vector<uint8_t> output = {}) {
    DeviceReply reply;
    reply.information = static_cast<uint32_t>(output.size());
    reply.output = std::move(output);
    return reply;
}

// information here is the size the device asks for when it reports that the buffer is too small.
DeviceReply Fail(uint32_t status, uint32_t information = 0) { return DeviceReply{status, information, {}}; }

std::vector<uint8_t> VersionBytes(uint32_t version) {
    std::vector<uint8_t> out(4);
    PutU32(out.data(), version);
    return out;
}

class DeviceClientTest : public ::testing::Test {
protected:
    // A client whose device is opened on the first NfeOpenDevice with the given replies.
    std::unique_ptr<NfeDeviceClient> MakeClient(std::deque<DeviceReply> replies) {
        // The replies are captured by value, so the device gets its own copy of the script. Every
        // device records its requests into the shared sent_.
        return std::make_unique<NfeDeviceClient>([this, replies](EngineOpenFailure&) {
            auto device = std::make_unique<ScriptedDevice>(&sent_);
            device->replies = replies;
            return device;
        });
    }

    std::vector<std::wstring> Lines() { return log_.Lines(); }

    LogCapture log_;
    std::vector<SentRequest> sent_;
};

// Each way the engine cannot be used is said with its cause and the step that helps.
TEST_F(DeviceClientTest, OpenChecksTheEngineVersion) {
    const std::wstring restart = L"Restart the engine so that the installed version runs: sudo systemctl restart "
                                 L"hbt-engined.";
    struct Case {
        std::deque<DeviceReply> replies;
        bool opened;
        std::vector<std::wstring> lines;
    };
    // 115 matches the client's own version. 114 leads to a version-mismatch message that gives the
    // restart step. A 2-byte reply is too short to hold a version. In both failing cases the
    // client stays closed and keeps a problem.
    const Case cases[] = {
        {{Ok(VersionBytes(115))}, true, {}},
        {{Ok(VersionBytes(114))},
         false,
         {L"The Network Engine speaks protocol version 114, this program version 115: they come from different "
          L"versions of Harbinet.",
          restart}},
        {{Ok({1, 2})},
         false,
         {L"The Network Engine did not answer the version question: Incorrect number of bytes returned.",
          L"Restart it: sudo systemctl restart hbt-engined; its log tells more: journalctl -u hbt-engined."}},
    };
    for (const Case& c : cases) {
        auto client = MakeClient(c.replies);
        EXPECT_EQ(client->NfeOpenDevice(), c.opened);
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(client->LastOpenProblem().Empty(), c.opened);
        EXPECT_EQ(client->IsOpen(), c.opened) << "an engine it cannot speak with is let go";
    }
}

TEST_F(DeviceClientTest, AbsentEngineIsSaidWithItsRemedyAndNotRepeatedWhileWaitedFor) {
    EngineOpenFailure::Cause cause = EngineOpenFailure::Cause::kNotRunning;
    NfeDeviceClient client([&cause](EngineOpenFailure& failure) -> std::unique_ptr<EngineDevice> {
        failure.cause = cause;
        failure.device = "/run/harbinet/HbtEngineDrv";
        failure.userName = "alice";
        failure.userId = 1000;
        return nullptr;
    });
    // The first failure logs the cause together with the command that helps.
    EXPECT_FALSE(client.NfeOpenDevice());
    EXPECT_EQ(Lines(), (std::vector<std::wstring>{
                           L"The Network Engine is not running: nothing serves its device /run/harbinet/HbtEngineDrv.",
                           L"Start it: sudo systemctl start hbt-engined (from a build: scripts/run.sh)."}));
    // While a lost engine is waited for, its absence is expected, and another problem is said once.
    EXPECT_FALSE(client.NfeOpenDevice(AbsentEngineLog::kQuiet));
    EXPECT_TRUE(Lines().empty());
    cause = EngineOpenFailure::Cause::kNotAllowed;
    EXPECT_FALSE(client.NfeOpenDevice(AbsentEngineLog::kQuiet));
    EXPECT_FALSE(client.NfeOpenDevice(AbsentEngineLog::kQuiet));
    EXPECT_EQ(Lines(), (std::vector<std::wstring>{
                           L"The Network Engine does not let the user alice (uid 1000) use it.",
                           L"Allow it: add --allow-uid alice to HBT_ENGINED_ARGS in /etc/default/hbt-engined, then "
                           L"run sudo systemctl restart hbt-engined."}));
    EXPECT_EQ(client.LastOpenProblem().cause, "The Network Engine does not let the user alice (uid 1000) use it.");
}

TEST_F(DeviceClientTest, SetConfigLaysOutPatternsAndRefusesBadListsLocally) {
    auto clientPtr = MakeClient({Ok(VersionBytes(115))});
    NfeDeviceClient& client = *clientPtr;
    ASSERT_TRUE(client.NfeOpenDevice());
    // The version request is cleared so that only the config request is counted.
    sent_.clear();

    ASSERT_TRUE(client.SetConfig(4242, {{0x16, 0x03}, {'G'}}, {{0xff, 0xfe}, {0xff}}).Succeeded());
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].controlCode, NFE_IOCTL_SET_CONFIG);
    ASSERT_EQ(sent_[0].input.size(), kNfeConfigSize);
    const uint8_t* record = sent_[0].input.data();
    EXPECT_EQ(GetU32(record), kNfeConfigSize);
    EXPECT_EQ(GetU32(record + 4), 4242u);
    EXPECT_EQ(GetU16(record + 8), 0u);
    EXPECT_EQ(GetU32(record + 12), 5u);
    // Patterns and masks are each stored as a length byte followed by the bytes, with a 0 after
    // the last entry, so {0x16,0x03},{'G'} becomes 2,0x16,0x03,1,'G',0.
    const std::vector<uint8_t> patterns(record + 51044, record + 51044 + 6);
    const std::vector<uint8_t> masks(record + 51144, record + 51144 + 6);
    EXPECT_EQ(patterns, (std::vector<uint8_t>{2, 0x16, 0x03, 1, 'G', 0}));
    EXPECT_EQ(masks, (std::vector<uint8_t>{2, 0xff, 0xfe, 1, 0xff, 0}));

    struct Refusal {
        std::vector<std::vector<uint8_t>> patterns, masks;
        EngineErrorKind kind;
        std::string message;
    };
    // Each list is refused before anything is sent: a mask list of a different length, a mask of a
    // different length, a pattern whose length does not fit the single length byte, and three
    // patterns that together exceed the space. The last case's patterns total 100 bytes before
    // their length bytes, and the two offsets above are 100 bytes apart.
    const Refusal refusals[] = {
        {{{1}}, {}, EngineErrorKind::kBadRequest, "Mask size does not match"},
        {{std::vector<uint8_t>(3)}, {std::vector<uint8_t>(2)}, EngineErrorKind::kBadRequest,
         "Mask does not match the pattern"},
        {{std::vector<uint8_t>(256)}, {std::vector<uint8_t>(256)}, EngineErrorKind::kBadRequest, "Pattern is too big"},
        {{std::vector<uint8_t>(40), std::vector<uint8_t>(40), std::vector<uint8_t>(20)},
         {std::vector<uint8_t>(40), std::vector<uint8_t>(40), std::vector<uint8_t>(20)},
         EngineErrorKind::kBadRequest,
         "Patterns are too big"},
    };
    sent_.clear();
    for (const Refusal& r : refusals) {
        EngineError error = client.SetConfig(1, r.patterns, r.masks);
        EXPECT_EQ(error.kind, r.kind);
        EXPECT_EQ(error.text, r.message);
    }
    EXPECT_TRUE(sent_.empty());
}

TEST_F(DeviceClientTest, GetEventGrowsItsBufferOnceAndChecksTheRecord) {
    NfeEvent event;
    event.type = NFE_EVENT_STREAM_DATA;
    event.data.assign(1000, 0xAB);
    const std::vector<uint8_t> encoded = event.Encode();  // 1304 bytes

    // Replies in order: version, buffer too small with 1304 needed, the encoded event, then an
    // empty reply. 1304 is the 304-byte header plus the 1000 data bytes.
    auto clientPtr = MakeClient({Ok(VersionBytes(115)), Fail(kStatusBufferTooSmall, 1304), Ok(encoded),
                                         Ok({})});
    NfeDeviceClient& client = *clientPtr;
    ASSERT_TRUE(client.NfeOpenDevice());
    std::vector<uint8_t> buffer(304);
    uint32_t bytes = 0;
    // The first attempt with 304 bytes fails. The client grows the buffer to 1304 and asks again,
    // and the second request carries a capacity of 1304.
    ASSERT_TRUE(client.GetEvent(buffer, bytes).Succeeded());
    EXPECT_EQ(bytes, 1304u);
    EXPECT_EQ(buffer.size(), 1304u);
    EXPECT_EQ(buffer, encoded);
    EXPECT_EQ(sent_.back().outputCapacity, 1304u);

    // An empty reply means no event is waiting, and the buffer keeps its grown size.
    EXPECT_EQ(client.GetEvent(buffer, bytes).kind, EngineErrorKind::kNoEvent);
    EXPECT_EQ(buffer.size(), 1304u);  // never shrinks
}

TEST_F(DeviceClientTest, GetEventRejectsMalformedRecords) {
    // The header claims 300 where the record must say 304.
    std::vector<uint8_t> wrongHeader(304);
    PutU32(wrongHeader.data(), 300);
    // The header says 304 and the record is 310 bytes, so 6 data bytes remain, but the field at
    // offset 24 says 4; the error names both numbers.
    std::vector<uint8_t> wrongData(310);
    PutU32(wrongData.data(), 304);
    PutU32(wrongData.data() + 24, 4);
    struct Case {
        DeviceReply reply;
        EngineErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {Ok(std::vector<uint8_t>(100)), EngineErrorKind::kMalformedReply, "Incorrect number of bytes returned"},
        {Ok(wrongHeader), EngineErrorKind::kMalformedReply, "Incorrect size returned 300 (must be 304)"},
        {Ok(wrongData), EngineErrorKind::kMalformedReply, "Incorrect data size returned 4 (must be 6)"},
        {Fail(kStatusCancelled), EngineErrorKind::kDeviceClosed, "the engine's device closed while the request waited"},
        {Fail(kStatusServerDisabled), EngineErrorKind::kNotStarted, "engine not started (the engine refused the request)"},
        {Fail(0xC00000BB), EngineErrorKind::kRefused, "status 0xC00000BB (the engine refused the request)"},
        // A size needed beyond any event is refused, not allocated.
        {Fail(kStatusBufferTooSmall, 0xFFFFFFFF), EngineErrorKind::kMalformedReply, "Incorrect number of bytes returned"},
    };
    for (const Case& c : cases) {
        auto clientPtr = MakeClient({Ok(VersionBytes(115)), c.reply});
    NfeDeviceClient& client = *clientPtr;
        ASSERT_TRUE(client.NfeOpenDevice());
        std::vector<uint8_t> buffer(1000);
        uint32_t bytes = 0;
        EngineError error = client.GetEvent(buffer, bytes);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.text, c.message);
    }
}

TEST_F(DeviceClientTest, RedirectAnswersAndFlowOperations) {
    auto clientPtr = MakeClient({Ok(VersionBytes(115))});
    NfeDeviceClient& client = *clientPtr;
    ASSERT_TRUE(client.NfeOpenDevice());
    sent_.clear();

    // Parameters the client refuses are rejected before anything reaches the device.
    EXPECT_EQ(client.ProcessRedirect(0, 0, {}, 2).text, "Incorrect input parameters");
    EXPECT_EQ(client.FlowOperation(1, 0, 3, 0, {}).text, "Incorrect input parameters");
    EXPECT_TRUE(sent_.empty());

    std::array<uint8_t, 16> loop6{};
    loop6[15] = 1;
    // The two leading arguments 7 and 1 are packed into one 64-bit field, with 1 in the upper 32
    // bits and 7 in the lower. The last argument 2 lands at offset 204, and the address slot is
    // copied into place at offset 276.
    ASSERT_TRUE(client.ProcessRedirect(7, 1, SocketAddressSlot::Ipv6(loop6, 5555, 0, 9), 2).Succeeded());
    const auto& answer = sent_.back().input;
    ASSERT_EQ(answer.size(), 304u);
    EXPECT_EQ(GetU32(answer.data()), 304u);
    EXPECT_EQ(GetU64(answer.data() + 184), (uint64_t{1} << 32) | 7);
    EXPECT_EQ(GetU32(answer.data() + 204), 2u);
    EXPECT_EQ(SocketAddressSlot::FromBytes(answer.data() + 276), SocketAddressSlot::Ipv6(loop6, 5555, 0, 9));

    NfeEvent flow;
    flow.flowId = 77;
    ASSERT_TRUE(client.InjectIn(flow, "d", "/usr/bin/curl", {1, 2, 3}));
    auto op = NfeFlowOperation::Decode(sent_.back().input.data(), sent_.back().input.size());
    ASSERT_TRUE(op);
    EXPECT_EQ(op->flowId, 77u);
    EXPECT_EQ(op->operation, NFE_FLOW_INJECT);
    // InjectIn delivers toward the local side, so the operation carries the receive flag.
    EXPECT_EQ(op->streamFlags, NFE_STREAM_FLAG_RECEIVE);
    EXPECT_EQ(op->data, (std::vector<uint8_t>{1, 2, 3}));
}

// A connection that had ended is no error; any other refusal is.
TEST_F(DeviceClientTest, FlowWrappersLogTheirFailures) {
    // Raising the screen level lets verbose records reach the queue, so the first record below can
    // be checked; the level is put back once the records are taken.
    SetScreenLogLevel(3);
    auto clientPtr = MakeClient({Ok(VersionBytes(115)), Fail(kStatusNotFound), Fail(kStatusInvalidParameter),
                                 Fail(kStatusInvalidParameter), Fail(kStatusInvalidParameter),
                                 Fail(kStatusInvalidParameter)});
    NfeDeviceClient& client = *clientPtr;
    ASSERT_TRUE(client.NfeOpenDevice());
    NfeEvent flow;
    // A flow id above 32 bits must appear in full in the messages.
    flow.flowId = 5000000000ull;
    flow.processId = 42;
    EXPECT_FALSE(client.DetachFlow(flow, "1.2.3.4:5->6.7.8.9:443", "/usr/bin/curl"));
    EXPECT_FALSE(client.CloseFlow(flow, "", "/usr/bin/curl"));
    EXPECT_FALSE(client.InjectOut(flow, "d", "/usr/bin/curl", {1}));
    EXPECT_FALSE(client.InjectIn(flow, "d", "/usr/bin/curl", {1}));
    EXPECT_FALSE(client.Reinject(flow, "d", "/usr/bin/curl", 65540, {1}));
    auto records = LogQueue::Instance().TakeAll();
    SetScreenLogLevel(2);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, kLogVerbose);
    // Not-found means the connection had already ended, which is logged as verbose and not as an
    // error. The screen prefix combines the file name of the path with the process id.
    EXPECT_EQ(records[0].message, L"1.2.3.4:5->6.7.8.9:443 the connection had ended before the engine could release "
                                  L"it (flow 5000000000)");
    EXPECT_EQ(records[0].screenPrefix, L"curl (42)");
    EXPECT_EQ(records[1].level, kLogError);
    // With an empty description, the message starts with the separating space.
    EXPECT_TRUE(records[1].message.starts_with(L" the engine could not close the connection (flow 5000000000): "));
    EXPECT_TRUE(records[2].message.starts_with(L"d the engine could not send the held bytes out on the connection"));
    EXPECT_TRUE(records[3].message.starts_with(L"d the engine could not deliver the held bytes on the connection"));
    EXPECT_TRUE(records[4].message.starts_with(L"d the engine could not pass the held bytes on the connection"));
}

}  // namespace
}  // namespace hbt
