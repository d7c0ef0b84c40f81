/*
 * Checks how one logged decision becomes systemd journal fields. Journalled writes a single CLog
 * line, takes it off the queue and converts it with the identifier "harbinet". The table then pins
 * down the MESSAGE text, the PRIORITY for each level, and which HARBINET_ fields and MESSAGE_ID
 * appear for each event. A second test requires every decision event to have a verdict name and a
 * distinct 32-digit lowercase hex message id.
 */
#include "log/journal_fields.h"

#include <set>

#include "log/log.h"
#include "log_test_fixture.h"

namespace hbt {
namespace {

using Fields = std::vector<std::string>;

// The line a decision site writes, as it reaches the journal.
Fields Journalled(int32_t level, const char* application, LogEvent event, std::string_view host) {
    {
        // The line is queued when the CLog is destroyed, and the braces force that before TakeAll
        // runs.
        CLog line = application ? CLog(level, 7, application) : CLog(level);
        line.Event(event, host) << "192.0.2.3:80 Enforce HTTPS";
    }
    auto records = LogQueue::Instance().TakeAll();
    // Any count other than exactly one yields an empty list, so a line the levels filtered out
    // fails the comparison instead of indexing an empty vector.
    return records.size() == 1 ? JournalFields(records[0], "harbinet") : Fields{};
}

TEST_F(LogTest, JournalEntriesCarryTheDecisionAsFields) {
    struct Case {
        int32_t level;
        const char* application;
        LogEvent event;
        const char* host;
        Fields expected;
    };
    SetScreenLogLevel(kLogVerbose);  // verbose lines name the process too
    // In these cases the levels map to priorities 6, 7, 3 and 5 for normal, verbose, error and
    // always. MESSAGE starts with the last path part and "(7)" only when an application is given,
    // and the non-ASCII UTF-8 path comes back unchanged in HARBINET_APPLICATION.
    const Case cases[] = {
        {kLogNormal, "/usr/bin/curl", LogEvent::kRedirected, "test.example",
         {"MESSAGE=curl (7) - 192.0.2.3:80 Enforce HTTPS", "PRIORITY=6", "SYSLOG_IDENTIFIER=harbinet",
          "HARBINET_APPLICATION=/usr/bin/curl", "HARBINET_HOST=test.example", "HARBINET_VERDICT=redirect",
          "MESSAGE_ID=0812e5987a294175a22d30446d269929"}},
        // Not HTTP has no host to name; the field is left out, not empty.
        {kLogNormal, "/usr/lib/apt/methods/http", LogEvent::kNotHttpClosed, "",
         {"MESSAGE=http (7) - 192.0.2.3:80 Enforce HTTPS", "PRIORITY=6", "SYSLOG_IDENTIFIER=harbinet",
          "HARBINET_APPLICATION=/usr/lib/apt/methods/http", "HARBINET_VERDICT=block",
          "MESSAGE_ID=073ff94c39e34029a5ba390c746f34c1"}},
        {kLogVerbose, "/opt/w\xc3\xa9" "b/app", LogEvent::kTlsCut, "old.example",
         {"MESSAGE=app (7) - 192.0.2.3:80 Enforce HTTPS", "PRIORITY=7", "SYSLOG_IDENTIFIER=harbinet",
          "HARBINET_APPLICATION=/opt/w\xc3\xa9" "b/app", "HARBINET_HOST=old.example", "HARBINET_VERDICT=cut",
          "MESSAGE_ID=f1a322a9d56a4222a1dd8fded24e6bf2"}},
        // A line that reports no decision has only the text and its priority.
        {kLogError, nullptr, LogEvent::kNone, "ignored.example",
         {"MESSAGE=192.0.2.3:80 Enforce HTTPS", "PRIORITY=3", "SYSLOG_IDENTIFIER=harbinet"}},
        {kLogAlways, nullptr, LogEvent::kNone, "", {"MESSAGE=192.0.2.3:80 Enforce HTTPS", "PRIORITY=5",
                                                      "SYSLOG_IDENTIFIER=harbinet"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Journalled(c.level, c.application, c.event, c.host), c.expected);
}

TEST(LogEventTest, EveryDecisionHasAVerdictAndItsOwnMessageId) {
    const LogEvent events[] = {LogEvent::kRedirected,    LogEvent::kBlockPage,     LogEvent::kLoopReported,
                               LogEvent::kPassed,        LogEvent::kRefused,       LogEvent::kNotHttpPassed,
                               LogEvent::kNotHttpClosed, LogEvent::kTlsCut};
    // Eight events must give eight set entries, which proves that no two message ids repeat.
    std::set<std::string_view> ids;
    for (LogEvent event : events) {
        EXPECT_FALSE(LogVerdictName(event).empty());
        const std::string_view id = LogEventMessageId(event);
        EXPECT_EQ(id.size(), 32u);
        // Together with the size check, this requires exactly 32 lowercase hex digits.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(events));
}

}  // namespace
}  // namespace hbt
