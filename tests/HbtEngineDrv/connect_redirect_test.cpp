/*
 * Drives the engine's connect-redirect path through the simulated platform and the device calls
 * that EngineFixture provides. Each test starts the engine with TlsCaptureConfig and holds
 * connects. It then checks the queued events and their exact bytes, and how answers, timeouts and
 * repeated abandonment complete the held connects. Time moves only through platform.Advance.
 * Overdue waiting requests are swept on the next connect or by an explicit ExpirePending pass.
 */
#include <algorithm>

#include "tests/HbtEngineDrv/engine_fixture.h"

namespace hbt {
namespace {

// Lower-case hex, high nibble first, two digits per byte with no separators: {0x1c, 0x00} gives
// "1c00".
std::string HexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

class ConnectRedirectTest : public EngineFixture {
protected:
    void SetUp() override { StartWith(TlsCaptureConfig()); }

    // Every completion the platform recorded for this connect's handle. More than one would mean
    // the connect was completed twice.
    std::vector<ConnectCompletion> CompletionsOf(const SimPlatform::ConnectResult& r) {
        return platform.Completions(r.connectHandle);
    }
};

TEST_F(ConnectRedirectTest, InactiveEngineLetsConnectsPassWithoutRequests) {
    // Once stopped, connects pass at once and nothing is queued or kept waiting.
    ASSERT_EQ(Call(NFE_IOCTL_STOP).status, kStatusSuccess);
    Drain();
    EXPECT_EQ(platform.Connect({}).action, ConnectAction::kPermit);
    EXPECT_EQ(engine.PendingRedirectCount(), 0u);
    EXPECT_EQ(engine.QueuedEventCount(), 0u);
}

TEST_F(ConnectRedirectTest, ConnectEventDescribesTheConnection) {
    SimConnection c;
    c.processId = 31337;
    c.applicationPath = "/usr/bin/wget";
    auto r = platform.Connect(c);
    ASSERT_EQ(r.action, ConnectAction::kHold);
    auto e = NextEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, NFE_EVENT_CONNECT_REDIRECT);
    EXPECT_EQ(e->processId, 31337u);
    EXPECT_EQ(e->redirectRequestId, r.connectHandle);
    EXPECT_EQ(e->endpointHandle, r.endpointHandle);
    EXPECT_EQ(e->ApplicationPath(), "/usr/bin/wget");
    // Thirteen characters plus a terminating zero, two bytes each, make 28 bytes; that is also the
    // whole data length.
    EXPECT_EQ(e->applicationPathLength, (13u + 1u) * 2u);
    EXPECT_EQ(e->data.size(), e->applicationPathLength);
    EXPECT_EQ(e->source, c.local);
    EXPECT_EQ(e->destination, c.remote);
    // A zero queue time would mean the event was never stamped.
    EXPECT_NE(e->queueTime, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(CompletionsOf(r).empty());
}

// The program reads these bytes: whatever the engine calls things inside, a
// connect reaches it laid out as here, field by field.
TEST_F(ConnectRedirectTest, ConnectEventBytesOnTheWire) {
    SimConnection c;
    c.processId = 31337;
    c.applicationPath = "/usr/bin/wget";
    platform.Advance(123456700ns);
    auto r = platform.Connect(c);
    // The handle is fixed so the expected bytes can spell out the redirect id. The endpoint handle
    // follows as 0x1001.
    ASSERT_EQ(r.connectHandle, 0x1000u);
    const DeviceReply reply = Call(NFE_IOCTL_GET_EVENT, {}, kBigBuffer);
    ASSERT_EQ(reply.status, kStatusSuccess);
    // Integers are little-endian (28 is "1c000000"), while ports and addresses keep network order
    // ("9c40" for 40000). The header fields add up to the stated 304 bytes, and the 28 path bytes
    // follow them.
    const std::string expected = std::string("30010000")  // header size 304
                                 + std::string(40, '0')    // reserved
                                 + "1c000000"              // data length 28
                                 + "1c000000"              // application path length 28
                                 + "02000000"              // type: connect redirect
                                 + "697a0000"              // process id 31337
                                 + std::string(256, '0')   // the owner's security identifier: left zero
                                 + "0000000000000000"      // flow id
                                 + "00" + std::string(14, '0')  // inbound, padding
                                 + "0010000000000000"      // redirect request id
                                 + "0110000000000000"      // endpoint handle
                                 + "00000000"              // stream flags
                                 + "00000000"              // answer flags
                                 + "87a0ad3b00000000"      // queue time 1001234567 (100 s + 123.4567 ms), in 100 ns
                                 + std::string(64, '0')    // message status, parameter, severity, reserved
                                 + "0200" "9c40" "0a000002" + std::string(40, '0')  // source 10.0.0.2:40000
                                 + "0200" "0050" "c0000201" + std::string(40, '0')  // destination 192.0.2.1:80
                                 + "2f007500730072002f00620069006e002f0077006700650074000000";  // "/usr/bin/wget"
    EXPECT_EQ(HexOf(reply.output), expected);
}

TEST_F(ConnectRedirectTest, AnswersCompleteTheHeldConnect) {
    auto permit = platform.Connect({});
    ASSERT_EQ(Answer(permit.connectHandle, NFE_ANSWER_PERMIT), kStatusSuccess);
    ASSERT_EQ(CompletionsOf(permit).size(), 1u);
    // A permit completes the connect exactly once, without a redirect.
    EXPECT_FALSE(CompletionsOf(permit)[0].redirect);

    // IPv4: 16 bytes of the new destination are taken, the rest stays zero.
    auto v4 = platform.Connect({});
    SocketAddressSlot proxy = SocketAddressSlot::Ipv4({127, 0, 0, 1}, 50123);
    SocketAddressSlot noisy = proxy;
    noisy.bytes[20] = 0xAB;  // beyond the IPv4 layout
    // The completion must equal proxy, so byte 20 of the answer must not be carried over.
    ASSERT_EQ(Answer(v4.connectHandle, NFE_ANSWER_REDIRECT, noisy), kStatusSuccess);
    ASSERT_EQ(CompletionsOf(v4).size(), 1u);
    EXPECT_TRUE(CompletionsOf(v4)[0].redirect);
    EXPECT_EQ(CompletionsOf(v4)[0].newRemote, proxy);
    // Process 77 is the id whose own connects OwnAndAlreadyRedirectedConnectsAreNotTouched lets
    // through.
    EXPECT_EQ(CompletionsOf(v4)[0].redirectTargetProcessId, 77u);

    SimConnection c6;
    c6.local = SocketAddressSlot::Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 40000);
    c6.remote = SocketAddressSlot::Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80);
    auto v6 = platform.Connect(c6);
    SocketAddressSlot proxy6 = SocketAddressSlot::Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 50124, 0, 3);
    ASSERT_EQ(Answer(v6.connectHandle, NFE_ANSWER_REDIRECT, proxy6), kStatusSuccess);
    ASSERT_EQ(CompletionsOf(v6).size(), 1u);
    EXPECT_EQ(CompletionsOf(v6)[0].newRemote, proxy6);

    // The same id again, and an id never issued.
    EXPECT_EQ(Answer(v4.connectHandle, NFE_ANSWER_PERMIT), kStatusNoSuchRedirect);
    EXPECT_EQ(Answer(0xDEAD, NFE_ANSWER_PERMIT), kStatusNoSuchRedirect);
    EXPECT_EQ(CompletionsOf(v4).size(), 1u);
    EXPECT_EQ(engine.PendingRedirectCount(), 0u);
}

