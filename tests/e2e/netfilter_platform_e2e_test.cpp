// The netfilter platform on its own, in a client namespace, driven by a small
// scripted engine: real connects from curl, real rules and queues.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <arpa/inet.h>
#include <mutex>
#include <thread>

#include "HbtEngineDrv/netfilter/command_runner.h"
#include "HbtEngineDrv/netfilter/netfilter_platform.h"
#include "engine_protocol/nfe_protocol.h"
#include "tests/e2e/background_program.h"
#include "tests/e2e/netns_pair.h"
#include "tests/e2e/test_server.h"

namespace hbt::e2e {
namespace {

using namespace std::chrono_literals;

// The platform never looks inside a flow context; any object will do.
std::shared_ptr<FlowContext> OpaqueContext() {
    // The aliasing constructor shares ownership of the int but hands out its address reinterpreted
    // as a FlowContext. The int lives exactly as long as the returned pointer.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<FlowContext>(owner, reinterpret_cast<FlowContext*>(owner.get()));
}

// Chosen at connect time: permit unchanged, redirect to redirectTo, or mark the endpoint so its
// flow gets a context and its stream segments are reported.
enum class Answer { kPermit, kRedirect, kInspect };
// What happens to a reported segment: injected back as is, answered with a disconnect towards the
// application, or held forever.
enum class StreamPlan { kEcho, kCloseOnFirstSend, kKeep };

struct Segment {
    uint64_t flowId;
    uint32_t flags;
    std::vector<uint8_t> data;
};

// Answers on its own thread, as the program would over the device.
class ScriptedEngine : public FilterHandler {
public:
    // worker_ is declared last, so every other member is constructed before the thread starts
    // running Work.
    explicit ScriptedEngine(NetfilterPlatform& platform) : platform_(platform), worker_([this] { Work(); }) {}
    // Work returns as soon as stopping_ is set, so jobs still queued are dropped, not run.
    ~ScriptedEngine() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    Answer answer = Answer::kPermit;
    SocketAddressSlot redirectTo;
    StreamPlan streamPlan = StreamPlan::kEcho;
    // carried_ counts injected segments across all flows. A flow is released once that total
    // reaches this value.
    std::size_t detachAfterSegments = 2;

    // Returning kHold leaves the connect waiting until CompleteConnect is called from the worker.
    // A default ConnectCompletion permits the connect.
    ConnectAction ClassifyConnect(const ClassifyInfo& info) override {
        Post([this, info] {
            {
                std::lock_guard lock(mutex_);
                connects_.push_back(info);
            }
            ConnectCompletion c;
            if (answer == Answer::kRedirect) {
                c.redirect = true;
                c.newRemote = redirectTo;
            }
            if (answer == Answer::kInspect) {
                std::lock_guard lock(mutex_);
                // The mark is keyed by endpoint handle, so ClassifyFlowEstablished for the same
                // endpoint can find it; a missing handle becomes 0.
                inspect_.insert({info.endpointHandle.value_or(0), true});
            }
            platform_.CompleteConnect(info.connectHandle, c);
        });
        return ConnectAction::kHold;
    }
    void ClassifyFlowEstablished(const ClassifyInfo& info) override {
        std::lock_guard lock(mutex_);
        // erase consumes the mark, so each inspected connect associates at most one context.
        // Unmarked flows get none.
        if (inspect_.erase(info.endpointHandle.value_or(0)) == 0) return;
        platform_.AssociateFlowContext(*info.flowHandle, OpaqueContext());
    }
    StreamAction ClassifyStream(const ClassifyInfo& info, const StreamSegment& segment,
                                const std::shared_ptr<FlowContext>&) override {
        // Segments are reported only for flows with a context, so flowHandle is taken as present.
        const uint64_t flowId = *info.flowHandle;
        Segment s{flowId, segment.streamFlags, segment.data};
        {
            std::lock_guard lock(mutex_);
            // Once a flow is released, its later segments pass without being recorded, which the
            // handshake test counts on.
            if (detached_.count(flowId) != 0) return StreamAction::kAllowConnection;
            segments_.push_back(s);
        }
        Post([this, s] { OnSegment(s); });
        // kBlock keeps the segment from going on; it only continues when OnSegment injects it
        // back.
        return StreamAction::kBlock;
    }
    void FlowDeleted(const std::shared_ptr<FlowContext>&) override {
        std::lock_guard lock(mutex_);
        ++deleted_;
    }

