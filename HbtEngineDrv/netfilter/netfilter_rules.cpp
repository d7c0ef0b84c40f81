/*
 * Builds iptables-restore texts for the engine's chains and applies them with --noflush. It also
 * reads iptables-save output back, to record what was installed and to remove it. Each public
 * NetfilterRules method takes mutex_, builds a text with the free functions, runs it per family,
 * and then stores a fresh Snapshot in expected_[ipv6]. Verify compares live snapshots against
 * expected_ and reinstalls on any difference. Both expected_ entries being empty is how
 * RewriteChain and SetForwardedInterfaces tell that nothing is installed. marks_ holds the
 * redirect targets whose DNAT rules InstallLocked re-adds.
 */
#include "HbtEngineDrv/netfilter/netfilter_rules.h"

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "HbtEngineDrv/netfilter/command_runner.h"
#include "HbtEngineDrv/netfilter/packet_marks.h"

namespace hbt {
namespace {

// Every chain name contains HARBINET_, which is the one test IsOurs, OurRuleLines and RemovalText
// use to find our lines. A rule whose chain name starts with it sits inside our chains; any other
// rule of ours is a jump from a built-in chain.
const char* const kChainOut = "HARBINET_OUT";
const char* const kChainIn = "HARBINET_IN";
const char* const kChainNat = "HARBINET_NAT";
const char* const kChainConnect = "HARBINET_CONNECT";
const char* const kChainPre = "HARBINET_PRE";
const char* const kChainWatch = "HARBINET_WATCH";
const char* const kChainForward = "HARBINET_FWD";
const char* const kChainPreNat = "HARBINET_PRENAT";
const char* const kChainAccept = "HARBINET_ACCEPT";
const char* const kChainRaw = "HARBINET_RAW";
// Snapshot and RemoveFamily call iptables-save once for each of these tables. Every table that
// InstallRulesText writes is in this list.
const char* const kTables[] = {"mangle", "nat", "filter", "raw"};
// iptables' multiport takes at most 15 ports, a range counting as two.
constexpr unsigned kMultiportSlots = 15;

// Writes a mark as 0x and eight lowercase hex digits, e.g. 255 becomes 0x000000ff. The ten
// characters plus the terminator fit in the 16-byte buffer.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string Restore(bool ipv6) { return ipv6 ? "ip6tables-restore" : "iptables-restore"; }
std::string Save(bool ipv6) { return ipv6 ? "ip6tables-save" : "iptables-save"; }

// Passes the text on stdin with --noflush, so only the chains and rules it names are changed. On
// failure the error is the tool's stderr, or "exit N" when stderr is empty. Trailing newlines are
// trimmed so that AppendError can join several errors on one line.
bool RunRestore(bool ipv6, const std::string& text, std::string* error) {
    const CommandResult r = RunCommand({Restore(ipv6), "--noflush"}, text);
    if (r.exitCode == 0) return true;
    *error = Restore(ipv6) + " failed: " + (r.errors.empty() ? "exit " + std::to_string(r.exitCode) : r.errors);
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return false;
}

// Matches chain declarations, rules inside our chains, and jumps from built-in chains alike.
bool IsOurs(const std::string& line) { return line.find("HARBINET_") != std::string::npos; }

// The nat chain's own rule, there with or without redirect targets.
std::string InspectConnmarkRule() {
    // ReleaseRedirectsText re-adds this rule after each flush of HARBINET_NAT, so the inspection
    // connmark outlives any release. CONNMARK does not end rule traversal, so a DNAT appended
    // later still applies to the same packet.
    return std::string("-A ") + kChainNat + " -m mark --mark " + Hex(kMarkInspect) + " -j CONNMARK --set-mark " +
           Hex(kConnMarkInspect) + "\n";
}

// The forwarded nat chain's own rules: the inspection mark saved as in the
// nat chain, and redirected connections marked for HARBINET_ACCEPT.
std::string PreNatFixedRules() {
    // The second rule is a mark/mask match. It fires when the packet mark ANDed with kMarkTagMask
    // equals kMarkRedirectBase, and it sets the connmark that HARBINET_ACCEPT lets in.
    return std::string("-A ") + kChainPreNat + " -m mark --mark " + Hex(kMarkInspect) + " -j CONNMARK --set-mark " +
           Hex(kConnMarkInspect) + "\n" + "-A " + kChainPreNat + " -m mark --mark " + Hex(kMarkRedirectBase) + "/" +
           Hex(kMarkTagMask) + " -j CONNMARK --set-mark " + Hex(kConnMarkRedirected) + "\n";
}

// The chains of forwarded connects beside those of the machine's own, in
// mangle and nat; the filter table's part (forwarded connections sent to the
// proxy are let in whatever INPUT does after us) and the raw table's (what
// the engine sends to a forwarded connection's application is not tracked).
std::string ForwardingRulesText(const RuleQueues& queues, const NfeForwardedInterfaces& forwarded) {
    // With --queue-bypass, packets pass instead of being dropped while no program is bound to the
    // queue.
    const std::string stream = " -j NFQUEUE --queue-num " + std::to_string(queues.streamQueue) + " --queue-bypass\n";
    std::ostringstream t;
    // Each -I ... 1 puts our jump ahead of every existing rule in the built-in chain. In
    // HARBINET_FWD, the DROP of blocked connections comes before queueing, so a blocked connection
    // is never queued.
    t << "*mangle\n"
      << ":" << kChainPre << " - [0:0]\n"
      << ":" << kChainWatch << " - [0:0]\n"
      << ":" << kChainForward << " - [0:0]\n"
      << "-I PREROUTING 1 -j " << kChainPre << "\n"
      << "-I FORWARD 1 -j " << kChainForward << "\n"
      // Published ports (to this machine's addresses, translated later by
      // their owner) and the machine's own services are not forwarded
      // connects; nor is loopback, which no watched interface is.
      << "-A " << kChainPre << " -p tcp --syn -m conntrack --ctstate NEW -m addrtype ! --dst-type LOCAL -j "
      << kChainWatch << "\n"
      << WatchRuleLines(forwarded)
      << "-A " << kChainForward << " -m connmark --mark " << Hex(kConnMarkBlocked) << " -j DROP\n"
      << "-A " << kChainForward << " -p tcp -m connmark --mark " << Hex(kConnMarkInspect) << stream
      << "COMMIT\n"
      << "*nat\n"
      << ":" << kChainPreNat << " - [0:0]\n"
      << "-I PREROUTING 1 -j " << kChainPreNat << "\n"
      << PreNatFixedRules() << "COMMIT\n"
      << "*filter\n"
      << ":" << kChainAccept << " - [0:0]\n"
      << "-I INPUT 1 -j " << kChainAccept << "\n"
      << "-A " << kChainAccept << " -m connmark --mark " << Hex(kConnMarkRedirected) << " -j ACCEPT\n"
      << "COMMIT\n"
      << "*raw\n"
      << ":" << kChainRaw << " - [0:0]\n"
      << "-I OUTPUT 1 -j " << kChainRaw << "\n"
      << "-A " << kChainRaw << " -m mark --mark " << Hex(kMarkOwnUntracked) << " -j CT --notrack\n"
      << "COMMIT\n";
    return t.str();
}

// Joins errors with "; ", adding no separator before the first one.
void AppendError(std::string* error, const std::string& more) { *error += (error->empty() ? "" : "; ") + more; }

}  // namespace

// Packs ranges greedily into multiport rules of at most 15 slots. Example: 14 single ports and
// then 1000:2000 would need 16 slots, so the 14 ports become one rule and the range opens a
// second. An empty range list without allPorts yields no rules at all, so no SYN is queued.
std::string ConnectRuleLines(const NfePortRules& ports, uint16_t connectQueue) {
    const std::string target = " -j NFQUEUE --queue-num " + std::to_string(connectQueue) + " --queue-bypass\n";
    const std::string head = std::string("-A ") + kChainConnect;
    if (ports.allPorts) return head + target;
    std::string lines;
    std::string list;
    unsigned slots = 0;
    // Emits the pending list as one rule and resets the counters. It does nothing when the list is
    // empty.
    auto flush = [&] {
        if (!list.empty()) lines += head + " -p tcp -m multiport --dports " + list + target;
        list.clear();
        slots = 0;
    };
    for (const NfePortRange& r : ports.ranges) {
        const unsigned need = r.first == r.last ? 1 : 2;
        if (slots + need > kMultiportSlots) flush();
        list += (list.empty() ? "" : ",") + std::to_string(r.first);
        if (need == 2) list += ":" + std::to_string(r.last);
        slots += need;
    }
    // Emits the last list, which may be partly filled.
    flush();
    return lines;
}

std::string ConnectRulesText(const NfePortRules& ports, uint16_t connectQueue) {
    // Flushing and refilling in one COMMIT means the chain is never seen half-filled. The chain
    // must already exist; otherwise the restore fails and RewriteChain falls back to a full
    // install.
    return std::string("*mangle\n-F ") + kChainConnect + "\n" + ConnectRuleLines(ports, connectQueue) + "COMMIT\n";
}

// Adds one jump to HARBINET_CONNECT for each name, in the order the names are given.
std::string WatchRuleLines(const NfeForwardedInterfaces& forwarded) {
    std::string lines;
    for (const std::string& name : forwarded.names) {
        lines += std::string("-A ") + kChainWatch + " -i " + name + " -j " + kChainConnect + "\n";
    }
    return lines;
}

std::string WatchRulesText(const NfeForwardedInterfaces& forwarded) {
    return std::string("*mangle\n-F ") + kChainWatch + "\n" + WatchRuleLines(forwarded) + "COMMIT\n";
}

std::string InstallRulesText(bool ipv6, const RuleQueues& queues, const NfePortRules& ports,
                             const NfeForwardedInterfaces& forwarded) {
    // Traffic to these addresses, like traffic on lo, returns without being sent to
    // HARBINET_CONNECT.
    const std::string loopback = ipv6 ? "::1/128" : "127.0.0.0/8";
    const std::string stream = " -j NFQUEUE --queue-num " + std::to_string(queues.streamQueue) + " --queue-bypass\n";
    std::ostringstream t;
    // The order in HARBINET_OUT matters. The engine's own mark returns first, so its packets are
    // never dropped or queued. The blocked DROP and the inspection queue come before the loopback
    // returns, so an inspected connection on lo is still queued. Only new SYNs that get past all
    // of these reach HARBINET_CONNECT.
    t << "*mangle\n"
      << ":" << kChainOut << " - [0:0]\n"
      << ":" << kChainIn << " - [0:0]\n"
      << ":" << kChainConnect << " - [0:0]\n"
      << "-I OUTPUT 1 -j " << kChainOut << "\n"
      << "-I INPUT 1 -j " << kChainIn << "\n"
      // The engine's own packets (its sockets, and the segments it sends to an
      // application on an inspected connection) pass both ways untouched.
      << "-A " << kChainOut << " -m mark --mark " << Hex(kMarkOwnSocket) << " -j RETURN\n"
      << "-A " << kChainOut << " -m connmark --mark " << Hex(kConnMarkBlocked) << " -j DROP\n"
      << "-A " << kChainOut << " -p tcp -m connmark --mark " << Hex(kConnMarkInspect) << stream
      << "-A " << kChainOut << " -o lo -j RETURN\n"
      << "-A " << kChainOut << " -d " << loopback << " -j RETURN\n"
      << "-A " << kChainOut << " -p tcp --syn -m conntrack --ctstate NEW -j " << kChainConnect << "\n"
      << ConnectRuleLines(ports, queues.connectQueue)
      << "-A " << kChainIn << " -m mark --mark " << Hex(kMarkOwnSocket) << " -j RETURN\n"
      << "-A " << kChainIn << " -m connmark --mark " << Hex(kConnMarkBlocked) << " -j DROP\n"
      << "-A " << kChainIn << " -p tcp -m connmark --mark " << Hex(kConnMarkInspect) << stream
      << "COMMIT\n"
      << "*nat\n"
      << ":" << kChainNat << " - [0:0]\n"
      << "-I OUTPUT 1 -j " << kChainNat << "\n"
      << InspectConnmarkRule() << "COMMIT\n";
    // Without forwarded connects to hold, nothing of ours is in their path.
    if (!forwarded.names.empty()) t << ForwardingRulesText(queues, forwarded);
    return t.str();
}

std::string RedirectRuleText(const RedirectTarget& target, uint32_t mark, bool forwarding) {
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(target.ipv6 ? AF_INET6 : AF_INET, target.address.data(), address, sizeof address);
    const std::string destination = target.ipv6 ? "[" + std::string(address) + "]" : std::string(address);
    const std::string port = std::to_string(target.port);
    std::string text = std::string("*nat\n-A ") + kChainNat + " -p tcp -m mark --mark " + Hex(mark) +
                       " -j DNAT --to-destination " + destination + ":" + port + "\n";
    if (forwarding) {
        text += std::string("-A ") + kChainPreNat + " -p tcp -m mark --mark " + Hex(mark) + " -j REDIRECT --to-ports " +
                port + "\n";
    }
    return text + "COMMIT\n";
}

// Flushes the chain and re-adds its fixed rules in the same transaction, so the inspection
// connmark is never missing.
std::string ReleaseRedirectsText(bool forwarding) {
    std::string text = std::string("*nat\n-F ") + kChainNat + "\n" + InspectConnmarkRule();
    if (forwarding) text += std::string("-F ") + kChainPreNat + "\n" + PreNatFixedRules();
    return text + "COMMIT\n";
}

// Prefixes each kept line with its table header, e.g. "*mangle". rulesInChain counts every rule in
// each chain, ours or not, so a jump's place is its real position. If another tool inserts a rule
// above our OUTPUT jump, it reads "@2" instead of "@1", and Verify then reinstalls.
std::vector<std::string> OurRuleLines(const std::string& saved) {
    std::vector<std::string> lines;
    std::istringstream in(saved);
    std::string line;
    std::string table;
    std::map<std::string, int> rulesInChain;  // of the current table
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '*') {
            table = line;
            rulesInChain.clear();
        }
        const bool rule = line.rfind("-A ", 0) == 0;
        // The chain name is the text between "-A " and the next space.
        const int place = rule ? ++rulesInChain[line.substr(3, line.find(' ', 3) - 3)] : 0;
        if (!IsOurs(line)) continue;
        // Counters change with traffic, so keeping them would make equal rule sets compare
        // unequal.
        if (line[0] == ':') line = line.substr(0, line.find(' '));  // drop the counters
        if (rule && line.compare(3, 9, "HARBINET_") != 0) line += " @" + std::to_string(place);
        lines.push_back(table + " " + line);
    }
    return lines;
}