TEST_F(ConnectRedirectTest, InspectIsKeptForTheFlowOnlyWhilePatternsExist) {
    auto inspected = platform.Connect({});
    // Answer 5 completes the connect but keeps one pending request, so the later flow of this
    // endpoint can be matched to it.
    ASSERT_EQ(Answer(inspected.connectHandle, 5), kStatusSuccess);
    ASSERT_EQ(CompletionsOf(inspected).size(), 1u);
    EXPECT_EQ(engine.PendingRedirectCount(), 1u);
    // Answered once: a second answer must not complete the connect again.
    EXPECT_EQ(Answer(inspected.connectHandle, 5), kStatusNoSuchRedirect);
    EXPECT_EQ(CompletionsOf(inspected).size(), 1u);

    // Establishing the flow uses up the kept request and creates one flow context marked for
    // inspection.
    uint64_t flow = platform.Establish({}, inspected.endpointHandle);
    EXPECT_TRUE(platform.IsInspected(flow));
    EXPECT_EQ(engine.PendingRedirectCount(), 0u);
    EXPECT_EQ(engine.FlowCount(), 1u);
    Drain();

    // Without capture patterns the answer completes the connect and keeps nothing.
    Configure(NfeConfig{});
    auto plain = platform.Connect({});
    ASSERT_EQ(Answer(plain.connectHandle, 5), kStatusSuccess);
    EXPECT_EQ(CompletionsOf(plain).size(), 1u);
    EXPECT_EQ(engine.PendingRedirectCount(), 0u);
    uint64_t notInspected = platform.Establish({}, plain.endpointHandle);
    EXPECT_FALSE(platform.IsInspected(notInspected));
}