    // Accessors return copies taken under the lock, since the worker appends concurrently.
    std::vector<ClassifyInfo> Connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    std::vector<Segment> Segments() {
        std::lock_guard lock(mutex_);
        return segments_;
    }
    std::vector<InjectionResult> InjectResults() {
        std::lock_guard lock(mutex_);
        return injectResults_;
    }
    int Deleted() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }

private:
    void OnSegment(const Segment& s) {
        if (streamPlan == StreamPlan::kKeep) return;
        if (streamPlan == StreamPlan::kCloseOnFirstSend) {
            // An empty receive with the disconnect flag closes the connection towards the
            // application. The captured data itself is never injected.
            Record(platform_.InjectStream(
                {s.flowId, NFE_STREAM_FLAG_RECEIVE | NFE_STREAM_FLAG_RECEIVE_DISCONNECT, {}}));
            return;
        }
        // The flow is marked released before its last segment goes back, so
        // that what the client sends in answer passes instead of being
        // reported for a flow that is about to be let go.
        bool detach = false;
        {
            std::lock_guard lock(mutex_);
            // With the default of 2: the ClientHello makes carried_ 1, so no detach. The server's
            // first reply makes it 2, and insert succeeds once for that flow.
            detach = ++carried_ >= detachAfterSegments && detached_.insert(s.flowId).second;
        }
        Record(platform_.InjectStream({s.flowId, s.flags, s.data}));
        if (detach) platform_.RemoveFlowContext(s.flowId);
    }
    void Record(InjectionResult result) {
        std::lock_guard lock(mutex_);
        injectResults_.push_back(result);
    }
    // Jobs run in posting order on the single worker, so completions and injections keep the order
    // of the calls that posted them.
    void Post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }
    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The lock is released while a job runs because jobs take mutex_ themselves (Record,
            // the inspect mark). Holding it would deadlock on the non-recursive mutex.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    NetfilterPlatform& platform_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<ClassifyInfo> connects_;
    std::map<uint64_t, bool> inspect_;
    std::set<uint64_t> detached_;
    std::size_t carried_ = 0;  // segments injected back so far
    std::vector<Segment> segments_;
    std::vector<InjectionResult> injectResults_;
    int deleted_ = 0;
    std::thread worker_;
};

// Formats as addr:port or [addr]:port, the same shape the test servers report their peers in. 64
// bytes exceed the longest IPv6 text.
std::string SlotText(const SocketAddressSlot& s) {
    char text[64] = {};
    inet_ntop(s.IsIpv6() ? AF_INET6 : AF_INET, s.AddressBytes(), text, sizeof text);
    return s.IsIpv6() ? "[" + std::string(text) + "]:" + std::to_string(s.Port())
                      : std::string(text) + ":" + std::to_string(s.Port());
}

// Returns the iptables and ip6tables dumps of the namespace that contain a HARBINET chain, so an
// empty string means none of the platform's rules remain.
std::string OurRulesIn(const std::string& netns) {
    std::string found;
    RunInNamespace(netns, [&] {
        for (const char* save : {"iptables-save", "ip6tables-save"}) {
            const std::string out = RunCommand({save}).output;
            if (out.find("HARBINET") != std::string::npos) found += out;
        }
    });
    return found;
}

class NetfilterPlatformE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        // Without namespace support the whole suite is skipped instead of failing.
        if (!net_.Create(&reason)) GTEST_SKIP() << reason;
        ASSERT_TRUE(server_.Start(net_.Server(), "192.0.2.1", 80));
        ASSERT_TRUE(server6_.Start(net_.Server(), "2001:db8::1", 80));
        StartPlatform();
    }
    void TearDown() override {
        StopPlatform();
        // The rule check only runs when a client namespace name is set.
        if (!net_.Client().empty()) {
            // Stop must have removed every rule the platform added.
            EXPECT_EQ(OurRulesIn(net_.Client()), "");
        }
    }
    void StartPlatform() {
        // Everything the platform makes (sockets, threads, rule commands) lives in the client namespace.
        NamespaceScope scope(net_.Client());
        ASSERT_TRUE(scope.Ok());
        NetfilterOptions options;
        // A short monitor interval lets the rule-restore test see several monitor passes within
        // its one-second wait.
        options.monitorInterval = 200ms;
        platform_ = std::make_unique<NetfilterPlatform>(options);
        engine_ = std::make_unique<ScriptedEngine>(*platform_);
        std::string error;
        ASSERT_TRUE(platform_->Start(*engine_, &error)) << error;
    }
    // Stop runs inside the namespace so its rule-removal commands reach the same tables. The
    // engine is reset before the platform because it holds a reference to it and its worker may
    // still call into it.
    void StopPlatform() {
        if (!platform_) return;
        NamespaceScope scope(net_.Client());
        platform_->Stop();
        engine_.reset();
        platform_.reset();
    }
    ProgramRun Curl(const std::string& url, std::vector<std::string> extra = {}) {
        // -g turns off curl's URL globbing, so the brackets of the IPv6 literal are taken as
        // written. --max-time bounds every run at 8 s.
        std::vector<std::string> argv = {"curl", "-s", "-g", "--max-time", "8"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return RunProgramIn(net_.Client(), argv);
    }

    NetnsPair net_;
    TcpTestServer server_;
    TcpTestServer server6_;
    std::unique_ptr<NetfilterPlatform> platform_;
    std::unique_ptr<ScriptedEngine> engine_;
};

