/*
 * Wraps the engine's device in typed requests. Each request goes through Request, which takes a
 * shared reference to the current device under deviceMutex_. It then submits a control code, input
 * bytes and an output capacity, and blocks on a stack ReplySlot until the device's completion
 * callback fills it. NfeOpenDevice opens the device through the injected opener, then asks for its
 * version and lets go of any engine that does not answer or speaks another version; the problem is
 * kept for LastOpenProblem. Event reads grow the buffer once when the engine reports it too small,
 * then check every event header. Redirect answers go one by one or as a single batch, and flow
 * operations report through FlowWrapper's log lines and a bool.
 */
#include "engine_client/nfe_device_client.h"

#include <condition_variable>
#include <cstring>

#include "engine_protocol/byte_order.h"
#include "engine_protocol/engine_status.h"
#include "engine_protocol/nfe_config.h"
#include "engine_protocol/nfe_event.h"
#include "engine_protocol/nfe_flow_operation.h"
#include "engine_protocol/nfe_protocol.h"
#include "log/log.h"

namespace hbt {

namespace {

constexpr std::size_t kMaxPatternLength = 256;
// The room that all capture patterns share, where each pattern takes one length byte plus its own
// bytes: patterns of 10 and 20 bytes use 11 + 21 = 32.
constexpr std::size_t kCaptureAreaLimit = 99;

EngineError Failure(EngineErrorKind kind, std::string text) { return EngineError{kind, std::move(text)}; }

EngineError BadArguments() { return Failure(EngineErrorKind::kBadRequest, "Incorrect input parameters"); }

EngineError WrongByteCount() { return Failure(EngineErrorKind::kMalformedReply, "Incorrect number of bytes returned"); }

// Only a get-event request waits inside the engine; its cancellation is the
// device closing under it.
EngineError FailureFor(uint32_t controlCode, uint32_t status) {
    // Both the single and the batched event reads count as get-event requests.
    const bool getEvent = controlCode == NFE_IOCTL_GET_EVENT || controlCode == NFE_IOCTL_GET_EVENTS;
    if (getEvent && status == kStatusCancelled) {
        return Failure(EngineErrorKind::kDeviceClosed, "the engine's device closed while the request waited");
    }
    // Any status not listed below becomes kRefused; the text always carries the engine's status in
    // words.
    EngineErrorKind kind = EngineErrorKind::kRefused;
    if (status == kStatusServerDisabled) kind = EngineErrorKind::kNotStarted;
    if (status == kStatusNotFound) kind = EngineErrorKind::kUnknownFlow;
    if (status == kStatusBufferTooSmall) kind = EngineErrorKind::kBufferTooSmall;
    return Failure(kind, EngineStatusWords(status) + " (the engine refused the request)");
}

// Checks the event at the start of `available` bytes, which it must fill
// exactly or (not `exact`) end no later than they do; `size` is set to its size.
EngineError CheckEventAt(const uint8_t* bytes, uint32_t available, bool exact, uint32_t& size) {
    // Fewer bytes than a header cannot hold the size fields read next.
    if (available < kNfeEventHeaderSize) return WrongByteCount();
    const uint32_t headerSize = GetU32(bytes + nfe_event_offset::kHeaderSize);
    // A header of any other size would put every later field at the wrong offset.
    if (headerSize != kNfeEventHeaderSize) {
        return Failure(EngineErrorKind::kMalformedReply, "Incorrect size returned " + std::to_string(headerSize) +
                                                              " (must be " + std::to_string(kNfeEventHeaderSize) + ")");
    }
    const uint32_t dataLength = GetU32(bytes + nfe_event_offset::kDataLength);
    // The sum is taken in 64 bits, so a data length near the 32-bit maximum cannot wrap around and
    // slip past the check.
    const uint64_t total = uint64_t{kNfeEventHeaderSize} + dataLength;
    // A single read must match the returned bytes exactly. An event inside a batch only has to end
    // within them, since more events may follow.
    if (exact ? total != available : total > available) {
        return Failure(EngineErrorKind::kMalformedReply,
                       "Incorrect data size returned " + std::to_string(dataLength) + " (must be " +
                                        std::to_string(available - kNfeEventHeaderSize) + ")");
    }
    size = static_cast<uint32_t>(total);
    return {};
}

// Where a request's reply is handed to the thread that waits for it; on the
// waiting thread's stack, so a request costs no shared state on the heap.
class ReplySlot {
public:
    void Fill(DeviceReply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
        filled_ = true;
        filledSignal_.notify_one();  // under the lock: the slot may be gone once it is released
    }
    DeviceReply Wait() {
        std::unique_lock lock(mutex_);
        filledSignal_.wait(lock, [this] { return filled_; });
        return std::move(reply_);
    }

private:
    std::mutex mutex_;
    std::condition_variable filledSignal_;
    DeviceReply reply_;
    bool filled_ = false;
};

}  // namespace

// The opener is kept and called again at every open attempt.
NfeDeviceClient::NfeDeviceClient(DeviceOpener opener) : opener_(std::move(opener)) {}

NfeDeviceClient::~NfeDeviceClient() { CloseDevice(); }

// While a lost engine is waited for, its absence is expected and any other
// problem is said once, not at every attempt.
bool NfeDeviceClient::FailOpen(EngineProblem problem, AbsentEngineLog absent, bool engineAbsent) {
    std::lock_guard lock(deviceMutex_);
    // Silence needs kQuiet, and then either an engine that is simply not running or a cause word
    // for word the same as the last one kept. A changed cause, such as a different holder process,
    // is still written once.
    const bool quiet = absent == AbsentEngineLog::kQuiet && (engineAbsent || problem.cause == openProblem_.cause);
    if (!quiet) {
        CLog(kLogError) << problem.cause;
        CLog(kLogError) << problem.remedy;
    }
    // Kept even when nothing is written, so the next attempt compares against it and
    // LastOpenProblem reports it.
    openProblem_ = std::move(problem);
    return false;
}

bool NfeDeviceClient::NfeOpenDevice(AbsentEngineLog absent) {
    EngineOpenFailure failure;
    std::unique_ptr<EngineDevice> device = opener_(failure);
    if (!device) {
        return FailOpen(DescribeOpenFailure(failure), absent, failure.cause == EngineOpenFailure::Cause::kNotRunning);
    }
    {
        std::lock_guard lock(deviceMutex_);
        // The device must be stored before the version question, because GetDriverVersion goes
        // through Request, which reads device_.
        device_ = std::move(device);
    }
    // An engine this program cannot speak with is let go at once, for the program that can.
    uint32_t version = 0;
    EngineError error = GetDriverVersion(version);
    if (!error.Succeeded()) {
        // Closed before the failure is recorded, so that IsOpen is already false when the problem
        // is reported.
        CloseDevice();
        return FailOpen(DescribeUnansweredVersion(error.text), absent, false);
    }
    if (version != kExpectedDriverVersion) {
        CloseDevice();
        return FailOpen(DescribeVersionMismatch(version, kExpectedDriverVersion), absent, false);
    }
    std::lock_guard lock(deviceMutex_);
    // Success clears the kept problem, so LastOpenProblem turns Empty and a later failure with the
    // earlier cause is written again.
    openProblem_ = {};
    return true;
}

EngineProblem NfeDeviceClient::LastOpenProblem() const {
    std::lock_guard lock(deviceMutex_);
    return openProblem_;
}

void NfeDeviceClient::CloseDevice() {
    std::shared_ptr<EngineDevice> device;
    {
        std::lock_guard lock(deviceMutex_);
        // The device is taken out under the lock but closed outside it, so IsOpen and Request do
        // not wait on Close. A second call finds nothing to close.
        device.swap(device_);
    }
    if (device) device->Close();
}

bool NfeDeviceClient::IsOpen() const {
    std::lock_guard lock(deviceMutex_);
    return device_ != nullptr;
}

EngineError NfeDeviceClient::Request(uint32_t controlCode, std::vector<uint8_t> input,
                                        std::vector<uint8_t>* output, uint32_t& bytesReturned) {
    bytesReturned = 0;
    std::shared_ptr<EngineDevice> device;
    {
        std::lock_guard lock(deviceMutex_);
        // The copy keeps the device object alive for this request even if CloseDevice swaps it out
        // meanwhile.
        device = device_;
    }
    if (!device) {
        return Failure(EngineErrorKind::kNotOpen, "no connection to the engine's device");
    }
    ReplySlot slot;
    // Without an output buffer the capacity is 0, so nothing is copied back.
    const uint32_t capacity = output ? static_cast<uint32_t>(output->size()) : 0;
    // The callback refers to the slot on this stack, which lives until Wait returns, and Wait
    // returns only after Fill ran.
    device->Submit(controlCode, std::move(input), capacity, [&slot](DeviceReply reply) { slot.Fill(std::move(reply)); });
    DeviceReply reply = slot.Wait();
    if (!NfeSucceeded(reply.status)) {
        bytesReturned = reply.information;  // the size needed, for buffer-too-small
        return FailureFor(controlCode, reply.status);
    }
    // A reply longer than the capacity is cut to it: with capacity 4 and a reply of 6 bytes, 4 are
    // copied and reported.
    const std::size_t n = std::min<std::size_t>(reply.output.size(), capacity);
    if (output && n > 0) std::memcpy(output->data(), reply.output.data(), n);
    bytesReturned = static_cast<uint32_t>(n);
    return {};
}

EngineError NfeDeviceClient::GetDriverVersion(uint32_t& version) {
    std::vector<uint8_t> output(4);
    uint32_t bytes = 0;
    EngineError error = Request(NFE_IOCTL_GET_VERSION, {}, &output, bytes);
    if (!error.Succeeded()) return error;
    // The version is exactly one 32-bit value; any other reply length counts as malformed.
    if (bytes != 4) return WrongByteCount();
    version = GetU32(output.data());
    return {};
}

EngineError NfeDeviceClient::SetConfig(uint32_t processId, const std::vector<std::vector<uint8_t>>& patterns,
                                          const std::vector<std::vector<uint8_t>>& masks) {
    NfeConfig config;
    config.processId = processId;
    config.maxEventAgeSeconds = kMaxEventAgeSeconds;
    if (patterns.size() != masks.size()) {
        return Failure(EngineErrorKind::kBadRequest, "Mask size does not match");
    }
    // i is the write position shared by all patterns. Each pattern is laid out as its length byte
    // followed by its bytes, and the masks array mirrors the layout, including the length byte.
    std::size_t i = 0;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const std::size_t length = patterns[p].size();
        // A length of 256 or more would not fit the one length byte it is stored in.
        if (length >= kMaxPatternLength) return Failure(EngineErrorKind::kBadRequest, "Pattern is too big");
        // The +1 is the length byte. After a 10-byte pattern i is 11, so a second pattern of 87
        // bytes reaches 11 + 87 + 1 = 99 and is allowed, while 88 bytes would reach 100 and is
        // refused.
        if (i + length + 1 > kCaptureAreaLimit) {
            return Failure(EngineErrorKind::kBadRequest, "Patterns are too big");
        }
        // Each mask byte pairs with the pattern byte at the same position.
        if (masks[p].size() != length) {
            return Failure(EngineErrorKind::kBadRequest, "Mask does not match the pattern");
        }
        config.capturePatterns[i] = static_cast<uint8_t>(length);
        config.captureMasks[i] = static_cast<uint8_t>(length);
        ++i;
        for (std::size_t b = 0; b < length; ++b, ++i) {
            config.capturePatterns[i] = patterns[p][b];
            config.captureMasks[i] = masks[p][b];
        }
    }
    uint32_t bytes = 0;
    return Request(NFE_IOCTL_SET_CONFIG, config.Encode(), nullptr, bytes);
}

