/*
 * Folds repeated refusals of a connection into one log line with a count. RefusalFolding::Add
 * takes a refusal, its address and a time point, and returns true when the refusal starts a new
 * line. A line is written once its window has passed, either by a later Add, by WriteDue or
 * WriteAll, or by a writer thread when it is stopped.
 */
#include "engine_client/refusal_folding.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/log/log_capture.h"

namespace hbt {
namespace {

using namespace std::chrono_literals;

RefusalLine Refusal(const std::string& host, const std::string& reason = "insecure TLS 1.0",
                    const std::string& application = "/usr/bin/browser") {
    return {kLogNormal, 42, application, "192.0.2.2:50000->192.0.2.1:443", host, reason};
}

TEST(RefusalFolding, RepeatsWithinTheWindowShareOneLineWithTheirCount) {
    LogCapture log;
    RefusalFolding folding;
    const RefusalFolding::Clock::time_point start{};
    const std::string address = "192.0.2.1:443";
    // Four parts make a refusal the same: host, reason, application and address. A match within
    // the window only raises the count, so Add returns false.
    EXPECT_TRUE(folding.Add(Refusal("a.example"), address, start));
    EXPECT_FALSE(folding.Add(Refusal("a.example"), address, start + 1s));
    EXPECT_FALSE(folding.Add(Refusal("a.example"), address, start + 2s));
    // Each of these differs in one part of what makes a refusal the same.
    EXPECT_TRUE(folding.Add(Refusal("b.example"), address, start + 2s));
    EXPECT_TRUE(folding.Add(Refusal("a.example", "insecure SSL 3"), address, start + 2s));
    EXPECT_TRUE(folding.Add(Refusal("a.example", "insecure TLS 1.0", "/usr/bin/tool"), address, start + 2s));
    EXPECT_TRUE(folding.Add(Refusal("a.example"), "[2001:db8::1]:443", start + 2s));
    // One millisecond before the window ends, nothing is due yet.
    folding.WriteDue(start + RefusalFolding::kWindow - 1ms);
    EXPECT_TRUE(log.Lines().empty());

    // After the window a refusal starts a line of its own.
    EXPECT_TRUE(folding.Add(Refusal("a.example"), address, start + RefusalFolding::kWindow));
    EXPECT_EQ(log.Lines(),
              std::vector<std::wstring>{L"192.0.2.2:50000->192.0.2.1:443 (a.example) (block: insecure TLS 1.0) (3 times)"});
    folding.WriteAll();
    const std::vector<std::wstring> rest = log.Lines();
    // The four distinct refusals and the new one, each seen once, are written with no count.
    ASSERT_EQ(rest.size(), 5u);
    for (const std::wstring& line : rest) EXPECT_EQ(line.find(L"times)"), std::wstring::npos) << line;
    EXPECT_EQ(rest.back(), L"192.0.2.2:50000->192.0.2.1:443 (a.example) (block: insecure TLS 1.0)");
}

TEST(RefusalFolding, WriterThreadWritesWhatIsLeftWhenStopped) {
    LogCapture log;
    RefusalFolding folding;
    std::jthread writer([&](std::stop_token stop) { folding.WriteUntilStopped(stop); });
    folding.Add(Refusal(""), "192.0.2.1:443", RefusalFolding::Clock::now());
    // Stopping the writer writes the pending refusal even though its window is still open. An
    // empty host leaves the host part out of the line.
    writer.request_stop();
    writer.join();
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"192.0.2.2:50000->192.0.2.1:443 (block: insecure TLS 1.0)"});
}

}  // namespace
}  // namespace hbt