// Deleting a chain fails while a rule still refers to it. So, per table, the text deletes the
// jumps first, then flushes every chain, then deletes them. Each jump is removed with -D plus the
// rule text exactly as saved. The result is empty when nothing of ours is present.
std::string RemovalText(const std::string& saved) {
    // Per table: first the jumps into our chains, then the chains themselves.
    std::ostringstream text;
    std::istringstream in(saved);
    // Every chain is emptied before any is deleted, as one of ours jumps to another.
    std::string line, table, jumps, flushes, deletes;
    auto flush = [&] {
        // A table is written only if it holds something of ours.
        if (!table.empty() && (!jumps.empty() || !flushes.empty())) {
            text << table << "\n" << jumps << flushes << deletes << "COMMIT\n";
        }
        jumps.clear();
        flushes.clear();
        deletes.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '*') {
            flush();
            table = line;
            continue;
        }
        if (!IsOurs(line)) continue;
        if (line[0] == ':') {
            const std::string chain = line.substr(1, line.find(' ') - 1);
            flushes += "-F " + chain + "\n";
            deletes += "-X " + chain + "\n";
        } else if (line.rfind("-A ", 0) == 0 && line.compare(3, 9, "HARBINET_") != 0) {
            jumps += "-D " + line.substr(3) + "\n";
        }
    }
    flush();
    return text.str();
}

