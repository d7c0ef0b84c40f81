#pragma once
// The seam between the engine's logic and the packet-filtering platform below
// it. The platform calls the engine through FilterHandler whenever it sees an
// outgoing connect, an established flow, stream data of a flow the engine
// inspects, or the end of such a flow; the engine acts back through
// FilterPlatform. Both directions may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_protocol/nfe_forwarded_interfaces.h"
#include "engine_protocol/nfe_port_rules.h"
#include "sockets/socket_address_slot.h"

namespace hbt {

inline constexpr uint8_t kProtocolTcp = 6;

// What the platform tells the engine about a connection. Local is this
// machine's end.
struct ClassifyInfo {
    uint8_t protocol = kProtocolTcp;
    std::optional<uint32_t> processId;
    std::string applicationPath;  // the executable's path as the system names it; UTF-8 where it is text
    SocketAddressSlot local;
    SocketAddressSlot remote;
    bool inbound = false;  // the connection was accepted, not initiated, here
    // A connect this machine forwards (from a container, a virtual machine, a
    // LAN device): the interface it came in on. Local is then the forwarded
    // client's end, and no process of this machine owns it.
    std::string forwardedFrom;
    // ... and the container that made it, where that is known ("docker 0123456789ab").
    std::string forwardedName;
    std::optional<uint64_t> flowHandle;
    std::optional<uint64_t> endpointHandle;
    // Connects: the platform's handle of the held connect and whether the
    // connection was already redirected by anyone.
    uint64_t connectHandle = 0;
    bool alreadyRedirected = false;
};

// One indication of stream data (possibly empty: a bare disconnect).
struct StreamSegment {
    uint32_t streamFlags = 0;
    std::vector<uint8_t> data;
};

enum class ConnectAction {
    kPermit,  // the connect goes on unchanged now
    kHold,    // held until CompleteConnect
};

enum class StreamAction {
    kNone,             // the segment passes; the flow stays inspected
    kBlock,            // the segment is taken from the stack (the engine re-injects it later)
    kAllowConnection,  // the segment passes and inspection of the flow has ended
};

// How a held connect goes on.
struct ConnectCompletion {
    bool redirect = false;
    SocketAddressSlot newRemote;       // with redirect: the new remote address and port
    uint32_t redirectTargetProcessId = 0;  // with redirect: the process the connection now belongs to
};

// How an injection into a flow's stream went.
enum class InjectionResult {
    kDone,
    kNoFlow,   // the flow is not inspected (any more)
    kInvalid,  // no bytes and no disconnect: nothing to inject
    kFailed,   // the bytes could not be carried out
};

struct StreamInjection {
    uint64_t flowId = 0;
    uint32_t streamFlags = 0;
    std::vector<uint8_t> data;  // empty only for a disconnect
};

struct FlowContext;  // the engine's per-flow record; the platform keeps it opaque

class FilterPlatform {
public:
    virtual ~FilterPlatform() = default;

    // The time on a clock that only goes forward.
    virtual std::chrono::steady_clock::time_point Now() = 0;

    // Lets a held connect go on, as it was or to a new destination.
    virtual void CompleteConnect(uint64_t connectHandle, const ConnectCompletion& completion) = 0;

    // Between these two calls, on the calling thread, the platform may keep
    // back what completions hand to the network and hand it over in one go at
    // the end. Calls nest; platforms without such a saving keep the defaults.
    virtual void BeginCompletionBatch() {}
    virtual void EndCompletionBatch() {}

    // Puts data into a flow's stream in the given direction.
    virtual InjectionResult InjectStream(const StreamInjection& injection) = 0;

    // Ties a context to a flow: its stream indications and its end are reported with it.
    virtual bool AssociateFlowContext(uint64_t flowId, std::shared_ptr<FlowContext> context) = 0;

    // Ends inspection of a flow: the context is let go and FlowDeleted follows
    // (possibly before this returns). The flow's traffic then passes untouched.
    virtual bool RemoveFlowContext(uint64_t flowId) = 0;

    // The engine stopped: it redirects nothing until it starts again, so what
    // the platform set up for redirect targets may go. Connections already
    // redirected go on. Platforms that set nothing up keep the default.
    virtual void ReleaseRedirects() {}

    // Only new connects to these destination ports reach ClassifyConnect; the
    // others go on at once. Until the first call every connect does. False
    // when the platform could not apply them.
    virtual bool SetConnectPorts(const NfePortRules& ports) = 0;

    // New connects forwarded from these interfaces reach ClassifyConnect too
    // (to the same ports); until the first call, and with an empty list,
    // none does. False when the platform could not apply them.
    virtual bool SetForwardedInterfaces(const NfeForwardedInterfaces& interfaces) = 0;
};

// The completions made while one of these lives go to the network together.
class CompletionBatch {
public:
    explicit CompletionBatch(FilterPlatform& platform) : platform_(platform) { platform_.BeginCompletionBatch(); }
    ~CompletionBatch() { platform_.EndCompletionBatch(); }
    CompletionBatch(const CompletionBatch&) = delete;
    CompletionBatch& operator=(const CompletionBatch&) = delete;

private:
    FilterPlatform& platform_;
};

class FilterHandler {
public:
    virtual ~FilterHandler() = default;

    // An outgoing TCP connect.
    virtual ConnectAction ClassifyConnect(const ClassifyInfo& info) = 0;
    // A connection reached the established state.
    virtual void ClassifyFlowEstablished(const ClassifyInfo& info) = 0;
    // Stream data of a flow with an associated context.
    virtual StreamAction ClassifyStream(const ClassifyInfo& info, const StreamSegment& segment,
                                        const std::shared_ptr<FlowContext>& context) = 0;
    // The flow ended or its context was removed.
    virtual void FlowDeleted(const std::shared_ptr<FlowContext>& context) = 0;
};

}  // namespace hbt
