// What finding a connect's process adds when every connect comes from a new
// process, as each curl, git or apt method is one: the median of connects
// made each by a freshly forked process from a client namespace to a server
// namespace, without the engine, through hbt-engined with its eBPF record
// of connecting processes, and through hbt-engined searching /proc
// (--no-bpf); first on the quiet machine, then with 400 other processes
// holding 20 000 sockets, which a search of /proc has to look through. A test
// client answers every connect with permit. Needs root; prints the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/netfilter/accept_server.h"
#include "engine_protocol/nfe_protocol.h"
#include "tests/e2e/background_program.h"
#include "tests/e2e/engine_test_client.h"
#include "tests/e2e/netns_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connects = 200;  // per figure; the first argument overrides it
constexpr int kHolders = 400;
constexpr int kSocketsEach = 50;

// The connect itself, timed in the new process: socket, connect and close
// only, which are safe in the child of a process with threads.
double TimedConnect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    const auto start = Clock::now();
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    linger reset{1, 0};  // no TIME_WAIT piles up
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return rc == 0 ? us : -1;
}

// One connect from a new process in the namespace; its time in microseconds, or -1.
double ConnectFromNewProcess() {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const double us = TimedConnect();
        _exit(write(result[1], &us, sizeof us) == sizeof us ? 0 : 1);
    }
    close(result[1]);
    double us = -1;
    if (child < 0 || read(result[0], &us, sizeof us) != sizeof us) us = -1;
    close(result[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return us;
}

struct Figure {
    double median = -1;
    int failures = 0;
};

Figure MedianFromNewProcesses(const std::string& netns) {
    hbt::e2e::NamespaceScope scope(netns);  // the children are born in it
    Figure figure;
    std::vector<double> times;
    for (int i = 0; i < connects; ++i) {
        const double us = ConnectFromNewProcess();
        if (us < 0) {
            ++figure.failures;
        } else {
            times.push_back(us);
        }
    }
    if (times.empty()) return figure;
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    figure.median = times[times.size() / 2];
    return figure;
}

// Other processes holding sockets, each blocked until the object goes (or the benchmark dies).
class SocketHolders {
public:
    SocketHolders(int processes, int socketsEach) {
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) != 0) return;
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(gate[1]);
                for (int s = 0; s < socketsEach; ++s) socket(AF_INET, SOCK_STREAM, 0);
                char byte;
                _exit(static_cast<int>(read(gate[0], &byte, 1)));  // returns once the gate closes
            }
            if (pid > 0) pids_.push_back(pid);
        }
        close(gate[0]);
        gate_ = gate[1];
    }
    ~SocketHolders() {
        if (gate_ >= 0) close(gate_);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    std::size_t Count() const { return pids_.size(); }

private:
    int gate_ = -1;
    std::vector<pid_t> pids_;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The engine's line on how it finds processes.
std::string AttributionLine(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("attributed") != std::string::npos) return line;
    }
    return "(the engine said nothing on it)";
}

struct EngineFigure {
    Figure connects;
    long held = 0;
    std::string attribution;
};

