/*
 * Builds one log line. The constructor decides once whether any sink admits the level, and each
 * insertion widens its argument into text_ only if so. End, run from the destructor, pushes the
 * record to the queue once.
 */
#include "log/log.h"

#include <ctime>

#include "log/log_queue.h"
#include "log/log_settings.h"
#include "text/application_name.h"
#include "text/text_conversion.h"

namespace hbt {

CLog::CLog(int32_t level) {
    record_.time = static_cast<int64_t>(std::time(nullptr));
    record_.level = level;
    record_.toScreen = level <= ScreenLogLevel();
    const int32_t fileLevel = FileLogLevel();
    // A file level of 0 turns file output off; otherwise levels up to it are written, e.g. file
    // level 2 admits 0, 1 and 2 but not 3.
    record_.toFile = fileLevel != 0 && level <= fileLevel;
    enabled_ = record_.toScreen || record_.toFile;
}

CLog::CLog(const char* context) : CLog(kLogError) {
    if (!enabled_) return;
    if (context) *this << context;
    *this << ": ";
}

CLog::CLog(int32_t level, uint64_t processId, const char* applicationPath) : CLog(level) {
    if (enabled_) BuildApplicationPrefix(processId, applicationPath);
}

void CLog::BuildApplicationPrefix(uint64_t processId, const char* applicationPath) {
    std::wstring name;
    if (!applicationPath) {
        name = L"<null name>";
    } else if (*applicationPath == '\0') {
        name = L"<empty name>";
    } else {
        record_.application = applicationPath;
        const std::string_view fileName = ApplicationFileName(applicationPath);
        name = Utf8ToWide(fileName);
        // The link starts at offset 0 of the screen prefix and spans only the widened file name,
        // so an appended process id stays outside it.
        record_.appLink = LogLink{0, static_cast<uint32_t>(name.size()), "hbtapp", std::string(fileName)};
    }
    // Verbose levels name the process too.
    const bool pidOnScreen = ScreenLogLevel() >= 3;
    const bool pidInFile = FileLogLevel() >= 3;
    std::wstring withPid;
    if (pidOnScreen || pidInFile) withPid = name + L" (" + std::to_wstring(processId) + L")";
    // screenPrefix must copy first, because the next line may move withPid or name away. With name
    // "curl", process 42 and verbose levels, both prefixes become "curl (42)".
    record_.screenPrefix = pidOnScreen ? withPid : name;
    record_.filePrefix = pidInFile ? std::move(withPid) : std::move(name);
}

CLog::~CLog() { End(); }

CLog& CLog::Event(LogEvent event, std::string_view host) {
    if (!enabled_) return *this;
    record_.event = event;
    record_.host = host;
    return *this;
}

void CLog::End() {
    // ended_ keeps the record from being pushed twice; disabled lines never reach the queue.
    if (!enabled_ || ended_) return;
    record_.message = std::move(text_);
    ended_ = true;
    LogQueue::Instance().Push(std::move(record_));
}

CLog& CLog::operator<<(const char* text) {
    if (enabled_ && text) *this << std::string_view(text);
    return *this;
}

CLog& CLog::operator<<(const std::string& text) { return *this << std::string_view(text); }

CLog& CLog::operator<<(std::string_view text) {
    if (enabled_) AppendWidened(text_, text);
    return *this;
}

CLog& CLog::operator<<(const wchar_t* text) {
    if (enabled_ && text) text_ += text;
    return *this;
}

CLog& CLog::operator<<(const std::wstring& text) {
    if (enabled_) text_ += text;
    return *this;
}

CLog& CLog::operator<<(char c) {
    // Going through unsigned char keeps bytes above 0x7F as code points 0x80 to 0xFF instead of
    // sign-extended negative values.
    if (enabled_) text_ += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return *this;
}

CLog& CLog::operator<<(wchar_t c) {
    if (enabled_) text_ += c;
    return *this;
}

// Each expansion defines one integer overload that appends the value in decimal.
#define HBT_LOG_INTEGER(Type)                          \
    CLog& CLog::operator<<(Type value) {               \
        if (enabled_) text_ += std::to_wstring(value); \
        return *this;                                  \
    }
HBT_LOG_INTEGER(int)
HBT_LOG_INTEGER(unsigned)
HBT_LOG_INTEGER(long)
HBT_LOG_INTEGER(unsigned long)
HBT_LOG_INTEGER(long long)
HBT_LOG_INTEGER(unsigned long long)
#undef HBT_LOG_INTEGER

CLog& CLog::operator<<(const LogUrl& url) {
    if (!enabled_ || url.kind == 1) return *this;
    *this << url.prefix;
    // The offset is taken after the prefix is appended, so it points at the link text in the final
    // message; e.g. an empty line with prefix "see " gives offset 4.
    record_.links.push_back(LogLink{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(url.text.size()),
                                    url.scheme, url.text});
    *this << url.text;
    *this << url.suffix;
    return *this;
}

}  // namespace hbt