TEST_F(ConnectRedirectTest, FlowEstablishedEventAfterInspect) {
    // The test expects the fixture's inspected flow to come from process 4242 running
    // /usr/bin/curl.
    uint64_t flow = InspectedFlow();
    auto events = Drain();
    // The flow-established event is the last one queued.
    ASSERT_EQ(events.back().type, NFE_EVENT_FLOW_ESTABLISHED);
    EXPECT_EQ(events.back().flowId, flow);
    EXPECT_EQ(events.back().processId, 4242u);
    EXPECT_EQ(events.back().ApplicationPath(), "/usr/bin/curl");
}

TEST_F(ConnectRedirectTest, OwnAndAlreadyRedirectedConnectsAreNotTouched) {
    SimConnection own;
    own.processId = 77;
    SimConnection redirected;
    redirected.alreadyRedirected = true;
    SimConnection udp;
    udp.protocol = 17;
    EXPECT_EQ(platform.Connect(own).action, ConnectAction::kPermit);
    EXPECT_EQ(platform.Connect(redirected).action, ConnectAction::kPermit);
    EXPECT_EQ(platform.Connect(udp).action, ConnectAction::kPermit);
    // Only the UDP connect is reported, as message 48. The own-process and already redirected
    // connects pass silently.
    EXPECT_EQ(Texts(Drain()), std::vector<std::string>{"48:Connect redirect layer non TCP protocol"});
    EXPECT_EQ(engine.PendingRedirectCount(), 0u);
}

TEST_F(ConnectRedirectTest, UnansweredConnectIsAbandonedAfterTenSeconds) {
    auto first = platform.Connect({});
    // Exactly ten seconds is not yet overdue; only a wait longer than ten seconds counts.
    platform.Advance(10s);  // not yet past the timeout
    auto second = platform.Connect({});
    EXPECT_TRUE(CompletionsOf(first).empty());

    platform.Advance(1ns);
    // This connect's pass abandons first: it is completed without a redirect and its id is
    // forgotten. The new connect is still held.
    auto third = platform.Connect({});
    ASSERT_EQ(CompletionsOf(first).size(), 1u);
    EXPECT_FALSE(CompletionsOf(first)[0].redirect);
    EXPECT_TRUE(CompletionsOf(second).empty());
    EXPECT_EQ(third.action, ConnectAction::kHold);
    EXPECT_EQ(Answer(first.connectHandle, NFE_ANSWER_PERMIT), kStatusNoSuchRedirect);

    auto events = Drain();
    auto abandoned = std::find_if(events.begin(), events.end(),
                                  [](const NfeEvent& e) { return e.type == NFE_EVENT_MESSAGE; });
    ASSERT_NE(abandoned, events.end());
    EXPECT_EQ(abandoned->MessageText(), "107:Abandoned redirection request detected");
    // The message's parameter is the abandoned request's id.
    EXPECT_EQ(abandoned->messageParameter, first.connectHandle);
    EXPECT_TRUE(engine.IsActive());
}