EngineError NfeDeviceClient::SetPortRules(const NfePortRules& rules) {
    uint32_t bytes = 0;
    return Request(NFE_IOCTL_SET_PORT_RULES, rules.Encode(), nullptr, bytes);
}

EngineError NfeDeviceClient::SetForwardedInterfaces(const NfeForwardedInterfaces& interfaces) {
    uint32_t bytes = 0;
    return Request(NFE_IOCTL_SET_FORWARDED_INTERFACES, interfaces.Encode(), nullptr, bytes);
}

EngineError NfeDeviceClient::Start() {
    uint32_t bytes = 0;
    return Request(NFE_IOCTL_START, {}, nullptr, bytes);
}

EngineError NfeDeviceClient::Stop() {
    uint32_t bytes = 0;
    return Request(NFE_IOCTL_STOP, {}, nullptr, bytes);
}

EngineError NfeDeviceClient::RequestEvents(uint32_t controlCode, std::vector<uint8_t>& buffer,
                                              uint32_t& bytesReturned) {
    EngineError error = Request(controlCode, {}, &buffer, bytesReturned);
    // Only one retry is made, sized by what the engine said it needs; the failed request put that
    // size in bytesReturned.
    if (error.kind == EngineErrorKind::kBufferTooSmall) {
        // No event is larger than its header and the engine's data limit: a
        // larger size is not the engine's, and not worth the memory.
        if (bytesReturned > kNfeEventHeaderSize + kNfeEventMaxDataLength) return WrongByteCount();
        // The buffer only grows, so later reads keep the larger room.
        if (bytesReturned > buffer.size()) buffer.resize(bytesReturned);
        error = Request(controlCode, {}, &buffer, bytesReturned);
    }
    if (!error.Succeeded()) return error;
    // Success with no bytes means no event was waiting; it is reported as kNoEvent with empty
    // text, set apart from real failures.
    if (bytesReturned == 0) return Failure(EngineErrorKind::kNoEvent, "");
    return {};
}

