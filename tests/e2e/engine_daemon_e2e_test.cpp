// hbt-engined for real: the daemon runs in the client namespace on the
// netfilter platform, the test speaks the device protocol as the program
// would, and curl, openssl and the test servers make the traffic.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "HbtEngineDrv/netfilter/command_runner.h"
#include "HbtEngineDrv/netfilter/packet_marks.h"
#include "engine_protocol/nfe_protocol.h"
#include "tests/e2e/background_program.h"
#include "tests/e2e/engine_test_client.h"
#include "tests/e2e/netns_pair.h"
#include "tests/e2e/program_copy.h"
#include "tests/e2e/test_server.h"

namespace hbt::e2e {
namespace {

using namespace std::chrono_literals;

bool IsConnect(const NfeEvent& e) { return e.type == NFE_EVENT_CONNECT_REDIRECT; }
// Matches a connect event whose destination prints exactly as given, for example
// "[2001:db8::1]:80" for IPv6.
auto ConnectTo(const std::string& destination) {
    return [destination](const NfeEvent& e) { return IsConnect(e) && AddressText(e.destination) == destination; };
}
auto MessageIs(const std::string& text) {
    return [text](const NfeEvent& e) { return e.type == NFE_EVENT_MESSAGE && e.MessageText() == text; };
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Dumps both the IPv4 and the IPv6 tables inside the namespace and keeps every line mentioning
// HARBINET. An empty result means the engine left no chain or rule there.
std::string OurRulesIn(const std::string& netns) {
    std::string found;
    RunInNamespace(netns, [&] {
        for (const char* save : {"iptables-save", "ip6tables-save"}) {
            std::istringstream out(RunCommand({save}).output);
            for (std::string line; std::getline(out, line);) {
                if (line.find("HARBINET") != std::string::npos) found += line + "\n";
            }
        }
    });
    return found;
}

// The marks of every connection-tracking entry in the namespace.
std::vector<uint32_t> ConntrackMarks(const std::string& netns) {
    // A line without "mark=" counts as mark 0. Otherwise stoul reads the digits after "mark=" and
    // stops at the first non-digit.
    std::vector<uint32_t> marks;
    RunInNamespace(netns, [&] {
        for (const char* family : {"ipv4", "ipv6"}) {
            std::istringstream out(RunCommand({"conntrack", "-L", "-f", family}).output);
            for (std::string line; std::getline(out, line);) {
                const auto at = line.find("mark=");
                marks.push_back(at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(line.substr(at + 5))));
            }
        }
    });
    return marks;
}

// An entry belongs to the engine when its bits under kMarkTagMask equal kMarkTag, whatever its
// other bits hold.
bool IsOurMark(uint32_t mark) { return (mark & kMarkTagMask) == kMarkTag; }

// The effective capability set of each thread of the process.
std::vector<uint64_t> EffectiveCapabilitiesOfEachThread(pid_t pid) {
    // Each thread's CapEff line is a hexadecimal bit set. Every thread is read, because
    // capabilities are held per thread on Linux.
    std::vector<uint64_t> sets;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream status(ReadFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("CapEff:")) sets.push_back(std::stoull(line.substr(7), nullptr, 16));
        }
    }
    return sets;
}

// Bit n of the set stands for capability number n, as CAP_NET_ADMIN and the other constants give
// it.
bool Holds(uint64_t set, int capability) { return (set >> capability) & 1; }

class EngineDaemonE2e : public ::testing::Test {
protected:
    // Skips when the namespace pair cannot be made. Both servers listen on port 80 in the server
    // namespace and the daemon runs in the client namespace. The client registers the test's own
    // process id, so the test's own connects are let through.
    void SetUp() override {
        std::string reason;
        if (!net_.Create(&reason)) GTEST_SKIP() << reason;
        dir_ = ::testing::TempDir() + "hbt-e2e-" + net_.Client();
        mkdir(dir_.c_str(), 0700);
        device_ = dir_ + "/HbtEngineDrv";
        ASSERT_TRUE(server_.Start(net_.Server(), "192.0.2.1", 80));
        ASSERT_TRUE(server6_.Start(net_.Server(), "2001:db8::1", 80));
        StartDaemon();
        std::string error;
        ASSERT_TRUE(client_.Connect(device_, static_cast<uint32_t>(getpid()), Stepwise(), &error)) << error << Log();
    }
    // The client closes before the daemon gets SIGTERM, and the daemon must then exit with 0.
    // After that, no rule and no tracking entry carrying the engine's mark may remain in the
    // client namespace.
    void TearDown() override {
        client_.Close();
        if (daemon_.Pid() > 0) {
            EXPECT_EQ(daemon_.Stop(SIGTERM, 10), 0) << Log();
        }
        if (!net_.Client().empty()) {
            EXPECT_EQ(OurRulesIn(net_.Client()), "") << Log();
            for (uint32_t mark : ConntrackMarks(net_.Client())) EXPECT_FALSE(IsOurMark(mark)) << mark;
        }
        RunCommand({"rm", "-rf", dir_});
    }

