// The program's client over the engine's real Unix-domain socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "HbtEngineDrv/device/device_socket_server.h"
#include "HbtEngineDrv/engine/nfe_engine.h"
#include "HbtEngineDrv/platform/sim_platform.h"
#include "engine_protocol/device_frame.h"
#include "engine_client/nfe_device_client.h"
#include "engine_protocol/nfe_event.h"
#include "engine_protocol/nfe_protocol.h"
#include "platform/engine_socket_device.h"
#include "platform/socket_address.h"
#include "tests/log/log_capture.h"

namespace hbt {
namespace {

using namespace std::chrono_literals;

// Runs a DeviceSocketServer for one NfeEngine driven by a SimPlatform, on a socket path in the
// temp directory named after the process id. Only the current uid is on the server's allowed list.
// server_ builds its path with the same expression as SetUp, so the two must be changed together.
class SocketDeviceTest : public ::testing::Test {
protected:
    // path_ is filled in here, after server_ has already been built with its own copy of the path.
    // The engine is attached before Start, so connections raised by platform_.Connect reach it. A
    // failed Start ends the test before its body runs.
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() / ("hbt_dev_" + std::to_string(::getpid()))).string();
        platform_.Attach(engine_);
        std::string error;
        ASSERT_TRUE(server_.Start(error)) << error;
    }
    // After Stop, members are destroyed in reverse declaration order: server_, then engine_, then
    // platform_.
    void TearDown() override { server_.Stop(); }

    // NfeDeviceClient calls this each time it opens the device. On a null return, failure holds
    // the reason.
    NfeDeviceClient::DeviceOpener Opener() {
        return [this](EngineOpenFailure& failure) -> std::unique_ptr<EngineDevice> { return SocketEngineDevice::Open(path_, failure); };
    }

    std::string path_;
    SimPlatform platform_;
    // Declared after platform_, so the engine is built with a platform that already exists.
    NfeEngine engine_{platform_};
    // Declared after engine_ for the same reason. The braced list holds the socket path and the
    // uids it lets connect.
    DeviceSocketServer server_{engine_, DeviceSocketServerOptions{
                                            (std::filesystem::temp_directory_path() /
                                             ("hbt_dev_" + std::to_string(::getpid())))
                                                .string(),
                                            {::getuid()}}};
};

TEST_F(SocketDeviceTest, ClientDrivesTheEngineAndCloseStopsIt) {
    NfeDeviceClient client(Opener());
    ASSERT_TRUE(client.NfeOpenDevice());
    ASSERT_TRUE(client.SetConfig(::getpid(), {}, {}).Succeeded());
    ASSERT_TRUE(client.Start().Succeeded());
    // A second Start reaches the engine and is refused. The refusal also queues the error event
    // read below.
    EXPECT_EQ(client.Start().text, "already started (the engine refused the request)");

    // Sized to the 304-byte fixed part of an event record. bytes receives the length GetEvent
    // wrote, and Decode checks that length against the record's own size fields.
    std::vector<uint8_t> buffer(304);
    uint32_t bytes = 0;
    ASSERT_TRUE(client.GetEvent(buffer, bytes).Succeeded());  // the engine's start message
    EXPECT_EQ(NfeEvent::Decode(buffer.data(), bytes)->MessageText(), "RuzOraDadeda started.");
    ASSERT_TRUE(client.GetEvent(buffer, bytes).Succeeded());  // and its report of the refused second start
    EXPECT_EQ(NfeEvent::Decode(buffer.data(), bytes)->MessageText(), "346:Error at NfeEvtIoDeviceControl");

    // A get-event request waits for the next event.
    auto waiting = std::async(std::launch::async, [&] { return client.GetEvent(buffer, bytes); });
    // Nothing is queued yet, so after 100 ms the call must still be pending rather than returning
    // with no event.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    SimConnection connection;
    connection.remote = *ParseIpAddress("93.184.216.34", 80);
    // A simulated outbound connection makes the engine queue a connect-redirect event, which
    // releases the waiting call.
    platform_.Connect(connection);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(waiting.get().Succeeded());
    auto event = NfeEvent::Decode(buffer.data(), bytes);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, NFE_EVENT_CONNECT_REDIRECT);
    // The 64-bit request id goes over as two 32-bit halves, low then high. For example,
    // 0x0000000500000007 is sent as 7 and then 5.
    ASSERT_TRUE(client.ProcessRedirect(static_cast<uint32_t>(event->redirectRequestId),
                                       static_cast<uint32_t>(event->redirectRequestId >> 32), {}, NFE_ANSWER_PERMIT)
                    .Succeeded());

    // Closing while a request waits ends it at once, and stops the engine.
    auto pending = std::async(std::launch::async, [&] { return client.GetEvent(buffer, bytes); });
    // Gives the second GetEvent time to be waiting on the socket, so Close has to cancel a request
    // that is in flight.
    std::this_thread::sleep_for(50ms);
    client.CloseDevice();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // The waiter ends with kDeviceClosed instead of waiting for an event that will never come.
    EXPECT_EQ(pending.get().kind, EngineErrorKind::kDeviceClosed);
    // The engine stops after the socket closes, not during Close. The loop polls for up to 100 ×
    // 10 ms = 1 s.
    for (int i = 0; i < 100 && engine_.IsActive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(engine_.IsActive());
}

