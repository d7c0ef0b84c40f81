// Forwarded connects: a "container" namespace behind a bridge of the host
// namespace (the engine's and the program's), masqueraded out of the host's
// link to the servers as Docker sets it up, and a LAN namespace behind a
// plain veth for gateway mode.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include <string>
#include <vector>

#include "tests/e2e/program_e2e_fixture.h"

namespace hbt::e2e {
namespace {

// Bridge that SetUp puts the first container behind; the log lines the tests wait for name it as
// "via br-hbt".
constexpr const char* kBridge = "br-hbt";  // one of the default interface patterns (br-*)
constexpr const char* kContainerAddress = "198.51.100.2";

// Each test starts with the host namespace (net_.Client(), where the engine and program run)
// forwarding IPv4 and IPv6, a bridged container namespace masqueraded on both families, and
// enforceForwarded set. Namespaces made by AddHost are listed in added_ so TearDown can delete
// them.
class ForwardedE2e : public ProgramE2e {
protected:
    void SetUp() override {
        ProgramE2e::SetUp();
        // A skipped or already failed base SetUp leaves no host namespace to configure, so nothing
        // below may run.
        if (IsSkipped() || HasFatalFailure()) return;
        InHost({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        // As Docker loads br_netfilter: bridged frames pass the IP hooks too.
        InHost({"sysctl", "-qw", "net.bridge.bridge-nf-call-iptables=1"});
        // The first bridged host on kBridge, so AddHost also creates the bridge, its .1 address
        // and the IPv4 masquerade rule.
        container_ = AddHost(kBridge, "198.51.100.1", kContainerAddress, "198.51.100.0/26", true);
        // The container speaks IPv6 too, masqueraded the same way.
        InHost({"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"});
        InHost({"sysctl", "-qw", "net.bridge.bridge-nf-call-ip6tables=1"});
        // The IPv6 half mirrors AddHost by hand: bridge at ::1, container at ::2 routed through
        // it, and a MASQUERADE for the /64 leaving by any other interface. nodad makes the
        // addresses usable at once instead of waiting for duplicate address detection.
        for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                 {"ip", "-n", net_.Client(), "addr", "add", "2001:db8:1::1/64", "dev", kBridge, "nodad"},
                 {"ip", "-n", container_, "addr", "add", "2001:db8:1::2/64", "dev", "eth0", "nodad"},
                 {"ip", "-n", container_, "-6", "route", "add", "default", "via", "2001:db8:1::1"},
                 {"ip", "netns", "exec", net_.Client(), "ip6tables", "-t", "nat", "-A", "POSTROUTING", "-s",
                  "2001:db8:1::/64", "!", "-o", kBridge, "-j", "MASQUERADE"}}) {
            // step[3] and step[4] name the step in a failure, e.g. "addr add" or, for the ip netns
            // exec line, "ip6tables -t".
            EXPECT_EQ(RunCommand(step).exitCode, 0) << step[3] << " " << step[4];
        }
        // Every test in this suite expects forwarded connects to be enforced; some change other
        // preferences on top of it.
        SetPreference("enforceForwarded", "1");
    }

    void TearDown() override {
        // Deleting a namespace also removes the veth whose end lives in it, and with it the host's
        // peer end.
        for (const std::string& name : added_) RunCommand({"ip", "netns", "del", name});
        ProgramE2e::TearDown();
    }

    void InHost(const std::vector<std::string>& argv) {
        std::string line;
        // The joined line is only used in the failure message.
        for (const auto& a : argv) line += " " + a;
        EXPECT_EQ(RunProgramIn(net_.Client(), argv).exitCode, 0) << "in the host namespace:" << line;
    }

