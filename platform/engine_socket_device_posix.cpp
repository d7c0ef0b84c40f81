/*
 * Connects to the engine over a Unix socket, reads its hello, and turns any refusal into an
 * EngineOpenFailure that names the cause, the refused user, or the process holding the device.
 * Once the device is open, Submit frames each request with a fresh id and records its completion
 * in a shared pending list before sending. Whichever submitting thread finds no other reader takes
 * the reading role. It completes every reply it parses and hands the role on once its own reply is
 * in. Bytes collect in received_ across reads, so a partial reply waits at the front for the rest.
 * A broken connection, a malformed reply or Close marks the device closed and completes every
 * pending request as cancelled.
 */
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine_protocol/byte_order.h"
#include "engine_protocol/device_frame.h"
#include "engine_protocol/engine_status.h"
#include "engine_protocol/nfe_protocol.h"
#include "sockets/unix_socket_server.h"
#include "platform/engine_socket_device.h"

namespace hbt {

namespace {

// What one read takes at least: a batch of events, or several replies at once.
constexpr std::size_t kReceiveRoom = 64 * 1024;

// Loops until `size` bytes have arrived. A peer close (0) or any error but EINTR gives false, and
// `out` may then be partly filled.
bool ReadExact(int fd, uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// MSG_NOSIGNAL makes a closed peer show as an EPIPE error, which returns false, instead of raising
// SIGPIPE.
bool WriteExact(int fd, const uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The login name of a user; empty where it has none.
std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // The lookup uses a fixed 4096-byte buffer; a failed lookup or a uid with no entry both give
    // an empty name.
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) return found->pw_name;
    return "";
}

// A process's program name as the kernel keeps it (readable for any process); empty when gone.
std::string ProgramName(uint32_t pid) {
    // When the process is gone the file does not open, getline fails and `name` stays empty.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void Fail(EngineOpenFailure& failure, EngineOpenFailure::Cause cause, int error = 0) {
    failure.cause = cause;
    // An error of 0 leaves systemError as it is, so text a caller sets itself is kept.
    if (error != 0) failure.systemError = std::strerror(error);
}

// What the engine's refusing hello says.
void TakeRefusal(const DeviceHello& hello, EngineOpenFailure& failure) {
    // The engine refused this process, so the failure names the caller's own uid and login.
    if (hello.status == kStatusAccessDenied) {
        Fail(failure, EngineOpenFailure::Cause::kNotAllowed);
        failure.userId = ::getuid();
        failure.userName = UserName(failure.userId);
        return;
    }
    if (hello.status != kStatusSharingViolation) {
        Fail(failure, EngineOpenFailure::Cause::kOther);
        failure.systemError = "the engine refused it (" + EngineStatusWords(hello.status) + ")";
        return;
    }
    // Only a sharing violation carries the holder's pid and uid; their names are looked up here
    // and may be empty if that process has ended.
    Fail(failure, EngineOpenFailure::Cause::kBusy);
    failure.holderProcessId = hello.holderProcessId;
    failure.holderProgram = ProgramName(hello.holderProcessId);
    failure.holderUserId = hello.holderUserId;
    failure.holderUserName = UserName(hello.holderUserId);
}

// The engine's hello: 8 bytes, or 16 when it names the device's holder.
bool ReadHello(int fd, DeviceHello& hello) {
    uint8_t bytes[kDeviceBusyHelloSize];
    std::size_t received = 0;
    for (;;) {
        // The scan runs on what is in so far: first on 0 bytes, then after kDeviceHelloSize bytes.
        // If the scan still needs more, the rest up to kDeviceBusyHelloSize is read.
        const ByteScan scan = ScanDeviceHello(bytes, received, hello);
        if (scan.IsComplete()) return true;
        // A full buffer that still does not scan as complete is treated like a malformed hello, so
        // the caller reports it as not the engine.
        if (scan.IsMalformed() || received == sizeof(bytes)) return false;
        const std::size_t wanted = received < kDeviceHelloSize ? kDeviceHelloSize - received : sizeof(bytes) - received;
        if (!ReadExact(fd, bytes + received, wanted)) return false;
        received += wanted;
    }
}

}  // namespace

std::string EngineDevicePath() {
    const char* path = std::getenv("HBT_ENGINE_DEVICE");
    // An unset or empty variable falls back to the default path.
    return (path && *path) ? path : kDefaultEngineDevicePath;
}

std::unique_ptr<SocketEngineDevice> SocketEngineDevice::Open(const std::string& path, EngineOpenFailure& failure) {
    // Reset first so no field from an earlier failure survives into this one.
    failure = EngineOpenFailure{};
    failure.device = path;
    const int fd = ConnectUnixSocket(UnixSocketName{path});
    if (fd < 0) {
        const int error = errno;
        // ENOENT (no socket file) and ECONNREFUSED (a file but no listener) both mean the engine
        // is not running.
        const bool absent = error == ENOENT || error == ECONNREFUSED;
        Fail(failure, absent ? EngineOpenFailure::Cause::kNotRunning : EngineOpenFailure::Cause::kOther, error);
        return nullptr;
    }
    DeviceHello hello;
    if (!ReadHello(fd, hello)) {
        Fail(failure, EngineOpenFailure::Cause::kNotTheEngine);
    } else if (hello.status != kStatusSuccess) {
        TakeRefusal(hello, failure);
    } else {
        // On success the device owns fd; every other branch falls through to close it.
        return std::unique_ptr<SocketEngineDevice>(new SocketEngineDevice(fd));
    }
    ::close(fd);
    return nullptr;
}

SocketEngineDevice::SocketEngineDevice(int fd) : fd_(fd) {}

// Close shuts the socket down so a thread blocked in recv wakes; only then is the descriptor
// released.
SocketEngineDevice::~SocketEngineDevice() {
    Close();
    ::close(fd_);
}

void SocketEngineDevice::Submit(uint32_t controlCode, std::vector<uint8_t> input, uint32_t outputCapacity,
                                DeviceCompletion done) {
    // After Close the request is completed at once as cancelled, and the socket is not touched.
    if (closed_) {
        done(DeviceReply{kStatusCancelled, 0, {}});
        return;
    }
    uint64_t id;
    {
        std::lock_guard lock(pendingMutex_);
        id = nextRequestId_++;
        // The entry is registered before the frame is sent, so a reply read at once by another
        // thread finds it.
        pending_.emplace_back(id, std::move(done));
    }
    if (!SendRequest(id, controlCode, input, outputCapacity)) {
        // A reading thread sees the broken connection too; whoever takes the entry completes it.
        if (DeviceCompletion completion = TakePending(id)) completion(DeviceReply{kStatusCancelled, 0, {}});
        return;
    }
    // Returns only once this request's completion has run, here or on the reading thread.
    AwaitReply(id);
}

bool SocketEngineDevice::SendRequest(uint64_t requestId, uint32_t controlCode, const std::vector<uint8_t>& input,
                                     uint32_t outputCapacity) {
    // writeMutex_ keeps frames from concurrent submitters from interleaving and guards the shared
    // frame_ buffer.
    std::lock_guard lock(writeMutex_);
    // Header layout: request id at 0 (8 bytes), then control code at 8, input length at 12, output
    // capacity at 16 and a zero word at 20. The input follows at kDeviceRequestHeaderSize.
    frame_.resize(kDeviceRequestHeaderSize + input.size());
    PutU64(frame_.data(), requestId);
    PutU32(frame_.data() + 8, controlCode);
    PutU32(frame_.data() + 12, static_cast<uint32_t>(input.size()));
    PutU32(frame_.data() + 16, outputCapacity);
    PutU32(frame_.data() + 20, 0);
    if (!input.empty()) std::memcpy(frame_.data() + kDeviceRequestHeaderSize, input.data(), input.size());
    return WriteExact(fd_, frame_.data(), frame_.size());
}

void SocketEngineDevice::AwaitReply(uint64_t requestId) {
    std::unique_lock lock(pendingMutex_);
    // Sleeps while another thread reads and this entry is still pending. It wakes when that reader
    // completes the entry or gives up reading.
    replyTaken_.wait(lock, [&] { return !reading_ || FindPendingLocked(requestId) == pending_.end(); });
    // Entry gone means another reader already ran its completion, so there is nothing to read.
    if (FindPendingLocked(requestId) == pending_.end()) return;
    // Takes the reading role; the lock is dropped during socket reads so other threads can add and
    // take entries.
    reading_ = true;
    lock.unlock();
    ReadRepliesUntil(requestId);
    lock.lock();
    reading_ = false;
    lock.unlock();
    replyTaken_.notify_all();  // one of those still waiting reads on
}

void SocketEngineDevice::ReadRepliesUntil(uint64_t requestId) {
    for (;;) {
        bool ownIn = false;
        // Whole replies left in the buffer by an earlier reader are handled before any new read.
        const ByteScan scan = CompleteReceivedReplies(requestId, ownIn);
        if (scan.IsMalformed()) break;
        if (ownIn) return;
        if (!ReceiveMore()) break;
    }
    // A malformed reply or an ended socket ends the device for every request, not just this one.
    closed_ = true;
    FailAllPending();
}

ByteScan SocketEngineDevice::CompleteReceivedReplies(uint64_t requestId, bool& ownIn) {
    std::size_t offset = 0;
    ByteScan scan;
    DeviceReplyHeader header;
    for (;;) {
        // Scans from `offset` up to receivedEnd_; several replies from one read are handled in
        // turn.
        scan = ScanDeviceReply(received_.data() + offset, receivedEnd_ - offset, header);
        if (!scan.IsComplete()) break;
        const uint8_t* output = received_.data() + offset + kDeviceReplyHeaderSize;
        DeviceReply reply{header.status, header.information,
                          std::vector<uint8_t>(output, output + DeviceReplyOutputLength(header))};
        offset += scan.length;
        // A reply whose id has no pending entry is dropped. The completion runs after TakePending
        // has released pendingMutex_.
        if (DeviceCompletion completion = TakePending(header.id)) completion(std::move(reply));
        if (header.id == requestId) {
            ownIn = true;
        } else {
            // Wakes the thread that submitted this reply's request so it can leave AwaitReply.
            replyTaken_.notify_all();
        }
    }
    // A reply not yet whole stays for the next read, at the start of the room.
    if (offset > 0) {
        std::memmove(received_.data(), received_.data() + offset, receivedEnd_ - offset);
        receivedEnd_ -= offset;
    }
    // Room for the whole of a reply whose header is in.
    if (scan.NeedsMore() && receivedEnd_ >= kDeviceReplyHeaderSize) {
        // If a header announces, say, 200000 output bytes while the buffer holds 65536, the buffer
        // grows to the header size plus 200000 so the whole reply can be received.
        received_.resize(std::max(received_.size(), kDeviceReplyHeaderSize + DeviceReplyOutputLength(header)));
    }
    return scan;
}

bool SocketEngineDevice::ReceiveMore() {
    // Keeps at least kReceiveRoom free bytes past the data; the buffer only ever grows.
    if (received_.size() - receivedEnd_ < kReceiveRoom) received_.resize(receivedEnd_ + kReceiveRoom);
    for (;;) {
        const ssize_t n = ::recv(fd_, received_.data() + receivedEnd_, received_.size() - receivedEnd_, 0);
        if (n > 0) {
            receivedEnd_ += static_cast<std::size_t>(n);
            // Returns after a single successful recv, even a short one, so the caller rescans what
            // came.
            return true;
        }
        if (n == 0 || errno != EINTR) return false;
    }
}

DeviceCompletion SocketEngineDevice::TakePending(uint64_t requestId) {
    std::lock_guard lock(pendingMutex_);
    const auto it = FindPendingLocked(requestId);
    if (it == pending_.end()) return nullptr;
    DeviceCompletion completion = std::move(it->second);
    // Order is not kept: the last entry moves into the hole, so removal does not shift the rest.
    if (it != pending_.end() - 1) *it = std::move(pending_.back());
    pending_.pop_back();
    return completion;
}

SocketEngineDevice::PendingList::iterator SocketEngineDevice::FindPendingLocked(uint64_t requestId) {
    // Linear search by id; the caller must hold pendingMutex_.
    return std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.first == requestId; });
}

void SocketEngineDevice::FailAllPending() {
    PendingList pending;
    {
        std::lock_guard lock(pendingMutex_);
        // The list is swapped out under the lock, and completions run after the lock is released.
        pending.swap(pending_);
    }
    for (auto& [id, completion] : pending) completion(DeviceReply{kStatusCancelled, 0, {}});
    // Waiters wake to find their entries gone and return from AwaitReply.
    replyTaken_.notify_all();
}

// Uses shutdown, not close, so fd_ stays a valid descriptor until the destructor.
void SocketEngineDevice::Close() {
    // A thread reading the socket sees it end, and completes every request as cancelled.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace hbt