// No reader thread: whichever request waits reads the socket for all of them.
// Requests made while another waits are answered through it, and a waiter
// whose reply comes first hands the reading on to those still waiting.
TEST_F(SocketDeviceTest, RequestsWaitingTogetherAreAllAnswered) {
    NfeDeviceClient client(Opener());
    ASSERT_TRUE(client.NfeOpenDevice());
    ASSERT_TRUE(client.SetConfig(::getpid(), {}, {}).Succeeded());
    ASSERT_TRUE(client.Start().Succeeded());
    std::vector<uint8_t> buffer(304);
    uint32_t bytes = 0;
    // Drains the start message, so the two waiters below can only see the connection events.
    ASSERT_TRUE(client.GetEvent(buffer, bytes).Succeeded());  // the start message

    // Each waiter has its own buffer, so the two threads never write the same vector. The result
    // is turned into a string for checking on the test thread.
    auto waitForEvent = [&] {
        std::vector<uint8_t> own(304);
        uint32_t ownBytes = 0;
        const EngineError error = client.GetEvent(own, ownBytes);
        // Of two get-events waiting when an event comes, one takes it and the other completes empty.
        if (error.kind == EngineErrorKind::kNoEvent) return std::string("no event");
        if (!error.Succeeded()) return error.text;
        return NfeEvent::Decode(own.data(), ownBytes) ? std::string("an event") : std::string("not an event");
    };
    auto first = std::async(std::launch::async, waitForEvent);
    auto second = std::async(std::launch::async, waitForEvent);
    // These 20 version requests are made while both get-events are waiting. Each one must still
    // get its reply, carried by whichever waiter is reading the socket at the time.
    for (int i = 0; i < 20; ++i) {
        uint32_t version = 0;
        ASSERT_TRUE(client.GetDriverVersion(version).Succeeded());
        EXPECT_EQ(version, kExpectedDriverVersion);
    }
    // Two connections queue two events for the two waiters.
    for (int i = 0; i < 2; ++i) {
        SimConnection connection;
        connection.remote = *ParseIpAddress("93.184.216.34", 80);
        platform_.Connect(connection);
    }
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const std::string firstAnswer = first.get(), secondAnswer = second.get();
    EXPECT_THAT(firstAnswer, ::testing::AnyOf("an event", "no event"));
    EXPECT_THAT(secondAnswer, ::testing::AnyOf("an event", "no event"));
    // Either waiter may be the one that takes an event, so only one answer is required to be an
    // event.
    EXPECT_TRUE(firstAnswer == "an event" || secondAnswer == "an event");
}

