/*
 * Tests the engine's limits through EngineFixture: a queue of 1000 unread events, the age of the
 * oldest event, 1000 flow contexts and the largest segment that can be captured. Each test checks
 * what the connect or segment that meets the limit gets, and which messages the program then
 * reads.
 */
#include "tests/HbtEngineDrv/engine_fixture.h"

namespace hbt {
namespace {

using EventQueueLimitsTest = EngineFixture;

TEST_F(EventQueueLimitsTest, FullQueuePausesInterceptionAndThenDropsMessages) {
    StartWith(NfeConfig{});
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(platform.Connect({}).action, ConnectAction::kHold);
    // No events are read, so 1000 connect events are queued and 1000 redirects are held.
    ASSERT_EQ(engine.QueuedEventCount(), 1000u);

    for (int i = 0; i < 15; ++i) EXPECT_EQ(platform.Connect({}).action, ConnectAction::kPermit);
    // The 15 refused connects add messages at queue sizes 1000 through 1010 and none after that,
    // so the queue ends at 1011 events.
    EXPECT_EQ(engine.QueuedEventCount(), 1011u) << "one message per refused connect until 1011";
    EXPECT_EQ(engine.PendingRedirectCount(), 1000u);

    auto events = Drain();
    ASSERT_EQ(events.size(), 1011u);
    EXPECT_EQ(events[1000].MessageText(), "391:NfeEventList is too big");
    EXPECT_EQ(events[1000].messageStatus, kStatusUnsuccessful);
    // messageParameter records the queue size when the message was added: 1000 for the first
    // message and 1010 for the last.
    EXPECT_EQ(events[1000].messageParameter, 1000u);
    EXPECT_EQ(events[1010].messageParameter, 1010u);

    // Drained: interception goes on.
    EXPECT_EQ(platform.Connect({}).action, ConnectAction::kHold);
}

TEST_F(EventQueueLimitsTest, OldHeadEventStopsTheEngine) {
    NfeConfig c;
    c.maxEventAgeSeconds = 5;
    StartWith(c);
    auto first = platform.Connect({});
    platform.Advance(5s);
    // The first connect's event is exactly 5 s old here; the limit is crossed only once its age
    // exceeds 5 s.
    EXPECT_EQ(platform.Connect({}).action, ConnectAction::kHold) << "exactly 5 s is not too old";
    platform.Advance(1ns);
    // At 5 s plus 1 ns the head event is too old, so this connect passes and the engine stops,
    // completing the held first connect.
    EXPECT_EQ(platform.Connect({}).action, ConnectAction::kPermit);
    EXPECT_FALSE(engine.IsActive());
    EXPECT_EQ(platform.Completions(first.connectHandle).size(), 1u);

    auto events = Drain();
    ASSERT_EQ(events.size(), 1u) << "connect events dropped, the stop message at the tail";
    EXPECT_EQ(events[0].MessageText(), "RuzOraDadeda stopped.");
    EXPECT_EQ(events[0].messageStatus, 1u);
    EXPECT_EQ(events[0].messageParameter, 2u);
    EXPECT_EQ(events[0].messageSeverity, 1u);

    // The program starts it again.
    EXPECT_EQ(Call(NFE_IOCTL_START).status, kStatusSuccess);
    EXPECT_EQ(platform.Connect({}).action, ConnectAction::kHold);
}

TEST_F(EventQueueLimitsTest, ThousandFlowContextsPauseInterception) {
    StartWith(TlsCaptureConfig());
    for (int i = 0; i < 1000; ++i) {
        InspectedFlow();
        // Draining after each flow keeps the event queue well below its own limit, so only the
        // flow count is under test.
        Drain();
    }
    EXPECT_EQ(platform.Connect({}).action, ConnectAction::kPermit);
    auto events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].MessageText(), "397:g_NfeFlowListSize is too big");
    EXPECT_EQ(events[0].messageParameter, 1000u);
}

TEST_F(EventQueueLimitsTest, OversizeSegmentIsNotCaptured) {
    StartWith(TlsCaptureConfig());
    uint64_t flow = InspectedFlow();
    Drain();
    // 1,000,001 bytes that begin with the first capture pattern, one byte over the size that can
    // still be captured.
    std::vector<uint8_t> huge(1000001, 0);
    huge[0] = 0x16;
    huge[1] = 0x03;
    EXPECT_EQ(platform.Segment(flow, NFE_STREAM_FLAG_SEND, huge), StreamAction::kAllowConnection);
    auto texts = Texts(Drain());
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "134:Size is too big");
    EXPECT_EQ(texts[1], "72:CreateNfeEvent failed");

    uint64_t second = InspectedFlow();
    Drain();
    huge.resize(1000000);
    // Exactly 1,000,000 bytes is captured, blocked and delivered in full.
    EXPECT_EQ(platform.Segment(second, NFE_STREAM_FLAG_SEND, huge), StreamAction::kBlock);
    auto events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.size(), 1000000u);
}

}  // namespace
}  // namespace hbt