EngineError NfeDeviceClient::GetEvent(std::vector<uint8_t>& buffer, uint32_t& bytesReturned) {
    EngineError error = RequestEvents(NFE_IOCTL_GET_EVENT, buffer, bytesReturned);
    if (!error.Succeeded()) return error;
    uint32_t size = 0;
    // A single event must fill exactly the bytes returned.
    return CheckEventAt(buffer.data(), bytesReturned, true, size);
}

EngineError NfeDeviceClient::GetEvents(std::vector<uint8_t>& buffer, uint32_t& bytesReturned) {
    EngineError error = RequestEvents(NFE_IOCTL_GET_EVENTS, buffer, bytesReturned);
    if (!error.Succeeded()) return error;
    // Every event whole, the last one ending where the bytes do.
    for (uint32_t offset = 0, size = 0; offset < bytesReturned; offset += size) {
        error = CheckEventAt(buffer.data() + offset, bytesReturned - offset, false, size);
        if (!error.Succeeded()) return error;
    }
    return {};
}

EngineError NfeDeviceClient::ProcessRedirect(uint32_t idLow, uint32_t idHigh,
                                                const SocketAddressSlot& newDestination, uint32_t answerFlags) {
    // An id of zero names no request, so it is refused before anything is sent.
    if (idLow == 0 && idHigh == 0) return BadArguments();
    std::vector<uint8_t> answer =
        NfeEvent::EncodeAnswer((uint64_t{idHigh} << 32) | idLow, answerFlags, newDestination);
    uint32_t bytes = 0;
    return Request(NFE_IOCTL_PROCESS_REDIRECT, std::move(answer), nullptr, bytes);
}