    // A namespace at `address` in the /26 `network` behind the host's
    // interface `link` at `gateway`: a bridge with the namespace's veth as
    // its port (made with the first namespace behind it), or the veth itself.
    std::string AddHost(const std::string& link, const std::string& gateway, const std::string& address,
                        const std::string& network, bool bridged) {
        // Names follow the count of hosts made so far: the first host on "br-hbt" gets namespace
        // "<host>h0" and host end "vh0br-hbt". Taking six characters of the link keeps the name
        // within Linux's 15-character limit.
        const std::string name = net_.Client() + "h" + std::to_string(added_.size());
        const std::string hostEnd = "vh" + std::to_string(added_.size()) + link.substr(0, 6);
        EXPECT_EQ(RunCommand({"ip", "netns", "add", name}).exitCode, 0);
        // Recorded before any further step so TearDown removes the namespace even if a later step
        // fails.
        added_.push_back(name);
        const std::string& host = net_.Client();
        // An unbridged host always gets its own link, the veth itself named `link`. A bridged one
        // creates the bridge only if the host lacks it, so a second host on kBridge reuses the
        // bridge, its address and its masquerade rule.
        const bool newLink = !bridged || RunCommand({"ip", "-n", host, "link", "show", link}).exitCode != 0;
        std::vector<std::vector<std::string>> steps;
        if (bridged && newLink) steps.push_back({"ip", "-n", host, "link", "add", link, "type", "bridge"});
        // The peer end is created directly inside the new namespace as eth0.
        steps.push_back({"ip", "-n", host, "link", "add", bridged ? hostEnd : link, "type", "veth", "peer", "name",
                         "eth0", "netns", name});
        if (bridged) {
            steps.push_back({"ip", "-n", host, "link", "set", hostEnd, "master", link});
            steps.push_back({"ip", "-n", host, "link", "set", hostEnd, "up"});
        }
        // Done once per link: gateway address, link up, and a Docker-style MASQUERADE for
        // `network` leaving by any other interface.
        if (newLink) {
            steps.push_back({"ip", "-n", host, "addr", "add", gateway + "/26", "dev", link});
            steps.push_back({"ip", "-n", host, "link", "set", link, "up"});
            steps.push_back({"ip", "netns", "exec", host, "iptables", "-t", "nat", "-A", "POSTROUTING", "-s", network,
                             "!", "-o", link, "-j", "MASQUERADE"});
        }
        steps.push_back({"ip", "-n", name, "addr", "add", address + "/26", "dev", "eth0"});
        steps.push_back({"ip", "-n", name, "link", "set", "eth0", "up"});
        steps.push_back({"ip", "-n", name, "link", "set", "lo", "up"});
        steps.push_back({"ip", "-n", name, "route", "add", "default", "via", gateway});
        // Every step runs even after one fails; each failure reports the step's words 3 and 4 and
        // its stderr.
        for (const auto& step : steps) {
            const CommandResult r = RunCommand(step);
            EXPECT_EQ(r.exitCode, 0) << step[3] << " " << step[4] << ": " << r.errors;
        }
        return name;
    }