// hbt-engined with `flags` in the client namespace, a test client permitting every connect.
EngineFigure MedianThroughEngine(const std::string& netns, const std::vector<std::string>& flags) {
    EngineFigure figure;
    const std::string dir = "/tmp/hbt-bench-" + netns;
    mkdir(dir.c_str(), 0700);
    const std::string device = dir + "/HbtEngineDrv";
    const std::string log = dir + "/engined.log";
    std::vector<std::string> argv = {"ip", "netns", "exec", netns, HBT_ENGINED_PATH, "--device", device};
    argv.insert(argv.end(), flags.begin(), flags.end());
    hbt::e2e::BackgroundProgram engine;
    engine.Start(argv, log);
    for (int i = 0; i < 100 && ReadFile(log).find("serving") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    std::atomic<long> held{0};
    hbt::e2e::EngineTestClient client;
    client.onEvent = [&held](hbt::e2e::EngineTestClient& c, const hbt::NfeEvent& e) {
        if (e.type == hbt::NFE_EVENT_CONNECT_REDIRECT && c.Answer(e, hbt::NFE_ANSWER_PERMIT).Succeeded()) ++held;
    };
    std::string error;
    // The benchmark's own pid as the program's: only its children connect.
    if (client.Connect(device, static_cast<uint32_t>(getpid()), false, &error)) {
        figure.connects = MedianFromNewProcesses(netns);
        std::this_thread::sleep_for(100ms);  // the last answer's reply may still be on its way
        figure.held = held;
    } else {
        std::printf("the engine could not be used: %s\n", error.c_str());
    }
    client.Close();
    engine.Stop(SIGTERM, 10);
    figure.attribution = AttributionLine(ReadFile(log));
    std::remove(device.c_str());
    std::remove(log.c_str());
    rmdir(dir.c_str());
    return figure;
}

struct Load {
    Figure bare;
    EngineFigure bpf;
    EngineFigure proc;
};

Load Measure(const std::string& netns) {
    Load load;
    load.bare = MedianFromNewProcesses(netns);
    load.bpf = MedianThroughEngine(netns, {});
    load.proc = MedianThroughEngine(netns, {"--no-bpf"});
    return load;
}

void PrintRow(const char* what, double quiet, double busy, double quietBare, double busyBare) {
    const double quietAdded = quiet - quietBare;
    const double busyAdded = busy - busyBare;
    std::printf("%-21s %10.1f %10.1f %11.1f %10.1f %9.2f\n", what, quiet, quietAdded, busy, busyAdded,
                busyAdded / quietAdded);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) connects = std::max(1, std::atoi(argv[1]));
    hbt::e2e::NetnsPair net;
    std::string reason;
    if (!net.Create(&reason)) {
        std::printf("SKIPPED: %s\n", reason.c_str());
        return 0;
    }
    hbt::bench::AcceptServer server;
    if (!server.Start(net.Server())) {
        std::printf("the test server could not start\n");
        return 1;
    }
    const Load quiet = Measure(net.Client());
    Load busy;
    std::size_t holders = 0;
    {
        SocketHolders others(kHolders, kSocketsEach);
        holders = others.Count();
        busy = Measure(net.Client());
    }

    std::printf("connects from new processes: %d for each figure (median); busy: %zu other processes holding %d "
                "sockets each\n",
                connects, holders, kSocketsEach);
    std::printf("eBPF run:  %s\n/proc run: %s\n", quiet.bpf.attribution.c_str(), quiet.proc.attribution.c_str());
    std::printf("%-21s %21s %22s %9s\n", "", "quiet", "busy", "busy/");
    std::printf("%-21s %10s %10s %11s %10s %9s\n", "median, us", "connect", "added", "connect", "added", "quiet");
    std::printf("%-21s %10.1f %10s %11.1f\n", "no engine", quiet.bare.median, "", busy.bare.median);
    PrintRow("engine, eBPF", quiet.bpf.connects.median, busy.bpf.connects.median, quiet.bare.median,
             busy.bare.median);
    PrintRow("engine, /proc search", quiet.proc.connects.median, busy.proc.connects.median, quiet.bare.median,
             busy.bare.median);
    std::printf("target: eBPF busy added within 1.5 x quiet and < 2000 us; busy added, /proc over eBPF: %.0f times\n",
                (busy.proc.connects.median - busy.bare.median) / (busy.bpf.connects.median - busy.bare.median));
    std::printf("held by the engine: eBPF %ld + %ld, /proc %ld + %ld of %d + %d\n", quiet.bpf.held, busy.bpf.held,
                quiet.proc.held, busy.proc.held, connects, connects);
    const int failures = quiet.bare.failures + quiet.bpf.connects.failures + quiet.proc.connects.failures +
                         busy.bare.failures + busy.bpf.connects.failures + busy.proc.connects.failures;
    std::printf("failed connects: %d\n", failures);
    return 0;
}
