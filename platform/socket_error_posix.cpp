/*
 * Turns errno values into the lower-case texts that log lines use: fixed wording for the common
 * connection failures, and strerror's own text otherwise.
 */
#include <cctype>
#include <cstring>

#include "platform/socket_error.h"

namespace hbt {

int LastSocketError() { return errno; }

std::string SocketErrorText(int error) {
    switch (error) {
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET:
        // EPIPE, from sending on a connection the peer already dropped, reads the same as a reset.
        case EPIPE: return "connection reset by the peer";
        case ETIMEDOUT: return "connection timed out";
        default: break;
    }
    std::string text = std::strerror(error);
    // Only the first character is lowered; the rest of the system's text stays as it is.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace hbt