    // curl in a forwarded host, reaching the servers by the names the program checks.
    ProgramRun CurlFrom(const std::string& netns, std::vector<std::string> arguments) {
        std::vector<std::string> argv = {"curl", "-s", "-g", "--max-time", "15", "--cacert", dir_ + "/ca.pem",
                                         "--resolve", std::string(kSecureHost) + ":80:192.0.2.1",
                                         "--resolve", std::string(kSecureHost) + ":443:192.0.2.1"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProgramIn(netns, argv);
    }
    std::string RedirectFrom(const std::string& netns, const std::string& url) {
        return CurlFrom(netns, {"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", url}).output;
    }

    // The host's mangle, nat and filter tables concatenated in that order; the raw table is not
    // included.
    std::string OurRules() {
        std::string saved;
        RunInNamespace(net_.Client(), [&] {
            for (const char* table : {"mangle", "nat", "filter"}) {
                saved += RunCommand({"iptables-save", "-t", table}).output;
            }
        });
        return saved;
    }

    std::string container_;
    std::vector<std::string> added_;
};

// The container's named-host connect is redirected by the proxy on the host, its bare-address
// connect passes through, and the host's own connect is still redirected.
TEST_F(ForwardedE2e, BestEffortRedirectsAndPassesTheContainersConnectsAndTheHostsOwn) {
    StartProgram();
    EXPECT_EQ(RedirectFrom(container_, "http://secure.e2e.test/a?b=1"), "307 https://secure.e2e.test/a?b=1")
        << Output();
    EXPECT_TRUE(server_.WaitForPeers(1, 0).empty());  // answered on the host
    // Forwarded connects are logged as "<source> via <interface> - <destination>".
    EXPECT_TRUE(WaitForOutput("198.51.100.2 via br-hbt - 192.0.2.1:80 Enforce HTTPS for secure.e2e.test")) << Output();

    // No HTTPS on the bare address: passed through, from the host.
    EXPECT_EQ(CurlFrom(container_, {"-i", "http://192.0.2.1/p"}).output, kServerReply) << Output();
    EXPECT_TRUE(WaitForOutput("bypassed for 192.0.2.1")) << Output();

    EXPECT_EQ(RedirectOf("http://secure.e2e.test/own"), "307 https://secure.e2e.test/own") << Output();
}

// The container resolves the name to the server's IPv6 address; the redirect still comes from the
// host, and the log shows the container's own IPv6 source.
TEST_F(ForwardedE2e, ContainersIpv6ConnectIsRedirectedToTheProxyOnTheBridgesAddress) {
    BackgroundProgram https6;
    // TLS server on the IPv6 side, stopped again at the end of the test.
    StartTlsServer(https6, "ip6");
    StartProgram();
    const ProgramRun six = RunProgramIn(
        container_, {"curl", "-s", "--max-time", "15", "--resolve", std::string(kSecureHost) + ":80:[2001:db8::1]",
                     "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "http://secure.e2e.test/six"});
    EXPECT_EQ(six.output, "307 https://secure.e2e.test/six") << Output();
    EXPECT_TRUE(server6_.WaitForPeers(1, 0).empty());
    EXPECT_TRUE(WaitForOutput("2001:db8:1::2 via br-hbt - [2001:db8::1]:80 Enforce HTTPS for secure.e2e.test"))
        << Output();
    StopTlsServer(https6);
}

// Where the machine mounts the unified control group hierarchy; empty without one.
std::string UnifiedCgroupRoot() {
    // Each mounts line is device, mount point, type and the rest; getline discards the rest so the
    // next line starts clean. The first cgroup2 mount found is returned.
    std::istringstream mounts(ReadFile("/proc/self/mounts"));
    for (std::string device, where, type, rest; mounts >> device >> where >> type && std::getline(mounts, rest);) {
        if (type == "cgroup2") return where;
    }
    return "";
}

// A process in a group named like a Docker container's scope is reported as "docker" with the
// first 12 characters of the container id.
TEST_F(ForwardedE2e, ContainersProcessIsNamedByItsRuntimesControlGroup) {
    const std::string root = UnifiedCgroupRoot();
    if (root.empty()) GTEST_SKIP() << "no cgroup2 hierarchy to put the container's process in";
    char prefix[16];
    // Twelve zero-padded hex digits of the test's pid, e.g. pid 4660 gives "000000001234"; 52 'e's
    // bring the id to 64 hex characters.
    std::snprintf(prefix, sizeof prefix, "%012x", static_cast<unsigned>(getpid()));
    const std::string group = root + "/docker-" + prefix + std::string(52, 'e') + ".scope";  // as Docker's systemd driver names it
    // A leftover group from an earlier run with the same pid would make mkdir fail here.
    ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << group;
    StartProgram();
    // Into the group first: `ip netns exec` mounts a sysfs of the namespace's own, without the cgroups.
    const CommandResult curl = RunCommand(
        {"sh", "-c",
         "echo $$ >" + group + "/cgroup.procs && exec ip netns exec " + container_ +
             " curl -s --max-time 15 --resolve " + std::string(kSecureHost) +
             ":80:192.0.2.1 -o /dev/null -w '%{http_code}' http://secure.e2e.test/named"});
    EXPECT_EQ(curl.output, "307") << Output();
    EXPECT_TRUE(WaitForOutput("docker " + std::string(prefix) +
                              " (198.51.100.2 via br-hbt) - 192.0.2.1:80 Enforce HTTPS for secure.e2e.test"))
        << Output();
    // Removable only once the group is empty, i.e. after curl and its shell have exited.
    EXPECT_EQ(rmdir(group.c_str()), 0);
}

// With strict mode the bare-address request gets the block page, which names the client by address
// and interface and points to the network's administrator instead of offering add_rule links.
TEST_F(ForwardedE2e, StrictModePageForAContainerHasNoLinksToTheHostsSettings) {
    SetPreference("allowInsecureIfNoHttps", "0");
    StartProgram();
    // The appended "\n%{http_code}" makes the last three characters of the output the status code.
    const ProgramRun blocked = CurlFrom(container_, {"-w", "\n%{http_code}", "http://192.0.2.1/file"});
    EXPECT_NE(blocked.output.find("Non-secure HTTP Connection Blocked by  Harbinet"), std::string::npos)
        << blocked.output << Output();
    EXPECT_NE(blocked.output.find("<strong>198.51.100.2 via br-hbt</strong>"), std::string::npos) << blocked.output;
    EXPECT_NE(blocked.output.find("ask the administrator of this network"), std::string::npos) << blocked.output;
    EXPECT_EQ(blocked.output.find("add_rule"), std::string::npos) << blocked.output;
    EXPECT_EQ(blocked.output.substr(blocked.output.size() - 3), "403");
    EXPECT_TRUE(server_.WaitForPeers(1, 0).empty());
}

// A TLS 1.0 hello from the container is cut on both families while a modern handshake passes.
TEST_F(ForwardedE2e, TlsPolicyCutsTheContainersTls10HelloAndPassesAModernOne) {
    SetPreference("allowInsecureIfNoHttps", "0");
    SetPreference("allowTls10", "0");
    BackgroundProgram https6;
    StartTlsServer(https6, "ip6");
    StartProgram();
    const ProgramRun modern = CurlFrom(container_, {"https://secure.e2e.test/"});
    EXPECT_EQ(modern.output, "secure") << "curl exit " << modern.exitCode << Output();

    // IPv6 goes in brackets for openssl's host:port form.
    for (const std::string address : {"192.0.2.1", "[2001:db8::1]"}) {
        const ProgramRun old = RunProgramIn(
            container_, {"sh", "-c",
                         "exec timeout 15 openssl s_client -connect " + address +
                             ":443 -servername secure.e2e.test -tls1 -cipher DEFAULT@SECLEVEL=0 -CAfile " + dir_ +
                             "/ca.pem </dev/null 2>&1"});
        EXPECT_NE(old.exitCode, 0) << address << old.output;
        EXPECT_NE(old.output.find("alert handshake failure"), std::string::npos) << address << old.output << Output();
    }
    EXPECT_TRUE(WaitForOutput("198.51.100.2 via br-hbt - 198.51.100.2:")) << Output();
    EXPECT_TRUE(WaitForOutput("2001:db8:1::2 via br-hbt - [2001:db8:1::2]:")) << Output();
    // Two block lines are expected, one per address family.
    EXPECT_TRUE(WaitForOutput("(secure.e2e.test) (block: insecure TLS 1.0", 2)) << Output();
    // The reset reached the server too: nothing of the refused connection stays open there.
    std::string open;
    // Polls the server namespace for up to 5 s (50 × 100 ms) until no established connection on
    // port 443 remains.
    for (int i = 0; i < 50; ++i) {
        open = RunProgramIn(net_.Server(), {"ss", "-Htn", "state", "established", "sport", "= :443"}).output;
        if (open.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(open, "");
    StopTlsServer(https6);
}

// A port published by DNAT on the host reaches the container directly, whichever strict setting is
// in force.
TEST_F(ForwardedE2e, PublishedPortAnswersAClientOutsideInBothModes) {
    TcpTestServer published;
    ASSERT_TRUE(published.Start(container_, kContainerAddress, 80));
    // As `docker run -p 8081:80` publishes it.
    InHost({"iptables", "-t", "nat", "-A", "PREROUTING", "-d", "192.0.2.2", "-p", "tcp", "--dport", "8081", "-j",
            "DNAT", "--to-destination", std::string(kContainerAddress) + ":80"});
    StartProgram();
    // Changed after StartProgram; both values must give the server's own reply.
    for (const char* strict : {"1", "0"}) {
        SetPreference("allowInsecureIfNoHttps", strict);
        const ProgramRun outside = RunProgramIn(net_.Server(), {"curl", "-s", "--max-time", "15", "-i",
                                                                "http://192.0.2.2:8081/"});
        EXPECT_EQ(outside.output, kServerReply) << strict << Output();
    }
    // One peer per strict value.
    EXPECT_EQ(published.WaitForPeers(2, 5).size(), 2u);
}

TEST_F(ForwardedE2e, ContainersOnOneBridgeTalkDirectly) {
    // Same bridge as the container, so AddHost reuses it and adds no gateway or masquerade.
    const std::string neighbour = AddHost(kBridge, "198.51.100.1", "198.51.100.3", "198.51.100.0/26", true);
    TcpTestServer web;
    ASSERT_TRUE(web.Start(neighbour, "198.51.100.3", 80));
    StartProgram();
    EXPECT_EQ(CurlFrom(container_, {"-i", "http://198.51.100.3/"}).output, kServerReply) << Output();
    const auto peers = web.WaitForPeers(1, 5);
    ASSERT_EQ(peers.size(), 1u);
    // The peer is the container's own address: neither masqueraded nor proxied by the host.
    EXPECT_EQ(peers[0].rfind("198.51.100.2:", 0), 0u) << peers[0] << " (not through the host's proxy)";
}

// The proxy listens on every address, yet serves no one who reaches it on their own.
TEST_F(ForwardedE2e, ProxyReachedDirectlyFromAContainerServesNothing) {
    StartProgram();
    // The proxy's IPv4 listener: harbinet's socket on every address.
    const std::string listening = RunProgramIn(net_.Client(), {"ss", "-Htlnp", "src", "0.0.0.0"}).output;
    std::smatch port;
    ASSERT_TRUE(std::regex_search(listening, port, std::regex("0\\.0\\.0\\.0:([0-9]+) [^\\n]*\"harbinet\""))) << listening;
    // Aims at the bridge's gateway address and the proxy's port, with a Host header for the
    // checked name.
    const ProgramRun direct = CurlFrom(container_, {"-s", "-i", "-H", "Host: secure.e2e.test",
                                                    "http://198.51.100.1:" + port[1].str() + "/"});
    EXPECT_EQ(direct.output.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << direct.output << Output();
    EXPECT_NE(direct.output.find("not redirected by Harbinet"), std::string::npos) << direct.output;
    EXPECT_TRUE(WaitForOutput("Connection from 198.51.100.2:")) << Output();
    EXPECT_TRUE(WaitForOutput("target not found.")) << Output();
    EXPECT_TRUE(server_.WaitForPeers(1, 0).empty());
}

// After a clean program stop the container goes direct; after a clean engine stop no HARBINET rule
// remains while AddHost's masquerade rule is left in place.
TEST_F(ForwardedE2e, StoppedProgramLetsTheContainerGoDirectAndTheEngineLeavesOtherRules) {
    StartProgram();
    ASSERT_EQ(RedirectFrom(container_, "http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
    ASSERT_EQ(program_.Stop(SIGTERM, 15), 0) << Output();
    EXPECT_EQ(CurlFrom(container_, {"-i", "http://secure.e2e.test/"}).output, kServerReply);
    EXPECT_EQ(server_.WaitForPeers(1, 5).size(), 1u);

    ASSERT_EQ(engine_.Stop(SIGTERM, 10), 0) << ReadFile(dir_ + "/engined.log");
    const std::string left = OurRules();
    EXPECT_EQ(left.find("HARBINET"), std::string::npos) << left;
    EXPECT_NE(left.find("-A POSTROUTING -s 198.51.100.0/26 ! -o br-hbt -j MASQUERADE"), std::string::npos) << left;
}

TEST_F(ForwardedE2e, OnlyTheListedInterfacesAreEnforcedAndALanInterfaceMakesAGateway) {
    // A second bridge whose name does not match "br-*", so it must not be enforced.
    const std::string other = AddHost("lxcbr9", "198.51.100.65", "198.51.100.66", "198.51.100.64/26", true);
    const std::string lan = AddHost("lan0", "203.0.113.1", "203.0.113.2", "203.0.113.0/26", false);  // not a default pattern
    // Replaces the default patterns: br-* keeps kBridge enforced and lan0 adds the unbridged LAN
    // host.
    SetPreference("forwardedInterfaces", "br-*; lan0");
    StartProgram();
    EXPECT_EQ(CurlFrom(other, {"-i", "http://secure.e2e.test/"}).output, kServerReply) << Output();
    EXPECT_EQ(server_.WaitForPeers(1, 5).size(), 1u);
    EXPECT_EQ(RedirectFrom(container_, "http://secure.e2e.test/"), "307 https://secure.e2e.test/") << Output();
    EXPECT_EQ(RedirectFrom(lan, "http://secure.e2e.test/gw"), "307 https://secure.e2e.test/gw") << Output();
    EXPECT_TRUE(WaitForOutput("203.0.113.2 via lan0 - 192.0.2.1:80 Enforce HTTPS for secure.e2e.test")) << Output();
}

// With an INPUT policy of DROP the redirect still works, and after other rules are flushed or put
// in front of ours, the engine restores its jumps ahead of them.
TEST_F(ForwardedE2e, RuntimeRulesInsertedAndFlushedWhileTrafficFlowsAndInputPolicyDrop) {
    // A host firewall as ufw sets one up: answers to the host's own connections, and nothing new.
    InHost({"iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
    InHost({"iptables", "-P", "INPUT", "DROP"});
    StartProgram();
    EXPECT_EQ(RedirectFrom(container_, "http://secure.e2e.test/1"), "307 https://secure.e2e.test/1") << Output();

    // A container runtime restarting: its chains flushed and put in front of ours.
    InHost({"iptables", "-t", "nat", "-F", "PREROUTING"});
    InHost({"iptables", "-t", "mangle", "-F", "PREROUTING"});
    InHost({"iptables", "-t", "nat", "-N", "DOCKER"});
    InHost({"iptables", "-t", "nat", "-I", "PREROUTING", "1", "-m", "addrtype", "--dst-type", "LOCAL", "-j", "DOCKER"});
    InHost({"iptables", "-I", "INPUT", "1", "-i", "lo", "-j", "ACCEPT"});
    std::string rules;
    // Polls up to 10 s (100 × 100 ms) until the nat jump sits directly before DOCKER, the DROP
    // policy is kept, and the INPUT accept jump sits directly before the new lo rule.
    for (int i = 0; i < 100; ++i) {
        rules = OurRules();
        if (rules.find("-A PREROUTING -j HARBINET_PRENAT\n-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER") !=
                std::string::npos &&
            rules.find(":INPUT DROP") != std::string::npos &&
            rules.find("-A INPUT -j HARBINET_ACCEPT\n-A INPUT -i lo -j ACCEPT") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(rules.find("-A PREROUTING -j HARBINET_PRENAT\n-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER"),
              std::string::npos)
        << rules;
    // The mangle PREROUTING jump must be back too.
    EXPECT_NE(rules.find("-A PREROUTING -j HARBINET_PRE\n"), std::string::npos) << rules;
    EXPECT_NE(rules.find("-A INPUT -j HARBINET_ACCEPT\n-A INPUT -i lo -j ACCEPT"), std::string::npos) << rules;
    EXPECT_EQ(RedirectFrom(container_, "http://secure.e2e.test/2"), "307 https://secure.e2e.test/2") << Output();
    EXPECT_NE(ReadFile(dir_ + "/engined.log").find("Rules of the engine were missing and have been restored"),
              std::string::npos)
        << Output();
}

}  // namespace
}  // namespace hbt::e2e
