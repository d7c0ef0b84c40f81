#pragma once
// CHttpTraffic on real loopback connections: the proxy's end of a fresh
// connection runs Process on its own thread while the test plays the client.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_traffic.h"
#include "http/ip_excluder.h"
#include "log/log_queue.h"
#include "rules/preferences.h"
#include "tests/http/loopback.h"
#include "tests/log/log_test_fixture.h"

namespace hbt {

using test::ConnectedPair;
using test::MakeConnectedPair;

// Records the calls of request handling at the excluder seam.
class RecordingExcluder : public CIpExcluder {
public:
    bool AddAddress(const SocketAddressSlot& address) override { return Record('+', address); }
    bool RemoveAddress(const SocketAddressSlot& address) override { return Record('-', address); }
    std::string Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    bool Record(char kind, const SocketAddressSlot& address) {
        std::lock_guard lock(mutex_);
        calls_ += kind + SocketAddressText(address) + ";";
        return true;
    }
    std::mutex mutex_;
    std::string calls_;
};

// Excludes h.example, so the rules pass its requests through; Strict Mode unless bestEffort.
class ExcludingPreferences : public CPreferencesGetter {
public:
    std::shared_ptr<const Preferences> GetPreferences() override {
        auto preferences = std::make_shared<Preferences>();
        std::wstring message;
        preferences->SetExcludedHosts(L"h.example", message);
        preferences->allowInsecureIfNoHttps = bestEffort;
        return preferences;
    }
    bool bestEffort = false;
};

class HttpTrafficTest : public LogTest {
protected:
    // Runs Process on the proxy's end of a fresh connection, on its own thread.
    std::future<bool> StartProcess(const SocketAddressSlot& destination, bool limitHit = false) {
        pair_ = MakeConnectedPair();
        traffic_ = std::make_unique<CHttpTraffic>(pair_.accepted, &excluder_);
        ConnectionDescription description = DescribeConnection(destination, 4242, "/usr/bin/app");
        return std::async(std::launch::async, [this, description, limitHit] {
            const bool ok =
                traffic_->Process(description, &preferences_, limitHit, 50000, &counters_) == ProcessResult::kHandled;
            pair_.accepted->Close();  // what the core does when the connection thread ends
            return ok;
        });
    }

    std::vector<std::wstring> Messages() {
        std::vector<std::wstring> messages;
        for (const LogRecord& record : LogQueue::Instance().TakeAll()) messages.push_back(record.message);
        return messages;
    }

    RecordingExcluder excluder_;
    ExcludingPreferences preferences_;
    HttpCounters counters_;
    ConnectedPair pair_;
    std::unique_ptr<CHttpTraffic> traffic_;
};

}  // namespace hbt
