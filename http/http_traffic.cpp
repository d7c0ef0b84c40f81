/*
 * Runs one intercepted plain-HTTP connection. Process reads the request head under the configured
 * idle limit, then does one of three things: answers the head's refusal, reports why the read
 * ended, or hands the request to Decide. Decide's answers come back through Answer, which drops
 * the request body, sends the text BuildResponse builds and winds the connection down.
 * AnswerRefusal does the same for refusals and counts them.
 */
#include "http/http_traffic.h"

#include <ctime>

#include "http/client_answer.h"
#include "http/http_request.h"
#include "log/log.h"
#include "platform/safe_socket.h"
#include "platform/socket_address.h"

namespace hbt {

CHttpTraffic::CHttpTraffic(std::shared_ptr<CSafeSocket> clientSocket, CIpExcluder* excluder)
    : clientSocket_(std::move(clientSocket)), excluder_(excluder), headIdleLimit_(HttpRequest::kHeadIdleLimit) {}

ProcessResult CHttpTraffic::Process(const ConnectionDescription& connection, CPreferencesGetter* preferencesGetter,
                                    bool limitHit, uint16_t controlPort, HttpCounters* counters) {
    // The catch-all keeps the never-throws promise of Process: any exception becomes kFailed with
    // a generic errorText.
    try {
        HttpRequest request(clientSocket_, false, headIdleLimit_);
        if (!request.Read()) {
            // A nonzero refusal status means the client still gets an answer; the result is
            // kHandled once that answer is sent.
            if (request.refusal.status != 0) {
                return AnswerRefusal(request, connection, *counters) ? ProcessResult::kHandled
                                                                     : ProcessResult::kFailed;
            }
            errorText = request.errorText;
            // Both of these endings keep the request's errorText; an empty connection is reported
            // ahead of a timeout.
            if (request.emptyConnection) return ProcessResult::kEmptyConnection;
            return request.headTimedOut ? ProcessResult::kHeadTimedOut : ProcessResult::kFailed;
        }
        const ProcessContext context{connection, preferencesGetter, limitHit, controlPort, counters};
        return Decide(request, context) ? ProcessResult::kHandled : ProcessResult::kFailed;
    } catch (...) {
        errorText = "Unknown exception.";
        return ProcessResult::kFailed;
    }
}

bool CHttpTraffic::BuildResponse(const ResponseInputs& inputs, const ConnectionDescription& connection) {
    const std::string address = SocketAddressText(connection.destination);
    const uint64_t processId = connection.processId;
    const char* application = connection.applicationPath.c_str();
    if (inputs.loop) {
        CLog(kLogError, processId, application)
            << address << " Connection limit hit. The problem is likely caused by an infinite loop connection";
    }
    const std::string response = BuildResponseText(inputs, connection, std::time(nullptr));
    {
        CLog line(kLogNormal, processId, application);
        if (inputs.loop) {
            line.Event(LogEvent::kLoopReported, inputs.host) << address << " Report loop connection to the user.";
        } else {
            line.Event(inputs.redirect ? LogEvent::kRedirected : LogEvent::kBlockPage, inputs.host);
            line << address << (inputs.redirect ? " Enforce HTTPS for " : " Request user action for ")
                 << HostLogUrl(inputs.host);
            if (!inputs.decidedBy.empty()) line << " (" << inputs.decidedBy << ")";
            line << inputs.modeNote;
        }
    }
    // The full response is built either way; for a HEAD request only its status line and headers
    // are sent.
    const std::string_view sent = inputs.headOnly ? StatusAndHeadersOf(response) : std::string_view(response);
    // A missing socket counts as a failed send.
    if (!clientSocket_ || !clientSocket_->SendAll(sent.data(), sent.size())) {
        errorText = "Could not send response to client";
        return false;
    }
    return true;
}

bool CHttpTraffic::Answer(const HttpRequest& request, ResponseInputs& response,
                          const ConnectionDescription& connection) {
    // The wind-down runs only after a successful send, and that send already fails without a
    // socket, so dereferencing clientSocket_ there is covered.
    if (clientSocket_) DropRequestBody(*clientSocket_, request);
    response.headOnly = request.method == "HEAD";
    const bool sent = BuildResponse(response, connection);
    if (sent) WindDownAfterAnswer(*clientSocket_);
    return sent;
}

bool CHttpTraffic::AnswerRefusal(const HttpRequest& request, const ConnectionDescription& connection,
                                 HttpCounters& counters) {
    const HttpRefusal& refusal = request.refusal;
    // Only 408 and 431 have counters of their own; every other status counts as a bad request.
    switch (refusal.status) {
        case 408: ++counters.refusedHeadTimedOut; break;
        case 431: ++counters.refusedHeadTooLarge; break;
        default: ++counters.refusedBadRequest; break;
    }
    const std::string answer = BuildRefusalAnswer(refusal, request.method == "HEAD");
    // The log shows the status line after its 9-character protocol prefix, up to the first CR:
    // "HTTP/1.1 431 Request Header Fields Too Large\r\n" gives "431 Request Header Fields Too
    // Large".
    CLog(kLogNormal, connection.processId, connection.applicationPath.c_str())
            .Event(LogEvent::kRefused, "")
        << SocketAddressText(connection.destination) << " Answered "
        << std::string_view(answer).substr(9, answer.find('\r') - 9) << ": " << refusal.text;
    // The refusal is counted and logged even when there is no socket to send it on.
    if (!clientSocket_) return false;
    DropRequestBody(*clientSocket_, request);
    if (!clientSocket_->SendAll(answer.data(), answer.size())) {
        errorText = "Could not send response to client";
        return false;
    }
    WindDownAfterAnswer(*clientSocket_);
    return true;
}

}  // namespace hbt
