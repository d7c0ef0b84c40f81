// The event loop against a scripted device: what the engine does not produce
// on its own (failures, a lost engine, unknown flows and event types).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "engine_client/engine_event_loop.h"
#include "engine_protocol/byte_order.h"
#include "engine_protocol/nfe_flow_operation.h"
#include "engine_protocol/nfe_protocol.h"
#include "scripted_device.h"
#include "test_engine_host.h"
#include "tests/log/log_capture.h"

namespace hbt {
namespace {

using namespace std::chrono_literals;

// Cases the engine does not produce on its own come from a scripted device.
class EventLoopScripted : public ::testing::Test {
protected:
    // Each device open calls this callback, which builds a fresh ScriptedDevice primed with one
    // successful four-byte version reply and points scripted at it, so tests can replace its
    // replies; sent collects the requests of every device. The loop's sleep function only records
    // durations, so back-off waits take no time.
    EventLoopScripted()
        : client([this](EngineOpenFailure&) {
              auto device = std::make_unique<ScriptedDevice>(&sent);
              std::vector<uint8_t> version{115, 0, 0, 0};
              device->replies = {DeviceReply{kStatusSuccess, 4, version}};
              scripted = device.get();
              return device;
          }),
          loop(host, client, [this](std::chrono::milliseconds duration) { sleeps.push_back(duration); }) {}

    void SetUp() override {
        // Opening runs the callback above, so scripted is set before any test body uses it.
        ASSERT_TRUE(client.NfeOpenDevice());
    }

    // A successful reply whose output is the encoded event and whose byte count is its size.
    static DeviceReply EventReply(const NfeEvent& event) {
        auto bytes = event.Encode();
        return DeviceReply{kStatusSuccess, static_cast<uint32_t>(bytes.size()), bytes};
    }
    // A failed request with the given status and no output.
    static DeviceReply Failure(uint32_t status) { return DeviceReply{status, 0, {}}; }

    // Members are built in declaration order, so the log capture exists before anything below it.
    LogCapture log;
    TestHost host;
    std::vector<SentRequest> sent;
    ScriptedDevice* scripted = nullptr;
    NfeDeviceClient client;
    std::vector<std::chrono::milliseconds> sleeps;
    // Declared after host, client and sleeps, which its constructor is given, so they are built
    // first.
    EngineEventLoop loop;
};

TEST_F(EventLoopScripted, UnknownFlowIsClosed) {
    NfeEvent data;
    data.type = NFE_EVENT_STREAM_DATA;
    data.flowId = 99;
    data.streamFlags = NFE_STREAM_FLAG_SEND;
    data.source = *ParseIpAddress("192.0.2.2", 40000);
    data.destination = *ParseIpAddress("192.0.2.1", 443);
    data.data = {1, 2, 3};
    // A default reply is left for the request the loop sends after handling the event.
    scripted->replies = {EventReply(data), DeviceReply{}};
    // Clearing sent makes sent.back() below a request made by this Step.
    sent.clear();
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{
                               L"FlowId 99 not found, connection closed (192.0.2.2:40000->192.0.2.1:443)"});
    ASSERT_EQ(sent.back().controlCode, NFE_IOCTL_FLOW_OPERATION);
    // The request that closes the flow carries the flow id and no data.
    auto op = NfeFlowOperation::Decode(sent.back().input.data(), sent.back().input.size());
    ASSERT_TRUE(op);
    EXPECT_EQ(op->flowId, 99u);
    EXPECT_EQ(op->streamFlags, 5u);
    EXPECT_TRUE(op->data.empty());
}

// An engine message event; `text` goes with its terminating zero.
NfeEvent MessageEvent(uint32_t severity, uint64_t status, uint64_t parameter, const std::string& text = "") {
    NfeEvent message;
    message.type = NFE_EVENT_MESSAGE;
    message.messageSeverity = severity;
    message.messageStatus = status;
    message.messageParameter = parameter;
    // Empty text leaves data empty, with no terminating zero.
    if (!text.empty()) {
        message.data.assign(text.begin(), text.end());
        message.data.push_back(0);
    }
    return message;
}

// A connect-redirect event from 192.0.2.2:40000 to port 80.
NfeEvent ScriptedConnect() {
    NfeEvent connect;
    connect.type = NFE_EVENT_CONNECT_REDIRECT;
    connect.redirectRequestId = 5;
    connect.processId = 42;
    connect.source = *ParseIpAddress("192.0.2.2", 40000);
    connect.destination = *ParseIpAddress("93.184.216.34", 80);
    return connect;
}

// Packs one 32-bit status per answered event, four bytes each in order, as a reply to the batched
// answer: two statuses make an 8-byte reply.
DeviceReply Statuses(const std::vector<uint32_t>& statuses) {
    std::vector<uint8_t> bytes(4 * statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) PutU32(&bytes[4 * i], statuses[i]);
    return DeviceReply{kStatusSuccess, static_cast<uint32_t>(bytes.size()), bytes};
}

// The events of one read are answered in one request once the read is used
// up; each answer's result is reported on its own.
TEST_F(EventLoopScripted, EventsOfOneReadAreAnsweredTogether) {
    NfeEvent first = ScriptedConnect(), second = ScriptedConnect();
    second.redirectRequestId = 6;
    second.destination = *ParseIpAddress("198.51.100.7", 80);
    // Two events joined in one read's output.
    std::vector<uint8_t> batch = first.Encode();
    const std::vector<uint8_t> more = second.Encode();
    batch.insert(batch.end(), more.begin(), more.end());
    scripted->replies = {DeviceReply{kStatusSuccess, static_cast<uint32_t>(batch.size()), batch},
                         Statuses({kStatusSuccess, kStatusNoSuchRedirect})};
    sent.clear();
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    // The first Step reads the batch and handles the first connect; its answer waits until the
    // next Step handles the second.
    EXPECT_EQ(sent.size(), 1u) << "no answer before the read is used up";
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandledWithError);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].controlCode, NFE_IOCTL_GET_EVENTS);
    EXPECT_EQ(sent[1].controlCode, NFE_IOCTL_PROCESS_REDIRECTS);
    // One request answers both events, 2 * kNfeEventHeaderSize bytes of input.
    EXPECT_EQ(sent[1].input.size(), 2 * kNfeEventHeaderSize);
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{
                               L"192.0.2.2:40000->93.184.216.34:80 (process)",
                               L"ProcessRedirect failed with error no connect held with this id (the engine refused the request)"}));
    // The second status is kStatusNoSuchRedirect, which makes the Step an error and leaves only
    // the first connect's record.
    ASSERT_EQ(host.records.size(), 1u) << "the failed answer's record is withdrawn";
    EXPECT_EQ(host.records[0].destination, first.destination);
}