TEST_F(NetfilterPlatformE2e, ConnectsAreHeldAttributedAndPermitted) {
    for (const auto& [url, remote] : {std::pair{"http://192.0.2.1/", "192.0.2.1:80"},
                                      std::pair{"http://[2001:db8::1]/", "[2001:db8::1]:80"}}) {
        const std::size_t before = engine_->Connects().size();
        const ProgramRun run = Curl(url);
        EXPECT_EQ(run.output, "hello") << url;
        const auto connects = engine_->Connects();
        ASSERT_EQ(connects.size(), before + 1) << url;
        const ClassifyInfo& c = connects.back();
        EXPECT_EQ(SlotText(c.remote), remote);
        // A bracket in the URL means IPv6, so the local address family must follow it.
        EXPECT_EQ(c.local.IsIpv6(), std::string(url).find('[') != std::string::npos);
        EXPECT_EQ(c.processId.value_or(0), static_cast<uint32_t>(run.pid));
        EXPECT_EQ(c.applicationPath, "/usr/bin/curl");
    }
    // server_ listens only on IPv4, so its single peer comes from the first connect. Equal
    // addresses show a permitted connect keeps its source.
    const auto peers = server_.WaitForPeers(1, 1);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0], SlotText(engine_->Connects()[0].local));
}

TEST_F(NetfilterPlatformE2e, RedirectArrivesAtTheLoopbackListenerWithTheOriginalSource) {
    for (const auto& [listen, url] : {std::pair{"127.0.0.1", "http://192.0.2.1/"},
                                      std::pair{"::1", "http://[2001:db8::1]/"}}) {
        TcpTestServer proxy;
        // Port 0 lets the system pick a free port, read back through proxy.Port() for the redirect
        // target.
        ASSERT_TRUE(proxy.Start(net_.Client(), listen, 0));
        engine_->answer = Answer::kRedirect;
        engine_->redirectTo = std::string(listen) == "::1"
                                  ? SocketAddressSlot::Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, proxy.Port())
                                  : SocketAddressSlot::Ipv4({127, 0, 0, 1}, proxy.Port());
        const ProgramRun run = Curl(url);
        EXPECT_EQ(run.output, "hello") << url;
        const auto peers = proxy.WaitForPeers(1, 2);
        ASSERT_EQ(peers.size(), 1u) << url;
        // The proxy sees the application's own local address as peer, not a different one, after
        // the redirect.
        EXPECT_EQ(peers[0], SlotText(engine_->Connects().back().local)) << url;
    }
    // Both requests were answered by the proxy; the real IPv4 server saw nothing.
    EXPECT_TRUE(server_.WaitForPeers(1, 0).empty());
}

TEST_F(NetfilterPlatformE2e, RulesRemovedByTheMonitorComeBack) {
    // Flushing the chain empties it while the jump to it stays; the monitor must put the SYN rule
    // back within the one-second sleep.
    RunInNamespace(net_.Client(), [] { RunCommand({"iptables", "-t", "mangle", "-F", "HARBINET_OUT"}); });
    std::this_thread::sleep_for(1s);
    EXPECT_NE(OurRulesIn(net_.Client()).find("-A HARBINET_OUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN"),
              std::string::npos);
    const std::size_t before = engine_->Connects().size();
    EXPECT_EQ(Curl("http://192.0.2.1/").output, "hello");
    EXPECT_EQ(engine_->Connects().size(), before + 1);
}

