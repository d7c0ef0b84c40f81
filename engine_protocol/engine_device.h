#pragma once
// EngineDevice: the program's handle on the interception engine. One open
// device stands for one open handle of the engine's control device; requests
// are device-control requests of the engine protocol.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hbt {

struct DeviceReply {
    uint32_t status = 0;       // NTSTATUS
    uint32_t information = 0;  // bytes returned, or the size needed on buffer-too-small
    std::vector<uint8_t> output;
};

using DeviceCompletion = std::function<void(DeviceReply)>;

// Why the engine's device could not be opened, as its opener found it.
struct EngineOpenFailure {
    enum class Cause {
        kNone,
        kNotRunning,    // nothing serves the device's socket
        kNotAllowed,    // the engine does not let this user use it
        kBusy,          // another client holds the device
        kNotTheEngine,  // something else answers there
        kOther,         // the system refused for another reason
    };
    Cause cause = Cause::kNone;
    std::string device;            // where the engine was looked for
    std::string systemError;       // kNotRunning, kOther: the system's words
    uint32_t userId = 0;           // kNotAllowed: this process's user
    std::string userName;          // ... and its login name; empty for a user without one
    uint32_t holderProcessId = 0;  // kBusy
    std::string holderProgram;     // kBusy: the holder's program name, where it can be read
    uint32_t holderUserId = 0;     // kBusy
    std::string holderUserName;    // kBusy: empty for a user without a name
};

class EngineDevice {
public:
    virtual ~EngineDevice() = default;

    // Sends one request. `done` runs exactly once, either before Submit returns
    // or later on another thread (a get-event request waits for an event);
    // requests may complete in any order.
    virtual void Submit(uint32_t controlCode, std::vector<uint8_t> input, uint32_t outputCapacity,
                        DeviceCompletion done) = 0;

    // Closes the handle: the engine stops as for a Stop request and requests
    // still waiting complete with kStatusCancelled. Further submits complete
    // with kStatusCancelled at once.
    virtual void Close() = 0;
};

}  // namespace hbt
