#pragma once
// The engine's capabilities after start-up: what it no longer needs once the
// eBPF program is attached (or was never loaded) is given up, so that a
// taken-over engine cannot use it. Capabilities belong to a thread, and a new
// thread starts with its creator's: give them up before any thread starts.
// The unit's NoNewPrivileges keeps an executed program from taking them back.
#include <string>
#include <vector>

namespace hbt {

// Takes the capabilities (CAP_* numbers) out of the calling thread's
// effective, permitted and inheritable sets. False, with the system's words in
// `error`, when the system refuses; giving up one not held succeeds.
bool GiveUpCapabilities(const std::vector<int>& capabilities, std::string& error);

// Whether the calling thread holds `capability` in its effective set.
bool HoldsCapability(int capability);

}  // namespace hbt
