/*
 * Turns a finished log record into the NAME=value strings of one journal entry. Message, priority
 * and identifier are always present and the application whenever known; host, verdict and message
 * id only follow for lines that report a decision.
 */
#include "log/journal_fields.h"

#include "log/log_sink.h"

namespace hbt {

namespace {

// kLogVerbose and any level not listed fall to 7, the least urgent syslog priority.
char SyslogPriority(int32_t level) {
    switch (level) {
        case kLogAlways:
            return '5';
        case kLogError:
            return '3';
        case kLogNormal:
            return '6';
        default:
            return '7';
    }
}

std::string Field(std::string_view name, std::string_view value) {
    std::string field(name);
    field += '=';
    field += value;
    return field;
}

}  // namespace

std::vector<std::string> JournalFields(const LogRecord& record, std::string_view identifier) {
    std::vector<std::string> fields;
    fields.push_back(Field("MESSAGE", FormatLineText(record, record.screenPrefix)));
    fields.push_back(Field("PRIORITY", std::string(1, SyslogPriority(record.level))));
    fields.push_back(Field("SYSLOG_IDENTIFIER", identifier));
    if (!record.application.empty()) fields.push_back(Field("HARBINET_APPLICATION", record.application));
    // Lines without an event stop here, so the empty verdict name and message id of kNone are
    // never written.
    if (record.event == LogEvent::kNone) return fields;
    if (!record.host.empty()) fields.push_back(Field("HARBINET_HOST", record.host));
    fields.push_back(Field("HARBINET_VERDICT", LogVerdictName(record.event)));
    fields.push_back(Field("MESSAGE_ID", LogEventMessageId(record.event)));
    return fields;
}

}  // namespace hbt
