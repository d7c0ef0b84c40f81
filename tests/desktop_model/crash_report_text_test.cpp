// What the crash reporter says about each outcome of the dump.
#include <gtest/gtest.h>

#include <string>

#include "desktop_model/crash_report_text.h"

namespace hbt {
namespace {

// Every outcome starts with the same head. kSaved ignores the error number (0 here) and ends with
// the request to email the dump. Both failure outcomes quote the path and put the error number in
// parentheses, so 13 becomes "(error 13)".
TEST(CrashReportText, EachOutcomeHasItsReport) {
    const std::wstring head = L"Harbinet has encountered a critical error! The program will be terminated.\n\n";
    EXPECT_EQ(CrashReportMessage("/tmp/Harbinet.dmp", {CrashDumpOutcome::kSaved, 0}),
              head + L"The dump file was saved to:\n\"/tmp/Harbinet.dmp\"\n\nPlease email it to "
                     L"support@corvant.example\nThanks!");
    EXPECT_EQ(CrashReportMessage("/tmp/Harbinet.dmp", {CrashDumpOutcome::kNotCreated, 13}),
              head + L"Failed to create dump file \"/tmp/Harbinet.dmp\" (error 13).\nPlease contact "
                     L"support@corvant.example");
    EXPECT_EQ(CrashReportMessage("/tmp/Harbinet.dmp", {CrashDumpOutcome::kNotSaved, 28}),
              head + L"Failed to save dump file to \"/tmp/Harbinet.dmp\" (error 28).\nPlease contact "
                     L"support@corvant.example");
}

TEST(CrashReportText, ALongPathIsCutAtTheBoxLimit) {
    // The path is 5 + 400 + 13 = 418 characters, far more than the message box takes.
    const std::string path = "/tmp/" + std::string(400, 'd') + "/Harbinet.dmp";
    const std::wstring message = CrashReportMessage(path, {CrashDumpOutcome::kSaved, 0});
    // The message is cut to exactly kCrashMessageLimit characters, so everything after the long
    // path is lost, including the emailing request.
    EXPECT_EQ(message.size(), kCrashMessageLimit);
    EXPECT_EQ(message.find(L"Please email"), std::wstring::npos);
}

}  // namespace
}  // namespace hbt
