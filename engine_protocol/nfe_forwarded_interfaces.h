#pragma once
// NfeForwardedInterfaces: the interfaces of this machine whose forwarded
// connects the engine holds for the program as it holds the machine's own
// (containers' and virtual machines' bridges, or a LAN in gateway mode). An
// empty list, what an engine holds before any program configured it, leaves
// forwarded traffic alone. Sent with NFE_IOCTL_SET_FORWARDED_INTERFACES.
//
// Wire layout (little-endian), 12 + 16 * count bytes:
//   u32 size of the header (12), u32 flags (0), u32 count,
//   then count names of 16 bytes, zero-padded: an interface name of 1 to 15
//   characters (letters, digits, '.', '_', '-', '@', ':'), or such a prefix
//   followed by '+' for every interface whose name starts with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hbt {

inline constexpr uint32_t kNfeForwardedHeaderSize = 12;
inline constexpr uint32_t kNfeInterfaceNameSize = 16;
inline constexpr uint32_t kNfeMaxForwardedInterfaces = 64;

struct NfeForwardedInterfaces {
    std::vector<std::string> names;

    // Whether the engine takes `name` as an interface name or '+' prefix.
    static bool ValidName(const std::string& name);
    // Whether the interface `name` is one of the list, by name or prefix.
    bool Watches(const std::string& name) const;
    std::vector<uint8_t> Encode() const;
    // NTSTATUS: success, or why the record is refused (out left alone then).
    static uint32_t Decode(const uint8_t* bytes, std::size_t size, NfeForwardedInterfaces& out);

    bool operator==(const NfeForwardedInterfaces&) const = default;
};

}  // namespace hbt
