/*
 * Reads the calling thread's capability sets with capget, clears the requested bits and writes all
 * three sets back with capset, while HoldsCapability reads the same way and tests one effective
 * bit. A capability number picks its 32-bit word by number / 32 and its bit by number % 32.
 */
#include "HbtEngineDrv/daemon/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hbt {

namespace {

// Version 3 sets: two 32-bit words per set.
struct CapabilitySets {
    // Version 3 header with pid 0, which capget and capset take as the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool Read(CapabilitySets& sets) { return ::syscall(SYS_capget, &sets.header, sets.data) == 0; }

}  // namespace

bool GiveUpCapabilities(const std::vector<int>& capabilities, std::string& error) {
    CapabilitySets sets;
    if (!Read(sets)) {
        error = std::string("capget: ") + std::strerror(errno);
        return false;
    }
    for (const int capability : capabilities) {
        // For example, capability 38 lands in data[1] as bit 1 << 6.
        const uint32_t bit = uint32_t{1} << (capability % 32);
        __user_cap_data_struct& word = sets.data[capability / 32];
        word.effective &= ~bit;
        // With the permitted bit cleared as well, the thread cannot raise the capability into its
        // effective set again.
        word.permitted &= ~bit;
        word.inheritable &= ~bit;
    }
    if (::syscall(SYS_capset, &sets.header, sets.data) != 0) {
        error = std::string("capset: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool HoldsCapability(int capability) {
    CapabilitySets sets;
    return Read(sets) && (sets.data[capability / 32].effective & (uint32_t{1} << (capability % 32))) != 0;
}

}  // namespace hbt
