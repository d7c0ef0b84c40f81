// The engine's byte stream as the program reads it: a stand-in engine on a
// real Unix socket sends the input (a hello, then replies) and ends its side;
// the program's device opens with it, sends a few requests and reads the
// replies. An open that fails is described as the user would read it; every
// request is completed exactly once, by its reply or by the stream's end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine_client/engine_problem.h"
#include "engine_protocol/device_frame.h"
#include "fuzz/fuzz_support.h"
#include "platform/engine_socket_device.h"
#include "sockets/unix_socket_server.h"

using namespace hbt;

namespace {

// Sends what the current input holds to each client, then reads until the
// client hangs up.
class StandInEngine {
public:
    StandInEngine() {
        char folder[] = "/tmp/hbt-fuzz-engine-XXXXXX";
        FUZZ_CHECK(::mkdtemp(folder) != nullptr);
        folder_ = folder;
        path_ = folder_ + "/device";
        ListenError error;
        FUZZ_CHECK(server_.Listen(UnixSocketName{path_}, error));
        server_.Start([this](int fd, std::optional<ucred>) { Serve(fd); });
    }
    ~StandInEngine() {
        server_.Stop();
        std::filesystem::remove_all(folder_);
    }
    const std::string& Path() const { return path_; }
    void SetStream(const uint8_t* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        stream_.assign(data, data + size);
    }

private:
    void Serve(int fd) {
        std::vector<uint8_t> stream;
        {
            std::lock_guard lock(mutex_);
            stream = stream_;
        }
        for (std::size_t sent = 0; sent < stream.size();) {
            const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        uint8_t request[4096];
        while (::recv(fd, request, sizeof request, 0) > 0) {
        }
        ::close(fd);
    }

    std::string folder_;
    std::string path_;
    UnixSocketServer server_;
    std::mutex mutex_;
    std::vector<uint8_t> stream_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::LogEverything();
    static StandInEngine* engine = new StandInEngine;  // lives as long as the fuzzing process
    fuzz::InputReader input(data, size);
    const unsigned requests = input.Byte() % 4 + 1;
    const std::span<const uint8_t> stream = input.Rest();
    engine->SetStream(stream.data(), stream.size());

    EngineOpenFailure failure;
    std::unique_ptr<SocketEngineDevice> device = SocketEngineDevice::Open(engine->Path(), failure);
    if (!device) {
        FUZZ_CHECK(failure.cause != EngineOpenFailure::Cause::kNone);
        FUZZ_CHECK(!DescribeOpenFailure(failure).Text().empty());
        return 0;
    }
    for (unsigned i = 0; i < requests; ++i) {
        unsigned completions = 0;
        device->Submit(i, {}, 1 << 16, [&completions](DeviceReply reply) {
            ++completions;
            FUZZ_CHECK(reply.output.size() <= kDeviceMaxReplyOutput);
        });
        FUZZ_CHECK(completions == 1);
    }
    device->Close();
    fuzz::DrainLog();
    return 0;
}