// The engine tells a client that is not allowed from one that finds the
// device held, and names the holder only to a user it allows.
TEST_F(SocketDeviceTest, SecondClientUserNotAllowedAndMissingSocketAreToldApart) {
    NfeDeviceClient first(Opener());
    ASSERT_TRUE(first.NfeOpenDevice());

    EngineOpenFailure failure;
    // The first client still holds the device, so a second open is refused as busy. The extended
    // hello names the holder, which here is this same process and user.
    EXPECT_EQ(SocketEngineDevice::Open(path_, failure), nullptr);
    EXPECT_EQ(failure.cause, EngineOpenFailure::Cause::kBusy);
    EXPECT_EQ(failure.holderProcessId, static_cast<uint32_t>(::getpid()));
    // program_invocation_short_name is the GNU libc name this test binary was started under, and
    // this process is the holder.
    const std::string program = program_invocation_short_name;
    EXPECT_EQ(failure.holderProgram, program.substr(0, 15));  // the kernel keeps 15 characters
    EXPECT_EQ(DescribeOpenFailure(failure).cause,
              "Another program holds the Network Engine: " + DescribeHolder(failure) + ".");
    EXPECT_EQ(failure.holderUserId, static_cast<uint32_t>(::getuid()));

    // No socket exists at this path, so the cause is kNotRunning and device records the path that
    // was tried.
    EXPECT_EQ(SocketEngineDevice::Open(path_ + ".missing", failure), nullptr);
    EXPECT_EQ(failure.cause, EngineOpenFailure::Cause::kNotRunning);
    EXPECT_EQ(failure.device, path_ + ".missing");

    const std::string strangersPath = path_ + ".strangers";
    // A second server on the same engine that allows only another uid. This user is refused as not
    // allowed, and the holder process id stays 0.
    DeviceSocketServer strangersOnly{engine_, DeviceSocketServerOptions{strangersPath, {::getuid() + 1}}};
    std::string error;
    ASSERT_TRUE(strangersOnly.Start(error)) << error;
    EXPECT_EQ(SocketEngineDevice::Open(strangersPath, failure), nullptr);
    EXPECT_EQ(failure.cause, EngineOpenFailure::Cause::kNotAllowed);
    EXPECT_EQ(failure.userId, static_cast<uint32_t>(::getuid()));
    EXPECT_EQ(failure.holderProcessId, 0u);
    // The remedy names the user by name when the name was resolved, and by numeric uid otherwise.
    EXPECT_EQ(DescribeOpenFailure(failure).remedy,
              "Allow it: add --allow-uid " + (failure.userName.empty() ? std::to_string(failure.userId) : failure.userName) +
                  " to HBT_ENGINED_ARGS in /etc/default/hbt-engined, then run sudo systemctl restart hbt-engined.");
    // Stops only the second server; the fixture's server is left for TearDown.
    strangersOnly.Stop();
}

// An engine stand-in on a real socket that writes its replies as the test
// says: joined into one write, or one reply in pieces.
class ScriptedEngine {
public:
    // strncpy leaves the last byte of sun_path for the terminator. unlink clears a socket file
    // left behind by an earlier run, which would otherwise make bind fail. Bound() reports false
    // if either bind or listen failed.
    explicit ScriptedEngine(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 1) == 0;
    }
    // Closes the accepted connection first, if there is one, and then the listener. The socket
    // file is left on disk, so each test unlinks it itself.
    ~ScriptedEngine() {
        if (client_ >= 0) ::close(client_);
        ::close(listener_);
    }
    bool Bound() const { return bound_; }
    // Blocks until a client connects, then sends the hello frame as a single write.
    void AcceptWithHello(const DeviceHello& hello = {}) {
        client_ = ::accept(listener_, nullptr, nullptr);
        Write(EncodeDeviceHello(hello));
    }
    // Reads one whole request: the fixed header, then inputLength bytes of input, which are thrown
    // away. Returns the header so the test can see the id and control code.
    DeviceRequestHeader ReadRequest() {
        std::vector<uint8_t> header(kDeviceRequestHeaderSize);
        Read(header);
        const DeviceRequestHeader decoded = DecodeDeviceRequestHeader(header.data());
        std::vector<uint8_t> input(decoded.inputLength);
        Read(input);
        return decoded;
    }
    // The frame must leave in one send. A failed ASSERT here returns from Write only, not from the
    // test.
    void Write(const std::vector<uint8_t>& bytes) { ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }

private:
    // recv on a stream socket can return fewer bytes than asked for, so this loops. A return of 0
    // or less fails the assertion and returns with out only partly filled.
    void Read(std::vector<uint8_t>& out) {
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::recv(client_, out.data() + done, out.size() - done, 0);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    // A value of -1 means no socket has been opened yet.
    int listener_ = -1;
    int client_ = -1;
    bool bound_ = false;
};

// Builds a success reply whose information equals the output size. For example, 3 bytes of output
// gives the 16-byte reply header plus 3, which is 19 bytes.
std::vector<uint8_t> ReplyFrame(uint64_t id, std::vector<uint8_t> output) {
    std::vector<uint8_t> frame;
    const uint32_t size = static_cast<uint32_t>(output.size());
    AppendDeviceReply(id, DeviceReply{kStatusSuccess, size, std::move(output)}, frame);
    return frame;
}

