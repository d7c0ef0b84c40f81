#pragma once
// Socket failures as the system numbers them (errno), and in the words a
// person reads ("connection refused").
#include <cerrno>
#include <string>

namespace hbt {

inline constexpr int kSocketWouldBlock = EAGAIN;
inline constexpr int kSocketConnectionReset = ECONNRESET;
inline constexpr int kSocketTimedOut = ETIMEDOUT;
inline constexpr int kSocketConnectionRefused = ECONNREFUSED;

// The calling thread's last socket failure (errno).
int LastSocketError();
// "connection refused", "connection reset by the peer", or the system's own
// words in lower case for any other number.
std::string SocketErrorText(int error);

}  // namespace hbt