    // Passed to Connect. The inspect fixture turns it on to take events one at a time.
    virtual bool Stepwise() const { return false; }
    // The engine and what comes before its device argument.
    virtual std::vector<std::string> EngineCommand() const { return {HBT_ENGINED_PATH}; }

    // A stale device path from an earlier start is removed first. The daemon counts as ready once
    // its log says "serving". The wait gives up after 100 polls of 50 ms, or as soon as the daemon
    // has exited.
    void StartDaemon() {
        unlink(device_.c_str());
        std::vector<std::string> argv = {"ip", "netns", "exec", net_.Client()};
        for (const std::string& part : EngineCommand()) argv.push_back(part);
        argv.insert(argv.end(), {"--device", device_});
        ASSERT_TRUE(daemon_.Start(argv, dir_ + "/engined.log"));
        for (int i = 0; i < 100 && Log().find("serving") == std::string::npos && daemon_.Running(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(Log().find("serving"), std::string::npos) << Log();
    }
    // The engine's standard error and every event so far, for failure messages.
    std::string Log() {
        // Each event becomes one line giving its type, flow, flags and byte count, plus the text
        // of message events.
        std::string text = "\nengine log:\n" + ReadFile(dir_ + "/engined.log") + "events:\n";
        for (const NfeEvent& e : client_.Events()) {
            text += "  type " + std::to_string(e.type) + " flow " + std::to_string(e.flowId) + " flags " +
                    std::to_string(e.streamFlags) + " bytes " + std::to_string(e.data.size()) + " " +
                    (e.type == NFE_EVENT_MESSAGE ? e.MessageText() : "") + "\n";
        }
        return text;
    }

    // curl in the client namespace, on a thread so the test can answer meanwhile.
    std::future<ProgramRun> Curl(const std::string& url, std::vector<std::string> extra = {}, int maxTime = 8) {
        // -g stops curl from reading the brackets of an IPv6 URL as a glob. argv is copied into
        // the task, which runs on its own thread, so the test can answer the connect while curl
        // blocks on it.
        std::vector<std::string> argv = {"curl", "-s", "-g", "--max-time", std::to_string(maxTime)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return std::async(std::launch::async, [this, argv] { return RunProgramIn(net_.Client(), argv); });
    }

    NetnsPair net_;
    std::string dir_;
    std::string device_;
    TcpTestServer server_;
    TcpTestServer server6_;
    BackgroundProgram daemon_;
    EngineTestClient client_;
};

TEST_F(EngineDaemonE2e, ConnectEventsDescribeTheConnectAndPermitLetsItThrough) {
    for (const auto& [url, destination, peers] : {std::tuple{"http://192.0.2.1/", "192.0.2.1:80", &server_},
                                                  std::tuple{"http://[2001:db8::1]/", "[2001:db8::1]:80", &server6_}}) {
        auto curl = Curl(url);
        const auto event = client_.WaitFor(ConnectTo(destination), 5s);
        ASSERT_TRUE(event) << url << Log();
        EXPECT_TRUE(client_.Answer(*event, NFE_ANSWER_PERMIT).Succeeded());
        const ProgramRun run = curl.get();
        EXPECT_EQ(run.output, "hello") << url;
        // The pid and path in the event must be curl's, so the held connect is attributed to curl
        // itself.
        EXPECT_EQ(event->processId, static_cast<uint32_t>(run.pid));
        EXPECT_EQ(event->ApplicationPath(), "/usr/bin/curl");
        // The server saw the event's source address, so a permit lets the connect through
        // unchanged.
        const auto seen = peers->WaitForPeers(1, 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], AddressText(event->source)) << url;
    }
}

TEST_F(EngineDaemonE2e, RetransmittedSynsJoinTheHeldConnect) {
    auto curl = Curl("http://192.0.2.1/");
    const auto event = client_.WaitFor(ConnectTo("192.0.2.1:80"), 5s);
    ASSERT_TRUE(event) << Log();
    std::this_thread::sleep_for(2500ms);  // the connecting socket sends its SYN again after 1 s and 3 s
    EXPECT_TRUE(client_.Answer(*event, NFE_ANSWER_PERMIT).Succeeded());
    EXPECT_EQ(curl.get().output, "hello");
    // Every connect event is counted, so a count of 1 means the resent SYNs raised no event of
    // their own.
    int connects = 0;
    for (const NfeEvent& e : client_.Events()) connects += IsConnect(e) ? 1 : 0;
    EXPECT_EQ(connects, 1) << Log();
}

TEST_F(EngineDaemonE2e, RedirectReachesTheLoopbackListenerFromTheEventsSource) {
    for (const auto& [listen, url, destination] :
         {std::tuple{"127.0.0.1", "http://192.0.2.1/", "192.0.2.1:80"},
          std::tuple{"::1", "http://[2001:db8::1]/", "[2001:db8::1]:80"}}) {
        TcpTestServer proxy;
        // Port 0 lets the system pick a free port, which the redirect then names. The proxy
        // listens on loopback in the client namespace, where curl runs.
        ASSERT_TRUE(proxy.Start(net_.Client(), listen, 0));
        auto curl = Curl(url);
        const auto event = client_.WaitFor(ConnectTo(destination), 5s);
        ASSERT_TRUE(event) << url << Log();
        const SocketAddressSlot to = std::string(listen) == "::1"
                                         ? SocketAddressSlot::Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, proxy.Port())
                                         : SocketAddressSlot::Ipv4({127, 0, 0, 1}, proxy.Port());
        EXPECT_TRUE(client_.Answer(*event, NFE_ANSWER_REDIRECT, to).Succeeded());
        EXPECT_EQ(curl.get().output, "hello") << url;
        // The proxy sees the connect's original source address.
        const auto seen = proxy.WaitForPeers(1, 1);
        ASSERT_EQ(seen.size(), 1u) << url;
        EXPECT_EQ(seen[0], AddressText(event->source)) << url;
    }
    // Zero-length waits: neither real server may have seen any peer.
    EXPECT_TRUE(server_.WaitForPeers(1, 0).empty());
    EXPECT_TRUE(server6_.WaitForPeers(1, 0).empty());
}

TEST_F(EngineDaemonE2e, OwnProcessAndEngineMarkedSocketsAreNeverHeld) {
    // The test process is the configured program; a socket carrying the
    // engine's own mark stands for the engine's traffic.
    for (bool engineMark : {false, true}) {
        int fd = -1;
        // The socket belongs to the namespace it was made in. Connecting it later from this thread
        // therefore still goes through the client namespace's rules.
        RunInNamespace(net_.Client(), [&] { fd = socket(AF_INET, SOCK_STREAM, 0); });
        ASSERT_GE(fd, 0);
        if (engineMark) {
            const uint32_t mark = kMarkOwnSocket;
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        // Both connects must succeed, and the event count below shows that neither raised a
        // connect event.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << engineMark;
        close(fd);
    }
    EXPECT_EQ(server_.WaitForPeers(2, 2).size(), 2u);
    // The engine is live all the same: curl's connect is reported.
    auto curl = Curl("http://192.0.2.1/");
    const auto event = client_.WaitFor(ConnectTo("192.0.2.1:80"), 5s);
    ASSERT_TRUE(event) << Log();
    client_.Answer(*event, NFE_ANSWER_PERMIT);
    EXPECT_EQ(curl.get().output, "hello");
    int connects = 0;
    for (const NfeEvent& e : client_.Events()) connects += IsConnect(e) ? 1 : 0;
    EXPECT_EQ(connects, 1);
}

TEST_F(EngineDaemonE2e, ALoneUnansweredConnectProceedsAndThreeRoundsStopTheEngine) {
    // Nothing else happens meanwhile: the engine's own ticker lets each lone
    // connect go once its 10 s are up; three rounds in a row stop the engine.
    for (int round = 0; round < 3; ++round) {
        // before marks where this round's events begin, so each wait looks only at events raised
        // after it.
        const std::size_t before = client_.Events().size();
        // The 40 s limit outlasts the engine's 10 s hold, so curl itself never gives up.
        auto curl = Curl("http://192.0.2.1/", {}, 40);
        ASSERT_TRUE(client_.WaitFor(IsConnect, 5s, before)) << round << Log();
        // The connect is never answered, and message 107 tells that the engine let it go.
        ASSERT_TRUE(client_.WaitFor(MessageIs("107:Abandoned redirection request detected"), 20s, before))
            << round << Log();
        EXPECT_EQ(curl.get().output, "hello") << round;
    }
    const auto stopped = client_.WaitFor(MessageIs("RuzOraDadeda stopped."), 5s);
    ASSERT_TRUE(stopped) << Log();
    EXPECT_EQ(stopped->messageStatus, 1u);
    // A zero wait: the emergency-stop message must already be among the events.
    EXPECT_TRUE(client_.WaitFor(
        MessageIs("124:Too many abandoned redirection requests detected. Engine emergency stop"), 0s));
    EXPECT_EQ(Curl("http://192.0.2.1/", {}, 40).get().output, "hello");  // a stopped engine holds nothing
}

TEST_F(EngineDaemonE2e, KilledEngineNeverBlocksConnectsAndACleanExitLeavesNoRule) {
    // SIGKILL gives no exit code, which Stop reports as -1, and it leaves the engine no chance to
    // remove its rules.
    ASSERT_EQ(daemon_.Stop(SIGKILL, 5), -1);
    client_.Close();
    // Our rules are still in place, but nobody reads the queue: the kernel lets connects pass.
    EXPECT_NE(OurRulesIn(net_.Client()), "");
    // A 4 s limit: curl must get through well before any hold could run out.
    auto curl = Curl("http://192.0.2.1/", {}, 4);
    EXPECT_EQ(curl.get().output, "hello");

    // A new engine takes the leftovers over; its clean exit removes everything.
    StartDaemon();
    EXPECT_EQ(daemon_.Stop(SIGTERM, 10), 0) << Log();
    EXPECT_EQ(OurRulesIn(net_.Client()), "") << Log();
}

TEST_F(EngineDaemonE2e, WithoutThePrivilegeTheEngineExitsWithAClearMessage) {
    // In the client namespace all the same, so nothing could ever reach the machine's own rules.
    const std::string device = "/tmp/hbt-unprivileged-" + net_.Client();
    const std::string folder = "/tmp/hbt-unprivileged-bin-" + net_.Client();
    // The binary is copied to where any user can run it. An empty path means the copy failed.
    const std::string engined = CopyProgramForAnyUser(HBT_ENGINED_PATH, folder);
    ASSERT_FALSE(engined.empty());
    // setpriv runs the engine as uid and gid 65534 with no groups. 2>&1 puts its error text into
    // the captured output.
    const ProgramRun run = RunProgramIn(
        net_.Client(), {"sh", "-c", "setpriv --reuid=65534 --regid=65534 --clear-groups " + engined + " --device " +
                                        device + " 2>&1"});
    unlink(device.c_str());
    std::filesystem::remove_all(folder);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("intercepting needs root (CAP_NET_ADMIN)"), std::string::npos) << run.output;
    EXPECT_NE(OurRulesIn(net_.Client()), "");  // the running engine's rules were left alone
}

// The engine writes one of these log lines to say how it attributes connects to processes.
constexpr const char* kAttributedByBpf = "Connects are attributed to their processes by eBPF";
constexpr const char* kAttributedThroughProc = "Connects are attributed to their processes through /proc";

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Counts non-overlapping occurrences by resuming the search after the end of each match.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Where the machine lets the engine load its eBPF program; elsewhere skipped
// with the engine's own reason.
class EngineDaemonBpfE2e : public EngineDaemonE2e {
protected:
    void SetUp() override {
        EngineDaemonE2e::SetUp();
        // The base SetUp may already have skipped or failed; only a daemon that started has a log
        // worth reading.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string log = ReadFile(dir_ + "/engined.log");
        if (log.find(kAttributedByBpf) == std::string::npos) GTEST_SKIP() << "no eBPF here; the engine says:\n" << log;
    }
};

TEST_F(EngineDaemonBpfE2e, TheProcessThatConnectsIsNamedAlsoWhereAnotherHoldsItsSocket) {
    auto curl = Curl("http://192.0.2.1/");
    const auto event = client_.WaitFor(ConnectTo("192.0.2.1:80"), 5s);
    ASSERT_TRUE(event) << Log();
    EXPECT_TRUE(client_.Answer(*event, NFE_ANSWER_PERMIT).Succeeded());
    const ProgramRun run = curl.get();
    EXPECT_EQ(event->processId, static_cast<uint32_t>(run.pid));
    EXPECT_EQ(event->ApplicationPath(), "/usr/bin/curl");

    // A socket of the test's that a child it forks connects: both hold it, a
    // search of open files could name either, the record names the child. (A
    // connect named after the test, the engine's program, would not be held.)
    int fd = -1;
    // SOCK_CLOEXEC keeps this socket out of programs the test starts later, such as curl. The
    // forked child runs no new program, so it still holds the socket.
    RunInNamespace(net_.Client(), [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    const std::size_t before = client_.Events().size();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child connects the shared socket and reports the result through its exit status. It uses
    // _exit so it leaves without running the test's exit handlers.
    if (child == 0) _exit(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : 1);
    // Waiting only past before, so curl's earlier connect to the same address cannot match.
    const auto forked = client_.WaitFor(ConnectTo("192.0.2.1:80"), 5s, before);
    if (forked) {
        // The connect is answered before waitpid, because the child stays inside connect while the
        // engine holds it.
        EXPECT_TRUE(client_.Answer(*forked, NFE_ANSWER_PERMIT).Succeeded());
    }
    int status = -1;
    waitpid(child, &status, 0);
    close(fd);
    // The assert comes after waitpid and close, so the child is reaped and the socket closed even
    // when no event arrived.
    ASSERT_TRUE(forked) << Log();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(forked->processId, static_cast<uint32_t>(child));
    // The child is a fork that never ran a new program, so its path is the test binary's own.
    EXPECT_EQ(forked->ApplicationPath(), std::filesystem::read_symlink("/proc/self/exe").string());

    // All of that with CAP_PERFMON given up after start-up, in every thread.
    const std::vector<uint64_t> threads = EffectiveCapabilitiesOfEachThread(daemon_.Pid());
    // More than one thread, so the check covers the engine's other threads too. Each must keep
    // CAP_NET_ADMIN and CAP_BPF but no longer hold CAP_PERFMON.
    ASSERT_GT(threads.size(), 1u);
    for (const uint64_t set : threads) {
        EXPECT_TRUE(Holds(set, CAP_NET_ADMIN) && Holds(set, CAP_BPF)) << std::hex << set;
        EXPECT_FALSE(Holds(set, CAP_PERFMON)) << std::hex << set;
    }
}

// Without the eBPF program, turned off or refused for want of privilege.
struct ProcFallback {
    // name labels the case, command replaces the engine part of the start command, and logLine
    // must appear exactly once in the log.
    const char* name;
    std::vector<std::string> command;
    const char* logLine;
};
// Lets gtest print a parameter by its name rather than by its bytes.
void PrintTo(const ProcFallback& fallback, std::ostream* os) { *os << fallback.name; }

class EngineDaemonProcE2e : public EngineDaemonE2e, public ::testing::WithParamInterface<ProcFallback> {
protected:
    // The parameter's command stands before the device argument, as StartDaemon assembles it.
    std::vector<std::string> EngineCommand() const override { return GetParam().command; }
};

TEST_P(EngineDaemonProcE2e, NewProcessesAreFoundThroughProcAndTheLogSaysSoOnce) {
    for (int round = 0; round < 2; ++round) {
        auto curl = Curl("http://192.0.2.1/");
        // Each wait starts at the current event count, so the second round cannot match the first
        // round's connect.
        const auto event = client_.WaitFor(ConnectTo("192.0.2.1:80"), 5s, client_.Events().size());
        ASSERT_TRUE(event) << Log();
        EXPECT_TRUE(client_.Answer(*event, NFE_ANSWER_PERMIT).Succeeded());
        const ProgramRun run = curl.get();
        EXPECT_EQ(event->processId, static_cast<uint32_t>(run.pid)) << round;
        EXPECT_EQ(event->ApplicationPath(), "/usr/bin/curl") << round;
    }
    const std::string log = ReadFile(dir_ + "/engined.log");
    // Each line appears once over two connects, so the fallback is logged once rather than per
    // connect.
    EXPECT_EQ(Occurrences(log, kAttributedThroughProc), 1u) << log;
    EXPECT_EQ(Occurrences(log, GetParam().logLine), 1u) << log;
    // Without the program, its capabilities are given up after start-up.
    for (const uint64_t set : EffectiveCapabilitiesOfEachThread(daemon_.Pid())) {
        EXPECT_TRUE(Holds(set, CAP_NET_ADMIN)) << std::hex << set;
        EXPECT_FALSE(Holds(set, CAP_BPF) || Holds(set, CAP_PERFMON)) << std::hex << set;
    }
}

// The empty prefix leaves the suite name as it is. The second case strips bpf, perfmon and
// sys_admin from the bounding set, so loading the eBPF program fails and the engine falls back to
// /proc.
INSTANTIATE_TEST_SUITE_P(
    , EngineDaemonProcE2e,
    ::testing::Values(ProcFallback{"TurnedOff", {HBT_ENGINED_PATH, "--no-bpf"}, ": eBPF is turned off"},
                      ProcFallback{"WithoutCapBpf",
                                   {"setpriv", "--bounding-set", "-bpf,-perfmon,-sys_admin", HBT_ENGINED_PATH},
                                   ": loading the eBPF program failed"}),
    [](const ::testing::TestParamInfo<ProcFallback>& info) { return std::string(info.param.name); });

class EngineDaemonInspectE2e : public EngineDaemonE2e {
protected:
    void SetUp() override {
        EngineDaemonE2e::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string key = dir_ + "/key.pem";
        const std::string cert = dir_ + "/cert.pem";
        ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=192.0.2.1", "-days", "1"})
                      .exitCode,
                  0);
        // s_server with -www answers each request with a status page, which is why curl reports
        // the code 200.
        ASSERT_TRUE(tls_.Start({"ip", "netns", "exec", net_.Server(), "openssl", "s_server", "-accept", "443",
                                "-cert", cert, "-key", key, "-www", "-quiet"}));
        // s_server starts in the background, so this waits up to 50 × 100 ms for a listener on 443
        // in the server namespace.
        for (int i = 0; i < 50 && RunProgramIn(net_.Server(), {"ss", "-Htln", "sport", "= :443"}).output.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
    }
    bool Stepwise() const override { return true; }

    // Takes events one at a time, as the program's event loop does: answers
    // the connect to 443 with inspect, notes its flow when it is established,
    // and returns the flow's next stream-data event.
    std::optional<NfeEvent> NextSegment(uint64_t* flow) {
        // Returns nullopt after 5 s without any event. The flow id carries over between calls, so
        // a second call returns the same flow's next segment.
        while (auto e = client_.Next(5s)) {
            if (IsConnect(*e) && AddressText(e->destination) == "192.0.2.1:443") {
                // The endpoint handle links the later flow-established event back to this connect.
                connectEndpoint_ = e->endpointHandle;
                EXPECT_TRUE(client_.Answer(*e, NFE_ANSWER_PERMIT | NFE_ANSWER_INSPECT).Succeeded());
            } else if (IsConnect(*e)) {
                EXPECT_TRUE(client_.Answer(*e, NFE_ANSWER_PERMIT).Succeeded());
            } else if (e->type == NFE_EVENT_FLOW_ESTABLISHED && e->endpointHandle == connectEndpoint_) {
                *flow = e->flowId;
            } else if (e->type == NFE_EVENT_STREAM_DATA && e->flowId == *flow) {
                return e;
            }
        }
        return std::nullopt;
    }
    BackgroundProgram tls_;
    uint64_t connectEndpoint_ = 0;
};

TEST_F(EngineDaemonInspectE2e, CapturedHelloGoesBackAndAfterDetachNothingMoreComes) {
    // A permitted plain connect first: its tracking entry is not ours and outlives the engine.
    auto plain = Curl("http://192.0.2.1/");
    while (auto e = client_.Next(5s)) {
        if (!IsConnect(*e)) continue;
        EXPECT_TRUE(client_.Answer(*e, NFE_ANSWER_PERMIT).Succeeded());
        break;
    }
    EXPECT_EQ(plain.get().output, "hello");
    // -w prints only the HTTP status code, and the body goes to /dev/null.
    auto curl = Curl("https://192.0.2.1/", {"-k", "-o", "/dev/null", "-w", "%{http_code}"});
    uint64_t flow = 0;
    const auto hello = NextSegment(&flow);
    ASSERT_TRUE(hello) << Log();
    EXPECT_EQ(hello->streamFlags, NFE_STREAM_FLAG_SEND);
    ASSERT_GT(hello->data.size(), 5u);
    // Byte 0 is the TLS record type. Byte 5, the first after the five-byte record header, holds
    // the handshake type.
    EXPECT_EQ(hello->data[0], 0x16);
    EXPECT_EQ(hello->data[5], 0x01);  // ClientHello
    // Injecting the captured bytes unchanged, in their own direction, lets the handshake go on.
    EXPECT_TRUE(client_.Inject(*hello, hello->streamFlags, hello->data).Succeeded());

    const auto answer = NextSegment(&flow);
    ASSERT_TRUE(answer) << Log();
    EXPECT_EQ(answer->streamFlags & NFE_STREAM_FLAG_RECEIVE, NFE_STREAM_FLAG_RECEIVE);
    EXPECT_TRUE(client_.Inject(*answer, answer->streamFlags, answer->data).Succeeded());
    // Whatever else the flow captured meanwhile goes back with the detach.
    EXPECT_TRUE(client_.Detach(*answer).Succeeded());
    EXPECT_EQ(curl.get().output, "200") << Log();
    while (auto e = client_.Next(300ms)) EXPECT_FALSE(e->type == NFE_EVENT_STREAM_DATA && e->flowId == flow);

    // The released flow carried our mark; the engine's exit deletes only such entries.
    const auto marks = ConntrackMarks(net_.Client());
    EXPECT_TRUE(std::any_of(marks.begin(), marks.end(), IsOurMark));
    // At least one unmarked entry, the plain connect's, must be present.
    EXPECT_GE(std::count(marks.begin(), marks.end(), 0u), 1);
    client_.Close();
    ASSERT_EQ(daemon_.Stop(SIGTERM, 10), 0) << Log();
    const auto after = ConntrackMarks(net_.Client());
    EXPECT_FALSE(std::any_of(after.begin(), after.end(), IsOurMark));
    // The engine's exit removes every marked entry and leaves the unmarked ones, so their count
    // must not change.
    EXPECT_EQ(std::count(after.begin(), after.end(), 0u), std::count(marks.begin(), marks.end(), 0u));
}

TEST_F(EngineDaemonInspectE2e, CloseEndsTheClientsConnectionPromptly) {
    auto curl = Curl("https://192.0.2.1/", {"-k", "-o", "/dev/null", "-w", "%{http_code}"});
    uint64_t flow = 0;
    const auto hello = NextSegment(&flow);
    ASSERT_TRUE(hello) << Log();
    // An empty segment carrying the receive-disconnect flag, injected toward curl, closes curl's
    // side of the connection.
    EXPECT_TRUE(client_.Inject(*hello, NFE_STREAM_FLAG_RECEIVE | NFE_STREAM_FLAG_RECEIVE_DISCONNECT, {}).Succeeded());
    const ProgramRun run = curl.get();
    // Exit code 28 is curl's timeout.
    EXPECT_NE(run.exitCode, 28) << "curl waited out its time limit: the close never reached it";
    EXPECT_NE(run.exitCode, 0);
    // With -w, curl prints 000 when no response arrived.
    EXPECT_EQ(run.output, "000");
    bool deleted = false;
    // The flow-deleted event for this flow must follow, each wait lasting up to 2 s.
    while (auto e = client_.Next(2s)) {
        if (e->type == NFE_EVENT_FLOW_DELETED && e->flowId == flow) {
            deleted = true;
            break;
        }
    }
    EXPECT_TRUE(deleted) << Log();
}

}  // namespace
}  // namespace hbt::e2e
