/*
 * Checks, matches, writes and reads the list of interface names whose forwarded connects the
 * engine holds. ValidName sets the rule for a single name, and Watches compares an interface name
 * against the list by exact name or '+' prefix. Encode lays the names into zero-padded 16-byte
 * slots after a 12-byte header. Decode checks the header, count and total size, then each slot,
 * and builds the list apart so that out changes only on success.
 */
#include "engine_protocol/nfe_forwarded_interfaces.h"

#include <algorithm>
#include <cstring>

#include "engine_protocol/byte_order.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {
namespace {

bool NameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@' || c == ':';
}

}  // namespace

bool NfeForwardedInterfaces::ValidName(const std::string& name) {
    // A trailing '+' marks a prefix and is not checked as a name character. For example, "veth+"
    // checks "veth" with length 4, while "+" alone has length 0 and is refused.
    const bool prefix = !name.empty() && name.back() == '+';
    const std::size_t length = name.size() - (prefix ? 1 : 0);
    // A size of 16 or more is refused so that the name and its zero fit one slot: at most 15
    // characters, the '+' counted.
    if (length == 0 || name.size() >= kNfeInterfaceNameSize) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (!NameCharacter(name[i])) return false;
    }
    return true;
}

bool NfeForwardedInterfaces::Watches(const std::string& name) const {
    for (const std::string& listed : names) {
        // A listed prefix matches any name that starts with it, so "veth+" matches "veth0a1".
        // Entries must be non-empty, since listed.back() is read.
        if (listed.back() == '+' ? name.compare(0, listed.size() - 1, listed, 0, listed.size() - 1) == 0
                                 : name == listed) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> NfeForwardedInterfaces::Encode() const {
    std::vector<uint8_t> out(kNfeForwardedHeaderSize + kNfeInterfaceNameSize * names.size());
    PutU32(&out[0], kNfeForwardedHeaderSize);
    PutU32(&out[4], 0);
    PutU32(&out[8], static_cast<uint32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Names of 16 bytes or more are cut to 15, so each slot keeps at least one trailing zero.
        const std::size_t length = std::min<std::size_t>(names[i].size(), kNfeInterfaceNameSize - 1);
        std::memcpy(&out[kNfeForwardedHeaderSize + kNfeInterfaceNameSize * i], names[i].data(), length);
    }
    return out;
}

uint32_t NfeForwardedInterfaces::Decode(const uint8_t* bytes, std::size_t size, NfeForwardedInterfaces& out) {
    if (size < kNfeForwardedHeaderSize) return kStatusInvalidBufferSize;
    if (GetU32(bytes) != kNfeForwardedHeaderSize) return kStatusInvalidParameter1;
    const uint32_t count = GetU32(bytes + 8);
    if (count > kNfeMaxForwardedInterfaces ||
        size != kNfeForwardedHeaderSize + std::size_t{kNfeInterfaceNameSize} * count) {
        return kStatusInvalidParameter2;
    }
    // The flags field must be zero.
    if (GetU32(bytes + 4) != 0) return kStatusInvalidParameter;
    NfeForwardedInterfaces record;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* slot = reinterpret_cast<const char*>(bytes + kNfeForwardedHeaderSize + kNfeInterfaceNameSize * i);
        // The last byte stays zero, so the name ends inside its slot.
        if (slot[kNfeInterfaceNameSize - 1] != 0) return kStatusInvalidParameter;
        std::string name(slot, strnlen(slot, kNfeInterfaceNameSize));
        if (!ValidName(name)) return kStatusInvalidParameter;
        record.names.push_back(std::move(name));
    }
    out = std::move(record);
    return kStatusSuccess;
}

}  // namespace hbt
