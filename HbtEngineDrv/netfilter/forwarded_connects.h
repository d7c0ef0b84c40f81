#pragma once
// What the platform tells of a connect it forwards: the interface it came in
// on, and whether it is one at all. A connect between two hosts of the same
// link (containers on one bridge, whose frames pass the IP hooks where the
// bridge calls them) is left alone: it is not routed through this machine.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HbtEngineDrv/netfilter/tcp_four_tuple.h"

namespace hbt {

// The machine's interfaces and their networks, read again at most once a
// second: a forwarded SYN costs no dump of every address then. One thread only.
class ForwardingInterfaces {
public:
    static constexpr std::chrono::seconds kRefresh{1};

    // The name of the interface with this index; nullopt when the connect's
    // destination lies in a network of that interface itself, or the
    // interface is not known.
    std::optional<std::string> Of(uint32_t interfaceIndex, const TcpFourTuple& tuple,
                                  std::chrono::steady_clock::time_point now);

private:
    struct Network {
        uint32_t index = 0;
        bool ipv6 = false;
        std::array<uint8_t, 16> address{};
        std::array<uint8_t, 16> mask{};
    };
    struct Named {
        uint32_t index = 0;
        std::string name;
    };

    void Read();

    std::chrono::steady_clock::time_point readAt_;
    bool read_ = false;
    std::vector<Network> networks_;
    std::vector<Named> names_;
};

}  // namespace hbt