void NfeDeviceClient::ProcessRedirects(const std::vector<RedirectAnswer>& answers,
                                       std::vector<EngineError>& results) {
    // Results line up with answers by index; a default EngineError counts as success.
    results.assign(answers.size(), EngineError{});
    std::size_t named = 0;  // the answers that name a request
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].redirectRequestId == 0) {
            results[i] = BadArguments();
        } else {
            ++named;
        }
    }
    // Two or more answers that name a request go out as one batch. A single one takes the
    // one-answer request, and none sends nothing.
    if (named > 1) {
        SendRedirectBatch(answers, named, results);
        return;
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const RedirectAnswer& a = answers[i];
        if (a.redirectRequestId == 0) continue;
        // The 64-bit id is split into low and high halves, which ProcessRedirect joins back
        // together.
        results[i] = ProcessRedirect(static_cast<uint32_t>(a.redirectRequestId),
                                     static_cast<uint32_t>(a.redirectRequestId >> 32), a.newDestination,
                                     a.answerFlags);
    }
}

void NfeDeviceClient::SendRedirectBatch(const std::vector<RedirectAnswer>& answers, std::size_t named,
                                        std::vector<EngineError>& results) {
    // Each named answer takes one event header's room, packed in the answers' order; k counts the
    // named answers written so far.
    std::vector<uint8_t> input(named * kNfeEventHeaderSize);
    std::size_t k = 0;
    for (const RedirectAnswer& a : answers) {
        if (a.redirectRequestId == 0) continue;
        NfeEvent::EncodeAnswerTo(input.data() + kNfeEventHeaderSize * k++, a.redirectRequestId, a.answerFlags,
                                 a.newDestination);
    }
    // The engine replies with one 4-byte status per named answer, in the order they were encoded.
    std::vector<uint8_t> statuses(4 * named);
    uint32_t bytes = 0;
    const EngineError error = Request(NFE_IOCTL_PROCESS_REDIRECTS, std::move(input), &statuses, bytes);
    // k starts again at 0, so each status pairs with the named answer encoded at the same place.
    k = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].redirectRequestId == 0) continue;
        const uint32_t status = GetU32(statuses.data() + 4 * k++);
        // A failed request gives every named answer the same error, and a short status reply marks
        // all of them malformed. Only a full reply gives each answer its own status.
        if (!error.Succeeded()) {
            results[i] = error;
        } else if (bytes != statuses.size()) {
            results[i] = WrongByteCount();
        } else if (!NfeSucceeded(status)) {
            // The status is mapped as for a single redirect, so the error kinds match the
            // one-answer path.
            results[i] = FailureFor(NFE_IOCTL_PROCESS_REDIRECT, status);
        }
    }
}