// Returns the lines from every table in kTables order, each prefixed with its table, in the same
// form expected_ stores.
std::vector<std::string> NetfilterRules::Snapshot(bool ipv6) {
    std::vector<std::string> lines;
    for (const char* table : kTables) {
        const CommandResult r = RunCommand({Save(ipv6), "-t", table});
        for (std::string& l : OurRuleLines(r.output)) lines.push_back(std::move(l));
    }
    return lines;
}

bool NetfilterRules::RemoveFamily(bool ipv6, std::string* error) {
    std::string saved;
    // Each table's save output starts with its own "*table" line, which RemovalText uses to split
    // the concatenated text.
    for (const char* table : kTables) saved += RunCommand({Save(ipv6), "-t", table}).output;
    const std::string text = RemovalText(saved);
    // Nothing of ours is present, so there is nothing to run.
    return text.empty() || RunRestore(ipv6, text, error);
}

// Caller must hold mutex_. IPv4 is handled before IPv6. If the IPv6 restore fails, IPv4 stays
// installed and false is returned. The full text, including DNAT rules for every mark of that
// family in use, goes into one restore.
bool NetfilterRules::InstallLocked(std::string* error) {
    for (bool ipv6 : {false, true}) {
        std::string ignored;
        // Clears old chains and jumps first, so the -I jumps below are not doubled. Its error is
        // dropped; only the restore's result counts.
        RemoveFamily(ipv6, &ignored);
        std::string text = InstallRulesText(ipv6, queues_, ports_, forwarded_);
        for (const auto& [mark, target] : marks_.InUse()) {
            if (target.ipv6 == ipv6) text += RedirectRuleText(target, mark, !forwarded_.names.empty());
        }
        if (!RunRestore(ipv6, text, error)) return false;
        // expected_ is read back from iptables-save rather than taken from the text, so Verify
        // compares like with like.
        expected_[ipv6] = Snapshot(ipv6);
    }
    return true;
}

