#pragma once
// ControlEndpoint: the program's small web server on 127.0.0.1, where the
// block page's "Add to the exclusion list" links land. A link counts only
// with this run's token; it adds the host to the exclusions, permanently or
// for the term its "for" parameter names, or (path /leave_local_network)
// turns leaveLocalNetwork on, and shows the way back to the page the user was on.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/core_user_interface.h"

namespace hbt {

class CSafeSocket;
class HttpRequest;
class PreferencesKeeper;

class ControlEndpoint {
public:
    ControlEndpoint(const std::atomic<bool>& running, PreferencesKeeper& settings);
    ~ControlEndpoint() { Stop(); }
    ControlEndpoint(const ControlEndpoint&) = delete;
    ControlEndpoint& operator=(const ControlEndpoint&) = delete;

    // On failure `fatalMessage` says why.
    bool Open(std::wstring& fatalMessage);
    // Serves on a thread of its own until Stop.
    void Start();
    // Closes the listener and waits for the thread.
    void Stop();
    uint16_t Port() const { return port_.load(); }  // host byte order
    std::shared_ptr<CSafeSocket> Listener() const;

    // The thread's body, and one request.
    void AcceptConnections();
    void ProcessConnection(std::shared_ptr<CSafeSocket> socket);

private:
    // The page a parsed request gets; nullopt for the bad-request page.
    std::optional<std::string> Answer(const HttpRequest& request);

    const std::atomic<bool>& running_;
    PreferencesKeeper& settings_;
    mutable std::mutex listenerLock_;
    std::shared_ptr<CSafeSocket> listener_;
    std::atomic<uint16_t> port_{0};
    std::thread thread_;
};

}  // namespace hbt