EngineError NfeDeviceClient::FlowOperation(uint32_t idLow, uint32_t idHigh, uint32_t operation,
                                              uint32_t streamFlags, const std::vector<uint8_t>& data) {
    // Only detach and inject are accepted; any other operation is refused without a request.
    if (operation != NFE_FLOW_DETACH && operation != NFE_FLOW_INJECT) return BadArguments();
    NfeFlowOperation record;
    record.streamFlags = streamFlags;
    // The id halves are joined as in ProcessRedirect.
    record.flowId = (uint64_t{idHigh} << 32) | idLow;
    record.operation = operation;
    record.data = data;
    uint32_t bytes = 0;
    return Request(NFE_IOCTL_FLOW_OPERATION, record.Encode(), nullptr, bytes);
}

// A flow the engine no longer knows is a connection that ended before the
// operation came: nothing is lost, and the line is for the curious only.
bool NfeDeviceClient::FlowWrapper(const NfeEvent& event, const std::string& description,
                                  const std::string& applicationPath, uint32_t operation, uint32_t streamFlags,
                                  const std::vector<uint8_t>& data, const char* action) {
    // The flow id is split into halves for FlowOperation, which joins them back together.
    EngineError error = FlowOperation(static_cast<uint32_t>(event.flowId), static_cast<uint32_t>(event.flowId >> 32),
                                         operation, streamFlags, data);
    if (error.Succeeded()) return true;
    const std::string flow = " (flow " + std::to_string(event.flowId) + ")";
    if (error.kind == EngineErrorKind::kUnknownFlow) {
        CLog(kLogVerbose, event.processId, applicationPath.c_str())
            << description << " the connection had ended before the engine could " << action << " it" << flow;
    } else {
        CLog(kLogError, event.processId, applicationPath.c_str())
            << description << " the engine could not " << action << " the connection" << flow << ": "
            << error.text;
    }
    // False either way, even when only the verbose line was written, so callers know the operation
    // did not take place.
    return false;
}

bool NfeDeviceClient::DetachFlow(const NfeEvent& event, const std::string& description,
                                 const std::string& applicationPath) {
    // Detach with no stream flags and no data; its log lines call it "release".
    return FlowWrapper(event, description, applicationPath, NFE_FLOW_DETACH, 0, {}, "release");
}

bool NfeDeviceClient::CloseFlow(const NfeEvent& event, const std::string& description,
                                const std::string& applicationPath) {
    // An inject with no data but the receive and receive-disconnect flags; its log lines call it
    // "close".
    return FlowWrapper(event, description, applicationPath, NFE_FLOW_INJECT,
                       NFE_STREAM_FLAG_RECEIVE | NFE_STREAM_FLAG_RECEIVE_DISCONNECT, {}, "close");
}

bool NfeDeviceClient::InjectOut(const NfeEvent& event, const std::string& description,
                                const std::string& applicationPath, const std::vector<uint8_t>& data) {
    // The held bytes go in the send direction.
    return FlowWrapper(event, description, applicationPath, NFE_FLOW_INJECT, NFE_STREAM_FLAG_SEND, data,
                       "send the held bytes out on");
}

bool NfeDeviceClient::InjectIn(const NfeEvent& event, const std::string& description,
                               const std::string& applicationPath, const std::vector<uint8_t>& data) {
    // The held bytes go in the receive direction.
    return FlowWrapper(event, description, applicationPath, NFE_FLOW_INJECT, NFE_STREAM_FLAG_RECEIVE, data,
                       "deliver the held bytes on");
}

bool NfeDeviceClient::Reinject(const NfeEvent& event, const std::string& description,
                               const std::string& applicationPath, uint32_t streamFlags,
                               const std::vector<uint8_t>& data) {
    // The caller chooses the direction through streamFlags.
    return FlowWrapper(event, description, applicationPath, NFE_FLOW_INJECT, streamFlags, data,
                       "pass the held bytes on");
}

}  // namespace hbt
