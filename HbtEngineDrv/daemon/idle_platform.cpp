#include "HbtEngineDrv/daemon/idle_platform.h"

namespace hbt {

// Nothing is ever held or tracked here, so there is nothing to complete or inject into.
void IdlePlatform::CompleteConnect(uint64_t, const ConnectCompletion&) {}

InjectionResult IdlePlatform::InjectStream(const StreamInjection&) { return InjectionResult::kNoFlow; }

bool IdlePlatform::AssociateFlowContext(uint64_t, std::shared_ptr<FlowContext>) { return false; }

bool IdlePlatform::RemoveFlowContext(uint64_t) { return false; }

}  // namespace hbt
