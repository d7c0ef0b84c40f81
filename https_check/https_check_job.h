#pragma once
// The state one check shares between its caller and its worker.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "sockets/socket_address_slot.h"
#include "https_check/https_check_result.h"

namespace hbt {

// Milliseconds of a monotonic clock.
uint64_t TickCount();

struct HttpsCheckJob {
    bool waiting = false;                 // a caller waits for this job
    std::atomic<uint64_t> deadline{0};    // end of the current step's time limit
    uint64_t stepTimeout = 0;
    std::mutex lock;                      // guards the fields below
    std::condition_variable wakeUp;       // signalled when the worker is done or answers early
    bool done = false;
    // The answer once the certificate is verified, while the last step goes on.
    std::optional<HttpsCheckResult> early;
    HttpsCheckResult* callerResult = nullptr;  // where interim results go
    std::string checkedHost;
    std::string requestedHost;
    bool resolveByName = false;
    SocketAddressSlot destination;
    std::string applicationPath;
    uint64_t processId = 0;
    bool viaProxy = false;
};

}  // namespace hbt
