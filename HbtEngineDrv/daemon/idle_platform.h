#pragma once
// IdlePlatform: a filtering platform that intercepts nothing. The engine runs
// on it and serves its device in full, but no connect or flow ever reaches it;
// used by `hbt-engined --dry-run` for developing the program without root.
#include "HbtEngineDrv/platform/filter_platform.h"

namespace hbt {

class IdlePlatform : public FilterPlatform {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void CompleteConnect(uint64_t connectHandle, const ConnectCompletion& completion) override;
    InjectionResult InjectStream(const StreamInjection& injection) override;
    bool AssociateFlowContext(uint64_t flowId, std::shared_ptr<FlowContext> context) override;
    bool RemoveFlowContext(uint64_t flowId) override;
    // Nothing is intercepted anyway; any set of ports or interfaces is taken.
    bool SetConnectPorts(const NfePortRules&) override { return true; }
    bool SetForwardedInterfaces(const NfeForwardedInterfaces&) override { return true; }
};

}  // namespace hbt
