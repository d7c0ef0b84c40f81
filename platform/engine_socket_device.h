#pragma once
// The engine's device reached over its Unix-domain socket: the hello, then
// pipelined requests whose replies may arrive in any order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <utility>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "engine_protocol/engine_device.h"
#include "text/byte_scan.h"

namespace hbt {

inline constexpr const char* kDefaultEngineDevicePath = "/run/harbinet/HbtEngineDrv";

// HBT_ENGINE_DEVICE when set, else the default path.
std::string EngineDevicePath();

class SocketEngineDevice : public EngineDevice {
public:
    // Connects and reads the hello. On failure returns nullptr and says why
    // in `failure`: no engine serves the path, the engine does not allow this
    // user, another client (named) holds the device, or something else answers.
    static std::unique_ptr<SocketEngineDevice> Open(const std::string& path, EngineOpenFailure& failure);

    ~SocketEngineDevice() override;

    // Returns once the request is answered. There is no reader thread: the
    // thread that waits reads the socket itself, so a reply wakes the thread
    // it is for; while one submitter reads, the others wait, and it completes
    // their replies as they come and hands the reading on when its own is in.
    void Submit(uint32_t controlCode, std::vector<uint8_t> input, uint32_t outputCapacity,
                DeviceCompletion done) override;
    void Close() override;

private:
    explicit SocketEngineDevice(int fd);
    bool SendRequest(uint64_t requestId, uint32_t controlCode, const std::vector<uint8_t>& input,
                     uint32_t outputCapacity);
    void AwaitReply(uint64_t requestId);
    // Reads and completes replies until the one for `requestId` is in or the
    // connection is gone (every request then completes as cancelled).
    void ReadRepliesUntil(uint64_t requestId);
    // Completes every whole reply received so far; the scan of what is left.
    ByteScan CompleteReceivedReplies(uint64_t requestId, bool& ownIn);
    // One read of whatever the engine sent, behind what is already received.
    bool ReceiveMore();
    // The completion of a request still waiting for its reply, taken out; empty when none.
    DeviceCompletion TakePending(uint64_t requestId);
    // Few at a time; kept in a vector whose room is reused from request to request.
    using PendingList = std::vector<std::pair<uint64_t, DeviceCompletion>>;
    PendingList::iterator FindPendingLocked(uint64_t requestId);
    void FailAllPending();

    int fd_;
    std::atomic<bool> closed_{false};
    std::mutex writeMutex_;
    std::mutex pendingMutex_;
    std::condition_variable replyTaken_;  // a waiter's reply was completed, or the reading is free
    PendingList pending_;
    std::vector<uint8_t> frame_;  // the request being sent, under writeMutex_
    // Bytes read and not yet completed as replies, [0, receivedEnd_); used by
    // the reading thread only, so several replies come in with one read.
    std::vector<uint8_t> received_;
    std::size_t receivedEnd_ = 0;
    bool reading_ = false;
    uint64_t nextRequestId_ = 1;
};

}  // namespace hbt
