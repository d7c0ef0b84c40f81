/*
 * Serves the metrics page over plain HTTP on a listener of its own. Listen binds, then starts one
 * thread that runs the accept loop, and Answer reads one request per connection, builds one answer
 * and closes the socket. Follow turns the metricsListen text into a Listen or a Stop, and does
 * nothing for a text equal to the last one seen. Stop closes the listener and takes the thread
 * under the lock, then joins it outside the lock. Listen calls Stop first, so at most one listener
 * and one serving thread exist at a time.
 */
#include "core/metrics_endpoint.h"

#include <system_error>

#include "core/accept_loop.h"
#include "http/client_answer.h"
#include "http/http_request.h"
#include "log/log.h"
#include "metrics/exposition_text.h"
#include "platform/safe_socket.h"
#include "platform/socket_address.h"
#include "platform/socket_calls.h"

namespace hbt {
namespace {

// A scraper sends its request at once; anything slower waits for the next scrape.
constexpr std::chrono::milliseconds kReceiveLimit{2000};
// Handed to the accept loop together with the text it logs when an accept fails.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(100);
constexpr int kListenBacklog = 16;

// Builds a whole HTTP/1.1 answer. Content-Length is the body's size even when headOnly leaves the
// body out, as a HEAD answer needs. For example, the 25-byte 404 body gives "Content-Length: 25".
// extraHeaders must end in CRLF of its own.
std::string PlainAnswer(const char* status, std::string_view contentType, const std::string& body, bool headOnly,
                        const char* extraHeaders = "") {
    std::string answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + std::string(contentType) +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
                         "Connection: close\r\n\r\n";
    if (!headOnly) answer += body;
    return answer;
}

constexpr char kTextType[] = "text/plain; charset=utf-8";

}  // namespace

MetricsEndpoint::MetricsEndpoint(const std::atomic<bool>& running, PageSource page)
    : running_(running), page_(std::move(page)) {}

bool MetricsEndpoint::Listen(const ListenAddress& address) {
    Stop();
    // A text that is not an IP address yields no address, so socket stays null and the error
    // branch below is taken.
    const auto bound = ParseIpAddress(address.address, address.port);
    auto socket = bound ? CSafeSocket::Create(bound->Family()) : nullptr;
    if (!socket || !AllowAddressReuse(socket->Handle()) || !BindSocket(socket->Handle(), *bound) ||
        !ListenSocket(socket->Handle(), kListenBacklog)) {
        CLog(kLogError) << "Could not serve metrics at " << (bound ? SocketAddressText(*bound) : address.address)
                        << ": the address is taken or not this machine's";
        return false;
    }
    // The lock is taken only after a successful bind, so a failed Listen leaves the fields as Stop
    // left them: no listener and port 0.
    std::lock_guard lock(lock_);
    listener_ = socket;
    // The port is read back from the socket, so an address asking for port 0 reports the port the
    // system picked.
    port_ = LocalAddress(socket->Handle()).value_or(SocketAddressSlot{}).Port();
    try {
        // The lambda holds its own copy of the shared socket, so the socket lives while Serve runs
        // even after listener_ is reset.
        thread_ = std::thread([this, socket] { Serve(socket); });
    } catch (const std::system_error&) {
        CLog(kLogError) << "Could not create the metrics thread";
        listener_.reset();
        port_ = 0;
        return false;
    }
    CLog(kLogNormal) << "Metrics are served at http://" << SocketAddressText(*bound) << "/metrics";
    return true;
}

// setting_ is recorded before Listen runs and is not undone when Listen fails, so the same text is
// not tried again until the setting changes.
void MetricsEndpoint::Follow(const std::string& setting) {
    {
        std::lock_guard lock(lock_);
        if (setting == setting_) return;
        setting_ = setting;
    }
    if (setting.empty()) return Stop();
    const std::optional<ListenAddress> address = ParseListenAddress(setting);
    if (!address) {
        Stop();
        CLog(kLogError) << "metricsListen \"" << setting << "\" is not an address and a port; no metrics are served. "
                        << kListenAddressExpected;
        return;
    }
    Listen(*address);
}

// The thread is joined after the lock is released, so Follow and Listen are not held on the lock
// while the serving thread ends.
void MetricsEndpoint::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(lock_);
        if (listener_) listener_->Close();
        listener_.reset();
        port_ = 0;
        thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
}

// Each accepted socket is answered inside the loop's callback, one connection at a time. The loop
// is given the core's running flag.
void MetricsEndpoint::Serve(const std::shared_ptr<CSafeSocket>& listener) {
    RunAcceptLoop(*listener, running_, {"\"metrics accept\" failed", kAcceptFailurePause},
                  [this](std::shared_ptr<CSafeSocket> socket) { Answer(socket); });
}

void MetricsEndpoint::Answer(const std::shared_ptr<CSafeSocket>& socket) {
    HttpRequest request(socket, false, kReceiveLimit);
    std::string answer;
    // A failed read with no refusal status means the peer closed or went silent before a whole
    // head arrived; such a peer gets no answer.
    if (!request.Read() && request.refusal.status == 0) {
        socket->Close();  // closed or silent before a whole head: nobody to answer
        return;
    }
    if (request.notHttp) {
        answer = BuildRefusalAnswer({400, "Not an HTTP request."}, false);
    } else if (request.refusal.status != 0 || !request.Parse()) {
        answer = BuildRefusalAnswer(request.refusal.status != 0 ? request.refusal : HttpRefusal{400, "Bad request."},
                                    false);
    } else {
        const bool headOnly = request.method == "HEAD";
        const std::string_view target = request.requestPath;
        // The query is cut off before the path is compared, so "/metrics?x=1" is served. With no
        // '?', find gives npos and the whole path is compared.
        if (target.substr(0, target.find('?')) != "/metrics") {
            answer = PlainAnswer("404 Not Found", kTextType, "Metrics are at /metrics.\n", headOnly);
        } else if (request.method != "GET" && !headOnly) {
            answer = PlainAnswer("405 Method Not Allowed", kTextType, "Only GET and HEAD are answered here.\n",
                                 false, "Allow: GET, HEAD\r\n");
        } else {
            // A HEAD request also builds the whole page, because the page's length is needed for
            // Content-Length.
            answer = PlainAnswer("200 OK", kExpositionContentType, page_(), headOnly);
        }
    }
    // One answer per connection, to match the Connection: close header.
    socket->SendAll(answer.data(), answer.size());
    socket->Close();
}

}  // namespace hbt
