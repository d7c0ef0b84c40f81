/*
 * Drives a DeviceSocketServer end to end over its Unix socket. The fixture makes a temporary
 * directory, attaches the SimPlatform to the NfeEngine and starts the server on a path inside that
 * directory. Each test talks to the server through the blocking DeviceSocketTestClient. Replies
 * carry the id of their request and may arrive out of order, so tests match them by id, and engine
 * events come from the test calling platform.Connect. The tests cover pipelining, a large burst of
 * replies, exclusive use of the device, uid checks, oversized requests and the socket file's
 * lifetime.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "HbtEngineDrv/device/device_socket_server.h"
#include "HbtEngineDrv/engine/nfe_engine.h"
#include "HbtEngineDrv/platform/sim_platform.h"
#include "engine_protocol/byte_order.h"
#include "engine_protocol/nfe_event.h"
#include "engine_protocol/nfe_protocol.h"
#include "tests/HbtEngineDrv/device_socket_test_client.h"

namespace hbt {
namespace {

// Waits for a condition that another thread brings about; fails after 5 s.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is checked before the deadline, so one that is already true returns without
    // sleeping; otherwise it is polled every millisecond.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class DeviceSocketTest : public ::testing::Test {
protected:
    DeviceSocketTest() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable
        // array; dir keeps a copy of the result.
        char pattern[] = "/tmp/hbt-device-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/sub/HbtEngineDrv";  // the folder is created by the server
        // Routes the simulated platform's connects to this engine, which is how the tests create
        // events for get-event requests that are waiting.
        platform.Attach(engine);
    }
    ~DeviceSocketTest() override {
        // The server is stopped while its socket still exists, before the directory holding that
        // socket is removed.
        if (server) server->Stop();
        std::filesystem::remove_all(dir);
    }

    // The default allows only the test's own uid, so the test client passes the peer check.
    void StartServer(std::vector<uid_t> uids = {::getuid()}) {
        server = std::make_unique<DeviceSocketServer>(engine, DeviceSocketServerOptions{path, uids});
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }

    // Configures and starts the engine through the client; the start message is read.
    void StartEngine(DeviceSocketTestClient& client) {
        ASSERT_TRUE(client.Send(1, NFE_IOCTL_SET_CONFIG, NfeConfig{}.Encode()));
        ASSERT_TRUE(client.Send(2, NFE_IOCTL_START));
        ASSERT_TRUE(client.Send(3, NFE_IOCTL_GET_EVENT, {}, 4096));
        // All three requests are sent before any reply is read. Starting queues a message, so the
        // get-event completes at once and the replies come back as 1, 2, 3.
        for (uint64_t id = 1; id <= 3; ++id) {
            auto reply = client.Receive();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->header.id, id);
            EXPECT_EQ(reply->header.status, kStatusSuccess);
        }
    }

    std::string dir;
    std::string path;
    SimPlatform platform;
    NfeEngine engine{platform};
    // Declared after engine and platform, so it is destroyed before the engine it serves.
    std::unique_ptr<DeviceSocketServer> server;
};

TEST_F(DeviceSocketTest, PipelinedRequestsWithOutOfOrderReplies) {
    StartServer();
    DeviceSocketTestClient client;
    auto hello = client.Connect(path);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->magic, 0x31544248u);
    EXPECT_EQ(hello->status, 0u);
    StartEngine(client);

    // The get-event request waits; the version request sent after it is answered first.
    ASSERT_TRUE(client.Send(10, NFE_IOCTL_GET_EVENT, {}, 4096));
    // A capacity of 4 fits the four-byte version value that GetU32 reads below.
    ASSERT_TRUE(client.Send(11, NFE_IOCTL_GET_VERSION, {}, 4));
    auto version = client.Receive();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->header.id, 11u);
    ASSERT_EQ(version->output.size(), 4u);
    EXPECT_EQ(GetU32(version->output.data()), 115u);

    // This connect is held, and its event completes request 10, which was left waiting.
    auto connect = platform.Connect({});
    auto eventReply = client.Receive();
    ASSERT_TRUE(eventReply);
    EXPECT_EQ(eventReply->header.id, 10u);
    auto event = NfeEvent::Decode(eventReply->output.data(), eventReply->output.size());
    ASSERT_TRUE(event);
    // The redirect id in the event is the platform's connect handle, which the answer below uses.
    EXPECT_EQ(event->redirectRequestId, connect.connectHandle);

    // Statuses and the size needed travel in the reply; no output follows a failure.
    ASSERT_TRUE(client.Send(12, NFE_IOCTL_GET_VERSION, {}, 2));
    ASSERT_TRUE(client.Send(13, NFE_IOCTL_PROCESS_REDIRECT,
                            NfeEvent::EncodeAnswer(event->redirectRequestId, NFE_ANSWER_PERMIT)));
    auto small = client.Receive();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->header.status, kStatusBufferTooSmall);
    // information carries the size needed, 4, even though no output was written.
    EXPECT_EQ(small->header.information, 4u);
    EXPECT_TRUE(small->output.empty());
    auto answered = client.Receive();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->header.id, 13u);
    EXPECT_EQ(answered->header.status, kStatusSuccess);
    // Permitting the redirect completes the held connect exactly once.
    EXPECT_EQ(platform.Completions(connect.connectHandle).size(), 1u);
}

// Replies completed on different threads, some while the client is not
// reading, must each arrive whole: every id exactly once and every event intact.
TEST_F(DeviceSocketTest, ManyPipelinedRepliesFromSeveralThreadsArriveWhole) {
    StartServer();
    DeviceSocketTestClient client;
    ASSERT_TRUE(client.Connect(path));
    StartEngine(client);
    // The 50 get-event requests go out in one write and find no event yet, so they all wait.
    constexpr uint64_t kWaiting = 50;
    constexpr uint64_t kVersions = 50000;  // more replies than the socket holds
    std::vector<uint8_t> burst;
    for (uint64_t id = 1000; id < 1000 + kWaiting; ++id) {
        auto frame = EncodeDeviceRequest(DeviceRequestHeader{id, NFE_IOCTL_GET_EVENT, 0, 4096}, {});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client.SendRaw(burst));
    // Connects from a second thread while the version burst is still being written, so event
    // replies are completed concurrently with the server answering versions.
    std::thread connects([&] {
        for (uint64_t i = 0; i < kWaiting; ++i) {
            platform.Connect({});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    burst.clear();
    for (uint64_t id = 2000; id < 2000 + kVersions; ++id) {
        auto frame = EncodeDeviceRequest(DeviceRequestHeader{id, NFE_IOCTL_GET_VERSION, 0, 4}, {});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client.SendRaw(burst));
    connects.join();

    std::set<uint64_t> seen;
    std::size_t events = 0;
    // Reads until all 50 + 50000 distinct ids have arrived; a repeated id or a closed connection
    // fails at once.
    while (seen.size() < kWaiting + kVersions) {
        auto reply = client.Receive();
        ASSERT_TRUE(reply) << seen.size() << " replies read";
        ASSERT_TRUE(seen.insert(reply->header.id).second) << "duplicate id " << reply->header.id;
        ASSERT_EQ(reply->header.status, kStatusSuccess);
        if (reply->header.id >= 2000) {
            ASSERT_LT(reply->header.id, 2000 + kVersions);
            ASSERT_EQ(GetU32(reply->output.data()), 115u);
        } else if (!reply->output.empty()) {
            // A waiting request may also complete empty when another took the event.
            ASSERT_TRUE(NfeEvent::Decode(reply->output.data(), reply->output.size()));
            ++events;
        }
    }
    // Each of the 50 connects queues one event, which either reached a waiting request or is still
    // queued, so the two counts add up to 50.
    EXPECT_EQ(events + engine.QueuedEventCount(), kWaiting);
}

TEST_F(DeviceSocketTest, DeviceIsExclusiveAndClosingStopsTheEngine) {
    StartServer();
    DeviceSocketTestClient first;
    ASSERT_TRUE(first.Connect(path));
    StartEngine(first);
    ASSERT_TRUE(first.Send(20, NFE_IOCTL_GET_EVENT, {}, 4096));  // left waiting
    // This connect's event completes request 20 and is read below; its redirect is never answered.
    auto held = platform.Connect({});
    ASSERT_TRUE(first.Receive());
    // No request is waiting now, so this connect's event stays queued.
    auto waiting = platform.Connect({});

    DeviceSocketTestClient second;
    auto refused = second.Connect(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, kStatusSharingViolation);
    // The busy hello names the holder; the server runs inside this test process, so it reports the
    // test's own pid and uid.
    EXPECT_EQ(refused->holderProcessId, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(refused->holderUserId, static_cast<uint32_t>(::getuid()));
    EXPECT_FALSE(second.Receive()) << "the refused client is disconnected";
    EXPECT_TRUE(engine.IsActive());

    first.Close();
    // The engine stops on the server's side some time after the socket closes, so the test polls.
    // Each held connect is then completed once, whether its event was read or not.
    ASSERT_TRUE(Eventually([&] { return !engine.IsActive(); }));
    EXPECT_EQ(platform.Completions(held.connectHandle).size(), 1u);
    EXPECT_EQ(platform.Completions(waiting.connectHandle).size(), 1u);

    DeviceSocketTestClient third;
    // Closing the first client frees the device for a new one.
    auto hello = third.Connect(path);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->status, 0u);
    // The stopped engine still answers a get-event at once, with the stop message queued when the
    // first session ended.
    ASSERT_TRUE(third.Send(30, NFE_IOCTL_GET_EVENT, {}, 4096));
    auto stopped = third.Receive();
    ASSERT_TRUE(stopped);
    auto message = NfeEvent::Decode(stopped->output.data(), stopped->output.size());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->MessageText(), "RuzOraDadeda stopped.");
    EXPECT_EQ(message->messageStatus, 0u);
}

TEST_F(DeviceSocketTest, PeerWithoutAllowedUidIsRefused) {
    // Only a uid different from the test's own is allowed, so the connecting peer is refused.
    StartServer({::getuid() + 1});
    DeviceSocketTestClient client;
    auto hello = client.Connect(path);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->status, kStatusAccessDenied);
    EXPECT_FALSE(client.Receive());
}

TEST_F(DeviceSocketTest, OversizedRequestEndsTheSession) {
    StartServer();
    DeviceSocketTestClient client;
    ASSERT_TRUE(client.Connect(path));
    StartEngine(client);
    std::vector<uint8_t> header = EncodeDeviceRequest(DeviceRequestHeader{40, NFE_IOCTL_FLOW_OPERATION, 0, 0}, {});
    // Patches the header's field at byte 12 to one more than kDeviceMaxRequestInput and sends the
    // header alone. The server must act on the declared size without any input bytes following it.
    PutU32(&header[12], kDeviceMaxRequestInput + 1);
    ASSERT_TRUE(client.SendRaw(header));
    // The server closes the connection instead of replying, and the engine stops as it does when a
    // client closes.
    EXPECT_FALSE(client.Receive());
    EXPECT_TRUE(Eventually([&] { return !engine.IsActive(); }));
}

TEST_F(DeviceSocketTest, SecondServerOnALiveSocketFailsAndStopRemovesTheSocket) {
    StartServer();
    {
        DeviceSocketServer other(engine, DeviceSocketServerOptions{path, {::getuid()}});
        std::string error;
        // The path is already served by a live server, so this second server fails and its error
        // mentions another engine.
        EXPECT_FALSE(other.Start(error));
        EXPECT_NE(error.find("Another engine"), std::string::npos) << error;
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "the failed server leaves the live socket alone";

    DeviceSocketTestClient client;
    ASSERT_TRUE(client.Connect(path));
    StartEngine(client);
    server->Stop();  // with a client still connected
    // Stop has stopped the engine by the time it returns, so unlike a client's close no polling is
    // needed here.
    EXPECT_FALSE(engine.IsActive());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The connected client sees its connection closed.
    EXPECT_FALSE(client.Receive());
}

}  // namespace
}  // namespace hbt
