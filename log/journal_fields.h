#pragma once
// A log line as the fields of one systemd journal entry: the text, its
// priority, and for a decision the application, host, verdict and message id,
// so that `journalctl HARBINET_VERDICT=block` finds the blocks without reading
// the text.
#include <string>
#include <string_view>
#include <vector>

#include "log/log_record.h"

namespace hbt {

// "NAME=value" strings: MESSAGE (the screen prefix and message, without a time
// stamp), PRIORITY (syslog's: 5 for lines always written, 3 errors, 6 normal,
// 7 verbose), SYSLOG_IDENTIFIER, and where the line has them
// HARBINET_APPLICATION, HARBINET_HOST, HARBINET_VERDICT and MESSAGE_ID.
std::vector<std::string> JournalFields(const LogRecord& record, std::string_view identifier);

}  // namespace hbt
