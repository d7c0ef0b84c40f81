#pragma once
// The engine's answer statuses in words, for the texts of the program's log.
#include <cstdint>
#include <string>

namespace hbt {

// "not configured yet", "access denied", …; an unknown status as "status 0xC00000BB".
std::string EngineStatusWords(uint32_t status);

}  // namespace hbt
