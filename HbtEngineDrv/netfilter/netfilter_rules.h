#pragma once
// NetfilterRules: the engine's rules for IPv4 and IPv6, kept in chains of our
// own (HARBINET_OUT and HARBINET_IN in mangle, HARBINET_NAT in nat) and hooked
// into the OUTPUT and INPUT chains. New outgoing SYNs jump from HARBINET_OUT to
// HARBINET_CONNECT, which queues those to the destination ports the program
// asked for; a change of ports rewrites that chain alone. Installed and removed with
// iptables-restore --noflush, so nothing else in the tables is touched. The
// nat chain holds one DNAT rule per redirect target in use.
//
// Forwarded connects (their chains are there only while at least one
// interface is watched): new SYNs that arrive on a watched interface for an
// address that is not this machine's jump from HARBINET_PRE (mangle
// PREROUTING) through HARBINET_WATCH, one rule per interface, to the same
// HARBINET_CONNECT. A redirected one is sent by HARBINET_PRENAT (nat
// PREROUTING) to the redirect target's port on the address of the interface
// it came in on (REDIRECT), where the proxy listens too: a DNAT to loopback
// would need route_localnet, and cannot be had for ::1 at all. Its connection
// is marked, so that HARBINET_ACCEPT (filter INPUT) lets it in past a
// firewall whose policy drops. Inspected forwarded connections pass
// HARBINET_FWD (mangle FORWARD), which queues and drops them as the INPUT and
// OUTPUT chains do for the machine's own.
//
// Each of our jumps is the first rule of its built-in chain; a rule another
// tool puts before one counts as a change, and the reinstall puts ours first again.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HbtEngineDrv/netfilter/redirect_marks.h"
#include "engine_protocol/nfe_forwarded_interfaces.h"
#include "engine_protocol/nfe_port_rules.h"

namespace hbt {

struct RuleQueues {
    uint16_t connectQueue = 0;
    uint16_t streamQueue = 0;
};

// The restore texts, separate from running them so that they can be checked.
std::string InstallRulesText(bool ipv6, const RuleQueues& queues, const NfePortRules& ports = NfePortRules::All(),
                             const NfeForwardedInterfaces& forwarded = {});
// The rules of HARBINET_CONNECT, one per line: multiport matches of at most 15
// ports (a range counts two), or one rule without a port match for all ports.
std::string ConnectRuleLines(const NfePortRules& ports, uint16_t connectQueue);
// Replaces the rules of HARBINET_CONNECT in one transaction (either family).
std::string ConnectRulesText(const NfePortRules& ports, uint16_t connectQueue);
// The rules of HARBINET_WATCH, one per interface ('+' ends a name prefix, as iptables reads it).
std::string WatchRuleLines(const NfeForwardedInterfaces& forwarded);
// Replaces the rules of HARBINET_WATCH in one transaction (either family).
std::string WatchRulesText(const NfeForwardedInterfaces& forwarded);
// The DNAT of the machine's own connects to one target, and while forwarded
// connects are held, their REDIRECT to the same port.
std::string RedirectRuleText(const RedirectTarget& target, uint32_t mark, bool forwarding);
// Empties the nat chains of their redirect rules in one transaction (either family).
std::string ReleaseRedirectsText(bool forwarding);
// Removes every line of ours found in an iptables-save output.
std::string RemovalText(const std::string& saved);
// The lines of ours in an iptables-save output, in order (counters dropped);
// a jump into one of our chains from a built-in chain ends with " @" and its
// place in that chain, counted from 1.
std::vector<std::string> OurRuleLines(const std::string& saved);

class NetfilterRules {
public:
    explicit NetfilterRules(RuleQueues queues) : queues_(queues) {}

    // Removes leftovers of an earlier run, then installs both families.
    bool Install(std::string* error);
    // Removes every rule and chain of ours that is present, in both families.
    bool Remove(std::string* error);
    // The packet mark for a redirect target; adds its nat rule when the target
    // is not in use yet.
    // 0 when the rule cannot be added.
    uint32_t RedirectMark(const RedirectTarget& target, std::string* error);
    // Takes out the rules of every target in use; connections already
    // redirected keep their address translation in connection tracking.
    bool ReleaseRedirects(std::string* error);
    // Queues new connects to these destination ports only, from now on and
    // in every reinstall.
    bool SetConnectPorts(const NfePortRules& ports, std::string* error);
    // Holds new connects forwarded from these interfaces too, from now on
    // and in every reinstall.
    bool SetForwardedInterfaces(const NfeForwardedInterfaces& forwarded, std::string* error);
    // True when every rule installed is still in place; otherwise reinstalls
    // and returns false.
    bool Verify(std::string* error);

private:
    bool InstallLocked(std::string* error);
    bool RemoveFamily(bool ipv6, std::string* error);
    // Runs a text that rewrites one chain of ours in both families; where the
    // chain was gone, the full install puts everything right.
    bool RewriteChain(const std::string& text, std::string* error);
    std::vector<std::string> Snapshot(bool ipv6);

    RuleQueues queues_;
    std::mutex mutex_;
    NfePortRules ports_;
    NfeForwardedInterfaces forwarded_;
    RedirectMarks marks_;  // the targets whose rules are installed
    std::array<std::vector<std::string>, 2> expected_;  // per family, as iptables-save prints them
};

}  // namespace hbt