TEST_F(EventLoopScripted, BatchWithABrokenEventIsRefused) {
    std::vector<uint8_t> batch = ScriptedConnect().Encode();
    std::vector<uint8_t> cut = ScriptedConnect().Encode();
    // Dropping one byte cuts the second event short, and the whole read is refused as malformed,
    // not just that event.
    cut.resize(cut.size() - 1);
    batch.insert(batch.end(), cut.begin(), cut.end());
    scripted->replies = {DeviceReply{kStatusSuccess, static_cast<uint32_t>(batch.size()), batch}};
    uint32_t bytes = 0;
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(client.GetEvents(buffer, bytes).kind, EngineErrorKind::kMalformedReply);
}

TEST_F(EventLoopScripted, SecondEngineNotStartedFailureInARowIsLogged) {
    const NfeEvent connect = ScriptedConnect();
    // Two reads, each a connect whose answer fails with kStatusServerDisabled; the first failure
    // logs nothing and the second in a row logs one line.
    scripted->replies = {EventReply(connect), Failure(kStatusServerDisabled), EventReply(connect),
                         Failure(kStatusServerDisabled)};
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandledWithError);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandledWithError);
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"ProcessRedirect failed with error engine not started (the engine refused the request)"});
}

// A record left behind by a failed redirect would be claimed by the next
// connection from the same client port, and send it to the wrong destination.
TEST_F(EventLoopScripted, FailedRedirectWithdrawsItsRecord) {
    const NfeEvent connect = ScriptedConnect();
    NfeEvent next = connect;
    next.redirectRequestId = 6;
    next.destination = *ParseIpAddress("198.51.100.7", 80);
    // The first answer fails; the next connect's answer gets a default reply.
    scripted->replies = {EventReply(connect), Failure(kStatusUnsuccessful), EventReply(next), DeviceReply{}};
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandledWithError);
    // The failed answer's record is gone before the next connect is handled.
    EXPECT_TRUE(host.records.empty());
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.records[0].destination, next.destination);
}

TEST_F(EventLoopScripted, FailedReadsBackOffAndSuccessResetsIt) {
    const NfeEvent message = MessageEvent(NFE_SEVERITY_INFORMATION, 0, 1);
    scripted->replies = {Failure(kStatusUnsuccessful), Failure(kStatusUnsuccessful), Failure(kStatusUnsuccessful),
                         Failure(kStatusUnsuccessful), Failure(kStatusUnsuccessful), EventReply(message),
                         Failure(kStatusUnsuccessful)};
    // Once the script is used up, the core stops.
    std::size_t total = scripted->replies.size();
    // onSubmit runs on each request; once more have gone than the script holds, plus one for the
    // version request, clearing host.running makes Run return.
    scripted->onSubmit = [this, total] {
        if (sent.size() > total + 1) host.running = false;  // + the version request
    };
    loop.Run();
    // Five failures wait 1, 2, 4, 8 and 8 s, doubling and held at 8 s; the success resets it, so
    // the last failure waits 1 s again.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 8s, 1s}));
    auto lines = log.Lines();
    // Every failed read is logged, six in all, not only the first.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"GetEvent failed with error general failure (the engine refused the request)"),
              6);
}

