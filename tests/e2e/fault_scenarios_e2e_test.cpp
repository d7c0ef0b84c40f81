// What the machine's connections live through when a part of ours fails under
// load: the program killed or hung, the engine killed, our rules flushed by
// another tool, a stranger at the device, clients that vanish mid-request.
// Each scenario prints its figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hbt_core.h"
#include "tests/e2e/program_e2e_fixture.h"

namespace hbt::e2e {
namespace {

constexpr int kParallelConnects = 200;
constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: secure.e2e.test\r\nConnection: close\r\n\r\n";

sockaddr_in ServerPort80() {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(80);
    inet_pton(AF_INET, "192.0.2.1", &server.sin_addr);
    return server;
}

// One plain-HTTP request from the client namespace, as a browser's would be.
struct RequestOutcome {
    bool connected = false;
    std::chrono::milliseconds connectTime{0};
    std::string reply;
    bool Direct() const { return reply == kServerReply; }
    bool Redirected() const { return reply.rfind("HTTP/1.1 307", 0) == 0; }
    // Any other answer of ours (the loop page for a burst like these, say).
    bool Page() const { return !Direct() && !Redirected() && reply.rfind("HTTP/1.", 0) == 0; }
};

RequestOutcome RequestFromClient(const std::string& netns) {
    RequestOutcome outcome;
    NamespaceScope inClient(netns);
    if (!inClient.Ok()) return outcome;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome;
    const timeval bound{30, 0};  // a connect held beyond every limit of ours still ends the test
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const sockaddr_in server = ServerPort80();
    const auto start = std::chrono::steady_clock::now();
    outcome.connected = connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    outcome.connectTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (outcome.connected && send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) outcome.reply.append(buffer, n);
    }
    close(fd);
    return outcome;
}

// Many such requests at once, each on its own thread.
class ParallelRequests {
public:
    ParallelRequests(const std::string& netns, int count) : outcomes_(count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, netns, i] {
                RequestOutcome outcome = RequestFromClient(netns);
                std::lock_guard lock(mutex_);
                outcomes_[i] = std::move(outcome);
                ++finished_;
                changed_.notify_all();
            });
        }
    }
    ~ParallelRequests() { Join(); }

    bool WaitForFinished(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_ >= count; });
    }
    const std::vector<RequestOutcome>& Join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int finished_ = 0;
    std::vector<RequestOutcome> outcomes_;
    std::vector<std::thread> threads_;
};

struct Tally {
    int connected = 0, direct = 0, redirected = 0, pages = 0;
    int Answered() const { return direct + redirected + pages; }
    std::chrono::milliseconds slowestConnect{0};
};

Tally Count(const std::vector<RequestOutcome>& outcomes) {
    Tally t;
    for (const auto& o : outcomes) {
        t.connected += o.connected;
        t.direct += o.Direct();
        t.redirected += o.Redirected();
        t.pages += o.Page();
        t.slowestConnect = std::max(t.slowestConnect, o.connectTime);
    }
    return t;
}

void Print(const char* scenario, std::size_t connects, const Tally& t) {
    std::printf("[   INFO   ] %s: %zu connects, %d connected, answered %d direct, %d redirected, %d by a page; "
                "slowest connect %lld ms\n",
                scenario, connects, t.connected, t.direct, t.redirected, t.pages,
                static_cast<long long>(t.slowestConnect.count()));
}

// A connect is never held past the engine's 10 s limit and the second of its
// ticker; the rest is margin for a loaded machine. A connect held until its
// client gives up would take the 30 s of the clients' bound.
constexpr std::chrono::milliseconds kLongestHold{15000};

class FaultScenarioE2e : public ProgramE2e {
protected:
    // The program or engine is gone by the test's own hand: the fixture's
    // clean stop no longer applies to it.
    void Reap(BackgroundProgram& program) { program.Stop(SIGKILL, 10); }

