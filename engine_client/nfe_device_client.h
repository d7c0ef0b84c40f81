#pragma once
// The program's thin client of the engine's device: one operation per control
// code, each returning an EngineError, plus the flow-operation wrappers the
// event loop uses. No retrying and no state besides the device.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_client/engine_problem.h"
#include "engine_client/engine_error.h"
#include "engine_protocol/engine_device.h"
#include "engine_protocol/nfe_forwarded_interfaces.h"
#include "engine_protocol/nfe_port_rules.h"
#include "sockets/socket_address_slot.h"

namespace hbt {

struct NfeEvent;

inline constexpr uint32_t kExpectedDriverVersion = 115;
inline constexpr uint32_t kMaxEventAgeSeconds = 5;

// Whether NfeOpenDevice logs a device that no engine serves (and a problem it
// said already), as is expected while a restarted engine is not up yet.
enum class AbsentEngineLog { kLog, kQuiet };

class NfeDeviceClient {
public:
    // Opens the device; on failure returns nullptr and says why.
    using DeviceOpener = std::function<std::unique_ptr<EngineDevice>(EngineOpenFailure& failure)>;

    explicit NfeDeviceClient(DeviceOpener opener);
    ~NfeDeviceClient();

    // Opens the device and checks the engine's version; logs why when it
    // fails, and keeps it for LastOpenProblem.
    bool NfeOpenDevice(AbsentEngineLog absent = AbsentEngineLog::kLog);
    // Why the last NfeOpenDevice failed; empty after one that succeeded.
    EngineProblem LastOpenProblem() const;
    // Closes the device; a request still waiting completes with an error.
    void CloseDevice();
    bool IsOpen() const;

    EngineError GetDriverVersion(uint32_t& version);
    EngineError SetConfig(uint32_t processId, const std::vector<std::vector<uint8_t>>& patterns,
                             const std::vector<std::vector<uint8_t>>& masks);
    // The destination ports whose connects the engine holds for us.
    EngineError SetPortRules(const NfePortRules& rules);
    EngineError SetForwardedInterfaces(const NfeForwardedInterfaces& interfaces);
    EngineError Start();
    EngineError Stop();
    // Fills `buffer` (which only ever grows) with one event; bytesReturned is its size.
    EngineError GetEvent(std::vector<uint8_t>& buffer, uint32_t& bytesReturned);
    // As GetEvent, but with as many whole events as the buffer holds, one
    // after the other.
    EngineError GetEvents(std::vector<uint8_t>& buffer, uint32_t& bytesReturned);
    EngineError ProcessRedirect(uint32_t idLow, uint32_t idHigh, const SocketAddressSlot& newDestination,
                                   uint32_t answerFlags);

    struct RedirectAnswer {
        uint64_t redirectRequestId = 0;
        SocketAddressSlot newDestination;
        uint32_t answerFlags = 0;
    };
    // Sends the answers in one request; `results` gets the result of each, in their order.
    void ProcessRedirects(const std::vector<RedirectAnswer>& answers, std::vector<EngineError>& results);
    EngineError FlowOperation(uint32_t idLow, uint32_t idHigh, uint32_t operation, uint32_t streamFlags,
                                 const std::vector<uint8_t>& data);

    // Flow wrappers: each writes its own line on failure (a verbose one when
    // the connection had ended already).
    bool DetachFlow(const NfeEvent& event, const std::string& description, const std::string& applicationPath);
    bool CloseFlow(const NfeEvent& event, const std::string& description, const std::string& applicationPath);
    bool InjectOut(const NfeEvent& event, const std::string& description, const std::string& applicationPath,
                   const std::vector<uint8_t>& data);
    bool InjectIn(const NfeEvent& event, const std::string& description, const std::string& applicationPath,
                  const std::vector<uint8_t>& data);
    bool Reinject(const NfeEvent& event, const std::string& description, const std::string& applicationPath,
                  uint32_t streamFlags, const std::vector<uint8_t>& data);

private:
    EngineError Request(uint32_t controlCode, std::vector<uint8_t> input, std::vector<uint8_t>* output,
                           uint32_t& bytesReturned);
    // A get-event request of this code, asked again once with a buffer as
    // large as the engine reported too small.
    EngineError RequestEvents(uint32_t controlCode, std::vector<uint8_t>& buffer, uint32_t& bytesReturned);
    // Sends the `named` answers that name a request in one request.
    void SendRedirectBatch(const std::vector<RedirectAnswer>& answers, std::size_t named,
                           std::vector<EngineError>& results);
    // `action` names the operation in a log line: "release", "close".
    bool FlowWrapper(const NfeEvent& event, const std::string& description, const std::string& applicationPath,
                     uint32_t operation, uint32_t streamFlags, const std::vector<uint8_t>& data, const char* action);

    // Logs the problem as `absent` asks and keeps it; always false.
    bool FailOpen(EngineProblem problem, AbsentEngineLog absent, bool engineAbsent);

    DeviceOpener opener_;
    EngineProblem openProblem_;  // under deviceMutex_
    mutable std::mutex deviceMutex_;
    std::shared_ptr<EngineDevice> device_;
};

}  // namespace hbt
