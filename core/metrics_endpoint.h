#pragma once
// MetricsEndpoint: serves the metrics page to a Prometheus scraper at the
// address `metricsListen` names. GET (or HEAD) /metrics is answered with the
// page, another path with 404, another method with 405, a malformed request
// with 400. It runs on a thread of its own and answers one scrape at a time
// with a short receive limit: a slow scraper delays only the next scrape,
// never the proxy.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rules/listen_address.h"

namespace hbt {

class CSafeSocket;

class MetricsEndpoint {
public:
    using PageSource = std::function<std::string()>;

    MetricsEndpoint(const std::atomic<bool>& running, PageSource page);
    ~MetricsEndpoint() { Stop(); }
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Serves at the address from now on, after ending what was served before;
    // false (with a log line) when it cannot listen there.
    bool Listen(const ListenAddress& address);
    // Serves where the setting says: empty stops serving, a text that is not
    // an address is logged and serves nothing, an unchanged text changes nothing.
    void Follow(const std::string& setting);
    // Closes the listener and waits for the thread.
    void Stop();
    // The bound port; 0 while nothing is served.
    uint16_t Port() const { return port_.load(); }

private:
    void Serve(const std::shared_ptr<CSafeSocket>& listener);
    void Answer(const std::shared_ptr<CSafeSocket>& socket);

    const std::atomic<bool>& running_;
    PageSource page_;
    std::mutex lock_;  // the listener, its thread and the setting served
    std::shared_ptr<CSafeSocket> listener_;
    std::thread thread_;
    std::string setting_;
    std::atomic<uint16_t> port_{0};
};

}  // namespace hbt
