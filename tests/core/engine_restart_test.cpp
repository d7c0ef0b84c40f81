// The core takes up an engine that died and came back.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/core/core_program_fixture.h"

namespace hbt {
namespace {

// The in-process engine's device as the program holds it, with the requests
// sent on it recorded and a kill that closes it under the program, as a dying
// engine daemon does.
class ObservedDevice : public EngineDevice {
public:
    ObservedDevice(std::shared_ptr<EngineDevice> inner, std::function<void(uint32_t)> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    // Records the request code before forwarding it, so each device's list keeps the order in
    // which the core sent its requests.
    void Submit(uint32_t code, std::vector<uint8_t> input, uint32_t capacity, DeviceCompletion done) override {
        record_(code);
        inner_->Submit(code, std::move(input), capacity, std::move(done));
    }
    // Passes straight through; KillEngine closes the inner device through current_ instead, so the
    // close happens outside this wrapper.
    void Close() override { inner_->Close(); }

private:
    std::shared_ptr<EngineDevice> inner_;
    std::function<void(uint32_t)> record_;
};

class EngineRestartTest : public CoreProgramTest {
protected:
    void SetUp() override {
        CoreProgramTest::SetUp();
        // While engineDown_ is set the opener reports kNotRunning, and a null from
        // InProcessEngineDevice::Open is reported as kBusy; either way the core gets no device and
        // must try again later.
        core_.Engine().SetDeviceOpener([this](EngineOpenFailure& failure) -> std::unique_ptr<EngineDevice> {
            std::lock_guard lock(mutex_);
            if (engineDown_) {
                failure.cause = EngineOpenFailure::Cause::kNotRunning;
                return nullptr;
            }
            std::shared_ptr<EngineDevice> device = InProcessEngineDevice::Open(engine_);
            if (!device) {
                failure.cause = EngineOpenFailure::Cause::kBusy;
                return nullptr;
            }
            // current_ always points at the newest device, which is the one KillEngine closes.
            current_ = device;
            // Each successful open starts its own request list, so the requests sent before the
            // kill and those sent after the restart can be checked separately.
            requests_.emplace_back();
            const std::size_t open = requests_.size() - 1;
            // The lambda captures the list's index rather than a reference, because a later
            // emplace_back may reallocate requests_; it locks because Submit runs on the core's
            // threads while the test reads Requests().
            return std::make_unique<ObservedDevice>(device, [this, open](uint32_t code) {
                std::lock_guard lock(mutex_);
                requests_[open].push_back(code);
            });
        });
    }

    // The flag is set under the same lock as the close, so any reopen that the close sets off
    // finds the engine down; this needs a prior open, since current_ starts empty.
    void KillEngine() {
        std::lock_guard lock(mutex_);
        engineDown_ = true;
        current_->Close();
    }
    // Only clears the flag; the core's next reopen attempt then gets a fresh device and a new
    // request list.
    void RestartEngine() {
        std::lock_guard lock(mutex_);
        engineDown_ = false;
    }
    std::vector<std::vector<uint32_t>> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Collects lines until one equals `line`.
    bool WaitForLine(const std::wstring& line, std::vector<std::wstring>& seen) {
        // seen keeps every line across calls, so the test can later check that each line appeared
        // exactly once; the wait gives up after 15000 ms.
        return WaitFor([&] {
            for (auto& l : Lines()) seen.push_back(std::move(l));
            return std::find(seen.begin(), seen.end(), line) != seen.end();
        }, 15000ms);
    }
    std::optional<ConnectCompletion> HeldConnectTo80() {
        SimConnection connect;
        connect.local = *ParseIpAddress("127.0.0.1", 41000);
        connect.remote = *ParseIpAddress("93.184.216.34", 80);
        const auto held = platform_.Connect(connect);
        if (held.action != ConnectAction::kHold) return std::nullopt;
        if (!WaitFor([&] { return !platform_.Completions(held.connectHandle).empty(); })) return std::nullopt;
        return platform_.Completions(held.connectHandle)[0];
    }

    std::mutex mutex_;
    bool engineDown_ = false;
    std::shared_ptr<EngineDevice> current_;
    std::vector<std::vector<uint32_t>> requests_;  // per open of the device
};

TEST_F(EngineRestartTest, EngineThatDiesIsShownHaltedAndTakenUpWhenItComesBack) {
    StartAndWaitUntilServing();
    const int refreshesBefore = ui_.refreshes;

    KillEngine();
    std::vector<std::wstring> seen;
    ASSERT_TRUE(WaitForLine(L"Network Engine is gone. Protection is off until it is back.", seen));
    ASSERT_TRUE(WaitFor([&] { return core_.Engine().Halted() && ui_.refreshes > refreshesBefore; }));
    EXPECT_FALSE(core_.Settings().Snapshot()->enabled);

    const int refreshesHalted = ui_.refreshes;
    RestartEngine();
    ASSERT_TRUE(WaitForLine(L"Network Engine is back. Protection restored.", seen));
    EXPECT_FALSE(core_.Engine().Halted());
    EXPECT_TRUE(core_.Settings().Snapshot()->enabled);
    EXPECT_GT(ui_.refreshes, refreshesHalted);
    EXPECT_TRUE(engine_.IsActive());
    const auto requests = Requests();
    // Two opens are expected: one at start and one after the restart.
    ASSERT_EQ(requests.size(), 2u);
    // The new engine holds every connect until it hears the ports again.
    ASSERT_GE(requests[1].size(), 5u);
    EXPECT_EQ(std::vector<uint32_t>(requests[1].begin(), requests[1].begin() + 5),
              (std::vector<uint32_t>{NFE_IOCTL_GET_VERSION, NFE_IOCTL_SET_CONFIG, NFE_IOCTL_SET_PORT_RULES,
                                     NFE_IOCTL_SET_FORWARDED_INTERFACES, NFE_IOCTL_START}));
    EXPECT_EQ(engine_.Config()->processId, static_cast<uint32_t>(::getpid()));
    // Each line appears exactly once, so the reopen attempts made while the engine was down logged
    // nothing further.
    for (const std::wstring line : {L"GetEvent failed with error the engine's device closed while the request waited",
                                    L"Network Engine is gone. Protection is off until it is back.",
                                    L"Network Engine is back. Protection restored."}) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), line), 1) << line;
    }

    // A port-80 connect redirected to the proxy shows that the port rules really reached the new
    // engine.
    const auto after = HeldConnectTo80();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->redirect);
    EXPECT_EQ(after->newRemote, core_.Proxy().Ipv4Address());
}

// The engine event loop's waits (between failed reads and between reopen
// attempts) end when the core stops: a day-long wait must not hold up the stop.
TEST_F(EngineRestartTest, StopEndsAWaitAtOnce) {
    StartAndWaitUntilServing();
    // Without Stop waking the wait, this join would block for a whole day.
    std::thread waiter([this] { core_.WaitUnlessStopped(24h); });
    core_.Stop();
    waiter.join();
    // Once the core has stopped, a further wait returns at once instead of sleeping.
    core_.WaitUnlessStopped(24h);
}

}  // namespace
}  // namespace hbt