TEST_F(ConnectRedirectTest, ALonePassLetsAnUnansweredConnectGoWithoutAnotherConnect) {
    auto lone = platform.Connect({});
    platform.Advance(10s + 1ns);
    // A pass run directly, with no connect to trigger it.
    engine.ExpirePending();
    ASSERT_EQ(CompletionsOf(lone).size(), 1u);
    EXPECT_FALSE(CompletionsOf(lone)[0].redirect);
    EXPECT_EQ(Texts(Drain()), std::vector<std::string>{"107:Abandoned redirection request detected"});
    EXPECT_EQ(engine.PendingRedirectCount(), 0u);
}

TEST_F(ConnectRedirectTest, ThirdAbandoningPassInARowStopsTheEngine) {
    // Each 11-second step makes the one waiting connect overdue, so the next connect abandons it.
    // Three such passes in a row stop the engine.
    auto a = platform.Connect({});
    platform.Advance(11s);
    auto b = platform.Connect({});  // pass 1 abandons a
    platform.Advance(11s);
    auto c = platform.Connect({});  // pass 2 abandons b
    platform.Advance(11s);
    auto d = platform.Connect({});  // pass 3 abandons c: emergency stop
    // The stopping pass permits d instead of holding it.
    EXPECT_EQ(d.action, ConnectAction::kPermit);
    EXPECT_FALSE(engine.IsActive());
    for (const auto& r : {a, b, c}) EXPECT_EQ(CompletionsOf(r).size(), 1u);
    EXPECT_EQ(engine.PendingRedirectCount(), 0u);

    auto events = Drain();
    std::vector<std::string> texts = Texts(events);
    // Three abandonment messages, then the emergency-stop message, then the stopped message.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[3], "124:Too many abandoned redirection requests detected. Engine emergency stop");
    EXPECT_EQ(texts[4], "RuzOraDadeda stopped.");
    // Status 1 marks this stop. A device close carries 0, as
    // DeviceIsExclusiveAndCloseStopsTheEngine checks.
    EXPECT_EQ(events.back().messageStatus, 1u);
    for (const auto& e : events) EXPECT_EQ(e.type, NFE_EVENT_MESSAGE) << "connect events dropped by the stop";
}

TEST_F(ConnectRedirectTest, AnAnswerBetweenAbandonmentsResetsTheCount) {
    platform.Connect({});
    platform.Advance(11s);
    platform.Connect({});  // abandonment 1
    platform.Advance(11s);
    auto answered = platform.Connect({});  // abandonment 2
    // A successful answer resets the run of abandoning passes, so the engine survives the next
    // one.
    ASSERT_EQ(Answer(answered.connectHandle, NFE_ANSWER_PERMIT), kStatusSuccess);
    platform.Advance(11s);
    platform.Connect({});  // abandonment 1 again
    EXPECT_TRUE(engine.IsActive());
}

TEST_F(ConnectRedirectTest, InspectionRequestIsForgottenAfterSixtySeconds) {
    auto r = platform.Connect({});
    ASSERT_EQ(Answer(r.connectHandle, 5), kStatusSuccess);
    // Once past sixty seconds, the kept inspect request is dropped by the next connect's pass.
    platform.Advance(60s + 1ns);
    platform.Connect({});
    EXPECT_EQ(engine.PendingRedirectCount(), 1u);  // only the new one
    // The endpoint no longer matches, so its flow is not inspected. The connect itself was already
    // completed once by the answer.
    EXPECT_FALSE(platform.IsInspected(platform.Establish({}, r.endpointHandle)));
    EXPECT_EQ(CompletionsOf(r).size(), 1u);
    EXPECT_TRUE(Texts(Drain()).empty()) << "forgetting an answered request is no abandonment";
}

}  // namespace
}  // namespace hbt
