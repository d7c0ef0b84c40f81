#pragma once
// The proxy's own answers on a client's connection, and the care they need to
// arrive: the request's body is read and dropped before the answer, and after
// it the connection winds down, so that the client reads the whole answer
// before the end of the stream instead of a reset that destroys it.
#include <string>
#include <string_view>

#include "http/request_head.h"

namespace hbt {

class CSafeSocket;
class HttpRequest;

// "HTTP/1.1 400 Bad Request" and its like, with the refusal's text as a plain
// text body (none when `headOnly`, the answer to HEAD).
std::string BuildRefusalAnswer(const HttpRefusal& refusal, bool headOnly);

// The status line and headers of an answer, as an answer to HEAD carries them.
std::string_view StatusAndHeadersOf(std::string_view answer);

// Reads and drops the body that the request's head announces, up to 4 MiB,
// while the client keeps sending; nothing for a client that waits for
// "100 Continue" before it sends its body, as it does not send it after our answer.
void DropRequestBody(CSafeSocket& client, const HttpRequest& request);

// After our answer: ends our sending and reads what the client still sends
// until it closes, stays silent for 2 s, or has sent 1 MiB more.
void WindDownAfterAnswer(CSafeSocket& client);

}  // namespace hbt
