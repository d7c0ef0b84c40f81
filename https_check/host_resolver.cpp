/*
 * Turns a host name into one socket address for the HTTPS check's resolve step. It also turns
 * getaddrinfo's failure codes into short lower-case text for the check's messages.
 */
#include "https_check/host_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>

#include "platform/socket_address.h"
#include "platform/socket_error.h"

namespace hbt {
namespace {

// Codes that mean the name has no address share one text, and EAI_SYSTEM takes the socket error's
// text. Any other code takes the resolver's own text with its first letter lowered, so it reads on
// after "Failed to resolve host - ".
std::string LookupFailureText(int code) {
    switch (code) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return "no such host";
        case EAI_AGAIN: return "the name server did not answer (try again)";
        case EAI_SYSTEM: return SocketErrorText(LastSocketError());
        default: break;
    }
    std::string text = gai_strerror(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

bool ResolveHostName(const std::string& host, int family, SocketAddressSlot& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int code = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // A zero code with an empty list is reported as EAI_NONAME, so the caller then gets "no such
    // host" rather than an empty text.
    if (code != 0 || found == nullptr) {
        error = LookupFailureText(code != 0 ? code : EAI_NONAME);
        return false;
    }
    // Only the first entry is taken, in the resolver's order. Its port stays 0, and the caller
    // sets the HTTPS port.
    address = FromNative(found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return true;
}

}  // namespace hbt
