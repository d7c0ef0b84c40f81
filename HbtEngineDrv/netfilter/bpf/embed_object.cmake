# cmake -DINPUT=connect_owners.bpf.o -DOUTPUT=connect_owners_object.cpp -P embed_object.cmake
# Writes the compiled eBPF program's bytes as the array behind ConnectOwnersBpfObject().
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Written by embed_object.cmake from the compiled connect_owners.bpf.c.
#include \"HbtEngineDrv/netfilter/bpf/connect_owners_object.h\"

namespace hbt {
namespace {

constexpr unsigned char kObject[] = {${bytes}};

}  // namespace

std::span<const unsigned char> ConnectOwnersBpfObject() { return kObject; }

}  // namespace hbt
")
