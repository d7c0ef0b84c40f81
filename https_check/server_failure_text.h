#pragma once
// A socket failure of the HTTPS check in the words its steps report: the
// other side is the server.
#include <string>

#include "platform/socket_error.h"

namespace hbt {

inline constexpr char kNoAnswerInTime[] = "the server did not answer in time";

// "connection refused", "connection reset by the server", "the server did not
// answer in time" (a socket's time limit ran out), or the system's words.
inline std::string ServerSocketErrorText(int error) {
    switch (error) {
        case ECONNRESET:
        case EPIPE: return "connection reset by the server";
        case EAGAIN:
        case EINPROGRESS: return kNoAnswerInTime;
        default: return SocketErrorText(error);
    }
}

}  // namespace hbt