// Adds an openssl TLS server on port 443 in the server namespace, with a one-day self-signed P-256
// certificate. All connects are then marked for inspection.
class InspectE2e : public NetfilterPlatformE2e {
protected:
    void SetUp() override {
        NetfilterPlatformE2e::SetUp();
        // GTEST_SKIP in the base SetUp only returns from that function, so the skip is checked
        // again here.
        if (IsSkipped()) return;
        dir_ = ::testing::TempDir() + "hbt-tls-" + std::to_string(getpid());
        RunCommand({"mkdir", "-p", dir_});
        key_ = dir_ + "/key.pem";
        cert_ = dir_ + "/cert.pem";
        ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-keyout", key_, "-out", cert_, "-subj", "/CN=192.0.2.1", "-days", "1"})
                      .exitCode,
                  0);
        ASSERT_TRUE(tls_.Start({"ip", "netns", "exec", net_.Server(), "openssl", "s_server", "-accept", "443",
                                "-cert", cert_, "-key", key_, "-www", "-quiet"}));
        // Waits up to 5 s (50 × 100 ms) for a listener on 443. -H drops the header, so empty
        // output means nothing listens yet.
        for (int i = 0; i < 50 && RunProgramIn(net_.Server(), {"ss", "-Htln", "sport", "= :443"}).output.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        engine_->answer = Answer::kInspect;
    }
    void TearDown() override {
        tls_.Stop(SIGTERM, 5);
        if (!dir_.empty()) RunCommand({"rm", "-rf", dir_});
        NetfilterPlatformE2e::TearDown();
    }
    std::string dir_, key_, cert_;
    BackgroundProgram tls_;
};

TEST_F(InspectE2e, CapturedHelloInjectedBackCompletesTheHandshake) {
    const ProgramRun run = Curl("https://192.0.2.1/", {"-k", "-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(run.output, "200");
    const auto segments = engine_->Segments();
    // With detachAfterSegments at 2, the two reported segments are the ClientHello sent and the
    // server's first reply.
    ASSERT_GE(segments.size(), 2u);
    EXPECT_EQ(segments[0].flags, NFE_STREAM_FLAG_SEND);
    ASSERT_GT(segments[0].data.size(), 5u);
    EXPECT_EQ(segments[0].data[0], 0x16);  // a handshake record: the ClientHello
    // Masked because a receive segment may carry further flags.
    EXPECT_EQ(segments[1].flags & NFE_STREAM_FLAG_RECEIVE, NFE_STREAM_FLAG_RECEIVE);
    // After the release nothing more of the flow is reported.
    EXPECT_EQ(segments.size(), engine_->detachAfterSegments);
    for (InjectionResult result : engine_->InjectResults()) EXPECT_EQ(result, InjectionResult::kDone);
}

TEST_F(InspectE2e, CloseTowardsTheApplicationEndsItsConnectionPromptly) {
    engine_->streamPlan = StreamPlan::kCloseOnFirstSend;
    const ProgramRun run = Curl("https://192.0.2.1/", {"-k", "-o", "/dev/null", "-w", "%{http_code}"});
    // Exit code 28 is curl's timeout.
    EXPECT_NE(run.exitCode, 28) << "curl waited out its time limit: the close never reached it";
    EXPECT_NE(run.exitCode, 0);
    // No HTTP response was ever read, so curl prints 000 as the status.
    EXPECT_EQ(run.output, "000");
    // The disconnect is the only injection; the held ClientHello is never sent on.
    ASSERT_EQ(engine_->InjectResults().size(), 1u);
    EXPECT_EQ(engine_->InjectResults()[0], InjectionResult::kDone);
}

}  // namespace
}  // namespace hbt::e2e

namespace hbt::e2e {
namespace {

TEST_F(InspectE2e, EndOfTheTrackedConnectionDeletesTheFlow) {
    engine_->streamPlan = StreamPlan::kKeep;  // the ClientHello stays held
    // Run asynchronously because curl blocks while its ClientHello is held.
    auto curl = std::async(std::launch::async, [this] {
        return Curl("https://192.0.2.1/", {"-k", "-o", "/dev/null", "-w", "%{http_code}"});
    });
    for (int i = 0; i < 50 && engine_->Segments().empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(engine_->Segments().size(), 1u);
    EXPECT_EQ(engine_->Deleted(), 0);
    // Deleting the conntrack entry ends the tracked connection; the platform must then report the
    // flow as deleted within 3 s.
    RunInNamespace(net_.Client(), [] { RunCommand({"conntrack", "-D", "-p", "tcp", "--dport", "443"}); });
    for (int i = 0; i < 30 && engine_->Deleted() == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(engine_->Deleted(), 1);
    // get waits for curl to end, at the latest after its 8 s limit, before the fixture tears down.
    curl.get();
}

}  // namespace
}  // namespace hbt::e2e
