/*
 * Builds the crash reporter's message from a fixed header and a text chosen by the crash handler's
 * outcome. That text names the dump path, the error number and the support address. The path
 * arrives as UTF-8 and is widened before it is spliced in.
 */
#include "desktop_model/crash_report_text.h"

#include "product/identity.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

// An outcome outside the three cases falls through to the empty text, which leaves only the
// header.
std::wstring ReportText(const std::wstring& path, const CrashDumpStatus& status) {
    const std::wstring support = Utf8ToWide(kSupportAddress);
    const std::wstring error = std::to_wstring(status.error);
    switch (status.outcome) {
        case CrashDumpOutcome::kSaved:
            return L"The dump file was saved to:\n\"" + path + L"\"\n\nPlease email it to " + support + L"\nThanks!";
        case CrashDumpOutcome::kNotCreated:
            return L"Failed to create dump file \"" + path + L"\" (error " + error + L").\nPlease contact " + support;
        case CrashDumpOutcome::kNotSaved:
            return L"Failed to save dump file to \"" + path + L"\" (error " + error + L").\nPlease contact " + support;
    }
    return {};
}

}  // namespace

std::wstring CrashReportMessage(const std::string& path, const CrashDumpStatus& status) {
    std::wstring message = L"Harbinet has encountered a critical error! The program will be terminated.\n\n" +
                           ReportText(Utf8ToWide(path), status);
    // The cut counts wide characters, so a long dump path can push the support address past the
    // limit.
    if (message.size() > kCrashMessageLimit) message.resize(kCrashMessageLimit);
    return message;
}

}  // namespace hbt
