/*
 * Drives the engine device for end-to-end tests. Connect opens the device, configures it and
 * starts the engine, then starts a reader thread running ReadEvents. The reader appends each
 * decoded event to events_ under mutex_ and signals arrived_, and WaitFor, Next and Events read
 * that list under the same lock. In stepwise mode the reader sends a get-event request only after
 * Next adds a credit. Close stops the reader by setting closed_, waking every waiter, closing the
 * device and joining the thread.
 */
#include "tests/e2e/engine_test_client.h"

#include <arpa/inet.h>

#include "engine_protocol/nfe_protocol.h"
#include "platform/engine_socket_device.h"

namespace hbt::e2e {

EngineTestClient::~EngineTestClient() { Close(); }

bool EngineTestClient::Connect(const std::string& devicePath, uint32_t ownProcessId, bool stepwise,
                               std::string* error) {
    stepwise_ = stepwise;
    // The factory captures the path by value, and the socket is opened only when NfeOpenDevice
    // calls it.
    client_ = std::make_unique<NfeDeviceClient>([devicePath](EngineOpenFailure& failure) -> std::unique_ptr<EngineDevice> {
        return SocketEngineDevice::Open(devicePath, failure);
    });
    if (!client_->NfeOpenDevice()) {
        *error = "the engine device could not be opened at " + devicePath;
        return false;
    }
    EngineError e = client_->SetConfig(ownProcessId, {{0x16, 0x03}}, {{0xFF, 0xFF}});
    // Start runs only if SetConfig succeeded, and either failure reports the engine's text.
    if (e.Succeeded()) e = client_->Start();
    if (!e.Succeeded()) {
        *error = "configuring and starting the engine failed: " + e.text;
        return false;
    }
    // The reader starts only after a successful start, so a false return leaves no thread for
    // Close to join.
    reader_ = std::thread([this] { ReadEvents(); });
    return true;
}

void EngineTestClient::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
    // The device is closed before the join so that a pending GetEvent fails, which is how a reader
    // that is not stepwise leaves its loop.
    if (client_) client_->CloseDevice();
    if (reader_.joinable()) reader_.join();
    client_.reset();
}

void EngineTestClient::ReadEvents() {
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        if (stepwise_) {
            std::unique_lock lock(mutex_);
            arrived_.wait(lock, [&] { return closed_ || credits_ > 0; });
            if (closed_) return;
            --credits_;
        }
        uint32_t bytes = 0;
        const EngineError e = client_->GetEvent(buffer, bytes);
        if (e.kind == EngineErrorKind::kNoEvent) {
            std::lock_guard lock(mutex_);
            // Gives back the credit this attempt used, so a stepwise request is not lost when no
            // event came.
            ++credits_;  // nothing came: ask again
            continue;
        }
        if (!e.Succeeded()) return;  // the device was closed
        std::optional<NfeEvent> event = NfeEvent::Decode(buffer.data(), bytes);
        if (!event) continue;
        // onEvent runs outside the lock, so it can call Answer or Inject; the event is stored only
        // after it returns.
        if (onEvent) onEvent(*this, *event);
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            events_.push_back(std::move(*event));
        }
        arrived_.notify_all();
    }
}

std::optional<NfeEvent> EngineTestClient::WaitFor(const std::function<bool(const NfeEvent&)>& match,
                                                  std::chrono::milliseconds timeout, std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<NfeEvent> found;
    // The predicate also runs before the first wait, so events that are already stored match at
    // once; it returns the lowest matching index at or after from, or nullopt on timeout.
    arrived_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < events_.size(); ++i) {
            if (match(events_[i])) {
                found = events_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<NfeEvent> EngineTestClient::Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A credit is added only when every stored event has been handed out. For example, with taken_
    // = 3 and three stored events, the reader fetches a fourth event and Next returns events_[3].
    if (taken_ == events_.size()) {
        ++credits_;
        arrived_.notify_all();
        arrived_.wait_for(lock, timeout, [&] { return taken_ < events_.size(); });
        // A request that got nothing in time stays outstanding; what it brings waits here.
        if (taken_ == events_.size()) return std::nullopt;
    }
    return events_[taken_++];
}

std::vector<NfeEvent> EngineTestClient::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}

EngineError EngineTestClient::SetPortRules(const NfePortRules& rules) { return client_->SetPortRules(rules); }

EngineError EngineTestClient::Answer(const NfeEvent& connect, uint32_t flags,
                                        const SocketAddressSlot& newDestination) {
    // The 64-bit id is passed as its low and high 32-bit halves.
    return client_->ProcessRedirect(static_cast<uint32_t>(connect.redirectRequestId),
                                    static_cast<uint32_t>(connect.redirectRequestId >> 32), newDestination, flags);
}

EngineError EngineTestClient::Inject(const NfeEvent& stream, uint32_t flags, const std::vector<uint8_t>& data) {
    return client_->FlowOperation(static_cast<uint32_t>(stream.flowId), static_cast<uint32_t>(stream.flowId >> 32),
                                  NFE_FLOW_INJECT, flags, data);
}

EngineError EngineTestClient::Detach(const NfeEvent& stream) {
    return client_->FlowOperation(static_cast<uint32_t>(stream.flowId), static_cast<uint32_t>(stream.flowId >> 32),
                                  NFE_FLOW_DETACH, 0, {});
}

std::string AddressText(const SocketAddressSlot& s) {
    char text[INET6_ADDRSTRLEN] = {};
    // Families other than IPv4 and IPv6 yield only the family number; IPv6 addresses get brackets
    // before the port.
    if (!s.IsIpv4() && !s.IsIpv6()) return "family " + std::to_string(s.Family());
    inet_ntop(s.IsIpv6() ? AF_INET6 : AF_INET, s.AddressBytes(), text, sizeof text);
    return s.IsIpv6() ? "[" + std::string(text) + "]:" + std::to_string(s.Port())
                      : std::string(text) + ":" + std::to_string(s.Port());
}

}  // namespace hbt::e2e