bool NetfilterRules::Install(std::string* error) {
    std::lock_guard lock(mutex_);
    return InstallLocked(error);
}

// Attempts both families even if the first fails, and joins their errors. Clearing expected_ and
// releasing every mark happens whatever the outcome.
bool NetfilterRules::Remove(std::string* error) {
    std::lock_guard lock(mutex_);
    bool ok = true;
    for (bool ipv6 : {false, true}) {
        std::string familyError;
        if (!RemoveFamily(ipv6, &familyError)) {
            ok = false;
            AppendError(error, familyError);
        }
        expected_[ipv6].clear();
    }
    marks_.ReleaseAll();
    return ok;
}

// A target already in use gets its existing mark with no rule change. NextFree returns 0 when no
// mark is left. The rule is added before Use, so a failed restore leaves the target unrecorded,
// and 0 is returned in each failure case. Only the target's own family is snapshotted again.
uint32_t NetfilterRules::RedirectMark(const RedirectTarget& target, std::string* error) {
    std::lock_guard lock(mutex_);
    if (const uint32_t mark = marks_.MarkOf(target)) return mark;
    const uint32_t mark = marks_.NextFree();
    if (mark == 0) {
        *error = "too many distinct redirect targets";
        return 0;
    }
    if (!RunRestore(target.ipv6, RedirectRuleText(target, mark, !forwarded_.names.empty()), error)) return 0;
    marks_.Use(mark, target);
    expected_[target.ipv6] = Snapshot(target.ipv6);
    return mark;
}

