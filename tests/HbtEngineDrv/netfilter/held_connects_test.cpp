#include "HbtEngineDrv/netfilter/held_connects.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hbt {
namespace {

using Kind = HeldConnects::SynMatch::Kind;
using namespace std::chrono_literals;

// The clock's time `n` nanoseconds after its start.
std::chrono::steady_clock::time_point At(std::size_t n) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n));
}

TcpFourTuple Tuple(uint16_t localPort) {
    TcpFourTuple t;
    t.local = {192, 0, 2, 2};
    t.remote = {192, 0, 2, 1};
    t.localPort = localPort;
    t.remotePort = 443;
    return t;
}

TEST(HeldConnects, RetransmittedSynIsHeldWithItsConnectAndAnsweredWithIt) {
    HeldConnects connects;
    const ClassifyInfo first = connects.Hold(Tuple(50000), 100, 1, {});
    const ClassifyInfo other = connects.Hold(Tuple(50001), 100, 2, {});
    EXPECT_NE(first.connectHandle, other.connectHandle);
    EXPECT_EQ(first.endpointHandle, first.connectHandle);

    EXPECT_EQ(connects.Match(Tuple(50000), 100, 3).kind, Kind::kJoined);
    // Another initial sequence number on the same tuple is another connect.
    EXPECT_EQ(connects.Match(Tuple(50000), 999, 4).kind, Kind::kNew);

    const auto taken = connects.Take(first.connectHandle);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->packetIds, (std::vector<uint32_t>{1, 3}));
    EXPECT_FALSE(connects.Take(first.connectHandle));
    // Taken out and not answered yet: nothing left to join.
    EXPECT_EQ(connects.Match(Tuple(50000), 100, 5).kind, Kind::kNew);
    // The other connect is still held, under its own tuple.
    EXPECT_EQ(connects.Match(Tuple(50001), 100, 6).kind, Kind::kJoined);
}

TEST(HeldConnects, LateRetransmitGetsTheAnswerUntilItIsPruned) {
    HeldConnects connects;
    const auto answeredAt = At(0) + 500s;
    connects.RecordAnswer(Tuple(50000), 100, 0x48420002, answeredAt);
    connects.RecordAnswer(Tuple(50001), 200, 0, answeredAt + HeldConnects::kAnswerKeep);

    const auto late = connects.Match(Tuple(50000), 100, 1);
    EXPECT_EQ(late.kind, Kind::kAnswered);
    EXPECT_EQ(late.mark, 0x48420002u);
    EXPECT_EQ(connects.Match(Tuple(50000), 101, 2).kind, Kind::kNew);  // the port was reused

    connects.PruneAnswers(answeredAt + HeldConnects::kAnswerKeep);
    EXPECT_EQ(connects.Match(Tuple(50000), 100, 3).kind, Kind::kAnswered);
    connects.PruneAnswers(answeredAt + HeldConnects::kAnswerKeep + 1ns);
    EXPECT_EQ(connects.Match(Tuple(50000), 100, 4).kind, Kind::kNew);
    // A later answer outlives the pruning of an older one.
    EXPECT_EQ(connects.Match(Tuple(50001), 200, 5).kind, Kind::kAnswered);
}

// A machine connecting faster than the table holds forgets its oldest
// answers first; an answer given again is as young as its last time.
TEST(HeldConnects, AnswersBeyondTheLimitForgetTheOldestFirst) {
    HeldConnects connects;
    const auto tupleNumber = [](std::size_t n) {
        TcpFourTuple t = Tuple(static_cast<uint16_t>(n));
        t.remote[3] = static_cast<uint8_t>(n >> 16);
        return t;
    };
    for (std::size_t n = 0; n < HeldConnects::kMaxAnswers; ++n) connects.RecordAnswer(tupleNumber(n), 100, 1, At(n));
    connects.RecordAnswer(tupleNumber(0), 100, 2, At(HeldConnects::kMaxAnswers));  // answered again
    EXPECT_EQ(connects.AnswerCount(), HeldConnects::kMaxAnswers);
    EXPECT_EQ(connects.Match(tupleNumber(0), 100, 1).mark, 2u);
    EXPECT_EQ(connects.Match(tupleNumber(1), 100, 1).kind, Kind::kAnswered);

    connects.RecordAnswer(tupleNumber(HeldConnects::kMaxAnswers), 100, 3, At(HeldConnects::kMaxAnswers + 1));
    EXPECT_EQ(connects.Match(tupleNumber(1), 100, 1).kind, Kind::kNew);
    EXPECT_EQ(connects.Match(tupleNumber(0), 100, 1).mark, 2u);
    EXPECT_EQ(connects.Match(tupleNumber(2), 100, 1).kind, Kind::kAnswered);
    EXPECT_EQ(connects.AnswerCount(), HeldConnects::kMaxAnswers);

    // Pruning by age walks the same order and spares the answer given again.
    connects.PruneAnswers(At(HeldConnects::kMaxAnswers) + HeldConnects::kAnswerKeep);
    EXPECT_EQ(connects.AnswerCount(), 2u);
    EXPECT_EQ(connects.Match(tupleNumber(0), 100, 1).mark, 2u);
}

TEST(HeldConnects, HeldConnectIsJoinedBeforeAnOlderAnswerAndAllPacketsAreReleasedAtStop) {
    HeldConnects connects;
    connects.RecordAnswer(Tuple(50000), 100, 7, At(0));
    connects.Hold(Tuple(50000), 100, 1, {});
    EXPECT_EQ(connects.Match(Tuple(50000), 100, 2).kind, Kind::kJoined);
    connects.Hold(Tuple(50001), 300, 3, {});

    std::vector<uint32_t> released = connects.TakeAllPackets();
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<uint32_t>{1, 2, 3}));
    // Nothing is held or remembered any more.
    EXPECT_EQ(connects.Match(Tuple(50000), 100, 4).kind, Kind::kNew);
    EXPECT_TRUE(connects.TakeAllPackets().empty());
}

}  // namespace
}  // namespace hbt