    bool WaitForEngineLog(const std::string& text, std::size_t count) {
        for (int i = 0; i < 600; ++i) {
            if (e2e::Count(ReadFile(dir_ + "/engined.log"), text) >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static std::size_t EntriesIn(const std::string& folder) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
        return n;
    }
    std::size_t OpenDescriptors(int pid) { return EntriesIn("/proc/" + std::to_string(pid) + "/fd"); }
    std::size_t Threads(int pid) { return EntriesIn("/proc/" + std::to_string(pid) + "/task"); }

    // Starts the program and the parallel connects, SIGKILLs `victim` once a
    // quarter of them are done, and counts what the connects went through.
    Tally KillDuringParallelConnects(BackgroundProgram& victim, const char* scenario) {
        StartProgram();
        ParallelRequests requests(net_.Client(), kParallelConnects);
        EXPECT_TRUE(requests.WaitForFinished(kParallelConnects / 4));
        kill(victim.Pid(), SIGKILL);
        Reap(victim);
        const Tally t = Count(requests.Join());
        Print(scenario, kParallelConnects, t);
        return t;
    }
};

TEST_F(FaultScenarioE2e, ProgramKilledDuringParallelConnectsHoldsNoConnectAndLeavesNoRedirect) {
    const Tally t = KillDuringParallelConnects(program_, "program killed");
    EXPECT_LT(t.slowestConnect, kLongestHold);
    // Those answered before the kill got their page; the proxy's own connections died with it.
    EXPECT_GE(t.Answered(), kParallelConnects / 4) << Output();
    // The device closed with the program: the engine stopped and took its redirects along.
    EXPECT_EQ(DnatRuleCount(), 0u) << Output();
    EXPECT_EQ(Curl({"--max-time", "5", "http://secure.e2e.test/"}).output, "hello") << Output();
    EXPECT_TRUE(engine_.Running());
}

TEST_F(FaultScenarioE2e, HungProgramHoldsEachConnectNoLongerThanTheEnginesLimit) {
    StartProgram();
    kill(program_.Pid(), SIGSTOP);
    const Tally t = Count(ParallelRequests(net_.Client(), kParallelConnects).Join());
    Print("program hung", kParallelConnects, t);
    kill(program_.Pid(), SIGKILL);
    Reap(program_);
    EXPECT_EQ(t.connected, kParallelConnects);
    EXPECT_EQ(t.direct, kParallelConnects);
    EXPECT_LT(t.slowestConnect, kLongestHold);
}

TEST_F(FaultScenarioE2e, EngineKilledUnderLoadLetsNewConnectsGoDirectAtOnce) {
    const Tally t = KillDuringParallelConnects(engine_, "engine killed");
    EXPECT_LT(t.slowestConnect, kLongestHold);

    // Nobody reads the queue any more: the kernel lets every new connect by.
    const Tally after = Count(ParallelRequests(net_.Client(), 20).Join());
    Print("after the engine's death", 20, after);
    EXPECT_EQ(after.direct, 20);
    EXPECT_TRUE(WaitForOutput("] Network Engine is gone. Protection is off until it is back.\n", 1, 15)) << Output();
    EXPECT_TRUE(program_.Running());
}

TEST_F(FaultScenarioE2e, FlushedRulesComeBackWhileTrafficFlows) {
    StartProgram();
    ASSERT_EQ(RedirectOf("http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, unanswered{0};
    std::thread traffic([&] {
        while (!stop) {
            const RequestOutcome o = RequestFromClient(net_.Client());
            (o.Direct() || o.Redirected() || o.Page() ? answered : unanswered)++;
            // A busy program's pace; far faster, the client's ports come round
            // again within seconds and meet their own old connections.
            std::this_thread::sleep_for(10ms);
        }
    });
    const std::vector<std::pair<const char*, std::vector<std::string>>> flushes = {
        {"each of our chains flushed", {"sh", "-c", "iptables-save | sed -n 's/^:\\(HARBINET[A-Z_]*\\).*/\\1/p' | sort -u | while read c; do "
                     "for t in filter nat mangle raw; do iptables -t $t -F $c 2>/dev/null; done; done"}},
        {"iptables -t mangle -F", {"iptables", "-t", "mangle", "-F"}},
    };
    std::size_t restorations = 0;
    for (const auto& [name, flush] : flushes) {
        const auto flushed = std::chrono::steady_clock::now();
        RunInNamespace(net_.Client(), [&] { RunCommand(flush); });
        EXPECT_TRUE(WaitForEngineLog("Rules of the engine were missing and have been restored", ++restorations))
            << name << Output();
        std::printf("[   INFO   ] rules back %lld ms after %s\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - flushed)
                                               .count()),
                    name);
        EXPECT_EQ(RedirectOf("http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
    }
    stop = true;
    traffic.join();
    std::printf("[   INFO   ] requests during the flushes: %d answered, %d unanswered\n", answered.load(),
                unanswered.load());
    EXPECT_GT(answered, 0);
    EXPECT_EQ(unanswered, 0) << Output();
}

TEST_F(FaultScenarioE2e, DeviceClientOfAUserNotAllowedIsRefused) {
    // The engine allows the test's user and root only.
    const ProgramRun run = RunProgramIn(
        net_.Client(), {"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "env", "-i",
                        "HOME=" + dir_ + "/home", "HBT_ENGINE_DEVICE=" + device_, harbinet_, "--headless"});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    // The user has no name in this system: the engine's allow list takes the number.
    EXPECT_NE(run.output.find("] The Network Engine does not let the user uid 65533 use it.\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("] Allow it: add --allow-uid 65533 to HBT_ENGINED_ARGS"), std::string::npos)
        << run.output;
    // The refused client changed nothing: the device still serves the allowed one.
    StartProgram();
    EXPECT_EQ(RedirectOf("http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
}

TEST_F(FaultScenarioE2e, ClientsVanishingMidRequestLeaveNothingBehind) {
    constexpr int kVanishing = 2000;
    StartProgram();
    EXPECT_EQ(RedirectOf("http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
    const int pid = program_.Pid();
    const std::size_t descriptorsBefore = OpenDescriptors(pid);
    const std::size_t threadsBefore = Threads(pid);

    std::vector<int> clients;
    {
        NamespaceScope inClient(net_.Client());
        ASSERT_TRUE(inClient.Ok());
        const sockaddr_in server = ServerPort80();
        const char halfHead[] = "GET /vanishing HTTP/1.1\r\nHost: secure.e2e.test\r\n";
        for (int i = 0; i < kVanishing; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            const timeval bound{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
                send(fd, halfHead, sizeof halfHead - 1, MSG_NOSIGNAL);
            }
            clients.push_back(fd);
        }
    }
    const std::size_t descriptorsPeak = OpenDescriptors(pid);
    const std::size_t threadsPeak = Threads(pid);
    for (int fd : clients) {
        const linger reset{1, 0};  // vanish: a reset, not a polite close
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }

    // Connection threads wait for the next connection a while; once idle past
    // their linger time only the kept ones stay.
    const std::size_t threadsAfterward = threadsBefore + kKeptIdleConnectionThreads;
    std::size_t descriptors = 0, threads = 0;
    for (int i = 0; i < 600; ++i) {
        descriptors = OpenDescriptors(pid);
        threads = Threads(pid);
        if (descriptors <= descriptorsBefore && threads <= threadsAfterward) break;
        std::this_thread::sleep_for(50ms);
    }
    std::printf("[   INFO   ] %d vanishing clients: descriptors %zu -> %zu -> %zu, threads %zu -> %zu -> %zu\n",
                kVanishing, descriptorsBefore, descriptorsPeak, descriptors, threadsBefore, threadsPeak, threads);
    EXPECT_GT(descriptorsPeak, descriptorsBefore + kVanishing / 2) << "the clients never reached the proxy";
    EXPECT_LE(descriptors, descriptorsBefore) << Output();
    EXPECT_LE(threads, threadsAfterward) << Output();
    EXPECT_EQ(RedirectOf("http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
}

}  // namespace
}  // namespace hbt::e2e