bool NetfilterRules::ReleaseRedirects(std::string* error) {
    std::lock_guard lock(mutex_);
    // Indexed by the bool family. These are read before ReleaseAll, since they can no longer be
    // asked afterwards.
    const bool families[2] = {marks_.AnyIn(false), marks_.AnyIn(true)};
    marks_.ReleaseAll();
    for (bool ipv6 : {false, true}) {
        if (!families[ipv6]) continue;
        // Only families that had a target are rewritten.
        if (!RunRestore(ipv6, ReleaseRedirectsText(!forwarded_.names.empty()), error)) {
            // The chain was gone or changed: the full install puts it right.
            std::string installError;
            // Marks are already released, so this reinstall adds no DNAT rules. false is returned
            // even when the reinstall succeeds.
            if (!InstallLocked(&installError)) AppendError(error, installError);
            return false;
        }
        expected_[ipv6] = Snapshot(ipv6);
    }
    return true;
}

// The same text serves both families, since chain rewrites hold no addresses. On the first restore
// failure, a full install of both families replaces the rest.
bool NetfilterRules::RewriteChain(const std::string& text, std::string* error) {
    if (expected_[0].empty() && expected_[1].empty()) return true;  // not installed: Install takes it
    for (bool ipv6 : {false, true}) {
        std::string ignored;
        if (!RunRestore(ipv6, text, &ignored)) return InstallLocked(error);
        expected_[ipv6] = Snapshot(ipv6);
    }
    return true;
}

bool NetfilterRules::SetConnectPorts(const NfePortRules& ports, std::string* error) {
    std::lock_guard lock(mutex_);
    if (ports == ports_) return true;
    // Stored before the rewrite, so the fallback install and every later install use the new
    // ports. It is stored even when nothing is installed.
    ports_ = ports;
    return RewriteChain(ConnectRulesText(ports_, queues_.connectQueue), error);
}

bool NetfilterRules::SetForwardedInterfaces(const NfeForwardedInterfaces& forwarded, std::string* error) {
    std::lock_guard lock(mutex_);
    if (forwarded == forwarded_) return true;
    // True only when going from no interfaces to some, or back. For example, {} to {"eth0"}
    // reinstalls everything to add the forwarding chains, while {"eth0"} to {"eth0","wlan0"} only
    // rewrites HARBINET_WATCH.
    const bool chainsChange = forwarded.names.empty() != forwarded_.names.empty();
    forwarded_ = forwarded;
    if (!chainsChange) return RewriteChain(WatchRulesText(forwarded_), error);
    // The forwarding chains come or go with the first or last interface.
    if (expected_[0].empty() && expected_[1].empty()) return true;  // not installed: Install takes them
    return InstallLocked(error);
}

bool NetfilterRules::Verify(std::string* error) {
    std::lock_guard lock(mutex_);
    // When nothing is installed, both snapshots and expected_ are empty and this returns true. On
    // a mismatch it returns false even if the reinstall succeeds; error is set only by the
    // reinstall.
    if (Snapshot(false) == expected_[0] && Snapshot(true) == expected_[1]) return true;
    InstallLocked(error);
    return false;
}

}  // namespace hbt
