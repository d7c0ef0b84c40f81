/*
 * Decides, for one intercepted connection, whether a TLS handshake may go ahead by holding the
 * bytes each side sends until a record can be judged. OutgoingData classifies the flow from the
 * client's first chunk, and releases HTTP and very short data at once. A TLS client hello is
 * judged by JudgeRecord and, if still open, sent on so that IncomingData can judge the server's
 * answer through Decide. Each judgment either releases all held bytes and detaches the flow
 * (bypass), or drops them and delivers an alert from Refusal (block).
 */
#include "tls_inspect/intercepted_traffic_processor.h"

#include <cstring>

#include "tls_policy/cipher_policy.h"
#include "tls_inspect/https_header_parser.h"
#include "tls_policy/tls_version_names.h"

namespace hbt {
namespace {

// A first chunk or held record shorter than this is not judged; it also guarantees that
// StartsLikeHttp and the CONNECT check have their three bytes.
constexpr std::size_t kMinRecordBytes = 6;
constexpr uint16_t kSsl2 = 0x0200;

// Compares only the first three bytes with the method prefixes, so the caller must pass at least
// three bytes.
bool StartsLikeHttp(std::span<const uint8_t> data) {
    static const char* const kMethods[] = {"OPT", "GET", "HEA", "POS", "PUT", "DEL", "TRA", "CON"};
    for (const char* method : kMethods) {
        if (std::memcmp(data.data(), method, 3) == 0) return true;
    }
    return false;
}

bool IsSsl2Only(const std::vector<uint16_t>& versions) { return versions.size() == 1 && versions[0] == kSsl2; }

// Swaps when the target is empty to avoid a copy, and otherwise appends in order; from always ends
// empty.
void MoveBytes(std::vector<uint8_t>& from, std::vector<uint8_t>& to) {
    if (to.empty()) {
        to.swap(from);
    } else {
        to.insert(to.end(), from.begin(), from.end());
    }
    from.clear();
}

}  // namespace

CInterceptedTrafficProcessor::CInterceptedTrafficProcessor(uint64_t flowId) : flowId_(flowId) {}

// The identity used by every log line and refusal of this flow; lines written before this call
// carry empty fields.
void CInterceptedTrafficProcessor::SetFlowInfo(const SocketAddressSlot& remoteAddress, std::string description,
                                               uint64_t processId, std::string applicationPath) {
    remoteAddress_ = remoteAddress;
    description_ = std::move(description);
    processId_ = processId;
    applicationPath_ = std::move(applicationPath);
}

// A times above 1 appends the count of repeats, as " (3 times)".
void WriteRefusalLine(const RefusalLine& refusal, unsigned times) {
    CLog line(refusal.level, refusal.processId, refusal.applicationPath.c_str());
    line.Event(LogEvent::kTlsCut, refusal.host) << refusal.description;
    if (!refusal.host.empty() && line.Enabled()) line << LogUrl{"hbturl", refusal.host, " (", ")", 0};
    line << " (block: " << refusal.reason << ")";
    if (times > 1) line << " (" << times << " times)";
}

// Captures the flow's identity and the host parsed so far, so WriteRefusalLine can write the line
// later.
RefusalLine CInterceptedTrafficProcessor::Refused(int32_t level, TlsCutCause cause, std::string reason) const {
    return {level, processId_, applicationPath_, description_, host_, std::move(reason), cause};
}

CLog CInterceptedTrafficProcessor::Log(int32_t level) const {
    return CLog(level, processId_, applicationPath_.c_str());
}

void CInterceptedTrafficProcessor::WriteHost(CLog& line) const {
    if (!host_.empty() && line.Enabled()) line << LogUrl{"hbturl", host_, " (", ")", 0};
}

void CInterceptedTrafficProcessor::OutgoingData(std::span<const uint8_t> data, const Preferences& preferences,
                                                FlowVerdict& verdict) {
    heldOutgoing_.insert(heldOutgoing_.end(), data.begin(), data.end());
    // After a client hello went on, everything waits for the server's answer.
    if (clientHelloPassed_) return;

    // Classification happens once, from the first chunk; a first chunk shorter than
    // kMinRecordBytes bypasses the flow with its bytes released.
    if (!isHttp_ && !isTls_) {
        if (data.size() < kMinRecordBytes) {
            Release(verdict);
            verdict.bypass = true;
            Log(kLogVerbose) << description_ << " (bypass: unknown protocol with length " << data.size();
            return;
        }
        (StartsLikeHttp(data) ? isHttp_ : isTls_) = true;
    }
    if (isHttp_) {
        state_ = FlowState::kDetached;
        verdict.bypass = true;
        // Reads the held bytes, which begin with the first chunk, so three bytes exist.
        const bool connect = std::memcmp(heldOutgoing_.data(), "CON", 3) == 0;
        Log(kLogVerbose) << description_
                         << (connect ? " (bypass: HTTP method CONNECT)" : " (bypass: HTTP on non-HTTP port)");
        Release(verdict);
        return;
    }

    bool needMore = false;
    if (!JudgeRecord(Side::kClient, preferences, verdict, needMore)) {
        // With needMore the bytes stay held and nothing is sent until more of the hello arrives.
        if (needMore) return;
        Release(verdict);
        verdict.bypass = true;
        Log(kLogVerbose) << description_ << " (bypass: unknown SSL protocol, flowId=" << flowId_ << ")";
        return;
    }
    if (verdict.bypass) {
        Release(verdict);
    } else if (verdict.block) {
        // The held hello is not sent: the client receives only a handshake-failure alert, and the
        // flow closes.
        verdict.deliverIn = Refusal(kAlertHandshakeFailure);
        state_ = FlowState::kClosed;
    } else {
        // The client hello goes on to the server; the flow stays inspected.
        MoveBytes(heldOutgoing_, verdict.sendOut);
        clientHelloPassed_ = true;
    }
}

bool CInterceptedTrafficProcessor::IncomingData(std::span<const uint8_t> data, const Preferences& preferences,
                                                FlowVerdict& verdict) {
    heldIncoming_.insert(heldIncoming_.end(), data.begin(), data.end());
    if (heldIncoming_.empty()) return true;

    bool needMore = false;
    if (JudgeRecord(Side::kServer, preferences, verdict, needMore)) {
        // A judged server record always ends in block or bypass. A blocked
        // answer is dropped with the flow: nothing of it reaches the
        // application but an alert that says why, so that a client does not
        // take the cut for a network fault and try again.
        if (verdict.block) {
            heldIncoming_.clear();
            verdict.deliverIn = Refusal(serverRefusalAlert_);
            state_ = FlowState::kClosed;
        } else {
            Release(verdict);
        }
    } else if (!needMore) {
        verdict.bypass = true;
        Release(verdict);
        Log(kLogVerbose) << description_ << " (bypass: unknown SSL protocol)";
    }
    return true;
}

// Hands all held bytes in both directions to the verdict and stops inspecting.
void CInterceptedTrafficProcessor::Release(FlowVerdict& verdict) {
    MoveBytes(heldIncoming_, verdict.deliverIn);
    MoveBytes(heldOutgoing_, verdict.sendOut);
    state_ = FlowState::kDetached;
}

// Like Release, but marks the flow closed and hands the held bytes to the caller's own verdict.
void CInterceptedTrafficProcessor::CloseAndTakeHeld(FlowVerdict& held) {
    MoveBytes(heldIncoming_, held.deliverIn);
    MoveBytes(heldOutgoing_, held.sendOut);
    state_ = FlowState::kClosed;
}

void CInterceptedTrafficProcessor::Finish() {
    // Only a flow still inspecting when it ends is logged, as undetected, along with the count of
    // bytes still held.
    if (state_ != FlowState::kInspecting) return;
    if (!heldOutgoing_.empty() || !heldIncoming_.empty()) {
        Log(kLogVerbose) << description_ << " connection destroyed but data left " << heldOutgoing_.size() << "/"
                         << heldIncoming_.size();
    }
    Log(kLogVerbose) << description_ << " (bypass: undetected protocol)";
}

bool CInterceptedTrafficProcessor::ParseHttpsHeader(TlsRecordState& state, const uint8_t* data,
                                                    std::size_t& available, bool& needMore) {
    ParseFault fault = ParseFault::kNone;
    // The parser fills host_ from the record; only the session id length fault is logged here.
    const bool recognised = hbt::ParseHttpsHeader(state, data, available, needMore, host_, fault);
    if (fault == ParseFault::kSessionIdLengthIncorrect) {
        CLog(kLogAlways) << "CInterceptedTrafficProcessor::ParseHttpsHeader" << ": " << " session id length is incorrect";
    }
    return recognised;
}

bool CInterceptedTrafficProcessor::JudgeRecord(Side side, const Preferences& preferences, FlowVerdict& verdict,
                                               bool& needMore) {
    const bool client = side == Side::kClient;
    std::vector<uint8_t>& held = client ? heldOutgoing_ : heldIncoming_;
    TlsRecordState& state = client ? clientState_ : serverState_;
    needMore = false;

    std::size_t available = held.size();
    if (available == 0) return false;
    // A held record this short ends inspection with bypass yet returns false, so the caller
    // releases the bytes. The client side cannot get here, because OutgoingData needs a first
    // chunk of 6 bytes, but a short first server answer can.
    if (available < kMinRecordBytes) {
        Log(kLogVerbose) << description_ << " (bypass: no HTTPS)";
        verdict.bypass = true;
        state_ = FlowState::kDetached;
        return false;
    }
    // Every attempt reads all held bytes again, so it starts from a clean state.
    state = TlsRecordState{};
    if (!ParseHttpsHeader(state, held.data(), available, needMore)) return false;

    if (state.contentType == kContentTypeAlert) {
        Log(kLogVerbose) << description_ << " (bypass: SSL message type: alert)";
        verdict.bypass = true;
        return true;
    }
    // Any other content type returns false without needMore, which both callers treat as an
    // unknown protocol and bypass.
    if (state.contentType != kContentTypeHandshake) return false;

    if (client) {
        // When more bytes are held than the record's length plus 6, the flow is bypassed without a
        // version check.
        if (available > state.recordLength + 6) {
            state_ = FlowState::kDetached;
            verdict.bypass = true;
            CLog line = Log(kLogVerbose);
            line << description_;
            WriteHost(line);
            line << " (bypass: no HTTPS data)";
            return true;
        }
        // An excluded host bypasses the flow before any policy check, but only once the parser has
        // filled host_.
        if (!host_.empty() && preferences.IsHostExcluded(host_)) {
            state_ = FlowState::kDetached;
            verdict.bypass = true;
            CLog line = Log(kLogVerbose);
            line << description_;
            WriteHost(line);
            line << " (bypass: hostname excluded)";
            return true;
        }
    }

    // Versions are checked on both sides. serverRefusalAlert_ picks the alert IncomingData sends
    // for a blocked server answer, while OutgoingData always answers a blocked client hello with
    // handshake failure.
    if (!TlsPolicyAllowsVersions(preferences, state.versions)) {
        state_ = FlowState::kClosed;
        verdict.block = true;
        serverRefusalAlert_ = kAlertProtocolVersion;
        verdict.refusal = Refused(kLogNormal, TlsCutCause::kVersion, "insecure " + TlsVersionListText(state.versions));
        return true;
    }

    if (client) {
        // The first client hello's versions are kept; a server record that arrives before any of
        // them bypasses the flow below.
        if (clientVersions_.empty()) clientVersions_ = state.versions;
        // Only an SSL 2-only hello is decided without the server's answer.
        if (!IsSsl2Only(state.versions)) return true;
    } else if (clientVersions_.empty()) {
        verdict.bypass = true;
        state_ = FlowState::kDetached;
        Log(kLogVerbose) << description_ << " (bypass - no HTTPS)";
        return true;
    }
    // Reached for the server's answer, or for an SSL 2-only client hello.
    return Decide(state, preferences, verdict);
}

// Bypass is the default outcome, and only a cipher suite the preferences refuse turns it into a
// block; SSL 2-only lists skip that check. Both outcomes return true.
bool CInterceptedTrafficProcessor::Decide(const TlsRecordState& state, const Preferences& preferences,
                                          FlowVerdict& verdict) {
    state_ = FlowState::kDetached;
    verdict.bypass = true;
    std::string versions = TlsVersionListText(state.versions);
    if (!IsSsl2Only(state.versions)) {
        const uint16_t code = state.CipherSuiteCode();
        versions += ", " + CipherSuiteText(code);
        if (!TlsPolicyAllowsCipherSuite(preferences, code)) {
            verdict.refusal = Refused(kLogVerbose, TlsCutCause::kCipherSuite, "disallowed cipher suite " + versions);
            serverRefusalAlert_ = kAlertHandshakeFailure;
            state_ = FlowState::kClosed;
            verdict.block = true;
            verdict.bypass = false;
            return true;
        }
    }
    CLog line = Log(kLogVerbose);
    line << description_;
    WriteHost(line);
    line << " (" << versions << ")";
    return true;
}

std::vector<uint8_t> CInterceptedTrafficProcessor::Refusal(uint8_t alert) const {
    // A client record major version below 3 gets the fixed SSL 2 error form. Otherwise the alert
    // uses the client's record version bytes, so 03 01 gives the 15 03 01 00 02 02 28 that
    // tls-judge prints.
    if (clientState_.versionMajor < 3) return {0x80, 0x03, 0x00, 0x00, 0x01};  // SSL 2 error message
    // A fatal alert in the client's own record version.
    return {kContentTypeAlert, clientState_.versionMajor, clientState_.versionMinor, 0x00, 0x02, 0x02, alert};
}

}  // namespace hbt