TEST(SocketDeviceFramingTest, RepliesAreTakenHoweverTheEngineJoinsOrSplitsThem) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("hbt_framing_" + std::to_string(::getpid()))).string();
    ScriptedEngine engine(path);
    ASSERT_TRUE(engine.Bound());
    // Open blocks while it reads the hello, so the accept has to run on another thread.
    std::thread accepting([&] { engine.AcceptWithHello(); });
    EngineOpenFailure failure;
    std::unique_ptr<SocketEngineDevice> device = SocketEngineDevice::Open(path, failure);
    accepting.join();
    ASSERT_NE(device, nullptr) << DescribeOpenFailure(failure).Text();
    // Sends a request with control code tag, a one-byte input {tag} and 1 MiB of output room. It
    // then blocks until the reply callback, run on whichever thread reads the socket, fulfils the
    // promise.
    auto submit = [&](uint8_t tag) {
        std::promise<std::vector<uint8_t>> output;
        device->Submit(tag, {tag}, 1 << 20, [&](DeviceReply reply) { output.set_value(std::move(reply.output)); });
        return output.get_future().get();
    };

    // Two waiting requests answered the later one first, the second reply cut
    // across two writes, the first write carrying a whole reply and the cut's start.
    auto first = std::async(std::launch::async, submit, uint8_t{1});
    auto second = std::async(std::launch::async, submit, uint8_t{2});
    // The requests are read in arrival order, which depends on thread scheduling. The replies are
    // built from each request's own control code, so the outcome does not depend on which one came
    // first.
    const DeviceRequestHeader a = engine.ReadRequest(), b = engine.ReadRequest();
    // Each reply is its request's tag, as many times as the tag and two.
    auto tagged = [](const DeviceRequestHeader& request) {
        // Tag 1 gives 3 bytes of 1 and tag 2 gives 4 bytes of 2.
        return ReplyFrame(request.id, std::vector<uint8_t>(request.controlCode + 2, static_cast<uint8_t>(request.controlCode)));
    };
    std::vector<uint8_t> bytes = tagged(b);
    // The later request's reply comes first, then the earlier one's. The cut falls 10 bytes into
    // the second frame, inside its 16-byte header. For example, with b as tag 2 the frames are 20
    // and 19 bytes, so the writes are 30 bytes and 9 bytes.
    const std::size_t cut = bytes.size() + 10;
    const std::vector<uint8_t> earlier = tagged(a);
    bytes.insert(bytes.end(), earlier.begin(), earlier.end());
    engine.Write(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    engine.Write(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end()));
    // Each caller gets its own tag's output, which shows that replies are matched by id and not by
    // arrival order.
    EXPECT_EQ(first.get(), std::vector<uint8_t>(3, 1));
    EXPECT_EQ(second.get(), std::vector<uint8_t>(4, 2));

    // A reply larger than one read, written in pieces that cut its header and its output.
    auto large = std::async(std::launch::async, submit, uint8_t{3});
    const DeviceRequestHeader c = engine.ReadRequest();
    // 300 KiB, filled with i*7 so that any byte landing at the wrong position changes the
    // comparison.
    std::vector<uint8_t> output(300 * 1024);
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> frame = ReplyFrame(c.id, output);
    // The first piece stops 5 bytes into the reply header, the second stops at 70 KiB, and the
    // third carries the rest.
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 70 * 1024}, {70 * 1024, frame.size()}}) {
        engine.Write(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(from),
                                          frame.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    EXPECT_EQ(large.get(), output);
    // Closes the device, then removes the socket file, which ScriptedEngine leaves behind.
    device->Close();
    ::unlink(path.c_str());
}

// A refusal that is neither "not allowed" nor "busy" is not taken for either.
TEST(SocketDeviceFramingTest, HelloWithAnotherRefusalIsNamedInWords) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("hbt_hello_" + std::to_string(::getpid()))).string();
    ScriptedEngine engine(path);
    ASSERT_TRUE(engine.Bound());
    // The hello carries the kStatusServerDisabled refusal. The thread is joined only after Open
    // has returned.
    std::thread accepting([&] { engine.AcceptWithHello(DeviceHello{kDeviceHelloMagic, kStatusServerDisabled}); });
    EngineOpenFailure failure;
    EXPECT_EQ(SocketEngineDevice::Open(path, failure), nullptr);
    accepting.join();
    // The status is named in words, next to the device path that was tried.
    EXPECT_EQ(failure.cause, EngineOpenFailure::Cause::kOther);
    EXPECT_EQ(DescribeOpenFailure(failure).cause, "The Network Engine's device " + path +
                                                      " cannot be opened: the engine refused it (engine not started).");
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace hbt