TEST_F(EventLoopScripted, AutomaticStopRestartsTheEngine) {
    NfeEvent stopped = MessageEvent(NFE_SEVERITY_INFORMATION, 1, 2);
    NfeEvent established;
    established.type = NFE_EVENT_FLOW_ESTABLISHED;
    established.flowId = 12;
    // A placeholder record, so the restart can be seen clearing records.
    host.records.push_back({});
    scripted->replies = {EventReply(established), EventReply(stopped), DeviceReply{}};
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    EXPECT_EQ(loop.FlowCount(), 1u);
    sent.clear();
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    EXPECT_EQ(loop.FlowCount(), 0u);
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"Network Engine was stopped automatically. Restarting."});
    EXPECT_TRUE(host.records.empty());
    // This message makes the loop log an automatic stop, drop its flow and records, and send a
    // start request after the read.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].controlCode, NFE_IOCTL_START);

    // The same message with status 0 is logged as a plain stop and restarts nothing: only the read
    // request goes out.
    stopped.messageStatus = 0;
    scripted->replies = {EventReply(stopped)};
    sent.clear();
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"Network Engine stopped."});
    EXPECT_EQ(sent.size(), 1u);
}

// A service manager restarts an engine that died: the read fails once, the
// loop says so once and reopens with growing waits until an engine takes the
// device, then serves the new one.
TEST_F(EventLoopScripted, LostEngineIsReopenedWithBackOffAndServedAgain) {
    NfeEvent established;
    established.type = NFE_EVENT_FLOW_ESTABLISHED;
    established.flowId = 12;
    host.records.push_back({});
    scripted->replies = {EventReply(established), Failure(kStatusCancelled)};
    bool oldDeviceClosed = false;
    int attempts = 0;
    // The loop calls host.reopen for each attempt; the first six return false, and the seventh
    // opens a fresh device through the client's callback, which repoints scripted, so the new
    // replies and onSubmit go to the new device.
    host.reopen = [&] {
        // Checked on every attempt: the old device is already closed, the loss was counted once,
        // and records and flows are cleared.
        oldDeviceClosed = !client.IsOpen();
        EXPECT_EQ(host.enginesGone, 1);
        EXPECT_TRUE(host.records.empty());
        EXPECT_EQ(loop.FlowCount(), 0u);
        if (++attempts < 7) return false;
        if (!client.NfeOpenDevice()) return false;
        // The new engine holds one connect; the core stops once it is answered.
        scripted->replies = {EventReply(ScriptedConnect()), DeviceReply{}};
        scripted->onSubmit = [this] {
            if (sent.back().controlCode == NFE_IOCTL_PROCESS_REDIRECT) host.running = false;
        };
        return true;
    };
    loop.Run();

    EXPECT_TRUE(oldDeviceClosed);
    EXPECT_EQ(attempts, 7);
    // A wait comes before each attempt: 500 ms doubling to 4 s, then held at 5 s, seven waits for
    // seven attempts.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 5s, 5s, 5s}));
    // The failed read, the loss and the return are each logged once over all seven attempts.
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{
                               L"GetEvent failed with error the engine's device closed while the request waited",
                               L"Network Engine is gone. Protection is off until it is back.",
                               L"Network Engine is back. Protection restored.",
                               L"192.0.2.2:40000->93.184.216.34:80 (process)"}));
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.records[0].destination, ScriptedConnect().destination);
    EXPECT_EQ(host.enginesGone, 1);
}

TEST_F(EventLoopScripted, StopDuringTheReopenWaitsEndsTheLoop) {
    scripted->replies = {Failure(kStatusCancelled)};
    int attempts = 0;
    // Every attempt this test reaches fails.
    host.reopen = [&] { return ++attempts > 100; };
    // A second loop over the same host and client, whose sleep function stops the host.
    EngineEventLoop stopping(host, client, [this](std::chrono::milliseconds duration) {
        sleeps.push_back(duration);
        if (sleeps.size() == 3) host.running = false;  // Stop during the third wait
    });
    stopping.Run();
    // A wait comes before each attempt, so attempts follow the first and second waits, and the
    // stop during the third ends the loop before a third attempt.
    EXPECT_EQ(attempts, 2);
    auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Network Engine is gone. Protection is off until it is back."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Network Engine is back. Protection restored."), 0);
}

TEST_F(EventLoopScripted, EngineErrorMessagesAndTheDisplayOffRule) {
    const NfeEvent abandoned = MessageEvent(NFE_SEVERITY_ERROR, 0, 7, "107:Abandoned redirection request detected");
    NfeEvent unknown;
    // Type 9 is logged as an unexpected event type, yet the Step still counts as handled.
    unknown.type = 9;
    scripted->replies = {EventReply(abandoned), EventReply(abandoned), EventReply(unknown)};
    // With displayOff set the first error message is not logged; the same message with the display
    // back on is.
    host.displayOff = true;
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    host.displayOff = false;
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    EXPECT_EQ(loop.Step(), EngineEventLoop::StepResult::kHandled);
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{
                               L"Event Message: 107:Abandoned redirection request detected. Error=0, Param=7",
                               L"NEGetEvent return unexpected event type: 9"}));
}

}  // namespace
}  // namespace hbt
