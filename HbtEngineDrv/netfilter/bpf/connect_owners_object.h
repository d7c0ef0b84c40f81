#pragma once
// The compiled connect-owner program (connect_owners.bpf.c), which the build
// embeds in the engine so that nothing else needs installing.
#include <span>

namespace hbt {

std::span<const unsigned char> ConnectOwnersBpfObject();

}  // namespace hbt
